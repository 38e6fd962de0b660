import { Prec } from "@codemirror/state";
import { EditorView, keymap } from "@codemirror/view";
import { useCallback, useMemo, useRef, useState } from "react";

import { SqlEditor } from "../../lib/sql/SqlEditor";

import { useInputError } from "../values/inputErrors";
import { isUntouchedDefault, type ValueMap, type WexlValue } from "../values/types";
import { ValueEditor } from "../values/ValueEditor";
import { convertParameter, decimalParameter, binaryParameter, PARAMETER_TYPES, parameterText, parameterType } from "./dsqlParameters";
import { setField } from "./fieldRules";
import { ListGroup } from "./groups";
import type { FormContext } from "./nodes";
import { OperationField } from "./OperationField";

const PARAMETERS_ABOUT =
  "Parameters bind to $1, $2 and so on, in order. Text is sent untyped, so the server infers its type from the SQL (WHERE id = $1 matches a uuid column); cast in SQL, such as $1::uuid, when it cannot. Decimal binds an exact numeric, and JSON objects and arrays bind jsonb. A whole-value reference such as ${load.statements[0].rows[0].id} keeps the type of the value it refers to.";

const MAX_LINES = 14;
// The editor's own line height and padding (CodeMirror's default theme), so
// that 14 lines fit without scrolling.
const LINE_PX = 19.6;
const CHROME_PX = 10;

// Ctrl or Cmd with Enter belongs to the request editor (run): the binding
// only keeps CodeMirror from inserting a line and lets the key bubble on.
const swallowRunKey = Prec.highest(keymap.of([{ key: "Mod-Enter", run: () => true }]));

// The SQL of a DSQL operation. A non-string value falls back to the generic
// text field, which keeps and reports it.
export function SqlField({ fields, path, onFields, name, label, info }: FormContext & { name: string; label: string; info?: string }) {
  const value = fields[name];
  const [expanded, setExpanded] = useState(false);
  const [showInfo, setShowInfo] = useState(false);
  const fieldPath = `${path}.${name}`;
  const extensions = useMemo(
    () => [swallowRunKey, EditorView.contentAttributes.of({ "aria-label": label })],
    [label],
  );
  // The newest map for the editor's change callback, which outlives renders.
  const latest = useRef({ fields, onFields });
  latest.current = { fields, onFields };
  const onChange = useCallback((text: string) => {
    const { fields: current, onFields: write } = latest.current;
    write(setField(current, name, { type: "string", value: text }));
  }, [name]);
  if (value !== undefined && value.type !== "string") {
    return <OperationField fields={fields} path={path} onFields={onFields} name={name} label={label} required multiline {...(info ? { info } : {})} />;
  }
  const text = value?.type === "string" ? value.value : "";
  const lines = text.split("\n").length;
  const height = expanded ? "auto" : Math.round(Math.min(Math.max(lines, 3), MAX_LINES) * LINE_PX + CHROME_PX);
  return (
    <div className="wexl-sql" data-field-path={fieldPath}>
      <div className="wexl-field-label">
        <span>
          {label}
          <span aria-hidden="true">*</span>
          <span className="sr-only"> (required)</span>
          {lines > 1 ? <span className="wexl-line-count">{` ${lines} lines`}</span> : null}
        </span>
        {info ? (
          <button type="button" aria-label={`About ${label}`} aria-expanded={showInfo} onClick={() => setShowInfo(!showInfo)}>
            ?
          </button>
        ) : null}
        {lines > MAX_LINES ? (
          <button type="button" aria-label={`${expanded ? "Collapse" : "Expand"} ${label} editor`} onClick={() => setExpanded(!expanded)}>
            {expanded ? "Collapse editor" : "Expand editor"}
          </button>
        ) : null}
      </div>
      {showInfo && info ? <div role="note">{info}</div> : null}
      <SqlEditor value={text} onChange={onChange} dialect="dsql" height={height} extensions={extensions} />
    </div>
  );
}

