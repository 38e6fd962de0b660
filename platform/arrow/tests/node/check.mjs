// Reads ours.arrow (file format) and ours.arrows (stream format), each when
// present, in the given folder with the apache-arrow package, prints what it found (schema,
// metadata, batch sizes, every value) and writes the same tables back as
// js.arrow and js.arrows for our reader to read.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { tableFromIPC, tableToIPC } from 'apache-arrow';

const dir = process.argv[2];

const sortedMeta = (m) => JSON.stringify([...(m ?? new Map()).entries()].sort());
const hex = (bytes) => Buffer.from(bytes).toString('hex');

function render(value) {
  if (value === null || value === undefined) return 'null';
  if (typeof value === 'bigint') return value.toString();
  if (typeof value === 'number') return Object.is(value, -0) ? '0' : String(value);
  if (typeof value === 'boolean') return String(value);
  if (value instanceof Uint8Array) return 'x' + hex(value);
  return JSON.stringify(value);
}

function describe(table) {
  const lines = [`schema ${sortedMeta(table.schema.metadata)}`];
  for (const f of table.schema.fields) {
    lines.push(`field ${JSON.stringify(f.name)} ${String(f.type)} ${f.nullable} ${sortedMeta(f.metadata)}`);
  }
  lines.push(`batches ${table.batches.map((b) => b.numRows).join(',')}`);
  for (const batch of table.batches) {
    for (let r = 0; r < batch.numRows; r++) {
      const row = [];
      for (let c = 0; c < batch.numCols; c++) row.push(render(batch.getChildAt(c).get(r)));
      lines.push(row.join('|'));
    }
  }
  return lines.join('\n');
}

for (const [ours, theirs, kind] of [['ours.arrow', 'js.arrow', 'file'], ['ours.arrows', 'js.arrows', 'stream']]) {
  if (!existsSync(join(dir, ours))) continue;
  const table = tableFromIPC(readFileSync(join(dir, ours)));
  process.stdout.write(`== ${kind}\n${describe(table)}\n`);
  writeFileSync(join(dir, theirs), tableToIPC(table, kind));
}
