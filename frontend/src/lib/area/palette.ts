// The command palette's items: each area gives those of what it owns (its
// tables, connections, requests, actions); the palette indexes them and shows
// each group under its heading.

export type PaletteGroup = "dynamodb" | "athena" | "dsql" | "request" | "sql" | "action";

export const PALETTE_GROUP_HEADINGS: Record<PaletteGroup, string> = {
  dynamodb: "DynamoDB tables",
  athena: "Athena tables",
  dsql: "Aurora DSQL",
  request: "Requests",
  sql: "SQL sources",
  action: "Actions",
};

export interface PaletteItem {
  id: string;
  type: string;
  group: PaletteGroup;
  label: string;
  subLabel?: string;
  secondaryInfo?: string;
  detail?: string;
  badge?: string;
  run: () => void;
}
