import { describe, expect, it } from "vitest";

import { currentToasts } from "../../frame/toast/toastStore";
import { IpcClient } from "../../lib/ipc/client";
import { err, FakeTransport } from "../../lib/ipc/fakeTransport";
import { saveItems, type SaveItemsRequest } from "./saveItems";

const base: SaveItemsRequest = { format: "json", rows: [{ pk: "a" }], tableArn: "arn:t/orders", visible: [], loadedColumns: ["pk"], source: "page" };

describe("saveItems", () => {
  it.each([
    ["nothing selected", { rows: [], source: "selection" as const }, "No items selected", "Select one or more rows to export."],
    ["nothing loaded", { rows: [] }, "No items to download", "Run a scan or query to load data first."],
    ["no table", { tableArn: undefined }, "Missing table identifier", "Unable to determine which table to export."],
  ])("%s: says so and saves nothing", async (_name, over, title, description) => {
    const transport = new FakeTransport();
    await saveItems(new IpcClient(transport), { ...base, ...over });
    expect(currentToasts()[0]).toMatchObject({ title, description });
    expect(transport.calls).toHaveLength(0);
  });

  it("shows the save command's failure", async () => {
    const transport = new FakeTransport().on("save_json_to_file", () => err(JSON.stringify("Failed to write file: disk full")));
    await saveItems(new IpcClient(transport), base);
    expect(currentToasts()[0]).toMatchObject({ title: "Download failed", description: "Failed to write file: disk full" });
  });
});
