import type { AreaEntry } from "../lib/area/entry";
import { SqlRetryRegistryProvider } from "../lib/sql/SqlRetryRegistry";
import { AwsCallLedgerProvider } from "./AwsCallLedgerProvider";
import { ConsoleProvider } from "./ConsoleProvider";
import { lazyScreen } from "../lib/area/lazyScreen";

// The dock's Logs tool comes when it is first opened.
const LogsTool = lazyScreen("Logs", () => import("./LogsTool").then((m) => m.LogsTool), { fallback: null });

// The AWS calls and the back end's log lines, kept for the whole window from
// the first state read on, and the dock's Logs tool over them (which retries
// a failed SQL query through the SQL tabs' retry registry).
export const activityArea: AreaEntry = {
  providers: [
    { level: "window", order: 10, Provider: AwsCallLedgerProvider },
    { level: "screen", order: 10, Provider: ConsoleProvider },
    { level: "workspace", order: 40, Provider: SqlRetryRegistryProvider },
  ],
  dockTools: { logs: LogsTool },
};
