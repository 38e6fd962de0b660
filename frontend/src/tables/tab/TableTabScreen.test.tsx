import { EditorView } from "@codemirror/view";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { focusManager } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";


import type { DataGridProps } from "../../lib/grid";
import { err, FakeTransport, ok } from "../../lib/ipc/fakeTransport";
import { currentToasts } from "../../lib/toast/toastStore";
import { itemCellDrawing, type ItemCell } from "./itemCells";
import { editCell as editHarnessCell, HARNESS_ARN, HARNESS_TAB_ID, renderTableTab, SLOW } from "./tableTabHarness";

// The grid is a stand-in that keeps its props: the tests read cells and
// reach the grid's end as the canvas grid would.
let grid: DataGridProps | null = null;
vi.mock("../../lib/grid", () => ({
  DataGrid: (props: DataGridProps) => {
    grid = props;
    return null;
  },
}));

afterEach(() => {
  cleanup();
  grid = null;
});

const ARN = HARNESS_ARN;
const SCHEMA = '{"pk":{"name":"pk","kind":"S"},"sk":{"name":"sk","kind":"N"},"indexes":[],"region":"us-east-1"}';

const renderTab = (transport: FakeTransport, path?: string, active: string | null = HARNESS_TAB_ID) => renderTableTab(transport, { path, active });

const editCell = (column: number, row: number, text: string) => editHarnessCell(grid, column, row, text);

const scanArgs = (transport: FakeTransport) =>
  transport.calls.filter((call) => call.name === "scan_dynamo_table_page").map((call) => JSON.parse(call.argsText) as Record<string, unknown>);

