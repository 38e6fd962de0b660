import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { readStoredTheme, ThemeProvider, useTheme, type Theme } from "./ThemeProvider";

function mockPrefersDark(dark: boolean) {
  vi.stubGlobal("matchMedia", (query: string) => ({ matches: dark && query.includes("dark"), media: query }));
}

afterEach(() => {
  vi.unstubAllGlobals();
  window.localStorage.clear();
  document.documentElement.className = "";
});

describe("theme", () => {
  it.each([
    [null, "system"],
    ["dark", "dark"],
    ["light", "light"],
    ['"dark"', "system"],
    ["blue", "system"],
  ])("reads stored %s as %s", (stored, theme) => {
    if (stored !== null) window.localStorage.setItem("ui-theme", stored);
    expect(readStoredTheme(window.localStorage)).toBe(theme);
  });

  it.each<[Theme, boolean, string]>([
    ["system", true, "dark"],
    ["system", false, "light"],
    ["light", true, "light"],
    ["dark", false, "dark"],
  ])("setTheme(%s) with dark preference %s gives class %s and stores the choice", (theme, dark, cls) => {
    mockPrefersDark(dark);
    let set: (t: Theme) => void = () => {};
    function Probe() {
      set = useTheme().setTheme;
      return null;
    }
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    act(() => set(theme));
    expect([...document.documentElement.classList]).toEqual([cls]);
    expect(window.localStorage.getItem("ui-theme")).toBe(theme);
  });
});
