import { DropdownMenu } from "radix-ui";
import { DsqlTitle } from "../../dsql/connections/DsqlTitle";
import { useIsFetching } from "@tanstack/react-query";
import { useEffect, useMemo, useState, type ReactNode } from "react";

import { useAppStateSelector } from "../../lib/state/AppStateProvider";
import { EnvironmentSelectors } from "../../environments/EnvironmentSelectors";
import { useAwsSession, useProfileSession } from "../../identity/AwsSessionProvider";
import { ProfileSessionChip } from "../../identity/ProfileSessionChip";
import { useTableDiscoveryEntry } from "../../onboarding/entry";
import { useCommandMenu } from "../palette/CommandMenu";
import { snapshotSource } from "../../lib/tabs/sources";
import { useTabs } from "../../lib/tabs/TabProvider";
import type { Tab } from "../../lib/tabs/types";
import { BinIcon, DatabaseIcon, OperationIcon, PencilIcon, PlusIcon, SearchIcon } from "../../lib/ui/icons";
import { useShortcutsDialog } from "./ShortcutsDialog";
import { athenaTableList, dynamoTableList } from "../../lib/state/stateRecords";
import { useTheme, type Theme } from "../../lib/theme/ThemeProvider";

export const SPINNER_HIDE_DELAY_MS = 350;

// Shows at once while `busy`, hides 350 ms after it last was.
export function useLingering(busy: boolean, delay = SPINNER_HIDE_DELAY_MS): boolean {
  const [shown, setShown] = useState(busy);
  useEffect(() => {
    if (busy) {
      setShown(true);
      return;
    }
    const timer = setTimeout(() => setShown(false), delay);
    return () => clearTimeout(timer);
  }, [busy, delay]);
  return busy || shown;
}

function operationIcon(kind: string, name: string): ReactNode {
  const lowerKind = kind.toLowerCase();
  if (lowerKind.includes("dsql") || lowerKind.includes("athena")) return <DatabaseIcon />;
  const text = `${kind} ${name}`.toLowerCase();
  if (text.includes("delete") || text.includes("truncate")) return <BinIcon />;
  if (text.includes("put") || text.includes("create")) return <PlusIcon />;
  if (text.includes("update") || text.includes("write")) return <PencilIcon />;
  if (["get", "query", "scan", "list", "describe"].some((w) => text.includes(w))) return <SearchIcon />;
  return <OperationIcon />;
}

type Loose = Record<string, unknown>;
const looseObject = (value: unknown): value is Loose => typeof value === "object" && value !== null && !Array.isArray(value);

// A request tab's operations as { kind, name }: from its draft, else its
// snapshot's document, else (an older request tab) its own list.
export function requestTabOperations(tab: Tab): Loose[] {
  const fromDocument = (document: unknown): Loose[] | null =>
    looseObject(document) && Array.isArray(document.operations)
      ? document.operations.filter(looseObject).map((op) => {
          const fields = looseObject(op.fields) ? op.fields : {};
          const name = looseObject(fields.name) && typeof fields.name.value === "string" ? fields.name.value : undefined;
          return { kind: op.kind, ...(name !== undefined ? { name } : {}) };
        })
      : null;
  return (
    fromDocument(tab.wexlDraft) ??
    fromDocument(looseObject(tab.wexlSnapshot) ? tab.wexlSnapshot.document : undefined) ??
    (Array.isArray(tab.operations) ? (tab.operations as Loose[]) : [])
  );
}

function RequestTitle({ tab }: { tab: Tab }) {
  const operations = requestTabOperations(tab);
  const shown = operations.slice(0, 5);
  return (
    <span className="flex items-center gap-2">
      <span>
        {operations.length} {operations.length === 1 ? "operation" : "operations"}
      </span>
      {shown.map((op, i) => {
        // Operations of an older request tab name their kind `type`.
        const kind = typeof op.kind === "string" ? op.kind : typeof op.type === "string" ? op.type : "";
        const name = typeof op.name === "string" ? op.name : kind;
        return (
          <span key={i} className="flex items-center gap-1 text-xs">
            {operationIcon(kind, name)}
            {name}
          </span>
        );
      })}
      {operations.length > 5 && <span className="text-xs">+{operations.length - 5}</span>}
    </span>
  );
}

