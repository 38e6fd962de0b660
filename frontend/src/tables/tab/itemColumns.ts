import type { DataGridColumn } from "../../lib/grid";
import type { TableSchema } from "../../lib/ipc/types/tables";

// The header icon the key columns carry, drawn by the grid from this sprite.
export const KEY_ICON = "item-key";

export const itemHeaderIcons = {
  [KEY_ICON]: ({ fgColor }: { fgColor: string; bgColor: string }) =>
    `<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20" viewBox="0 0 20 20" fill="none" stroke="${fgColor}" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"><circle cx="7" cy="10" r="3.2"/><path d="M10.2 10H17M14.5 10v2.6M16.8 10v2"/></svg>`,
};

// One column per attribute: 250 px, a grow weight rising with the position,
// a key icon on the partition and sort key, a header menu on every column.
export function itemColumns(names: readonly string[], schema: Pick<TableSchema, "pk" | "sk"> | null): DataGridColumn[] {
  const keys = new Set([schema?.pk.name, schema?.sk?.name].filter((name): name is string => name !== undefined));
  return names.map((name, index) => ({
    id: name,
    title: name,
    width: 250,
    grow: (index + names.length) / names.length,
    hasMenu: true,
    ...(keys.has(name) ? { icon: KEY_ICON } : {}),
  }));
}

// The key columns stay in view: the partition key, and the sort key when the
// table has one.
export function frozenColumnCount(schema: Pick<TableSchema, "sk"> | null): number {
  return schema?.sk ? 2 : 1;
}
