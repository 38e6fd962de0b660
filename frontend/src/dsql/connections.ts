import type { DsqlConnectionRecord } from "../lib/tabs/ids";
import { clusterNameFor, type DsqlClusterRecord } from "./connections/arn";

export interface DsqlConnection extends DsqlConnectionRecord {
  clusterArn: string;
  role?: string;
}

function asConnection(value: Record<string, unknown>): DsqlConnection | null {
  if (typeof value.id !== "string" || typeof value.profileName !== "string") return null;
  return {
    id: value.id,
    profileName: value.profileName,
    clusterArn: typeof value.clusterArn === "string" ? value.clusterArn : "",
    ...(typeof value.role === "string" ? { role: value.role } : {}),
  };
}

export function dsqlConnections(records: ReadonlyArray<Record<string, unknown>>): DsqlConnection[] {
  return records.map(asConnection).filter((c): c is DsqlConnection => c !== null);
}

// The cluster's name as tabs show it: its Name tag, else its identifier;
// a cluster not in the state is named from its ARN.
export function clusterDisplayName(connection: DsqlConnection, clusters: ReadonlyArray<Record<string, unknown>>): string {
  const cluster = clusters.find((c) => c.arn === connection.clusterArn) as DsqlClusterRecord | undefined;
  return clusterNameFor(connection.clusterArn, cluster);
}
