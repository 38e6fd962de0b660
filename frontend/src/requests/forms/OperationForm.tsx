import type { ValueMap } from "../values/types";
import { kindLayout, type Concern } from "./catalog";
import { FormNodes } from "./groups";
import { KIND_FORMS } from "./kindForms";

export interface OperationFormProps {
  kind: string;
  fields: ValueMap;
  path: string; // "operations[<index>].fields"
  concern: Exclude<Concern, "header">;
  onFields(fields: ValueMap): void;
}

// One concern (action, output or execution) of an operation's form. The
// header is the request editor's.
export function OperationForm({ kind, fields, path, concern, onFields }: OperationFormProps) {
  const form = KIND_FORMS[kind];
  if (!kindLayout(kind) || !form) {
    return <p role="alert">{`This operation kind is not supported: ${kind}. Its fields have been retained.`}</p>;
  }
  return (
    <div className="wexl-operation-form" data-concern={concern}>
      <FormNodes nodes={form[concern]} fields={fields} path={path} onFields={onFields} />
    </div>
  );
}
