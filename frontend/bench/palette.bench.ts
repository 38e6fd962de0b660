// Palette benchmark (not a test): 10,000 DynamoDB tables and 5,000 Athena
// tables; index build time and keystroke-to-list time (median of 20).
//   npx vitest bench --run --project unit bench/palette.bench.ts
import { afterAll, bench, describe } from "vitest";

import { buildPaletteIndex, groupResults, type PaletteItem } from "../src/app/palette/search";

const items: PaletteItem[] = [
  ...Array.from({ length: 10_000 }, (_, i) => ({
    id: `table-arn:${i}`,
    type: "dynamodb",
    group: "dynamodb" as const,
    label: `orders_${i % 97}_${i}`,
    subLabel: `profile-${i % 7}`,
    badge: "us-east-1",
    run: () => {},
  })),
  ...Array.from({ length: 5_000 }, (_, i) => ({
    id: `athena-${i}`,
    type: "athena",
    group: "athena" as const,
    label: `events_${i % 53}_${i}`,
    subLabel: `db_${i % 11} / AwsDataCatalog`,
    badge: "eu-west-1",
    run: () => {},
  })),
];

const index = buildPaletteIndex(items);
// Twenty keystrokes: a query typed letter by letter; each bench iteration is
// the next keystroke, so p50 is the median keystroke-to-list time.
const typed = "orders_42_ events_12".split("").map((_, i, all) => all.slice(0, i + 1).join(""));
let keystroke = 0;
const keystrokeMs: number[] = [];

afterAll(() => {
  const last = keystrokeMs.slice(-typed.length).sort((a, b) => a - b);
  const median = ((last[9] ?? 0) + (last[10] ?? 0)) / 2;
  console.log(`keystroke to grouped list: median ${median.toFixed(2)} ms over ${last.length} keystrokes`);
});

describe("palette", () => {
  bench(
    "index build, 15,000 items",
    () => {
      buildPaletteIndex(items);
    },
    { iterations: 10, time: 0 },
  );
  bench(
    "keystroke to grouped list (median of 20 keystrokes)",
    () => {
      const query = typed[keystroke++ % typed.length] as string;
      const started = performance.now();
      groupResults(index.search(query));
      keystrokeMs.push(performance.now() - started);
    },
    { iterations: typed.length, time: 0, warmupIterations: 0 },
  );
});
