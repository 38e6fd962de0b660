import type { WexlValue } from "./types";

const countOf = (n: number, noun: string) => `${n} ${noun}${n === 1 ? "" : "s"}`;

// The one-line summary of a collapsed list entry.
export function entrySummary(value: WexlValue): string {
  switch (value.type) {
    case "map":
    case "nativeMap": {
      const action = value.value.action;
      const table = value.value.tableArn;
      const parts = [
        action?.type === "string" ? action.value.split("-").map(capitalise).join(" ") : "",
        table?.type === "string" ? table.value : "",
      ].filter((part) => part !== "");
      return parts.length > 0 ? parts.join(" · ") : countOf(Object.keys(value.value).length, "field");
    }
    case "string":
    case "integer":
    case "decimal":
      return value.value;
    case "list":
      return countOf(value.value.length, "value");
    default:
      return value.type;
  }
}

const capitalise = (word: string) => (word === "" ? word : word[0]!.toUpperCase() + word.slice(1));

// Which entries of a list start expanded: a given count, else all of a list
// under 20 elements, else the first 3.
export const initiallyExpanded = (length: number, first?: number): number => first ?? (length < 20 ? length : 3);
