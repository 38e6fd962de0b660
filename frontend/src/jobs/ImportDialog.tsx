// "Add items": choose where items come from, review the back end's
// preflight, then start the import.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { dynamoTableList } from "../lib/state/stateRecords";
import { commandErrorMessage } from "../lib/ipc/errors";
import { useIpc } from "../lib/ipc/IpcProvider";
import { platformOperations } from "../lib/ipc/platform";
import { jobCommands } from "./commands";
import { RegionCombobox } from "./RegionCombobox";
import {
  baseName,
  blockingNotice,
  buildImportRequest,
  conflictLabel,
  CONFLICTS,
  guessFormat,
  itemsText,
  keyMismatchText,
  readyText,
  regionOfTableArn,
  S3_REGIONS,
  SOURCES,
  tableNameOf,
  templateItems,
  type FileFormat,
  type ImportForm,
  type KeyAttribute,
  type KeyPair,
  type Preflight,
  type SourceType,
} from "./importModel";
import { BUTTON, JobDialog, PRIMARY } from "./parts";
import { grouped } from "./tracker";

const INPUT = "w-full rounded border bg-transparent px-2 py-1";

export interface ImportDialogProps {
  tableArn: string;
  profileName: string;
  schemaRegion: string | null;
  pk: string | null;
  sk: string | null;
  onStarted: () => void;
  onClose: () => void;
}

function FormatSelect({ label, value, onChange }: { label: string; value: FileFormat | null; onChange: (value: FileFormat) => void }) {
  return (
    <label className="flex flex-col gap-1">
      <span className="font-medium">{label}</span>
      <select aria-label={label} className={INPUT} value={value ?? ""} onChange={(event) => onChange(event.target.value as FileFormat)}>
        <option value="" disabled>
          Select format
        </option>
        <option value="json">JSON</option>
        <option value="csv">CSV</option>
      </select>
    </label>
  );
}

function ProfileField({ label, value, onChange }: { label: string; value: string; onChange: (value: string) => void }) {
  const profiles = useAppStateSelector((s) => s.profiles);
  const names = useMemo(() => profiles.map((p) => p.name).filter((name): name is string => typeof name === "string"), [profiles]);
  const id = `profiles-${label.replace(/\W+/g, "-")}`;
  return (
    <label className="flex flex-col gap-1">
      <span className="font-medium">{label}</span>
      <input aria-label={label} className={INPUT} list={id} value={value} onChange={(event) => onChange(event.target.value)} />
      <datalist id={id}>
        {names.map((name) => (
          <option key={name} value={name} />
        ))}
      </datalist>
    </label>
  );
}

function TableField({ label, value, onChange }: { label: string; value: string; onChange: (value: string) => void }) {
  const databases = useAppStateSelector((s) => s.databases);
  const tables = useMemo(() => dynamoTableList(databases), [databases]);
  const id = `tables-${label.replace(/\W+/g, "-")}`;
  return (
    <label className="flex flex-col gap-1">
      <span className="font-medium">{label}</span>
      <input aria-label={label} className={INPUT} list={id} value={value} onChange={(event) => onChange(event.target.value)} />
      <datalist id={id}>
        {tables.map((table) => (
          <option key={`${table.profile}:${table.arn}`} value={table.arn}>
            {`${table.name} (${table.profile})`}
          </option>
        ))}
      </datalist>
    </label>
  );
}

function KeyRows({ keys, showSk, testId }: { keys: KeyPair | null | undefined; showSk: boolean; testId: string }) {
  const row = (short: string, long: string, key: KeyAttribute | null | undefined) => (
    <div className="flex justify-between gap-2 text-xs" title={long}>
      <span className="font-mono">{short}</span>
      <span>{key ? `${key.name} (${key.kind})` : "None"}</span>
    </div>
  );
  return (
    <div data-testid={testId} className="flex flex-col gap-0.5">
      {row("PK", "Partition key", keys?.pk)}
      {showSk && row("SK", "Sort key", keys?.sk)}
    </div>
  );
}

function newPreflightId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

