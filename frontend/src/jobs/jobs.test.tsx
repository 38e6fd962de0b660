import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { AppStateProvider } from "../lib/state/AppStateProvider";
import { IpcClient } from "../lib/ipc/client";
import { FakeTransport, ok } from "../lib/ipc/fakeTransport";
import { IpcProvider } from "../lib/ipc/IpcProvider";
import { ExportPanel, useExportTracker, type SnapshotOpener } from "./export";
import { ImportDialog } from "./ImportDialog";
import { ImportPanel, useImportTracker } from "./ImportPanel";
import { currentToasts } from "../lib/toast/toastStore";
import { DISMISSED_KEY, TruncateDialog, TruncatePanel, useTruncateTracker } from "./truncate";
import { PROGRESS_DRAW_MS } from "./useJobTracker";

const ARN = "arn:aws:dynamodb:us-east-1:000000000000:table/orders";

// Replies, then the frame in which the panels draw the newest job.
async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => {});
  await act(async () => {
    if (vi.isFakeTimers()) vi.advanceTimersByTime(20);
    else await new Promise((resolve) => setTimeout(resolve, 40));
  });
}

function truncateSummary(patch: Record<string, unknown>) {
  return JSON.stringify({
    job_id: "t1",
    table_arn: ARN,
    table_name: "orders",
    status: "completed",
    created_at: "2026-12-18T10:00:00Z",
    scanned_count: 10000,
    deleted_count: 10000,
    estimated_total_items: 10000,
    progress_pct: 100,
    ...patch,
  });
}

function TruncateHost() {
  const tracker = useTruncateTracker(ARN);
  return <TruncatePanel tracker={tracker} tableArn={ARN} />;
}

function ExportHost() {
  const tracker = useExportTracker(ARN);
  return <ExportPanel tracker={tracker} />;
}

function ImportHost() {
  const tracker = useImportTracker(ARN);
  return <ImportPanel tracker={tracker} />;
}

describe("truncate panel", () => {
  beforeEach(() => {
    localStorage.clear();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "requestAnimationFrame", "cancelAnimationFrame"] });
  });
  afterEach(() => vi.useRealTimers());

  it("closes its \"Truncate started\" notice once the job has ended", async () => {
    let latest = truncateSummary({ status: "running", deleted_count: 0 });
    const transport = new FakeTransport()
      .on("get_latest_table_truncate", () => ok(latest))
      .on("start_truncate_table", () => ok(JSON.stringify({ job_id: "t1", table_name: "orders", total_segments: 4 })));
    render(
      <IpcProvider client={new IpcClient(transport)}>
        <TruncateHost />
        <TruncateDialog tableArn={ARN} profileName="local" onStarted={() => {}} onClose={() => {}} />
      </IpcProvider>,
    );
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Truncate Table" }));
    await settle();
    const notice = () => currentToasts().find((t) => t.title === "Truncate started");
    expect(notice()?.open).toBe(true);
    latest = truncateSummary({});
    act(() => vi.advanceTimersByTime(2000));
    await settle();
    expect(screen.getByTestId("truncate-panel").textContent).toContain("10,000 items deleted");
    expect(notice()?.open).toBe(false);
    cleanup();
  });

  it("hides a finished job 5 s after showing it, for good, and shows the next job", async () => {
    let latest = truncateSummary({});
    const transport = new FakeTransport().on("get_latest_table_truncate", () => ok(latest));
    const view = render(
      <IpcProvider client={new IpcClient(transport)}>
        <TruncateHost />
      </IpcProvider>,
    );
    await settle();
    expect(screen.getByTestId("truncate-panel").textContent).toContain("10,000 items deleted");
    act(() => vi.advanceTimersByTime(5000));
    expect(screen.queryByTestId("truncate-panel")).toBeNull();
    expect(JSON.parse(localStorage.getItem(DISMISSED_KEY)!)).toEqual({ [ARN]: "t1" });

    // After a restart the same job stays hidden.
    view.unmount();
    render(
      <IpcProvider client={new IpcClient(transport)}>
        <TruncateHost />
      </IpcProvider>,
    );
    await settle();
    expect(screen.queryByTestId("truncate-panel")).toBeNull();

    // A new job of the table shows, and a late event of it with fewer items
    // scanned does not take its counts back.
    latest = truncateSummary({ job_id: "t2", status: "running", created_at: "2026-12-18T11:00:00Z", scanned_count: 500, deleted_count: 400 });
    act(() => transport.emit("truncate_job_updated", latest));
    await settle();
    expect(screen.getByTestId("truncate-counts").textContent).toContain("400 / 10,000 deleted • 500 scanned");
    act(() => transport.emit("truncate_job_updated", truncateSummary({ job_id: "t2", status: "running", created_at: "2026-12-18T11:00:00Z", scanned_count: 100, deleted_count: 100 })));
    await settle();
    expect(screen.getByTestId("truncate-counts").textContent).toContain("400 / 10,000 deleted");
  });

  it("reads the latest job every 2 s only while it is active", async () => {
    const transport = new FakeTransport().on("get_latest_table_truncate", () => ok(truncateSummary({ status: "running" })));
    render(
      <IpcProvider client={new IpcClient(transport)}>
        <TruncateHost />
      </IpcProvider>,
    );
    await settle();
    const first = transport.callsOf("get_latest_table_truncate");
    for (let tick = 0; tick < 2; tick++) {
      await act(async () => vi.advanceTimersByTime(2000));
      await settle();
    }
    expect(transport.callsOf("get_latest_table_truncate")).toBe(first + 2);
    act(() => transport.emit("truncate_job_updated", truncateSummary({ status: "completed" })));
    await settle();
    const after = transport.callsOf("get_latest_table_truncate");
    await act(async () => vi.advanceTimersByTime(4100));
    expect(transport.callsOf("get_latest_table_truncate")).toBe(after);
  });
});

