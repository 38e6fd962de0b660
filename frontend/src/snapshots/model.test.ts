import { describe, expect, it } from "vitest";

import {
  decodeSnapshotId,
  exportBannerText,
  groupByTable,
  missingRemovedText,
  missingSnapshotsQuestion,
  snapshotBadge,
  snapshotTabView,
  tableSnapshots,
  type SnapshotRecord,
  type SnapshotTabInput,
} from "./model";

const ready: SnapshotRecord = {
  snapshotId: "s1",
  sourceType: "dynamo-snapshot",
  tableArn: "arn:t/A",
  tableName: "A",
  createdAt: "2024-01-01T00:00:00Z",
  completedAt: "2024-01-01T00:01:00Z",
  artifactStatus: "ready",
  artifactError: null,
  isAvailable: true,
  artifactPath: "/d/sql-snapshots/A/snapshot_id=s1",
  artifactFormat: "parquet",
};

const input = (over: Partial<SnapshotTabInput>): SnapshotTabInput => ({
  record: ready,
  listLoaded: true,
  listError: null,
  job: null,
  snapshotId: "s1",
  sourceType: "dynamo-snapshot",
  ...over,
});

describe("snapshot tab state", () => {
  it.each<[string, Partial<SnapshotTabInput>, string, string | null, boolean, string | null]>([
    ["ready", {}, "ready", null, true, null],
    ["exporting", { record: null, job: { jobId: "s1", status: "running" } }, "exporting", null, false, "Snapshot storage is not ready yet."],
    ["another job does not count", { record: null, job: { jobId: "s0", status: "running" } }, "not-found", "Snapshot not found.", false, "Snapshot not found."],
    ["finalizing", { record: null, job: { jobId: "s1", status: "completed" } }, "finalizing", null, false, "Snapshot storage is not ready yet."],
    ["export failed", { record: null, job: { jobId: "s1", status: "failed" } }, "export-failed", null, false, "Snapshot storage is not ready yet."],
    ["export cancelled", { record: null, job: { jobId: "s1", status: "cancelled" } }, "export-cancelled", null, false, "Snapshot storage is not ready yet."],
    ["not found, list failing", { record: null, listError: "Unable to load snapshots." }, "not-found", "Unable to load snapshots.", false, "Unable to load snapshots."],
    ["list not loaded yet", { record: null, listLoaded: false }, "ready", null, false, "Snapshot storage is not ready yet."],
    ["storage failed", { record: { ...ready, artifactStatus: "failed", artifactError: "disk full" } }, "storage-failed", "disk full", false, "disk full"],
    ["storage failed, no text", { record: { ...ready, artifactStatus: "failed" } }, "storage-failed", "Snapshot storage failed to build.", false, "Snapshot storage failed to build."],
    ["building", { record: { ...ready, artifactStatus: "building" } }, "ready", null, false, "Snapshot storage is still building."],
    ["missing", { record: { ...ready, isAvailable: false } }, "missing", "Missing", false, "Snapshot storage is missing from disk."],
    ["list error with a record", { listError: "boom" }, "list-error", "boom", true, null],
  ])("%s", (_name, over, state, status, canRun, runError) => {
    const view = snapshotTabView(input(over));
    expect(view).toMatchObject({ state, statusMessage: status, canRun, runError });
  });

  it.each([
    ["exporting", { status: "running", progressPct: 41.6, totalExportedItems: 1200, errorMessage: null }, 3.2, "Exporting… 42% • 1,200 items • ETA 3s"],
    ["exporting", { status: "running", progressPct: null, totalExportedItems: 0, errorMessage: null }, null, "Exporting… 0% • 0 items"],
    ["exporting", { status: "running", progressPct: 99, totalExportedItems: 5, errorMessage: null }, 0.1, "Exporting… 99% • 5 items • ETA 1s"],
    ["finalizing", null, null, "Export completed. Finalizing snapshot…"],
    ["cancelled", null, null, "Export cancelled. Start a new snapshot from the table view."],
    ["failed", { status: "failed", progressPct: 3, totalExportedItems: 1, errorMessage: "Access denied" }, null, "Export failed: Access denied"],
    ["failed", null, null, "Export failed."],
  ] as const)("banner while %s", (state, job, eta, text) => {
    expect(exportBannerText(state, job, eta)).toBe(text);
  });
});

describe("snapshot lists", () => {
  const older = { ...ready, snapshotId: "s0", completedAt: null, createdAt: "2023-12-31T00:00:00Z" };
  const other = { ...ready, snapshotId: "b1", tableArn: "arn:t/B", tableName: "" };

  it("lists a table's snapshots newest first and groups all by table", () => {
    expect(tableSnapshots([older, other, ready], "arn:t/A").map((s) => s.snapshotId)).toEqual(["s1", "s0"]);
    expect(groupByTable([older, other, ready]).map((g) => [g.label, g.snapshots.map((s) => s.snapshotId)])).toEqual([
      ["A", ["s1", "s0"]],
      ["Snapshot", ["b1"]],
    ]);
  });

  it.each([
    [ready, null],
    [{ ...ready, artifactStatus: "building" }, "Building"],
    [{ ...ready, artifactStatus: "failed" }, "Failed"],
    [{ ...ready, isAvailable: false }, "Missing"],
  ])("badges %#", (snapshot, badge) => {
    expect(snapshotBadge(snapshot)).toBe(badge);
  });

  it("words the missing-snapshot questions and outcomes", () => {
    expect(missingSnapshotsQuestion(1)).toBe("Remove 1 missing snapshot from the list?");
    expect(missingSnapshotsQuestion(3)).toBe("Remove 3 missing snapshots from the list?");
    expect(missingRemovedText(2, 0)).toBe("2 removed from the list.");
    expect(missingRemovedText(1, 1)).toBe("1 removed, 1 failed.");
  });

  it("decodes route ids, keeping undecodable ones", () => {
    expect(decodeSnapshotId("2024-01-02_03-04-05-v2")).toBe("2024-01-02_03-04-05-v2");
    expect(decodeSnapshotId("a%2Fb")).toBe("a/b");
    expect(decodeSnapshotId("bad%E0%A4%A")).toBe("bad%E0%A4%A");
  });
});
