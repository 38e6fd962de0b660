import {
  DataType,
  type Data,
  type Field,
  RecordBatchReader,
  Table,
  tableFromIPC,
  TimeUnit,
  util,
  type Vector,
} from "apache-arrow";

import { UnreadableValue, uniqueColumnNames } from "./results";

// Reading Arrow IPC results (file or stream form) into what the screens show,
// exactly: 64-bit integers stay bigints, decimals become their exact decimal
// text, timestamps ISO 8601 text with every fractional digit the unit holds.

export type ArrowTable = Table;

const FILE_MAGIC = [0x41, 0x52, 0x52, 0x4f, 0x57, 0x31]; // "ARROW1"

// The reader answers an empty table for bytes that are no Arrow data at all;
// those must fail, not show as an empty result.
function looksLikeArrowIpc(bytes: Uint8Array): boolean {
  if (bytes.length < 8) return false;
  if (FILE_MAGIC.every((b, i) => bytes[i] === b)) return true;
  // A stream starts with the continuation marker of its schema message.
  return bytes[0] === 0xff && bytes[1] === 0xff && bytes[2] === 0xff && bytes[3] === 0xff;
}

export function decodeArrowBytes(bytes: Uint8Array): Table {
  if (!looksLikeArrowIpc(bytes)) throw new Error("not an Arrow IPC file or stream");
  return tableFromIPC(bytes);
}

// The same decoding over the file's bytes in consecutive parts (its head,
// then the rest), without joining them first.
export function decodeArrowParts(parts: readonly Uint8Array[]): Table {
  const nonEmpty = parts.filter((part) => part.length > 0);
  const start = new Uint8Array(8);
  let filled = 0;
  for (const part of nonEmpty) {
    if (filled === start.length) break;
    const take = part.subarray(0, start.length - filled);
    start.set(take, filled);
    filled += take.length;
  }
  if (!looksLikeArrowIpc(start.subarray(0, filled))) throw new Error("not an Arrow IPC file or stream");
  return tableFromIPC(nonEmpty);
}

// The complete record batches at the start of an Arrow IPC stream whose
// tail has not been read, as a table; null while not one batch is whole
// (and for the file form, whose footer comes last).
export function decodeArrowStreamHead(bytes: Uint8Array): Table | null {
  if (bytes.length < 8 || !(bytes[0] === 0xff && bytes[1] === 0xff && bytes[2] === 0xff && bytes[3] === 0xff)) return null;
  const batches = [];
  try {
    const reader = RecordBatchReader.from(bytes);
    for (;;) {
      const next = reader.next();
      if (next.done) break;
      batches.push(next.value);
    }
  } catch {
    // The first incomplete message: the batches before it are whole.
  }
  return batches.length > 0 ? new Table(batches) : null;
}

// Standard base64 (with or without padding) to bytes; refuses other text.
export function base64ToBytes(text: string): Uint8Array {
  const clean = text.replace(/\s+/g, "");
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(clean) || clean.length % 4 === 1) {
    throw new Error("invalid base64 text");
  }
  const binary = atob(clean);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function decodeArrowBase64(text: string): Table {
  return decodeArrowBytes(base64ToBytes(text));
}

export function arrowColumnNames(table: Table): string[] {
  return table.schema.fields.map((field) => field.name);
}

function pad(value: number | bigint, width: number): string {
  return value.toString().padStart(width, "0");
}

const UNIT_DIGITS: Record<number, number> = {
  [TimeUnit.SECOND]: 0,
  [TimeUnit.MILLISECOND]: 3,
  [TimeUnit.MICROSECOND]: 6,
  [TimeUnit.NANOSECOND]: 9,
};

// An instant counted in `digits` fractional digits of a second since the
// epoch, as "YYYY-MM-DDTHH:MM:SS[.fff…]" (+ "Z" when `utc`).
function instantText(count: bigint, digits: number, utc: boolean): string {
  const perSecond = 10n ** BigInt(digits);
  let seconds = count / perSecond;
  let fraction = count % perSecond;
  if (fraction < 0n) {
    fraction += perSecond;
    seconds -= 1n;
  }
  const date = new Date(Number(seconds) * 1000);
  if (Number.isNaN(date.getTime())) return count.toString();
  const text =
    `${pad(date.getUTCFullYear(), 4)}-${pad(date.getUTCMonth() + 1, 2)}-${pad(date.getUTCDate(), 2)}` +
    `T${pad(date.getUTCHours(), 2)}:${pad(date.getUTCMinutes(), 2)}:${pad(date.getUTCSeconds(), 2)}`;
  const frac = digits > 0 && fraction !== 0n ? `.${pad(fraction, digits)}` : "";
  return `${text}${frac}${utc ? "Z" : ""}`;
}

