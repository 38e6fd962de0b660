// @vitest-environment node
// Grid and filter benchmark (not a test), in Node:
// - client sort of 100,000 mixed texts (words, decimals, 38-digit numbers)
//   with the translation of every index both ways, beside one Intl.Collator
//   sort of the same texts (min/median/max of 5 runs; goal: within 2x);
// - suggestions over 2,000 learned paths, median of 50 keystrokes.
//   npx vitest bench --run --project unit bench/tables.bench.ts
import { afterAll, bench, describe } from "vitest";

import { clientOrder } from "../src/lib/grid/sort";
import { suggestionSources, suggestionsFor } from "../src/tables/filter/suggestions";

const COUNT = 100_000;
let seed = 42;
const random = () => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
};
const words = ["alpha", "Beta", "gamma", "delta", "Épsilon", "zeta", "eta", "theta", "iota", "kappa"];
const texts = Array.from({ length: COUNT }, (_, i) => {
  switch (i % 3) {
    case 0:
      return `${words[Math.floor(random() * words.length)]}-${Math.floor(random() * 1e6)}`;
    case 1:
      return (random() * 1e6 - 5e5).toFixed(Math.floor(random() * 6));
    default:
      return Array.from({ length: 38 }, (_, d) => (d === 0 ? 1 + Math.floor(random() * 9) : Math.floor(random() * 10))).join("");
  }
});

const paths = Array.from({ length: 2_000 }, (_, i) => {
  const group = `group${i % 40}`;
  switch (i % 4) {
    case 0:
      return `${group}.field${i}`;
    case 1:
      return `${group}.items[].name${i % 50}`;
    case 2:
      return `${group}.items[].tags[]`;
    default:
      return `${group}.nested${i % 7}.leaf${i}`;
  }
});
const sources = suggestionSources(paths, { pk: { name: "pk", kind: "S" }, sk: { name: "sk", kind: "N" } });
const typed = "group12.items[3].name7".padEnd(50, "x").split("").map((_, i, all) => all.slice(0, i + 1).join(""));

const runs: Record<string, number[]> = { grid: [], collator: [], keystroke: [] };
// The bench runner may add a warm-up call: only the last runs count.
const stats = (values: number[], count: number) => {
  const sorted = values.slice(-count).sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  const median = sorted.length % 2 ? (sorted[mid] ?? 0) : ((sorted[mid - 1] ?? 0) + (sorted[mid] ?? 0)) / 2;
  return `min ${sorted[0]?.toFixed(1)} ms, median ${median.toFixed(1)} ms, max ${sorted.at(-1)?.toFixed(1)} ms`;
};
afterAll(() => {
  console.log(`client sort, 100,000 texts with index translation: ${stats(runs.grid ?? [], 5)}`);
  console.log(`one Intl.Collator sort of the same texts:           ${stats(runs.collator ?? [], 5)}`);
  console.log(`suggestions over 2,000 paths, per keystroke:        ${stats(runs.keystroke ?? [], 50).replace(/min.*median/, "median").replace(/, max.*/, "")} over 50 keystrokes`);
});

describe("tables", () => {
  bench(
    "grid client sort",
    () => {
      const started = performance.now();
      const order = clientOrder(COUNT, (row) => texts[row] ?? "", "asc");
      let check = 0;
      for (let display = 0; display < COUNT; display += 1) check += order.toDisplay(order.toData(display)) - display;
      if (check !== 0) throw new Error("translation broken");
      runs.grid?.push(performance.now() - started);
    },
    { iterations: 5, time: 0, warmupIterations: 0 },
  );
  bench(
    "Intl.Collator sort (peer)",
    () => {
      const collator = new Intl.Collator();
      const started = performance.now();
      texts.slice().sort(collator.compare);
      runs.collator?.push(performance.now() - started);
    },
    { iterations: 5, time: 0, warmupIterations: 0 },
  );
  let keystroke = 0;
  bench(
    "suggestions keystroke",
    () => {
      const text = typed[keystroke % typed.length] ?? "";
      keystroke += 1;
      const started = performance.now();
      suggestionsFor(sources, text);
      runs.keystroke?.push(performance.now() - started);
    },
    { iterations: 50, time: 0, warmupIterations: 0 },
  );
});
