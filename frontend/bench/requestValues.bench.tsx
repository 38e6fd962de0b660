// Map editor benchmark (not a test): a map value of 5,000 entries opened in
// the typed value editor, then typed into (one key press = one change of one
// entry's text, committed by React), beside a plain textarea holding the
// same value as tagged JSON in the same page. Median and p95 of 50 presses
// each; goal: the map editor under 16 ms per key at the median.
//   npx vitest bench --run --project unit bench/requestValues.bench.tsx
import { act, fireEvent, render } from "@testing-library/react";
import { useState } from "react";
import { afterAll, beforeAll, bench, describe } from "vitest";

import { taggedJsonText } from "../src/requests/values/taggedJson";
import type { ValueMap, WexlValue } from "../src/requests/values/types";
import { ValueEditor } from "../src/requests/values/ValueEditor";

const ENTRIES = 5_000;
const PRESSES = 50;
const entries: ValueMap = {};
for (let i = 0; i < ENTRIES; i++) {
  entries[`attribute_${i}`] = i % 3 === 0 ? { type: "decimal", value: `${i}.25` } : { type: "string", value: `value ${i}` };
}
const start: WexlValue = { type: "map", value: entries };

function MapPage() {
  const [value, setValue] = useState(start);
  return <ValueEditor value={value} label="item" path="item" onChange={setValue} />;
}

function TextareaPage() {
  const [text, setText] = useState(() => taggedJsonText(start, 2));
  return <textarea aria-label="json" value={text} onChange={(e) => setText(e.target.value)} />;
}

const figures: Record<string, number[]> = { map: [], textarea: [] };
let openMs = 0;

function press(input: HTMLInputElement | HTMLTextAreaElement, text: string): number {
  const t0 = performance.now();
  act(() => {
    fireEvent.change(input, { target: { value: text } });
  });
  return performance.now() - t0;
}

beforeAll(() => {
  const t0 = performance.now();
  const mapView = render(<MapPage />);
  openMs = performance.now() - t0;
  const target = mapView.getByLabelText("item.attribute_2500") as HTMLInputElement;
  let typed = target.value;
  for (let i = 0; i < PRESSES; i++) {
    typed += "x";
    figures.map!.push(press(target, typed));
  }
  mapView.unmount();

  const areaView = render(<TextareaPage />);
  const area = areaView.getByLabelText("json") as HTMLTextAreaElement;
  let text = area.value;
  for (let i = 0; i < PRESSES; i++) {
    text = text.replace('"value 2500', '"value 2500x');
    figures.textarea!.push(press(area, text));
  }
  areaView.unmount();
}, 300_000);

const quantile = (values: number[], q: number) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]!;
};

afterAll(() => {
  console.log(
    [
      `map of ${ENTRIES} entries opened in ${openMs.toFixed(0)} ms`,
      ...Object.entries(figures).map(
        ([name, values]) => `${name}: median ${quantile(values, 0.5).toFixed(2)} ms, p95 ${quantile(values, 0.95).toFixed(2)} ms per key`,
      ),
    ].join("\n"),
  );
});

describe("map editor typing", () => {
  bench("figures collected in beforeAll", () => {}, { iterations: 1 });
});
