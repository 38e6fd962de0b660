// Number texts compared exactly as decimals. DynamoDB numbers carry up to 38
// significant digits, so converting them to doubles would tie or misorder
// values beyond 2^53 (9007199254740993 against 9007199254740992).

const NUMBER = /^([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?$/;

export function isNumberText(text: string): boolean {
  const match = NUMBER.exec(text);
  return match !== null && ((match[2] ?? "") !== "" || (match[3] ?? "") !== "");
}

// A number as sign, significant digits (no leading or trailing zeros) and
// the position of the decimal point relative to the first digit. Zero has
// no digits and sign 0.
export interface DecimalKey {
  sign: -1 | 0 | 1;
  digits: string;
  exponent: number;
}

export function decimalKey(text: string): DecimalKey | null {
  const match = NUMBER.exec(text.trim());
  if (!match) return null;
  const whole = match[2] ?? "";
  const fraction = match[3] ?? "";
  if (whole === "" && fraction === "") return null;
  let digits = whole + fraction;
  let exponent = whole.length + (match[4] ? Number.parseInt(match[4], 10) : 0);
  let lead = 0;
  while (lead < digits.length && digits[lead] === "0") lead += 1;
  digits = digits.slice(lead);
  exponent -= lead;
  let end = digits.length;
  while (end > 0 && digits[end - 1] === "0") end -= 1;
  digits = digits.slice(0, end);
  if (digits === "") return { sign: 0, digits: "", exponent: 0 };
  return { sign: match[1] === "-" ? -1 : 1, digits, exponent };
}

export function compareDecimalKeys(a: DecimalKey, b: DecimalKey): number {
  if (a.sign !== b.sign) return a.sign < b.sign ? -1 : 1;
  if (a.sign === 0) return 0;
  let magnitude: number;
  if (a.exponent !== b.exponent) magnitude = a.exponent < b.exponent ? -1 : 1;
  else magnitude = a.digits < b.digits ? -1 : a.digits > b.digits ? 1 : 0;
  return a.sign * magnitude;
}

// For two number texts; undefined when either is not one.
export function compareNumberTexts(a: string, b: string): number | undefined {
  const left = decimalKey(a);
  const right = decimalKey(b);
  if (!left || !right) return undefined;
  return compareDecimalKeys(left, right);
}
