// node ajv_time.mjs SCHEMA_FILE TREE_FILE SECONDS [SLICES]: prints the mean
// time in microseconds of one ajv validation of the tree in each of SLICES
// equal slices of SECONDS (one slice unless told), the validator compiled
// once before timing.
import { readFileSync } from 'node:fs';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';

const schema = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const tree = JSON.parse(readFileSync(process.argv[3], 'utf8'));
const seconds = Number(process.argv[4]);
const slices = Number(process.argv[5] ?? 1);
const ajv = new Ajv2020({ allErrors: true, strict: false, validateFormats: true });
addFormats(ajv);
const validate = ajv.compile({ $schema: schema.$schema, $ref: '#/$defs/requestDocument', $defs: schema.$defs });
for (let i = 0; i < 20; ++i) validate(tree);
const times = [];
for (let s = 0; s < slices; ++s) {
  let n = 0;
  const start = process.hrtime.bigint();
  let now = start;
  while (now - start < BigInt(Math.round((seconds / slices) * 1e9))) {
    validate(tree);
    ++n;
    now = process.hrtime.bigint();
  }
  times.push(Number(now - start) / 1000 / n);
}
process.stdout.write(JSON.stringify({ microseconds: times, valid: validate(tree) }));
