import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";

import { applyTheme, readStoredTheme, THEME_STORAGE_KEY, type Theme } from "./theme";

// The theme's pure part lives in ./theme, which the page's entry script uses
// before React has loaded (the first frame is drawn in the stored theme).
export { applyTheme, readStoredTheme, resolvedThemeClass, systemPrefersDark, THEME_STORAGE_KEY, type Theme } from "./theme";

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
