import { describe, expect, it } from "vitest";

import { errorDetailsText, explainDsqlError, lineAndColumn } from "./explain";
import type { DsqlStatementError } from "../lib/ipc/types/dsql";

const error = (fields: Partial<DsqlStatementError>): DsqlStatementError => ({ kind: "database", message: "boom", ...fields });
const inRun = { statementIndex: 1, statementCount: 3 };

describe("DSQL error explanations", () => {
  it.each<[string, Partial<DsqlStatementError>, { title: string; badges: string[]; tone: string; runAgain: boolean }]>([
    [
      "OC000 as SQLSTATE",
      { kind: "database", sqlState: "oc000", message: "change conflicts with another transaction" },
      { title: "Another transaction changed the same data", badges: ["OC000", "Statement 2 of 3"], tone: "warning", runAgain: true },
    ],
    [
      "40001 naming OC001 is a schema change",
      { kind: "conflict", sqlState: "40001", message: "schema has been updated by another transaction (OC001)" },
      { title: "The schema changed while this ran", badges: ["40001", "OC001", "Statement 2 of 3"], tone: "warning", runAgain: true },
    ],
    [
      "a conflict without a code",
      { kind: "conflict", sqlState: "40001", message: "could not serialize access" },
      { title: "Another transaction changed the same data", badges: ["40001", "OC000", "Statement 2 of 3"], tone: "warning", runAgain: true },
    ],
    [
      "40001 of another kind without a code stays plain",
      { kind: "database", sqlState: "40001", message: "could not serialize access" },
      { title: "could not serialize access", badges: ["40001", "Statement 2 of 3"], tone: "error", runAgain: false },
    ],
    [
      "an unknown outcome",
      { kind: "unknownOutcome", sqlState: "08006", message: "connection lost during COMMIT" },
      {
        title: "Outcome unknown: the change may have been saved",
        badges: ["08006", "connection lost during COMMIT", "Statement 2 of 3"],
        tone: "error",
        runAgain: false,
      },
    ],
    [
      "the unique violation of a plain database error",
      { sqlState: "23505", message: 'duplicate key value violates unique constraint "t_pkey"', scriptPosition: 12 },
      { title: 'duplicate key value violates unique constraint "t_pkey"', badges: ["23505", "Statement 2 of 3", "Line 2, column 3"], tone: "error", runAgain: false },
    ],
    [
      "a blocked COPY FROM STDIN",
      { kind: "copyFromStdinBlocked", message: "COPY FROM STDIN is not supported" },
      { title: "COPY FROM STDIN can't run in the console", badges: ["Not sent"], tone: "muted", runAgain: false },
    ],
  ])("%s", (_name, fields, expected) => {
    const explained = explainDsqlError(error(fields), { ...inRun, script: "select 1;\nselect x from t;" });
    expect({ title: explained.title, badges: explained.badges, tone: explained.tone, runAgain: explained.runAgain }).toEqual(expected);
  });

  it.each([
    ["54000", "transaction age limit of 300s exceeded", "DSQL limit · 5 min per transaction", "DSQL ended the transaction"],
    ["54000", "too many rows modified", "DSQL limit · 3,000 rows per transaction", "A transaction can change at most 3,000 rows"],
    ["53400", "transaction exceeds 3,000 row limit", "DSQL limit · 3,000 rows per transaction", "A transaction can change"],
    ["54000", "transaction size limit 10MiB exceeded", "DSQL limit · 10 MiB per transaction", "A transaction can write at most 10 MiB"],
    ["53300", "too many connections", "DSQL limit · connections", "The cluster's connection quota"],
    ["54000", "out of memory", "DSQL limit · 128 MiB query memory", "DSQL gives each query 128 MiB"],
  ])("limit %s %j", (sqlState, message, badge, body) => {
    const explained = explainDsqlError(error({ kind: "limit", sqlState, message }));
    expect(explained.badges).toEqual([sqlState, badge]);
    expect(explained.body?.startsWith(body)).toBe(true);
    expect(explained.codeBadge).toBe(true);
  });

  it("prefers the back end's guidance where a kind's own text is a fallback", () => {
    for (const kind of ["limit", "failedTransaction", "cancelled"]) {
      expect(explainDsqlError(error({ kind, sqlState: "54000", message: "out of memory", guidance: "Do less." })).body).toBe("Do less.");
    }
    expect(explainDsqlError(error({ kind: "failedTransaction", sqlState: "25P02" })).body).toMatch(/^An earlier error aborted/);
    expect(explainDsqlError(error({ kind: "cancelled" })).body).toMatch(/^The run was cancelled by closing the session/);
  });

  it("adds detail and hint lines and copies every field that is present", () => {
    const full = error({ sqlState: "42P01", message: "relation missing", detail: "d", hint: "h", where: "w", scriptPosition: 0 });
    expect(explainDsqlError(full).lines).toEqual([
      { label: "Detail", text: "d" },
      { label: "Hint", text: "h" },
    ]);
    expect(errorDetailsText(full)).toBe("SQLSTATE: 42P01\nMessage: relation missing\nDetail: d\nHint: h\nWhere: w\nPosition: 0");
    expect(errorDetailsText(error({ message: "m" }))).toBe("Message: m");
    expect(explainDsqlError(error({ message: "m" })).codeBadge).toBe(false);
  });

  it.each([
    [0, { line: 1, column: 1 }],
    [3, { line: 2, column: 1 }],
    [5, { line: 2, column: 3 }],
    [99, { line: 3, column: 1 }],
  ])("puts position %i at %j", (position, expected) => {
    expect(lineAndColumn("ab\ncde\n", position)).toEqual(expected);
  });
});
