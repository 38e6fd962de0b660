import { DropdownMenu } from "radix-ui";
import { useCallback, useState } from "react";

import { lazyScreen } from "../lib/area/lazyScreen";
import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { useEnvironmentContext } from "./EnvironmentProvider";
import { dialogTitle, selectionLabel, type EnvironmentMap, type EnvironmentScope } from "./model";

// The dialog's editor comes when it is first opened.
const EnvironmentsDialog = lazyScreen("Environments", () => import("./EnvironmentsDialog").then((m) => m.EnvironmentsDialog), { fallback: null });

const ITEM = "cursor-default rounded px-2 py-1 text-sm outline-none data-[highlighted]:bg-neutral-100 dark:data-[highlighted]:bg-neutral-800";

// The title bar's two environment choices while a request tab is active: the
// global one and the one of the tab's collection, each with its dialog.
export function EnvironmentSelectors() {
  const context = useEnvironmentContext();
  const requestCollections = useAppStateSelector((s) => s.requestCollections);
  const [dialog, setDialog] = useState<EnvironmentScope | null>(null);
  const close = useCallback(() => setDialog(null), []);
  const path = context.activeCollectionPath;
  const folderName = path === null ? null : (requestCollections.find((c) => c.folderPath === path)?.folderName ?? null);
  const collectionScope: EnvironmentScope = { kind: "collection", path, folderName };
  const collectionValue =
    path === null
      ? "N/A"
      : context.collectionEnvironmentsLoading
        ? "Loading…"
        : context.collectionEnvironmentsError !== null
          ? "Unavailable"
          : selectionLabel(context.currentSelectedCollectionKey, context.collectionEnvironments);
  const collectionDisabled = path === null || context.collectionEnvironmentsLoading || context.collectionEnvironmentsError !== null;

  return (
    <div className="flex items-center gap-2 text-sm" data-testid="environment-selectors">
      <Selector
        label="Global"
        value={selectionLabel(context.selectedGlobalEnvironmentKey, context.globalEnvironments)}
        environments={context.globalEnvironments}
        selected={context.selectedGlobalEnvironmentKey}
        onSelect={context.selectGlobalEnvironment}
        onConfigure={() => setDialog({ kind: "global" })}
      />
      <Selector
        label="Collection"
        value={collectionValue}
        disabled={collectionDisabled}
        environments={context.collectionEnvironments}
        selected={context.currentSelectedCollectionKey}
        onSelect={context.selectCollectionEnvironment}
        onRefresh={context.activeIsRequestDocument ? context.refreshCollectionEnvironments : undefined}
        onConfigure={() => setDialog(collectionScope)}
      />
      {path !== null && context.collectionEnvironmentsError !== null && (
        <div role="alert" className="flex items-center gap-1 text-xs text-red-700 dark:text-red-300">
          {context.collectionEnvironmentsError}
          <button type="button" className="underline" aria-label="Retry loading collection environments" onClick={context.refreshCollectionEnvironments}>
            Retry
          </button>
        </div>
      )}
      {dialog && <EnvironmentsDialog open scope={dialog.kind === "global" ? dialog : collectionScope} title={dialogTitle(dialog)} onClose={close} />}
    </div>
  );
}

function Selector({
  label,
  value,
  disabled = false,
  environments,
  selected,
  onSelect,
  onRefresh,
  onConfigure,
}: {
  label: string;
  value: string;
  disabled?: boolean;
  environments: EnvironmentMap;
  selected: string | null;
  onSelect: (key: string | null) => void;
  onRefresh?: () => void;
  onConfigure: () => void;
}) {
  const keys = Object.keys(environments);
  return (
    <DropdownMenu.Root modal={false}>
      <DropdownMenu.Trigger disabled={disabled} className="rounded border px-2 py-0.5 disabled:opacity-50" data-testid={`${label.toLowerCase()}-environment`}>
        {label}: {value}
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="end" className="z-50 min-w-48 rounded border bg-white p-1 shadow dark:bg-neutral-900">
          <DropdownMenu.Item className={ITEM} onSelect={() => onSelect(null)}>
            None
          </DropdownMenu.Item>
          <DropdownMenu.Separator className="my-1 h-px bg-neutral-200 dark:bg-neutral-700" />
          <DropdownMenu.Label className="px-2 text-xs font-semibold opacity-70">Environments</DropdownMenu.Label>
          {keys.length === 0 ? (
            <DropdownMenu.Item disabled className={`${ITEM} opacity-60`}>
              No environments available
            </DropdownMenu.Item>
          ) : (
            keys.map((key) => (
              <DropdownMenu.CheckboxItem key={key} className={ITEM} checked={key === selected} onSelect={() => onSelect(key)}>
                {key === selected ? "✓ " : ""}
                {environments[key]!.name}
              </DropdownMenu.CheckboxItem>
            ))
          )}
          <DropdownMenu.Separator className="my-1 h-px bg-neutral-200 dark:bg-neutral-700" />
          {onRefresh && (
            <DropdownMenu.Item className={ITEM} onSelect={onRefresh}>
              Refresh environments
            </DropdownMenu.Item>
          )}
          <DropdownMenu.Item className={ITEM} onSelect={onConfigure}>
            Configure Environments...
          </DropdownMenu.Item>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