// The "$n" parameters of one statement.
export function DsqlParameterList({ fields, path, onFields, rowKind, showAbout }: FormContext & { rowKind: string; showAbout?: boolean }) {
  const value = fields.parameters;
  const [about, setAbout] = useState(false);
  if (value !== undefined && value.type !== "list") {
    return (
      <ListGroup
        fields={fields}
        path={path}
        onFields={onFields}
        node={{ t: "list", name: "parameters", label: "Parameters", element: rowKind, elementKind: "value", template: () => ({ type: "string", value: "" }) }}
      />
    );
  }
  const items = value?.value ?? [];
  const write = (next: WexlValue[]) => onFields(setField(fields, "parameters", next.length === 0 ? undefined : { type: "list", value: next }));
  return (
    <div className="wexl-dsql-parameters" data-field-path={`${path}.parameters`}>
      {showAbout ? (
        <button type="button" aria-label="About parameters" onClick={() => setAbout(!about)}>
          ?
        </button>
      ) : null}
      {about ? <div role="note">{PARAMETERS_ABOUT}</div> : null}
      {items.map((item, index) => (
        <ParameterRow
          key={index}
          name={`${rowKind} $${index + 1}`}
          value={item}
          path={`${path}.parameters[${index}]`}
          onValue={(next) => write(items.map((old, i) => (i === index ? next : old)))}
          onRemove={() => write(items.filter((_, i) => i !== index))}
        />
      ))}
      <button type="button" aria-label={`Add ${rowKind.toLowerCase()}`} onClick={() => write([...items, { type: "string", value: "" }])}>
        Parameter
      </button>
    </div>
  );
}

