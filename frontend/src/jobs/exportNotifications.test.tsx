import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { IpcClient } from "../lib/ipc/client";
import { FakeTransport, ok } from "../lib/ipc/fakeTransport";
import { IpcProvider } from "../lib/ipc/IpcProvider";
import { currentToasts, dismiss } from "../lib/toast/toastStore";
import { ExportNotifications } from "./export";

const ARN = "arn:aws:dynamodb:us-east-1:000000000000:table/orders";

function summary(jobId: string, snapshot: Record<string, unknown>) {
  return JSON.stringify({
    job_id: jobId,
    table_arn: ARN,
    table_name: "orders",
    status: "completed",
    output_format: "csv",
    created_at: "2026-12-18T10:00:00Z",
    output_file_path: `/data/exports/${jobId}/orders.csv`,
    output_size_bytes: 2048,
    ...snapshot,
  });
}

// The toast on screen: its title, text and action.
function shown() {
  const open = currentToasts().filter((t) => t.open);
  return open.map((t) => ({ title: t.title, description: t.description, action: t.action?.label ?? null, variant: t.variant ?? "default" }));
}

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => {});
}

describe("export notifications", () => {
  afterEach(() => {
    cleanup();
    act(() => dismiss());
  });

  const ready = { title: "Full export ready", description: "e1 • 2.0 KB saved", action: "Open folder", variant: "default" };
  it.each([
    [
      "offers the snapshot once it is built, in the notice still on screen",
      { snapshot_status: "ready" },
      [{ title: "Full export ready", description: "e1 • 2.0 KB saved • snapshot ready", action: "Query snapshot", variant: "default" }],
    ],
    [
      "says the snapshot failed, offering nothing",
      { snapshot_status: "failed", snapshot_error: "Failed to create snapshot directory: Permission denied" },
      [
        {
          title: "Snapshot failed",
          description: "The snapshot of this export did not finish: Failed to create snapshot directory: Permission denied",
          action: null,
          variant: "destructive",
        },
      ],
    ],
  ])("%s", async (_name, snapshot, after) => {
    const opened = vi.fn();
    const transport = new FakeTransport().on("get_table_snapshot", () => ok(JSON.stringify({ snapshotId: "e1" })));
    render(
      <IpcProvider client={new IpcClient(transport)}>
        <ExportNotifications openSnapshot={opened} />
      </IpcProvider>,
    );
    await settle();
    const completed = JSON.stringify({ jobId: "e1", outputFilePath: "/data/exports/e1/orders.csv", outputSizeBytes: 2048, outputFormat: "csv" });
    act(() => transport.emit("export_job_completed", completed));
    // The export is there; its snapshot is still being built.
    expect(shown()).toEqual([ready]);
    act(() => transport.emit("export_job_updated", summary("e1", { snapshot_status: "building" })));
    expect(shown()).toEqual([ready]);
    // Another export's snapshot is not announced.
    act(() => transport.emit("export_job_updated", summary("e0", { snapshot_status: "ready" })));
    expect(shown()).toEqual([ready]);

    act(() => transport.emit("export_job_updated", summary("e1", snapshot)));
    expect(shown()).toEqual(after);
    const action = currentToasts().find((t) => t.open)?.action;
    if (action) {
      await act(async () => {
        await action.onClick();
      });
      expect(transport.calls.find((call) => call.name === "get_table_snapshot")?.argsText).toBe('{"sourceType":"dynamo-snapshot","snapshotId":"e1"}');
      expect(opened).toHaveBeenCalledWith({ snapshotId: "e1" });
    }
    // Announced once.
    act(() => dismiss());
    act(() => transport.emit("export_job_updated", summary("e1", snapshot)));
    expect(shown()).toEqual([]);
  });

  it("offers the snapshot in a notice of its own once the export's notice is gone", async () => {
    const transport = new FakeTransport().on("get_table_snapshot", () => ok(JSON.stringify({ snapshotId: "e1" })));
    render(
      <IpcProvider client={new IpcClient(transport)}>
        <ExportNotifications openSnapshot={vi.fn()} />
      </IpcProvider>,
    );
    await settle();
    act(() => transport.emit("export_job_completed", JSON.stringify({ jobId: "e1", outputFilePath: "/data/exports/e1/orders.csv", outputSizeBytes: 2048 })));
    act(() => dismiss());
    act(() => transport.emit("export_job_updated", summary("e1", { snapshot_status: "ready" })));
    expect(shown()).toEqual([{ title: "Snapshot ready", description: "e1", action: "Query snapshot", variant: "default" }]);
  });
});
