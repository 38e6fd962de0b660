import {
  type Data,
  DataType,
  DateUnit,
  Field,
  IntervalUnit,
  makeVector,
  Precision,
  RecordBatchReader,
  Table,
  tableFromIPC,
  TimeUnit,
  UnionMode,
  util,
  type Vector,
} from "apache-arrow";

import { errorReason } from "../grid/cellText";

import { duckdbFloatText } from "./duckdbText";
import { compactJson, UnreadableValue, uniqueColumnNames } from "./results";

// Reading Arrow IPC results (file or stream form) into what the screens show,
// exactly: 64-bit and DuckDB's unsigned 128-bit integers are bigints,
// decimals their exact decimal text, timestamps ISO 8601 text with every
// fractional digit the unit holds, times, dates and intervals their text;
// the same inside lists, records and maps as at the top of a result.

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

// `count` split into whole units of `per` and the rest, rounding toward
// minus infinity (so instants before 1970 keep a positive fraction).
function floorSplit(count: bigint, per: bigint): [bigint, bigint] {
  const rest = ((count % per) + per) % per;
  return [(count - rest) / per, rest];
}

// "HH:MM:SS" of a count of seconds (hours past 24 too, as intervals have).
function clockText(seconds: bigint): string {
  return `${pad(seconds / 3600n, 2)}:${pad((seconds / 60n) % 60n, 2)}:${pad(seconds % 60n, 2)}`;
}

// The proleptic Gregorian year, month and day of a day since the epoch, for
// any count: the platform's own calendar ends about 275,000 years either
// side of 1970, DuckDB's instants reach 294,247 and its dates 5,881,580.
function civilFromDays(days: bigint): [bigint, number, number] {
  const z = days + 719468n;
  const era = (z >= 0n ? z : z - 146096n) / 146097n;
  const dayOfEra = z - era * 146097n;
  const yearOfEra = (dayOfEra - dayOfEra / 1460n + dayOfEra / 36524n - dayOfEra / 146096n) / 365n;
  const dayOfYear = dayOfEra - (365n * yearOfEra + yearOfEra / 4n - yearOfEra / 100n);
  const m = (5n * dayOfYear + 2n) / 153n;
  const month = m < 10n ? m + 3n : m - 9n;
  return [yearOfEra + era * 400n + (month <= 2n ? 1n : 0n), Number(month), Number(dayOfYear - (153n * m + 2n) / 5n + 1n)];
}

// As DuckDB writes the day: "YYYY-MM-DD", years past 9999 in full, and for
// years before 1 the year counted back from 1 BC; `bc` says it is one.
function dayText(days: bigint): { text: string; bc: boolean } {
  const [year, month, day] = civilFromDays(days);
  const bc = year <= 0n;
  return { text: `${pad(bc ? 1n - year : year, 4)}-${pad(month, 2)}-${pad(day, 2)}`, bc };
}

// The point and every fractional digit of the unit, when not zero.
function fractionText(fraction: bigint, digits: number): string {
  return digits > 0 && fraction !== 0n ? `.${pad(fraction, digits)}` : "";
}

// DuckDB's infinite instants and dates, as their raw counts.
const INFINITE_INSTANT = 2n ** 63n - 1n;
const INFINITE_DATE = 2n ** 31n - 1n;

// An instant counted in `digits` fractional digits of a second since the
// epoch, as "YYYY-MM-DDTHH:MM:SS[.fff…]" (+ "Z" when `utc`), then " (BC)"
// for a year before 1 (the day as DuckDB writes it); "infinity" and
// "-infinity" for DuckDB's own.
function instantText(count: bigint, digits: number, utc: boolean): string {
  if (count === INFINITE_INSTANT || count === -INFINITE_INSTANT) return count > 0n ? "infinity" : "-infinity";
  const [seconds, fraction] = floorSplit(count, 10n ** BigInt(digits));
  const [days, second] = floorSplit(seconds, 86400n);
  const day = dayText(days);
  return `${day.text}T${clockText(second)}${fractionText(fraction, digits)}${utc ? "Z" : ""}${day.bc ? " (BC)" : ""}`;
}

