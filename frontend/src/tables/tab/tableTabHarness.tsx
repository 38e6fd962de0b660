// Test harness: the table tab screen at its routes, over a fake IPC transport,
// with one open table tab of "orders" and the providers the window puts above
// the screen.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, render } from "@testing-library/react";
import type { ReactNode } from "react";
import { MemoryRouter, Route, Routes } from "react-router";

import { newTableTab, tableTabDefaults, tableTabId } from "../../lib/tabs/ids";
import { TabProvider } from "../../lib/tabs/TabProvider";
import { AwsSessionProvider } from "../../identity/AwsSessionProvider";
import { IpcClient } from "../../lib/ipc/client";
import type { DataGridProps } from "../../lib/grid";
import type { FakeTransport } from "../../lib/ipc/fakeTransport";
import { IpcProvider } from "../../lib/ipc/IpcProvider";
import { TableTabProviders } from "../TableTabProviders";
import type { ItemCell } from "./itemCells";
import { TableTabScreen } from "./TableTabScreen";

// jsdom has no layout: the editors measure text ranges and observe sizes.
Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

// Generous caps: a loaded machine is slow, never wrong.
export const SLOW = { timeout: 15000 };

export const HARNESS_ARN = "arn:aws:dynamodb:us-east-1:000000000000:table/orders";
// The id of the harness's tab of it, under the profile "local".
export const HARNESS_TAB_ID = tableTabId("local", HARNESS_ARN);

export interface HarnessOptions {
  path?: string;
  // The active tab's id; the open tab is active by default.
  active?: string | null;
  // With the AWS session provider, for screens that re-check a session.
  session?: boolean;
  // The open tab's profile ("local" unless given; its path and id follow).
  profile?: string;
  // Fields of the open tab record other than its defaults (its mode, its
  // last query).
  tab?: Record<string, unknown>;
}

export function renderTableTab(transport: FakeTransport, options: HarnessOptions = {}) {
  const opened = newTableTab({ name: "orders", arn: HARNESS_ARN, profile: options.profile ?? "local" });
  const { path = opened.path, active = opened.id } = options;
  const tab = { ...opened, ...tableTabDefaults(), ...options.tab };
  const values = new Map([
    ["corvabel:tabs", JSON.stringify([tab])],
    ["corvabel:activeTab", JSON.stringify(active)],
  ]);
  const storage = { getItem: (k: string) => values.get(k) ?? null, setItem: (k: string, v: string) => void values.set(k, v) };
  const session = (children: ReactNode) => (options.session ? <AwsSessionProvider>{children}</AwsSessionProvider> : children);
  return render(
    <IpcProvider client={new IpcClient(transport)}>
      <QueryClientProvider client={new QueryClient()}>
        {session(
          <MemoryRouter initialEntries={[path]}>
            <TabProvider storage={storage}>
              <TableTabProviders>
                <Routes>
                  <Route path="/tabs/profiles/:profile/tables/:tableArn" element={<TableTabScreen />} />
                  <Route path="/profiles/:profile/tables/:tableArn" element={<TableTabScreen />} />
                </Routes>
              </TableTabProviders>
            </TabProvider>
          </MemoryRouter>,
        )}
      </QueryClientProvider>
    </IpcProvider>,
  );
}

// An edit as the cell's overlay editor reports it: the cell with the text typed.
export function editCell(grid: DataGridProps | null, column: number, row: number, text: string) {
  const cell = grid?.getCellContent(column, row) as ItemCell;
  act(() => grid?.onCellEdited?.(column, row, { ...cell, data: { ...cell.data, text } }));
}
