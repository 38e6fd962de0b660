import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef } from "react";

import { queryKeys } from "../../lib/state/queryKeys";
import { useIpc } from "../../lib/ipc/IpcProvider";

export const FILTER_PATHS_FRESH_MS = 30_000;
export const FILTER_PATHS_REREAD_MS = 300;

export function filterPathsCacheKey(tableArn: string): unknown[] {
  return [...queryKeys.tableFilterPaths(tableArn)];
}

// The paths the back end learned from the table's items, in the order
// received: the filter forms' suggestions. Read only while the filter panel
// is open, and again a moment after each newly loaded page (`lastUpdated`),
// since loading items teaches the back end new paths.
export function useFilterPaths(tableArn: string, open: boolean, lastUpdated: number): string[] {
  const ipc = useIpc();
  const queryClient = useQueryClient();
  const key = filterPathsCacheKey(tableArn);
  const paths = useQuery<string[]>({
    queryKey: key,
    enabled: open,
    retry: false,
    staleTime: FILTER_PATHS_FRESH_MS,
    queryFn: async () => {
      const list = (await ipc.invoke("list_table_filter_paths", { tableArn })) as unknown;
      return Array.isArray(list)
        ? list.flatMap((entry) => (entry && typeof (entry as { path?: unknown }).path === "string" ? [(entry as { path: string }).path] : []))
        : [];
    },
  });

  const seen = useRef(lastUpdated);
  useEffect(() => {
    if (seen.current === lastUpdated) return;
    seen.current = lastUpdated;
    if (!open) return;
    const timer = setTimeout(() => void queryClient.refetchQueries({ queryKey: key, exact: true }), FILTER_PATHS_REREAD_MS);
    return () => clearTimeout(timer);
  }, [lastUpdated, open, queryClient, tableArn]);

  return paths.data ?? EMPTY;
}

const EMPTY: string[] = [];
