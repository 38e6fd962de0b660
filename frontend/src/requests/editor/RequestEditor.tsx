import { DropdownMenu } from "radix-ui";
import { memo, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";

import { failureMessage, toSnapshot, type WexlDocument, type WexlDocumentSnapshot } from "../../collections/model";
import { BUTTON, ErrorText, Modal, PRIMARY } from "../../lib/ui/forms";
import { useAppStateSelector } from "../../lib/state/AppStateProvider";
import { useEnvironmentContext } from "../../environments/EnvironmentProvider";
import { useDock } from "../../lib/dock/DockProvider";
import { useTabs } from "../../lib/tabs/TabProvider";
import type { Tab } from "../../lib/tabs/types";
import { useIpc } from "../../lib/ipc/IpcProvider";
import { wexlCommands } from "../../collections/commands";
import { DetailsDialog } from "../forms/DetailsDialog";
import { concernOfPath, kindLayout, type Concern } from "../forms/catalog";
import { createInputErrorRegistry, InputErrorProvider } from "../values/inputErrors";
import { ApprovalDialog, DiagnosticsList, EndpointList, RequestResultsPanel } from "../runs/RequestResultsPanel";
import { operationResource, operationRunState, toEndpointUse, type EndpointUse } from "../runs/model";
import { useRequestRun } from "../runs/useRequestRun";
import {
  conflictBanner,
  contextRevisionText,
  diagnosticTarget,
  documentOperations,
  duplicateName,
  fingerprint as makeFingerprint,
  incomingSnapshot,
  canonicalDocument,
  missingPlaceholderPaths,
  operationPath,
  mapEntries,
  newOperationName,
  operationIndexOfPath,
  operationName,
  resolvedConnections,
  stringValue,
  type ResolvedConnection,
  toDiagnostics,
  withOperations,
  unrecognizedEntries,
  type EditorDiagnostic,
  type UnrecognizedEntry,
  type WexlOperation,
} from "./model";
import { EllipsisMenu, MENU_ITEM } from "./EllipsisMenu";
import { OperationPanel } from "./OperationPanel";
import { OperationsRail, type RailActions } from "./OperationsRail";
import { RequestSettings } from "./RequestSettings";
import { revealFieldIn } from "./reveal";

const FALLBACK = "The request could not be completed.";
type Busy = null | "save" | "prepare" | "run" | "rename" | "delete";

export interface RequestEditorProps {
  tab: Tab;
  snapshot: WexlDocumentSnapshot;
  initialDraft: WexlDocument | undefined;
  onDraftChange: (draft: WexlDocument) => void;
  onSaved: (snapshot: WexlDocumentSnapshot) => void;
  onRunningChange: (running: boolean) => void;
  onDeleted: () => void;
}

const NO_ENTRIES: readonly UnrecognizedEntry[] = [];
const NO_PATHS: readonly string[] = [];
const newId = (): string => crypto.randomUUID();
const newIds = (n: number): string[] => Array.from({ length: n }, newId);

interface Facts {
  fingerprint: string;
  executionOrder: number[];
  destructive: string[];
  endpointUses: EndpointUse[];
  resolved: Map<number, ResolvedConnection>;
}

// Drawn again only when its own inputs change, not whenever the loader above
// it does (a load finishing, a write of another tab field).
export const RequestEditor = memo(function RequestEditor({ tab, snapshot, initialDraft, onDraftChange, onSaved, onRunningChange, onDeleted }: RequestEditorProps) {
  const ipc = useIpc();
  const wexl = useMemo(() => wexlCommands(ipc), [ipc]);
  const { registerRequestTabCloseHandler, activeTabId } = useTabs();
  const environments = useEnvironmentContext();
  const profiles = useAppStateSelector((state) => state.profiles);
  let dock: ReturnType<typeof useDock> | null = null;
  try {
    // eslint-disable-next-line react-hooks/rules-of-hooks
    dock = useDock();
  } catch {
    dock = null;
  }

  const [saved, setSavedState] = useState(snapshot);
  const savedRef = useRef(saved);
  const setSaved = useCallback((next: WexlDocumentSnapshot) => {
    savedRef.current = next;
    setSavedState(next);
  }, []);
  const [draft, setDraftState] = useState<WexlDocument>(initialDraft ?? snapshot.document);
  const [diagnostics, setDiagnostics] = useState<EditorDiagnostic[]>(toDiagnostics(snapshot.diagnostics));
  const [conflict, setConflict] = useState<WexlDocumentSnapshot | null>(null);
  const [ids, setIds] = useState(() => newIds(documentOperations(initialDraft ?? snapshot.document).length));
  const [focused, setFocused] = useState<string>(() => ids[0] ?? "request");
  const [mounted, setMounted] = useState<Set<string>>(() => new Set([ids[0] ?? "request"]));
  const [concerns, setConcerns] = useState<Record<string, Concern>>({});
  const [registry, setRegistry] = useState(createInputErrorRegistry);
  const [facts, setFacts] = useState<Facts | null>(null);
  const [removed, setRemoved] = useState<{ operation: WexlOperation; index: number; id: string } | null>(null);
  const [busy, setBusyState] = useState<Busy>(null);
  const busyRef = useRef<Busy>(null);
  const [renameFailed, setRenameFailed] = useState(false);
  const pendingRename = useRef<Promise<boolean> | null>(null);
  const [message, setMessage] = useState<{ text: string; error: boolean } | null>(null);
  const [closeDialog, setCloseDialog] = useState<((close: boolean) => void) | null>(null);
  const [deleteOpen, setDeleteOpen] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const [details, setDetails] = useState<number | null>(null);
  const [panelOpen, setPanelOpen] = useState(false);
  const [titleEdit, setTitleEdit] = useState<string | null>(null);
  const root = useRef<HTMLDivElement>(null);

  const setBusy = (next: Busy) => {
    busyRef.current = next;
    setBusyState(next);
  };

  const subscribe = registry.subscribe;
  const hasErrors = useSyncExternalStore(subscribe, registry.hasErrors);
  const hasPending = useSyncExternalStore(subscribe, registry.hasPending);
  const errorPaths = useSyncExternalStore(subscribe, () => registry.entries());

  // The draft and its ids change together.
  const draftRef = useRef(draft);
  draftRef.current = draft;
  const setDraft = useCallback(
    (next: WexlDocument) => {
      draftRef.current = next;
      setDraftState(next);
      onDraftChange(next);
    },
    [onDraftChange],
  );

  // Environments and profiles the fingerprint and the commands use; the
  // collection record is remembered while another tab is active.
  const collectionPath = saved.sourceDirectory;
  const collectionRecord = useRef<unknown>(null);
  if (environments.activeCollectionPath === collectionPath) collectionRecord.current = environments.selectedCollectionEnvironment;
  const collectionKey = environments.selectedCollectionEnvironmentKeys[collectionPath] ?? null;
  const globalKey = environments.selectedGlobalEnvironmentKey;
  const environmentSelected = Boolean(collectionKey || globalKey);
  const contextRevision = contextRevisionText(environments.selectedGlobalEnvironment, collectionRecord.current, profiles);
  // The canonical texts are worked out once per change of the draft or file.
  const canonicalDraft = useMemo(() => canonicalDocument(draft), [draft]);
  const canonicalSaved = useMemo(() => canonicalDocument(saved.document), [saved.document]);
  const currentFingerprint = makeFingerprint(canonicalDraft, saved.path, saved.revision, contextRevision);
  const fingerprintRef = useRef(currentFingerprint);
  fingerprintRef.current = currentFingerprint;

  const dirty = saved.revision === "" || hasPending || canonicalDraft !== canonicalSaved;
  const operations = documentOperations(draft);

  const commandRequest = useCallback(() => {
    const request: Record<string, unknown> = {
      tabId: tab.id,
      document: draftRef.current,
      collectionPath,
      requestPath: saved.path,
      inputs: {},
    };
    if (saved.revision) request.revision = saved.revision;
    if (globalKey) request.globalEnvironment = globalKey;
    if (collectionKey) request.collectionEnvironment = collectionKey;
    return request;
  }, [tab.id, collectionPath, saved.path, saved.revision, globalKey, collectionKey]);

  // Revealing ------------------------------------------------------------
  const reveal = useCallback(
    (path: string) => {
      const index = operationIndexOfPath(path);
      if (index !== undefined && ids[index]) {
        const id = ids[index]!;
        const operation = documentOperations(draftRef.current)[index];
        setFocused(id);
        setMounted((m) => (m.has(id) ? m : new Set(m).add(id)));
        if (operation) {
          const concern = concernOfPath(operation.kind, path);
          if (concern !== "header") setConcerns((c) => ({ ...c, [id]: concern }));
        }
      } else {
        setFocused("request");
        setMounted((m) => (m.has("request") ? m : new Set(m).add("request")));
      }
      revealFieldIn(root.current, path);
    },
    [ids],
  );
  const revealDiagnostic = useCallback(
    (diagnostic: EditorDiagnostic) => {
      const target = diagnosticTarget(draftRef.current, diagnostic);
      reveal(target ?? diagnostic.field ?? "");
    },
    [reveal],
  );
  const revealFirstInputError = useCallback(() => {
    const first = [...registry.entries().values()].find((entry) => entry.message !== undefined);
    if (first) reveal(first.path);
  }, [registry, reveal]);

  // Snapshots from the loader ---------------------------------------------
  const takeSaved = useCallback(
    (next: WexlDocumentSnapshot, document: WexlDocument = next.document) => {
      setSaved(next);
      setDiagnostics(toDiagnostics(next.diagnostics));
      setDraft(document);
      const fresh = newIds(documentOperations(document).length);
      setIds(fresh);
      setFocused(fresh[0] ?? "request");
      setMounted(new Set([fresh[0] ?? "request"]));
    },
    [setDraft, setSaved],
  );
  useEffect(() => {
    const decision = incomingSnapshot(savedRef.current, draftRef.current, snapshot, registry.hasPending());
    if (decision.kind === "conflict") setConflict(snapshot);
    else if (decision.kind === "take") {
      setConflict(null);
      takeSaved(snapshot);
    }
  }, [snapshot]); // eslint-disable-line react-hooks/exhaustive-deps

  const reloadSaved = () => {
    if (!conflict) return;
    setRegistry(createInputErrorRegistry());
    setConcerns({});
    setConflict(null);
    takeSaved(conflict);
    onSaved(conflict);
  };

  // Save -----------------------------------------------------------------
  const save = useCallback(
    async (replacing = false): Promise<boolean> => {
      if (renameFailed) setRenameFailed(false);
      if (busyRef.current !== null && busyRef.current !== "rename") return false;
      if (registry.hasErrors()) {
        setMessage({ text: "Resolve the input errors before saving.", error: true });
        if (!closeDialog) revealFirstInputError();
        return false;
      }
      if (conflict && !replacing) {
        setMessage({ text: "Choose which version to keep before saving.", error: true });
        return false;
      }
      if (pendingRename.current && !(await pendingRename.current)) return false;
      setBusy("save");
      const expected = replacing && conflict ? conflict.revision : saved.revision;
      const request: Record<string, unknown> = { path: saved.path, document: draftRef.current };
      if (expected) request.expectedRevision = expected;
      try {
        const next = toSnapshot(await wexl.save(request));
        setSaved(next);
        setDraft(next.document);
        setDiagnostics(toDiagnostics(next.diagnostics));
        setConflict(null);
        onSaved(next);
        setMessage({ text: "Request saved.", error: false });
        return true;
      } catch (failure) {
        setMessage({ text: failureMessage(failure, FALLBACK), error: true });
        return false;
      } finally {
        setBusy(null);
      }
    },
    [renameFailed, registry, closeDialog, revealFirstInputError, conflict, saved, wexl, setDraft, onSaved],
  );

  // Runs -----------------------------------------------------------------
  const runner = useRequestRun(
    ipc,
    useMemo(
      () => ({
        prepare: (request: Record<string, unknown>) => wexl.prepare(request),
        execute: (id: string, acknowledged: boolean) => wexl.execute(id, acknowledged),
        cancel: (id: string) => wexl.cancel(id, false),
      }),
      [wexl],
    ),
    {
      fingerprint: () => fingerprintRef.current,
      prepareRequest: commandRequest,
      beforeRun: async () => {
        if (busyRef.current !== null && busyRef.current !== "rename") return false;
        if (pendingRename.current && !(await pendingRename.current)) return false;
        return true;
      },
      inputErrorNotice: () => {
        if (!registry.hasErrors()) return false;
        revealFirstInputError();
        return true;
      },
      onPrepared: (preparation) => {
        setDiagnostics(preparation.diagnostics);
        setFacts((f) => ({
          fingerprint: fingerprintRef.current,
          executionOrder: preparation.executionOrder,
          destructive: preparation.tableActions.map((a) => a.name),
          endpointUses: f?.fingerprint === fingerprintRef.current ? f.endpointUses : preparation.endpointUses,
          resolved: resolvedConnections(preparation.connectionFields),
        }));
      },
      onBusy: (next) => setBusy(next),
      openPanel: () => setPanelOpen(true),
    },
  );
  const run = runner.run;
  const running = busy === "prepare" || runner.view.awaiting !== null || runner.view.runId !== null;
  // Written only when it differs from the tab's record: a write redraws
  // every view of the tab list, this large editor included.
  const tabRunning = tab.wexlRunning === true;
  useEffect(() => {
    if (running !== tabRunning) onRunningChange(running);
  }, [running]); // eslint-disable-line react-hooks/exhaustive-deps

  // Live preview ---------------------------------------------------------
  const previewTimer = useRef(0);
  useEffect(() => {
    if (busy !== null || hasErrors) return;
    const token = ++previewTimer.current;
    const madeFor = currentFingerprint;
    const handle = setTimeout(() => {
      wexl
        .preview(commandRequest())
        .then((answer) => {
          if (token !== previewTimer.current || madeFor !== fingerprintRef.current) return;
          const a = (answer ?? {}) as Record<string, unknown>;
          setDiagnostics(toDiagnostics(a.diagnostics));
          setFacts({
            fingerprint: madeFor,
            executionOrder: Array.isArray(a.executionOrder) ? a.executionOrder.map(Number).filter(Number.isFinite) : [],
            destructive: Array.isArray(a.tableActions) ? a.tableActions.map((t) => String((t as { name?: unknown }).name ?? "")) : [],
            endpointUses: Array.isArray(a.endpointUses) ? a.endpointUses.map(toEndpointUse) : [],
            resolved: resolvedConnections(a.connectionFields),
          });
        })
        .catch(() => {
          // A failed preview keeps the facts it had until they go stale.
        });
    }, 350);
    return () => clearTimeout(handle);
  }, [currentFingerprint, busy, hasErrors, tab.id, wexl, commandRequest]);
  const currentFacts = facts && facts.fingerprint === currentFingerprint ? facts : null;
  // Built once per preview answer; while stale it is hidden, not rebuilt, so
  // the key after an answer stays cheap.
  const endpointList = useMemo(
    () => (facts ? <EndpointList uses={facts.endpointUses} progress={null} label="Effective endpoints" /> : null),
    [facts],
  );

  // Closing --------------------------------------------------------------
  const closeState = useRef({ dirty, renameFailed, never: saved.revision === "" });
  closeState.current = { dirty, renameFailed, never: saved.revision === "" };
  useEffect(
    () =>
      registerRequestTabCloseHandler(tab.id, () => {
        const s = closeState.current;
        if (!s.dirty && !s.renameFailed && !s.never) return true;
        return new Promise<boolean>((resolve) => setCloseDialog(() => resolve));
      }),
    [registerRequestTabCloseHandler, tab.id],
  );
  const answerClose = (close: boolean) => {
    closeDialog?.(close);
    setCloseDialog(null);
  };

  // Title rename ---------------------------------------------------------
  const commitTitle = async (text: string) => {
    setTitleEdit(null);
    const name = text.trim();
    if (busyRef.current !== null || name === "" || name === draft.name) return;
    if (saved.revision === "") {
      const path = `${saved.sourceDirectory}/${name}.wexl`;
      const next = { ...saved, path, document: { ...saved.document, name } };
      setSaved(next);
      setDraft({ ...draftRef.current, name });
      onSaved(next);
      return;
    }
    if (saved.diagnostics.length > 0) {
      setDraft({ ...draftRef.current, name });
      return;
    }
    setBusy("rename");
    const attempt = (async () => {
      try {
        const next = toSnapshot(await wexl.rename({ path: saved.path, name, expectedRevision: saved.revision }));
        setSaved(next);
        setDraft({ ...draftRef.current, name, ...(next.document.source !== undefined ? { source: next.document.source } : {}) });
        onSaved(next);
        return true;
      } catch (failure) {
        setMessage({ text: failureMessage(failure, FALLBACK), error: true });
        setRenameFailed(true);
        return false;
      } finally {
        setBusy(null);
        pendingRename.current = null;
      }
    })();
    pendingRename.current = attempt;
    await attempt;
  };

  // Delete ---------------------------------------------------------------
  const confirmDelete = async () => {
    setBusy("delete");
    setDeleteError(null);
    try {
      await wexl.delete({ path: saved.path, expectedRevision: saved.revision });
      setDeleteOpen(false);
      onDeleted();
    } catch (failure) {
      setDeleteError(failureMessage(failure, FALLBACK));
    } finally {
      setBusy(null);
    }
  };

  // Operations -----------------------------------------------------------
  const names = useMemo(() => operations.map(operationName), [operations]);
  const resources = useMemo(() => {
    const out = new Map<string, string>();
    operations.forEach((operation, i) => {
      const resource = operationResource(operation.fields);
      if (resource !== null && names[i]) out.set(names[i]!, resource);
    });
    return out;
  }, [operations, names]);
  const defaultsMap = useMemo(() => mapEntries(draft.defaults), [draft.defaults]);
  const focus = (id: string) => {
    setFocused(id);
    setMounted((m) => (m.has(id) ? m : new Set(m).add(id)));
  };
  const replaceOperations = (next: WexlOperation[], nextIds: string[]) => {
    setIds(nextIds);
    setDraft(withOperations(draftRef.current, next));
  };
  const actions: RailActions = {
    focus,
    add: (kind) => {
      const label = kindLayout(kind)?.label ?? kind;
      const id = newId();
      replaceOperations([...operations, { kind, fields: { name: { type: "string", value: newOperationName(label, names) } } }], [...ids, id]);
      focus(id);
    },
    rename: async (index, name) => {
      if (busyRef.current !== null) return "failed";
      try {
        const answer = await wexl.renameOperation({ document: draftRef.current, index, name });
        setDraft(answer as WexlDocument);
        return "ok";
      } catch (failure) {
        if (failure instanceof TypeError) return "error";
        setMessage({ text: failureMessage(failure, FALLBACK), error: true });
        setRenameFailed(true);
        return "failed";
      }
    },
    details: (index) => setDetails(index),
    move: (index, by) => {
      const to = index + by;
      if (to < 0 || to >= operations.length) return;
      const nextOps = [...operations];
      const nextIds = [...ids];
      [nextOps[index], nextOps[to]] = [nextOps[to]!, nextOps[index]!];
      [nextIds[index], nextIds[to]] = [nextIds[to]!, nextIds[index]!];
      replaceOperations(nextOps, nextIds);
    },
    duplicate: (index) => {
      const source = operations[index]!;
      const id = newId();
      const copy: WexlOperation = { ...source, fields: { ...source.fields, name: { type: "string", value: duplicateName(names[index]!, names) } } };
      delete copy.span;
      replaceOperations([...operations.slice(0, index + 1), copy, ...operations.slice(index + 1)], [...ids.slice(0, index + 1), id, ...ids.slice(index + 1)]);
      focus(id);
    },
    toggle: (index) => {
      const op = operations[index]!;
      const enabled = !(op.fields.enabled?.type === "bool" && op.fields.enabled.value === false);
      const next = operations.map((o, i) => (i === index ? { ...o, fields: { ...o.fields, enabled: { type: "bool" as const, value: !enabled } } } : o));
      replaceOperations(next, ids);
    },
    remove: (index) => {
      const id = ids[index]!;
      setRemoved({ operation: operations[index]!, index, id });
      const nextOps = operations.filter((_, i) => i !== index);
      const nextIds = ids.filter((_, i) => i !== index);
      replaceOperations(nextOps, nextIds);
      setMessage({ text: `Removed ${names[index]}.`, error: false });
      if (focused === id) setFocused(nextIds[index] ?? nextIds[nextIds.length - 1] ?? "request");
    },
  };
  const undoRemoval = () => {
    if (!removed) return;
    const at = Math.min(removed.index, operations.length);
    replaceOperations([...operations.slice(0, at), removed.operation, ...operations.slice(at)], [...ids.slice(0, at), removed.id, ...ids.slice(at)]);
    focus(removed.id);
    setRemoved(null);
    setMessage(null);
  };

  const changeOperation = useCallback(
    (index: number, next: WexlOperation) =>
      setDraft(withOperations(draftRef.current, documentOperations(draftRef.current).map((o, i) => (i === index ? next : o)))),
    [setDraft],
  );
  const onConcern = useCallback((id: string, c: Concern) => setConcerns((all) => ({ ...all, [id]: c })), []);
  const diagnosticPaths = useMemo(() => diagnostics.map((d) => diagnosticTarget(draft, d)), [diagnostics, draft]);
  const unrecognized = useMemo(() => {
    const entries = unrecognizedEntries(draft, diagnostics);
    const byOperation = new Map<number, UnrecognizedEntry[]>();
    for (const entry of entries) if (entry.operation !== undefined) byOperation.set(entry.operation, [...(byOperation.get(entry.operation) ?? []), entry]);
    return { request: entries.filter((entry) => entry.operation === undefined), byOperation };
  }, [draft, diagnostics]);
  // Issues per operation: diagnostics, input errors and expression
  // placeholders without an alias; each operation's list keeps its identity
  // while its content stays the same, so unchanged panels are not drawn again.
  const issueLists = useRef(new Map<number, { key: string; paths: readonly string[] }>());
  const issuePaths = [
    ...diagnosticPaths.filter((p): p is string => p !== null),
    ...[...errorPaths.values()].filter((e) => e.message).map((e) => e.path),
    ...operations.flatMap((operation, index) => missingPlaceholderPaths(index, operation)),
  ];
  const issuesOf = (index: number): readonly string[] => {
    const base = operationPath(index);
    const paths = [...new Set(issuePaths.filter((path) => path === base || path.startsWith(`${base}.`) || path.startsWith(`${base}[`)))];
    const key = paths.join("\u0000");
    const held = issueLists.current.get(index);
    if (held && held.key === key) return held.paths;
    const list = paths.length === 0 ? NO_PATHS : paths;
    issueLists.current.set(index, { key, paths: list });
    return list;
  };
  const lastOutcomes = runner.view.result?.result.outcomes ?? [];
  const order = (currentFacts?.executionOrder.length ? currentFacts.executionOrder : operations.map((_, i) => i)).map((i) => names[i] ?? "");
  const rows = operations.map((operation, index) => {
    const name = names[index]!;
    let status: string | null = null;
    if (runner.view.runId) status = operationRunState(order, name, runner.view.progress);
    else status = lastOutcomes.find((o) => o.name === name)?.status ?? null;
    const role =
      currentFacts?.resolved.get(index)?.databaseRole || stringValue(operation.fields.databaseRole) || stringValue(mapEntries(draft.defaults).databaseRole);
    return { id: ids[index]!, operation, status, admin: operation.kind.startsWith("dsql.") && role === "admin", issues: issuesOf(index).length };
  });

  const busyOther = busy !== null && busy !== "rename";
  // Ctrl or Cmd with S saves and with Enter runs wherever the focus is while
  // this tab is the active one: inside the editor, or anywhere else in the
  // window that does not use the key itself (handlers that do prevent the
  // default first) and outside any other dialog.
  const shortcut = (event: KeyboardEvent) => {
    if (!(event.ctrlKey || event.metaKey) || event.altKey || event.defaultPrevented) return;
    const save_ = event.key.toLowerCase() === "s" && !event.shiftKey;
    const run_ = event.key === "Enter";
    if (!save_ && !run_) return;
    const target = event.target instanceof Element ? event.target : null;
    if (target && !root.current?.contains(target) && target.closest("[role='dialog'], [role='alertdialog']")) return;
    event.preventDefault();
    if (busyOther) return;
    (document.activeElement as HTMLElement | null)?.blur?.();
    void (save_ ? save() : run());
  };
  const shortcutRef = useRef(shortcut);
  shortcutRef.current = shortcut;
  const active = activeTabId === tab.id;
  useEffect(() => {
    if (!active) return;
    const onKey = (event: KeyboardEvent) => shortcutRef.current(event);
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [active]);

  const banner = conflictBanner(conflict);
  const focusedIndex = ids.indexOf(focused);
  const showDiagnostics = !(runner.view.panel && runner.view.panel.fingerprint === currentFingerprint);

  return (
    <InputErrorProvider value={registry}>
      <div ref={root} className="flex h-full min-h-0 flex-col" data-testid="request-editor">
        <header className="flex flex-wrap items-center gap-2 border-b px-3 py-2">
          {titleEdit === null ? (
            <button type="button" aria-label="Request name" className="font-semibold" disabled={busy !== null} onClick={() => setTitleEdit(draft.name)}>
              {draft.name}
            </button>
          ) : (
            <span>
              <input
                autoFocus
                aria-label="Request name"
                className="rounded border px-1"
                value={titleEdit}
                onChange={(e) => setTitleEdit(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") void commitTitle(titleEdit);
                  if (e.key === "Escape") setTitleEdit(null);
                }}
                onBlur={() => titleEdit !== null && void commitTitle(titleEdit)}
              />
              <span className="ml-1 text-xs opacity-60">esc to cancel</span>
            </span>
          )}
          {dirty && <span className="text-xs text-amber-700">Unsaved</span>}
          <span className="flex-1" />
          <button type="button" className={BUTTON} disabled={busyOther} onClick={() => void save()}>
            {busy === "save" ? "Saving…" : "Save"}
          </button>
          <button type="button" className={PRIMARY} disabled={busyOther || running} onClick={() => void run()}>
            {busy === "prepare" ? "Checking…" : "Run"}
          </button>
          {runner.view.runId && (
            <button type="button" className={BUTTON} onClick={() => void runner.cancel()}>
              Cancel
            </button>
          )}
          <ActionsMenu
            path={saved.revision ? saved.path : null}
            busy={busy !== null}
            onOpenResults={() => setPanelOpen(true)}
            onOpenLogs={dock ? () => dock!.openTool("logs") : null}
            onDelete={() => {
              setDeleteError(null);
              setDeleteOpen(true);
            }}
          />
        </header>
        {banner.shown && (
          <div role="alert" className="flex items-center gap-2 border-b bg-amber-50 px-3 py-1 text-sm dark:bg-amber-950" data-testid="conflict-banner">
            <span>{banner.text}</span>
            <button type="button" className={BUTTON} onClick={reloadSaved}>
              {banner.reload}
            </button>
            <button type="button" className={BUTTON} onClick={() => void save(true)}>
              {banner.replace}
            </button>
          </div>
        )}
        {message && (
          <div role={message.error ? "alert" : "status"} className="flex items-center gap-2 px-3 py-1 text-xs" data-testid="editor-message">
            <span>{message.text}</span>
            {removed && message.text === `Removed ${operationName(removed.operation)}.` && (
              <button type="button" className="underline" onClick={undoRemoval}>
                Undo removal
              </button>
            )}
          </div>
        )}
        <div className="flex min-h-0 flex-1">
          <OperationsRail rows={rows} focused={focused} actions={actions} disabled={busy !== null} />
          <fieldset disabled={busy !== null} className="min-h-0 min-w-0 flex-1 overflow-auto">
            {mounted.has("request") && (
              <div hidden={focused !== "request"}>
                <RequestSettings document={draft} onChange={setDraft} unrecognized={unrecognized.request} />
              </div>
            )}
            {operations.map((operation, index) => {
              const id = ids[index]!;
              if (!mounted.has(id)) return null;
              return (
                <div key={id} hidden={focused !== id}>
                  <OperationPanel
                    index={index}
                    operation={operation}
                    names={names}
                    defaults={defaultsMap}
                    destructive={!!currentFacts?.destructive.includes(names[index]!)}
                    resolved={currentFacts?.resolved.get(index)}
                    tabId={tab.id}
                    diagnostics={diagnostics}
                    diagnosticPaths={diagnosticPaths}
                    id={id}
                    concern={concerns[id]}
                    issuePaths={issuesOf(index)}
                    unrecognized={unrecognized.byOperation.get(index) ?? NO_ENTRIES}
                    onConcern={onConcern}
                    onChange={changeOperation}
                  />
                </div>
              );
            })}
            <div className="space-y-2 px-3 pb-3">
              {showDiagnostics && (
                <DiagnosticsList
                  diagnostics={diagnostics}
                  label="Diagnostics"
                  onReveal={revealDiagnostic}
                  environmentSelected={environmentSelected}
                />
              )}
              {!runner.view.panel && !runner.view.result && facts && (
                <section aria-label="Connection endpoints" hidden={currentFacts === null}>
                  {endpointList}
                </section>
              )}
            </div>
          </fieldset>
        </div>
        {panelOpen && (
          <RequestResultsPanel
            requestName={draft.name}
            view={runner.view}
            currentFingerprint={currentFingerprint}
            executionOrder={runner.view.runId ? order : []}
            focusedOperation={focusedIndex >= 0 ? names[focusedIndex] ?? null : null}
            onClose={() => setPanelOpen(false)}
            onReveal={revealDiagnostic}
            environmentSelected={environmentSelected}
            resources={resources}
          />
        )}
        <ApprovalDialog preparation={runner.view.awaiting?.preparation ?? null} onConfirm={runner.confirm} onDismiss={() => runner.dismiss()} />
        {details !== null && operations[details] && (
          <DetailsDialog
            fields={operations[details]!.fields}
            onCancel={() => setDetails(null)}
            onSave={(fields) => {
              const at = details;
              setDetails(null);
              setDraft(withOperations(draftRef.current, operations.map((o, i) => (i === at ? { ...o, fields } : o))));
            }}
          />
        )}
        <Modal
          open={deleteOpen}
          title={`Delete "${draft.name}" permanently?`}
          description={`This permanently deletes ${draft.name} at ${saved.path}. This action cannot be undone.`}
          locked={busy === "delete"}
          onClose={() => setDeleteOpen(false)}
        >
          {deleteError && <ErrorText>{deleteError}</ErrorText>}
          <div className="mt-2 flex justify-end gap-2">
            <button type="button" className={BUTTON} disabled={busy === "delete"} onClick={() => setDeleteOpen(false)}>
              Cancel
            </button>
            <button type="button" className={PRIMARY} disabled={busy === "delete"} onClick={() => void confirmDelete()}>
              {busy === "delete" ? "Deleting…" : "Delete permanently"}
            </button>
          </div>
        </Modal>
        <Modal
          open={closeDialog !== null}
          title="Save changes before closing?"
          description={`${draft.name} has changes that have not been saved.`}
          locked={busy === "save"}
          onClose={() => answerClose(false)}
        >
          <div className="flex justify-end gap-2">
            <button type="button" className={BUTTON} disabled={busy === "save"} onClick={() => answerClose(false)}>
              Cancel
            </button>
            <button type="button" className={BUTTON} disabled={busy === "save"} onClick={() => answerClose(true)}>
              Discard
            </button>
            <button
              type="button"
              className={PRIMARY}
              disabled={busy === "save"}
              onClick={() => {
                void save().then((ok) => ok && answerClose(true));
              }}
            >
              {busy === "save" ? "Saving…" : "Save"}
            </button>
          </div>
        </Modal>
      </div>
    </InputErrorProvider>
  );
});

function ActionsMenu({
  path,
  busy,
  onOpenResults,
  onOpenLogs,
  onDelete,
}: {
  path: string | null;
  busy: boolean;
  onOpenResults: () => void;
  onOpenLogs: (() => void) | null;
  onDelete: () => void;
}) {
  return (
    <EllipsisMenu label="Request actions" triggerClassName={BUTTON} width="w-72">
      {(choose) => (
        <>
          {path && <DropdownMenu.Label className="break-all px-1 text-xs opacity-70">{path}</DropdownMenu.Label>}
          <DropdownMenu.Item className={MENU_ITEM} onSelect={choose(onOpenResults)}>
            Open results panel
          </DropdownMenu.Item>
          {onOpenLogs && (
            <DropdownMenu.Item className={MENU_ITEM} onSelect={choose(onOpenLogs)}>
              Open Logs
            </DropdownMenu.Item>
          )}
          {path && (
            <DropdownMenu.Item className={MENU_ITEM} disabled={busy} onSelect={choose(onDelete)}>
              Delete request
            </DropdownMenu.Item>
          )}
        </>
      )}
    </EllipsisMenu>
  );
}

