// Prints the field names and rows of an Arrow IPC stream file as the front
// end's Arrow package reads them: {"fields": [...], "rows": [[...], ...]}.
//   node arrow_read.cjs NODE_MODULES_DIR FILE
const fs = require("fs");
const path = require("path");
const arrow = require(path.join(process.argv[2], "apache-arrow"));

const table = arrow.tableFromIPC(fs.readFileSync(process.argv[3]));
const fields = table.schema.fields.map((field) => field.name);
const rows = [];
for (let r = 0; r < table.numRows; r++) {
  rows.push(fields.map((_, c) => table.getChildAt(c).get(r) ?? null));
}
process.stdout.write(JSON.stringify({ fields, rows }));