export function ImportDialog({ tableArn, profileName, schemaRegion, pk, sk, onStarted, onClose }: ImportDialogProps) {
  const ipc = useIpc();
  const initialRegion = regionOfTableArn(tableArn, tableArn, schemaRegion) ?? "";
  const [form, setForm] = useState<ImportForm>(() => ({
    source: "editor",
    json: templateItems(pk, sk),
    filePath: "",
    fileFormat: null,
    s3Profile: profileName,
    s3ObjectArn: "",
    s3Region: initialRegion,
    s3Format: null,
    tableProfile: profileName,
    tableArn: "",
    destinationProfile: profileName,
    destinationArn: tableArn,
    conflictMode: "overwrite",
  }));
  const [regionChosen, setRegionChosen] = useState(false);
  const [formatChosen, setFormatChosen] = useState(false);
  const [destinationOpen, setDestinationOpen] = useState(false);
  const [step, setStep] = useState<"configure" | "review">("configure");
  const [preflight, setPreflight] = useState<Preflight | null>(null);
  const [request, setRequest] = useState<Record<string, unknown> | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [reviewing, setReviewing] = useState(false);
  const [starting, setStarting] = useState(false);
  const [startFailure, setStartFailure] = useState<string | null>(null);
  // The editor opens on a template of the key names. While it still holds
  // it, the whole text is selected whenever the box takes the focus (also by
  // a click), so what the user types or pastes replaces it instead of being
  // added after it.
  const template = useMemo(() => templateItems(pk, sk), [pk, sk]);
  const keepSelection = useRef(false);
  // Called when the box appears (the dialog opens, the JSON source is
  // chosen again), before the dialog moves the focus to its first control.
  const jsonBox = useCallback(
    (box: HTMLTextAreaElement | null) => {
      if (!box || box.value !== template) return;
      box.focus();
      box.select();
    },
    [template],
  );
  const latestReview = useRef(0);
  // The back end's check still under way: a newer review, a change of the
  // form or closing the dialog abandons it, so a slow download or an
  // endless source stops there.
  const pendingPreflight = useRef<string | null>(null);
  const abandonPreflight = () => {
    const id = pendingPreflight.current;
    if (id === null) return;
    pendingPreflight.current = null;
    void jobCommands(ipc).cancelPreflight(id).catch(() => {});
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => abandonPreflight, []);

  // Any change of the source, the destination or the conflict choice makes
  // an obtained preflight worthless.
  const change = (patch: Partial<ImportForm>) => {
    latestReview.current++;
    abandonPreflight();
    setReviewing(false);
    setPreflight(null);
    setRequest(null);
    setStep("configure");
    setForm((current) => {
      const next = { ...current, ...patch };
      if (patch.destinationArn !== undefined && !regionChosen) {
        next.s3Region = regionOfTableArn(next.destinationArn, tableArn, schemaRegion) ?? "";
      }
      return next;
    });
  };

  const review = async () => {
    setFailure(null);
    const built = buildImportRequest(form, profileName);
    if (!built.ok) {
      if (built.openDestination) setDestinationOpen(true);
      setFailure(built.message);
      return;
    }
    const ticket = ++latestReview.current;
    abandonPreflight();
    const preflightId = newPreflightId();
    pendingPreflight.current = preflightId;
    setReviewing(true);
    try {
      const answer = (await jobCommands(ipc).preflightImport(built.request, preflightId)) as Preflight;
      if (ticket !== latestReview.current) return;
      setPreflight(answer);
      setRequest(built.request);
      setStartFailure(null);
      setStep("review");
    } catch (error) {
      if (ticket !== latestReview.current) return;
      setFailure(commandErrorMessage(error, "Import request failed. Check logs for details."));
      setStep("configure");
    } finally {
      if (pendingPreflight.current === preflightId) pendingPreflight.current = null;
      if (ticket === latestReview.current) setReviewing(false);
    }
  };

  const start = async () => {
    if (!request) return;
    setStarting(true);
    setStartFailure(null);
    try {
      await jobCommands(ipc).startImport(request);
      onStarted();
      onClose();
    } catch (error) {
      setStartFailure(commandErrorMessage(error, "Check logs for details."));
    } finally {
      setStarting(false);
    }
  };

  const destinationName = form.destinationArn ? tableNameOf(form.destinationArn) : "No table selected";
  const destinationRegion = regionOfTableArn(form.destinationArn, tableArn, schemaRegion);
  const destinationSummary = [destinationName, form.destinationProfile || "No profile", destinationRegion].filter(Boolean).join(" · ");

  return (
    <JobDialog title="Add items" description="Copy items from JSON, a local file, an S3 object or another DynamoDB table." locked={starting} onClose={onClose} wide>
      {step === "configure" ? (
        <div className="flex flex-col gap-3" data-testid="import-configure">
          <div role="radiogroup" aria-label="Source" className="grid grid-cols-2 gap-2">
            {SOURCES.map((source) => (
              <label key={source.type} className={`flex cursor-pointer flex-col rounded border p-2 ${form.source === source.type ? "border-blue-600" : ""}`}>
                <span className="flex items-center gap-2 font-medium">
                  <input type="radio" name="import-source" checked={form.source === source.type} onChange={() => change({ source: source.type as SourceType })} />
                  {source.label}
                </span>
                <span className="text-xs text-neutral-600 dark:text-neutral-400">{source.hint}</span>
              </label>
            ))}
          </div>

          {form.source === "editor" && (
            <div className="flex flex-col gap-1">
              <textarea
                aria-label="Items JSON"
                ref={jsonBox}
                className={`${INPUT} font-mono text-xs`}
                style={{ height: 280 }}
                spellCheck={false}
                value={form.json}
                onFocus={(event) => {
                  if (event.currentTarget.value !== template) return;
                  event.currentTarget.select();
                  keepSelection.current = true;
                }}
                onMouseUp={(event) => {
                  // The click that focused the box would put the caret back.
                  if (keepSelection.current) event.preventDefault();
                  keepSelection.current = false;
                }}
                onChange={(event) => change({ json: event.target.value })}
              />
              <span className="text-xs">Required keys: {[pk, sk].filter(Boolean).join(", ")}</span>
            </div>
          )}

          {form.source === "file" && (
            <div className="flex flex-col gap-2">
              <div className="flex items-center gap-2">
                <button
                  type="button"
                  className={BUTTON}
                  onClick={() =>
                    void platformOperations(ipc)
                      .pickFile({
                        title: "Select import file",
                        filters: [
                          { name: "JSON or CSV", extensions: ["json", "csv"] },
                          { name: "JSON", extensions: ["json"] },
                          { name: "CSV", extensions: ["csv"] },
                        ],
                      })
                      .then((picked) => {
                        if (typeof picked !== "string" || !picked) return;
                        change({ filePath: picked, fileFormat: guessFormat(picked) ?? form.fileFormat });
                      })
                      .catch((error: unknown) => setFailure(commandErrorMessage(error, "Import request failed. Check logs for details.")))
                  }
                >
                  Choose file
                </button>
                <span className="truncate text-xs" data-testid="import-file-path">
                  {form.filePath || "JSON arrays and CSV files are supported."}
                </span>
              </div>
              <FormatSelect label="File format" value={form.fileFormat} onChange={(fileFormat) => change({ fileFormat })} />
            </div>
          )}

          {form.source === "s3" && (
            <div className="flex flex-col gap-2">
              <ProfileField label="Source profile" value={form.s3Profile} onChange={(s3Profile) => change({ s3Profile })} />
              <label className="flex flex-col gap-1">
                <span className="font-medium">S3 object ARN</span>
                <input
                  aria-label="S3 object ARN"
                  className={INPUT}
                  placeholder="arn:aws:s3:::bucket/path/items.csv"
                  value={form.s3ObjectArn}
                  onChange={(event) => {
                    const s3ObjectArn = event.target.value;
                    change(formatChosen ? { s3ObjectArn } : { s3ObjectArn, s3Format: guessFormat(s3ObjectArn) });
                  }}
                />
              </label>
              <div className="flex flex-col gap-1">
                <span className="font-medium">S3 bucket region</span>
                <RegionCombobox
                  label="S3 bucket region"
                  className={INPUT}
                  regions={S3_REGIONS}
                  placeholder="Select or enter region"
                  value={form.s3Region}
                  onChange={(s3Region) => {
                    setRegionChosen(true);
                    change({ s3Region });
                  }}
                />
                <span className="text-xs text-neutral-600 dark:text-neutral-400">
                  Defaults to the destination table region. Change it if the bucket is in another region.
                </span>
              </div>
              <FormatSelect
                label="S3 object format"
                value={form.s3Format}
                onChange={(s3Format) => {
                  setFormatChosen(true);
                  change({ s3Format });
                }}
              />
            </div>
          )}

          {form.source === "dynamoTable" && (
            <div className="flex flex-col gap-2">
              <ProfileField label="Source profile" value={form.tableProfile} onChange={(tableProfile) => change({ tableProfile })} />
              <TableField label="Source table ARN" value={form.tableArn} onChange={(value) => change({ tableArn: value })} />
            </div>
          )}

          <details open={destinationOpen} onToggle={(event) => setDestinationOpen((event.currentTarget as HTMLDetailsElement).open)}>
            <summary className="cursor-pointer">
              <span className="font-medium">Destination</span> <span data-testid="import-destination-summary">{destinationSummary}</span>
            </summary>
            <div className="mt-2 flex flex-col gap-2">
              <ProfileField label="Destination profile" value={form.destinationProfile} onChange={(destinationProfile) => change({ destinationProfile })} />
              <TableField label="Destination table ARN" value={form.destinationArn} onChange={(destinationArn) => change({ destinationArn })} />
            </div>
          </details>

          <fieldset className="flex flex-col gap-1">
            <legend className="font-medium">When a key already exists</legend>
            {CONFLICTS.map((choice) => (
              <label key={choice.mode} className="flex items-start gap-2">
                <input type="radio" name="import-conflict" checked={form.conflictMode === choice.mode} onChange={() => change({ conflictMode: choice.mode })} />
                <span>
                  {choice.label}
                  <span className="block text-xs text-neutral-600 dark:text-neutral-400">{choice.hint}</span>
                </span>
              </label>
            ))}
          </fieldset>

          {failure && (
            <p role="alert" className="text-red-600" data-testid="import-failure">
              {failure}
            </p>
          )}
          <div className="flex justify-end gap-2">
            <button type="button" className={BUTTON} onClick={onClose}>
              Cancel
            </button>
            <button type="button" className={PRIMARY} disabled={reviewing} onClick={() => void review()}>
              {reviewing ? "Reviewing..." : "Review import"}
            </button>
          </div>
        </div>
      ) : (
        preflight && (
          <ImportReview
            form={form}
            preflight={preflight}
            destinationRegion={destinationRegion}
            starting={starting}
            startFailure={startFailure}
            onBack={() => setStep("configure")}
            onCancel={onClose}
            onStart={() => void start()}
          />
        )
      )}
    </JobDialog>
  );
}

