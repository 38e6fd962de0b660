import { afterEach, expect, it, vi } from "vitest";

import { FakeTransport, err, ok } from "../lib/ipc/fakeTransport";
import { installTestHooks, recordOpenedUrls } from "./testHooks";

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__CORVABEL_TEST__;
});

it("under automation, notes the addresses the shell accepted to open", async () => {
  vi.stubGlobal("navigator", { ...navigator, webdriver: true });
  installTestHooks();
  const transport = new FakeTransport().on("plugin:shell|open", (args) =>
    (args as { path: string }).path.startsWith("https:") ? ok("null") : err('"only http, https and mailto links may be opened"'),
  );
  const recording = recordOpenedUrls(transport);
  await recording.invoke("plugin:shell|open", '{"path":"https://signin.example/a"}');
  await recording.invoke("plugin:shell|open", '{"path":"file:///etc/passwd"}');
  await recording.invoke("list_aws_profiles", "{}");
  expect(window.__CORVABEL_TEST__?.openedUrls()).toEqual(["https://signin.example/a"]);
});

it("in a user's window the transport is left as it is", () => {
  installTestHooks();
  const transport = new FakeTransport();
  expect(window.__CORVABEL_TEST__).toBeUndefined();
  expect(recordOpenedUrls(transport)).toBe(transport);
});
