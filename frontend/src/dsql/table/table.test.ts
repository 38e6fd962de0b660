import { describe, expect, it } from "vitest";

import { applyGate, explainApply, limitMeter, type ApplyGateInput, type DsqlApplyResult } from "./outcome";
import {
  addInsert,
  changeCount,
  changeSet,
  conflictLine,
  conflictsIn,
  conflictTitle,
  deleteRows,
  discardedSummary,
  discardedText,
  markOutcomeUnknown,
  NO_EDITS,
  removeInserts,
  restageOver,
  restoreRows,
  rowKeyOf,
  setCell,
  setInsertCell,
  unsetInsertCell,
  type RowRecord,
  type StagedEdits,
} from "./staged";

const KEY = ["id"];
const row1: RowRecord = { id: "1", name: "ada", note: null };
const row2: RowRecord = { id: "2", name: "bob", note: "x" };
const key1 = rowKeyOf(row1, KEY)!;

describe("staged edit rules", () => {
  it("row keys need every key column", () => {
    expect(rowKeyOf({ a: "1", b: null }, ["a", "b"])).toBe('["1",null]');
    expect(rowKeyOf({ a: "1" }, ["a", "b"])).toBeNull();
    expect(rowKeyOf({ a: "1" }, [])).toBeNull();
  });

  it("editing a cell back to its loaded value removes the change", () => {
    let edits = setCell(NO_EDITS, row1, KEY, "name", "grace");
    edits = setCell(edits, row1, KEY, "note", "n");
    expect(changeCount(edits)).toBe(1);
    edits = setCell(edits, row1, KEY, "name", "ada");
    expect(edits.updates[key1]!.set).toEqual({ note: "n" });
    // A NULL set back to NULL is no change either; the empty set drops the update.
    edits = setCell(edits, row1, KEY, "note", null);
    expect(changeCount(edits)).toBe(0);
    expect(edits.updates).toEqual({});
  });

  it("an empty text is a value, not NULL", () => {
    const edits = setCell(NO_EDITS, row1, KEY, "note", "");
    expect(edits.updates[key1]!.set).toEqual({ note: "" });
  });

  it("deleting drops the update; restoring brings neither back; a deleted row takes no update", () => {
    let edits = setCell(NO_EDITS, row1, KEY, "name", "grace");
    edits = deleteRows(edits, [row1, row2, { name: "keyless" }], KEY);
    expect(Object.keys(edits.updates)).toEqual([]);
    expect(Object.keys(edits.deletes).length).toBe(2);
    expect(setCell(edits, row1, KEY, "name", "again")).toBe(edits);
    edits = restoreRows(edits, [key1]);
    expect(edits.updates).toEqual({});
    expect(Object.keys(edits.deletes)).toEqual([rowKeyOf(row2, KEY)]);
  });

  it("insert cells are set and reset; new rows come first", () => {
    let edits = addInsert(NO_EDITS, "new-a");
    edits = addInsert(edits, "new-b");
    expect(edits.inserts.map((i) => i.id)).toEqual(["new-b", "new-a"]);
    edits = setInsertCell(edits, "new-a", "name", "z");
    edits = setInsertCell(edits, "new-a", "note", null);
    edits = setInsertCell(edits, "new-a", "name", undefined);
    expect(edits.inserts[1]!.values).toEqual({ note: null });
  });

  it("an uncertain-outcome mark goes only when the staged set empties", () => {
    let edits = markOutcomeUnknown(deleteRows(addInsert(NO_EDITS, "n1"), [row1], KEY), 50);
    edits = removeInserts(edits, ["n1"]);
    expect(edits.outcomeUnknownAt).toBe(50);
    edits = restoreRows(edits, [key1]);
    expect(edits).toBe(NO_EDITS);
  });

  it("builds the change set in the table's column order, typed, unknown names last", () => {
    let edits = setCell(NO_EDITS, row1, KEY, "note", "n");
    edits = setCell(edits, row1, KEY, "name", "O'Brien; DROP TABLE t");
    edits = setInsertCell(addInsert(edits, "n1"), "n1", "extra", "e");
    edits = setInsertCell(edits, "n1", "id", "9");
    edits = deleteRows(edits, [row2], KEY);
    const set = changeSet(edits, { tabId: "t", connectionId: "c", schema: "public", table: "people" }, ["id", "name", "note"]);
    expect(set).toEqual({
      tabId: "t",
      connectionId: "c",
      schema: "public",
      table: "people",
      updates: [
        {
          key: [{ column: "id", value: "1" }],
          set: [
            { column: "name", value: "O'Brien; DROP TABLE t" },
            { column: "note", value: "n" },
          ],
          loaded: [
            { column: "name", value: "ada" },
            { column: "note", value: null },
          ],
        },
      ],
      inserts: [{ values: [{ column: "id", value: "9" }, { column: "extra", value: "e" }] }],
      // A delete carries the row's other columns as loaded.
      deletes: [
        {
          key: [{ column: "id", value: "2" }],
          loaded: [
            { column: "name", value: "bob" },
            { column: "note", value: "x" },
          ],
        },
      ],
    });
  });

  const moved = (over: RowRecord): RowRecord => ({ ...row1, ...over });
  it.each([
    ["an update whose column moved", (e: StagedEdits) => setCell(e, row1, KEY, "name", "grace"), moved({ name: "zed" }), [{ column: "name", stagedOver: "ada", now: "zed", staged: "grace" }]],
    ["an update of a NULL the server filled", (e: StagedEdits) => setCell(e, row1, KEY, "note", "mine"), moved({ note: "NULL" }), [{ column: "note", stagedOver: null, now: "NULL", staged: "mine" }]],
    ["an update whose other columns moved", (e: StagedEdits) => setCell(e, row1, KEY, "name", "grace"), moved({ note: "psql" }), []],
    ["a delete of a row with any column moved", (e: StagedEdits) => deleteRows(e, [row1], KEY), moved({ note: "psql important" }), [{ column: "note", stagedOver: null, now: "psql important" }]],
    ["a delete of a row as it was", (e: StagedEdits) => deleteRows(e, [row1], KEY), moved({}), []],
  ])("%s", (_, stage, current, columns) => {
    const edits = stage(NO_EDITS);
    const found = conflictsIn(edits, [row2, current], (r) => rowKeyOf(r, KEY));
    expect([...found.values()].map((c) => c.columns)).toEqual(columns.length ? [columns] : []);
  });

  it("keeps a change over the new values, so the next change set carries them, or drops one they already hold", () => {
    let edits = setCell(NO_EDITS, row1, KEY, "name", "grace");
    edits = setCell(edits, row1, KEY, "note", "n");
    edits = deleteRows(edits, [row2], KEY);
    const now1 = { ...row1, name: "zed" };
    const now2 = { ...row2, note: "y" };
    edits = restageOver(edits, new Map<string, RowRecord>([[key1, now1], [rowKeyOf(row2, KEY)!, now2]]));
    expect(conflictsIn(edits, [now1, now2], (r) => rowKeyOf(r, KEY)).size).toBe(0);
    const set = changeSet(edits, { tabId: "t", connectionId: "c", schema: "public", table: "people" }, ["id", "name", "note"]);
    expect(set.updates[0]!.loaded).toEqual([
      { column: "name", value: "zed" },
      { column: "note", value: null },
    ]);
    expect(set.deletes[0]!.loaded).toEqual([
      { column: "name", value: "bob" },
      { column: "note", value: "y" },
    ]);
    const done = restageOver(setCell(NO_EDITS, row1, KEY, "name", "grace"), new Map<string, RowRecord>([[key1, { ...row1, name: "grace" }]]));
    expect(done.updates).toEqual({});
  });

  it("words a conflict with NULL and texts apart", () => {
    const edits = setCell(NO_EDITS, row1, KEY, "note", "222");
    const [conflict] = conflictsIn(edits, [{ ...row1, note: "NULL" }], (r) => rowKeyOf(r, KEY)).values();
    expect(conflictLine(conflict!)).toBe('Your change to the row with id "1" (note "222") was staged over other values: note was NULL, now "NULL".');
    expect(conflictTitle(2)).toBe("2 staged changes conflict with newer values on the server");
  });

  it.each([
    [{ name: "a", nullable: false, default: "now()" }, "default"],
    [{ name: "a", nullable: false, identity: "ALWAYS" }, "default"],
    [{ name: "a", nullable: true }, "NULL"],
    [{ name: "a", nullable: false }, "required"],
  ])("an unset insert cell of %o shows %s", (column, text) => {
    expect(unsetInsertCell(column)).toBe(text);
  });

  it.each([
    [{ inserts: 1, updates: 0, deletes: 0 }, "so the 1 insert staged against the old one wasn't applied."],
    [{ inserts: 2, updates: 1, deletes: 3 }, "so the 2 inserts, 1 update and 3 deletes staged against the old one weren't applied."],
    [{ inserts: 0, updates: 1, deletes: 1 }, "so the 1 update and 1 delete staged against the old one weren't applied."],
  ])("discarded summary %o", (counts, ending) => {
    const text = discardedText({ ...counts, total: counts.inserts + counts.updates + counts.deletes });
    expect(text.startsWith("This tab's connection now uses a different profile, cluster or role, ")).toBe(true);
    expect(text.endsWith(ending)).toBe(true);
  });

  it("has no discarded summary for an empty set", () => {
    expect(discardedSummary(NO_EDITS)).toBeNull();
  });
});