describe("truncate panel drawing", () => {
  beforeEach(() => {
    localStorage.clear();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "requestAnimationFrame", "cancelAnimationFrame", "Date"] });
  });
  afterEach(() => vi.useRealTimers());

  it("draws new counts of a running job at most every 200 ms, its newest counts, and a new status in the next frame", async () => {
    const running = (scanned: number, status = "running") =>
      truncateSummary({ job_id: "t3", status, created_at: "2026-12-18T12:00:00Z", scanned_count: scanned, deleted_count: scanned });
    const transport = new FakeTransport().on("get_latest_table_truncate", () => ok(running(100)));
    const view = render(
      <IpcProvider client={new IpcClient(transport)}>
        <TruncateHost />
      </IpcProvider>,
    );
    await settle();
    const counts = () => within(view.container).getByTestId("truncate-counts").textContent;
    expect(counts()).toContain("100 / 10,000 deleted");
    act(() => transport.emit("truncate_job_updated", running(200)));
    act(() => transport.emit("truncate_job_updated", running(300)));
    await settle();
    expect(counts()).toContain("100 / 10,000 deleted");
    await act(async () => vi.advanceTimersByTime(PROGRESS_DRAW_MS));
    await settle();
    expect(counts()).toContain("300 / 10,000 deleted");
    act(() => transport.emit("truncate_job_updated", running(300, "cancelling")));
    await settle();
    expect(within(view.container).getByTestId("job-status").textContent).toBe("Cancelling");
  });
});

