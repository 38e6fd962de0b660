import { Dialog } from "radix-ui";
import { useEffect, useMemo, useState } from "react";

import { useIpc } from "../../lib/ipc/IpcProvider";
import { commandErrorMessage } from "../../lib/ipc/errors";
import { toast } from "../../lib/toast/toastStore";
import { dsqlCommands } from "../commands";
import type { DsqlSessionStatus } from "../../lib/ipc/types/dsql";
import {
  applyGate,
  applyToast,
  explainApply,
  limitMeter,
  rowsReloadedSince,
  statementLabel,
  transactionAge,
  transactionNote,
  uncertainNote,
  type ApplyExplanation,
  type DsqlApplyResult,
} from "./outcome";
import { ConflictList } from "./ConflictList";
import { changeCount, markOutcomeUnknown, NO_EDITS, plural, type ChangeSet, type Conflict } from "./staged";
import { stagedEditsStore, useTableEdits } from "./stagedStore";

interface Preview {
  statements: string[];
  incompleteInserts: Array<{ insertIndex: number; missingColumns: string[] }>;
  joinsOpenTransaction: boolean;
}

interface Props {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  tabId: string;
  schema: string;
  table: string;
  description: string;
  changes: ChangeSet;
  reload: () => void;
  // Told when an apply starts and ends.
  onApplyingChange?: (applying: boolean) => void;
  // Staged changes the server's rows have overtaken: applying waits until
  // each is kept over the new values or discarded.
  conflicts?: readonly Conflict[];
  onKeepConflicts?: (rowKeys: string[]) => void;
  onDiscardConflicts?: (rowKeys: string[]) => void;
}

const NO_CONFLICTS: readonly Conflict[] = [];
const ignore = () => undefined;

