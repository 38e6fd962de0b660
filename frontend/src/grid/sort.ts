import { compareDecimalKeys, decimalKey, type DecimalKey } from "./numberText";

export type SortDirection = "asc" | "desc";

export interface SortState {
  columnId: string;
  direction: SortDirection;
}

// Display position to data index and back. Every index the grid hands out
// (clicks, edits, menus, selection) goes through `toData` first, so a sorted
// view never acts on another row than the one shown.
export interface RowOrder {
  readonly sorted: boolean;
  toData(display: number): number;
  toDisplay(data: number): number;
}

export const IDENTITY_ORDER: RowOrder = {
  sorted: false,
  toData: (display) => display,
  toDisplay: (data) => data,
};

const collator = new Intl.Collator(undefined, { numeric: false, sensitivity: "variant" });

// Empty cells first, then numbers in exact decimal order, then other texts by
// locale. Mixing numeric and locale comparison in one comparator would not
// be a consistent order (9 < 10 as numbers, "10" < "9" as texts); classes
// keep it one.
export function clientOrder(rowCount: number, textOf: (row: number) => string, direction: SortDirection): RowOrder {
  const classes = new Uint8Array(rowCount);
  const texts: string[] = new Array<string>(rowCount);
  const numbers: (DecimalKey | null)[] = new Array<DecimalKey | null>(rowCount);
  for (let row = 0; row < rowCount; row += 1) {
    const text = textOf(row);
    texts[row] = text;
    const key = text === "" ? null : decimalKey(text);
    numbers[row] = key;
    classes[row] = text === "" ? 0 : key ? 1 : 2;
  }
  const sign = direction === "asc" ? 1 : -1;
  const order = new Array<number>(rowCount);
  for (let row = 0; row < rowCount; row += 1) order[row] = row;
  order.sort((a, b) => {
    const ca = classes[a] as number;
    const cb = classes[b] as number;
    let result: number;
    if (ca !== cb) result = ca - cb;
    else if (ca === 1) result = compareDecimalKeys(numbers[a] as DecimalKey, numbers[b] as DecimalKey);
    else if (ca === 2) result = collator.compare(texts[a] as string, texts[b] as string);
    else result = 0;
    return result !== 0 ? sign * result : a - b;
  });
  const toDisplay = new Int32Array(rowCount);
  order.forEach((data, display) => {
    toDisplay[data] = display;
  });
  return {
    sorted: true,
    toData: (display) => (display >= 0 && display < rowCount ? (order[display] as number) : display),
    toDisplay: (data) => (data >= 0 && data < rowCount ? (toDisplay[data] as number) : data),
  };
}
