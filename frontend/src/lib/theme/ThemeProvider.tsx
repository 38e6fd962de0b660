import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";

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

interface ThemeContextValue {
  theme: Theme;
  setTheme: (theme: Theme) => void;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

function storageOrNull(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setThemeState] = useState<Theme>(() => {
    const stored = readStoredTheme(storageOrNull());
    applyTheme(stored);
    return stored;
  });
  const setTheme = useCallback((next: Theme) => {
    try {
      storageOrNull()?.setItem(THEME_STORAGE_KEY, next);
    } catch (error) {
      console.warn("The theme could not be stored", error);
    }
    applyTheme(next);
    setThemeState(next);
  }, []);
  const value = useMemo(() => ({ theme, setTheme }), [theme, setTheme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error("useTheme must be used within a ThemeProvider");
  return value;
}

// The theme where a provider is mounted, else null (components that also
// render outside the frame, such as editors in tests).
export function useOptionalTheme(): ThemeContextValue | null {
  return useContext(ThemeContext);
}
