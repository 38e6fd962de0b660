// node ajv_time.mjs SCHEMA_FILE TREE_FILE SECONDS: prints the mean time in
// microseconds of one ajv validation of the tree, the validator compiled
// once before timing.
import { readFileSync } from 'node:fs';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';

const schema = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const tree = JSON.parse(readFileSync(process.argv[3], 'utf8'));
const seconds = Number(process.argv[4]);
const ajv = new Ajv2020({ allErrors: true, strict: false, validateFormats: true });
addFormats(ajv);
const validate = ajv.compile({ $schema: schema.$schema, $ref: '#/$defs/requestDocument', $defs: schema.$defs });
for (let i = 0; i < 20; ++i) validate(tree);
let n = 0;
const start = process.hrtime.bigint();
let now = start;
while (now - start < BigInt(seconds * 1e9)) {
  validate(tree);
  ++n;
  now = process.hrtime.bigint();
}
process.stdout.write(JSON.stringify({ microseconds: Number(now - start) / 1000 / n, valid: validate(tree) }));
