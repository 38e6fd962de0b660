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

  it("filters on the column the field shows, typed and left or picked", () => {
    render(<Harness onApply={() => {}} />);
    const row = () => screen.getByTestId("dsql-filter-row");
    const column = () => within(row()).getByLabelText("Column");
    const predicate = () => JSON.parse(screen.getByTestId("predicate").textContent!);
    // Typed, not picked, and left with Tab: that column.
    fireEvent.focus(column());
    fireEvent.change(column(), { target: { value: "id" } });
    fireEvent.blur(column());
    fireEvent.change(within(row()).getByLabelText("Value"), { target: { value: "5" } });
    expect(predicate()).toEqual(['"id" = $1', ["5"]]);
    // Typed over a picked column and left: never the old column.
    fireEvent.focus(column());
    fireEvent.change(column(), { target: { value: "name" } });
    fireEvent.blur(column());
    expect(predicate()).toEqual(['"name" = $1', [""]]);
    // Any other text is refused, the field marked; only a column with no
    // known columns at all is offered as typed.
    fireEvent.focus(column());
    fireEvent.change(column(), { target: { value: "Name" } });
    expect(screen.queryByText("Use Name as typed")).toBeNull();
    fireEvent.blur(column());
    fireEvent.change(within(row()).getByLabelText("Value"), { target: { value: "b" } });
    expect(column().getAttribute("aria-invalid")).toBe("true");
    expect(within(row()).getByRole("alert").textContent).toBe('No column named "Name". Choose a column from the list.');
    expect(predicate()[1]).toEqual([]);
    // Emptied with a value left in the row: refused, not left out.
    fireEvent.focus(column());
    fireEvent.change(column(), { target: { value: "" } });
    fireEvent.blur(column());
    fireEvent.change(within(row()).getByLabelText("Value"), { target: { value: "7" } });
    expect(within(row()).getByRole("alert").textContent).toBe("Choose a column from the list.");
    expect(column().getAttribute("aria-invalid")).toBe("true");
  });
});
