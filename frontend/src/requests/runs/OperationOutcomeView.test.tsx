import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { LosslessNumber } from "../../lib/ipc/json";

import { toOutcome } from "./model";
import { ErrorGroup, OperationOutcomeView } from "./OperationOutcomeView";

afterEach(cleanup);

const s = (value: string) => ({ type: "string", value });
const i = (value: string) => ({ type: "integer", value });
const b = (value: boolean) => ({ type: "bool", value });
const nul = { type: "null", value: null };
const nm = (value: Record<string, unknown>) => ({ type: "nativeMap", value });
const l = (value: unknown[]) => ({ type: "list", value });

function show(type: string, result: unknown) {
  render(<OperationOutcomeView outcome={toOutcome({ name: "Op", type, status: "success", result })} expanded onToggle={() => {}} />);
}

const headers = (table: HTMLElement) => within(table).getAllByRole("columnheader").map((th) => th.textContent);
const firstRow = (table: HTMLElement) => within(table).getAllByRole("row")[1]!.querySelectorAll("td");

describe("DSQL result views", () => {
  it("lists schemas and tables under their own column names", () => {
    show("dsql.listSchemas", nm({ count: i("2"), schemas: l([nm({ name: s("public") }), nm({ name: s("app") })]) }));
    expect(headers(screen.getByRole("table", { name: "Schemas" }))).toEqual(["Name"]);
    cleanup();
    show(
      "dsql.listTables",
      nm({ count: i("1"), tables: l([nm({ comment: nul, estimatedRows: i("12"), kind: s("view"), name: s("v"), schema: s("app") })]) }),
    );
    const table = screen.getByRole("table", { name: "Tables" });
    expect(headers(table)).toEqual(["Schema", "Name", "Kind", "Estimated rows", "Comment"]);
    expect([...firstRow(table)].map((td) => td.textContent)).toEqual(["app", "v", "view", "12", "null"]);
  });

  it("describes a table: heading, its other fields, columns, and indexes and foreign keys only when there are any", () => {
    const column = nm({
      baseType: nul, comment: nul, default: s("now()"), generated: nul, identity: nul, name: s("created"), nullable: b(false), typeName: s("timestamptz"),
    });
    const described = (indexes: unknown[], foreignKeys: unknown[]) =>
      nm({
        table: nm({
          columns: l([column]), comment: nul, estimatedRows: i("3"), foreignKeys: l(foreignKeys), indexes: l(indexes),
          kind: s("table"), name: s("orders"), primaryKey: l([s("id")]), schema: s("app"),
        }),
      });
    show("dsql.describeTable", described([], []));
    expect(screen.getByRole("heading", { name: "app.orders" })).toBeTruthy();
    expect(screen.getByText("Primary key")).toBeTruthy();
    const columns = screen.getByRole("table", { name: "Columns" });
    expect(headers(columns)).toEqual(["Name", "Type", "Base type", "Nullable", "Default", "Identity", "Generated", "Comment"]);
    expect(firstRow(columns)[1]!.textContent).toBe("timestamptz");
    expect(screen.queryByRole("table", { name: "Indexes" })).toBeNull();
    expect(screen.queryByRole("table", { name: "Foreign keys" })).toBeNull();
    cleanup();
    show(
      "dsql.describeTable",
      described(
        [nm({ definition: s("CREATE INDEX …"), isPrimary: b(false), isUnique: b(true), name: s("orders_by_day"), state: s("building") })],
        [nm({ columns: l([s("customer")]), name: s("fk"), onDelete: s("CASCADE"), onUpdate: s("NO ACTION"), referencedColumns: l([s("id")]), referencedSchema: s("app"), referencedTable: s("customers") })],
      ),
    );
    expect(headers(screen.getByRole("table", { name: "Indexes" }))).toEqual(["Name", "State", "Unique", "Primary", "Definition"]);
    expect(headers(screen.getByRole("table", { name: "Foreign keys" }))).toEqual([
      "Name", "Columns", "Referenced schema", "Referenced table", "Referenced columns", "On delete", "On update",
    ]);
  });

  it.each([
    [s("unknown"), b(false), "Outcome unknown: the job's record was removed before a final state was seen. For an index, Index valid reports whether it can be used."],
    [s("unknown"), nul, "Outcome unknown: the job's record was removed before a final state was seen."],
    [s("completed"), nul, null],
  ])("a job waited for in state %j with indexValid %j", (state, indexValid, line) => {
    show("dsql.waitForJob", nm({ details: nul, elapsedMs: i("5"), indexValid, jobId: s("j1"), objectName: nul, state }));
    const status = screen.queryByRole("status");
    expect(status?.textContent ?? null).toBe(line);
    expect(screen.getByText("Job id")).toBeTruthy();
  });
});

describe("error details", () => {
  it("shows a number beyond a double's digits as its digits, not as an object", () => {
    const error = { code: "E", message: "failed", details: { rowCount: new LosslessNumber("12345678901234567890") } };
    render(<ErrorGroup label="Operation error" error={error} />);
    const details = screen.getByText("Error details").parentElement!;
    expect(within(details).getByText("12345678901234567890")).toBeTruthy();
    expect(within(details).queryByText("Value")).toBeNull();
  });
});

describe("names in a result", () => {
  const terms = (root: HTMLElement) => [...root.querySelectorAll("dt")].map((dt) => dt.textContent);

  it("shows an item's attribute names as they are and puts only the result's own fields in words", () => {
    const names = ["pk", "PK", "orderId", "created_at", "user name"];
    const item = { type: "map", value: Object.fromEntries(names.map((name) => [name, s(name)])) };
    show("dynamodb.get", { type: "map", value: { item, consumedCapacity: nul, requestId: s("r1") } });
    expect(terms(screen.getByRole("tabpanel"))).toEqual(["Item", ...names]);
    fireEvent.click(screen.getByRole("tab", { name: "Metadata" }));
    expect(terms(screen.getByRole("tabpanel"))).toEqual(["Consumed capacity", "Request ID"]);
  });

  it("shows the data an error's details hold with its own names", () => {
    const error = { code: "E", message: "failed", details: { cancellationReasons: [{ code: "ConditionalCheckFailed", item: { pk: "a", PK: "b" } }] } };
    render(<ErrorGroup label="Operation error" error={error} />);
    expect(terms(screen.getByText("Error details").parentElement!)).toEqual(["Cancellation reasons", "code", "item", "pk", "PK"]);
  });
});
