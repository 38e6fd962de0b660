// Condition trees for the builder's tests.
import type { ConditionNode, Connector, FilterNode, FilterOperator } from "./types";

let serial = 0;

export function cond(
  column: string,
  operator: FilterOperator | "",
  valueType: string,
  value = "",
  more: Partial<ConditionNode> = {},
): ConditionNode {
  serial += 1;
  return { kind: "condition", id: `t${serial}`, column, operator, valueType, value, value2: "", values: [], ...more };
}

export function group(operator: Connector, ...conditions: FilterNode[]): FilterNode {
  serial += 1;
  return { kind: "group", id: `tg${serial}`, operator, conditions };
}

// Seeded generator (mulberry32), so a failing case can be found again.
export function random(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
