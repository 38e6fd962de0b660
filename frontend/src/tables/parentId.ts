// Parent ids group the AWS call records of one paged read in the call
// ledger: the kind, the hash of the read's cache key and a random id. The
// hash is taken over UTF-16 code units, so a key with non-ASCII text hashes
// the same way wherever it is computed from a JavaScript string.

export type PagedReadKind = "table-scan" | "table-query";

// JSON text with object keys sorted and undefined written as a marker, so
// that equal keys always give the same text.
export function stableJson(value: unknown): string {
  if (value === undefined) return JSON.stringify("__undefined__");
  if (value === null || typeof value !== "object") return JSON.stringify(value);
  if (Array.isArray(value)) return `[${value.map((entry) => stableJson(entry)).join(",")}]`;
  const record = value as Record<string, unknown>;
  const toJson = (record as { toJSON?: () => unknown }).toJSON;
  if (typeof toJson === "function") return stableJson(toJson.call(record));
  const keys = Object.keys(record).sort();
  return `{${keys.map((key) => `${JSON.stringify(key)}:${stableJson(record[key])}`).join(",")}}`;
}

// 32-bit FNV-1a over the UTF-16 code units, as 8 lower-case hex digits.
export function fnv1a(text: string): string {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i += 1) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash.toString(16).padStart(8, "0");
}

function randomId(): string {
  const cryptoApi = globalThis.crypto as Crypto | undefined;
  if (cryptoApi && typeof cryptoApi.randomUUID === "function") return cryptoApi.randomUUID();
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

export function makeParentId(kind: PagedReadKind, cacheKey: readonly unknown[], random: () => string = randomId): string {
  return `${kind}:${fnv1a(stableJson(cacheKey))}:${random()}`;
}
