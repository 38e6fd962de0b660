import { useQueryClient } from "@tanstack/react-query";
import { DropdownMenu } from "radix-ui";
import { useEffect, useMemo, type ReactNode } from "react";

import { useAppStateSelector } from "../../lib/state/AppStateProvider";
import { queryKeys } from "../../lib/state/queryKeys";
import { useActiveTab, useTabs } from "../../lib/tabs/TabProvider";
import type { DsqlTab } from "../../lib/tabs/types";
import { toast } from "../../lib/toast/toastStore";
import { commandErrorMessage } from "../../lib/ipc/errors";
import { useIpc } from "../../lib/ipc/IpcProvider";
import { CatalogTree } from "../catalog/CatalogTree";
import type { DsqlCatalog } from "../catalog/catalog";
import { reloadCatalog } from "../catalog/queries";
import { dsqlCommands } from "../commands";
import { useDsqlOpenActions } from "../DsqlOpenActions";
import { clusterRecords, isAdminRole } from "./arn";
import { useConnectionDialog } from "./ConnectionDialog";
import { connectionEntries, dsqlTree, expansionKeysFor, nodeAccessibleName, type ClusterNode, type StatusTone } from "./tree";

const TONE_CLASS: Record<StatusTone, string> = {
  ok: "bg-green-500",
  idle: "bg-neutral-400",
  busy: "bg-amber-500",
  error: "bg-red-500",
  neutral: "bg-neutral-300 opacity-50",
};

async function copy(text: string, what: string) {
  try {
    await navigator.clipboard.writeText(text);
    toast({ title: "Copied", description: `${what} copied to clipboard` });
  } catch {
    toast({ title: "Error", description: "Failed to copy to clipboard", variant: "destructive" });
  }
}

// A menu whose item opened a dialog leaves the focus to that dialog.
const dialogOpening = { current: false };
const openingDialog = (run: () => void) => () => {
  dialogOpening.current = true;
  run();
};

