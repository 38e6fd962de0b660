// The colour theme, kept as plain text under "ui-theme" so it survives
// restarts. "system" follows the dark preference the web view reports when
// the theme is applied; later changes of that preference are not followed.

export const THEME_STORAGE_KEY = "ui-theme";
export type Theme = "light" | "dark" | "system";
const THEMES: readonly Theme[] = ["light", "dark", "system"];

export function readStoredTheme(storage: Pick<Storage, "getItem"> | null): Theme {
  let raw: string | null = null;
  try {
    raw = storage?.getItem(THEME_STORAGE_KEY) ?? null;
  } catch {
    raw = null;
  }
  return (THEMES as readonly (string | null)[]).includes(raw) ? (raw as Theme) : "system";
}

export function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches;
}

// The class the page gets for a theme: "system" resolves now.
export function resolvedThemeClass(theme: Theme, prefersDark: boolean): "light" | "dark" {
  if (theme === "system") return prefersDark ? "dark" : "light";
  return theme;
}

export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement, prefersDark = systemPrefersDark()) {
  root.classList.remove("light", "dark");
  root.classList.add(resolvedThemeClass(theme, prefersDark));
}
