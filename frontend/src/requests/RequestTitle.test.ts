import { expect, it } from "vitest";

import type { Tab } from "../lib/tabs/types";
import { requestTabOperations } from "./RequestTitle";

const base = { id: "r", label: "r", path: "/r", profile: "default", type: "request" } as Tab;
const doc = (name: string) => ({ operations: [{ kind: "dynamodb.get", fields: { name: { type: "string", value: name } } }] });
it.each([
  ["the draft first", { wexlDraft: doc("Draft"), wexlSnapshot: { document: doc("Saved") } }, [{ kind: "dynamodb.get", name: "Draft" }]],
  ["else the snapshot", { wexlSnapshot: { document: doc("Saved") } }, [{ kind: "dynamodb.get", name: "Saved" }]],
  ["else an older tab's own list", { operations: [{ type: "query", name: "Find" }] }, [{ type: "query", name: "Find" }]],
])("a request tab's title summarises %s", (_, fields, operations) => {
  expect(requestTabOperations({ ...base, ...fields })).toEqual(operations);
});
