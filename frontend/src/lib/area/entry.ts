import type { ComponentType, ReactNode } from "react";

import type { DockToolId } from "../dock/dockState";
import type { Tab, TabKind } from "../tabs/types";
import type { PaletteItem, PaletteSource } from "./palette";

// What an area hands the application: everything the window shows of it. The
// shell draws the window from these entries and never names a screen; each
// area's entry module (`<area>/area.tsx`) exports one and app/areas.ts lists
// them. Where several areas fill one place, `order` sets their order (lower
// first; equal ones keep the order of app/areas.ts).
export interface AreaEntry {
  routes?: readonly RouteEntry[];
  sidebarSections?: readonly SidebarSectionEntry[];
  // Buttons an area adds to another's sidebar section header.
  sectionActions?: readonly SectionActionEntry[];
  titleBarItems?: readonly TitleBarItemEntry[];
  tabKinds?: readonly TabKindEntry[];
  palette?: PaletteEntry;
  dockTools?: Partial<Record<DockToolId, ComponentType>>;
  providers?: readonly ProviderEntry[];
  // Mounted once with the workspace, drawing nothing or a note of their own:
  // watchers that open a screen or tell of finished work.
  workspaceParts?: readonly { order: number; Part: ComponentType }[];
  // A screen that takes the whole window while the path is its own; the
  // workspace stays mounted behind it, hidden and inert, so its tabs keep
  // their state.
  fullWindow?: { matches: (path: string) => boolean; Screen: ComponentType };
}

// A route of the workspace (the router ranks routes by how specific they are).
export interface RouteEntry {
  path: string;
  element: ReactNode;
}

export interface SidebarSectionProps {
  // State the sidebar keeps for the section while another one is shown.
  state: unknown;
  setState: (update: (previous: unknown) => unknown) => void;
  // The buttons other areas add to the section's header.
  actions: ReactNode;
}

export interface SidebarSectionEntry {
  id: string;
  // The rail button's tooltip, which is also its accessible name.
  tooltip: string;
  glyph: string;
  order: number;
  Section: ComponentType<SidebarSectionProps>;
}

export interface SectionActionEntry {
  section: string;
  Action: ComponentType;
}

// A part of the title bar for the tab in focus: "title" in the title's place
// while no tab is open (a tab's title comes from its kind), "centre" beside
// the title, "end" before the shell's own buttons, "actions" after them.
export interface TitleBarItemEntry {
  slot: "title" | "centre" | "end" | "actions";
  order: number;
  // Whether the item is drawn for this tab (always, without it).
  shows?: (tab: Tab | null, kind: TabKindEntry | undefined) => boolean;
  Item: ComponentType<{ tab: Tab | null }>;
}

// What the shell does with the tabs of one kind. The tab records themselves
// (their ids, paths and stored form) are the tab primitives' (lib/tabs).
export interface TabKindEntry {
  kind: TabKind;
  // The sidebar section that comes forward with a tab of this kind.
  section?: string;
  // The title bar's text for a tab of this kind (by default its label).
  Title?: ComponentType<{ tab: Tab }>;
  // The tab works as an AWS profile: the title bar shows its session.
  usesProfile?: boolean;
  // The query-cache reads that turn the title bar's spinner on while they fetch.
  loading?: (queryKey: readonly unknown[], tab: Tab) => boolean;
  // Drawn beside the routed screen and kept mounted: the kind keeps the
  // screens of all its open tabs itself (showing the active one).
  Host?: ComponentType;
}

// A hook giving the area's palette items, fetched with the palette's own
// chunk (never with the first screen); the list should change only when the
// items do, since the palette indexes it again on every change. A source
// that can fail to list its items gives them with the notices to show at
// the top of the palette.
export type PaletteItemsHook = () => PaletteItem[] | PaletteSource;

export interface PaletteEntry {
  order: number;
  load: () => Promise<PaletteItemsHook>;
}

export type Provider = ComponentType<{ children: ReactNode }>;

// Where a provider sits in the window, outermost first:
// "window": around the application state (it hears the first state read);
// "state": inside the application state, around the error screen;
// "screen": inside the error screen, around the workspace;
// "workspace": inside the tab list, around the title bar, sidebar and palette;
// "tab": inside the sidebar's own providers, around the dock and the routed screen.
export type ProviderLevel = "window" | "state" | "screen" | "workspace" | "tab";

export interface ProviderEntry {
  level: ProviderLevel;
  order: number;
  Provider: Provider;
}
