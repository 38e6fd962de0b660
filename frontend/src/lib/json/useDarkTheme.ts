import { useEffect, useState } from "react";

const isDark = () => typeof document !== "undefined" && document.documentElement.classList.contains("dark");

// Whether the page shows the dark theme: the theme provider puts "light" or
// "dark" (the system's choice resolved) on the root element.
export function useDarkTheme(): boolean {
  const [dark, setDark] = useState(isDark);
  useEffect(() => {
    if (typeof MutationObserver === "undefined") return;
    const observer = new MutationObserver(() => setDark(isDark()));
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
    return () => observer.disconnect();
  }, []);
  return dark;
}