// As DuckDB writes a decimal: a type with no integer digits (scale not below
// precision) has no "0" before the point (".05" for 5 in DECIMAL(2,2)),
// every other one does ("0.05").
function decimalText(unscaled: bigint, precision: number, scale: number): string {
  if (scale <= 0) return (unscaled * 10n ** BigInt(-scale)).toString();
  const negative = unscaled < 0n;
  const digits = (negative ? -unscaled : unscaled).toString().padStart(scale + 1, "0");
  const whole = digits.slice(0, -scale);
  return `${negative ? "-" : ""}${whole === "0" && precision <= scale ? "" : whole}.${digits.slice(-scale)}`;
}

// The unscaled value of a decimal of `bitWidth` bits stored as little-endian
// 32-bit words from `start`: a two's-complement integer over all of them.
// (apache-arrow's own conversion of these words answers text for some widths
// and reads negative 64-bit and wide 256-bit values wrongly.)
function decimalWords(words: Uint32Array, start: number, bitWidth: number): bigint {
  let value = 0n;
  for (let i = bitWidth / 32 - 1; i >= 0; i -= 1) value = (value << 32n) | BigInt(words[start + i]! >>> 0);
  return BigInt.asIntN(bitWidth, value);
}

function toBigInt(value: unknown): bigint {
  if (typeof value === "bigint") return value;
  if (typeof value === "number") return BigInt(Math.trunc(value));
  return util.bigNumToBigInt(value as never);
}

// A plain JS value for one value of `type` as apache-arrow hands it out.
// Used for nested values; top-level timestamps go through the raw reader.
function plainValue(type: DataType, value: unknown): unknown {
  if (value === null || value === undefined) return null;
  if (DataType.isDecimal(type)) {
    // A nested decimal comes as a view of its words.
    if (!(value instanceof Uint32Array) || value.length * 32 !== type.bitWidth) throw new Error(`unexpected ${type.bitWidth}-bit decimal storage`);
    return decimalText(decimalWords(value, 0, type.bitWidth), type.precision, type.scale);
  }
  if (DataType.isInt(type)) return type.bitWidth === 64 ? toBigInt(value) : value;
  if (DataType.isTimestamp(type)) {
    // apache-arrow gives milliseconds as a float here; exact to the unit only
    // when the value is a whole number of milliseconds.
    return instantText(BigInt(Math.round(Number(value) * 10 ** (UNIT_DIGITS[type.unit]! - 3) || 0)), UNIT_DIGITS[type.unit]!, Boolean(type.timezone));
  }
  if (DataType.isDate(type)) {
    const ms = Number(value instanceof Date ? value.getTime() : value);
    return instantText(BigInt(Math.trunc(ms / 1000)), 0, false).slice(0, 10);
  }
  if (DataType.isList(type) || DataType.isFixedSizeList(type)) {
    const child = type.children[0]!.type;
    return Array.from(value as Iterable<unknown>, (item) => plainValue(child, item));
  }
  if (DataType.isStruct(type)) {
    const record: Record<string, unknown> = {};
    const row = value as Record<string, unknown>;
    for (const field of type.children) record[field.name] = plainValue(field.type, row[field.name]);
    return record;
  }
  if (DataType.isMap(type)) {
    const record: Record<string, unknown> = {};
    const entries = (value as { toJSON(): Record<string, unknown> }).toJSON();
    const valueType = type.children[0]!.type.children[1]!.type;
    for (const [key, item] of Object.entries(entries)) record[key] = plainValue(valueType, item);
    return record;
  }
  if (DataType.isBinary(type) || DataType.isFixedSizeBinary(type)) {
    return Array.from(value as Uint8Array, (b) => b.toString(16).padStart(2, "0")).join("");
  }
  if (DataType.isTime(type)) return value;
  if (DataType.isFloat(type) || DataType.isBool(type) || DataType.isUtf8(type)) return value;
  if (typeof value === "object" && value !== null && "toJSON" in value) return (value as { toJSON(): unknown }).toJSON();
  return value;
}

