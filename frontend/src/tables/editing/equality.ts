import { LosslessNumber } from "../../lib/ipc/json";
import { compareNumberTexts } from "../../lib/grid/numberText";

// The digits of a number as loaded or parsed (a double, a LosslessNumber
// or a bigint), never through a conversion that could round.
export function numberTextOf(value: unknown): string | undefined {
  if (typeof value === "number") return Number.isFinite(value) ? String(value) : undefined;
  if (value instanceof LosslessNumber) return value.value;
  if (typeof value === "bigint") return value.toString();
  return undefined;
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value) as unknown;
  return proto === Object.prototype || proto === null;
}

// Deep equality of item values. Numbers compare as exact decimals, so
// 9007199254740993 differs from 9007199254740992 and 1.5 equals 1.50.
export function itemValuesEqual(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  const aNumber = numberTextOf(a);
  const bNumber = numberTextOf(b);
  if (aNumber !== undefined || bNumber !== undefined) {
    if (aNumber === undefined || bNumber === undefined) return false;
    return compareNumberTexts(aNumber, bNumber) === 0;
  }
  if (a === null || b === null || a === undefined || b === undefined) return false;
  if (typeof a !== typeof b) return false;
  if (a instanceof Date || b instanceof Date) {
    return a instanceof Date && b instanceof Date && a.getTime() === b.getTime();
  }
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i += 1) if (!itemValuesEqual(a[i], b[i])) return false;
    return true;
  }
  if (typeof a === "object" && typeof b === "object") {
    const aRecord = a as Record<string, unknown>;
    const bRecord = b as Record<string, unknown>;
    const aKeys = Object.keys(aRecord);
    if (aKeys.length !== Object.keys(bRecord).length) return false;
    for (const key of aKeys) {
      if (!Object.hasOwn(bRecord, key) || !itemValuesEqual(aRecord[key], bRecord[key])) return false;
    }
    return true;
  }
  return String(a) === String(b);
}
