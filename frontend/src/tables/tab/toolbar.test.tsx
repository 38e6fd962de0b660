import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { DownloadExportMenu } from "../../lib/downloads/DownloadExportMenu";
import { attributePickerLabel, shownColumns, toggleAttribute } from "./attributes";
import { LoadingMoreNote } from "./LoadingMoreNote";
import { filterActive, TableToolbar, type TableToolbarProps } from "./TableToolbar";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const open = (name: string) => fireEvent.keyDown(screen.getByRole("button", { name }), { key: "Enter" });
const COLUMNS = ["pk", "sk", "a", "b"];

describe("attribute picker rules", () => {
  it.each([
    [[], "All Attributes"],
    [["pk", "sk", "a", "b"], "All Attributes"],
    [["a"], "a"],
    [["b", "a", "pk"], "b + 2"],
  ])("labels %j as %s", (chosen, label) => expect(attributePickerLabel(chosen, COLUMNS)).toBe(label));

  it.each([
    [[], "a", ["pk", "sk", "b"]],
    [["pk", "a"], "a", ["pk"]],
    [["pk"], "b", ["pk", "b"]],
  ])("toggles %j at %s into %j", (chosen, name, next) => expect(toggleAttribute(chosen, COLUMNS, name)).toEqual(next));

  it("shows the chosen columns in the loaded order", () => {
    expect(shownColumns(COLUMNS, ["b", "pk"])).toEqual(["pk", "b"]);
    expect(shownColumns(COLUMNS, [])).toEqual(COLUMNS);
  });
});

function toolbar(overrides: Partial<TableToolbarProps> = {}) {
  const props: TableToolbarProps = {
    mode: "scan",
    onModeChange: vi.fn(),
    jsonView: false,
    onToggleView: vi.fn(),
    columns: COLUMNS,
    attributes: [],
    onAttributesChange: vi.fn(),
    filterOpen: false,
    filterActive: false,
    onToggleFilter: vi.fn(),
    onRefresh: vi.fn(),
    changeCount: 0,
    onReview: vi.fn(),
    onDiscard: vi.fn(),
    itemCount: 1200,
    downloadDisabled: false,
    onDownload: vi.fn(),
    ...overrides,
  };
  render(<TableToolbar {...props} />);
  return props;
}

describe("TableToolbar", () => {
  it("shows the count, the staged-change badge and the places of later dialogs disabled", () => {
    toolbar({ changeCount: 3, filterActive: true });
    expect(screen.getByRole("button", { name: "Show Filters" })).toBeTruthy();
    expect(screen.getByLabelText("Item count").textContent).toBe("1,200 items");
    expect(screen.getByRole("button", { name: "Review Changes (3)" })).toHaveProperty("disabled", false);
    expect(screen.getByRole("button", { name: "Discard Changes" })).toHaveProperty("disabled", false);
    expect(screen.getByTestId("filter-active-dot")).toBeTruthy();
    for (const name of ["Add Item", "Truncate Table", "SQL snapshots"]) expect(screen.getByRole("button", { name })).toHaveProperty("disabled", true);
  });

  it("disables review and discard without real changes and names the filter toggle", () => {
    toolbar({ filterOpen: true });
    expect(screen.getByRole("button", { name: "Review Changes" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Discard Changes" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Hide Filters" })).toBeTruthy();
    expect(screen.queryByTestId("filter-active-dot")).toBeNull();
  });

  it("chooses attributes: unticking while all show keeps the others; All Attributes clears", () => {
    const props = toolbar({ attributes: [] });
    act(() => open("Visible attributes"));
    act(() => screen.getByRole("menuitemcheckbox", { name: "a" }).click());
    expect(props.onAttributesChange).toHaveBeenLastCalledWith(["pk", "sk", "b"]);
    act(() => screen.getByRole("menuitemcheckbox", { name: "All Attributes" }).click());
    expect(props.onAttributesChange).toHaveBeenLastCalledWith([]);
  });
});

