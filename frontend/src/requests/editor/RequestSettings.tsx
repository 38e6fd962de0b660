import { useEffect, useState } from "react";

import type { WexlDocument } from "../../collections/model";
import { ExpressionInput } from "../values/ExpressionInput";
import { NumberInput } from "../values/NumberInput";
import type { ValueMap, WexlValue } from "../values/types";
import { ValueEditor } from "../values/ValueEditor";
import { mapEntries, stringValue, withUnrecognized, type UnrecognizedEntry } from "./model";
import { pathWithin, REVEAL_FIELD_EVENT } from "../values/reveal";

const DEFAULTS: readonly [string, string][] = [
  ["profileName", "AWS profile"],
  ["region", "Region"],
  ["endpointUrl", "Endpoint URL"],
  ["workgroup", "Athena workgroup"],
  ["outputLocation", "Athena output location"],
  ["clusterArn", "Aurora DSQL cluster ARN"],
  ["databaseRole", "Aurora DSQL database role"],
];

const ON_ERROR: readonly [string, string][] = [
  ["continue", "Continue independent operations"],
  ["stop", "Stop request"],
  ["ignore", "Continue dependents without result"],
];

function setKey(map: ValueMap, key: string, value: WexlValue | undefined): ValueMap {
  const next = { ...map };
  if (value === undefined) delete next[key];
  else next[key] = value;
  return next;
}

export function UnrecognizedFields({
  entries,
  onRemove,
  onChange,
}: {
  entries: readonly UnrecognizedEntry[];
  onRemove: (entry: UnrecognizedEntry) => void;
  onChange: (entry: UnrecognizedEntry, value: WexlValue) => void;
}) {
  const [open, setOpen] = useState(false);
  const paths = entries.map((entry) => entry.path).join("\u0000");
  useEffect(() => {
    if (paths === "") return;
    const list = paths.split("\u0000");
    const onReveal = (event: Event) => {
      const path = (event as CustomEvent<string>).detail;
      if (typeof path === "string" && list.some((p) => pathWithin(path, p))) setOpen(true);
    };
    window.addEventListener(REVEAL_FIELD_EVENT, onReveal);
    return () => window.removeEventListener(REVEAL_FIELD_EVENT, onReveal);
  }, [paths]);
  if (entries.length === 0) return null;
  return (
    <details open={open} onToggle={(e) => setOpen((e.target as HTMLDetailsElement).open)} className="rounded border p-2">
      <summary>{`Unrecognized fields (${entries.length})`}</summary>
      <p className="text-xs">These fields were retained from the file. Remove them to repair the request.</p>
      {entries.map((entry) => (
        <div key={entry.path} className="flex items-start gap-2" data-field-path={entry.path}>
          <ValueEditor value={entry.value} label={`Retained ${entry.label}`} path={`${entry.path}.value`} onChange={(next) => onChange(entry, next)} />
          <button type="button" aria-label={`Remove unrecognized ${entry.label}`} onClick={() => onRemove(entry)}>
            Remove
          </button>
        </div>
      ))}
    </details>
  );
}

export function RequestSettings({
  document,
  onChange,
  unrecognized,
}: {
  document: WexlDocument;
  onChange: (document: WexlDocument) => void;
  // The document's own unrecognized entries (an operation's are under its panel).
  unrecognized: readonly UnrecognizedEntry[];
}) {
  const defaults = mapEntries(document.defaults);
  const execution = mapEntries(document.execution);
  const set = (key: string, value: unknown) => {
    const next = { ...document } as Record<string, unknown>;
    if (value === undefined) delete next[key];
    else next[key] = value;
    onChange(next as WexlDocument);
  };
  const description = typeof document.description === "string" ? document.description : "";
  const timeout = execution.timeoutMs;
  const allow = execution.allowDestructive;
  return (
    <section aria-label="Request settings" className="space-y-3 p-3 text-sm">
      <h2 className="font-semibold">Request settings</h2>
      <label className="block" data-field-path="description">
        Description
        <textarea className="w-full rounded border p-1" aria-label="Description" value={description} onChange={(e) => set("description", e.target.value === "" ? undefined : e.target.value)} />
      </label>
      <div data-field-path="variables">
        <h3 className="font-medium">Variables</h3>
        <ValueEditor
          value={{ type: "map", value: mapEntries(document.variables) }}
          fixedType="map"
          label="Request variables"
          path="variables"
          onChange={(value) => value.type === "map" && set("variables", value.value)}
        />
      </div>
      <fieldset data-field-path="defaults" className="space-y-1">
        <legend className="font-medium">Connection defaults</legend>
        {DEFAULTS.map(([key, label]) => (
          <label key={key} className="block text-xs">
            {label}
            <ExpressionInput
              label={label}
              path={`defaults.${key}`}
              value={stringValue(defaults[key])}
              onChange={(text) => set("defaults", setKey(defaults, key, text === "" ? undefined : { type: "string", value: text }))}
            />
          </label>
        ))}
      </fieldset>
      <fieldset data-field-path="execution" className="space-y-1">
        <legend className="font-medium">Execution</legend>
        <label className="block text-xs">
          On error
          <select
            aria-label="On error"
            data-field-path="execution.onError"
            value={stringValue(execution.onError)}
            onChange={(e) => set("execution", setKey(execution, "onError", e.target.value === "" ? undefined : { type: "string", value: e.target.value }))}
          >
            <option value="">Default</option>
            {ON_ERROR.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </label>
        <label className="block text-xs">
          Request timeout (ms)
          <NumberInput
            kind="integer"
            label="Request timeout (ms)"
            path="execution.timeoutMs"
            value={timeout && timeout.type === "integer" ? timeout.value : undefined}
            onValue={(value) => set("execution", setKey(execution, "timeoutMs", { type: "integer", value: String(value) }))}
          />
        </label>
        <label className="flex items-center gap-1 text-xs" data-field-path="execution.allowDestructive">
          <input
            type="checkbox"
            checked={allow?.type === "bool" && allow.value}
            onChange={(e) => set("execution", setKey(execution, "allowDestructive", e.target.checked ? { type: "bool", value: true } : undefined))}
          />
          Acknowledge destructive operations
        </label>
        <p className="text-xs opacity-70">Records acknowledgement in this document. Table deletion and truncation still require confirmation.</p>
      </fieldset>
      <div data-field-path="x">
        <h3 className="font-medium">Extensions</h3>
        <ValueEditor
          value={{ type: "map", value: mapEntries(document.extensions) }}
          fixedType="map"
          label="Extension data"
          path="x"
          onChange={(value) => value.type === "map" && set("extensions", value.value)}
        />
      </div>
      <UnrecognizedFields
        entries={unrecognized}
        onRemove={(entry) => onChange(withUnrecognized(document, entry, undefined))}
        onChange={(entry, value) => onChange(withUnrecognized(document, entry, value))}
      />
    </section>
  );
}
