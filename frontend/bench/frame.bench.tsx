// Frame benchmark (not a test): the whole page over 10,000 DynamoDB tables
// and 5,000 Athena tables; the time from an app_state_updated event to the
// settled page, and how often the title bar and the dock were drawn for it
// (React profiler counts; they should stay 0 while their inputs are equal).
//   npx vitest bench --run --project unit bench/frame.bench.tsx
import { act, render, screen } from "@testing-library/react";
import { afterAll, beforeAll, bench, describe } from "vitest";

import { App } from "../src/app/App";
import { frameRenderCount, resetFrameRenderCounts } from "../src/app/shell/renderCounts";
import { IpcClient } from "../src/lib/ipc/client";
import { FakeTransport, ok } from "../src/lib/ipc/fakeTransport";

globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

const databases: Record<string, Record<string, unknown[]>> = {};
for (let i = 0; i < 10_000; i++) {
  const profile = `profile-${i % 7}`;
  const region = ["us-east-1", "eu-west-1"][i % 2] as string;
  ((databases[profile] ??= {})[region] ??= []).push({
    name: `orders_${i}`,
    arn: `arn:aws:dynamodb:${region}:000000000000:table/orders_${i}`,
  });
}
const athenaTables: Record<string, Record<string, unknown[]>> = {};
for (let i = 0; i < 5_000; i++) {
  ((athenaTables[`profile-${i % 3}`] ??= {})["eu-west-1"] ??= []).push({
    id: `athena-${i}`,
    name: `events_${i}`,
    catalogName: "AwsDataCatalog",
    databaseName: `db_${i % 11}`,
  });
}
const stateText = JSON.stringify({ databases, athenaTables, profiles: [{ name: "profile-0" }] });
const transport = new FakeTransport().on("get_app_state", () => ok(stateText));
let updates = 0;

async function settled() {
  for (let i = 0; i < 3; i++) await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
}

beforeAll(async () => {
  render(<App ipc={new IpcClient(transport)} />);
  await screen.findByTestId("title-bar", {}, { timeout: 30_000 });
  await settled();
  resetFrameRenderCounts();
});

afterAll(() => {
  console.log(
    `after ${updates} app_state_updated events with the same state: ` +
      `title bar drawn ${frameRenderCount("title-bar")} times, dock drawn ${frameRenderCount("dock")} times`,
  );
});

describe("frame", () => {
  bench(
    "app_state_updated to settled page (same state)",
    async () => {
      updates++;
      act(() => transport.emit("app_state_updated"));
      await settled();
    },
    { iterations: 20, time: 0 },
  );
});
