import { describe, expect, it } from "vitest";

import { exportFieldErrors, exportOptions } from "./export";
import { exportJobOf, exportKind, truncateJobOf, truncateKind, type ExportJob } from "./records";
import { applySnapshot, byteSize, grouped, timeLeftText, type TrackerState } from "./tracker";

const ARN = "arn:aws:dynamodb:us-east-1:000000000000:table/orders";

function exportJob(patch: Record<string, unknown>): ExportJob {
  return exportJobOf({
    job_id: "2026-12-18_10-00-00",
    table_arn: ARN,
    status: "running",
    created_at: "2026-12-18T10:00:00Z",
    total_exported_items: 100,
    segments_completed: 1,
    ...patch,
  })!;
}

describe("applySnapshot", () => {
  const on = (job: ExportJob | null): TrackerState<ExportJob> => ({ job, history: job ? [{ at: 0, measure: job.totalExportedItems }] : [] });
  it.each([
    ["the first job of the table", null, {}, true],
    ["a job of another table", null, { table_arn: `${ARN}-other` }, false],
    ["a late event with fewer items", exportJob({}), { total_exported_items: 50 }, false],
    ["a late event with fewer segments", exportJob({}), { segments_completed: 0 }, false],
    ["equal progress", exportJob({}), {}, true],
    ["more progress", exportJob({}), { total_exported_items: 150 }, true],
    ["a later status with lower counters", exportJob({}), { status: "completed", total_exported_items: 0 }, true],
    ["an earlier status", exportJob({ status: "cancelling" }), { status: "running", total_exported_items: 500 }, false],
    ["an older job of the same table", exportJob({}), { job_id: "old", created_at: "2026-12-18T09:00:00Z", total_exported_items: 999 }, false],
    ["a newer job of the same table", exportJob({}), { job_id: "new", created_at: "2026-12-18T11:00:00Z", total_exported_items: 0 }, true],
    ["an unacknowledged copy of an acknowledged job", exportJob({ status: "completed", acknowledged_at: "2026-12-18T10:05:00Z" }), { status: "completed" }, false],
  ])("%s", (_, current, patch, accepted) => {
    const state = on(current);
    const next = applySnapshot(exportKind, ARN, state, exportJob(patch), 1000);
    expect(next !== state).toBe(accepted);
  });

  it("keeps at most ten samples of the last minute for one job and starts over for another", () => {
    let state: TrackerState<ExportJob> = { job: null, history: [] };
    for (let i = 0; i < 15; i++) state = applySnapshot(exportKind, ARN, state, exportJob({ total_exported_items: i * 10 }), i * 1000);
    expect(state.history).toHaveLength(10);
    expect(state.history[0]).toEqual({ at: 5000, measure: 50 });
    state = applySnapshot(exportKind, ARN, state, exportJob({ total_exported_items: 200 }), 70_000);
    expect(state.history.map((s) => s.at)).toEqual([10_000, 11_000, 12_000, 13_000, 14_000, 70_000]);
    state = applySnapshot(exportKind, ARN, state, exportJob({ job_id: "next", created_at: "2026-12-18T12:00:00Z", total_exported_items: 5 }), 71_000);
    expect(state.history).toEqual([{ at: 71_000, measure: 5 }]);
  });

  it("reads truncate summaries with their own progress vector", () => {
    const running = truncateJobOf({ job_id: "t1", table_arn: ARN, status: "running", created_at: "x", scanned_count: 10, deleted_count: 5, segments_completed: 2 })!;
    const state = { job: running, history: [] };
    const late = truncateJobOf({ job_id: "t1", table_arn: ARN, status: "running", created_at: "x", scanned_count: 9, deleted_count: 9, segments_completed: 2 })!;
    expect(applySnapshot(truncateKind, ARN, state, late, 1)).toBe(state);
  });
});

describe("time left", () => {
  it.each([
    [[{ at: 0, measure: 0 }, { at: 10_000, measure: 100 }], 200, "10s remaining"],
    [[{ at: 0, measure: 0 }, { at: 1000, measure: 1 }], 181, "3m remaining"],
    [[{ at: 0, measure: 0 }, { at: 1000, measure: 1 }], 9001, "2.5h remaining"],
    [[{ at: 0, measure: 0 }, { at: 1000, measure: 100 }], 100, "1s remaining"],
    [[{ at: 0, measure: 10 }, { at: 1000, measure: 10 }], 100, null],
    [[{ at: 0, measure: 0 }], 100, null],
  ])("%j of %d", (history, total, expected) => {
    expect(timeLeftText(true, total, history)).toBe(expected);
  });

  it("is not shown for a finished job or without an estimate", () => {
    const history = [
      { at: 0, measure: 0 },
      { at: 1000, measure: 10 },
    ];
    expect(timeLeftText(false, 100, history)).toBeNull();
    expect(timeLeftText(true, 0, history)).toBeNull();
  });
});

describe("export fields", () => {
  it.each([
    [{ segments: "", scanLimit: "1000" }, {}],
    [{ segments: "2.5", scanLimit: "1000" }, { segments: "Enter a whole number between 1 and 1,000,000." }],
    [{ segments: "0", scanLimit: "1000" }, { segments: "Enter a whole number between 1 and 1,000,000." }],
    [{ segments: "1000001", scanLimit: "10" }, { segments: "Enter a whole number between 1 and 1,000,000." }],
    [{ segments: "8", scanLimit: "" }, { scanLimit: "Scan limit is required." }],
    [{ segments: "8", scanLimit: "1001" }, { scanLimit: "Enter a value between 1 and 1,000." }],
    [{ segments: "8", scanLimit: "-3" }, { scanLimit: "Enter a value between 1 and 1,000." }],
  ])("%j", (fields, errors) => {
    expect(exportFieldErrors(fields)).toEqual(errors);
  });

  it("sends segments only when given", () => {
    expect(exportOptions("csv", { segments: "", scanLimit: "1000" })).toEqual({ scanLimit: 1000, outputFormat: "csv" });
    expect(exportOptions("jsonl-gzip", { segments: "16", scanLimit: "25" })).toEqual({ scanLimit: 25, outputFormat: "jsonl-gzip", segments: 16 });
  });
});

describe("number texts", () => {
  it.each([
    [1234, "1,234"],
    [999, "999"],
    [1199, "1,199"],
    [2_500_000, "2,500,000"],
  ])("count %d", (n, text) => expect(grouped(n)).toBe(text));
  it.each([
    [0, "0 B"],
    [512, "512.0 B"],
    [1536, "1.5 KB"],
    [5 * 1024 * 1024, "5.0 MB"],
  ])("byte size %d", (n, text) => expect(byteSize(n)).toBe(text));
});
