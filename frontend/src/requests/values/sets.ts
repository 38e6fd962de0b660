import { encodeBase64 } from "./base64";
import { decimalKey } from "./numbers";
import type { SetValue } from "./types";

export const EMPTY_SET_MESSAGE = "Add at least one set member.";
export const DISTINCT_SET_MESSAGE = "Set members must be distinct.";

// The key two members are compared by: a number set compares numbers ("1"
// and "1.0" are one member, as DynamoDB counts them), a binary set its bytes
// as base64, a string set the texts. A number member that is no number keys
// by its text, so it never hides a duplicate.
export function memberKey(set: SetValue, index: number): string {
  switch (set.type) {
    case "numberSet": {
      const text = set.value[index]!;
      return decimalKey(text) ?? `text:${text}`;
    }
    case "binarySet":
      return encodeBase64(set.value[index]!);
    case "stringSet":
      return set.value[index]!;
  }
}

// The set's error for the input-error registry, or undefined.
export function setError(set: SetValue): string | undefined {
  if (set.value.length === 0) return EMPTY_SET_MESSAGE;
  const seen = new Set<string>();
  for (let i = 0; i < set.value.length; i += 1) {
    const key = memberKey(set, i);
    if (seen.has(key)) return DISTINCT_SET_MESSAGE;
    seen.add(key);
  }
  return undefined;
}
