// The AWS regions offered anywhere in the front end, grouped by area, and the
// small region helpers the discovery screens and the onboarding share.

import { awsRegions, type AwsRegion } from "../lib/regions/catalogue";

export { awsRegions, type AwsRegion };

const BY_CODE = new Map(awsRegions.map((region) => [region.RegionCode, region]));

export function findRegion(code: string | null | undefined): AwsRegion | undefined {
  return code ? BY_CODE.get(code) : undefined;
}

// The text inside the parentheses of the name ("Ohio"), else the whole name.
export function regionShortName(region: AwsRegion): string {
  const match = /\(([^)]*)\)/.exec(region.RegionName);
  return match ? match[1]! : region.RegionName;
}

// Regions in catalogue order, with their group, grouped in order of first appearance.
export function groupRegions(regions: readonly AwsRegion[]): Array<{ group: string; regions: AwsRegion[] }> {
  const groups: Array<{ group: string; regions: AwsRegion[] }> = [];
  for (const region of regions) {
    let entry = groups.find((g) => g.group === region.RegionGroup);
    if (!entry) {
      entry = { group: region.RegionGroup, regions: [] };
      groups.push(entry);
    }
    entry.regions.push(region);
  }
  return groups;
}

// The chosen codes in catalogue order (unknown codes dropped).
export function inCatalogueOrder(codes: readonly string[]): AwsRegion[] {
  const chosen = new Set(codes);
  return awsRegions.filter((region) => chosen.has(region.RegionCode));
}

// The profile's default region, when the catalogue knows it.
export function profileDefaultRegion(region: string | null | undefined): string | null {
  return findRegion(region) ? region! : null;
}

// The regions step's starting choice: the URL's, else the profile's
// remembered ones, else its default region; a local endpoint keeps one.
export function startingRegions(
  fromUrl: readonly string[],
  remembered: readonly string[] | null,
  defaultRegion: string | null,
  local: boolean,
): string[] {
  const start = fromUrl.length > 0 ? [...fromUrl] : remembered && remembered.length > 0 ? [...remembered] : defaultRegion ? [defaultRegion] : [];
  return local ? start.slice(0, 1) : start;
}

// Toggling a region in the picker; single mode replaces the choice.
export function toggleRegion(value: readonly string[], code: string, single: boolean): string[] {
  if (value.includes(code)) return value.filter((c) => c !== code);
  return single ? [code] : [...value, code];
}

// The onboarding picker's filter: code or lower-cased name contains the query.
export function pickerRegions(value: readonly string[], query: string, selectedOnly: boolean): AwsRegion[] {
  const q = query.trim().toLowerCase();
  return awsRegions.filter(
    (r) =>
      (!selectedOnly || value.includes(r.RegionCode)) &&
      (q === "" || r.RegionCode.includes(q) || r.RegionName.toLowerCase().includes(q)),
  );
}

export function pickerCountLine(value: readonly string[], query: string, selectedOnly: boolean, matches: number): string {
  const q = query.trim().toLowerCase();
  const all = awsRegions.length;
  if (q !== "") return `${matches} of ${all} Regions match “${q}”${selectedOnly ? " in your selection" : ""}`;
  if (selectedOnly) return value.length === 0 ? "No Regions selected" : `Showing the ${value.length} selected ${value.length === 1 ? "Region" : "Regions"}`;
  return `${all} Regions, grouped by area`;
}

// The settings tab's filter: code, name or group contains the query.
export function settingsRegions(query: string, order: "asc" | "desc"): AwsRegion[] {
  const q = query.trim().toLowerCase();
  const shown = awsRegions.filter(
    (r) => q === "" || [r.RegionCode, r.RegionName, r.RegionGroup].some((field) => field.toLowerCase().includes(q)),
  );
  return shown.sort((a, b) => (a.RegionCode < b.RegionCode ? -1 : 1) * (order === "asc" ? 1 : -1));
}
