import { act, cleanup, render } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";

import { SqlRetryRegistryProvider, useSqlRetryRegistry, type SqlRetryHandle, type SqlRetryRegistryValue } from "./SqlRetryRegistry";

afterEach(cleanup);

it("keeps one handle per tab: a newer one replaces the older, whose unregister then does nothing", () => {
  let registry: SqlRetryRegistryValue | null = null;
  function Probe() {
    registry = useSqlRetryRegistry();
    return null;
  }
  render(
    <SqlRetryRegistryProvider>
      <Probe />
    </SqlRetryRegistryProvider>,
  );
  const handle = (sourceId: string): SqlRetryHandle => ({
    tabId: "tab-1",
    sourceType: "athena",
    sourceId,
    canRetry: true,
    retry: async () => true,
  });
  const first = handle("a");
  const second = handle("b");
  let unregisterFirst = () => {};
  let unregisterSecond = () => {};
  act(() => void (unregisterFirst = registry!.registerSqlRetryHandle(first)));
  act(() => void (unregisterSecond = registry!.registerSqlRetryHandle(second)));
  expect(registry!.handleFor("tab-1")).toBe(second);
  act(() => unregisterFirst());
  expect(registry!.handleFor("tab-1")).toBe(second);
  act(() => unregisterSecond());
  expect(registry!.handleFor("tab-1")).toBeNull();
});
