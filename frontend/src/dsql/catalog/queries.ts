// The catalogue and table descriptions of DSQL connections in the query cache.
import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState } from "react";

import { queryKeys } from "../../lib/state/queryKeys";
import { commandErrorMessage } from "../../lib/ipc/errors";
import { useIpc } from "../../lib/ipc/IpcProvider";
import type { IpcClient } from "../../lib/ipc/client";
import { dsqlCommands } from "../commands";
import {
  CATALOG_LOAD_FALLBACK,
  descriptionView,
  servedStoredCopy,
  type DescriptionView,
  type DsqlCatalog,
  type DsqlTableDescription,
  type StoredDescription,
} from "./catalog";

// A reload bypasses the stored copy, cancels a running load and, when it
// fails, leaves the previous catalogue in place.
export async function reloadCatalog(client: QueryClient, ipc: IpcClient, connectionId: string): Promise<void> {
  const key = queryKeys.dsqlCatalog(connectionId);
  await client.cancelQueries({ queryKey: key });
  try {
    const fresh = (await dsqlCommands(ipc).loadCatalog(connectionId, true)) as DsqlCatalog;
    client.setQueryData(key, fresh);
  } catch (error) {
    console.error("Reloading the DSQL catalog failed", error);
  }
}

export type CatalogStatus = { status: "loading" | "loaded" | "error"; catalog: DsqlCatalog | undefined; error: string | null; retry: () => void };

export function useDsqlCatalog(connectionId: string, enabled = true): CatalogStatus {
  const ipc = useIpc();
  const client = useQueryClient();
  const startedAt = useRef(0);
  const query = useQuery({
    queryKey: queryKeys.dsqlCatalog(connectionId),
    enabled,
    staleTime: Infinity,
    gcTime: Infinity,
    retry: false,
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
    queryFn: async () => {
      startedAt.current = Date.now();
      return (await dsqlCommands(ipc).loadCatalog(connectionId, false)) as DsqlCatalog;
    },
  });
  const data = query.data;
  const reloadedFor = useRef<DsqlCatalog | null>(null);
  useEffect(() => {
    // A normal load answered with the stored copy: one reload at once.
    if (!data || reloadedFor.current !== null || startedAt.current === 0) return;
    reloadedFor.current = data;
    if (servedStoredCopy(data.loadedAt, startedAt.current)) void reloadCatalog(client, ipc, connectionId);
  }, [data, client, ipc, connectionId]);
  return {
    status: query.isFetching || (query.isPending && enabled) ? (data ? "loaded" : "loading") : query.isError && !data ? "error" : "loaded",
    catalog: data,
    error: query.isError ? commandErrorMessage(query.error, CATALOG_LOAD_FALLBACK) : null,
    retry: () => void reloadCatalog(client, ipc, connectionId),
  };
}

// The stored description first, the fresh one once it arrives.
export function useTableDescription(connectionId: string, schema: string, table: string): DescriptionView & { retry: () => void } {
  const ipc = useIpc();
  const commands = useMemo(() => dsqlCommands(ipc), [ipc]);
  const stored = useQuery({
    queryKey: queryKeys.dsqlStoredDescription(connectionId, schema, table),
    staleTime: Infinity,
    gcTime: Infinity,
    retry: false,
    refetchOnWindowFocus: false,
    queryFn: async () => {
      try {
        return ((await commands.storedTableDescription({ connectionId, schema, table })) as StoredDescription | null) ?? null;
      } catch {
        return null;
      }
    },
  });
  const fresh = useQuery({
    queryKey: queryKeys.dsqlDescription(connectionId, schema, table),
    staleTime: 0,
    retry: false,
    refetchOnWindowFocus: false,
    refetchOnMount: "always",
    queryFn: async () => (await commands.describeTable({ connectionId, schema, table })) as DsqlTableDescription,
  });
  const view = descriptionView({
    fresh: fresh.data ? { description: fresh.data, receivedAt: new Date(fresh.dataUpdatedAt).toISOString() } : undefined,
    freshError: fresh.isError ? commandErrorMessage(fresh.error, "") : null,
    stored: stored.data,
    storedPending: stored.isPending,
  });
  return { ...view, retry: () => void fresh.refetch() };
}

// Every loaded catalogue in the cache, by connection id; changes with the cache.
export function useLoadedCatalogs(): ReadonlyMap<string, DsqlCatalog> {
  const client = useQueryClient();
  const [version, setVersion] = useState(0);
  useEffect(
    () =>
      client.getQueryCache().subscribe((event) => {
        const key = event.query.queryKey;
        if (key[0] === "dsql" && key[2] === "catalog" && event.type === "updated") setVersion((v) => v + 1);
      }),
    [client],
  );
  return useMemo(() => {
    void version;
    const out = new Map<string, DsqlCatalog>();
    for (const [key, data] of client.getQueriesData<DsqlCatalog>({ queryKey: ["dsql"] }))
      if (key[2] === "catalog" && data) out.set(String(key[1]), data);
    return out;
  }, [client, version]);
}