function ParameterRow({ name, value, path, onValue, onRemove }: { name: string; value: WexlValue; path: string; onValue(v: WexlValue): void; onRemove(): void }) {
  const type = parameterType(value);
  const text = parameterText(value) ?? "";
  useInputError(type === "decimal" && !/^[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?$/.test(text) ? "Enter an exact decimal number." : undefined, false, path);
  return (
    <div className="wexl-parameter" data-field-path={path}>
      <span>{name}</span>
      <select aria-label={`${name} type`} value={type} onChange={(e) => onValue(convertParameter(value, e.target.value as (typeof PARAMETER_TYPES)[number]["type"]))}>
        {type === "other" ? <option value="other">Unsupported value</option> : null}
        {PARAMETER_TYPES.map((t) => (
          <option key={t.type} value={t.type}>
            {t.label}
          </option>
        ))}
      </select>
      {type === "text" && value.type === "string" ? (
        <input aria-label={`${name} value`} value={value.value} onChange={(e) => onValue({ type: "string", value: e.target.value })} />
      ) : type === "decimal" ? (
        // A made-up 0 shows as the placeholder, so the digits typed are the digits sent.
        <input
          aria-label={`${name} value`}
          placeholder={isUntouchedDefault(value) ? text : "12.50"}
          value={isUntouchedDefault(value) ? "" : text}
          onChange={(e) => onValue(decimalParameter(e.target.value))}
        />
      ) : type === "binary" && value.type === "map" ? (
        <input aria-label={`${name} value`} value={text} onChange={(e) => onValue(binaryParameter(e.target.value))} />
      ) : type === "null" ? (
        <span>NULL</span>
      ) : (
        <ValueEditor value={value} label={`${name} value`} path={path} onChange={onValue} typeChangeable={false} compact />
      )}
      <button type="button" aria-label={`Remove ${name[0]!.toLowerCase()}${name.slice(1)}`} onClick={onRemove}>
        ×
      </button>
    </div>
  );
}

export function RetryOnConflict({ fields, path, onFields, what }: FormContext & { what: "operation" | "transaction" }) {
  return (
    <OperationField
      fields={fields}
      path={path}
      onFields={onFields}
      name="retryOnConflict"
      label="Retry on conflict"
      kind="boolean"
      info={`Off by default. When on, an optimistic-concurrency conflict (OC000, OC001) re-runs the whole ${what}, up to three attempts. A retry re-sends the same parameter values, so values read by an earlier operation may be stale and a retry can overwrite a concurrent change. Retry is safe when the SQL reads what it writes, for example SET n = n + 1.`}
    />
  );
}

const TRANSACTIONS_ABOUT =
  "Runs BEGIN, each statement in order, then COMMIT. When a statement fails, the transaction rolls back and the error names that statement. Each statement is one SQL statement with its own parameters; DSQL does not allow DDL and DML in one transaction.";

export function DsqlStatements({ fields, path, onFields }: FormContext) {
  const value = fields.statements;
  const [removed, setRemoved] = useState<{ value: WexlValue; index: number } | undefined>();
  const [about, setAbout] = useState(false);
  if (value !== undefined && value.type !== "list") {
    return (
      <ListGroup
        fields={fields}
        path={path}
        onFields={onFields}
        node={{ t: "list", name: "statements", label: "Statements", element: "Statement", template: () => ({ type: "map", value: { sql: { type: "string", value: "" } } }) }}
      />
    );
  }
  const items = value?.value ?? [];
  const write = (next: WexlValue[]) => onFields(setField(fields, "statements", { type: "list", value: next }));
  const move = (from: number, to: number) => {
    const next = [...items];
    const [moved] = next.splice(from, 1);
    next.splice(to, 0, moved!);
    write(next);
  };
  return (
    <div className="wexl-dsql-statements" data-field-path={`${path}.statements`}>
      <button type="button" aria-label="About transactions" onClick={() => setAbout(!about)}>
        ?
      </button>
      {about ? <div role="note">{TRANSACTIONS_ABOUT}</div> : null}
      {items.map((item, index) => {
        const n = index + 1;
        const statementPath = `${path}.statements[${index}]`;
        const onStatement = (inner: ValueMap) => write(items.map((old, i) => (i === index ? { type: item.type === "nativeMap" ? "nativeMap" : "map", value: inner } : old)));
        return (
          <section key={index} aria-label={`Statement ${n}`} data-field-path={statementPath}>
            <h4>{`Statement ${n}`}</h4>
            <button type="button" aria-label={`Move statement ${n} up`} disabled={index === 0} onClick={() => move(index, index - 1)}>↑</button>
            <button type="button" aria-label={`Move statement ${n} down`} disabled={index === items.length - 1} onClick={() => move(index, index + 1)}>↓</button>
            <button type="button" aria-label={`Duplicate statement ${n}`} onClick={() => write([...items.slice(0, n), item, ...items.slice(n)])}>⧉</button>
            <button
              type="button"
              aria-label={`Remove statement ${n}`}
              onClick={() => {
                setRemoved({ value: item, index });
                write(items.filter((_, i) => i !== index));
              }}
            >
              ×
            </button>
            {item.type === "map" || item.type === "nativeMap" ? (
              <>
                <SqlField fields={item.value} path={statementPath} onFields={onStatement} name="sql" label={`Statement ${n} SQL`} />
                <DsqlParameterList fields={item.value} path={statementPath} onFields={onStatement} rowKind={`Statement ${n} parameter`} showAbout={index === 0} />
              </>
            ) : (
              <p role="alert">{`Statement ${n} is not a map; edit it in the request file.`}</p>
            )}
          </section>
        );
      })}
      {removed ? (
        <button
          type="button"
          onClick={() => {
            const next = [...items];
            next.splice(Math.min(removed.index, next.length), 0, removed.value);
            write(next);
            setRemoved(undefined);
          }}
        >
          {`Undo remove statement ${removed.index + 1}`}
        </button>
      ) : null}
      <button type="button" onClick={() => write([...items, { type: "map", value: { sql: { type: "string", value: "" } } }])}>
        Add statement
      </button>
    </div>
  );
}