describe("export panel", () => {
  it("dismissing a finished export acknowledges it", async () => {
    const summary = (patch: Record<string, unknown>) =>
      JSON.stringify({
        job_id: "e1",
        table_arn: ARN,
        status: "completed",
        output_format: "csv",
        created_at: "2026-12-18T10:00:00Z",
        total_exported_items: 1200,
        output_file_path: "/data/exports/e1/orders.csv",
        output_size_bytes: 2048,
        ...patch,
      });
    const transport = new FakeTransport()
      .on("get_latest_table_export", () => ok(summary({})))
      .on("acknowledge_full_table_export", () => ok(summary({ acknowledged_at: "2026-12-18T10:01:00Z" })));
    render(
      <IpcProvider client={new IpcClient(transport)}>
        <ExportHost />
      </IpcProvider>,
    );
    await settle();
    // The size as the ready toast writes it, and the exact count with every digit.
    expect(screen.getByTestId("export-panel").textContent).toContain("Saved CSV (.csv) • 2.0 KB");
    expect(screen.getByTestId("export-panel").textContent).toContain("1,200 items exported");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss export status" }));
    await settle();
    expect(screen.queryByTestId("export-panel")).toBeNull();
    expect(transport.calls.find((call) => call.name === "acknowledge_full_table_export")?.argsText).toBe('{"jobId":"e1"}');
  });
});

// The panel of the table's latest export: a completed JSON Lines one,
// changed by `patch`.
async function showExport(patch: Record<string, unknown>, openSnapshot?: SnapshotOpener) {
  const summary = JSON.stringify({
    job_id: "e2",
    table_arn: ARN,
    status: "completed",
    output_format: "jsonl-gzip",
    created_at: "2026-12-18T10:00:00Z",
    output_file_path: "/data/exports/e2/orders.jsonl.gz",
    output_size_bytes: 100,
    ...patch,
  });
  function Host() {
    const tracker = useExportTracker(ARN);
    return <ExportPanel tracker={tracker} openSnapshot={openSnapshot} />;
  }
  const transport = new FakeTransport().on("get_latest_table_export", () => ok(summary));
  render(
    <IpcProvider client={new IpcClient(transport)}>
      <Host />
    </IpcProvider>,
  );
  await settle();
  expect(screen.getByTestId("export-panel")).toBeTruthy();
}