// Reviews the generated SQL of the staged changes and applies it on the
// tab's session. An uncertain outcome is never retried on its own: the
// apply button waits until the rows were fetched again after it.
export function ReviewDialog({
  open,
  onOpenChange,
  tabId,
  schema,
  table,
  description,
  changes,
  reload,
  onApplyingChange,
  conflicts = NO_CONFLICTS,
  onKeepConflicts = ignore,
  onDiscardConflicts = ignore,
}: Props) {
  const ipc = useIpc();
  const commands = useMemo(() => dsqlCommands(ipc), [ipc]);
  const { edits, firstPageFetchedAt } = useTableEdits(tabId);
  const count = changeCount(edits);
  const [preview, setPreview] = useState<{ ready: Preview | null; error: string | null }>({ ready: null, error: null });
  const [applying, setApplying] = useState(false);
  const [last, setLast] = useState<{ explanation: ApplyExplanation; result: DsqlApplyResult; failedIndex: number | null } | null>(null);
  const [callError, setCallError] = useState<string | null>(null);
  const [age, setAge] = useState<string | null>(null);
  const changesText = JSON.stringify(changes);

  useEffect(() => {
    if (!open) return;
    let live = true;
    setPreview({ ready: null, error: null });
    // The last outcome was another change set's.
    setLast(null);
    (commands.previewTableChanges(changes as never) as Promise<Preview>).then(
      (ready) => live && setPreview({ ready, error: null }),
      (error: unknown) => live && setPreview({ ready: null, error: commandErrorMessage(error, "Couldn't generate the SQL.") }),
    );
    return () => {
      live = false;
    };
    // The change set's text is its identity.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, commands, changesText]);

  useEffect(() => {
    if (!open) {
      setLast(null);
      setCallError(null);
      return;
    }
    if (!preview.ready?.joinsOpenTransaction) return;
    let live = true;
    (commands.getSessionStatus({ tabId }) as Promise<DsqlSessionStatus | null>).then(
      (status) => live && setAge(status?.transactionStartedAt ? transactionAge(status.transactionStartedAt, Date.now()) : null),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [open, preview.ready, commands, tabId]);

  const statements = preview.ready?.statements ?? [];
  const incomplete = preview.ready?.incompleteInserts ?? [];
  const gate = applyGate({
    previewReady: preview.ready !== null,
    incompleteInserts: incomplete.length,
    applying,
    last: last?.explanation ?? null,
    joinsOpenTransaction: preview.ready?.joinsOpenTransaction ?? false,
    changes: count,
    outcomeUnknownAt: edits.outcomeUnknownAt,
    firstPageFetchedAt,
    conflicts: conflicts.length,
  });
  const meter = limitMeter(count);

  const apply = async () => {
    setApplying(true);
    onApplyingChange?.(true);
    setCallError(null);
    try {
      const result = (await commands.applyTableChanges(changes as never)) as DsqlApplyResult;
      const explanation = explainApply(result, statements.length);
      if (result.applied) {
        stagedEditsStore.update(tabId, () => NO_EDITS);
        onOpenChange(false);
        reload();
        const message = applyToast(result.ownedTransaction, count, schema, table);
        toast({ title: message.title, description: message.description });
        return;
      }
      if (explanation.kind === "unknown") stagedEditsStore.update(tabId, (e) => markOutcomeUnknown(e, Date.now()));
      const failedIndex = result.failedStatementIndex ?? (result.failedStep === "statement" ? result.statementsRun : null);
      setLast({ explanation, result, failedIndex });
      if (explanation.reload) reload();
    } catch (error) {
      setCallError(commandErrorMessage(error, "Couldn't apply the changes."));
    } finally {
      setApplying(false);
      onApplyingChange?.(false);
    }
  };

  const uncertain = edits.outcomeUnknownAt !== undefined && !last;
  const note = uncertain ? uncertainNote(rowsReloadedSince(edits.outcomeUnknownAt, firstPageFetchedAt)) : null;

  return (
    <Dialog.Root open={open} onOpenChange={(next) => !applying && onOpenChange(next)}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <Dialog.Content
          className="fixed top-1/2 left-1/2 z-50 flex max-h-[85vh] w-[720px] max-w-[95vw] -translate-x-1/2 -translate-y-1/2 flex-col gap-2 overflow-auto rounded border bg-white p-4 text-sm shadow dark:bg-neutral-900"
          data-testid="dsql-review-dialog"
          onEscapeKeyDown={(e) => applying && e.preventDefault()}
        >
          <Dialog.Title className="font-semibold">
            Review {plural(count, "change")} to {schema}.{table}
          </Dialog.Title>
          <Dialog.Description className="text-xs opacity-70">{description}</Dialog.Description>
          {note && (
            <div role="status" className="rounded border border-amber-500 p-2">
              <strong>{note.title}</strong>
              <p>{note.body}</p>
            </div>
          )}
          {preview.ready && (
            <p className="text-xs">{transactionNote(preview.ready.joinsOpenTransaction, statements.length, age)}</p>
          )}
          <ConflictList conflicts={conflicts} onKeep={onKeepConflicts} onDiscard={onDiscardConflicts} />
          {incomplete.length > 0 && (
            <div role="alert" className="rounded border border-red-500 p-2">
              <strong>Fill in the required values before applying.</strong>
              <ul>
                {incomplete.map((i) => (
                  <li key={i.insertIndex}>
                    New row {i.insertIndex + 1}: {i.missingColumns.join(", ")}
                  </li>
                ))}
              </ul>
            </div>
          )}
          {!preview.ready && !preview.error && <p>Generating SQL…</p>}
          {preview.error && <p role="alert">{preview.error}</p>}
          <ol className="flex flex-col gap-1" data-testid="dsql-review-statements">
            {statements.map((sql, i) => (
              <li key={i} className="rounded border p-1">
                <span className="text-xs font-semibold">
                  {statementLabel(sql)}
                  {last?.failedIndex === i && <span className="ml-2 text-red-600">Failed</span>}
                </span>
                <pre className="font-mono text-xs whitespace-pre-wrap">{sql}</pre>
              </li>
            ))}
          </ol>
          {last && (
            <div role="alert" data-testid="dsql-apply-outcome" className={"rounded border p-2 " + (last.explanation.tone === "warning" ? "border-amber-500" : "border-red-500")}>
              <strong>{last.explanation.title}</strong>
              <p>{last.explanation.body}</p>
              {last.result.error && (
                <div className="mt-1 text-xs">
                  {last.result.error.sqlState && <code>{last.result.error.sqlState} </code>}
                  <span>{last.result.error.message}</span>
                  {last.result.error.detail && <p>{last.result.error.detail}</p>}
                  {last.result.error.hint && <p>{last.result.error.hint}</p>}
                  {last.result.error.guidance && <p>{last.result.error.guidance}</p>}
                </div>
              )}
            </div>
          )}
          {callError && <p role="alert">{callError}</p>}
          <div className="mt-2 flex items-center gap-2">
            <div className="flex flex-1 flex-col text-xs">
              <span>{meter.text}</span>
              <div className="h-1 w-48 rounded bg-neutral-200">
                <div className="h-1 rounded bg-blue-600" style={{ width: `${meter.fraction * 100}%` }} />
              </div>
            </div>
            {gate.offered ? (
              <>
                <button type="button" className="rounded border px-3 py-1" disabled={applying} onClick={() => onOpenChange(false)}>
                  Cancel
                </button>
                <button type="button" className="rounded bg-blue-600 px-3 py-1 text-white disabled:opacity-50" disabled={!gate.enabled} onClick={() => void apply()}>
                  {gate.label}
                </button>
              </>
            ) : (
              <button type="button" className="rounded border px-3 py-1" onClick={() => onOpenChange(false)}>
                Close
              </button>
            )}
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
