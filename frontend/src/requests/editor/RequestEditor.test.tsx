import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { argsOf, renderWithShell } from "../../environments/testSupport";
import { useTabs } from "../../lib/tabs/TabProvider";
import { FakeTransport, err, ok } from "../../lib/ipc/fakeTransport";
import { RequestTabLoader } from "./RequestTabLoader";

afterEach(cleanup);

const json = (value: unknown) => ok(JSON.stringify(value));
const s = (value: string) => ({ type: "string", value });
const op = (kind: string, name: string, fields: Record<string, unknown> = {}) => ({ kind, fields: { name: s(name), ...fields } });
const TABLE = "arn:aws:dynamodb:eu-west-1:123456789012:table/Orders";
const documentOf = (operations: unknown[], extra: Record<string, unknown> = {}) => ({
  version: "1.0", name: "Orders", variables: {}, defaults: {}, execution: {}, extensions: {}, operations, ...extra,
});
const snapshotOf = (document: unknown, revision = "r1") => ({ path: "/c/Orders.wexl", sourceDirectory: "/c", revision, document, diagnostics: [] });
const tabOf = (snapshot: ReturnType<typeof snapshotOf>, draft: unknown = snapshot.document) => ({
  id: "request-wexl-orders",
  label: "Orders",
  path: "/requests/%2Fc/Orders",
  profile: "default",
  type: "request",
  folderPath: "/c",
  requestName: "Orders",
  wexlPath: snapshot.path,
  wexlRevision: snapshot.revision,
  wexlSourceDirectory: "/c",
  wexlSnapshot: snapshot,
  wexlDraft: draft,
});

function shell(transport: FakeTransport, tab: unknown, active?: string | null) {
  transport.on("wexl_environments", () => json({})).on("wexl_preview", () => json({ diagnostics: [], executionOrder: [], tableActions: [], endpointUses: [] }));
  const Host = () => {
    const { tabs } = useTabs();
    const current = tabs.find((t) => t.id === "request-wexl-orders");
    return current ? <RequestTabLoader tab={current} /> : null;
  };
  const view = renderWithShell(<Host />, { transport, tabs: [tab], ...(active !== undefined ? { active } : {}) });
  return view;
}

describe("changes on disk", () => {
  it("a newer file while the draft has edits shows the banner, and replacing expects the newer revision", async () => {
    const saved = snapshotOf(documentOf([op("dynamodb.get", "Get", { tableArn: s(TABLE) })]));
    const draft = documentOf([op("dynamodb.get", "Mine", { tableArn: s(TABLE) })]);
    const newer = snapshotOf(documentOf([op("dynamodb.get", "Theirs", { tableArn: s(TABLE) })]), "r2");
    const transport = new FakeTransport()
      .on("wexl_load", () => json(newer))
      .on("wexl_save", (args) => json(snapshotOf((args as { request: { document: unknown } }).request.document, "r3")));
    shell(transport, tabOf(saved, draft));
    const banner = await screen.findByTestId("conflict-banner");
    expect(banner.textContent).toContain("This request changed on disk.");
    fireEvent.click(within(banner).getByRole("button", { name: "Replace with my changes" }));
    await waitFor(() => expect(argsOf(transport, "wexl_save")).toHaveLength(1));
    expect(argsOf(transport, "wexl_save")[0]).toMatchObject({ request: { path: "/c/Orders.wexl", expectedRevision: "r2", document: draft } });
    await waitFor(() => expect(screen.queryByTestId("conflict-banner")).toBeNull());
  });

  it("saving during a conflict asks for a choice and writes nothing", async () => {
    const saved = snapshotOf(documentOf([op("dynamodb.get", "Get")]));
    const transport = new FakeTransport().on("wexl_load", () => json(snapshotOf(documentOf([]), "r2"))).on("wexl_save", () => json(saved));
    shell(transport, tabOf(saved, documentOf([op("dynamodb.get", "Mine")])));
    await screen.findByTestId("conflict-banner");
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect((await screen.findByTestId("editor-message")).textContent).toContain("Choose which version to keep before saving.");
    expect(transport.callsOf("wexl_save")).toBe(0);
  });

  it("a newer file without edits is taken silently; a reformatted draft is not Unsaved", async () => {
    const saved = snapshotOf(documentOf([op("dynamodb.get", "Get")]));
    const reordered = { operations: [{ fields: { name: s("Get") }, kind: "dynamodb.get" }], extensions: {}, execution: {}, defaults: {}, variables: {}, name: "Orders", version: "1.0" };
    const transport = new FakeTransport().on("wexl_load", () => json(snapshotOf(documentOf([op("dynamodb.get", "Theirs")]), "r2")));
    shell(transport, tabOf(saved, reordered));
    await screen.findByRole("heading", { name: "Theirs" });
    expect(screen.queryByTestId("conflict-banner")).toBeNull();
    expect(screen.queryByText("Unsaved")).toBeNull();
  });
});

