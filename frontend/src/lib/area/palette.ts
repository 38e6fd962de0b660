// The command palette's items: each area gives those of what it owns (its
// tables, connections, requests, actions); the palette indexes them and shows
// each group under its heading.

import { createContext, useContext } from "react";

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

export interface PaletteSource {
  items: PaletteItem[];
  notices: readonly string[];
}

// Whether the palette is open, for the sources that read their items again
// each time it opens.
export const PaletteOpenContext = createContext(false);

export function usePaletteOpen(): boolean {
  return useContext(PaletteOpenContext);
}
