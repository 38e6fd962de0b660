// The catalogue and table descriptions of DSQL connections in the query cache.
import { useQueries, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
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

type Commands = ReturnType<typeof dsqlCommands>;

// The stored description of a table: kept forever, a failure counts as none.
function storedQuery(commands: Commands, connectionId: string, schema: string, table: string) {
  return {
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
  } as const;
}

function freshQuery(commands: Commands, connectionId: string, schema: string, table: string) {
  return {
    queryKey: queryKeys.dsqlDescription(connectionId, schema, table),
    retry: false,
    refetchOnWindowFocus: false,
    queryFn: async () => (await commands.describeTable({ connectionId, schema, table })) as DsqlTableDescription,
  } as const;
}

// The stored description first, the fresh one once it arrives.
export function useTableDescription(connectionId: string, schema: string, table: string): DescriptionView & { retry: () => void } {
  const ipc = useIpc();
  const commands = useMemo(() => dsqlCommands(ipc), [ipc]);
  const stored = useQuery(storedQuery(commands, connectionId, schema, table));
  const fresh = useQuery({ ...freshQuery(commands, connectionId, schema, table), staleTime: 0, refetchOnMount: "always" });
  const view = descriptionView({
    fresh: fresh.data ? { description: fresh.data, receivedAt: new Date(fresh.dataUpdatedAt).toISOString() } : undefined,
    freshError: fresh.isError ? commandErrorMessage(fresh.error, "") : null,
    stored: stored.data,
    storedPending: stored.isPending,
  });
  return { ...view, retry: () => void fresh.refetch() };
}

export interface DescribedColumn {
  name: string;
  typeName: string;
}

export const tableKey = (schema: string, table: string) => `${schema}\u0000${table}`;

// The columns of a list of tables for the console's completions: each
// table described at once, its stored description standing in until the
// fresh one arrives (kept without expiry here). By `tableKey`.
export function useDescribedColumns(connectionId: string, tables: readonly { schema: string; table: string }[]): ReadonlyMap<string, readonly DescribedColumn[]> {
  const ipc = useIpc();
  const commands = useMemo(() => dsqlCommands(ipc), [ipc]);
  const results = useQueries({
    queries: tables.flatMap(({ schema, table }) => [
      storedQuery(commands, connectionId, schema, table),
      { ...freshQuery(commands, connectionId, schema, table), staleTime: Infinity },
    ]),
  });
  const described = tables.map((_, i) => {
    const fresh = results[2 * i + 1]?.data as DsqlTableDescription | undefined;
    const stored = results[2 * i]?.data as StoredDescription | null | undefined;
    return fresh ?? stored?.description ?? null;
  });
  const text = JSON.stringify(described.map((d) => d?.columns.map((c) => [c.name, c.typeName]) ?? null));
  const names = JSON.stringify(tables.map((t) => tableKey(t.schema, t.table)));
  return useMemo(() => {
    const keys = JSON.parse(names) as string[];
    const columns = JSON.parse(text) as Array<Array<[string, string]> | null>;
    const out = new Map<string, DescribedColumn[]>();
    keys.forEach((key, i) => {
      const list = columns[i];
      if (list) out.set(key, list.map(([name, typeName]) => ({ name, typeName })));
    });
    return out;
  }, [names, text]);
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
