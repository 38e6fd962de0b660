// Every outgoing analytics event has its addresses reduced to route
// patterns: no table ARN, tab id, folder path, query or fragment leaves the
// page.

import { routePatternOf } from "./routePatterns";

// A scheme (a letter, then letters, digits, "+", "." or "-"), "://", and
// the host part up to the first "/", "?" or "#".
const URL_START = /^([A-Za-z][A-Za-z0-9+.-]*:\/\/[^/?#]*)([^?#]*)/;

function pathOnly(text: string): string {
  const cut = text.search(/[?#]/);
  return cut === -1 ? text : text.slice(0, cut);
}

// The URL with its path reduced to a pattern, or null when `text` does not
// begin like a URL.
export function scrubUrl(text: string): string | null {
  const match = URL_START.exec(text);
  if (!match) return null;
  const path = match[2] === "" ? "/" : match[2]!;
  return match[1]! + routePatternOf(path);
}

export function scrubPathname(text: string): string {
  return routePatternOf(pathOnly(text));
}

function scrubValue(key: string, value: unknown): unknown {
  if (typeof value === "string") {
    if (key.endsWith("pathname")) return scrubPathname(value);
    return scrubUrl(value) ?? value;
  }
  if (Array.isArray(value)) return value.map((item) => scrubValue("", item));
  if (typeof value === "object" && value !== null) return scrubObject(value as Record<string, unknown>);
  return value;
}

export function scrubObject(object: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(object)) {
    out[scrubUrl(key) ?? key] = scrubValue(key, value);
  }
  return out;
}

interface OutgoingEvent {
  properties?: Record<string, unknown>;
  $set?: Record<string, unknown>;
  $set_once?: Record<string, unknown>;
  [field: string]: unknown;
}

// The hook itself: the event with its properties, $set and $set_once
// scrubbed; nothing else of it is touched.
export function beforeSend<E extends OutgoingEvent | null>(event: E): E {
  if (event === null) return event;
  const out: OutgoingEvent = { ...event };
  for (const field of ["properties", "$set", "$set_once"] as const) {
    const value = out[field];
    if (typeof value === "object" && value !== null) out[field] = scrubObject(value);
  }
  return out as E;
}
