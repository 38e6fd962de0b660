import { useRef, useState } from "react";

import { ExpressionInput } from "../values/ExpressionInput";
import { useInputError } from "../values/inputErrors";
import { NumberInput } from "../values/NumberInput";
import { ProfileInput, TableArnInput } from "../values/TargetInputs";
import { isUntouchedDefault, type ValueMap, type WexlValue } from "../values/types";
import { ValueEditor } from "../values/ValueEditor";
import { emptyForKind, isTemplatable, retainedError, setField, showsExpression, type FieldSpec } from "./fieldRules";

export interface OperationFieldProps extends FieldSpec {
  fields: ValueMap;
  path: string; // the map's path; the field's is path + "." + name
  onFields(fields: ValueMap): void;
}

// One field of an operation's field map, with its literal-or-expression
// switch. It never refuses to keep a value: one it cannot show is retained
// below with an error that blocks saving.
export function OperationField(props: OperationFieldProps) {
  const { fields, path, onFields, name, label, required, help, info } = props;
  const spec: FieldSpec = props;
  const value = fields[name];
  const fieldPath = `${path}.${name}`;
  const write = (next: WexlValue | undefined) => onFields(setField(fields, name, next));
  const remembered = useRef<WexlValue | undefined>(undefined);
  const templatable = isTemplatable(spec);
  const expression = showsExpression(spec, value);
  const error = retainedError(spec, value);
  useInputError(error, false, fieldPath);
  const [showInfo, setShowInfo] = useState(false);

  return (
    <div className="wexl-field" data-field-path={fieldPath}>
      <div className="wexl-field-label">
        <label>
          {label}
          {required ? (
            <>
              <span aria-hidden="true">*</span>
              <span className="sr-only"> (required)</span>
            </>
          ) : null}
        </label>
        {info ? (
          <button type="button" aria-label={`About ${label}`} aria-expanded={showInfo} onClick={() => setShowInfo(!showInfo)}>
            ?
          </button>
        ) : null}
        {templatable ? (
          expression ? (
            <button
              type="button"
              aria-label={`Use literal for ${label}`}
              onClick={() => write(remembered.current ?? emptyForKind(spec.kind))}
            >
              Use value
            </button>
          ) : (
            <button
              type="button"
              aria-label={`Use expression for ${label}`}
              onClick={() => {
                remembered.current = value;
                write({ type: "string", value: "${}" });
              }}
            >
              Use expression
            </button>
          )
        ) : null}
        {!required && value !== undefined ? (
          <button type="button" aria-label={`Use default for ${label}`} onClick={() => write(undefined)}>
            Reset
          </button>
        ) : null}
      </div>
      {showInfo && info ? <div role="note">{info}</div> : null}
      {expression ? (
        <ExpressionInput
          label={`${label} expression`}
          path={fieldPath}
          placeholder="${variable}"
          value={value?.type === "string" ? value.value : ""}
          onChange={(text) => write({ type: "string", value: text })}
        />
      ) : (
        <Literal {...props} value={value} fieldPath={fieldPath} write={write} error={error} />
      )}
      {help ? <p className="wexl-field-help">{help}</p> : null}
    </div>
  );
}

interface LiteralProps extends OperationFieldProps {
  value: WexlValue | undefined;
  fieldPath: string;
  write(value: WexlValue | undefined): void;
  error: string | undefined;
}

function Literal({ kind = "text", options, required, label, multiline, target, value, fieldPath, write, error, templatable }: LiteralProps) {
  const retained = error ? (
    <div className="wexl-retained">
      <p role="alert">{error}</p>
      <ValueEditor value={value!} label={`${label} retained value`} path={fieldPath} onChange={write} />
    </div>
  ) : null;

  if (options) {
    const current = value?.type === "string" ? value.value : "";
    const unsupported = value?.type === "string" && !options.some((o) => o.value === current);
    return (
      <>
        <select
          aria-label={label}
          data-field-path={fieldPath}
          value={value === undefined ? "" : unsupported ? "\u0000unsupported" : current}
          onChange={(e) => write(e.target.value === "" ? undefined : { type: "string", value: e.target.value })}
        >
          <option value="" disabled={required}>
            {required ? "Choose a value" : "Use default"}
          </option>
          {unsupported ? (
            <option value={"\u0000unsupported"} disabled>
              {`Unsupported value: ${current === "" ? "(empty)" : current}`}
            </option>
          ) : null}
          {options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
        {unsupported ? null : retained}
        {unsupported ? <p role="alert">{error}</p> : null}
      </>
    );
  }
  if (kind === "boolean") {
    const first = required ? "Choose a value" : templatable === false ? "Default" : "Use default";
    return (
      <>
        <select
          aria-label={label}
          data-field-path={fieldPath}
          value={value?.type === "bool" ? String(value.value) : ""}
          onChange={(e) => write(e.target.value === "" ? undefined : { type: "bool", value: e.target.value === "true" })}
        >
          <option value="">{first}</option>
          <option value="true">Yes</option>
          <option value="false">No</option>
        </select>
        {retained}
      </>
    );
  }
  if (kind === "integer" || kind === "number") {
    if (error) return retained;
    const payload = value?.type === "integer" || value?.type === "float" ? value.value : undefined;
    return (
      <NumberInput
        kind={kind === "integer" ? "integer" : "float"}
        value={payload}
        label={label}
        path={fieldPath}
        blank={isUntouchedDefault(value)}
        onValue={(v) => write(kind === "integer" ? { type: "integer", value: String(v) } : { type: "float", value: Number(v) })}
      />
    );
  }
  if (kind === "value" || kind === "map" || kind === "array") {
    if (error) return retained;
    const shown = value ?? emptyForKind(kind);
    return (
      <ValueEditor
        value={shown}
        label={label}
        path={fieldPath}
        typeChangeable={kind === "value"}
        onChange={write}
        literalKeys
      />
    );
  }
  if (error) return retained;
  const text = value?.type === "string" ? value.value : "";
  if (target === "profile") {
    return <ProfileInput label={label} path={fieldPath} value={text} onChange={(next) => write(next === undefined ? undefined : { type: "string", value: next })} />;
  }
  if (target === "tableArn") {
    return <TableArnInput label={label} path={fieldPath} value={text} onChange={(next) => write({ type: "string", value: next })} />;
  }
  return multiline ? (
    <textarea aria-label={label} data-field-path={fieldPath} value={text} onChange={(e) => write({ type: "string", value: e.target.value })} />
  ) : (
    <input aria-label={label} data-field-path={fieldPath} value={text} onChange={(e) => write({ type: "string", value: e.target.value })} />
  );
}
