import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { WILDCARD_MESSAGE } from "../filter/expression";
import type { FilterCondition, FilterExpression, QueryParams, ScanParams, TableSchema } from "../../lib/ipc/types/tables";
import { FilterBuilder } from "./FilterBuilder";
import { QueryForm } from "./QueryForm";
import { ScanForm } from "./ScanForm";

const schema: TableSchema = {
  pk: { name: "pk", kind: "S" },
  sk: { name: "sk", kind: "S" },
  indexes: [{ name: "byCount", pk: { name: "count", kind: "N" }, sk: { name: "at", kind: "S" } }],
};
const start: QueryParams = { pk: { type: "string", value: "" }, indexName: "base-table" };

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const attribute = (index = 0) => screen.getAllByPlaceholderText("Attribute name")[index] as HTMLInputElement;

describe("scan form", () => {
  it("submits once for changes within 500 ms, with the last parameters", () => {
    const onSubmit = vi.fn<(params: ScanParams) => void>();
    render(<ScanForm schema={schema} scanParams={null} filterOpen learnedPaths={[]} onSubmit={onSubmit} />);
    for (const text of ["a", "ab", "abc"]) {
      fireEvent.change(attribute(), { target: { value: text } });
      act(() => vi.advanceTimersByTime(150));
    }
    fireEvent.change(screen.getByPlaceholderText("Value"), { target: { value: "x" } });
    act(() => vi.advanceTimersByTime(499));
    expect(onSubmit).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(onSubmit).toHaveBeenCalledTimes(1);
    expect(onSubmit.mock.calls[0]?.[0].filterExpression).toEqual({
      expression: "#attr0 = :val0",
      expressionAttributeNames: { "#attr0": "abc" },
      expressionAttributeValues: { ":val0": { type: "string", value: "x" } },
    });
  });

  it("does not submit while a row holds a wildcard, nor again for its own parameters", () => {
    const onSubmit = vi.fn<(params: ScanParams) => void>();
    const { rerender } = render(<ScanForm schema={schema} scanParams={null} filterOpen learnedPaths={[]} onSubmit={onSubmit} />);
    fireEvent.change(attribute(), { target: { value: "list[].name" } });
    act(() => vi.advanceTimersByTime(2000));
    expect(onSubmit).not.toHaveBeenCalled();
    expect(screen.getByRole("alert").textContent).toBe(WILDCARD_MESSAGE);

    fireEvent.change(attribute(), { target: { value: "list[0].name" } });
    act(() => vi.advanceTimersByTime(500));
    expect(onSubmit).toHaveBeenCalledTimes(1);
    rerender(<ScanForm schema={schema} scanParams={onSubmit.mock.calls[0]?.[0] ?? null} filterOpen learnedPaths={[]} onSubmit={onSubmit} />);
    act(() => vi.advanceTimersByTime(2000));
    expect(onSubmit).toHaveBeenCalledTimes(1);
  });
});

