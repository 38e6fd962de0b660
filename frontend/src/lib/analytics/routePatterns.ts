// The route patterns of the front end, in match order, and a matcher that
// behaves as the router's: case ignored, ":name" one non-empty segment,
// trailing slashes ignored, the whole path matched.

export const ROUTE_PATTERNS = [
  "/",
  "/tabs/profiles/:profile/tables/:tableArn",
  "/profiles/:profile/tables/:tableArn",
  "/requests/:folder/:requestName",
  "/tabs/query/:sourceType/:sourceId",
  "/athena/:tableId",
  "/dsql/:tabId",
  "/tabs/settings/table-discovery",
  "/onboarding",
  "/onboarding/profile",
  "/onboarding/regions",
  "/onboarding/discovery",
] as const;

export const FALLBACK_PATTERN = "/*";

function segments(path: string): string[] {
  return path.split("/").filter((_, index, all) => index > 0 || all.length === 1);
}

function trimTrailingSlashes(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  return trimmed === "" ? "/" : trimmed;
}

export function matchesPattern(pattern: string, path: string): boolean {
  const want = segments(trimTrailingSlashes(pattern));
  const have = segments(trimTrailingSlashes(path.startsWith("/") ? path : `/${path}`));
  if (want.length !== have.length) return false;
  return want.every((part, index) => {
    const actual = have[index]!;
    if (part.startsWith(":")) return actual !== "";
    return part.toLowerCase() === actual.toLowerCase();
  });
}

// The first pattern matching `path`, else "/*".
export function routePatternOf(path: string): string {
  return ROUTE_PATTERNS.find((pattern) => matchesPattern(pattern, path)) ?? FALLBACK_PATTERN;
}
