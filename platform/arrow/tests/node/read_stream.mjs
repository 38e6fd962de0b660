// Reads the Arrow IPC stream file given as the argument with the apache-arrow
// package and prints each field (name and type), the row count and every row
// as JSON (64-bit integers and wider as text, bytes as hex).
import { readFileSync } from 'node:fs';
import { tableFromIPC } from 'apache-arrow';

const table = tableFromIPC(readFileSync(process.argv[2]));
const plain = (v) => {
  if (v === null || v === undefined) return null;
  if (typeof v === 'bigint') return v.toString();
  if (v instanceof Uint8Array) return Buffer.from(v).toString('hex');
  if (ArrayBuffer.isView(v)) return Array.from(v, plain);
  if (typeof v === 'object' && typeof v.toJSON === 'function') return plain(v.toJSON());
  if (Array.isArray(v)) return v.map(plain);
  if (v instanceof Map) return Object.fromEntries([...v].map(([k, x]) => [String(k), plain(x)]));
  if (typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
  return v;
};
for (const f of table.schema.fields) console.log(`field ${f.name} ${String(f.type)}`);
console.log(`rows ${table.numRows}`);
for (const row of table) console.log(JSON.stringify(plain(row.toArray())));
