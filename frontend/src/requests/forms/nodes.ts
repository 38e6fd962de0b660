import type { ReactNode } from "react";

import type { ValueMap, WexlValue } from "../values/types";
import type { FieldKind, FieldSpec } from "./fieldRules";

// A kind's form as data: fields, sections, notes, nested map and list groups,
// and a few editors of their own. `when` hides a node for the current map.

export interface FormContext {
  fields: ValueMap;
  path: string;
  onFields(fields: ValueMap): void;
}

type When = { when?: (fields: ValueMap) => boolean };

export type FormNode =
  | ({ t: "field"; spec: FieldSpec } & When)
  | ({ t: "section"; title: string; children: FormNode[] } & When)
  | ({ t: "note"; text: (fields: ValueMap) => string | undefined; alert?: boolean } & When)
  | ({ t: "aliases"; values: boolean } & When)
  | ({ t: "map"; name: string; label: string; required?: boolean | ((fields: ValueMap) => boolean); children: FormNode[] } & When)
  | ({
      t: "list";
      name: string;
      label: string;
      required?: boolean;
      element: string;
      template: () => WexlValue;
      children?: FormNode[];
      elementKind?: FieldKind;
      firstExpanded?: number;
    } & When)
  | ({ t: "custom"; render: (context: FormContext) => ReactNode } & When);

export interface KindForm {
  action: FormNode[];
  output: FormNode[];
  execution: FormNode[];
}

export const field = (name: string, label: string, more: Partial<FieldSpec> = {}, when?: (f: ValueMap) => boolean): FormNode => ({
  t: "field",
  spec: { name, label, ...more },
  ...(when ? { when } : {}),
});
export const section = (title: string, children: FormNode[], when?: (f: ValueMap) => boolean): FormNode => ({
  t: "section",
  title,
  children,
  ...(when ? { when } : {}),
});
export const note = (text: string, when?: (f: ValueMap) => boolean): FormNode => ({ t: "note", text: () => text, ...(when ? { when } : {}) });
export const aliases = (values: boolean): FormNode => ({ t: "aliases", values });

export const textOf = (fields: ValueMap, name: string): string | undefined => {
  const value = fields[name];
  return value?.type === "string" ? value.value : undefined;
};
export const has = (fields: ValueMap, ...names: string[]) => names.some((name) => fields[name] !== undefined);
