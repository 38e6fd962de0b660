// Cluster ARNs and the names and hosts derived from them.

export interface ClusterArn {
  partition: string;
  region: string;
  accountId: string;
  identifier: string;
}

const ARN = /^arn:(aws[a-z-]*):dsql:([a-z0-9-]+):(\d{12}):cluster\/([A-Za-z0-9-]+)$/;

// The parts of a cluster ARN, read from the trimmed text; null when it is not one.
export function parseClusterArn(text: string): ClusterArn | null {
  const match = ARN.exec(text.trim());
  if (!match) return null;
  return { partition: match[1]!, region: match[2]!, accountId: match[3]!, identifier: match[4]! };
}

// The published DSQL endpoint suffix of a partition.
export function endpointSuffix(partition: string): string {
  return partition === "aws-cn" ? "on.amazonwebservices.com.cn" : "on.aws";
}

export const DSQL_PORT = ":5432";

// What this Part reads of a cluster record of the application state.
export interface DsqlClusterRecord {
  arn: string;
  profile: string;
  region?: string | null;
  identifier?: string | null;
  tags?: Record<string, string> | null;
  status?: string | null;
  endpoint?: string | null;
  peerClusterArns?: string[] | null;
  isStale?: boolean;
  described?: boolean;
}

export function clusterRecords(values: ReadonlyArray<Record<string, unknown>>): DsqlClusterRecord[] {
  return values.filter((v) => typeof v.arn === "string" && typeof v.profile === "string") as unknown as DsqlClusterRecord[];
}

// A cluster's name: its trimmed Name tag, else its identifier.
export function clusterRecordName(cluster: DsqlClusterRecord): string {
  const tag = typeof cluster.tags?.Name === "string" ? cluster.tags.Name.trim() : "";
  if (tag) return tag;
  return cluster.identifier || parseClusterArn(cluster.arn)?.identifier || cluster.arn;
}

// The name of a connection's cluster: the record's name, else the ARN's identifier, else the ARN.
export function clusterNameFor(clusterArn: string, cluster: DsqlClusterRecord | null | undefined): string {
  if (cluster) return clusterRecordName(cluster);
  return parseClusterArn(clusterArn)?.identifier ?? clusterArn;
}

// The cluster of a connection: the record with its ARN and profile, else any with its ARN.
export function clusterOf(
  clusters: readonly DsqlClusterRecord[],
  clusterArn: string,
  profile: string,
): DsqlClusterRecord | null {
  return clusters.find((c) => c.arn === clusterArn && c.profile === profile) ?? clusters.find((c) => c.arn === clusterArn) ?? null;
}

export function publicHost(arn: ClusterArn, cluster?: DsqlClusterRecord | null): string {
  if (cluster?.endpoint) return cluster.endpoint;
  return `${arn.identifier}.dsql.${arn.region}.${endpointSuffix(arn.partition)}`;
}

// The last dot-separated part of an endpoint service name.
export function serviceId(endpointServiceName: string): string {
  const parts = endpointServiceName.trim().split(".");
  return parts[parts.length - 1] ?? "";
}

export function serviceHost(arn: ClusterArn, endpointServiceName: string): string {
  return `${arn.identifier}.${serviceId(endpointServiceName)}.${arn.region}.${endpointSuffix(arn.partition)}`;
}

export const isAdminRole = (role: string) => role === "admin";