function sourceCardOf(form: ImportForm): { title: string; lines: string[] } {
  switch (form.source) {
    case "editor":
      return { title: "JSON from the editor", lines: [] };
    case "file":
      return { title: baseName(form.filePath), lines: ["Local file", `Path ${form.filePath}`] };
    case "s3": {
      const rest = form.s3ObjectArn.replace(/^arn:aws:s3:::/, "");
      const slash = rest.indexOf("/");
      const bucket = slash >= 0 ? rest.slice(0, slash) : rest;
      const key = slash >= 0 ? rest.slice(slash + 1) : "";
      return { title: baseName(key) || bucket, lines: [["S3", bucket, form.s3Region].join(" · "), `Object ${form.s3ObjectArn}`, `Profile ${form.s3Profile}`] };
    }
    case "dynamoTable":
      return { title: tableNameOf(form.tableArn), lines: [[form.tableProfile, regionOfTableArn(form.tableArn)].filter(Boolean).join(" · ")] };
  }
}

function ImportReview({
  form,
  preflight,
  destinationRegion,
  starting,
  startFailure,
  onBack,
  onCancel,
  onStart,
}: {
  form: ImportForm;
  preflight: Preflight;
  destinationRegion: string | null;
  starting: boolean;
  startFailure: string | null;
  onBack: () => void;
  onCancel: () => void;
  onStart: () => void;
}) {
  const source = sourceCardOf(form);
  const total = typeof preflight.totalItems === "number" ? preflight.totalItems : null;
  const estimate = typeof preflight.estimatedTotalItems === "number" ? preflight.estimatedTotalItems : null;
  const countText = total !== null ? itemsText(total, false) : estimate !== null ? itemsText(estimate, true) : null;
  const blocking = blockingNotice(preflight);
  const mismatch = keyMismatchText(preflight.keyMapping);
  const destinationKeys = preflight.keyMapping?.destination ?? preflight.destinationKeys;
  const showSk = !!(preflight.keyMapping?.source?.sk || destinationKeys?.sk);
  const warnings = (preflight.warnings ?? []).filter((warning) => warning.code !== "preview-truncated");
  return (
    <div className="flex flex-col gap-3" data-testid="import-review">
      <div className="flex items-stretch gap-2">
        <div className="flex flex-1 flex-col gap-1 rounded border p-2" data-testid="import-from">
          <span className="text-xs uppercase text-neutral-500">From</span>
          <span className="font-medium">{source.title}</span>
          {source.lines.map((line) => (
            <span key={line} className="text-xs">
              {line}
            </span>
          ))}
          {form.source === "dynamoTable" && <KeyRows keys={preflight.keyMapping?.source} showSk={showSk} testId="import-source-keys" />}
          {countText && <span className="mt-auto text-xs">{countText}</span>}
        </div>
        <span className="self-center" aria-hidden>
          {form.source === "dynamoTable" ? (mismatch ? "!" : "✓") : "→"}
        </span>
        <div className="flex flex-1 flex-col gap-1 rounded border p-2" data-testid="import-into">
          <span className="text-xs uppercase text-neutral-500">Into</span>
          <span className="font-medium">{tableNameOf(form.destinationArn)}</span>
          <span className="text-xs">{[form.destinationProfile, destinationRegion].filter(Boolean).join(" · ")}</span>
          <KeyRows keys={destinationKeys} showSk={showSk} testId="import-destination-keys" />
          <span className="mt-auto text-xs">{conflictLabel(form.conflictMode)}</span>
        </div>
      </div>
      {blocking && (
        <div role="alert" className="rounded border border-red-300 bg-red-50 p-2 text-red-900 dark:border-red-800 dark:bg-red-950 dark:text-red-100" data-testid="import-blocking">
          <p className="font-semibold">{blocking.heading}</p>
          <ul className="list-disc pl-4">
            {blocking.issues.map((issue, index) => (
              <li key={index}>
                {issue.position} {issue.label && <span className="font-mono">{issue.label}</span>} {issue.message}
              </li>
            ))}
            {blocking.extra.map((line) => (
              <li key={line}>{line}</li>
            ))}
          </ul>
        </div>
      )}
      {mismatch && <p className="text-amber-700 dark:text-amber-300">{mismatch}</p>}
      {warnings.map((warning, index) => (
        <p key={index} className="text-xs text-amber-700 dark:text-amber-300">
          {warning.message} {typeof warning.count === "number" && `(${grouped(warning.count)})`}
        </p>
      ))}
      {preflight.canImport && <p data-testid="import-ready">{readyText(preflight)}</p>}
      {startFailure && (
        <p role="alert" className="text-red-600">
          Unable to start import: {startFailure}
        </p>
      )}
      <div className="flex justify-end gap-2">
        <button type="button" className={BUTTON} disabled={starting} onClick={onBack}>
          Back
        </button>
        <button type="button" className={BUTTON} disabled={starting} onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className={PRIMARY} disabled={!preflight.canImport || starting} onClick={onStart}>
          {starting ? "Starting..." : "Start import"}
        </button>
      </div>
    </div>
  );
}
