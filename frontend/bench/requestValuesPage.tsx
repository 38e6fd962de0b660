// The page side of bench/request-values/run.mjs: bundled on its own and
// injected into the real window, it mounts the typed value editor over a map
// of 5,000 entries, or a plain textarea of the same value as tagged JSON,
// over the application's page, and times every key press from its keydown
// to the frame after the change was drawn.
import { useState } from "react";
import { createRoot, type Root } from "react-dom/client";

import { taggedJsonText } from "../src/requests/values/taggedJson";
import type { ValueMap, WexlValue } from "../src/requests/values/types";
import { ValueEditor } from "../src/requests/values/ValueEditor";

export const ENTRIES = 5_000;

function mapValue(count = ENTRIES): WexlValue {
  const entries: ValueMap = {};
  for (let i = 0; i < count; i++) {
    entries[`attribute_${i}`] = i % 3 === 0 ? { type: "decimal", value: `${i}.25` } : { type: "string", value: `value ${i}` };
  }
  return { type: "map", value: entries };
}

function MapPage({ start }: { start: WexlValue }) {
  const [value, setValue] = useState(start);
  return <ValueEditor value={value} label="item" path="item" onChange={setValue} />;
}

const nextFrame = () =>
  new Promise<number>((resolve) => requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0)));

let host: HTMLDivElement | null = null;
let root: Root | null = null;
let pending: number | null = null;
const latencies: number[] = [];
const handling: number[] = [];

// keydown (capture, before anything handles it) to the frame after it, and
// to the first task after the key's events and React's commit (the work the
// key costs, without waiting for the frame).
function onKeyDown() {
  const started = performance.now();
  pending = started;
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    handling.push(performance.now() - started);
    channel.port1.close();
  };
  channel.port2.postMessage(0);
  void nextFrame().then((end) => {
    latencies.push(end - started);
    if (pending === started) pending = null;
  });
}

function freshHost(): HTMLDivElement {
  unmount();
  host = document.createElement("div");
  host.setAttribute("data-bench", "request-values");
  host.style.cssText = "position:fixed;inset:0;z-index:99999;overflow:auto;background:#fff;color:#000;padding:8px";
  document.body.appendChild(host);
  host.addEventListener("keydown", onKeyDown, true);
  latencies.length = 0;
  handling.length = 0;
  return host;
}

export function unmount() {
  root?.unmount();
  root = null;
  host?.remove();
  host = null;
}

// Mounts the map editor; resolves with the time to its first frame.
export async function mountMap(count = ENTRIES): Promise<number> {
  const start = mapValue(count);
  const target = freshHost();
  const t0 = performance.now();
  root = createRoot(target);
  root.render(<MapPage start={start} />);
  await new Promise<void>((resolve) => {
    const check = () => (target.querySelector(".wexl-map-row") ? resolve() : requestAnimationFrame(check));
    check();
  });
  return (await nextFrame()) - t0;
}

// Mounts a plain textarea of the same value; the caret goes right after
// "value 2500" so typing changes the same entry.
export async function mountTextarea(): Promise<number> {
  const text = taggedJsonText(mapValue(), 2);
  const target = freshHost();
  const t0 = performance.now();
  const area = document.createElement("textarea");
  area.setAttribute("aria-label", "json");
  area.style.cssText = "width:100%;height:90vh";
  area.value = text;
  target.appendChild(area);
  const at = text.indexOf('"value 2500"') + '"value 2500'.length;
  area.focus();
  area.setSelectionRange(at, at);
  return (await nextFrame()) - t0;
}

// Every key timed so far, once the last one's frame has come.
export async function figures(): Promise<{ frame: number[]; handling: number[] }> {
  while (pending !== null) await nextFrame();
  return { frame: [...latencies], handling: [...handling] };
}

export function settled(): boolean {
  return pending === null;
}
