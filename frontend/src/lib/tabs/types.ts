// The tab record: what every screen keeps that must survive switching tabs
// and restarting. Kind-specific fields ride beside the common ones.

export const TAB_KINDS = ["table", "request", "sql", "athena", "dsql", "settings"] as const;
export type TabKind = (typeof TAB_KINDS)[number];

export interface BaseTab {
  id: string;
  label: string;
  path: string;
  profile: string;
  type: TabKind;
  [field: string]: unknown;
}

export interface TableTab extends BaseTab {
  type: "table";
  tableArn: string;
}

export interface RequestTab extends BaseTab {
  type: "request";
  folder?: string;
  folderPath?: string;
  requestName?: string;
  wexlPath?: string;
  wexlRunning?: boolean;
}

export interface SqlTab extends BaseTab {
  type: "sql";
  sourceType?: string;
  sourceId?: string;
}

export interface DsqlTarget {
  kind: "console" | "table";
  schema?: string;
  table?: string;
}

export interface DsqlTab extends BaseTab {
  type: "dsql";
  connectionId: string;
  target: DsqlTarget;
  inputMode: "sql" | "filter";
  queryText: string;
  // A table tab's staged edits not yet applied (the edits themselves are
  // kept in memory only).
  stagedChangeCount?: number;
}

export type Tab = BaseTab;

export function isTab(value: unknown): value is Tab {
  return (
    typeof value === "object" &&
    value !== null &&
    !Array.isArray(value) &&
    (TAB_KINDS as readonly unknown[]).includes((value as Record<string, unknown>).type)
  );
}