const result = (over: Partial<DsqlApplyResult>): DsqlApplyResult => ({
  applied: false,
  ownedTransaction: true,
  statementsRun: 0,
  rolledBack: false,
  ...over,
});

describe("apply outcome explanations", () => {
  it.each<[string, DsqlApplyResult, number, string, string, boolean]>([
    ["committed", result({ applied: true, statementsRun: 3, commitStatus: "committed" }), 3, "Applied", "Corvabel committed the 3 statements.", true],
    [
      "in open transaction",
      result({ applied: true, ownedTransaction: false, statementsRun: 1 }),
      1,
      "Applied in your open transaction",
      "The 1 statement ran inside your open transaction and stay uncommitted until you run COMMIT.",
      true,
    ],
    [
      "commit unknown",
      result({ commitStatus: "unknown", failedStep: "commit", statementsRun: 2 }),
      2,
      "Outcome unknown: the changes may have been saved",
      "Corvabel couldn't confirm whether its transaction committed. Applying again could apply the changes twice, and rows whose key comes from a default would be inserted again. The rows are reloading: check them before applying again.",
      false,
    ],
    ["own transaction, no commit status", result({ statementsRun: 1 }), 2, "Outcome unknown: the changes may have been saved", "", false],
    [
      "row count, rolled back",
      result({ rolledBack: true, commitStatus: "rolledBack", failedStatementIndex: 1, statementsRun: 1, rowCountMismatch: { expected: 1, actual: 0 } }),
      3,
      "A statement changed the wrong number of rows",
      "Statement 2 of 3 changed 0 rows instead of 1, so Corvabel rolled back. Nothing was applied. The row was changed or deleted since it was loaded (or its key changed). The rows are reloading.",
      true,
    ],
    [
      "row count, not rolled back",
      result({ commitStatus: "rolledBack", failedStatementIndex: 0, rowCountMismatch: { expected: 1, actual: 2 } }),
      1,
      "A statement changed the wrong number of rows",
      "Statement 1 of 1 changed 2 rows instead of 1. Nothing was committed. Its key matched more than one row: the key columns may no longer be unique. The rows are reloading.",
      true,
    ],
    [
      "row count in open transaction, first",
      result({ ownedTransaction: false, failedStatementIndex: 0, rowCountMismatch: { expected: 1, actual: 0 } }),
      2,
      "Stopped in your open transaction",
      "Statement 1 of 2 changed 0 rows instead of 1, so Corvabel stopped. It ran inside your open transaction and is not committed. Your transaction stays open for you to decide. The row was changed or deleted since it was loaded (or its key changed). The rows are reloading.",
      true,
    ],
    [
      "row count in open transaction, later",
      result({ ownedTransaction: false, failedStatementIndex: 2, statementsRun: 2, rowCountMismatch: { expected: 1, actual: 0 } }),
      3,
      "Stopped in your open transaction",
      "Statement 3 of 3 changed 0 rows instead of 1, so Corvabel stopped. It and the 2 statements before it ran inside your open transaction and are not committed. Your transaction stays open for you to decide. The row was changed or deleted since it was loaded (or its key changed). The rows are reloading.",
      true,
    ],
    [
      "other failure in open transaction",
      result({ ownedTransaction: false, statementsRun: 1, failedStatementIndex: 1, failedStep: "statement" }),
      4,
      "Stopped in your open transaction",
      "Stopped at statement 2 of 4. The 1 statement before it ran inside your open transaction and are not committed. Your transaction stays open for you to decide.",
      false,
    ],
    [
      "other failure in open transaction, first",
      result({ ownedTransaction: false, failedStep: "statement" }),
      4,
      "Stopped in your open transaction",
      "Stopped at statement 1 of 4. Nothing ran before it. Your transaction stays open for you to decide.",
      false,
    ],
    ["begin", result({ commitStatus: "rolledBack", failedStep: "begin" }), 2, "BEGIN failed", "Corvabel couldn't start a transaction. Nothing ran.", true],
    [
      "commit, one",
      result({ commitStatus: "rolledBack", failedStep: "commit", statementsRun: 1 }),
      1,
      "COMMIT failed",
      "The statement ran, but COMMIT failed, so DSQL rolled the transaction back. Nothing was applied.",
      true,
    ],
    [
      "commit, many",
      result({ commitStatus: "rolledBack", failedStep: "commit", statementsRun: 3 }),
      3,
      "COMMIT failed",
      "All 3 statements ran, but COMMIT failed, so DSQL rolled the transaction back. Nothing was applied.",
      true,
    ],
    [
      "statement, rolled back",
      result({ commitStatus: "rolledBack", rolledBack: true, failedStep: "statement", failedStatementIndex: 4 }),
      6,
      "Statement failed",
      "Statement 5 failed, so Corvabel rolled back. Nothing was applied.",
      true,
    ],
    [
      "statement, no rollback",
      result({ commitStatus: "rolledBack", failedStep: "statement", statementsRun: 2 }),
      6,
      "Statement failed",
      "Statement 3 failed. Nothing was committed.",
      true,
    ],
  ])("%s", (_name, input, n, title, body, again) => {
    const explanation = explainApply(input, n);
    expect(explanation.title).toBe(title);
    if (body) expect(explanation.body).toBe(body);
    expect(explanation.allowApplyAgain).toBe(again);
  });
});

