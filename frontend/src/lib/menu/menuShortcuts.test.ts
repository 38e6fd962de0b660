import { afterEach, describe, expect, it } from "vitest";

import { createMenuShortcuts } from "./MenuShortcutProvider";

afterEach(() => {
  document.body.innerHTML = "";
});

describe("select all from the native menu", () => {
  it("asks the active handler first, then the others in registration order", () => {
    const shortcuts = createMenuShortcuts();
    const calls: string[] = [];
    shortcuts.registerSelectAllHandler("grid-a", () => (calls.push("a"), false));
    shortcuts.registerSelectAllHandler("grid-b", () => (calls.push("b"), true));
    shortcuts.registerSelectAllHandler("grid-c", () => (calls.push("c"), true));
    shortcuts.activateSelectAllHandler("grid-c");
    shortcuts.selectAll();
    expect(calls).toEqual(["c"]);

    calls.length = 0;
    shortcuts.deactivateSelectAllHandler("grid-b"); // not the active one: no change
    shortcuts.unregisterSelectAllHandler("grid-c"); // was active: nothing is active now
    shortcuts.selectAll();
    expect(calls).toEqual(["a", "b"]);
  });

  it("selects the whole text of the focused field when no handler takes it", () => {
    const shortcuts = createMenuShortcuts();
    shortcuts.registerSelectAllHandler("grid", () => false);
    const input = document.createElement("input");
    input.value = "orders-2024";
    document.body.append(input);
    input.focus();
    input.setSelectionRange(2, 2);
    shortcuts.selectAll();
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 11]);
  });
});