describe("TableToolbar in a narrow row", () => {
  // A layout for jsdom: every element as wide as its text at 8 px a
  // character, the toolbar `width` wide.
  function narrow(width: number) {
    vi.spyOn(HTMLElement.prototype, "offsetWidth", "get").mockImplementation(function (this: HTMLElement) {
      return (this.textContent?.length ?? 0) * 8;
    });
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockImplementation(function (this: HTMLElement) {
      return this.getAttribute("role") === "toolbar" ? width : 0;
    });
  }
  afterEach(() => vi.restoreAllMocks());
  const shownButtons = () =>
    screen
      .getAllByRole("button")
      .map((button) => button.getAttribute("aria-label") ?? button.textContent)
      .filter((name) => name?.trim() !== "More ▾");

  it("keeps every control in the row when it fits, with no More button", () => {
    narrow(2000);
    toolbar();
    expect(screen.queryByRole("button", { name: /^More/ })).toBeNull();
    expect(shownButtons()).toContain("Truncate Table");
  });

  it("moves what does not fit into More from the end, but never Review Changes, and each works from there", () => {
    narrow(500);
    const props = toolbar({ changeCount: 2, onTruncate: vi.fn() });
    // The right-hand part always shows, and so does the count of staged changes.
    expect(shownButtons()).toEqual(expect.arrayContaining(["Scan", "Query", "SQL snapshots", "Download & export", "Review Changes (2)"]));
    for (const name of ["Truncate Table", "Discard Changes", "Add Item"]) expect(shownButtons()).not.toContain(name);
    act(() => open("More"));
    const entries = screen.getAllByRole("menuitem").map((item) => item.textContent);
    expect(entries.slice(-3)).toEqual(["Add Item", "Discard Changes", "Truncate Table"]);
    expect(entries).not.toContain("Review Changes (2)");
    act(() => screen.getByRole("menuitem", { name: "Truncate Table" }).click());
    expect(props.onTruncate).toHaveBeenCalledTimes(1);
    act(() => open("More"));
    act(() => screen.getByRole("menuitem", { name: "Discard Changes" }).click());
    expect(props.onDiscard).toHaveBeenCalledTimes(1);
  });

  it("offers the mode, view and attributes in More when even they do not fit", () => {
    narrow(200);
    const props = toolbar({ onTruncate: vi.fn(), truncateBlocked: true });
    act(() => open("More"));
    expect(screen.getByRole("menuitemcheckbox", { name: "Query" }).getAttribute("aria-checked")).toBe("false");
    expect(screen.getByRole("menuitem", { name: "Truncate Table" }).getAttribute("aria-disabled")).toBe("true");
    act(() => screen.getByRole("menuitemcheckbox", { name: "Query" }).click());
    expect(props.onModeChange).toHaveBeenCalledWith("query");
    act(() => open("More"));
    act(() => screen.getByRole("menuitem", { name: "Switch to JSON View" }).click());
    expect(props.onToggleView).toHaveBeenCalledTimes(1);
  });
});

describe("filterActive", () => {
  const expression = { expression: "#a = :a", expressionAttributeNames: {}, expressionAttributeValues: {} };
  it("looks only at the shown mode's parameters", () => {
    const query = { indexName: "base-table", pk: { type: "string" as const, value: "x" }, filterExpression: expression };
    expect(filterActive("query", null, query)).toBe(true);
    expect(filterActive("scan", null, query)).toBe(false);
    expect(filterActive("scan", { filterExpression: expression }, { indexName: "base-table", pk: { type: "string", value: "" } })).toBe(true);
  });
});

describe("DownloadExportMenu", () => {
  it("offers both sections with their defaults and hands the format to each handler", () => {
    const download = vi.fn();
    const full = vi.fn();
    render(<DownloadExportMenu download={{ onSelect: download }} fullExport={{ onSelect: full }} />);
    const button = screen.getByRole("button", { name: "Download & export" });
    expect(button.getAttribute("title")).toBe("Downloads and exports");
    act(() => open("Download & export"));
    const menu = screen.getByRole("menu");
    expect(menu.textContent).toContain("Download current page");
    expect(menu.textContent).toContain("Export full table");
    expect(screen.getByRole("separator")).toBeTruthy();
    act(() => screen.getByRole("menuitem", { name: "JSON Lines (.jsonl.gz)" }).click());
    expect(full).toHaveBeenCalledWith("jsonl-gzip");
    act(() => open("Download & export"));
    act(() => screen.getAllByRole("menuitem", { name: "CSV (.csv)" })[0]!.click());
    expect(download).toHaveBeenCalledWith("csv");
  });

  it("is disabled when every section is, and absent without sections", () => {
    const { unmount } = render(<DownloadExportMenu label="Save" download={{ disabled: true, onSelect: vi.fn() }} fullExport={{ disabled: true, onSelect: vi.fn() }} />);
    expect(screen.getByRole("button", { name: "Save" })).toHaveProperty("disabled", true);
    unmount();
    const { container } = render(<DownloadExportMenu />);
    expect(container.innerHTML).toBe("");
  });

  it("shows busy while a handler's promise runs", async () => {
    let finish = () => {};
    render(<DownloadExportMenu download={{ onSelect: () => new Promise<void>((resolve) => (finish = resolve)) }} />);
    act(() => open("Download & export"));
    act(() => screen.getByRole("menuitem", { name: "JSON (.json)" }).click());
    expect(screen.getByRole("button", { name: "Download & export" }).getAttribute("aria-busy")).toBe("true");
    await act(async () => finish());
    expect(screen.getByRole("button", { name: "Download & export" }).getAttribute("aria-busy")).toBe("false");
  });
});

describe("LoadingMoreNote", () => {
  it("shows at once and hides 350 ms after loading ends", () => {
    vi.useFakeTimers();
    const { rerender } = render(<LoadingMoreNote loading={false} />);
    expect(screen.queryByText("Loading more...")).toBeNull();
    rerender(<LoadingMoreNote loading />);
    expect(screen.getByText("Loading more...")).toBeTruthy();
    rerender(<LoadingMoreNote loading={false} />);
    act(() => vi.advanceTimersByTime(349));
    expect(screen.getByText("Loading more...")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByText("Loading more...")).toBeNull();
  });
});
