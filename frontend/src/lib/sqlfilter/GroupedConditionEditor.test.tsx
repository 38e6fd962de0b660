import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { buildAthenaSql } from "./athena";
import { GroupedConditionEditor } from "./GroupedConditionEditor";
import type { FilterNode } from "./types";

const columns = [
  { name: "id", dataType: "bigint" },
  { name: "name", dataType: "varchar" },
  { name: "tags", dataType: "array<string>" },
];

function Harness({ initial }: { initial: FilterNode | null }) {
  const [where, setWhere] = useState(initial);
  return (
    <>
      <GroupedConditionEditor where={where} columns={columns} onChange={setWhere} />
      <output data-testid="sql">{buildAthenaSql({ columns: [], where, sort: null }, "t").sql}</output>
    </>
  );
}

afterEach(cleanup);

const sql = () => screen.getByTestId("sql").textContent;

describe("GroupedConditionEditor", () => {
  it("builds groups, conditions and connectors into the SQL", () => {
    render(<Harness initial={null} />);
    fireEvent.click(screen.getByText("Add filter group"));
    fireEvent.change(screen.getByLabelText("Condition value"), { target: { value: "5" } });
    expect(sql()).toBe('SELECT *\nFROM "t"\nWHERE "id" = 5');

    fireEvent.click(screen.getByLabelText("Add condition"));
    const rows = screen.getAllByTestId("filter-condition");
    fireEvent.change(within(rows[1]!).getByLabelText("Condition column"), { target: { value: "name" } });
    fireEvent.change(within(rows[1]!).getByLabelText("Filter operator"), { target: { value: "starts_with" } });
    fireEvent.change(within(rows[1]!).getByLabelText("Condition value"), { target: { value: "a_" } });
    fireEvent.click(within(screen.getByTestId("filter-group")).getByText("OR"));
    expect(sql()).toBe(`SELECT *\nFROM "t"\nWHERE ("id" = 5 OR "name" LIKE 'a\\_%' ESCAPE '\\')`);

    fireEvent.click(screen.getByText("Add filter group"));
    fireEvent.change(screen.getAllByTestId("filter-group")[1]!.querySelector("select[aria-label='Filter operator']")!, { target: { value: "in" } });
    fireEvent.change(within(screen.getAllByTestId("filter-group")[1]!).getByLabelText("Condition value"), { target: { value: "1, 2," } });
    fireEvent.click(screen.getByLabelText("Set group connector to OR"));
    expect(sql()).toBe(`SELECT *\nFROM "t"\nWHERE (("id" = 5 OR "name" LIKE 'a\\_%' ESCAPE '\\') OR "id" IN (1, 2))`);

    fireEvent.click(screen.getAllByLabelText("Delete filter group")[0]!);
    expect(sql()).toBe('SELECT *\nFROM "t"\nWHERE "id" IN (1, 2)');
  });

  it("keeps a fitting operator and resets one that does not fit the new column", () => {
    render(<Harness initial={null} />);
    fireEvent.click(screen.getByText("Add filter group"));
    fireEvent.change(screen.getByLabelText("Filter operator"), { target: { value: "is_not_null" } });
    fireEvent.change(screen.getByLabelText("Condition column"), { target: { value: "tags" } });
    expect((screen.getByLabelText("Filter operator") as HTMLSelectElement).value).toBe("is_not_null");
    fireEvent.change(screen.getByLabelText("Condition column"), { target: { value: "id" } });
    fireEvent.change(screen.getByLabelText("Filter operator"), { target: { value: "greater_than" } });
    fireEvent.change(screen.getByLabelText("Condition column"), { target: { value: "tags" } });
    expect((screen.getByLabelText("Filter operator") as HTMLSelectElement).value).toBe("is_null");
    expect(screen.getByLabelText("Remove condition")).toHaveProperty("disabled", true);
  });

  it("says a tree that is no chain of groups cannot be edited", () => {
    const not: FilterNode = { kind: "not", id: "n1", child: { kind: "condition", id: "c1", column: "id", operator: "is_null", valueType: "number", value: "", value2: "", values: [] } };
    render(<Harness initial={not} />);
    expect(screen.getByText("This WHERE clause cannot be edited in Filter mode.")).toBeTruthy();
  });
});
