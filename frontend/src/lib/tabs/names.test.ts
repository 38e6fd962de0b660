import { describe, expect, it } from "vitest";

import { newAthenaTab, newDsqlTableTab, newTableTab } from "./ids";
import { recordPlace, tabNames, type TabPlace } from "./names";
import type { Tab } from "./types";

const arn = (region: string, name: string) => `arn:aws:dynamodb:${region}:123456789012:table/${name}`;
const table = (region: string, name: string, profile = "local") => newTableTab({ name, arn: arn(region, name), profile });

const namesOf = (tabs: Tab[], placeOf?: (tab: Tab) => TabPlace | null) => {
  const names = tabNames(tabs, placeOf);
  return tabs.map((tab) => names.get(tab.id)!.full);
};

describe("the names of the strip's tabs", () => {
  it.each<[string, Tab[], string[]]>([
    ["unique names stay as they are", [table("us-east-1", "orders"), table("us-east-1", "small")], ["orders", "small"]],
    ["one table in two regions: the region", [table("us-east-1", "orders"), table("us-west-2", "orders")], ["orders · us-east-1", "orders · us-west-2"]],
    ["one table under two profiles: the profile", [table("us-east-1", "orders"), table("us-east-1", "orders", "local2")], ["orders · local", "orders · local2"]],
    [
      "as many parts as it takes",
      [table("us-east-1", "orders"), table("us-east-1", "orders", "local2"), table("us-west-2", "orders"), table("us-east-1", "small")],
      ["orders · us-east-1 · local", "orders · us-east-1 · local2", "orders · us-west-2 · local", "small"],
    ],
    [
      "an Athena table in two databases: the database",
      [
        newAthenaTab({ id: "a1", name: "events", profile: "dev", region: "us-east-1", catalogName: "AwsDataCatalog", databaseName: "raw" }),
        newAthenaTab({ id: "a2", name: "events", profile: "dev", region: "us-east-1", catalogName: "AwsDataCatalog", databaseName: "clean" }),
      ],
      ["events · raw", "events · clean"],
    ],
  ])("%s", (_, tabs, expected) => {
    expect(namesOf(tabs)).toEqual(expected);
  });

  it("tells DSQL tables apart by the cluster their area names", () => {
    const tabs = [newDsqlTableTab({ id: "c1", profileName: "dev" }, "public", "customers"), newDsqlTableTab({ id: "c2", profileName: "dev" }, "public", "customers")];
    const clusters: Record<string, string> = { c1: "shop-eu", c2: "shop-us" };
    const placeOf = (tab: Tab): TabPlace => ({ parts: ["public", clusters[String(tab.connectionId)]!, "dev"], where: `dev · ${clusters[String(tab.connectionId)]}` });
    expect(namesOf(tabs, placeOf)).toEqual(["customers · shop-eu", "customers · shop-us"]);
    expect(tabNames(tabs, placeOf).get(tabs[1]!.id)!.title).toBe("customers · shop-us\ndev · shop-us");
  });

  it("hovers with the whole name and where the tab points", () => {
    const tab = table("us-west-2", "events-2024-orders-archive");
    expect(tabNames([tab]).get(tab.id)!.title).toBe("events-2024-orders-archive\nlocal · us-west-2");
    expect(recordPlace(tab).where).toBe("local · us-west-2");
  });
});