function useTitleText(tab: Tab | null): ReactNode {
  const databases = useAppStateSelector((s) => s.databases);
  const athenaTables = useAppStateSelector((s) => s.athenaTables);
  return useMemo(() => {
    if (!tab) return "No table selected";
    switch (tab.type) {
      case "table": {
        const table = dynamoTableList(databases).find((t) => t.arn === tab.tableArn);
        return table ? [table.profile, table.region ?? "", table.name].join(" : ") : "No table selected";
      }
      case "athena": {
        const id = String(tab.id).replace(/^athena-/, "");
        const table = athenaTableList(athenaTables).find((t) => t.id === id);
        if (!table) return tab.label;
        return `${table.profile} : ${table.region ?? ""} : Athena : ${table.catalogName ?? ""}.${table.databaseName ?? ""}.${table.name}`;
      }
      case "dsql":
        return <DsqlTitle tab={tab} />;
      case "request":
        return <RequestTitle tab={tab} />;
      case "sql": {
        // The tab's label also carries the snapshot's time; the title names the table.
        const tableName = typeof tab.tableName === "string" ? tab.tableName : tab.label;
        return `${snapshotSource(typeof tab.sourceType === "string" ? tab.sourceType : undefined).label} - ${tableName}`;
      }
      default:
        return tab.label;
    }
  }, [tab, databases, athenaTables]);
}

function ThemeMenu() {
  const { setTheme } = useTheme();
  const choices: [Theme, string][] = [
    ["light", "Light"],
    ["dark", "Dark"],
    ["system", "System"],
  ];
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger aria-label="Toggle theme" className="rounded px-2 py-1 text-sm">
        ◐
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="end" className="z-50 rounded border bg-white p-1 shadow dark:bg-neutral-900 dark:text-neutral-100">
          {choices.map(([theme, label]) => (
            <DropdownMenu.Item key={theme} onSelect={() => setTheme(theme)} className="cursor-default rounded px-2 py-1 text-sm outline-none data-[highlighted]:bg-neutral-100 dark:data-[highlighted]:bg-neutral-800">
              {label}
            </DropdownMenu.Item>
          ))}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

// Whether the profile of the tab in focus can be used, with its sign-in.
function SessionChipSlot({ profile, tabId }: { profile: string; tabId: string }) {
  const session = useProfileSession(profile, { tabId });
  const { checkSession } = useAwsSession();
  return <ProfileSessionChip sessionStatus={session} onRefresh={() => checkSession(profile, tabId)} />;
}

export function TitleBar() {
  const { tabs, activeTabId } = useTabs();
  const tab = useMemo(() => tabs.find((t) => t.id === activeTabId) ?? null, [tabs, activeTabId]);
  const tableArn = tab?.type === "table" ? String(tab.tableArn) : null;
  const profile = tab?.profile;
  const fetching = useIsFetching({
    predicate: (query) =>
      tableArn !== null &&
      ["table-scan", "table-query", "table-schema"].includes(String(query.queryKey[0])) &&
      query.queryKey[1] === tableArn &&
      query.queryKey[2] === profile,
  });
  const spinning = useLingering(fetching > 0);
  const title = useTitleText(tab);
  const { openCommandMenu } = useCommandMenu();
  const { openShortcuts } = useShortcutsDialog();
  const { openDiscovery } = useTableDiscoveryEntry();
  return (
    <header
      className="flex h-10 shrink-0 items-center gap-2 border-b pr-2 pl-[70px] text-sm select-none"
      data-testid="title-bar"
      style={{ WebkitAppRegion: "drag" } as React.CSSProperties}
    >
      <span className="flex items-center gap-1 font-semibold">
        <img src="/corvabel.svg" alt="" className="h-4 w-4" onError={(e) => (e.currentTarget.hidden = true)} />
        Corvabel
      </span>
      <div className="flex min-w-0 flex-1 items-center justify-center gap-2" data-testid="title-centre">
        {spinning && <span className="animate-spin" aria-label="Loading" role="status">◌</span>}
        <span className="truncate">{title}</span>
        {tab && ["table", "athena", "dsql"].includes(tab.type) && tab.profile && (
          <span style={{ WebkitAppRegion: "no-drag" } as React.CSSProperties}>
            <SessionChipSlot profile={tab.profile} tabId={tab.id} />
          </span>
        )}
      </div>
      {tab?.type === "request" && (
        <span style={{ WebkitAppRegion: "no-drag" } as React.CSSProperties}>
          <EnvironmentSelectors />
        </span>
      )}
      <button type="button" aria-label="Open search" onClick={openCommandMenu} className="rounded px-2 py-1">
        <SearchIcon />
      </button>
      <button type="button" aria-label="Open shortcuts" onClick={openShortcuts} className="rounded px-2 py-1">
        ⌨
      </button>
      <ThemeMenu />
      <button type="button" aria-label="Settings" onClick={openDiscovery} className="rounded px-2 py-1">
        ⚙
      </button>
    </header>
  );
}