describe("TableTabScreen", () => {
  it("scans page by page from the grid's end, one parent id per load, numbers exact", async () => {
    const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
    transport.on("scan_dynamo_table_page", (args) => {
      const cursor = (args as { exclusiveStartKey?: string }).exclusiveStartKey;
      if (!cursor) return ok('{"items":[{"pk":"a","sk":1,"big":12345678901234567890123456789012345678}],"lastEvaluatedKey":"c1"}');
      return ok('{"items":[{"pk":"b","sk":9007199254740993,"extra":{"x":[1]}}]}');
    });
    renderTab(transport);
    await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("1 item"), SLOW);
    expect(grid?.columns.map((column) => column.id)).toEqual(["pk", "sk", "big"]);
    expect(grid?.getCellContent(2, 0)).toMatchObject({ copyData: "12345678901234567890123456789012345678" });
    expect(grid?.hasMoreRows).toBe(true);

    act(() => grid?.onEndReached?.());
    await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("2 items"), SLOW);
    expect(grid?.hasMoreRows).toBe(false);
    expect(grid?.getCellContent(1, 1)).toMatchObject({ copyData: "9007199254740993" });
    expect(grid?.getRowId?.(0)).not.toBe(grid?.getRowId?.(1));
    expect(grid?.freezeColumns).toBe(2);

    const [first, second] = scanArgs(transport);
    expect(first).toEqual({ profileName: "local", tableArn: ARN, parentId: expect.stringMatching(/^table-scan:c1a8c127:/) as unknown, tabId: HARNESS_TAB_ID, flowId: "table-scan" });
    expect(second?.exclusiveStartKey).toBe("c1");
    expect(second?.parentId).toBe(first?.parentId);

    // Refresh re-reads both loaded pages under a new parent id.
    act(() => screen.getByRole("button", { name: "Refresh" }).click());
    await waitFor(() => expect(scanArgs(transport)).toHaveLength(4), SLOW);
    const [, , again, againNext] = scanArgs(transport);
    expect(again?.exclusiveStartKey).toBeUndefined();
    expect(againNext?.exclusiveStartKey).toBe("c1");
    expect(again?.parentId).not.toBe(first?.parentId);
    expect(againNext?.parentId).toBe(again?.parentId);
  }, 60000);

  it("draws binary as base64, a set with its type and an empty string as \"\"; past the rows a cell is empty", async () => {
    const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
    transport.on("scan_dynamo_table_page", () =>
      ok('{"items":[{"pk":"a","sk":1,"bin":[104,105],"e":"","tags":["x","y"],"list":[104,105]}],"itemTypes":[{"bin":"B","tags":"SS"}]}'),
    );
    renderTab(transport);
    await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("1 item"), SLOW);
    const columns = grid?.columns.map((column) => column.id) ?? [];
    const drawn = (name: string, row = 0) => itemCellDrawing((grid?.getCellContent(columns.indexOf(name), row) as ItemCell).data).text;
    expect([drawn("bin"), drawn("e"), drawn("tags"), drawn("list")]).toEqual(["aGk=", '""', 'SS ["x","y"]', "[104,105]"]);
    expect(drawn("pk", 5)).toBe("");
    expect(grid?.sorting?.resetKey).toContain("table-scan");
  }, 60000);

  it("shows a failed scan in the error panel and reads nothing more", async () => {
    const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
    transport.on("scan_dynamo_table_page", () => err(JSON.stringify("Invalid scan pagination cursor: x\nmore")));
    renderTab(transport, `/profiles/local/tables/${encodeURIComponent(ARN)}`);
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("Invalid scan pagination cursor: x"), SLOW);
    expect(screen.getByText("Error loading data")).toBeTruthy();
    expect(transport.callsOf("scan_dynamo_table_page")).toBe(1);
    expect(transport.callsOf("query_dynamo_table_page")).toBe(0);
  }, 60000);

  it("says a failed refresh once, in the error panel, with nothing over the rows read before", async () => {
    const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
    let fail = false;
    transport.on("scan_dynamo_table_page", () => (fail ? err(JSON.stringify("ProvisionedThroughputExceededException: slow down")) : ok('{"items":[{"pk":"a","sk":1}]}')));
    renderTab(transport);
    await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("1 item"), SLOW);
    fail = true;
    act(() => screen.getByRole("button", { name: "Refresh" }).click());
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("ProvisionedThroughputExceededException: slow down"), SLOW);
    expect(grid?.rowCount).toBe(1);
    expect(screen.queryByText("Error loading data")).toBeNull();
  }, 60000);

  describe("reads only what the user asked for", () => {
    const QUERY_TAB = { mode: "query", queryParams: { indexName: "base-table", pk: { type: "string", value: "a" } } };
    // The window going away and coming back, as the query cache hears it.
    const refocusWindow = () =>
      act(() => {
        focusManager.setFocused(false);
        focusManager.setFocused(true);
      });
    afterEach(() => focusManager.setFocused(undefined));

    it("opens a tab in Query mode without scanning the table; the scan reads once Scan is chosen", async () => {
      const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
      transport.on("query_dynamo_table_page", () => ok('{"items":[{"pk":"a","sk":1}]}'));
      transport.on("scan_dynamo_table_page", () => ok('{"items":[{"pk":"a","sk":1},{"pk":"b","sk":2}]}'));
      renderTableTab(transport, { tab: QUERY_TAB });
      await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("1 item"), SLOW);
      act(() => screen.getByRole("button", { name: "Refresh" }).click());
      await waitFor(() => expect(transport.callsOf("query_dynamo_table_page")).toBe(2), SLOW);
      refocusWindow();
      await waitFor(() => expect(transport.callsOf("query_dynamo_table_page")).toBe(3), SLOW);
      expect(transport.callsOf("scan_dynamo_table_page")).toBe(0);

      act(() => screen.getByRole("button", { name: "Scan" }).click());
      await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("2 items"), SLOW);
      expect(transport.callsOf("scan_dynamo_table_page")).toBe(1);
    }, 60000);

    it("runs a failed query again only when asked, never on focus or on a refresh of the scan", async () => {
      const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
      transport.on("query_dynamo_table_page", () => err(JSON.stringify("Query failed with an AWS service error")));
      transport.on("scan_dynamo_table_page", () => ok('{"items":[{"pk":"a","sk":1}]}'));
      renderTableTab(transport, { tab: QUERY_TAB, session: true });
      await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("Query failed"), SLOW);
      refocusWindow();
      act(() => screen.getByRole("button", { name: "Scan" }).click());
      await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("1 item"), SLOW);
      act(() => screen.getByRole("button", { name: "Refresh" }).click());
      await waitFor(() => expect(transport.callsOf("scan_dynamo_table_page")).toBe(2), SLOW);
      refocusWindow();
      await waitFor(() => expect(transport.callsOf("scan_dynamo_table_page")).toBe(3), SLOW);
      expect(transport.callsOf("query_dynamo_table_page")).toBe(1);

      // Back in Query mode, the user's Refresh is what runs it again.
      act(() => screen.getByRole("button", { name: "Query" }).click());
      await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("Query failed"), SLOW);
      act(() => within(screen.getByRole("alert")).getByRole("button", { name: "Refresh" }).click());
      await waitFor(() => expect(transport.callsOf("query_dynamo_table_page")).toBe(2), SLOW);
    }, 60000);
  });

  it("heads an empty table with its keys, not a Loading column over No items found", async () => {
    const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
    transport.on("scan_dynamo_table_page", () => ok('{"items":[]}'));
    renderTab(transport);
    await waitFor(() => expect(screen.getByText("No items found")).toBeTruthy(), SLOW);
    expect(grid?.columns.map((column) => column.title)).toEqual(["pk", "sk"]);
  }, 60000);

  it("is not the tab of the same table under another profile, and reads nothing for it", async () => {
    const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
    renderTab(transport, `/tabs/profiles/local2/tables/${encodeURIComponent(ARN)}`, null);
    expect(screen.getByText("Invalid tab type")).toBeTruthy();
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(transport.callsOf("get_table_schema")).toBe(0);
  });

  it("stages a cell edit, tints the row and commits it guarded in one batch", async () => {
    const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
    transport.on("scan_dynamo_table_page", () => ok('{"items":[{"pk":"a","sk":1,"v":"old","big":12345678901234567890123456789012345678}]}'));
    let batch = "";
    transport.on("batch_write_table_items", (_args, text) => {
      batch = text;
      return ok("null");
    });
    renderTab(transport);
    await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("1 item"), SLOW);
    const column = grid?.columns.findIndex((entry) => entry.id === "v") ?? -1;
    const bigColumn = grid?.columns.findIndex((entry) => entry.id === "big") ?? -1;

    // The big number's editor closed unchanged: nothing is staged.
    editCell(bigColumn, 0, "12345678901234567890123456789012345678");
    expect(screen.getByRole("button", { name: "Review Changes" })).toHaveProperty("disabled", true);

    editCell(column, 0, "new");
    await waitFor(() => expect(screen.getByRole("button", { name: "Review Changes (1)" })).toBeTruthy(), SLOW);
    expect(grid?.getRowState?.(0)).toBe("updated");
    expect(grid?.getCellContent(column, 0)).toMatchObject({ copyData: "new", data: { kind: "any-cell", value: "new" } });

    act(() => screen.getByRole("button", { name: "Review Changes (1)" }).click());
    expect(screen.getByRole("dialog").textContent).toContain("Item Key: a / 1");
    const scansBefore = transport.callsOf("scan_dynamo_table_page");
    act(() => screen.getByRole("button", { name: "Commit Changes" }).click());
    await waitFor(() => expect(batch).not.toBe(""), SLOW);
    expect(JSON.parse(batch)).toEqual({
      inputs: [
        {
          table_arn: ARN,
          profile_name: "local",
          operations: [
            {
              operation_type: "Update",
              input: {
                key_values: { pk: { S: "a" }, sk: { N: "1" } },
                set_expression: "#n0 = :v0",
                expression_attribute_names: { "#n0": "v", "#pk": "pk" },
                expression_attribute_values: { ":v0": "new" },
                condition_expression: "attribute_exists(#pk)",
              },
            },
          ],
        },
      ],
    });
    await waitFor(() => expect(screen.getByRole("button", { name: "Review Changes" })).toHaveProperty("disabled", true), SLOW);
    await waitFor(() => expect(transport.callsOf("scan_dynamo_table_page")).toBeGreaterThan(scansBefore), SLOW);
    expect(screen.queryByRole("dialog")).toBeNull();
  }, 60000);

  it("downloads the loaded page as CSV with every digit, through the save command only", async () => {
    const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
    transport.on("scan_dynamo_table_page", () => ok('{"items":[{"pk":"a","sk":1,"n53":9007199254740995}]}'));
    let saved: Record<string, unknown> | null = null;
    transport.on("save_csv_to_file", (args) => {
      saved = args as Record<string, unknown>;
      return ok('"/home/u/Downloads/orders.csv"');
    });
    renderTab(transport);
    await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("1 item"), SLOW);
    act(() => fireEvent.keyDown(screen.getByRole("button", { name: "Download & export" }), { key: "Enter" }));
    act(() => screen.getAllByRole("menuitem", { name: "CSV (.csv)" })[0]!.click());
    await waitFor(() => expect(saved).not.toBeNull(), SLOW);
    expect(saved).toMatchObject({ data: '[{"pk":"a","sk":1,"n53":9007199254740995}]', columns: ["pk", "sk", "n53"] });
    expect((saved as unknown as { filename: string }).filename).toMatch(/^orders_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.csv$/);
  }, 60000);

  it("shows only the chosen attributes in the grid and the download", async () => {
    const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
    transport.on("scan_dynamo_table_page", () => ok('{"items":[{"pk":"a","sk":1,"x":1,"y":2}]}'));
    let saved: Record<string, unknown> | null = null;
    transport.on("save_json_to_file", (args) => {
      saved = args as Record<string, unknown>;
      return ok('"/tmp/orders.json"');
    });
    renderTab(transport);
    await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("1 item"), SLOW);
    act(() => fireEvent.keyDown(screen.getByRole("button", { name: "Visible attributes" }), { key: "Enter" }));
    act(() => screen.getByRole("menuitemcheckbox", { name: "x" }).click());
    await waitFor(() => expect(grid?.columns.map((column) => column.id)).toEqual(["pk", "sk", "y"]), SLOW);
    expect(screen.getByRole("button", { name: "Visible attributes" }).textContent).toBe("pk + 2");
    expect(grid?.getCellContent(2, 0)).toMatchObject({ copyData: "2" });
    act(() => fireEvent.keyDown(screen.getByRole("button", { name: "Download & export" }), { key: "Enter" }));
    act(() => screen.getByRole("menuitem", { name: "JSON (.json)" }).click());
    await waitFor(() => expect(saved).not.toBeNull(), SLOW);
    expect(JSON.parse(String((saved as unknown as { data: string }).data))).toEqual([{ pk: "a", sk: 1, y: 2 }]);
  }, 60000);

  it("keeps a row's change against the item first edited when a newer read comes, and writes a set as a set", async () => {
    const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
    let reads = 0;
    transport.on("scan_dynamo_table_page", () => {
      reads += 1;
      const w = reads === 1 ? "old" : "changed elsewhere";
      return ok(`{"items":[{"pk":"a","sk":1,"v":"x","w":"${w}","tags":["t"]}],"itemTypes":[{"tags":"SS"}]}`);
    });
    let batch = "";
    transport.on("batch_write_table_items", (_args, text) => {
      batch = text;
      return ok("null");
    });
    renderTab(transport);
    await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("1 item"), SLOW);
    const columnOf = (name: string) => grid?.columns.findIndex((entry) => entry.id === name) ?? -1;
    editCell(columnOf("v"), 0, "y");
    // The staging's re-read brings w as changed by someone else.
    await waitFor(() => expect(reads).toBeGreaterThan(1), SLOW);
    editCell(columnOf("tags"), 0, '["t","u"]');
    await waitFor(() => expect(screen.getByRole("button", { name: "Review Changes (1)" })).toBeTruthy(), SLOW);
    act(() => screen.getByRole("button", { name: "Review Changes (1)" }).click());
    act(() => screen.getByRole("button", { name: "Commit Changes" }).click());
    await waitFor(() => expect(batch).not.toBe(""), SLOW);
    const input = (JSON.parse(batch) as { inputs: Array<{ operations: Array<{ input: Record<string, unknown> }> }> }).inputs[0]?.operations[0]?.input;
    expect(input?.set_expression).toBe("#n0 = :v0, #n1 = :v1");
    expect(input?.expression_attribute_names).toEqual({ "#n0": "v", "#n1": "tags", "#pk": "pk" });
    expect(input?.expression_attribute_values).toEqual({ ":v0": "y", ":v1": { SS: ["t", "u"] } });
  }, 60000);

  it("stages deletes from the row menu, replacing a staged update", async () => {
    const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
    transport.on("scan_dynamo_table_page", () => ok('{"items":[{"pk":"a","sk":1,"v":"x"},{"pk":"b","sk":2,"v":"y"}]}'));
    renderTab(transport);
    await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("2 items"), SLOW);
    const column = grid?.columns.findIndex((entry) => entry.id === "v") ?? -1;
    editCell(column, 0, "z");
    const ids = [grid?.getRowId?.(0) as string, grid?.getRowId?.(1) as string];
    const menu = (rowId: string, selected: string[]) =>
      render(<>{grid?.contextMenu?.render({ bounds: { x: 0, y: 0 }, rowId, rowIndex: 0, row: null, selectedRowIds: selected, selectedRows: [], onClose: () => {} })}</>);
    menu(ids[0] as string, ids);
    act(() => screen.getByRole("menuitem", { name: "Delete 2 items" }).click());
    await waitFor(() => expect(screen.getByRole("button", { name: "Review Changes (2)" })).toBeTruthy(), SLOW);
    expect([grid?.getRowState?.(0), grid?.getRowState?.(1)]).toEqual(["deleted", "deleted"]);
    expect(currentToasts()[0]).toMatchObject({ title: "Deletes staged", description: "2 items staged for deletion." });
  }, 60000);

  it("keeps each mode's selection and focus on the tab", async () => {
    const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
    transport.on("scan_dynamo_table_page", () => ok('{"items":[{"pk":"a","sk":1},{"pk":"b","sk":2}]}'));
    renderTab(transport);
    await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("2 items"), SLOW);
    const id = grid?.getRowId?.(1) as string;
    act(() => {
      grid?.selection?.onSelectionChange?.([id]);
      grid?.selection?.onFocusedRowChange?.(id);
    });
    expect(grid?.selection).toMatchObject({ selectedRowIds: [id], focusedRowId: id, scopeKey: `${ARN}:scan` });
    // The focused row goes to the inspector with what it needs to edit it.
    expect(grid?.inspector).toMatchObject({ enabled: true, name: "Row Data" });
    expect(grid?.inspector?.getMetadata?.(null, id, 1)).toMatchObject({ tableArn: ARN, profileName: "local", schema: { pk: { name: "pk" } } });
    act(() => screen.getByRole("button", { name: "Query" }).click());
    await waitFor(() => expect(grid?.selection?.scopeKey).toBe(`${ARN}:query`), SLOW);
    expect(grid?.selection).toMatchObject({ selectedRowIds: [], focusedRowId: null });
    act(() => screen.getByRole("button", { name: "Scan" }).click());
    await waitFor(() => expect(grid?.selection).toMatchObject({ selectedRowIds: [id], focusedRowId: id }), SLOW);
  }, 60000);

  it("exports the selected rows from the row menu as CSV with exact digits", async () => {
    const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
    transport.on("scan_dynamo_table_page", () => ok('{"items":[{"pk":"a","sk":1,"n":9007199254740993},{"pk":"b","sk":2},{"pk":"c","sk":3}]}'));
    let saved: Record<string, unknown> | null = null;
    transport.on("save_csv_to_file", (args) => {
      saved = args as Record<string, unknown>;
      return ok('"/home/u/Downloads/orders.csv"');
    });
    renderTab(transport);
    await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("3 items"), SLOW);
    const ids = [grid?.getRowId?.(0) as string, grid?.getRowId?.(2) as string];
    render(<>{grid?.contextMenu?.render({ bounds: { x: 0, y: 0 }, rowId: ids[0] as string, rowIndex: 0, row: null, selectedRowIds: ids, selectedRows: [], onClose: () => {} })}</>);
    expect(screen.queryByRole("menuitem", { name: "Edit" })).toBeNull();
    expect(screen.getByRole("menuitem", { name: "Export JSON" })).toBeTruthy();
    act(() => screen.getByRole("menuitem", { name: "Export CSV" }).click());
    await waitFor(() => expect(saved).not.toBeNull(), SLOW);
    expect(saved).toMatchObject({ data: '[{"pk":"a","sk":1,"n":9007199254740993},{"pk":"c","sk":3}]', columns: ["pk", "sk", "n"] });
    await waitFor(() => expect(currentToasts()[0]).toMatchObject({ title: "Download complete" }), SLOW);
  }, 60000);

  it("queries with a row's typed key from the row menu", async () => {
    const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
    transport.on("scan_dynamo_table_page", () => ok('{"items":[{"pk":"a","sk":9007199254740993}]}'));
    transport.on("query_dynamo_table_page", () => ok('{"items":[{"pk":"a","sk":9007199254740993}]}'));
    renderTab(transport);
    await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("1 item"), SLOW);
    render(<>{grid?.contextMenu?.render({ bounds: { x: 0, y: 0 }, rowId: grid?.getRowId?.(0) as string, rowIndex: 0, row: null, selectedRowIds: [], selectedRows: [], onClose: () => {} })}</>);
    act(() => screen.getByRole("menuitem", { name: "Query with pk and sk" }).click());
    await waitFor(() => expect(transport.callsOf("query_dynamo_table_page")).toBe(1), SLOW);
    const call = transport.calls.find((entry) => entry.name === "query_dynamo_table_page");
    expect(JSON.parse(call?.argsText ?? "{}").params).toEqual({
      pk: { type: "string", value: "a" },
      indexName: "base-table",
      sk: { type: "number", value: "9007199254740993" },
      skOperation: "equals",
      scanIndexForward: true,
    });
  }, 60000);

  it("saves one row from the row menu as exact JSON under its id", async () => {
    const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
    transport.on("scan_dynamo_table_page", () => ok('{"items":[{"pk":"a/1","sk":9007199254740995}]}'));
    let saved: { data: string; filename: string } | null = null;
    transport.on("save_json_to_file", (args) => {
      saved = args as { data: string; filename: string };
      return ok('"/tmp/x.json"');
    });
    renderTab(transport);
    await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("1 item"), SLOW);
    render(<>{grid?.contextMenu?.render({ bounds: { x: 0, y: 0 }, rowId: grid?.getRowId?.(0) as string, rowIndex: 0, row: null, selectedRowIds: [], selectedRows: [], onClose: () => {} })}</>);
    act(() => screen.getByRole("menuitem", { name: "Download" }).click());
    await waitFor(() => expect(saved).not.toBeNull(), SLOW);
    const { data, filename } = saved as unknown as { data: string; filename: string };
    expect(data).toBe('{\n  "pk": "a/1",\n  "sk": 9007199254740995\n}');
    expect(filename).toMatch(/^data_a_1_.*\.json$/);
  }, 60000);

  it("shows the loaded rows as one JSON document with exact numbers", async () => {
    const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
    transport.on("scan_dynamo_table_page", () => ok('{"items":[{"pk":"a","sk":1,"n53":9007199254740995}]}'));
    renderTab(transport);
    await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("1 item"), SLOW);
    act(() => screen.getByTitle("Switch to JSON View").click());
    await waitFor(() => expect(screen.getByTestId("json-view").textContent).toContain('"n53": 9007199254740995'), SLOW);
  }, 60000);

  it("edits a row from the row menu in the Edit Item dialog and re-reads after saving", async () => {
    const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
    transport.on("scan_dynamo_table_page", () => ok('{"items":[{"pk":"a","sk":1,"big":12345678901234567890123456789012345678}]}'));
    transport.on("update_table_item", () => ok("null"));
    renderTab(transport);
    await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("1 item"), SLOW);
    render(<>{grid?.contextMenu?.render({ bounds: { x: 0, y: 0 }, rowId: grid?.getRowId?.(0) as string, rowIndex: 0, row: null, selectedRowIds: [], selectedRows: [], onClose: () => {} })}</>);
    act(() => screen.getByRole("menuitem", { name: "Edit" }).click());
    const dialog = await screen.findByRole("dialog", { name: "Edit Item" }, SLOW);
    await waitFor(() => expect(dialog.querySelectorAll(".cm-editor")).toHaveLength(2), SLOW);
    expect(dialog.textContent).toContain('"big": 12345678901234567890123456789012345678');
    const right = EditorView.findFromDOM(dialog.querySelectorAll<HTMLElement>(".cm-editor")[1] as HTMLElement) as EditorView;
    const scansBefore = transport.callsOf("scan_dynamo_table_page");
    act(() => right.dispatch({ changes: { from: 0, to: right.state.doc.length, insert: '{"pk":"a","sk":1,"big":12345678901234567890123456789012345678,"v":1}' } }));
    act(() => screen.getByRole("button", { name: "Save changes" }).click());
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Edit Item" })).toBeNull(), SLOW);
    expect(transport.callsOf("update_table_item")).toBe(1);
    expect(transport.callsOf("scan_dynamo_table_page")).toBeGreaterThan(scansBefore);
  }, 60000);

  it("answers a route without a table tab with Invalid tab type", () => {
    renderTab(new FakeTransport(), `/tabs/profiles/local/tables/${encodeURIComponent("arn:other")}`, null);
    expect(screen.getByText("Invalid tab type")).toBeTruthy();
  });
});
