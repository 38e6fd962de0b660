import type { ReactNode } from "react";

import type { ProviderLevel, TabKindEntry } from "../lib/area/entry";
import type { DockToolSlots } from "../lib/dock/Dock";
import type { TabKind } from "../lib/tabs/types";
import { areas } from "./areas";

// What the areas give the shell, gathered once: each list in the order the
// shell draws it.

function ordered<T extends { order: number }>(entries: readonly T[]): T[] {
  // A stable sort: entries of equal order keep the order of the areas' list.
  return [...entries].sort((a, b) => a.order - b.order);
}

export const routes = areas.flatMap((area) => area.routes ?? []);
export const sidebarSections = ordered(areas.flatMap((area) => area.sidebarSections ?? []));
export const sectionActions = areas.flatMap((area) => area.sectionActions ?? []);
export const titleBarItems = ordered(areas.flatMap((area) => area.titleBarItems ?? []));
export const tabKinds: ReadonlyMap<TabKind, TabKindEntry> = new Map(areas.flatMap((area) => area.tabKinds ?? []).map((entry) => [entry.kind, entry]));
export const paletteLoaders = ordered(areas.flatMap((area) => (area.palette ? [area.palette] : []))).map((entry) => entry.load);
export const workspaceParts = ordered(areas.flatMap((area) => area.workspaceParts ?? []));
export const fullWindowScreens = areas.flatMap((area) => (area.fullWindow ? [area.fullWindow] : []));

export const dockTools: DockToolSlots = Object.fromEntries(
  areas.flatMap((area) => Object.entries(area.dockTools ?? {}).map(([tool, Tool]) => [tool, <Tool />])),
);

const providers = ordered(areas.flatMap((area) => area.providers ?? []));

// The areas' providers of one level around `children`, the first outermost.
export function Providers({ level, children }: { level: ProviderLevel; children: ReactNode }) {
  return providers
    .filter((entry) => entry.level === level)
    .reduceRight<ReactNode>((inner, { Provider }) => <Provider>{inner}</Provider>, children);
}
