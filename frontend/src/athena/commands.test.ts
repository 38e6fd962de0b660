import { describe, expect, it } from "vitest";

import { IpcClient } from "../lib/ipc/client";
import { FakeTransport, err, ok } from "../lib/ipc/fakeTransport";
import { athenaCommands, isTerminalPhase, startRequestFor } from "./commands";
import type { StoredAthenaTable } from "../lib/ipc/types/athena";

const table: StoredAthenaTable = {
  id: "athena-table-1",
  profile: "dev",
  accountId: "111122223333",
  region: "eu-west-1",
  catalogName: "AwsDataCatalog",
  databaseName: "sales",
  name: "orders",
};

describe("Athena editor commands", () => {
  it("builds the start request from the stored table", () => {
    expect(startRequestFor(table, "select 1", { maxRows: 100, workgroup: " ", tabId: "t", flowId: "f" })).toEqual({
      profileName: "dev",
      region: "eu-west-1",
      accountId: "111122223333",
      catalogName: "AwsDataCatalog",
      databaseName: "sales",
      tableName: "orders",
      tableId: "athena-table-1",
      sql: "select 1",
      maxRows: 100,
      workgroup: null,
      outputLocation: null,
      tabId: "t",
      flowId: "f",
    });
    expect(startRequestFor(table, "", { maxRows: 12.7, outputLocation: "s3://b/x" })).toMatchObject({
      maxRows: 12,
      outputLocation: "s3://b/x",
      tabId: null,
    });
  });

  it("sends the request under one argument and reads the answer", async () => {
    const transport = new FakeTransport()
      .on("start_athena_query", () =>
        ok('{"queryExecutionId":"q-1","state":"queued","startedAt":"2026-05-01T10:00:00.5+00:00"}'),
      )
      .on("list_athena_table_columns", (args) =>
        (args as { tableId: string }).tableId === "gone"
          ? err('"Athena table metadata was not found"')
          : ok('[{"name":"id","dataType":"bigint"},{"name":"dt","dataType":"string"}]'),
      );
    const athena = athenaCommands(new IpcClient(transport));
    const started = await athena.startQuery(startRequestFor(table, "select 1", { maxRows: 100 }));
    expect(started.queryExecutionId).toBe("q-1");
    expect(JSON.parse(transport.calls[0]!.argsText).request.tableId).toBe("athena-table-1");
    expect(await athena.listTableColumns("athena-table-1")).toEqual([
      { name: "id", dataType: "bigint" },
      { name: "dt", dataType: "string" },
    ]);
    await expect(athena.listTableColumns("gone")).rejects.toBe("Athena table metadata was not found");
  });

  it("polls, cancels, exports and acknowledges with the back end's argument keys", async () => {
    const transport = new FakeTransport()
      .on("get_athena_query_status", () =>
        ok(
          '{"state":"running","athenaState":"RUNNING","queryExecutionId":"q-1","elapsedMs":5,"bytesScanned":null,' +
            '"statementType":null,"stateChangeReason":null,"error":null,"result":null}',
        ),
      )
      .on("cancel_athena_query", () => ok("null"))
      .on("export_athena_query_result", () => ok('"/home/u/Downloads/report.csv"'))
      .on("ack_athena_query_result", () => err('"Athena query result path does not match recorded metadata"'));
    const athena = athenaCommands(new IpcClient(transport));
    const status = await athena.getQueryStatus({ profileName: "dev", region: "eu-west-1", queryExecutionId: "q-1", maxRows: 10 });
    expect(status.state).toBe("running");
    expect(isTerminalPhase(status.state)).toBe(false);
    expect(isTerminalPhase("cancelled")).toBe(true);
    await athena.cancelQuery({ profileName: "dev", region: "eu-west-1", queryExecutionId: "q-1" });
    expect(JSON.parse(transport.calls[1]!.argsText).request.queryExecutionId).toBe("q-1");
    expect(
      await athena.exportQueryResult({ queryExecutionId: "q-1", arrowIpcPath: "/p", format: "csv", filename: "report" }),
    ).toBe("/home/u/Downloads/report.csv");
    expect(JSON.parse(transport.calls[2]!.argsText)).toEqual({
      queryExecutionId: "q-1",
      arrowIpcPath: "/p",
      format: "csv",
      filename: "report",
    });
    await expect(athena.ackQueryResult("q-1", "/x")).rejects.toBe(
      "Athena query result path does not match recorded metadata",
    );
  });
});
