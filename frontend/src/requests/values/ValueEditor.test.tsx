import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { createInputErrorRegistry, InputErrorProvider, type InputErrorRegistry } from "./inputErrors";
import { revealField } from "./reveal";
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
  it("puts each field's Remove on its own row's first line, beside its name and before its value", () => {
    setup({ type: "map", value: { a: { type: "string", value: "1" }, b: { type: "map", value: { c: { type: "string", value: "2" } } } } });
    for (const name of ["item.a", "item.b", "item.b.c"]) {
      const rename = screen.getByLabelText(`Rename ${name}`);
      const remove = screen.getByRole("button", { name: `Remove ${name}` });
      expect(remove.parentElement).toBe(rename.parentElement);
      expect(remove.closest(".wexl-map-row")!.getAttribute("aria-label")).toBe(`${name} field`);
      const valueType = screen.getByLabelText(`${name} type`);
      expect(remove.compareDocumentPosition(valueType) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    }
  });

  it("gives a map back its entries after a switch to text and back", () => {
    const { last } = setup({ type: "map", value: { a: { type: "string", value: "1" }, b: { type: "bool", value: true } } });
    fireEvent.change(screen.getByLabelText("item type"), { target: { value: "string" } });
    expect(last()).toEqual({ type: "string", value: "" });
    fireEvent.change(screen.getByLabelText("item type"), { target: { value: "nativeMap" } });
    expect(last()).toEqual({ type: "nativeMap", value: { a: { type: "string", value: "1" }, b: { type: "bool", value: true } } });
  });

  it.each([
    ["integer", "7", { type: "integer", value: "7" }],
    ["decimal", "12345678901234567890123456789012345678", { type: "decimal", value: "12345678901234567890123456789012345678" }],
    ["float", "7.5", { type: "float", value: 7.5 }],
  ] as const)("starts the field of a value switched to %s empty over a 0 placeholder and stores the digits as typed", (type, typed, stored) => {
    const { registry, last } = setup({ type: "map", value: { n: { type: "string", value: "x" } } });
    fireEvent.change(screen.getByLabelText("item.n type"), { target: { value: type } });
    const input = screen.getByLabelText("item.n") as HTMLInputElement;
    expect([input.value, input.placeholder]).toEqual(["", "0"]);
    expect(messages(registry).filter(Boolean)).toEqual([]);
    // The user's key strokes land in the empty input, so the text is the typed digits alone.
    fireEvent.change(input, { target: { value: typed } });
    expect((last() as { value: Record<string, WexlValue> }).value.n).toEqual(stored);
    expect(input.value).toBe(typed);
  });

  it("shows a stored 0 as 0", () => {
    setup({ type: "map", value: { n: { type: "decimal", value: "0" } } });
    expect((screen.getByLabelText("item.n") as HTMLInputElement).value).toBe("0");
  });

  it("refuses a key another entry holds and leaves both entries as they were", () => {
    const { seen } = setup({ type: "map", value: { a: { type: "string", value: "1" }, b: { type: "string", value: "2" } } });
    fireEvent.change(screen.getByLabelText("Rename item.a"), { target: { value: "b" } });
    expect(screen.getByRole("alert").textContent).toBe("This name already exists.");
    expect(seen).toEqual([]);
    fireEvent.keyDown(screen.getByLabelText("Rename item.a"), { key: "Escape" });
    expect((screen.getByLabelText("Rename item.a") as HTMLInputElement).value).toBe("a");
  });

  it("keeps the rename field focused while a name is typed letter by letter", () => {
    const { last } = setup({ type: "map", value: { a: { type: "string", value: "1" }, b: { type: "string", value: "2" } } });
    const input = screen.getByLabelText("Rename item.a") as HTMLInputElement;
    input.focus();
    for (const text of ["ab", "abc"]) {
      fireEvent.change(document.activeElement!, { target: { value: text } });
      expect(document.activeElement).toBe(input);
    }
    expect(Object.keys((last() as { value: object }).value)).toEqual(["abc", "b"]);
  });

  it("adds a field when Enter is pressed in the new field's name, not when the name is taken", () => {
    const { last, seen } = setup({ type: "map", value: { a: { type: "string", value: "1" } } });
    const name = screen.getByLabelText("New item field name") as HTMLInputElement;
    fireEvent.change(name, { target: { value: "a" } });
    fireEvent.keyDown(name, { key: "Enter" });
    expect(seen).toEqual([]);
    fireEvent.change(name, { target: { value: "b" } });
    fireEvent.keyDown(name, { key: "Enter" });
    expect(Object.keys((last() as { value: object }).value)).toEqual(["a", "b"]);
    expect(name.value).toBe("");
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

describe("large maps drawn near the screen", () => {
  // Stands in for the browser's intersection observer: the test says which
  // runs are on screen.
  class Observer {
    static current: Observer | undefined;
    readonly targets = new Set<Element>();
    constructor(readonly callback: (entries: Partial<IntersectionObserverEntry>[]) => void) {
      Observer.current = this;
    }
    observe(target: Element) {
      this.targets.add(target);
    }
    unobserve(target: Element) {
      this.targets.delete(target);
    }
    disconnect() {
      this.targets.clear();
    }
  }
  const runBoxes = () => [...document.querySelectorAll<HTMLElement>(".wexl-map-runs > [data-run]")];
  const onScreen = (...indices: number[]) =>
    act(() =>
      Observer.current!.callback(
        runBoxes().map((target, index) => ({ target, isIntersecting: indices.includes(index), boundingClientRect: { height: 0 } as DOMRectReadOnly })),
      ),
    );
  const drawnRows = () =>
    [...document.querySelectorAll(".wexl-map-row")].map((g) => g.getAttribute("aria-label")!.replace(/^item\.(.*) field$/, "$1"));
  const run = (index: number) => Array.from({ length: MAP_CHUNK }, (_, i) => `k${index * MAP_CHUNK + i}`);

  function mountLarge(runs: number) {
    const entries: Record<string, WexlValue> = {};
    for (let i = 0; i < MAP_CHUNK * runs; i++) entries[`k${i}`] = { type: "string", value: `v${i}` };
    const seen: WexlValue[] = [];
    function Harness() {
      const [value, setValue] = useState<WexlValue>({ type: "map", value: entries });
      return <ValueEditor value={value} label="item" path="item" onChange={(v) => { seen.push(v); setValue(v); }} />;
    }
    render(<Harness />);
    return seen;
  }

  beforeEach(() => vi.stubGlobal("IntersectionObserver", Observer));
  afterEach(() => {
    vi.unstubAllGlobals();
    Observer.current = undefined;
  });

  it("draws the runs on screen, keeps one focus has been in with its unstored text, and the rows beside focus", () => {
    mountLarge(6);
    expect(drawnRows()).toEqual(run(0));
    expect(runBoxes()).toHaveLength(6);
    onScreen(3);
    expect(drawnRows()).toEqual(run(3));
    const rename = screen.getByLabelText(`Rename item.k${3 * MAP_CHUNK + 1}`) as HTMLInputElement;
    act(() => rename.focus());
    fireEvent.change(rename, { target: { value: `k${3 * MAP_CHUNK}` } });
    expect(screen.getByRole("alert").textContent).toBe("This name already exists.");
    // Tab and Shift+Tab have a row to go to on either side.
    expect(drawnRows()).toEqual([...run(2), ...run(3), ...run(4)]);
    onScreen(0);
    expect(drawnRows()).toEqual([...run(0), ...run(2), ...run(3), ...run(4)]);
    expect((screen.getByLabelText(`Rename item.k${3 * MAP_CHUNK + 1}`) as HTMLInputElement).value).toBe(`k${3 * MAP_CHUNK}`);
    expect(screen.getByRole("alert").textContent).toBe("This name already exists.");
  });

  it("edits, removes and undoes in a drawn run while the others keep their place", () => {
    const seen = mountLarge(4);
    onScreen(2);
    const target = `k${2 * MAP_CHUNK + 3}`;
    fireEvent.change(screen.getByLabelText(`item.${target}`), { target: { value: "edited" } });
    fireEvent.click(screen.getByLabelText(`Remove item.k${2 * MAP_CHUNK}`));
    fireEvent.click(screen.getByText(`Undo remove k${2 * MAP_CHUNK}`));
    const last = seen.at(-1)!;
    expect(last.type === "map" && Object.keys(last.value)).toEqual([...run(0), ...run(1), ...run(2), ...run(3)]);
    expect(last.type === "map" && last.value[target]).toEqual({ type: "string", value: "edited" });
    expect(runBoxes().map((box) => box.dataset.drawn)).toEqual(["false", "false", "true", "false"]);
    expect(runBoxes()[0]!.style.height).not.toBe("");
  });

  it("draws the run of a revealed field before the reveal looks for it, and focuses it", async () => {
    mountLarge(5);
    const path = `item.k${4 * MAP_CHUNK + 7}`;
    act(() => revealField(path));
    expect(drawnRows()).toContain(`k${4 * MAP_CHUNK + 7}`);
    await waitFor(() => expect(document.activeElement?.closest(`[data-field-path="${path}"]`)).not.toBeNull());
  });

  it("draws a revealed field's run when the editor mounts in answer to the reveal", async () => {
    const path = `item.k${3 * MAP_CHUNK + 2}`;
    revealField(path);
    mountLarge(4);
    expect(drawnRows()).toContain(`k${3 * MAP_CHUNK + 2}`);
    await waitFor(() => expect(document.activeElement?.closest(`[data-field-path="${path}"]`)).not.toBeNull());
  });
});
