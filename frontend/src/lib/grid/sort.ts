import { decimalKey } from "./numberText";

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
  // Rows split by class first: each class then sorts with its own cheap
  // comparator, and only texts pay for the collator.
  const empty: number[] = [];
  const numbers: number[] = [];
  const words: number[] = [];
  const texts: string[] = new Array<string>(rowCount);
  const signs = new Int8Array(rowCount);
  const exponents = new Float64Array(rowCount);
  const digits: string[] = new Array<string>(rowCount);
  for (let row = 0; row < rowCount; row += 1) {
    const text = textOf(row);
    if (text === "") {
      empty.push(row);
      continue;
    }
    const key = decimalKey(text);
    if (key) {
      numbers.push(row);
      signs[row] = key.sign;
      exponents[row] = key.exponent;
      digits[row] = key.digits;
    } else {
      words.push(row);
      texts[row] = text;
    }
  }
  const sign = direction === "asc" ? 1 : -1;
  numbers.sort((a, b) => {
    const sa = signs[a] as number;
    const sb = signs[b] as number;
    let result: number;
    if (sa !== sb) result = sa - sb;
    else if (sa === 0) result = 0;
    else {
      const ea = exponents[a] as number;
      const eb = exponents[b] as number;
      if (ea !== eb) result = ea < eb ? -sa : sa;
      else {
        const da = digits[a] as string;
        const db = digits[b] as string;
        result = da === db ? 0 : da < db ? -sa : sa;
      }
    }
    return result !== 0 ? sign * result : a - b;
  });
  words.sort((a, b) => sign * collator.compare(texts[a] as string, texts[b] as string) || a - b);
  const order = direction === "asc" ? [...empty, ...numbers, ...words] : [...words, ...numbers, ...empty];
  const toDisplay = new Int32Array(rowCount);
  for (let display = 0; display < rowCount; display += 1) toDisplay[order[display] as number] = display;
  return {
    sorted: true,
    toData: (display) => (display >= 0 && display < rowCount ? (order[display] as number) : display),
    toDisplay: (data) => (data >= 0 && data < rowCount ? (toDisplay[data] as number) : data),
  };
}
