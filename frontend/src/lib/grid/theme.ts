// The grid's colours. Each has a default; the page's theme replaces it by
// defining the matching custom property on <html>.

export interface GridColours {
  updatedRow: string;
  deletedRow: string;
  selectedRow: string;
  // Behind the cells the search finds, under the normal text colour.
  searchResult: string;
  accent: string;
  // The component's own palette.
  text: string;
  textMedium: string;
  textLight: string;
  background: string;
  backgroundMedium: string;
  header: string;
  border: string;
}

const PRIMARY = "rgb(42, 92, 179)";

function withAlpha(colour: string, alpha: number): string {
  const rgb = /^rgba?\(\s*(\d+)[,\s]+(\d+)[,\s]+(\d+)/.exec(colour);
  if (rgb) return `rgba(${rgb[1]}, ${rgb[2]}, ${rgb[3]}, ${alpha})`;
  const hex = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(colour);
  if (hex) return `rgba(${parseInt(hex[1] ?? "0", 16)}, ${parseInt(hex[2] ?? "0", 16)}, ${parseInt(hex[3] ?? "0", 16)}, ${alpha})`;
  return colour;
}

function channels(colour: string): [number, number, number, number] | null {
  const rgb = /^rgba?\(\s*(\d+)[,\s]+(\d+)[,\s]+(\d+)(?:[,\s/]+([\d.]+))?\s*\)$/.exec(colour.trim());
  if (rgb) return [Number(rgb[1]), Number(rgb[2]), Number(rgb[3]), rgb[4] === undefined ? 1 : Number(rgb[4])];
  const hex = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(colour.trim());
  if (hex) return [parseInt(hex[1] ?? "0", 16), parseInt(hex[2] ?? "0", 16), parseInt(hex[3] ?? "0", 16), 1];
  return null;
}

// A tint laid over the cell background as one opaque colour: the canvas
// redraws damaged cells over their old pixels, where a translucent fill
// would darken with every redraw.
export function tintOver(tint: string, background: string): string {
  const top = channels(tint);
  const bottom = channels(background);
  if (!top || !bottom) return tint;
  const alpha = top[3];
  const mix = (i: 0 | 1 | 2) => Math.round(top[i] * alpha + bottom[i] * (1 - alpha));
  return `rgb(${mix(0)}, ${mix(1)}, ${mix(2)})`;
}

export function gridColours(dark: boolean, read: (name: string) => string): GridColours {
  const own = (name: string, fallback: string) => read(name).trim() || fallback;
  const primary = own("--color-primary", PRIMARY);
  return {
    updatedRow: own("--grid-updated-row", "rgba(36, 150, 90, 0.13)"),
    deletedRow: own("--grid-deleted-row", "rgba(182, 63, 58, 0.10)"),
    selectedRow: own("--grid-selected-row", "rgba(42, 92, 179, 0.09)"),
    searchResult: dark ? "#5b4708" : "#fff3c4",
    accent: own("--grid-accent", withAlpha(primary, dark ? 0.6 : 0.4)),
    text: dark ? "#f5f5f5" : "#171717",
    textMedium: dark ? "#a3a3a3" : "#525252",
    textLight: dark ? "#737373" : "#a3a3a3",
    background: dark ? "#0a0a0a" : "#ffffff",
    backgroundMedium: dark ? "#171717" : "#fafafa",
    header: dark ? "#171717" : "#f5f5f5",
    border: dark ? "rgba(255, 255, 255, 0.10)" : "rgba(0, 0, 0, 0.10)",
  };
}

// The colours the page defines now.
export function readPageColours(): GridColours {
  const root = document.documentElement;
  const style = getComputedStyle(root);
  return gridColours(root.classList.contains("dark"), (name) => style.getPropertyValue(name));
}
