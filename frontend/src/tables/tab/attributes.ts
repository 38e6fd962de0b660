// The attribute picker's rules. An empty choice means every attribute is
// shown.

export const ALL_ATTRIBUTES = "All Attributes";

// Whether the choice shows every loaded column.
function showsAll(chosen: readonly string[], columns: readonly string[]): boolean {
  return chosen.length === 0 || (columns.length > 0 && columns.every((name) => chosen.includes(name)));
}

// The picker button's text: every attribute, the one chosen, or the first
// chosen and how many others.
export function attributePickerLabel(chosen: readonly string[], columns: readonly string[]): string {
  if (showsAll(chosen, columns)) return ALL_ATTRIBUTES;
  if (chosen.length === 1) return chosen[0] as string;
  return `${chosen[0] as string} + ${chosen.length - 1}`;
}

export function isAttributeTicked(chosen: readonly string[], name: string): boolean {
  return chosen.length === 0 || chosen.includes(name);
}

// The choice after one entry is ticked or unticked: unticking while every
// attribute shows chooses all the others.
export function toggleAttribute(chosen: readonly string[], columns: readonly string[], name: string): string[] {
  if (chosen.length === 0) return columns.filter((column) => column !== name);
  if (chosen.includes(name)) return chosen.filter((column) => column !== name);
  return [...chosen, name];
}

// The columns shown for a choice, in the loaded order.
export function shownColumns(columns: readonly string[], chosen: readonly string[]): string[] {
  return chosen.length === 0 ? [...columns] : columns.filter((name) => chosen.includes(name));
}

// The loaded view with only the chosen columns.
export function withShownColumns<V extends { columns: string[] }>(view: V, chosen: readonly string[]): V {
  return chosen.length === 0 ? view : { ...view, columns: shownColumns(view.columns, chosen) };
}