describe("runs", () => {
  const saved = snapshotOf(documentOf([op("dynamodb.query", "Find", { tableArn: s(TABLE) }), op("dynamodb.deleteTable", "Drop", { tableArn: s(TABLE) })]));
  const preparation = (tableActions: unknown[]) => ({
    preparationId: "prep-1",
    diagnostics: [],
    executionOrder: [0, 1],
    tableActions,
    endpointUses: [{ operationName: "Find", operationKind: "dynamodb.query", service: "dynamodb", role: "operation", endpoint: null, profile: "dev", region: "eu-west-1", source: "profile" }],
    dsqlTargets: [],
  });
  const result = {
    request: "Orders",
    status: "success",
    startedAt: "2026-01-01T00:00:00Z",
    finishedAt: "2026-01-01T00:00:00.250Z",
    outcomes: [
      {
        name: "Find", type: "dynamodb.query", status: "success", durationMs: 12, endpointUses: [], warnings: [],
        result: { type: "map", value: { items: { type: "list", value: [{ type: "map", value: { pk: s("a"), token: s("[REDACTED]") } }] }, count: { type: "integer", value: "1" } } },
      },
    ],
  };

  it("a run with reads only executes at once, unacknowledged, and shows its items as the back end sent them", async () => {
    const transport = new FakeTransport()
      .on("wexl_load", () => json(saved))
      .on("wexl_prepare", () => json(preparation([])))
      .on("wexl_execute", () => json(result));
    shell(transport, tabOf(saved));
    fireEvent.click(await screen.findByRole("button", { name: "Run" }));
    await screen.findByText("1 item returned");
    expect(argsOf(transport, "wexl_execute")).toEqual([{ request: { preparationId: "prep-1", acknowledged: false } }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    const items = await screen.findByRole("table", { name: "Items" });
    expect(items.textContent).toContain("[REDACTED]");
    expect(screen.getByTestId("results-status").textContent).toBe("success");
  });

  const failedOutcome = (name: string) => ({
    name, type: "dynamodb.query", status: "failed", durationMs: 3, endpointUses: [], warnings: [],
    error: { code: "AWS_ERROR", message: "Query failed with an AWS service error" },
  });
  it.each([
    ["its only operation failed", [failedOutcome("Find")], "failed", "Request failed.", "1 ran · 1 failed · 0 skipped"],
    ["every operation failed or was skipped after it", [failedOutcome("Find"), { ...failedOutcome("Next"), status: "skipped", skipReason: "dependency-failed", error: undefined }], "failed", "Request failed.", "1 ran · 1 failed · 1 skipped"],
    ["one operation failed and one succeeded", [failedOutcome("Find"), { ...result.outcomes[0], name: "Other" }], "partial", "Request completed with partial results.", "2 ran · 1 failed · 0 skipped"],
  ])("a run the runner calls partial where %s is summed up by its outcomes", async (_what, outcomes, badge, line, counts) => {
    const transport = new FakeTransport()
      .on("wexl_load", () => json(saved))
      .on("wexl_prepare", () => json(preparation([])))
      .on("wexl_execute", () => json({ ...result, status: "partial", outcomes }));
    shell(transport, tabOf(saved));
    fireEvent.click(await screen.findByRole("button", { name: "Run" }));
    await screen.findByText(line);
    expect(screen.getByTestId("results-status").textContent).toBe(badge);
    expect(screen.getByText(/ ran · /).textContent).toMatch(new RegExp(`^${counts} · `));
  });

  it("a failed operation's error names the table it was run on", async () => {
    const notFound = { ...failedOutcome("Find"), error: { code: "AWS_ERROR", message: "ResourceNotFoundException: Requested resource not found" } };
    const transport = new FakeTransport()
      .on("wexl_load", () => json(saved))
      .on("wexl_prepare", () => json(preparation([])))
      .on("wexl_execute", () => json({ ...result, status: "failed", outcomes: [notFound] }));
    shell(transport, tabOf(saved));
    fireEvent.click(await screen.findByRole("button", { name: "Run" }));
    const card = await screen.findByRole("article", { name: "Outcome Find" });
    expect(within(card).getByTestId("outcome-summary").textContent).toBe("AWS_ERROR: ResourceNotFoundException: Requested resource not found · table Orders");
    fireEvent.click(within(card).getByRole("tab", { name: "Metadata" }));
    expect(within(card).getByRole("group", { name: "Operation error" }).textContent).toContain("On table Orders");
  });

  it("a reference to nothing names itself, its field and, with no environment chosen, that none is", async () => {
    const message = "Expression reference is unavailable: ${pkval}: no input, variable or operation result is named pkval";
    const transport = new FakeTransport()
      .on("wexl_load", () => json(saved))
      .on("wexl_prepare", () => json({ ...preparation([]), preparationId: null, diagnostics: [{ code: "WEXL_UNRESOLVED_TEMPLATE", message, operation: "Find", field: "expressionAttributeValues" }] }));
    shell(transport, tabOf(saved));
    fireEvent.click(await screen.findByRole("button", { name: "Run" }));
    const list = await screen.findByRole("region", { name: "Run diagnostics" });
    expect(within(list).getByRole("listitem").textContent).toBe(`Find: ${message} · in field expressionAttributeValues · No environment is selected WEXL_UNRESOLVED_TEMPLATE`);
    expect(transport.callsOf("wexl_execute")).toBe(0);
  });

  it("a preparation's warning is shown and the run goes on", async () => {
    const message = "A cast to 'number' keeps only the digits of a double: the value is sent as 12345678901234568000. Cast to 'string' to keep every digit.";
    const transport = new FakeTransport()
      .on("wexl_load", () => json(saved))
      .on("wexl_prepare", () => json({ ...preparation([]), warnings: [{ code: "WEXL_NUMBER_ROUNDED", message, operation: "Find", field: "limit" }] }))
      .on("wexl_execute", () => json(result));
    shell(transport, tabOf(saved));
    fireEvent.click(await screen.findByRole("button", { name: "Run" }));
    await screen.findByText("1 item returned");
    expect(screen.getByRole("region", { name: "Run warnings" }).textContent).toContain(`Find: ${message}`);
    expect(screen.queryByRole("region", { name: "Run diagnostics" })).toBeNull();
  });

  it("a table deletion asks first; Escape cancels the preparation and nothing runs", async () => {
    const transport = new FakeTransport()
      .on("wexl_load", () => json(saved))
      .on("wexl_prepare", () => json(preparation([{ name: "Drop", kind: "dynamodb.deleteTable", target: TABLE, guard: null }])))
      .on("wexl_cancel", () => json(null))
      .on("wexl_execute", () => json(result));
    shell(transport, tabOf(saved));
    fireEvent.click(await screen.findByRole("button", { name: "Run" }));
    const dialog = await screen.findByRole("dialog", { name: "Confirm request" });
    expect(within(dialog).getByRole("region", { name: "Table changes" }).textContent).toContain("dynamodb.deleteTable");
    fireEvent.keyDown(dialog, { key: "Escape" });
    await screen.findByText("Request cancelled before execution.");
    expect(argsOf(transport, "wexl_cancel")).toEqual([{ request: { runId: "prep-1", operationOnly: false } }]);
    expect(transport.callsOf("wexl_execute")).toBe(0);
  });

  it("approved, it runs acknowledged", async () => {
    const transport = new FakeTransport()
      .on("wexl_load", () => json(saved))
      .on("wexl_prepare", () => json(preparation([{ name: "Drop", kind: "dynamodb.deleteTable", target: TABLE }])))
      .on("wexl_execute", () => json(result));
    shell(transport, tabOf(saved));
    fireEvent.click(await screen.findByRole("button", { name: "Run" }));
    fireEvent.click(await screen.findByRole("button", { name: "Confirm and run" }));
    await waitFor(() => expect(argsOf(transport, "wexl_execute")).toEqual([{ request: { preparationId: "prep-1", acknowledged: true } }]));
  });

  it("an edit while the dialog is open withdraws it and cancels the preparation", async () => {
    const transport = new FakeTransport()
      .on("wexl_load", () => json(saved))
      .on("wexl_prepare", () => json(preparation([{ name: "Drop", kind: "dynamodb.deleteTable", target: TABLE }])))
      .on("wexl_cancel", () => json(null));
    shell(transport, tabOf(saved));
    fireEvent.click(await screen.findByRole("button", { name: "Run" }));
    await screen.findByRole("dialog", { name: "Confirm request" });
    // An edit reaching the editor behind the dialog: the request's description.
    fireEvent.click(screen.getByRole("button", { name: "Request settings", hidden: true }));
    fireEvent.change(screen.getByRole("textbox", { name: "Description", hidden: true }), { target: { value: "x" } });
    await screen.findByText("Request inputs changed. Run again to review the current request.");
    expect(argsOf(transport, "wexl_cancel")).toEqual([{ request: { runId: "prep-1", operationOnly: false } }]);
    expect(transport.callsOf("wexl_execute")).toBe(0);
  });

  it("an edit after a run shows the result as an earlier draft's", async () => {
    const transport = new FakeTransport()
      .on("wexl_load", () => json(saved))
      .on("wexl_prepare", () => json(preparation([])))
      .on("wexl_execute", () => json(result));
    shell(transport, tabOf(saved));
    fireEvent.click(await screen.findByRole("button", { name: "Run" }));
    await screen.findByText("Request succeeded.");
    fireEvent.click(screen.getByRole("button", { name: "Request settings" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Description" }), { target: { value: "new" } });
    await screen.findByText("Previous run: Request succeeded.");
    expect(screen.getByText("These results belong to an earlier draft.")).toBeTruthy();
  });

  it("follows progress of the active run only, and cancels it", async () => {
    let finish: (text: string) => void = () => {};
    const transport = new FakeTransport()
      .on("wexl_load", () => json(saved))
      .on("wexl_prepare", () => json(preparation([])))
      .on("wexl_execute", () => new Promise<string>((resolve) => (finish = resolve)))
      .on("wexl_cancel", () => json(null));
    shell(transport, tabOf(saved));
    fireEvent.click(await screen.findByRole("button", { name: "Run" }));
    await screen.findByRole("button", { name: "Cancel" });
    const progress = (runId: string, currentOperation: string) =>
      JSON.stringify({ runId, progress: { phase: "running", total: 2, completed: 0, currentOperation } });
    act(() => transport.emit("wexl_execution_progress", progress("another-run", "Drop")));
    act(() => transport.emit("wexl_execution_progress", progress("prep-1", "Find")));
    const lines = await screen.findByRole("region", { name: "Operation progress" });
    expect(lines.textContent).toContain("Find · Running");
    expect(lines.textContent).toContain("Drop · Waiting");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await screen.findByText("Cancellation requested. Waiting for the final outcome.");
    expect(argsOf(transport, "wexl_cancel")).toEqual([{ request: { runId: "prep-1", operationOnly: false } }]);
    await act(async () => finish(json({ ...result, status: "failed", outcomes: [] })));
    await screen.findByText("No operations ran.");
  });

  it("a failed preparation shows the back end's message", async () => {
    const transport = new FakeTransport().on("wexl_load", () => json(saved)).on("wexl_prepare", () => err(JSON.stringify("PROFILE_ERROR: no profile dev")));
    shell(transport, tabOf(saved));
    fireEvent.click(await screen.findByRole("button", { name: "Run" }));
    expect((await screen.findByRole("alert", { name: "" })).textContent).toContain("PROFILE_ERROR: no profile dev");
  });
});

describe("editing", () => {
  it("shows an operation's own errors under a heading that names them, not under its dependencies", async () => {
    const saved = { ...snapshotOf(documentOf([op("dsql.query", "Load", { sql: s("SELECT 1") })])), diagnostics: [{ code: "WEXL_MISSING_FIELD", message: 'required property "clusterArn" is absent', operation: "Load" }] };
    shell(new FakeTransport().on("wexl_load", () => json(saved)), tabOf(saved as unknown as ReturnType<typeof snapshotOf>));
    const errors = await screen.findByRole("region", { name: "Operation errors" });
    expect(within(errors).getByRole("heading").textContent).toBe("Operation errors");
    expect(within(errors).getByRole("alert").textContent).toBe('required property "clusterArn" is absent');
    expect(screen.getByRole("group", { name: "Dependencies" }).contains(errors)).toBe(false);
  });

  it("reveals the field a diagnostic names", async () => {
    const saved = snapshotOf(
      documentOf([op("dynamodb.get", "Get", { tableArn: s(TABLE) }), op("dynamodb.query", "Q1", { tableArn: s(TABLE) }), op("dynamodb.query", "Q2", { tableArn: s(TABLE) })]),
    );
    const transport = new FakeTransport().on("wexl_load", () => json(saved));
    shell(transport, tabOf(saved));
    transport.on("wexl_preview", () => json({ diagnostics: [{ code: "LIMIT", message: "Limit too large", field: "dynamodb.query[1].limit" }], executionOrder: [], tableActions: [], endpointUses: [] }));
    fireEvent.change(await screen.findByRole("combobox", { name: "Table ARN" }), { target: { value: `${TABLE}2` } });
    fireEvent.click(await screen.findByRole("button", { name: /Limit too large/ }, { timeout: 3000 }));
    await waitFor(() => expect((document.activeElement as HTMLElement).closest("[data-field-path]")?.getAttribute("data-field-path")).toBe("operations[2].fields.limit"));
  });

  it("marks a DSQL operation admin by the role the preview resolved, not its own text", async () => {
    const saved = snapshotOf(
      documentOf([op("dsql.query", "Load", { databaseRole: s("${env.role}") }), op("dsql.query", "Read", { databaseRole: s("admin") })]),
    );
    const transport = new FakeTransport().on("wexl_load", () => json(saved));
    shell(transport, tabOf(saved));
    const resolvedRole = (role: string) => ({ status: "resolved", value: s(role) });
    // The preview's answer waits until the rail has been read as the
    // document's own text: on a loaded machine it could land first.
    let answerPreview!: () => void;
    const previewAnswered = new Promise<void>((resolve) => (answerPreview = resolve));
    transport.on("wexl_preview", async () => {
      await previewAnswered;
      return json({
        diagnostics: [],
        executionOrder: [],
        tableActions: [],
        endpointUses: [],
        connectionFields: [
          { operationIndex: 0, profileName: { status: "resolved", value: s("dev") }, tableArn: { status: "missing" }, clusterArn: { status: "missing" }, databaseRole: resolvedRole("admin") },
          { operationIndex: 1, profileName: { status: "missing" }, tableArn: { status: "missing" }, clusterArn: { status: "missing" }, databaseRole: resolvedRole("reader") },
        ],
      });
    });
    const rail = await screen.findByRole("navigation", { name: "Operations" });
    const row = (name: string) => within(rail).getByRole("button", { name: new RegExp(`^${name}`) }).textContent;
    expect(row("Load")).not.toContain("admin");
    expect(row("Read")).toContain(" · admin");
    answerPreview();
    fireEvent.click(within(rail).getByRole("button", { name: /^Load/ }));
    await waitFor(() => expect(row("Load")).toContain(" · admin"), { timeout: 3000 });
    expect(row("Read")).not.toContain("admin");
  });

  it("adds Query then Query 2, and undoes a removal", async () => {
    const saved = snapshotOf(documentOf([]));
    const transport = new FakeTransport().on("wexl_load", () => json(saved));
    shell(transport, tabOf(saved));
    for (let i = 0; i < 2; i++) {
      fireEvent.click(await screen.findByRole("button", { name: "Add operation" }));
      fireEvent.change(screen.getByRole("textbox", { name: "Find an operation…" }), { target: { value: "dynamodb.query" } });
      fireEvent.click(within(screen.getByRole("group", { name: "DynamoDB items" })).getByRole("button", { name: /^Query/ }));
    }
    const rail = screen.getByRole("navigation", { name: "Operations" });
    expect(within(rail).getAllByRole("button", { name: /^Query/ }).map((b) => b.textContent)).toEqual(["Querydynamodb.query", "Query 2dynamodb.query"]);
    expect(screen.getByText("Unsaved")).toBeTruthy();
    fireEvent.keyDown(within(rail).getAllByRole("button", { name: "Operation actions" })[0]!, { key: "Enter" });
    fireEvent.click(await screen.findByRole("menuitem", { name: "Delete" }));
    expect(screen.getByText("Removed Query.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Undo removal" }));
    expect(within(rail).getAllByRole("button", { name: /^Query/ }).map((b) => b.textContent)).toEqual(["Querydynamodb.query", "Query 2dynamodb.query"]);
  });

  it("Ctrl+S with an unparsable number reveals it and saves nothing", async () => {
    const saved = snapshotOf(documentOf([]));
    const transport = new FakeTransport().on("wexl_load", () => json(saved)).on("wexl_save", () => json(saved));
    shell(transport, tabOf(saved));
    const timeout = (await screen.findByRole("textbox", { name: "Request timeout (ms)" })) as HTMLInputElement;
    fireEvent.change(timeout, { target: { value: "12x" } });
    timeout.blur();
    fireEvent.keyDown(screen.getByTestId("request-editor"), { key: "s", ctrlKey: true });
    expect((await screen.findByTestId("editor-message")).textContent).toContain("Resolve the input errors before saving.");
    await waitFor(() => expect(document.activeElement).toBe(timeout));
    expect(transport.callsOf("wexl_save")).toBe(0);
  });

  it("closing with unsaved edits asks first", async () => {
    const saved = snapshotOf(documentOf([op("dynamodb.get", "Get")]));
    const transport = new FakeTransport().on("wexl_load", () => json(saved));
    const { tabs } = shell(transport, tabOf(saved, documentOf([op("dynamodb.get", "Edited")])));
    await screen.findByText("Unsaved");
    let closed: Promise<boolean> | undefined;
    act(() => {
      closed = tabs().requestCloseTab("request-wexl-orders");
    });
    await screen.findByRole("dialog", { name: "Save changes before closing?" });
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await expect(closed).resolves.toBe(false);
    expect(tabs().tabs).toHaveLength(1);
  });

  it("lists an operation's unrecognized field under its panel and removes it there", async () => {
    const saved = snapshotOf(documentOf([op("dynamodb.get", "Get", { tableArn: s(TABLE), colour: s("red") })], { unknownFields: { legacy: s("1") } }));
    saved.diagnostics = [{ code: "WEXL_UNKNOWN_KEY", message: "unknown properties", field: "/dynamodb/get/0", unknownKeys: ["colour"] }] as never;
    const transport = new FakeTransport().on("wexl_load", () => json(saved));
    shell(transport, tabOf(saved));
    const panel = await screen.findByRole("region", { name: "Operation Get" });
    expect(within(panel).getByText("Unrecognized fields (1)")).toBeTruthy();
    expect(within(panel).queryByRole("button", { name: "Remove unrecognized legacy" })).toBeNull();
    fireEvent.click(within(panel).getByRole("button", { name: "Remove unrecognized colour" }));
    expect(within(panel).queryByText(/Unrecognized fields/)).toBeNull();
    expect(await screen.findByText("Unsaved")).toBeTruthy();
  });

  it("counts a placeholder without an alias as an issue of its operation", async () => {
    const saved = snapshotOf(documentOf([op("dynamodb.query", "Find", { tableArn: s(TABLE), keyConditionExpression: s("#pk = :pk") })]));
    const transport = new FakeTransport().on("wexl_load", () => json(saved));
    shell(transport, tabOf(saved));
    const rail = await screen.findByRole("navigation", { name: "Operations" });
    expect(within(rail).getByLabelText("2 issues")).toBeTruthy();
  });

  it("Ctrl+S saves the active request tab wherever the focus is, but not from another dialog nor while the tab is not active", async () => {
    const saved = snapshotOf(documentOf([]));
    const edited = documentOf([], { description: "d" });
    const transport = new FakeTransport().on("wexl_load", () => json(saved)).on("wexl_save", () => json(snapshotOf(edited, "r2")));
    shell(transport, tabOf(saved, edited));
    await screen.findByText("Unsaved");
    const dialog = document.body.appendChild(Object.assign(document.createElement("div"), { role: "dialog" }));
    const input = dialog.appendChild(document.createElement("input"));
    fireEvent.keyDown(input, { key: "s", ctrlKey: true });
    expect(transport.callsOf("wexl_save")).toBe(0);
    dialog.remove();
    fireEvent.keyDown(document.body, { key: "s", ctrlKey: true });
    await waitFor(() => expect(transport.callsOf("wexl_save")).toBe(1));
    cleanup();
    const idle = new FakeTransport().on("wexl_load", () => json(saved)).on("wexl_save", () => json(saved));
    shell(idle, tabOf(saved, edited), null);
    await screen.findByText("Unsaved");
    fireEvent.keyDown(document.body, { key: "s", ctrlKey: true });
    expect(idle.callsOf("wexl_save")).toBe(0);
  });

  it("a change of the tab list neither reloads the file nor writes the draft early", async () => {
    const saved = snapshotOf(documentOf([op("dynamodb.get", "Get", { tableArn: s(TABLE) })]));
    const transport = new FakeTransport().on("wexl_load", () => json(saved));
    const { tabs } = shell(transport, tabOf(saved));
    await waitFor(() => expect(transport.callsOf("wexl_load")).toBe(1));
    fireEvent.change(await screen.findByRole("combobox", { name: "Table ARN" }), { target: { value: `${TABLE}2` } });
    act(() => tabs().updateRequestTabWexlState("request-wexl-orders", { label: "Renamed elsewhere" }));
    // No time has passed since the change: a draft written now was written by the tab list's change.
    const draftArn = () => (tabs().tabs[0] as { wexlDraft?: { operations: { fields: { tableArn: { value: string } } }[] } }).wexlDraft!.operations[0]!.fields.tableArn.value;
    expect(draftArn()).toBe(TABLE);
    await act(() => new Promise((resolve) => setTimeout(resolve, 20)));
    expect(transport.callsOf("wexl_load")).toBe(1);
    // A moment after the last change, the draft does reach the tab.
    await waitFor(() => expect(draftArn()).toBe(`${TABLE}2`));
  });
});
