import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { MemoryRouter } from "react-router";

import { IpcProvider } from "../../lib/ipc/IpcProvider";
import { newDsqlConsoleTab } from "../../lib/tabs/ids";
import { TabProvider } from "../../lib/tabs/TabProvider";
import { dsqlTabStore } from "../store/tabStore";
import { TestBackend, session, settle } from "../store/testBackend";
import { SchemaPanel } from "./SchemaPanel";

afterEach(cleanup);

describe("the Schema panel beside a console", () => {
  it("describes the table under the console's cursor and follows it", async () => {
    const tab = newDsqlConsoleTab({ id: "c1", profileName: "p" }, "prod", []);
    const backend = new TestBackend({
      get_dsql_session_status: () => session(tab.id, "idle"),
      get_stored_dsql_table_description: () => null,
      describe_dsql_table: (r) => ({ schema: r.schema, name: r.table, kind: "table", columns: [{ name: `${String(r.table)}_id`, typeName: "int4", nullable: false }], primaryKey: [], indexes: [], foreignKeys: [], ddl: "" }),
    });
    const store = dsqlTabStore(backend.ipc);
    await store.attach(tab.id, "c1");
    const values = new Map([
      ["corvabel:tabs", JSON.stringify([tab])],
      ["corvabel:activeTab", JSON.stringify(tab.id)],
    ]);
    const storage = { getItem: (k: string) => values.get(k) ?? null, setItem: (k: string, v: string) => void values.set(k, v) };
    render(
      <IpcProvider client={backend.ipc}>
        <QueryClientProvider client={new QueryClient()}>
          <MemoryRouter initialEntries={[tab.path]}>
            <TabProvider storage={storage}>
              <SchemaPanel />
            </TabProvider>
          </MemoryRouter>
        </QueryClientProvider>
      </IpcProvider>,
    );
    expect(await screen.findByText("No table in focus")).toBeTruthy();
    act(() => store.publishCursorTables(tab.id, { schema: "app", table: "orders" }, []));
    expect(await screen.findByText("app.orders")).toBeTruthy();
    expect(screen.getByText("· at cursor")).toBeTruthy();
    expect(await screen.findByText("orders_id")).toBeTruthy();
    act(() => store.publishCursorTables(tab.id, { schema: "public", table: "users" }, []));
    expect(await screen.findByText("users_id")).toBeTruthy();
    await act(settle);
    await waitFor(() => expect(backend.requestsOf("describe_dsql_table").map((r) => r.table)).toEqual(["orders", "users"]));
    await store.closeTab(tab.id);
  });
});
