import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";

import { markFirstFrame } from "./firstFrame";
import { lazyScreen } from "./lazyScreen";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  performance.clearMarks();
});

function Greeting({ who }: { who: string }) {
  return <p>Hello {who}</p>;
}

// A load the test settles by hand.
function deferredLoad() {
  const settle: { resolve: (c: typeof Greeting) => void; reject: (e: Error) => void }[] = [];
  const load = vi.fn(
    () =>
      new Promise<typeof Greeting>((resolve, reject) => {
        settle.push({ resolve, reject });
      }),
  );
  return { load, settle };
}

it("loads the code on first draw, once for every mount, and draws later mounts at once", async () => {
  const { load, settle } = deferredLoad();
  const Screen = lazyScreen("Greeting", load);
  expect(load).not.toHaveBeenCalled();

  const first = render(
    <>
      <Screen who="first" />
      <Screen who="second" />
    </>,
  );
  expect(screen.getAllByTestId("screen-loading")).toHaveLength(2);
  expect(screen.getAllByTestId("screen-loading")[0]!.textContent).toBe("Loading Greeting…");
  await act(async () => settle[0]!.resolve(Greeting));
  expect(screen.getByText("Hello first")).toBeTruthy();
  expect(screen.getByText("Hello second")).toBeTruthy();
  first.unmount();

  // Already loaded: the first draw shows the screen, without a loading line.
  render(<Screen who="again" />);
  expect(screen.getByText("Hello again")).toBeTruthy();
  expect(load).toHaveBeenCalledTimes(1);
});

it("preload fetches the code before the first draw", async () => {
  const { load, settle } = deferredLoad();
  const Screen = lazyScreen("Greeting", load, { fallback: null });
  const preloaded = Screen.preload();
  settle[0]!.resolve(Greeting);
  await preloaded;
  render(<Screen who="early" />);
  expect(screen.getByText("Hello early")).toBeTruthy();
  expect(load).toHaveBeenCalledTimes(1);
});

it("reports a failed load and loads again on Try again", async () => {
  const { load, settle } = deferredLoad();
  const Screen = lazyScreen("Greeting", load, { fallback: <p>wait</p> });
  render(<Screen who="you" />);
  expect(screen.getByText("wait")).toBeTruthy();
  await act(async () => settle[0]!.reject(new Error("chunk missing")));
  expect(screen.getByTestId("screen-load-failed").textContent).toContain("Greeting could not be loaded: chunk missing");

  fireEvent.click(screen.getByText("Try again"));
  expect(load).toHaveBeenCalledTimes(2);
  expect(screen.getByText("wait")).toBeTruthy();
  await act(async () => settle[1]!.resolve(Greeting));
  expect(screen.getByText("Hello you")).toBeTruthy();
});

it.each([
  ["drawn", (s: ReturnType<typeof deferredLoad>["settle"]) => s[0]!.resolve(Greeting), "Hello first"],
  ["failed", (s: ReturnType<typeof deferredLoad>["settle"]) => s[0]!.reject(new Error("chunk missing")), "Greeting could not be loaded: chunk missing"],
])("holds the window's first frame back until a screen loading at start is %s", async (_outcome, settleLoad, shown) => {
  const frames: FrameRequestCallback[] = [];
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
  const nextFrame = () => frames.splice(0).forEach((callback) => callback(0));
  const marked = () => performance.getEntriesByName("corvabel:first-frame").length > 0;
  const { load, settle } = deferredLoad();
  const Screen = lazyScreen("Greeting", load);

  render(<Screen who="first" />);
  markFirstFrame();
  nextFrame();
  expect(marked()).toBe(false);

  await act(async () => settleLoad(settle));
  expect(screen.getByText(shown, { exact: false })).toBeTruthy();
  // The mark is the frame that shows it, after it has drawn.
  expect(marked()).toBe(false);
  nextFrame();
  expect(marked()).toBe(true);
});
