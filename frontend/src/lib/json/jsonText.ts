import { stringify } from "lossless-json";

// What the JSON viewer shows: a string as it is, any other value as JSON
// indented by two spaces, numbers with every digit they arrived with.
export function jsonViewerText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value === undefined) return "";
  try {
    return stringify(value, undefined, 2) ?? "";
  } catch {
    return String(value);
  }
}

// The copy shortcut as the user's keyboard names it.
export function copyShortcutText(platform: string = typeof navigator === "undefined" ? "" : navigator.platform): string {
  return /mac|iphone|ipad/i.test(platform) ? "⌘C" : "Ctrl+C";
}
