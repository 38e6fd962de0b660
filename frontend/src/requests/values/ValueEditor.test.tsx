import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";

import { createInputErrorRegistry, InputErrorProvider, type InputErrorRegistry } from "./inputErrors";
import type { WexlValue } from "./types";
import { chunkEntries, MAP_CHUNK, ValueEditor } from "./ValueEditor";

afterEach(cleanup);

function Harness({ initial, registry, seen }: { initial: WexlValue; registry: InputErrorRegistry; seen: WexlValue[] }) {
  const [value, setValue] = useState(initial);
  return (
    <InputErrorProvider value={registry}>
      <ValueEditor
        value={value}
        label="item"
        path="operations[0].fields.item"
        onChange={(next) => {
          seen.push(next);
          setValue(next);
        }}
      />
    </InputErrorProvider>
  );
}

function setup(initial: WexlValue) {
  const registry = createInputErrorRegistry();
  const seen: WexlValue[] = [];
  render(<Harness initial={initial} registry={registry} seen={seen} />);
  return { registry, seen, last: () => seen.at(-1) };
}

const messages = (registry: InputErrorRegistry) => [...registry.entries().values()].map((e) => e.message);

describe("value editor", () => {
  it("gives a map back its entries after a switch to text and back", () => {
    const { last } = setup({ type: "map", value: { a: { type: "string", value: "1" }, b: { type: "bool", value: true } } });
    fireEvent.change(screen.getByLabelText("item type"), { target: { value: "string" } });
    expect(last()).toEqual({ type: "string", value: "" });
    fireEvent.change(screen.getByLabelText("item type"), { target: { value: "nativeMap" } });
    expect(last()).toEqual({ type: "nativeMap", value: { a: { type: "string", value: "1" }, b: { type: "bool", value: true } } });
  });

  it("refuses a key another entry holds and leaves both entries as they were", () => {
    const { seen } = setup({ type: "map", value: { a: { type: "string", value: "1" }, b: { type: "string", value: "2" } } });
    fireEvent.change(screen.getByLabelText("Rename item.a"), { target: { value: "b" } });
    expect(screen.getByRole("alert").textContent).toBe("This name already exists.");
    expect(seen).toEqual([]);
    fireEvent.keyDown(screen.getByLabelText("Rename item.a"), { key: "Escape" });
    expect((screen.getByLabelText("Rename item.a") as HTMLInputElement).value).toBe("a");
  });

  it("puts a removed entry back at its place", () => {
    const { last } = setup({ type: "map", value: { a: { type: "string", value: "1" }, b: { type: "string", value: "2" }, c: { type: "string", value: "3" } } });
    fireEvent.click(screen.getByLabelText("Remove item.b"));
    expect(Object.keys((last() as { value: object }).value)).toEqual(["a", "c"]);
    fireEvent.click(screen.getByText("Undo remove b"));
    expect(Object.keys((last() as { value: object }).value)).toEqual(["a", "b", "c"]);
  });

  it("keeps an invalid integer in its input, unchanged in the value, as an input error", () => {
    const { seen, registry } = setup({ type: "integer", value: "5" });
    const input = screen.getByLabelText("item") as HTMLInputElement;
    fireEvent.change(input, { target: { value: "9223372036854775808" } });
    expect(input.value).toBe("9223372036854775808");
    expect(seen).toEqual([]);
    expect(messages(registry)).toEqual(["Use a signed 64-bit integer."]);
    fireEvent.change(input, { target: { value: "-9223372036854775808" } });
    expect(seen).toEqual([{ type: "integer", value: "-9223372036854775808" }]);
    expect(registry.hasErrors()).toBe(false);
  });

  it("registers duplicate and empty number sets, comparing members as numbers", () => {
    const { registry, last } = setup({ type: "numberSet", value: ["1", "2"] });
    expect(registry.hasErrors()).toBe(false);
    fireEvent.change(screen.getByLabelText("item member 2"), { target: { value: "1.0" } });
    expect(last()).toEqual({ type: "numberSet", value: ["1", "1.0"] });
    expect(messages(registry)).toEqual(["Set members must be distinct."]);
    fireEvent.click(screen.getByLabelText("Remove item member 2"));
    fireEvent.click(screen.getByLabelText("Remove item member 1"));
    expect(messages(registry)).toEqual(["Add at least one set member."]);
  });

  it("stores base64 as bytes and keeps text that is not standard base64", () => {
    const { seen, registry } = setup({ type: "binary", value: [1] });
    fireEvent.change(screen.getByLabelText("item"), { target: { value: "AB==" } });
    expect(seen).toEqual([]);
    expect(messages(registry)).toEqual(["Enter standard base64 text."]);
    fireEvent.change(screen.getByLabelText("item"), { target: { value: "/w==" } });
    expect(seen).toEqual([{ type: "binary", value: [255] }]);
  });

  it("notes a lone reserved key of a map, not of a native map", () => {
    setup({ type: "map", value: { N: { type: "string", value: "1" } } });
    expect(screen.getByRole("note").textContent).toContain("typed notation");
    fireEvent.change(screen.getByLabelText("item type"), { target: { value: "nativeMap" } });
    expect(screen.queryByRole("note")).toBeNull();
  });

  it("moves, duplicates and restores list entries with summaries", () => {
    const { last } = setup({ type: "list", value: [{ type: "string", value: "a" }, { type: "map", value: { action: { type: "string", value: "condition-check" } } }] });
    expect(screen.getByText("Condition Check")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Move item 2 up"));
    expect((last() as { value: WexlValue[] }).value[0]?.type).toBe("map");
    fireEvent.click(screen.getByLabelText("Duplicate item 1"));
    expect((last() as { value: WexlValue[] }).value).toHaveLength(3);
    fireEvent.click(screen.getByLabelText("Remove item 3"));
    fireEvent.click(screen.getByText("Undo remove entry 3"));
    expect((last() as { value: WexlValue[] }).value).toHaveLength(3);
    fireEvent.click(screen.getByText("Add item"));
    expect((last() as { value: WexlValue[] }).value[3]).toEqual({ type: "string", value: "" });
  });
});

describe("map runs", () => {
  const entries = (keys: string[]) => keys.map((k) => [k, { type: "string", value: k }] as [string, WexlValue]);
  const ids = (keys: string[], assigned: Map<string, number>, next: { value: number }) =>
    chunkEntries(entries(keys), assigned, next).map((run) => `${run.id}:${run.entries.map(([k]) => k).join("")}`);

  it("keeps each key in its run while others come and go, and keeps the map's order", () => {
    const assigned = new Map<string, number>();
    const next = { value: 0 };
    const keys = Array.from({ length: MAP_CHUNK * 2 }, (_, i) => `k${i}`);
    const first = chunkEntries(entries(keys), assigned, next);
    expect(first.map((r) => r.entries.length)).toEqual([MAP_CHUNK, MAP_CHUNK]);
    // Removing the first key leaves the second run's rows where they were.
    const after = chunkEntries(entries(keys.slice(1)), assigned, next);
    expect(after.map((r) => r.id)).toEqual(first.map((r) => r.id));
    expect(after[1]!.entries).toEqual(first[1]!.entries);
    expect(after.flatMap((r) => r.entries.map(([k]) => k))).toEqual(keys.slice(1));
  });

  it("follows an order changed from outside", () => {
    const assigned = new Map<string, number>();
    const next = { value: 0 };
    const keys = Array.from({ length: MAP_CHUNK * 3 }, (_, i) => `k${i}`);
    chunkEntries(entries(keys), assigned, next);
    const reversed = [...keys].reverse();
    const runs = chunkEntries(entries(reversed), assigned, next);
    expect(runs.flatMap((r) => r.entries.map(([k]) => k))).toEqual(reversed);
    expect(new Set(runs.map((r) => r.id)).size).toBe(runs.length);
    expect(ids(["a"], new Map(), { value: 7 })).toEqual(["7:a"]);
  });
});

describe("large maps", () => {
  it("edits one entry of a map larger than a run, and renames and removes others", () => {
    const entries: Record<string, WexlValue> = {};
    for (let i = 0; i < MAP_CHUNK * 3; i++) entries[`k${i}`] = { type: "string", value: `v${i}` };
    const seen: WexlValue[] = [];
    function Harness() {
      const [value, setValue] = useState<WexlValue>({ type: "map", value: entries });
      return <ValueEditor value={value} label="item" path="item" onChange={(v) => { seen.push(v); setValue(v); }} />;
    }
    render(<Harness />);
    const target = `k${MAP_CHUNK + 5}`;
    fireEvent.change(screen.getByLabelText(`item.${target}`), { target: { value: "edited" } });
    fireEvent.change(screen.getByLabelText(`item.${target}`), { target: { value: "edited twice" } });
    expect((screen.getByLabelText(`item.${target}`) as HTMLInputElement).value).toBe("edited twice");
    fireEvent.click(screen.getByLabelText("Remove item.k0"));
    fireEvent.change(screen.getByLabelText(`Rename item.k${MAP_CHUNK * 2}`), { target: { value: "renamed" } });
    const last = seen.at(-1)!;
    expect(last.type === "map" && Object.keys(last.value)).toEqual(Object.keys(entries).slice(1).map((k) => (k === `k${MAP_CHUNK * 2}` ? "renamed" : k)));
    expect(last.type === "map" && last.value[target]).toEqual({ type: "string", value: "edited twice" });
    expect(screen.getAllByRole("group").map((g) => g.getAttribute("aria-label"))).toEqual(
      Object.keys(last.type === "map" ? last.value : {}).map((k) => `item.${k} field`),
    );
  });
});