describe("uncertain-outcome gate", () => {
  const gate = (over: Partial<ApplyGateInput>) =>
    applyGate({
      previewReady: true,
      incompleteInserts: 0,
      applying: false,
      last: null,
      joinsOpenTransaction: false,
      changes: 2,
      outcomeUnknownAt: undefined,
      firstPageFetchedAt: 10,
      ...over,
    });
  const unknown = explainApply(result({ commitStatus: "unknown" }), 2);

  it.each<[string, Partial<ApplyGateInput>, { offered: boolean; label: string; enabled: boolean }]>([
    ["ready", {}, { offered: true, label: "Apply 2 changes", enabled: true }],
    ["one change", { changes: 1 }, { offered: true, label: "Apply 1 change", enabled: true }],
    ["open transaction", { joinsOpenTransaction: true }, { offered: true, label: "Run in open transaction", enabled: true }],
    ["preview pending", { previewReady: false }, { offered: true, label: "Apply 2 changes", enabled: false }],
    ["incomplete insert", { incompleteInserts: 1 }, { offered: true, label: "Apply 2 changes", enabled: false }],
    ["applying", { applying: true }, { offered: true, label: "Apply 2 changes", enabled: false }],
    ["a change the server's rows overtook", { conflicts: 1 }, { offered: true, label: "Apply 2 changes", enabled: false }],
    ["right after an unknown outcome", { last: unknown, outcomeUnknownAt: 20 }, { offered: false, label: "Close", enabled: true }],
    ["unknown, rows not yet reloaded", { outcomeUnknownAt: 20, firstPageFetchedAt: 10 }, { offered: true, label: "Apply again", enabled: false }],
    ["unknown, reload still running", { outcomeUnknownAt: 20, firstPageFetchedAt: 20 }, { offered: true, label: "Apply again", enabled: false }],
    ["unknown, rows reloaded", { outcomeUnknownAt: 20, firstPageFetchedAt: 21 }, { offered: true, label: "Apply again", enabled: true }],
  ])("%s", (_name, over, expected) => {
    expect(gate(over)).toEqual(expected);
  });

  it("fills the meter at 3,000 and still allows more", () => {
    expect(limitMeter(1500)).toEqual({ text: "1,500 of 3,000 rows per DSQL transaction", fraction: 0.5 });
    expect(limitMeter(4000).fraction).toBe(1);
    expect(gate({ changes: 4000 }).enabled).toBe(true);
  });
});
