// The AWS regions offered anywhere in the front end, grouped by area, and the
// small region helpers the discovery screens and the onboarding share.

export interface AwsRegion {
  RegionCode: string;
  RegionName: string;
  RegionGroup: string;
}

const TABLE: Array<[string, string, string]> = [
  ["us-east-2", "US East (Ohio)", "US"],
  ["us-east-1", "US East (N. Virginia)", "US"],
  ["us-west-1", "US West (N. California)", "US"],
  ["us-west-2", "US West (Oregon)", "US"],
  ["af-south-1", "Africa (Cape Town)", "Africa"],
  ["ap-east-1", "Asia Pacific (Hong Kong)", "Asia Pacific"],
  ["ap-south-2", "Asia Pacific (Hyderabad)", "Asia Pacific"],
  ["ap-southeast-3", "Asia Pacific (Jakarta)", "Asia Pacific"],
  ["ap-southeast-5", "Asia Pacific (Malaysia)", "Asia Pacific"],
  ["ap-southeast-4", "Asia Pacific (Melbourne)", "Asia Pacific"],
  ["ap-south-1", "Asia Pacific (Mumbai)", "Asia Pacific"],
  ["ap-southeast-6", "Asia Pacific (New Zealand)", "Asia Pacific"],
  ["ap-northeast-3", "Asia Pacific (Osaka)", "Asia Pacific"],
  ["ap-northeast-2", "Asia Pacific (Seoul)", "Asia Pacific"],
  ["ap-southeast-1", "Asia Pacific (Singapore)", "Asia Pacific"],
  ["ap-southeast-2", "Asia Pacific (Sydney)", "Asia Pacific"],
  ["ap-east-2", "Asia Pacific (Taipei)", "Asia Pacific"],
  ["ap-southeast-7", "Asia Pacific (Thailand)", "Asia Pacific"],
  ["ap-northeast-1", "Asia Pacific (Tokyo)", "Asia Pacific"],
  ["ca-central-1", "Canada (Central)", "Canada"],
  ["ca-west-1", "Canada West (Calgary)", "Canada"],
  ["eu-central-1", "Europe (Frankfurt)", "Europe"],
  ["eu-west-1", "Europe (Ireland)", "Europe"],
  ["eu-west-2", "Europe (London)", "Europe"],
  ["eu-south-1", "Europe (Milan)", "Europe"],
  ["eu-west-3", "Europe (Paris)", "Europe"],
  ["eu-south-2", "Europe (Spain)", "Europe"],
  ["eu-north-1", "Europe (Stockholm)", "Europe"],
  ["eu-central-2", "Europe (Zurich)", "Europe"],
  ["il-central-1", "Israel (Tel Aviv)", "Israel"],
  ["mx-central-1", "Mexico (Central)", "Mexico"],
  ["me-south-1", "Middle East (Bahrain)", "Middle East"],
  ["me-central-1", "Middle East (UAE)", "Middle East"],
  ["sa-east-1", "South America (São Paulo)", "South America"],
  ["us-gov-east-1", "AWS GovCloud (US-East)", "AWS GovCloud"],
  ["us-gov-west-1", "AWS GovCloud (US-West)", "AWS GovCloud"],
];

export const awsRegions: readonly AwsRegion[] = TABLE.map(([RegionCode, RegionName, RegionGroup]) => ({
  RegionCode,
  RegionName,
  RegionGroup,
}));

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
