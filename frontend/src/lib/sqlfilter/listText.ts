// The comma-separated list input of IN and NOT IN: items trimmed, empty ones dropped.
export function listValues(text: string): string[] {
  return text
    .split(",")
    .map((item) => item.trim())
    .filter((item) => item !== "");
}
