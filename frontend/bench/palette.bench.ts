// Palette benchmark (not a test): 10,000 DynamoDB tables and 5,000 Athena
// tables; index build time and keystroke-to-list time (median of 20).
//   npx vitest bench --run --project unit bench/palette.bench.ts
import { bench, describe } from "vitest";

import { buildPaletteIndex, groupResults, type PaletteItem } from "../src/frame/palette/search";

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
const typed = "orders_42_".split("").map((_, i, all) => all.slice(0, i + 1).join(""));

describe("palette", () => {
  bench("index build, 15,000 items", () => {
    buildPaletteIndex(items);
  });
  bench("keystroke to grouped list", () => {
    for (const query of typed) groupResults(index.search(query));
  });
});
