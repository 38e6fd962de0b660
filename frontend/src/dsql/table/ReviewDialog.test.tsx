import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { IpcProvider } from "../../lib/ipc/IpcProvider";
import { TestBackend, settle } from "../store/testBackend";
import { ReviewDialog } from "./ReviewDialog";
import { changeSet, NO_EDITS, setCell } from "./staged";
import { stagedEditsStore } from "./stagedStore";

afterEach(cleanup);

const TAB = "dsql-c1-table-public.people";
const row = { id: "1", name: "ada" };
const PREVIEW = { statements: ['UPDATE "public"."people" SET "name" = $1 WHERE "id" = $2'], incompleteInserts: [], joinsOpenTransaction: false };

function mount(applyAnswers: unknown[]) {
  stagedEditsStore.clear(TAB);
  stagedEditsStore.firstPageFetched(TAB, 1);
  stagedEditsStore.update(TAB, () => setCell(NO_EDITS, row, ["id"], "name", "grace"));
  const answers = [...applyAnswers];
  const backend = new TestBackend({
    preview_dsql_table_changes: () => PREVIEW,
    apply_dsql_table_changes: () => answers.shift(),
    fetch_dsql_table_page: () => null,
    describe_dsql_table: () => null,
    get_stored_dsql_table_description: () => null,
    load_dsql_catalog: () => null,
  });
  const reload = vi.fn();
  const changes = changeSet(stagedEditsStore.get(TAB).edits, { tabId: TAB, connectionId: "c1", schema: "public", table: "people" }, ["id", "name"]);
  const view = (open: boolean, onOpenChange: (open: boolean) => void) => (
    <IpcProvider client={backend.ipc}>
      <ReviewDialog open={open} onOpenChange={onOpenChange} tabId={TAB} schema="public" table="people" description="d" changes={changes} reload={reload} />
    </IpcProvider>
  );
  let open = true;
  const onOpenChange = (next: boolean) => {
    open = next;
    utils.rerender(view(open, onOpenChange));
  };
  const utils = render(view(open, onOpenChange));
  return { backend, reload, reopen: () => onOpenChange(true) };
}

describe("review and apply", () => {
  it("sends typed values, shows the SQL and clears the staged set on success", async () => {
    const { backend, reload } = mount([{ applied: true, ownedTransaction: true, statementsRun: 1, rolledBack: false, commitStatus: "committed" }]);
    expect(await screen.findByText(PREVIEW.statements[0]!)).toBeTruthy();
    expect(screen.getByText("Review 1 change to public.people")).toBeTruthy();
    const sent = backend.requestsOf("preview_dsql_table_changes")[0]!;
    // With the loaded value of the changed column, so a row changed meanwhile is left alone.
    expect(sent.updates).toEqual([
      { key: [{ column: "id", value: "1" }], set: [{ column: "name", value: "grace" }], loaded: [{ column: "name", value: "ada" }] },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Apply 1 change" }));
    await waitFor(() => expect(reload).toHaveBeenCalledTimes(1));
    expect(stagedEditsStore.get(TAB).edits).toBe(NO_EDITS);
  });

  it("holds an uncertain outcome until the rows were fetched again, and never applies on its own", async () => {
    const { backend, reload, reopen } = mount([
      { applied: false, ownedTransaction: true, statementsRun: 1, rolledBack: false, commitStatus: "unknown", failedStep: "commit" },
    ]);
    fireEvent.click(await screen.findByRole("button", { name: "Apply 1 change" }));
    expect(await screen.findByText("Outcome unknown: the changes may have been saved")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Apply/ })).toBeNull();
    expect(reload).toHaveBeenCalledTimes(1);
    const marked = stagedEditsStore.get(TAB).edits;
    expect(marked.outcomeUnknownAt).toBeDefined();
    expect(Object.keys(marked.updates)).toHaveLength(1);

    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    act(() => reopen());
    await screen.findByText(PREVIEW.statements[0]!);
    const again = screen.getByRole("button", { name: "Apply again" }) as HTMLButtonElement;
    expect(again.disabled).toBe(true);
    expect(screen.getByText(/Apply is available once the rows have reloaded/)).toBeTruthy();

    act(() => stagedEditsStore.firstPageFetched(TAB, marked.outcomeUnknownAt! + 1));
    await waitFor(() => expect((screen.getByRole("button", { name: "Apply again" }) as HTMLButtonElement).disabled).toBe(false));
    expect(screen.getByText(/The rows have reloaded: check them before applying again/)).toBeTruthy();
    await settle();
    expect(backend.requestsOf("apply_dsql_table_changes")).toHaveLength(1);
  });

  it("keeps the staged changes when a statement fails and allows another try", async () => {
    const { reload } = mount([
      { applied: false, ownedTransaction: true, statementsRun: 0, rolledBack: true, commitStatus: "rolledBack", failedStep: "statement", failedStatementIndex: 0, error: { sqlState: "23505", message: "duplicate key" } },
    ]);
    fireEvent.click(await screen.findByRole("button", { name: "Apply 1 change" }));
    expect(await screen.findByText("Statement 1 failed, so Corvabel rolled back. Nothing was applied.")).toBeTruthy();
    expect(screen.getByText("Failed")).toBeTruthy();
    expect(screen.getByText("duplicate key")).toBeTruthy();
    expect(reload).not.toHaveBeenCalled();
    expect(Object.keys(stagedEditsStore.get(TAB).edits.updates)).toHaveLength(1);
    expect((screen.getByRole("button", { name: "Apply 1 change" }) as HTMLButtonElement).disabled).toBe(false);
  });
});
