import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { Toaster } from "../toast/Toaster";
import { currentToasts, toast } from "../toast/toastStore";
import { IpcClient } from "../ipc/client";
import { err, FakeTransport, ok } from "../ipc/fakeTransport";
import { saveItems, type SaveItemsRequest, viewFolderAction } from "./saveItems";

afterEach(cleanup);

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

describe("the saved file's View action", () => {
  // The desktop's open of the folder is held until the test lets it answer.
  function shell(openAnswer: string) {
    let release = () => {};
    const opened = new Promise<void>((resolve) => (release = resolve));
    const transport = new FakeTransport()
      .on("plugin:path|dirname", () => ok(JSON.stringify("/home/u/Downloads")))
      .on("plugin:opener|open_path", () => opened.then(() => openAnswer));
    render(<Toaster />);
    act(() => void toast({ title: "Downloaded", description: "data_x.json", action: viewFolderAction(new IpcClient(transport), "/home/u/Downloads/data_x.json") }));
    return { transport, release };
  }

  it("shows Opening... while the folder opens, then closes the toast", async () => {
    const { transport, release } = shell(ok("null"));
    fireEvent.click(screen.getByRole("button", { name: "View" }));
    const busy = await screen.findByRole("button", { name: "Opening..." });
    expect(busy).toHaveProperty("disabled", true);
    expect(currentToasts()[0]).toMatchObject({ title: "Downloaded", open: true });
    await act(async () => release());
    await waitFor(() => expect(currentToasts()[0]?.open).toBe(false));
    const open = transport.calls.find((call) => call.name === "plugin:opener|open_path");
    expect(JSON.parse(open?.argsText ?? "{}")).toEqual({ path: "/home/u/Downloads" });
  });

  it("says the folder could not be opened when the open fails", async () => {
    const { release } = shell(err(JSON.stringify("No application to open it")));
    fireEvent.click(screen.getByRole("button", { name: "View" }));
    await screen.findByRole("button", { name: "Opening..." });
    await act(async () => release());
    await waitFor(() => expect(currentToasts()[0]).toMatchObject({ title: "Unable to open downloads folder", open: true }));
  });
});
