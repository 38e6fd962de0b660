// Reads a case file (argument 1) and prints, as one JSON document, what
// independent implementations make of it:
//   verdicts: for each {schema, instances}, ajv's verdict per instance
//             (draft 2020-12, ajv-formats, all errors, format assertions on);
//   regex:    for each pattern, RegExp(pattern, "u").test(s) per string, or
//             null when the pattern does not compile.
import { readFileSync } from 'node:fs';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const ajv = new Ajv2020({ allErrors: true, strict: false, validateFormats: true });
addFormats(ajv);

const verdicts = (input.validations ?? []).map(({ schema, instances }) => {
  const validate = ajv.compile(schema);
  return instances.map((instance) => validate(instance));
});

const regex = (input.regex?.patterns ?? []).map((pattern) => {
  let re;
  try {
    re = new RegExp(pattern, 'u');
  } catch {
    return null;
  }
  return input.regex.strings.map((s) => re.test(s));
});

process.stdout.write(JSON.stringify({ verdicts, regex }));
