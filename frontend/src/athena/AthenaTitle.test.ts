import { expect, it } from "vitest";

import { newAthenaTab } from "../lib/tabs/ids";
import type { AthenaTableRecord } from "../lib/state/stateRecords";
import { athenaTitle } from "./AthenaTitle";

const table = {
  id: "t-1",
  name: "mfa_tbl",
  profile: "mfa",
  region: "us-east-1",
  accountId: "123456789012",
  catalogName: "AwsDataCatalog",
  databaseName: "sales",
} as AthenaTableRecord;

it.each([
  ["the state holds the table", [table]],
  ["the state does not hold it: the tab's own record", []],
])("an Athena tab's title names where its table is when %s", (_, tables) => {
  expect(athenaTitle(newAthenaTab(table), tables)).toBe("mfa : us-east-1 : Athena : AwsDataCatalog.sales.mfa_tbl");
});
