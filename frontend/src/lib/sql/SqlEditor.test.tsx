import { EditorView } from "@codemirror/view";
import { Text } from "@codemirror/state";
import { act, cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { loadSqlParser, parseDiagnostics } from "./lint";
import { cteNames, tableSchema } from "./schema";
import { AA_TEXT_CONTRAST, contrastRatio } from "../theme/contrast";
import { DARK_SQL, hoverText, SqlEditor } from "./SqlEditor";

// jsdom measures no text; the editor asks for it while drawing.
Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => ({ x: 0, y: 0, width: 0, height: 0, top: 0, left: 0, right: 0, bottom: 0, toJSON: () => ({}) }) as DOMRect;

afterEach(cleanup);

const BROKEN = "select *\nfrom snapshot\nwhere ) = 1";

function viewOf(container: HTMLElement): EditorView {
  const dom = container.querySelector(".cm-editor") as HTMLElement;
  const view = EditorView.findFromDOM(dom);
  if (!view) throw new Error("no editor");
  return view;
}

describe("SQL parser check", () => {
  it("puts a parse error at its line and column, one character long", async () => {
    const parser = await loadSqlParser();
    const doc = Text.of(BROKEN.split("\n"));
    const [diagnostic, ...rest] = parseDiagnostics(parser, doc);
    expect(rest).toEqual([]);
    const line = doc.line(3);
    expect(diagnostic).toMatchObject({ from: line.from + 6, to: line.from + 7, severity: "error" });
    expect(parseDiagnostics(parser, Text.of(["  ", ""]))).toEqual([]);
    expect(parseDiagnostics(parser, Text.of(["select a, count(*) from snapshot group by a limit 10;"]))).toEqual([]);
  });

  it.each([
    ["duckdb", 1],
    ["athena", 0],
  ] as const)("underlines the error in the %s editor %i time(s)", async (dialect, count) => {
    const { container } = render(<SqlEditor value={BROKEN} onChange={() => {}} dialect={dialect} />);
    if (count > 0) {
      await waitFor(() => expect(container.querySelectorAll(".cm-lintRange-error")).toHaveLength(count), { timeout: 10000 });
      expect(container.querySelector(".cm-lintRange-error")!.textContent).toBe(")");
    } else {
      await new Promise((resolve) => setTimeout(resolve, 400));
      expect(container.querySelectorAll(".cm-lintRange-error")).toHaveLength(0);
    }
  });
});

describe("SqlEditor", () => {
  it("runs on Mod-Enter unless read-only", () => {
    const onRun = vi.fn();
    const { container, rerender } = render(<SqlEditor value="select 1" onChange={() => {}} onRun={onRun} dialect="athena" />);
    const press = () =>
      act(() => {
        viewOf(container).contentDOM.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, bubbles: true }));
      });
    press();
    expect(onRun).toHaveBeenCalledTimes(1);
    rerender(<SqlEditor value="select 1" onChange={() => {}} onRun={onRun} dialect="athena" readOnly />);
    press();
    expect(onRun).toHaveBeenCalledTimes(1);
  });

  it("reports edits and takes a new value from outside", () => {
    const onChange = vi.fn();
    const { container, rerender } = render(<SqlEditor value="select 1" onChange={onChange} dialect="dsql" />);
    const view = viewOf(container);
    act(() => view.dispatch({ changes: { from: 8, insert: "0" } }));
    expect(onChange).toHaveBeenLastCalledWith("select 10");
    rerender(<SqlEditor value="select 2" onChange={onChange} dialect="dsql" />);
    expect(view.state.doc.toString()).toBe("select 2");
  });
});

describe("editor completion and hover", () => {
  it.each([
    ["with a as (select 1), b as (select ')' from a) select * from b", ["a", "b"]],
    ["WITH RECURSIVE t(n) AS (select 1 union all select n + 1 from t), \"Q x\" as (select 2) select 1", ["t", "Q x"]],
    ["select * from snapshot", []],
    ["with x as materialized (select 1) select * from x", ["x"]],
  ])("finds the common table expressions of %j", (text, names) => {
    expect(cteNames(text)).toEqual(names);
  });

  it("describes keywords, the table and its columns", () => {
    const columns = [
      { name: "pk", dataType: "VARCHAR", attribute: "pk" },
      { name: "Name_1", dataType: "VARCHAR", attribute: "Name" },
      { name: "price", dataType: "DECIMAL(18,2)", attribute: "price", historyDataType: "VARCHAR" },
    ];
    expect(hoverText("SNAPSHOT", "snapshot", columns)).toBe("Table snapshot");
    expect(hoverText("pk", "snapshot", columns)).toBe("pk: VARCHAR");
    expect(hoverText("name_1", "snapshot", columns)).toBe('Name_1: VARCHAR · attribute "Name"');
    expect(hoverText("price", "snapshot", columns)).toBe("price: DECIMAL(18,2) (VARCHAR in history)");
    expect(hoverText("select", "snapshot", columns)).toBe("Keyword SELECT");
    expect(hoverText("nothing_here", "snapshot", columns)).toBeNull();
  });

  it("completes the history's columns with the types the history gives them", () => {
    const schema = tableSchema("snapshot", [
      { name: "pk", dataType: "VARCHAR", attribute: "pk" },
      { name: "price", dataType: "DECIMAL(18,2)", attribute: "price", historyDataType: "VARCHAR" },
    ]) as Record<string, { label: string; detail?: string }[]>;
    const details = (table: string) => schema[table]!.map((c) => `${c.label}: ${c.detail ?? ""}`);
    expect(details("snapshot")).toEqual(["pk: VARCHAR", "price: DECIMAL(18,2)"]);
    expect(details("history")).toEqual(["pk: VARCHAR", "price: VARCHAR", "snapshot_id: partition"]);
  });
});

describe("dark SQL colours", () => {
  it("keeps every token of the dark SQL editor readable", () => {
    for (const [name, colour] of Object.entries(DARK_SQL.tokens)) {
      expect([name, contrastRatio(colour, DARK_SQL.background) >= AA_TEXT_CONTRAST]).toEqual([name, true]);
    }
  });
});
