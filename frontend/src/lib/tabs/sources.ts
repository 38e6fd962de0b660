// The sources a sql tab can query. Only stored table snapshots exist; any
// other source type is treated as one.

export interface SnapshotSource {
  type: string;
  defaultQuery: string;
  tableAlias: string;
  label: string;
}

export const SNAPSHOT_SOURCES: Record<string, SnapshotSource> = {
  "dynamo-snapshot": {
    type: "dynamo-snapshot",
    defaultQuery: "select * from snapshot limit 100;",
    tableAlias: "snapshot",
    label: "Snapshot",
  },
};

export const DEFAULT_SOURCE_TYPE = "dynamo-snapshot";

export function snapshotSource(type: string | undefined): SnapshotSource {
  return (type && SNAPSHOT_SOURCES[type]) || SNAPSHOT_SOURCES[DEFAULT_SOURCE_TYPE]!;
}