// A day as DuckDB writes a DATE.
function dateText(days: bigint): string {
  if (days === INFINITE_DATE || days === -INFINITE_DATE) return days > 0n ? "infinity" : "-infinity";
  const day = dayText(days);
  return day.bc ? `${day.text} (BC)` : day.text;
}

// A 32-bit float as the double of its own shortest digits: 0.1, not the
// 0.10000000149011612 it widens to, so every screen shows what was stored.
export function singleValue(value: number): number {
  if (!Number.isFinite(value) || value === 0) return value;
  for (let digits = 1; digits < 9; digits += 1) {
    const shortest = Number(value.toPrecision(digits));
    if (Math.fround(shortest) === value) return shortest;
  }
  return Number(value.toPrecision(9));
}

// A time of day counted in `digits` fractional digits of a second since
// midnight, as "HH:MM:SS[.fff…]" (24:00:00 included, as DuckDB allows it);
// the count itself outside the day.
function timeText(count: bigint, digits: number): string {
  const perSecond = 10n ** BigInt(digits);
  if (count < 0n || count > 86400n * perSecond) return count.toString();
  return `${clockText(count / perSecond)}${fractionText(count % perSecond, digits)}`;
}

// As DuckDB writes an interval: "1 year 2 months -3 days 04:05:06.789"
// (each part only when not zero, the fraction without trailing zeros), and
// "00:00:00" for none at all.
function intervalText(months: number, days: number, nanos: bigint): string {
  const parts: string[] = [];
  const count = (n: number, name: string) => {
    if (n !== 0) parts.push(`${n} ${name}${Math.abs(n) === 1 ? "" : "s"}`);
  };
  const years = Math.trunc(months / 12);
  count(years, "year");
  count(months - years * 12, "month");
  count(days, "day");
  if (nanos !== 0n) {
    const magnitude = nanos < 0n ? -nanos : nanos;
    const fraction = pad(magnitude % 1_000_000_000n, 9).replace(/0+$/, "");
    parts.push(`${nanos < 0n ? "-" : ""}${clockText(magnitude / 1_000_000_000n)}${fraction ? `.${fraction}` : ""}`);
  }
  return parts.length > 0 ? parts.join(" ") : "00:00:00";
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

// DuckDB sends its unsigned 128-bit integers as 16 opaque little-endian bytes.
function isDuckdbUhugeint(field: Field): boolean {
  if (!DataType.isFixedSizeBinary(field.type) || field.type.byteWidth !== 16) return false;
  if (field.metadata.get("ARROW:extension:name") !== "arrow.opaque") return false;
  try {
    const about = JSON.parse(field.metadata.get("ARROW:extension:metadata") ?? "") as { type_name?: unknown; vendor_name?: unknown } | null;
    return about?.type_name === "uhugeint" && about.vendor_name === "DuckDB";
  } catch {
    return false;
  }
}

function toBigInt(value: unknown): bigint {
  if (typeof value === "bigint") return value;
  if (typeof value === "number") return BigInt(Math.trunc(value));
  return util.bigNumToBigInt(value as never);
}

// A plain JS value for one value of `type` as apache-arrow hands it out:
// for the types whose library value is already exact.
function plainValue(type: DataType, value: unknown): unknown {
  if (value === null || value === undefined) return null;
  if (DataType.isInt(type)) return type.bitWidth === 64 ? toBigInt(value) : value;
  if (DataType.isBinary(type) || DataType.isFixedSizeBinary(type)) {
    return Array.from(value as Uint8Array, (b) => b.toString(16).padStart(2, "0")).join("");
  }
  if (DataType.isFloat(type)) return type.precision === Precision.SINGLE ? singleValue(value as number) : value;
  if (DataType.isBool(type) || DataType.isUtf8(type)) return value;
  if (typeof value === "object" && value !== null && "toJSON" in value) return (value as { toJSON(): unknown }).toJSON();
  return value;
}

// An object member set as data, whatever its name ("__proto__" included).
function setMember(record: Record<string, unknown>, name: string, value: unknown): void {
  Object.defineProperty(record, name, { value, enumerable: true, writable: true, configurable: true });
}

// A map key as a member name: a text as it is, any other value as its JSON.
function keyText(key: unknown): string {
  return typeof key === "string" ? key : key === null ? "null" : compactJson(key);
}

type ValueReader = (index: number) => unknown;

// The values of one chunk of a column (or of a child of one), by their
// index in the chunk: null where the value is null.
function chunkReader(field: Field, data: Data): ValueReader {
  const read = storageReader(field, data) ?? libraryReader(field.type as DataType, makeVector(data));
  return (index) => (data.getValid(index) ? read(index) : null);
}

function libraryReader(type: DataType, vector: Vector): ValueReader {
  return (index) => plainValue(type, vector.get(index));
}

// A reader of the values whose library value is not exact (timestamps as
// milliseconds in a float, decimals as text, times as raw counts, intervals
// as words, DuckDB's unsigned 128-bit integers as bytes, containers of
// those), from their storage; null for the types the library reads exactly.
// Used at the top of a result and inside lists, records, maps, unions and
// dictionaries alike, so a value reads the same wherever it stands.
function storageReader(field: Field, data: Data): ValueReader | null {
  const type = field.type as DataType;
  const values = data.values as ArrayLike<number | bigint>;
  if (DataType.isTimestamp(type)) {
    const digits = UNIT_DIGITS[type.unit]!;
    const utc = Boolean(type.timezone);
    return (i) => instantText(BigInt(values[i]!), digits, utc);
  }
  if (DataType.isTime(type)) {
    const digits = UNIT_DIGITS[type.unit]!;
    return (i) => timeText(BigInt(values[i]!), digits);
  }
  if (DataType.isDate(type)) {
    if (type.unit === DateUnit.DAY) return (i) => dateText(BigInt(values[i]!));
    return (i) => dateText(floorSplit(BigInt(values[i]!), 86_400_000n)[0]);
  }
  if (DataType.isInterval(type)) {
    const words = data.values as Int32Array;
    if (type.unit === IntervalUnit.YEAR_MONTH) return (i) => intervalText(words[i]!, 0, 0n);
    if (type.unit === IntervalUnit.DAY_TIME) return (i) => intervalText(0, words[2 * i]!, BigInt(words[2 * i + 1]!) * 1_000_000n);
    // Months, days, then nanoseconds as a 64-bit integer (low word first).
    return (i) => intervalText(words[4 * i]!, words[4 * i + 1]!, (BigInt(words[4 * i + 3]!) << 32n) | BigInt(words[4 * i + 2]! >>> 0));
  }
  if (DataType.isDecimal(type)) {
    const words = data.values;
    if (!(words instanceof Uint32Array)) throw new Error(`unexpected ${type.bitWidth}-bit decimal storage`);
    const stride = type.bitWidth / 32;
    return (i) => decimalText(decimalWords(words, i * stride, type.bitWidth), type.precision, type.scale);
  }
  if (isDuckdbUhugeint(field)) {
    const bytes = data.values as Uint8Array;
    return (i) => {
      let value = 0n;
      for (let b = 15; b >= 0; b -= 1) value = (value << 8n) | BigInt(bytes[16 * i + b]!);
      return value;
    };
  }
  if (DataType.isList(type) || DataType.isLargeList(type)) {
    const offsets = data.valueOffsets as ArrayLike<number | bigint>;
    const item = chunkReader(type.children[0]!, data.children[0]!);
    return (i) => {
      const begin = Number(offsets[i]!);
      return Array.from({ length: Number(offsets[i + 1]!) - begin }, (_, e) => item(begin + e));
    };
  }
  if (DataType.isFixedSizeList(type)) {
    const item = chunkReader(type.children[0]!, data.children[0]!);
    const size = type.listSize;
    return (i) => Array.from({ length: size }, (_, e) => item(i * size + e));
  }
  if (DataType.isMap(type)) {
    const offsets = data.valueOffsets as Int32Array;
    const entries = data.children[0]!;
    const [keyField, valueField] = type.children[0]!.type.children as [Field, Field];
    const key = chunkReader(keyField, entries.children[0]!);
    const value = chunkReader(valueField, entries.children[1]!);
    // Arrow maps come from DuckDB's results alone: a float key is named as
    // DuckDB writes it (1.0, nan, -0.0), not as JSON has it (1, null, 0).
    const name = DataType.isFloat(keyField.type) ? (k: unknown) => (typeof k === "number" ? duckdbFloatText(k) : keyText(k)) : keyText;
    return (i) => {
      // A repeated key keeps its first place and takes the later value.
      const record: Record<string, unknown> = {};
      for (let e = offsets[i]!; e < offsets[i + 1]!; e += 1) setMember(record, name(key(e)), value(e));
      return record;
    };
  }
  if (DataType.isStruct(type)) {
    const members = type.children.map((child, c) => [child.name, chunkReader(child, data.children[c]!)] as const);
    return (i) => {
      const record: Record<string, unknown> = {};
      for (const [name, member] of members) setMember(record, name, member(i));
      return record;
    };
  }
  if (DataType.isUnion(type)) {
    const members = type.children.map((child, c) => chunkReader(child, data.children[c]!));
    const offsets = type.mode === UnionMode.Dense ? (data.valueOffsets as Int32Array) : null;
    return (i) => {
      const member = members[type.typeIdToChildIndex[data.typeIds[i]!]!];
      if (!member) throw new Error(`union type id ${data.typeIds[i]} is not declared`);
      return member(offsets ? offsets[i]! : i);
    };
  }
  if (DataType.isDictionary(type)) {
    if (!data.dictionary) throw new Error("dictionary values are missing");
    // Texts and numbers (the usual dictionaries) the library reads exactly.
    const entry = storageVectorReader(new Field(field.name, type.dictionary, true, field.metadata), data.dictionary);
    if (!entry) return null;
    return (i) => entry(Number(values[i]!));
  }
  return null;
}

// Reads the rows of a chunked column, each chunk from its storage (a
// chunk's values start at its own first row, as the library's getters read
// them); null for a column the library reads exactly.
function storageVectorReader(field: Field, vector: Vector): CellReader | null {
  const chunks = vector.data as Data[];
  const first = chunks.length > 0 ? storageReader(field, chunks[0]!) : null;
  if (!first) return null;
  const starts: number[] = [];
  let total = 0;
  for (const chunk of chunks) {
    starts.push(total);
    total += chunk.length;
  }
  const readers: ValueReader[] = [];
  return (row) => {
    if (!Number.isInteger(row) || row < 0 || row >= total) return null;
    let lo = 0;
    let hi = chunks.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (starts[mid]! <= row) lo = mid;
      else hi = mid - 1;
    }
    const chunk = chunks[lo]!;
    const read = (readers[lo] ??= (lo === 0 ? first : storageReader(field, chunk)) ?? libraryReader(field.type as DataType, makeVector(chunk)));
    const index = row - starts[lo]!;
    return chunk.getValid(index) ? read(index) : null;
  };
}

// The rows of a chunked column: from its storage, or as the library reads
// the whole column.
function vectorReader(field: Field, vector: Vector): CellReader {
  return storageVectorReader(field, vector) ?? libraryReader(field.type as DataType, vector);
}

export type CellReader = (row: number) => unknown;

// A reader that never throws: a value it cannot read becomes an
// UnreadableValue with the reason, which the screens show marked in its
// place, so one odd value never takes the whole result (or the window) down.
function columnReader(vector: Vector, field: Field): CellReader {
  let read: CellReader;
  try {
    read = vectorReader(field, vector);
  } catch (error) {
    const value = new UnreadableValue(errorReason(error));
    return () => value;
  }
  return (row) => {
    try {
      return read(row);
    } catch (error) {
      return new UnreadableValue(errorReason(error));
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