// Where a row of a chunked column lies: its chunk, and its index there
// (a chunk's values start at its own first row, as the library's getters
// read them).
function chunkLocator(vector: Vector): (row: number) => [Data, number] {
  const chunks = vector.data as Data[];
  const starts: number[] = [];
  let total = 0;
  for (const chunk of chunks) {
    starts.push(total);
    total += chunk.length;
  }
  return (row) => {
    let lo = 0;
    let hi = chunks.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (starts[mid]! <= row) lo = mid;
      else hi = mid - 1;
    }
    return [chunks[lo]!, row - starts[lo]!];
  };
}

// Reads a top-level timestamp from its int64 storage, exact to its unit.
function timestampReader(vector: Vector, type: DataType & { unit: TimeUnit; timezone?: string | null }): CellReader {
  const locate = chunkLocator(vector);
  const digits = UNIT_DIGITS[type.unit]!;
  const utc = Boolean(type.timezone);
  return (row) => {
    if (!vector.isValid(row)) return null;
    const [chunk, index] = locate(row);
    return instantText(BigInt((chunk.values as BigInt64Array)[index]!), digits, utc);
  };
}

// Reads a top-level decimal of any width from its words, exact to its scale.
function decimalReader(vector: Vector, type: DataType & { bitWidth: number; precision: number; scale: number }): CellReader {
  const locate = chunkLocator(vector);
  const stride = type.bitWidth / 32;
  return (row) => {
    if (!vector.isValid(row)) return null;
    const [chunk, index] = locate(row);
    return decimalText(decimalWords(chunk.values as Uint32Array, index * stride, type.bitWidth), type.precision, type.scale);
  };
}

export type CellReader = (row: number) => unknown;

function reasonOf(error: unknown): string {
  return error instanceof Error && error.message ? error.message : String(error);
}

// A reader that never throws: a value it cannot read becomes an
// UnreadableValue with the reason, which the screens show marked in its
// place, so one odd value never takes the whole result (or the window) down.
function columnReader(vector: Vector, field: Field): CellReader {
  const type = field.type as DataType;
  let read: CellReader;
  try {
    if (DataType.isTimestamp(type)) read = timestampReader(vector, type);
    else if (DataType.isDecimal(type)) read = decimalReader(vector, type);
    else read = (row) => plainValue(type, vector.get(row));
  } catch (error) {
    const value = new UnreadableValue(reasonOf(error));
    return () => value;
  }
  return (row) => {
    try {
      return read(row);
    } catch (error) {
      return new UnreadableValue(reasonOf(error));
    }
  };
}

// Per-column readers of a table's cells as plain values.
export function arrowCellReaders(table: Table): CellReader[] {
  return table.schema.fields.map((field, index) => columnReader(table.getChildAt(index)!, field));
}

// The first `limit` rows as records keyed by the unique column names.
export function arrowRecords(table: Table, limit = table.numRows): Record<string, unknown>[] {
  const count = Math.max(0, Math.min(limit, table.numRows));
  return arrowRecordsAt(table, Array.from({ length: count }, (_, i) => i));
}

// The rows at `indices` (in that order) as records; indices outside the
// table are skipped.
export function arrowRecordsAt(table: Table, indices: readonly number[]): Record<string, unknown>[] {
  const names = uniqueColumnNames(arrowColumnNames(table));
  const readers = arrowCellReaders(table);
  const out: Record<string, unknown>[] = [];
  for (const row of indices) {
    if (!Number.isInteger(row) || row < 0 || row >= table.numRows) continue;
    const record: Record<string, unknown> = {};
    names.forEach((name, column) => {
      record[name] = readers[column]!(row);
    });
    out.push(record);
  }
  return out;
}

// Records of result rows given as arrays (or already as records).
export function rowsAsRecords(columns: readonly string[], rows: readonly unknown[], limit = rows.length): Record<string, unknown>[] {
  const names = uniqueColumnNames(columns);
  return rows.slice(0, limit).map((row) => {
    if (!Array.isArray(row)) return row as Record<string, unknown>;
    const record: Record<string, unknown> = {};
    names.forEach((name, column) => {
      record[name] = row[column];
    });
    return record;
  });
}
