// The workgroups offered for an Athena tab and the one chosen automatically.

export interface WorkgroupRecord {
  id: string;
  name: string;
  state: string;
  isSpark: boolean;
  isQueryReady: boolean;
  isStale: boolean;
  profile: string;
  accountId: string;
  region: string;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The workgroup records of the application state's map, however nested.
export function workgroupList(athenaWorkgroups: unknown): WorkgroupRecord[] {
  const out: WorkgroupRecord[] = [];
  const visit = (value: unknown, depth: number) => {
    if (depth > 6) return;
    if (Array.isArray(value)) {
      for (const item of value) visit(item, depth + 1);
      return;
    }
    if (!isRecord(value)) return;
    if (typeof value.id === "string" && typeof value.name === "string") {
      out.push({
        id: value.id,
        name: value.name,
        state: typeof value.state === "string" ? value.state : "",
        isSpark: value.isSpark === true,
        isQueryReady: value.isQueryReady === true,
        isStale: value.isStale === true,
        profile: typeof value.profile === "string" ? value.profile : "",
        accountId: typeof value.accountId === "string" ? value.accountId : "",
        region: typeof value.region === "string" ? value.region : "",
      });
      return;
    }
    for (const item of Object.values(value)) visit(item, depth + 1);
  };
  visit(athenaWorkgroups, 0);
  return out;
}

export function workgroupRank(w: WorkgroupRecord): number {
  const enabled = w.state === "ENABLED";
  if (enabled && !w.isSpark && w.isQueryReady) return 0;
  if (enabled && !w.isSpark) return 1;
  if (w.isSpark) return 2;
  return 3;
}

export interface WorkgroupScope {
  profile: string;
  accountId: string;
  region: string;
}

// Not stale, of the tab's profile, account and region; by rank, then name.
export function offeredWorkgroups(all: WorkgroupRecord[], scope: WorkgroupScope): WorkgroupRecord[] {
  return all
    .filter((w) => !w.isStale && w.profile === scope.profile && w.accountId === scope.accountId && w.region === scope.region)
    .sort((a, b) => workgroupRank(a) - workgroupRank(b) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

export function automaticWorkgroup(offered: WorkgroupRecord[]): string | null {
  const first = offered[0];
  return first && workgroupRank(first) === 0 ? first.name : null;
}