function Menu({ label, children }: { label: string; children: ReactNode }) {
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger aria-label={label} className="rounded px-1 text-xs opacity-60 hover:opacity-100">
        ⋯
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content
          align="end"
          onCloseAutoFocus={(event) => {
            if (dialogOpening.current) event.preventDefault();
            dialogOpening.current = false;
          }}
          className="z-50 rounded border bg-white p-1 text-sm shadow dark:bg-neutral-900">
          {children}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

function Item({ onSelect, disabled, children }: { onSelect: () => void; disabled?: boolean; children: ReactNode }) {
  return (
    <DropdownMenu.Item disabled={disabled} onSelect={onSelect} className="cursor-default rounded px-2 py-1 outline-none data-[disabled]:opacity-50 data-[highlighted]:bg-neutral-100 dark:data-[highlighted]:bg-neutral-800">
      {children}
    </DropdownMenu.Item>
  );
}

// The Aurora DSQL section of the databases sidebar. The expansion set is the
// host's, so it survives switching sections.
export function DsqlSidebarSection({ expanded, setExpanded }: { expanded: ReadonlySet<string>; setExpanded: (change: (s: Set<string>) => Set<string>) => void }) {
  const ipc = useIpc();
  const client = useQueryClient();
  const clustersState = useAppStateSelector((s) => s.dsqlClusters);
  const connectionsState = useAppStateSelector((s) => s.dsqlConnections);
  const clusters = useMemo(() => clusterRecords(clustersState), [clustersState]);
  const connections = useMemo(() => connectionEntries(connectionsState), [connectionsState]);
  const tree = useMemo(() => dsqlTree(clusters, connections), [clusters, connections]);
  const dialog = useConnectionDialog();
  const { newConsole } = useDsqlOpenActions();
  const { activeTabId } = useActiveTab();
  const { tabs } = useTabs();
  const active = tabs.find((t) => t.id === activeTabId && t.type === "dsql") as DsqlTab | undefined;

  // The active DSQL tab's place stays visible.
  useEffect(() => {
    if (!active) return;
    for (const profile of tree)
      for (const region of profile.regions)
        for (const node of region.clusters)
          if (node.connections.some((c) => c.id === active.connectionId)) {
            const keys = expansionKeysFor(node, active.connectionId, active.target?.kind === "table" ? active.target.schema : undefined);
            setExpanded((s) => (keys.every((k) => s.has(k)) ? s : new Set([...s, ...keys])));
          }
  }, [active, tree, setExpanded]);

  const toggle = (key: string) =>
    setExpanded((s) => {
      const next = new Set(s);
      if (!next.delete(key)) next.add(key);
      return next;
    });
  const group = (key: string, label: ReactNode, depth: number, extra?: ReactNode, accessible?: string) => (
    <div className="flex items-center" style={{ paddingLeft: depth * 10 }}>
      <button type="button" aria-expanded={expanded.has(key)} aria-label={accessible} onClick={() => toggle(key)} className="flex min-w-0 flex-1 items-center gap-1 truncate rounded px-1 text-left">
        {expanded.has(key) ? "▾ " : "▸ "}
        {label}
      </button>
      {extra}
    </div>
  );

  const remove = async (id: string, label: string) => {
    if (!window.confirm(`Delete the connection ${label}? Its open tabs stop working.`)) return;
    try {
      await dsqlCommands(ipc).deleteConnection({ id });
    } catch (error) {
      toast({ title: "Unable to delete connection", description: commandErrorMessage(error, "Check logs for details."), variant: "destructive" });
    }
  };

  const clusterRow = (node: ClusterNode) => {
    const key = `cluster|${node.profile}|${node.clusterArn}`;
    return (
      <li key={node.key} data-testid="dsql-cluster-node">
        {group(
          key,
          <>
            <span className={`inline-block h-2 w-2 shrink-0 rounded-full ${TONE_CLASS[node.tone]}`} title={node.statusTooltip} />
            <span className="truncate">{node.name}</span>
            {node.note && (
              <span className="text-xs opacity-60" title={node.noteTooltip ?? undefined}>
                {node.note}
              </span>
            )}
          </>,
          2,
          <Menu label={`Cluster actions for ${node.name}`}>
            <Item onSelect={openingDialog(() => dialog.open({ mode: "new", profileName: node.profile, clusterArn: node.clusterArn }))}>New connection</Item>
            <Item onSelect={() => void copy(node.clusterArn, "ARN")}>Copy ARN</Item>
            <Item disabled={!node.endpoint} onSelect={() => node.endpoint && void copy(node.endpoint, "Endpoint")}>
              Copy endpoint
            </Item>
          </Menu>,
          nodeAccessibleName(node),
        )}
        {expanded.has(key) && (
          <ul>
            {node.connections.map((connection) => {
              const ckey = `connection|${connection.id}`;
              const stale = (client.getQueryData(queryKeys.dsqlCatalog(connection.id)) as DsqlCatalog | undefined)?.isStale;
              return (
                <li key={connection.id} data-testid="dsql-connection-row">
                  {group(
                    ckey,
                    <>
                      <span className={"font-mono " + (isAdminRole(connection.role) ? "font-bold" : "")}>{connection.role}</span>
                      {stale && (
                        <span className="text-xs opacity-60" title="The catalog could not be reloaded. Showing the last copy.">
                          cached
                        </span>
                      )}
                    </>,
                    3,
                    <Menu label={`Connection actions for ${connection.label}`}>
                      <Item onSelect={() => newConsole(connection.id)}>New console</Item>
                      <Item onSelect={() => void reloadCatalog(client, ipc, connection.id)}>Refresh catalog</Item>
                      <Item onSelect={openingDialog(() => dialog.open({ mode: "edit", connectionId: connection.id }))}>Connection settings</Item>
                      <Item onSelect={() => void copy(connection.clusterArn, "ARN")}>Copy ARN</Item>
                      <Item disabled={!node.endpoint} onSelect={() => node.endpoint && void copy(node.endpoint, "Endpoint")}>
                        Copy endpoint
                      </Item>
                      <Item onSelect={() => void remove(connection.id, connection.label)}>Delete connection</Item>
                    </Menu>,
                  )}
                  {expanded.has(ckey) && <CatalogTree connection={connection} expanded={expanded} toggle={toggle} depth={4} />}
                </li>
              );
            })}
          </ul>
        )}
      </li>
    );
  };

  return (
    <div className="flex min-h-0 flex-col text-sm" data-testid="dsql-section">
      <div className="flex items-center justify-between px-2 py-1">
        <h2 className="font-semibold">Aurora DSQL</h2>
        <button type="button" className="rounded px-1" onClick={() => dialog.open({ mode: "new" })}>
          <span aria-hidden="true">+</span>
          <span className="sr-only">New DSQL connection</span>
        </button>
      </div>
      {tree.length === 0 ? (
        <p className="px-2 text-xs opacity-70">No Aurora DSQL clusters discovered.</p>
      ) : (
        <ul className="min-h-0 overflow-auto px-1">
          {tree.map((profile) => (
            <li key={profile.key}>
              {group(profile.key, profile.profile, 0)}
              {expanded.has(profile.key) && (
                <ul>
                  {profile.regions.map((region) => (
                    <li key={region.key}>
                      {group(region.key, region.region, 1)}
                      {expanded.has(region.key) && <ul>{region.clusters.map(clusterRow)}</ul>}
                    </li>
                  ))}
                </ul>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
