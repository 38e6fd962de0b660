// The Aurora DSQL section of the databases sidebar: clusters by profile and
// region, each with its saved connections.
import {
  clusterNameFor,
  parseClusterArn,
  publicHost,
  type DsqlClusterRecord,
} from "./arn";

export interface DsqlConnectionEntry {
  id: string;
  clusterArn: string;
  profileName: string;
  role: string;
  isAdmin?: boolean;
  titleColour?: string;
  lastUsedAt?: string | null;
}

export function connectionEntries(values: ReadonlyArray<Record<string, unknown>>): DsqlConnectionEntry[] {
  return values
    .filter((v) => typeof v.id === "string" && typeof v.profileName === "string")
    .map((v) => ({
      ...(v as object),
      id: v.id as string,
      profileName: v.profileName as string,
      clusterArn: typeof v.clusterArn === "string" ? v.clusterArn : "",
      role: typeof v.role === "string" ? v.role : "",
    }));
}

export type StatusTone = "ok" | "idle" | "busy" | "error" | "neutral";

const TONES: Record<string, StatusTone> = {
  ACTIVE: "ok",
  IDLE: "idle",
  INACTIVE: "idle",
  CREATING: "busy",
  UPDATING: "busy",
  PENDING_SETUP: "busy",
  PENDING_DELETE: "busy",
  DELETING: "error",
  DELETED: "error",
  FAILED: "error",
};

export function statusTone(status: string | null | undefined): StatusTone {
  return TONES[(status ?? "").toUpperCase()] ?? "neutral";
}

function sentenceCase(text: string): string {
  const lower = text.toLowerCase().replace(/_/g, " ");
  return lower.charAt(0).toUpperCase() + lower.slice(1);
}

export interface ClusterNode {
  key: string;
  profile: string;
  region: string;
  clusterArn: string;
  name: string;
  cluster: DsqlClusterRecord | null;
  tone: StatusTone;
  statusTooltip: string;
  note: string | null;
  noteTooltip: string | null;
  stale: boolean;
  regionCount: number;
  endpoint: string | null;
  connections: Array<DsqlConnectionEntry & { label: string }>;
}

export const STALE_TOOLTIP = "Not found in the last discovery. Its connections still work.";

// A node's note: stale, else its region count above one, else its status.
export function clusterNote(cluster: DsqlClusterRecord | null, regionCount: number): string | null {
  if (cluster?.isStale) return "Stale";
  if (regionCount > 1) return `${regionCount} Regions`;
  return cluster?.status ? sentenceCase(cluster.status) : null;
}

export const nodeAccessibleName = (node: Pick<ClusterNode, "name" | "note">) => (node.note ? `${node.name} (${node.note})` : node.name);

function makeNode(profile: string, clusterArn: string, cluster: DsqlClusterRecord | null): ClusterNode {
  const arn = parseClusterArn(clusterArn);
  const regionCount = 1 + (cluster?.peerClusterArns?.length ?? 0);
  const note = clusterNote(cluster, regionCount);
  return {
    key: `${profile}|${clusterArn}`,
    profile,
    region: cluster?.region || arn?.region || "unknown",
    clusterArn,
    name: clusterNameFor(clusterArn, cluster),
    cluster,
    tone: statusTone(cluster?.status),
    statusTooltip: cluster?.status || "Status unknown",
    note,
    noteTooltip: note === "Stale" ? STALE_TOOLTIP : null,
    stale: Boolean(cluster?.isStale),
    regionCount,
    endpoint: cluster?.endpoint || (arn ? publicHost(arn) : null),
    connections: [],
  };
}

export interface RegionGroup {
  key: string;
  region: string;
  clusters: ClusterNode[];
}

export interface ProfileGroup {
  key: string;
  profile: string;
  regions: RegionGroup[];
}

const compare = (a: string, b: string) => a.localeCompare(b);

// The cluster nodes of the clusters and connections, grouped profile →
// region → cluster, each level sorted by locale comparison.
export function dsqlTree(clusters: readonly DsqlClusterRecord[], connections: readonly DsqlConnectionEntry[]): ProfileGroup[] {
  const nodes = new Map<string, ClusterNode>();
  for (const cluster of clusters) {
    const key = `${cluster.profile}|${cluster.arn}`;
    if (!nodes.has(key)) nodes.set(key, makeNode(cluster.profile, cluster.arn, cluster));
  }
  for (const connection of connections) {
    const key = `${connection.profileName}|${connection.clusterArn}`;
    let node = nodes.get(key);
    if (!node) {
      const known = clusters.find((c) => c.arn === connection.clusterArn) ?? null;
      node = makeNode(connection.profileName, connection.clusterArn, known);
      nodes.set(key, node);
    }
    node.connections.push({ ...connection, label: `${node.name} · ${connection.role}` });
  }
  const profiles = new Map<string, Map<string, ClusterNode[]>>();
  for (const node of nodes.values()) {
    node.connections.sort((a, b) => compare(a.role, b.role));
    const regions = profiles.get(node.profile) ?? new Map<string, ClusterNode[]>();
    profiles.set(node.profile, regions);
    regions.set(node.region, [...(regions.get(node.region) ?? []), node]);
  }
  return [...profiles.entries()]
    .sort(([a], [b]) => compare(a, b))
    .map(([profile, regions]) => ({
      key: `profile|${profile}`,
      profile,
      regions: [...regions.entries()]
        .sort(([a], [b]) => compare(a, b))
        .map(([region, list]) => ({
          key: `region|${profile}|${region}`,
          region,
          clusters: list.sort((a, b) => compare(a.name, b.name)),
        })),
    }));
}

// The expansion keys that keep a DSQL tab's place visible.
export function expansionKeysFor(
  node: Pick<ClusterNode, "profile" | "region" | "clusterArn">,
  connectionId: string,
  schema?: string,
): string[] {
  const keys = [
    `profile|${node.profile}`,
    `region|${node.profile}|${node.region}`,
    `cluster|${node.profile}|${node.clusterArn}`,
    `connection|${connectionId}`,
  ];
  if (schema !== undefined) keys.push(`schema|${connectionId}|${schema}`);
  return keys;
}
