// Number texts checked and compared as texts: no value ever passes through a
// double on its way to or from the document.

export const INTEGER_PATTERN = /^[+-]?\d+$/;
// Optional sign, digits with an optional fraction or a fraction alone, and an
// optional exponent: what the back end reads as an exact number.
export const DECIMAL_PATTERN = /^[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?$/;

const INT64_MIN = -(2n ** 63n);
const INT64_MAX = 2n ** 63n - 1n;

export const WHOLE_NUMBER_MESSAGE = "Enter a whole number.";
export const INT64_MESSAGE = "Use a signed 64-bit integer.";
export const FINITE_MESSAGE = "Enter a finite number.";
export const DECIMAL_MESSAGE = "Enter an exact decimal number.";

export const isInt64Text = (text: string): boolean => {
  if (!INTEGER_PATTERN.test(text)) return false;
  const n = BigInt(text);
  return n >= INT64_MIN && n <= INT64_MAX;
};

// The error of an integer input's text, or undefined when it is one.
export function integerTextError(text: string): string | undefined {
  if (!INTEGER_PATTERN.test(text.trim())) return WHOLE_NUMBER_MESSAGE;
  return isInt64Text(text.trim()) ? undefined : INT64_MESSAGE;
}

// A float input's number, or its error: the pattern first (so "Infinity",
// "0x10" and "" are refused), then finiteness (1e999 is not a double).
export function floatText(text: string): { value: number } | { error: string } {
  const trimmed = text.trim();
  if (!DECIMAL_PATTERN.test(trimmed)) return { error: FINITE_MESSAGE };
  const value = Number(trimmed);
  return Number.isFinite(value) ? { value } : { error: FINITE_MESSAGE };
}

export const decimalTextError = (text: string): string | undefined =>
  DECIMAL_PATTERN.test(text.trim()) ? undefined : DECIMAL_MESSAGE;

// The text a float is shown with: the shortest text that reads back as the
// same double, never in exponent form for ordinary magnitudes.
export const floatDisplay = (value: number): string => String(value);

// One canonical text per number: "1", "1.0", "10e-1" and "+1" give the same
// key, as do "-0" and "0". Undefined for a text that is no number.
export function decimalKey(text: string): string | undefined {
  const match = /^([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?$/.exec(text.trim());
  if (!match || !DECIMAL_PATTERN.test(text.trim())) return undefined;
  const [, sign, whole = "", fraction = "", exponent = "0"] = match;
  let digits = whole + fraction;
  let scale = BigInt(exponent) - BigInt(fraction.length);
  digits = digits.replace(/^0+/, "");
  if (digits === "") return "0";
  const trailing = digits.length - digits.replace(/0+$/, "").length;
  digits = digits.slice(0, digits.length - trailing);
  scale += BigInt(trailing);
  return `${sign === "-" ? "-" : ""}${digits}e${scale}`;
}
