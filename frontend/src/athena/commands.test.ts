import { describe, expect, it } from "vitest";

import { IpcClient } from "../lib/ipc/client";
import { FakeTransport, err, ok } from "../lib/ipc/fakeTransport";
import { athenaCommands, startRequestFor } from "./commands";
import type { StoredAthenaTable } from "./types";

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
});
