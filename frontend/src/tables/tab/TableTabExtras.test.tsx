import { EditorView } from "@codemirror/view";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { DataGridProps } from "../../lib/grid";
import { err, FakeTransport, ok } from "../../lib/ipc/fakeTransport";
import { editCell, HARNESS_ARN, renderTableTab, SLOW } from "./tableTabHarness";
import { completedJobOf } from "./useTableWatchers";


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
const SCHEMA = '{"pk":{"name":"pk","kind":"S"},"indexes":[],"region":"us-east-1"}';

const renderTab = (transport: FakeTransport) => renderTableTab(transport, { session: true });

const twoPages = (transport: FakeTransport) =>
  transport.on("scan_dynamo_table_page", (args) =>
    (args as { exclusiveStartKey?: string }).exclusiveStartKey ? ok('{"items":[{"pk":"b","n":2}]}') : ok('{"items":[{"pk":"a","m":1}],"lastEvaluatedKey":"c1"}'),
  );

describe("table tab watchers", () => {
  it("reads the learned filter paths only while the filter panel is open, again after a new page, as suggestions", async () => {
    const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
    twoPages(transport);
    transport.on("list_table_filter_paths", () => ok('[{"path":"address.city","count":3},{"path":"tags[0]"}]'));
    renderTab(transport);
    await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("1 item"), SLOW);
    expect(transport.callsOf("list_table_filter_paths")).toBe(0);

    act(() => screen.getByRole("button", { name: "Show Filters" }).click());
    await waitFor(() => expect(transport.callsOf("list_table_filter_paths")).toBe(1), SLOW);
    expect(JSON.parse(transport.calls.find((call) => call.name === "list_table_filter_paths")!.argsText)).toEqual({ tableArn: ARN });
    const input = screen.getByRole("combobox", { name: "Attribute name" });
    act(() => fireEvent.focus(input));
    await waitFor(() => expect(screen.getByRole("listbox").textContent).toContain("address.city"), SLOW);

    // A newly loaded page: the paths are read again a moment later.
    act(() => grid?.onEndReached?.());
    await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("2 items"), SLOW);
    await waitFor(() => expect(transport.callsOf("list_table_filter_paths")).toBe(2), SLOW);
  }, 60000);

  it("checks the profile's session again when a scan fails", async () => {
    const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
    transport.on("scan_dynamo_table_page", () => err('"ExpiredTokenException: token expired"'));
    transport.on("detect_auth_kind", () => ok('"static"'));
    transport.on("check_auth_status", () => err('"expired"'));
    renderTab(transport);
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("ExpiredTokenException"), SLOW);
    await waitFor(() => expect(transport.callsOf("detect_auth_kind")).toBe(1), SLOW);
    expect(JSON.parse(transport.calls.find((call) => call.name === "detect_auth_kind")!.argsText)).toEqual({ profileName: "local" });
  }, 60000);

  it("refreshes once per completed truncate or import job of this table", async () => {
    const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
    transport.on("scan_dynamo_table_page", () => ok('{"items":[{"pk":"a"}]}'));
    renderTab(transport);
    await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("1 item"), SLOW);
    await waitFor(() => expect(transport.callsOf("plugin:event|listen")).toBeGreaterThanOrEqual(2), SLOW);
    // Every refresh reads the schema first: its calls count the refreshes.
    const refreshes = () => transport.callsOf("get_table_schema");
    const before = refreshes();

    await act(async () => {
      transport.emit("truncate_job_updated", JSON.stringify({ job_id: "t1", table_arn: ARN, status: "running" }));
      transport.emit("truncate_job_updated", JSON.stringify({ job_id: "t1", table_arn: ARN, status: "completed" }));
    });
    await waitFor(() => expect(refreshes()).toBeGreaterThanOrEqual(before + 1), SLOW);
    await act(async () => {
      transport.emit("truncate_job_updated", JSON.stringify({ job_id: "t1", table_arn: ARN, status: "completed" }));
      transport.emit("import_job_updated", JSON.stringify({ jobId: "i1", tableArn: "arn:other", status: "completed" }));
      transport.emit("import_job_updated", JSON.stringify({ jobId: "i2", tableArn: ARN, status: "completed" }));
    });
    await waitFor(() => expect(refreshes()).toBeGreaterThanOrEqual(before + 2), SLOW);
    expect(refreshes()).toBe(before + 2);
  }, 60000);

  it("shows a row read-only in View Data from the row menu, digits exact", async () => {
    const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
    transport.on("scan_dynamo_table_page", () => ok('{"items":[{"pk":"a","big":12345678901234567890123456789012345678}]}'));
    renderTab(transport);
    await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("1 item"), SLOW);
    render(<>{grid?.contextMenu?.render({ bounds: { x: 0, y: 0 }, rowId: grid?.getRowId?.(0) as string, rowIndex: 0, row: null, selectedRowIds: [], selectedRows: [], onClose: () => {} })}</>);
    expect(screen.getAllByRole("menuitem").map((item) => item.textContent)).toEqual(["Query with pk", "View", "Edit", "Copy", "Download", "Delete"]);
    act(() => screen.getByRole("menuitem", { name: "View" }).click());
    const dialog = await screen.findByRole("dialog", { name: "View Data" }, SLOW);
    await waitFor(() => expect(dialog.querySelector(".cm-editor")).not.toBeNull(), SLOW);
    expect(dialog.querySelector(".cm-content")?.textContent).toContain('"big": 12345678901234567890123456789012345678');
    expect(dialog.querySelector(".cm-content")?.getAttribute("contenteditable")).toBe("false");
    act(() => screen.getByRole("button", { name: "Close" }).click());
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "View Data" })).toBeNull(), SLOW);
  }, 60000);

  it("commits what was edited in Review Changes, and drops a change edited back to the loaded item", async () => {
    const transport = new FakeTransport().on("get_table_schema", () => ok(SCHEMA));
    transport.on("scan_dynamo_table_page", () => ok('{"items":[{"pk":"a","v":"old"}]}'));
    let batch = "";
    transport.on("batch_write_table_items", (_args, text) => {
      batch = text;
      return ok("null");
    });
    renderTab(transport);
    await waitFor(() => expect(screen.getByLabelText("Item count").textContent).toBe("1 item"), SLOW);
    const column = grid?.columns.findIndex((entry) => entry.id === "v") ?? -1;
    editCell(grid, column, 0, "new");
    await waitFor(() => expect(screen.getByRole("button", { name: "Review Changes (1)" })).toBeTruthy(), SLOW);
    act(() => screen.getByRole("button", { name: "Review Changes (1)" }).click());
    const dialog = screen.getByRole("dialog", { name: "Review Changes" });
    await waitFor(() => expect(dialog.querySelectorAll(".cm-editor")).toHaveLength(2), SLOW);
    const right = EditorView.findFromDOM(dialog.querySelectorAll<HTMLElement>(".cm-editor")[1] as HTMLElement) as EditorView;
    const type = (text: string) => act(() => right.dispatch({ changes: { from: 0, to: right.state.doc.length, insert: text } }));

    type('{"pk":"a","v":"old"}');
    await waitFor(() => expect(dialog.textContent).toContain("No pending changes"), SLOW);
    expect(screen.getByRole("heading", { name: "Review Changes (0)" })).toBeTruthy();
    act(() => screen.getByRole("button", { name: "Close" }).click());

    editCell(grid, column, 0, "new");
    await waitFor(() => expect(screen.getByRole("button", { name: "Review Changes (1)" })).toBeTruthy(), SLOW);
    act(() => screen.getByRole("button", { name: "Review Changes (1)" }).click());
    const again = screen.getByRole("dialog", { name: "Review Changes" });
    await waitFor(() => expect(again.querySelectorAll(".cm-editor")).toHaveLength(2), SLOW);
    const side = EditorView.findFromDOM(again.querySelectorAll<HTMLElement>(".cm-editor")[1] as HTMLElement) as EditorView;
    act(() => side.dispatch({ changes: { from: 0, to: side.state.doc.length, insert: '{"pk":"a","v":"edited","n":9007199254740993}' } }));
    act(() => screen.getByRole("button", { name: "Commit Changes" }).click());
    await waitFor(() => expect(batch).not.toBe(""), SLOW);
    expect(batch).toContain('":v0":"edited"');
    expect(batch).toContain('":v1":9007199254740993');
  }, 60000);

  it.each([
    [{ job_id: "t", table_arn: "a", status: "completed" }, { tableArn: "a", jobId: "t" }],
    [{ jobId: "i", tableArn: "a", status: "completed" }, { tableArn: "a", jobId: "i" }],
    [{ jobId: "i", tableArn: "a", status: "failed" }, null],
    [null, null],
  ])("reads the completed job of %j", (payload, expected) => expect(completedJobOf(payload)).toEqual(expected));
});