describe("query form", () => {
  const renderQuery = (params: QueryParams = start, onSubmit = vi.fn<(params: QueryParams, changed: boolean) => void>()) => {
    const view = render(<QueryForm schema={schema} queryParams={params} filterOpen learnedPaths={[]} isLoading={false} onSubmit={onSubmit} />);
    return { ...view, onSubmit };
  };
  const run = () => fireEvent.click(screen.getByRole("button", { name: "Run Query" }));

  it("picks equals for a typed sort key and submits normalised parameters", () => {
    const { onSubmit } = renderQuery();
    fireEvent.change(screen.getByPlaceholderText("Enter pk"), { target: { value: "12345678901234567890123456789012345678" } });
    fireEvent.change(screen.getByPlaceholderText("Enter sk"), { target: { value: "2024" } });
    expect((screen.getByRole("combobox", { name: "Operation" }) as HTMLSelectElement).value).toBe("equals");
    run();
    expect(onSubmit).toHaveBeenCalledWith(
      {
        pk: { type: "string", value: "12345678901234567890123456789012345678" },
        indexName: "base-table",
        sk: { type: "string", value: "2024" },
        skOperation: "equals",
        scanIndexForward: true,
        filterConditions: [{ attribute: "", operator: "equals", value: { type: "string", value: "" }, enabled: true }],
      },
      true,
    );
  });

  it("resets the keys for another index and keeps the order", () => {
    const { onSubmit } = renderQuery({ ...start, pk: { type: "string", value: "p" }, sk: { type: "string", value: "s" }, scanIndexForward: false });
    fireEvent.change(screen.getByRole("combobox", { name: "Use Index" }), { target: { value: "byCount" } });
    expect((screen.getByPlaceholderText("Enter count") as HTMLInputElement).value).toBe("");
    expect((screen.getByPlaceholderText("Enter at") as HTMLInputElement).value).toBe("");
    fireEvent.change(screen.getByPlaceholderText("Enter count"), { target: { value: "007" } });
    run();
    const sent = onSubmit.mock.calls[0]?.[0];
    expect(sent).toMatchObject({ indexName: "byCount", pk: { type: "number", value: "007" }, scanIndexForward: false });
    expect(sent?.sk).toBeUndefined();
  });

  it("offers begins_with only on a string or binary sort key", () => {
    const scored: TableSchema = { ...schema, indexes: [{ name: "byScore", pk: { name: "user", kind: "S" }, sk: { name: "score", kind: "N" } }] };
    const onSubmit = vi.fn<(params: QueryParams, changed: boolean) => void>();
    const operations = () => [...(screen.getByRole("combobox", { name: "Operation" }) as HTMLSelectElement).options].map((option) => option.value).filter(Boolean);
    render(<QueryForm schema={scored} queryParams={start} filterOpen learnedPaths={[]} isLoading={false} onSubmit={onSubmit} />);
    expect(operations()).toContain("begins_with");
    fireEvent.change(screen.getByRole("combobox", { name: "Use Index" }), { target: { value: "byScore" } });
    expect(operations()).toEqual(["equals", "between", "greater_than", "less_than", "greater_than_equals", "less_than_equals"]);
    cleanup();

    // A begins_with kept from before on a number key is sent as equals, which DynamoDB accepts.
    const kept: QueryParams = { indexName: "byScore", pk: { type: "string", value: "u7" }, sk: { type: "number", value: "12" }, skOperation: "begins_with" };
    render(<QueryForm schema={scored} queryParams={kept} filterOpen learnedPaths={[]} isLoading={false} onSubmit={onSubmit} />);
    expect((screen.getByRole("combobox", { name: "Operation" }) as HTMLSelectElement).value).toBe("equals");
    run();
    expect(onSubmit.mock.calls[0]?.[0]).toMatchObject({ indexName: "byScore", sk: { type: "number", value: "12" }, skOperation: "equals" });
  });

  it("blocks Run Query while a row holds a wildcard", () => {
    renderQuery();
    fireEvent.change(attribute(), { target: { value: "a[]" } });
    expect((screen.getByRole("button", { name: "Run Query" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole("alert").textContent).toBe(WILDCARD_MESSAGE);
  });

  it("takes new tab parameters but not its own submission back", () => {
    const { onSubmit, rerender } = renderQuery();
    const pk = () => screen.getByPlaceholderText("Enter pk") as HTMLInputElement;
    fireEvent.change(pk(), { target: { value: "a" } });
    run();
    fireEvent.change(pk(), { target: { value: "ab" } });
    const submitted = onSubmit.mock.calls[0]?.[0] as QueryParams;
    const again = (params: QueryParams) =>
      rerender(<QueryForm schema={schema} queryParams={params} filterOpen learnedPaths={[]} isLoading={false} onSubmit={onSubmit} />);
    again({ ...submitted });
    expect(pk().value).toBe("ab");
    again({ ...start, pk: { type: "string", value: "z" } });
    expect(pk().value).toBe("z");
  });
});

describe("filter builder", () => {
  it("splits the typed list of in and reports its expression", () => {
    let rows: FilterCondition[] = [{ attribute: "c", operator: "in", value: { type: "string", value: "" }, enabled: true }];
    let expression: FilterExpression | undefined;
    const onChange = (next: FilterCondition[], built: FilterExpression | undefined) => {
      rows = next;
      expression = built;
      view.rerender(<FilterBuilder mode="scan" suggestions={[]} validationMessage={null} rows={rows} onChange={onChange} />);
    };
    const view = render(<FilterBuilder mode="scan" suggestions={[]} validationMessage={null} rows={rows} onChange={onChange} />);
    fireEvent.change(screen.getByPlaceholderText("Comma-separated values"), { target: { value: "a, ,b" } });
    expect(expression?.expression).toBe("#attr0 IN (:val0_0, :val0_1)");
    expect(rows[0]?.values).toEqual([
      { type: "string", value: "a" },
      { type: "string", value: "b" },
    ]);
    // Adding a row after it; the only-row remove button was disabled.
    fireEvent.click(screen.getByRole("button", { name: "Add condition" }));
    expect(rows).toHaveLength(2);
    expect(screen.getAllByRole("button", { name: "Remove condition" }).every((button) => !(button as HTMLButtonElement).disabled)).toBe(true);
  });

  it("offers learned paths with the typed list index", () => {
    render(<FilterBuilder mode="scan" suggestions={["list[].name"]} validationMessage={null} rows={[{ attribute: "list[3", operator: "equals", value: { type: "string", value: "" }, enabled: true }]} onChange={() => {}} />);
    fireEvent.focus(attribute());
    const list = screen.getByRole("listbox");
    expect(Array.from(list.querySelectorAll("[role=option]"), (option) => option.textContent)).toEqual(["list[3].name"]);
  });
});
