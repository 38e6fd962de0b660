import { useEffect, useRef, useState } from "react";

import { ALIAS_FIELD, aliasEditorText, aliasRows, NAME_ALIAS_TEXT_MESSAGE, parseAliasEditorText, type AliasKind } from "./aliases";
import { useInputError } from "./inputErrors";
import { useRevealListener } from "./reveal";
import { taggedJsonText } from "./taggedJson";
import { isMapValue, type ValueMap, type WexlValue } from "./types";
import { ValueEditor } from "./ValueEditor";

export interface PlaceholderAliasesEditorProps {
  fields: ValueMap;
  path: string;
  onFields(fields: ValueMap): void;
  showValues: boolean;
}

const TITLES: Record<AliasKind, string> = { names: "Attribute name aliases", values: "Attribute value aliases" };

// The "#name" and ":value" aliases of the expressions in one field map.
export function PlaceholderAliasesEditor({ fields, path, onFields, showValues }: PlaceholderAliasesEditorProps) {
  return (
    <section className="wexl-placeholders" aria-label="Placeholders">
      <h4>Placeholders</h4>
      <AliasMap kind="names" fields={fields} path={path} onFields={onFields} />
      {showValues ? <AliasMap kind="values" fields={fields} path={path} onFields={onFields} /> : null}
    </section>
  );
}

function AliasMap({ kind, fields, path, onFields }: { kind: AliasKind; fields: ValueMap; path: string; onFields(fields: ValueMap): void }) {
  const field = ALIAS_FIELD[kind];
  const title = TITLES[kind];
  const value = fields[field];
  const mapPath = `${path}.${field}`;
  const [view, setView] = useState<"fields" | "editor">(() => (value === undefined || isMapValue(value) ? "fields" : "editor"));
  const [text, setText] = useState(() => aliasEditorText(value));
  const [textError, setTextError] = useState<string | undefined>();
  const lastMap = useRef<WexlValue | undefined>(isMapValue(value) ? value : undefined);
  if (isMapValue(value)) lastMap.current = value;
  const sent = useRef(value);
  useEffect(() => {
    if (value !== sent.current) {
      sent.current = value;
      if (textError === undefined) setText(aliasEditorText(value));
    }
  }, [value, textError]);

  // A reveal inside this map shows Fields, unless the value cannot be shown
  // as fields or the map itself is revealed while its editor text is wrong.
  useRevealListener(mapPath, (target) => {
    const notFields = value !== undefined && !isMapValue(value) && value.type !== "string";
    setView(notFields || (target === mapPath && textError !== undefined) ? "editor" : "fields");
  });

  const write = (next: WexlValue | undefined) => {
    sent.current = next;
    const out: ValueMap = { ...fields };
    if (next === undefined) delete out[field];
    else out[field] = next;
    onFields(out);
  };
  const writeEntries = (entries: ValueMap) => write({ type: value?.type === "nativeMap" ? "nativeMap" : "map", value: entries });

  const rows = aliasRows(fields, kind);
  const defined = isMapValue(value) ? value.value : {};
  const nonTextName = kind === "names" && Object.values(defined).some((v) => v.type !== "string");
  // A non-text name alias already has its row's error while Fields is shown.
  useInputError(textError !== undefined && !(nonTextName && view === "fields") ? textError : undefined, textError !== undefined, mapPath);

  return (
    <div className="wexl-alias-map" data-field-path={mapPath}>
      <h5>{title}</h5>
      <div role="tablist" aria-label={`${title} editing view`}>
        <button type="button" role="tab" aria-selected={view === "fields"} onClick={() => setView("fields")}>
          Fields
        </button>
        <button type="button" role="tab" aria-selected={view === "editor"} onClick={() => setView("editor")}>
          Editor
        </button>
      </div>
      {view === "editor" ? (
        <div>
          <textarea
            aria-label={`${title} editor`}
            aria-invalid={textError !== undefined}
            value={text}
            onChange={(e) => {
              setText(e.target.value);
              const parsed = parseAliasEditorText(e.target.value, kind, value);
              if ("error" in parsed) setTextError(parsed.error);
              else {
                setTextError(undefined);
                write(parsed.value);
              }
            }}
          />
          {textError ? <p role="alert">{textError}</p> : null}
          <p className="wexl-field-help">
            {kind === "names"
              ? "Enter an alias object or a whole-map reference such as ${nameAliases}."
              : "Enter an alias object or a whole-map reference such as ${valueAliases}. Keep typed values to preserve exact numbers, binary and sets."}
          </p>
        </div>
      ) : (
        <div>
          {textError ? <p role="alert">Unfinished Editor input needs correction before saving or running.</p> : null}
          {value?.type === "string" ? (
            <p>
              This map uses <code>{value.value}</code>{" "}
              <button type="button" onClick={() => writeEntries({})}>
                Replace reference with fields
              </button>
            </p>
          ) : value !== undefined && !isMapValue(value) ? (
            <p role="alert">
              This value cannot be shown as fields. Repair it in Editor or replace it with fields.{" "}
              <button type="button" onClick={() => write(lastMap.current ?? { type: "map", value: {} })}>
                Replace with fields
              </button>
            </p>
          ) : rows.length === 0 ? (
            <p>{`Use ${kind === "names" ? "#name" : ":value"} in an expression to add fields, or define aliases in Editor.`}</p>
          ) : (
            rows.map((row) => (
              <AliasRowView
                key={row.token}
                kind={kind}
                token={row.token}
                referenced={row.referenced}
                value={row.value}
                path={`${mapPath}.${row.token}`}
                onValue={(next) => writeEntries({ ...defined, [row.token]: next })}
                onRemove={() => {
                  const { [row.token]: _gone, ...rest } = defined;
                  writeEntries(rest);
                }}
              />
            ))
          )}
        </div>
      )}
    </div>
  );
}

interface AliasRowViewProps {
  kind: AliasKind;
  token: string;
  referenced: boolean;
  value: WexlValue | undefined;
  path: string;
  onValue(value: WexlValue): void;
  onRemove(): void;
}

function AliasRowView({ kind, token, referenced, value, path, onValue, onRemove }: AliasRowViewProps) {
  const nonText = kind === "names" && value !== undefined && value.type !== "string";
  useInputError(nonText ? NAME_ALIAS_TEXT_MESSAGE : undefined, false, path);
  return (
    <div className="wexl-alias-row" data-field-path={path}>
      <code>{token}</code>
      {value === undefined ? <span className="wexl-missing">Missing value</span> : null}
      {value !== undefined && !referenced ? <span className="wexl-unreferenced">not referenced</span> : null}
      {nonText ? (
        <span>
          <span role="alert">{NAME_ALIAS_TEXT_MESSAGE}</span>
          <code>{taggedJsonText(value)}</code>
          <button type="button" onClick={() => onValue({ type: "string", value: "" })}>
            Replace with text
          </button>
        </span>
      ) : kind === "names" ? (
        <input aria-label={`${token} value`} value={value?.type === "string" ? value.value : ""} onChange={(e) => onValue({ type: "string", value: e.target.value })} />
      ) : (
        <ValueEditor value={value ?? { type: "string", value: "" }} label={`${token} value`} path={path} onChange={onValue} compact />
      )}
      {value !== undefined ? (
        <button type="button" aria-label={`Remove ${token}`} onClick={onRemove}>
          ×
        </button>
      ) : null}
    </div>
  );
}
