import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { dsqlTablePredicate } from "./dsql";
import { FlatConditionEditor } from "./FlatConditionEditor";
import type { FilterNode } from "./types";

const columns = [
  { name: "id", typeName: "integer" },
  { name: "flag", typeName: "boolean" },
  { name: "name", typeName: "text" },
];

function Harness({ onApply }: { onApply: () => void }) {
  const [where, setWhere] = useState<FilterNode | null>(null);
  const predicate = dsqlTablePredicate(where, columns.map((c) => c.name));
  return (
    <>
      <FlatConditionEditor where={where} columns={columns} conditionErrors={predicate.conditionErrors} onChange={setWhere} onApply={onApply} />
      <output data-testid="predicate">{JSON.stringify([predicate.predicate, predicate.params])}</output>
      <output data-testid="tree">{JSON.stringify(where)}</output>
    </>
  );
}

afterEach(cleanup);

function pickColumn(row: HTMLElement, name: string) {
  const input = within(row).getByLabelText("Column");
  fireEvent.focus(input);
  fireEvent.change(input, { target: { value: name } });
  fireEvent.keyDown(input, { key: "Enter" });
}

describe("FlatConditionEditor", () => {
  it("edits a flat AND list, shows errors under their row and applies on Enter", () => {
    const onApply = vi.fn();
    render(<Harness onApply={onApply} />);
    const first = screen.getByTestId("dsql-filter-row");
    expect(within(first).getByLabelText("Remove filter")).toHaveProperty("disabled", true);
    // The column box says what it holds before anything is chosen.
    expect(within(first).getByPlaceholderText("Column")).toBeTruthy();
    pickColumn(first, "id");
    fireEvent.change(within(first).getByLabelText("Value"), { target: { value: "5" } });
    fireEvent.click(within(first).getByLabelText("Add a filter below"));
    const second = screen.getAllByTestId("dsql-filter-row")[1]!;
    pickColumn(second, "flag");
    fireEvent.change(within(second).getByLabelText("Value"), { target: { value: "yes" } });
    expect(within(screen.getAllByTestId("dsql-filter-row")[1]!).getByRole("alert").textContent).toBe("Enter true or false for flag.");
    fireEvent.change(within(screen.getAllByTestId("dsql-filter-row")[1]!).getByLabelText("Value"), { target: { value: "TRUE" } });
    expect(screen.getByTestId("predicate").textContent).toBe(JSON.stringify(['("id" = $1 AND "flag" = $2)', ["5", "true"]]));
    expect(JSON.parse(screen.getByTestId("tree").textContent!)).toMatchObject({ kind: "group", id: "g1", operator: "and" });

    fireEvent.click(within(screen.getAllByTestId("dsql-filter-row")[1]!).getByLabelText("Use this filter"));
    expect(screen.getByTestId("predicate").textContent).toBe(JSON.stringify(['"id" = $1', ["5"]]));
    fireEvent.keyDown(within(screen.getAllByTestId("dsql-filter-row")[0]!).getByLabelText("Value"), { key: "Enter" });
    expect(onApply).toHaveBeenCalledTimes(1);
  });

  it("offers a name that is no column as typed, and reports it", () => {
    render(<Harness onApply={() => {}} />);
    const row = screen.getByTestId("dsql-filter-row");
    const input = within(row).getByLabelText("Column");
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: "ghost" } });
    const option = screen.getByText("Use ghost as typed");
    expect(option.nextSibling?.textContent).toBe("not in schema");
    fireEvent.mouseDown(option.parentElement!);
    fireEvent.change(within(screen.getByTestId("dsql-filter-row")).getByLabelText("Operator"), { target: { value: "is_null" } });
    expect(within(screen.getByTestId("dsql-filter-row")).getByRole("alert").textContent).toBe('No column named "ghost".');
  });
});
