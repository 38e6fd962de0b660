// Writes a result with the apache-arrow package, has sql-results-tool sort
// and export it, and checks what comes back with the same package:
// values, field metadata, row order, and the export files byte for byte.
//
//   node sort_export_check.mjs TOOL WORK_DIR
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import {
  Field, Float64, Int64, makeData, RecordBatch, Schema, Struct, Table, Utf8, tableFromIPC, tableToIPC, vectorFromArray,
} from 'apache-arrow';

const [tool, work] = process.argv.slice(2);

const numericTexts = [
  ['-Infinity', -Infinity], ['-12.5', -12.5], ['-1.25e1', -12.5], ['-1', -1], ['-0', 0], ['0.000', 0], ['0e5', 0],
  ['.5', 0.5], ['1.50', 1.5], ['15e-1', 1.5], [' 1.5 ', 1.5], ['2', 2], ['10', 10], ['1e3', 1000],
  ['Infinity', Infinity], ['NaN', NaN],
];

const schema = new Schema([
  new Field('id', new Int64(), true, new Map([['dsql.type', 'int8']])),
  new Field('n', new Utf8(), true, new Map([['dsql.type', 'numeric']])),
  new Field('s', new Utf8(), true, new Map()),
  new Field('f', new Float64(), true, new Map([['dsql.type', 'float8']])),
]);

const rows = [];
let seed = 7;
const rand = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
for (let i = 0; i < 3000; i++) {
  const pick = rand(numericTexts.length + 1);
  const n = pick === numericTexts.length ? null : numericTexts[pick];
  const sChoices = [null, 'plain', 'with, comma', 'quote "q"', 'line\nbreak', 'tab\tand \u0001', 'é/ü', '=1+1', ''];
  rows.push({ id: i, n, s: sChoices[rand(sChoices.length)], f: rand(5) === 0 ? null : (rand(200) - 100) / 8 });
}

function batch(part) {
  const children = [
    vectorFromArray(part.map((r) => BigInt(r.id)), new Int64()),
    vectorFromArray(part.map((r) => (r.n ? r.n[0] : null)), new Utf8()),
    vectorFromArray(part.map((r) => r.s), new Utf8()),
    vectorFromArray(part.map((r) => r.f), new Float64()),
  ].map((v) => v.data[0]);
  return new RecordBatch(schema, makeData({ type: new Struct(schema.fields), length: part.length, nullCount: 0, children }));
}
const input = join(work, 'in.arrow');
const { writeFileSync } = await import('node:fs');
writeFileSync(input, tableToIPC(new Table([batch(rows.slice(0, 1700)), batch(rows.slice(1700))]), 'file'));

function run(...args) { return execFileSync(tool, args, { encoding: 'utf8' }).trim(); }

// The numeric rank of a row: nulls last, NaN after Infinity.
const rank = (r) => (r.n === null ? 3 : Number.isNaN(r.n[1]) ? 2 : 1);
const byNumeric = (a, b) => rank(a) - rank(b) || (rank(a) === 1 ? a.n[1] - b.n[1] : 0);

function checkSorted(keys, expected) {
  const root = join(work, 'root-' + keys.length + '-' + String(keys[0].columnIndex));
  const meta = JSON.parse(run('sort', input, JSON.stringify(keys), root));
  assert.equal(meta.rowCount, rows.length);
  assert.deepEqual(meta.sort, keys);
  assert.equal(meta.complete, true);
  const dirs = readdirSync(join(root, 'dsql'));
  assert.deepEqual(dirs.sort(), [meta.id, meta.sortedFrom].sort());
  const table = tableFromIPC(readFileSync(join(root, 'dsql', meta.id, 'result.arrow')));
  assert.equal(table.numRows, rows.length);
  table.schema.fields.forEach((f, i) => {
    assert.equal(f.name, schema.fields[i].name);
    assert.equal(String(f.type), String(schema.fields[i].type));
    assert.deepEqual([...f.metadata], [...schema.fields[i].metadata]);
  });
  const ids = table.getChild('id').toArray();
  const n = table.getChild('n');
  const s = table.getChild('s');
  const f = table.getChild('f');
  expected.forEach((r, k) => {
    assert.equal(Number(ids[k]), r.id, `row ${k}`);
    assert.equal(n.get(k), r.n ? r.n[0] : null);
    assert.equal(s.get(k), r.s);
    assert.equal(f.get(k), r.f);
  });
}

checkSorted([{ columnIndex: 1, descending: false, nullsFirst: false }], [...rows].sort(byNumeric));
checkSorted([{ columnIndex: 1, descending: true, nullsFirst: true }, { columnIndex: 0, descending: true, nullsFirst: false }],
  [...rows].sort((a, b) => byNumeric(b, a) || b.id - a.id));
checkSorted([{ columnIndex: 0, descending: true, nullsFirst: false }], [...rows].reverse());

assert.deepEqual(JSON.parse(run('support', input)), [0, 1, 2, 3].map((i) => ({ columnIndex: i, sortable: true, reason: null })));

// Exports, byte for byte.
const isJsonNumber = (t) => /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?$/.test(t);
const csvField = (t) => (/[",\r\n]/.test(t) ? '"' + t.replaceAll('"', '""') + '"' : t);
const floatText = (x) => String(x);  // eighths: never an exponent, never -0
const csvRow = (r) => [String(r.id), r.n ? csvField(r.n[0]) : '', r.s === null ? '' : csvField(r.s), r.f === null ? '' : floatText(r.f)].join(',');
const jsonValues = (r) => [
  ['"id"', String(r.id)],
  ['"n"', r.n === null ? 'null' : isJsonNumber(r.n[0]) ? r.n[0] : JSON.stringify(r.n[0])],
  ['"s"', r.s === null ? 'null' : JSON.stringify(r.s)],
  ['"f"', r.f === null ? 'null' : floatText(r.f)],
];
const compact = (rs) => '[' + rs.map((r) => '{' + jsonValues(r).map(([k, v]) => k + ':' + v).join(',') + '}').join(',') + ']';
const pretty = (rs) => (rs.length === 0 ? '[]'
  : '[' + rs.map((r, i) => (i ? ',' : '') + '\n  {' + jsonValues(r).map(([k, v], j) => (j ? ',' : '') + '\n    ' + k + ': ' + v).join('') + '\n  }').join('') + '\n]');

function checkExport(format, expected, rowsJson) {
  const path = join(work, 'export-' + format + (rowsJson ? '-rows' : ''));
  const args = ['export', input, format, path];
  if (rowsJson) args.push(rowsJson);
  const written = Number(run(...args));
  assert.equal(readFileSync(path, 'utf8'), expected, format);
  return written;
}
assert.equal(checkExport('csv', 'id,n,s,f\n' + rows.map((r) => csvRow(r) + '\n').join('')), rows.length);
assert.equal(checkExport('json', compact(rows)), rows.length);
assert.equal(checkExport('json-pretty', pretty(rows)), rows.length);
const picked = [2999, 5, 1700, 5, 1699, 4000];
const pickedRows = [5, 1699, 1700, 2999].map((i) => rows[i]);
assert.equal(checkExport('json-pretty', pretty(pickedRows), JSON.stringify(picked)), 4);
console.log('ok');
