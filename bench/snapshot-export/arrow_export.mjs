// node arrow_export.mjs NODE_MODULES FILE FORMAT OUT: reads the Arrow IPC
// stream FILE batch by batch with apache-arrow and writes every row as CSV
// (header of field names; strings as they are, numbers and booleans as text,
// lists and objects as JSON) or as a pretty JSON array of objects; prints
// "seconds peakKiB" (VmHWM).
import { createWriteStream, openSync, readSync, closeSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [modules, file, format, out] = process.argv.slice(2);
const require = createRequire(path.join(modules, 'x.js'));
const { RecordBatchReader } = require('apache-arrow');

const plain = (v) => {
  if (v === null || v === undefined) return null;
  if (typeof v === 'bigint') return Number(v);
  if (typeof v === 'object' && typeof v.toJSON === 'function') return plain(v.toJSON());
  if (Array.isArray(v)) return v.map(plain);
  if (ArrayBuffer.isView(v)) return Array.from(v, plain);
  if (typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
  if (typeof v === 'number' && !Number.isFinite(v)) return null;
  return v;
};
const csvCell = (v) => {
  if (v === null) return '';
  const text = typeof v === 'object' ? JSON.stringify(v) : String(v);
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
};

const start = process.hrtime.bigint();
const fd = openSync(file, 'r');
// A synchronous byte source so the reader pulls one message at a time.
const source = { [Symbol.iterator]() { return this; }, next() {
  const chunk = Buffer.allocUnsafe(1 << 16);
  const n = readSync(fd, chunk, 0, chunk.length, null);
  return n > 0 ? { done: false, value: chunk.subarray(0, n) } : { done: true, value: undefined };
} };
const reader = RecordBatchReader.from(source);
const sink = createWriteStream(out, { highWaterMark: 1 << 16 });
let pending = '';
const put = (text) => {
  pending += text;
  if (pending.length > 1 << 16) { sink.write(pending); pending = ''; }
};
let first = true;
let names = null;
for (const batch of reader) {
  if (!names) {
    names = batch.schema.fields.map((f) => f.name);
    if (format === 'csv') put(names.join(',') + '\n'); else put('[');
  }
  const columns = names.map((_, c) => batch.getChildAt(c));
  for (let r = 0; r < batch.numRows; r++) {
    const values = columns.map((col) => plain(col.get(r)));
    if (format === 'csv') {
      put(values.map(csvCell).join(',') + '\n');
    } else {
      const row = {};
      names.forEach((n, c) => { row[n] = values[c]; });
      put((first ? '\n  ' : ',\n  ') + JSON.stringify(row, null, 2).replace(/\n/g, '\n  '));
      first = false;
    }
  }
}
closeSync(fd);
if (format !== 'csv') put(first ? ']' : '\n]');
sink.end(pending);
await new Promise((resolve) => sink.on('finish', resolve));
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
const hwm = /VmHWM:\s*(\d+)/.exec(readFileSync('/proc/self/status', 'utf8'))[1];
console.log(`${seconds} ${hwm}`);
