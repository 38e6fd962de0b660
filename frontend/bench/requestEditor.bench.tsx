// Request editor benchmark (not a test): a document of 500 operations open in
// the editor, one operation's table ARN typed into (one key press = one
// change committed by React). With the live preview on, the back end's
// preview answers (diagnostics and facts for the whole document) arrive
// between the keys; with it off, every preview is refused, so only the
// typing itself costs. The first key (timed once the opened document has
// settled), median, p95 and worst of 60 presses each; goal: no key over
// 50 ms.
//   npx vitest bench --run --project unit bench/requestEditor.bench.tsx
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterAll, beforeAll, bench, describe, expect } from "vitest";

import { renderWithShell } from "../src/environments/testSupport";
import { useTabs } from "../src/lib/tabs/TabProvider";
import { err, FakeTransport, ok } from "../src/lib/ipc/fakeTransport";
import { RequestTabLoader } from "../src/requests/editor/RequestTabLoader";

const OPERATIONS = 500;
const PRESSES = 60;
const s = (value: string) => ({ type: "string", value });
const arn = (i: number) => `arn:aws:dynamodb:us-east-1:123456789012:table/t${i}`;
const document = {
  version: "1.0", name: "Big", variables: {}, defaults: { region: s("us-east-1") }, execution: {}, extensions: {},
  operations: Array.from({ length: OPERATIONS }, (_, i) => ({
    kind: "dynamodb.query",
    fields: { name: s(`Query ${i}`), tableArn: s(arn(i)), keyConditionExpression: s("pk = :pk"), expressionAttributeValues: { type: "map", value: { ":pk": s(`p${i}`) } } },
  })),
};
const snapshot = { path: "/c/Big.wexl", sourceDirectory: "/c", revision: "r1", document, diagnostics: [] };
const tab = {
  id: "request-wexl-big", label: "Big", path: "/requests/%2Fc/Big", profile: "default", type: "request", folderPath: "/c",
  requestName: "Big", wexlPath: snapshot.path, wexlRevision: "r1", wexlSourceDirectory: "/c", wexlSnapshot: snapshot, wexlDraft: document,
};
const previewAnswer = JSON.stringify({
  diagnostics: [{ code: "W", message: "Limit unset", field: "dynamodb.query[3].limit" }],
  executionOrder: Array.from({ length: OPERATIONS }, (_, i) => i),
  tableActions: [],
  endpointUses: Array.from({ length: OPERATIONS }, (_, i) => ({ operationName: `Query ${i}`, operationKind: "dynamodb.query", service: "dynamodb", role: "operation", endpoint: null, source: "profile" })),
});

function Host() {
  const current = useTabs().tabs.find((t) => t.id === tab.id);
  return current ? <RequestTabLoader tab={current} /> : null;
}

const figures: Record<string, number[]> = { "preview on": [], "preview off": [] };
const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

async function typeInto(previews: boolean, into: number[]) {
  const transport = new FakeTransport()
    .on("wexl_environments", () => ok("{}"))
    .on("wexl_load", () => ok(JSON.stringify(snapshot)))
    .on("wexl_preview", () => (previews ? ok(previewAnswer) : err(JSON.stringify("preview off"))));
  renderWithShell(<Host />, { transport, tabs: [tab] });
  const input = (await screen.findByRole("combobox", { name: "Table ARN" })) as HTMLInputElement;
  // The document is open and its load answered (as when the user starts
  // typing), so the first key is timed by itself, not with the opening.
  await waitFor(() => expect(transport.callsOf("wexl_load")).toBeGreaterThan(0));
  await act(() => sleep(50));
  let text = input.value;
  for (let i = 0; i < PRESSES; i++) {
    text += "x";
    const t0 = performance.now();
    act(() => {
      fireEvent.change(input, { target: { value: text } });
    });
    into.push(performance.now() - t0);
    // Every tenth key, a pause long enough for the preview to run and answer.
    if (i % 10 === 9) await act(() => sleep(450));
  }
  cleanup();
}

beforeAll(async () => {
  await typeInto(true, figures["preview on"]!);
  await typeInto(false, figures["preview off"]!);
}, 300_000);

const quantile = (values: number[], q: number) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(q * values.length))]!;

afterAll(() => {
  console.log(
    Object.entries(figures)
      .map(([name, v]) => `${name}: first key ${v[0]!.toFixed(2)} ms, median ${quantile(v, 0.5).toFixed(2)} ms, p95 ${quantile(v, 0.95).toFixed(2)} ms, worst ${Math.max(...v).toFixed(2)} ms per key (${OPERATIONS} operations)`)
      .join("\n"),
  );
  if (process.env.BENCH_VERBOSE) console.log(JSON.stringify(Object.fromEntries(Object.entries(figures).map(([k, v]) => [k, v.map((x) => Math.round(x))]))));
});

describe("request editor typing", () => {
  bench("figures collected in beforeAll", () => {}, { iterations: 1 });
});