describe("export panel types", () => {
  afterEach(cleanup);

  const lost = { attributes: [{ name: "blob", kind: "binary" }, { name: "PK", kind: "string set" }], count: 1204 };
  it.each([
    [
      "names the attributes a completed plain file lost and points to the typed format",
      { untyped_attributes: lost },
      'This JSON Lines (.jsonl.gz) file does not keep the DynamoDB types of "blob" (binary), "PK" (string set) and 1,202 more: they read back as other types. To keep every type, export the table from a request document instead, choosing DynamoDB JSON Lines as its file format.',
    ],
    ["says nothing when nothing was lost", { untyped_attributes: null }, null],
    ["says nothing for a job stored before the names were recorded", {}, null],
    ["says nothing while the job runs", { status: "running", untyped_attributes: lost }, null],
  ])("%s", async (_name, patch, want) => {
    await showExport(patch);
    expect(screen.queryByTestId("export-lost-types")?.textContent ?? null).toBe(want);
  });

  it("keeps a finished job to one line, its details shown on demand", async () => {
    await showExport({ untyped_attributes: lost });
    const details = screen.getByTestId("job-details");
    expect(details.hidden).toBe(true);
    expect(within(details).getByTestId("export-lost-types")).toBeTruthy();
    expect(screen.queryByRole("progressbar")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Some types not kept" }));
    expect(details.hidden).toBe(false);
    expect(screen.getByRole("button", { name: "Hide details" }).getAttribute("aria-expanded")).toBe("true");
  });
});

describe("import panel notes", () => {
  afterEach(cleanup);

  const note = 'typed-values-read: one-key objects such as {"S": ...} were read as DynamoDB typed values in "tm"';
  const summary = (patch: Record<string, unknown>) =>
    JSON.stringify({
      jobId: "i1",
      tableArn: ARN,
      status: "completed",
      createdAt: "2026-12-18T10:00:00Z",
      sourceKind: "file",
      sourceDescription: "items.json",
      totalItems: 1001,
      processedItems: 1001,
      writtenItems: 1001,
      ...patch,
    });
  it.each([
    ["says how the file was read", { notes: [note] }, [note], "1,001 / 1,001 processed · 1,001 written"],
    ["says nothing for a job stored before notes were kept", {}, [], "1,001 / 1,001 processed · 1,001 written"],
    [
      "counts what a run cut off may have written beside what it knows",
      { status: "failed", processedItems: 400, writtenItems: 400, unknownItems: 200, errorMessage: "Import interrupted: 400 items known written; 200 more from the last batches may or may not have been written." },
      [],
      "400 / 1,001 processed · 400 written · 200 unknown",
    ],
  ])("%s", async (_name, patch, notes, counts) => {
    const transport = new FakeTransport().on("get_latest_table_import", () => ok(summary(patch)));
    render(
      <IpcProvider client={new IpcClient(transport)}>
        <ImportHost />
      </IpcProvider>,
    );
    await settle();
    expect(screen.queryAllByTestId("import-note").map((p) => p.textContent)).toEqual(notes);
    expect(screen.getByTestId("import-counts").textContent).toBe(counts);
  });
});

describe("export panel snapshot", () => {
  afterEach(cleanup);

  it.each([
    ["offers a snapshot that is ready", { snapshot_status: "ready" }, null, true],
    ["offers the snapshot of a job stored before its state was recorded", {}, null, true],
    ["says a snapshot is still being built", { snapshot_status: "building" }, "Building the snapshot…", false],
    [
      "says the snapshot of a restart's interrupted build did not finish",
      { snapshot_status: "failed", snapshot_error: "Snapshot build interrupted" },
      "The snapshot of this export did not finish: Snapshot build interrupted",
      false,
    ],
  ])("%s", async (_name, patch, want, offered) => {
    await showExport(patch, () => {});
    expect(screen.queryByTestId("export-snapshot")?.textContent ?? null).toBe(want);
    expect(screen.queryByRole("button", { name: "Query snapshot" }) !== null).toBe(offered);
  });
});

describe("import dialog", () => {
  afterEach(cleanup);

  it("shows only the answer of the latest review and discards it when the destination changes", async () => {
    const answers: Array<(text: string) => void> = [];
    const transport = new FakeTransport()
      .on("get_app_state", () => ok("{}"))
      .on("preflight_table_import", () => new Promise<string>((resolve) => answers.push(resolve)));
    render(
      <IpcProvider client={new IpcClient(transport)}>
        <AppStateProvider>
          <ImportDialog tableArn={ARN} profileName="dev" schemaRegion={null} pk="pk" sk={null} onStarted={() => {}} onClose={() => {}} />
        </AppStateProvider>
      </IpcProvider>,
    );
    await settle();
    const box = screen.getByLabelText("Items JSON") as HTMLTextAreaElement;
    expect(box.value).toBe('[\n  {\n    "pk": ""\n  }\n]');
    // The template is selected from the start and again when the box is focused, so a paste replaces it.
    const selected = () => [document.activeElement === box, box.selectionStart, box.selectionEnd];
    expect(selected()).toEqual([true, 0, box.value.length]);
    act(() => box.setSelectionRange(3, 3));
    act(() => screen.getByRole("button", { name: "Review import" }).focus());
    act(() => box.focus());
    expect(selected()).toEqual([true, 0, box.value.length]);
    fireEvent.click(screen.getByRole("button", { name: "Review import" }));
    fireEvent.change(screen.getByLabelText("Items JSON"), { target: { value: '[{"pk":"a"}]' } });
    fireEvent.click(screen.getByRole("button", { name: "Review import" }));
    await settle();
    expect(answers).toHaveLength(2);
    const second = JSON.parse(transport.calls.filter((c) => c.name === "preflight_table_import")[1]!.argsText);
    expect(second.request.source).toEqual({ type: "editor", json: '[{"pk":"a"}]' });
    await act(async () => answers[1]!(ok(JSON.stringify({ canImport: true, totalItems: 1 }))));
    await act(async () => answers[0]!(ok(JSON.stringify({ canImport: false, invalidItems: 3 }))));
    await settle();
    expect(screen.getByTestId("import-ready").textContent).toBe("Ready to import 1 item.");
    expect(screen.queryByTestId("import-blocking")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    fireEvent.change(screen.getByLabelText("Destination table ARN"), { target: { value: `${ARN}-copy` } });
    expect(screen.getByTestId("import-configure")).toBeTruthy();
    expect(screen.getByTestId("import-destination-summary").textContent).toBe("orders-copy · dev · us-east-1");
  });

  it("offers the S3 bucket's region from a searchable list of the catalogue, and a region it lacks as typed", async () => {
    const transport = new FakeTransport()
      .on("get_app_state", () => ok("{}"))
      .on("preflight_table_import", () => new Promise<string>(() => {}));
    render(
      <IpcProvider client={new IpcClient(transport)}>
        <AppStateProvider>
          <ImportDialog tableArn={ARN} profileName="dev" schemaRegion={null} pk="pk" sk={null} onStarted={() => {}} onClose={() => {}} />
        </AppStateProvider>
      </IpcProvider>,
    );
    await settle();
    fireEvent.click(screen.getByRole("radio", { name: /S3 object/ }));
    const region = screen.getByRole("combobox", { name: "S3 bucket region" }) as HTMLInputElement;
    expect(region.value).toBe("us-east-1");
    fireEvent.focus(region);
    const options = () => within(screen.getByRole("listbox", { name: "S3 bucket region" })).queryAllByRole("option").map((o) => o.textContent);
    expect(options()).toHaveLength(36);
    expect(options()[0]).toBe("us-east-1 - US East (N. Virginia)");

    fireEvent.change(region, { target: { value: "TOKYO" } });
    expect(options()).toEqual(["ap-northeast-1 - Asia Pacific (Tokyo)"]);
    fireEvent.keyDown(region, { key: "Enter" });
    expect(region.value).toBe("ap-northeast-1");
    expect(screen.queryByRole("listbox")).toBeNull();

    fireEvent.change(region, { target: { value: "xx-north-9" } });
    expect(screen.getByRole("listbox").textContent).toContain("No matching regions.");
    expect(options()).toEqual(["xx-north-9"]);
    fireEvent.mouseDown(screen.getByRole("option", { name: "xx-north-9" }));
    fireEvent.change(screen.getByLabelText("S3 object ARN"), { target: { value: "arn:aws:s3:::bucket/items.csv" } });
    fireEvent.click(screen.getByRole("button", { name: "Review import" }));
    await settle();
    const request = JSON.parse(transport.calls.filter((c) => c.name === "preflight_table_import")[0]!.argsText).request;
    expect(request.source).toMatchObject({ type: "s3", region: "xx-north-9", objectArn: "arn:aws:s3:::bucket/items.csv", format: "csv" });
  });

  it("abandons the check under way when the form changes and when the dialog closes", async () => {
    const transport = new FakeTransport()
      .on("get_app_state", () => ok("{}"))
      .on("preflight_table_import", () => new Promise<string>(() => {}))
      .on("cancel_table_import_preflight", () => ok("true"));
    render(
      <IpcProvider client={new IpcClient(transport)}>
        <AppStateProvider>
          <ImportDialog tableArn={ARN} profileName="dev" schemaRegion={null} pk="pk" sk={null} onStarted={() => {}} onClose={() => {}} />
        </AppStateProvider>
      </IpcProvider>,
    );
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Review import" }));
    await settle();
    fireEvent.change(screen.getByLabelText("Items JSON"), { target: { value: '[{"pk":"a"}]' } });
    fireEvent.click(screen.getByRole("button", { name: "Review import" }));
    await settle();
    const ids = transport.calls.filter((c) => c.name === "preflight_table_import").map((c) => JSON.parse(c.argsText).preflightId as string);
    expect(ids).toHaveLength(2);
    expect(ids[0]).not.toBe(ids[1]);
    const cancelled = () => transport.calls.filter((c) => c.name === "cancel_table_import_preflight").map((c) => JSON.parse(c.argsText).preflightId);
    expect(cancelled()).toEqual([ids[0]]);
    cleanup();
    await settle();
    expect(cancelled()).toEqual([ids[0], ids[1]]);
  });
});
