import { isSafeNumber, LosslessNumber, parse, stringify } from "lossless-json";

// Numbers that a double holds exactly become numbers; every other number
// (above 2^53, or with more digits than a double keeps) stays a
// LosslessNumber holding its exact text.
function parseNumber(text: string): number | LosslessNumber {
  return isSafeNumber(text) ? Number(text) : new LosslessNumber(text);
}

export function parseJson(text: string): unknown {
  return parse(text, null, parseNumber);
}

// Writes LosslessNumber and bigint values with their exact digits.
export function stringifyJson(value: unknown): string {
  return stringify(value) ?? "null";
}

export { LosslessNumber };
