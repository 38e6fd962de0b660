import { describe, expect, it } from "vitest";

import { athenaTableList, athenaTree } from "./stateRecords";

describe("Athena tree", () => {
  it("nests profile, region, catalogue, database in first-appearance order with tables sorted by name", () => {
    const tables = athenaTableList({
      dev: {
        "us-east-1": [
          { id: "t3", name: "zeta", catalogName: "AwsDataCatalog", databaseName: "logs" },
          { id: "t1", name: "alpha", catalogName: "AwsDataCatalog", databaseName: "logs" },
          { id: "t2", name: "<b>beta</b>", catalogName: "AwsDataCatalog", databaseName: "analytics" },
        ],
      },
      admin: { "eu-west-1": [{ id: "t4", name: "m", profile: "admin", region: "eu-west-1", catalogName: "c", databaseName: "d" }] },
    });
    const tree = athenaTree(tables);
    expect(tree.map((n) => n.label)).toEqual(["dev", "admin"]);
    const databases = tree[0]!.children[0]!.children[0]!.children;
    expect(databases.map((n) => n.label)).toEqual(["logs", "analytics"]);
    expect(databases[0]!.children.map((n) => n.label)).toEqual(["alpha", "zeta"]);
    expect(databases[1]!.children[0]!.table?.id).toBe("t2");
  });

  it("is empty for an empty store", () => {
    expect(athenaTree(athenaTableList({}))).toEqual([]);
  });
});
