// End-to-end test of the Athena editor in the real window: `corvabel
// --automation` under the caller's X server (xvfb-run) through
// WebKitWebDriver, the real back end, and moto_server's Athena behind the
// tests' Athena proxy (app/tests/support/athena_proxy.py), which lists the
// tables "orders" and "events" in "default". The tables are discovered as
// the app does it; the "orders" tab runs its filter's SQL while moto holds
// the query queued and running for a few polls, and the result grid shows
// moto's rows, and no S3 address shows. A query held running is cancelled
// from the editor and the run ends cancelled. A timestamp condition whose
// value is no timestamp keeps the tab in Filter mode when SQL is chosen.
//
//   node e2e/athena.e2e.mjs <path of corvabel> <artifact folder>

import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import {
  captureInBothThemes,
  checkList,
  displayCapturer,
  exitWithReport,
  freePort,
  isolatedEnv,
  leaveOnboarding,
  scriptArguments,
  settledCapturer,
  seedTabs,
  startWebDriver,
  throwAwayUser,
  windowCommands,
  windowSession,
} from "./support.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const { appPath, artifactDir } = scriptArguments("athena.e2e.mjs");
const { failures, check } = checkList();
const captureDisplay = displayCapturer(artifactDir);

const PROFILE = "e2e-athena";
const REGION = "eu-central-1";
const support = join(here, "..", "..", "app", "tests", "support");

const motoState = mkdtempSync(join(tmpdir(), "corvabel-athena-e2e-moto-"));
const motoScript = join(here, "..", "..", "scripts", "moto-test-server");
if (spawnSync(motoScript, ["start", motoState], { stdio: "inherit" }).status !== 0) {
  console.error("moto_server could not be started");
  rmSync(motoState, { recursive: true, force: true });
  process.exit(1);
}
const motoEndpoint = readFileSync(join(motoState, "endpoint"), "utf8").trim();

// The proxy prints its port, then serves until its standard input closes.
const proxy = spawn("python3", [join(support, "athena_proxy.py"), motoEndpoint, REGION], { stdio: ["pipe", "pipe", "inherit"] });
const proxyPort = await new Promise((resolve, reject) => {
  let out = "";
  proxy.stdout.on("data", (chunk) => {
    out += chunk;
    const line = out.split("\n")[0];
    if (out.includes("\n")) resolve(Number(line.trim()));
  });
  proxy.on("exit", () => reject(new Error("the Athena proxy ended")));
});
const proxyEndpoint = `http://127.0.0.1:${proxyPort}`;

function motoAthena(...args) {
  const run = spawnSync("python3", [join(support, "athena_moto_state.py"), args[0], motoEndpoint, ...args.slice(1)], { encoding: "utf8" });
  if (run.status !== 0) throw new Error(`athena_moto_state.py ${args[0]} failed: ${run.stderr}`);
}

const { root, dataDir } = throwAwayUser("corvabel-athena-e2e-", {
  awsConfig: `[profile ${PROFILE}]\nregion = ${REGION}\nendpoint_url = ${proxyEndpoint}\n`,
  awsCredentials: `[${PROFILE}]\naws_access_key_id = AKIAE2EEXAMPLE0005\naws_secret_access_key = e2e-secret-not-real\n`,
});
const env = isolatedEnv(root, { AWS_EC2_METADATA_DISABLED: "true" });

let browser;
let driver;
const LONG = 120_000;
const { waitFor, must, resolved, text, click, invoke } = windowCommands(() => browser, check, { interval: 250 });
const tab = '//*[@data-testid="sql-query-tab"]';
const runReady = () =>
  browser.execute(() => [...document.querySelectorAll('[data-testid="sql-query-tab"] button')].some((b) => b.textContent.trim() === "Run query" && !b.disabled));
const pageText = () => browser.execute(() => document.body.textContent ?? "");
const settledCapture = settledCapturer(() => browser, captureDisplay);
// Sets a form control's value as typing or choosing would.
const setControl = (selector, value) =>
  browser.execute(
    (s, v) => {
      const element = document.querySelector(s);
      if (!element) return false;
      const proto = element instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, "value").set.call(element, v);
      element.dispatchEvent(new Event(element instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
      return true;
    },
    selector,
    value,
  );

try {
  const driverPort = await freePort();
  driver = await startWebDriver(driverPort, env);
  browser = await windowSession(driverPort, appPath);
  await must(resolved, "the window shows the resolved application state", LONG);
  // A first start with nothing found shows the onboarding.
  await leaveOnboarding(browser, LONG);

  // ---- discovery ---------------------------------------------------------------
  const discovered = await invoke("discover_tables_multi_region", { request: { profileName: PROFILE, regions: [REGION], tableTypes: ["athena"] } });
  check(discovered.ok === true, `Athena discovery answers (${JSON.stringify(discovered).slice(0, 300)})`);
  const state = await invoke("get_app_state", {});
  const tables = [];
  const collect = (value) => {
    if (Array.isArray(value)) value.forEach(collect);
    else if (value && typeof value === "object") {
      if (typeof value.id === "string" && typeof value.name === "string") tables.push(value);
      else Object.values(value).forEach(collect);
    }
  };
  collect(state.value?.athenaTables ?? state.athenaTables ?? {});
  const orders = tables.find((t) => t.name === "orders");
  if (!orders) throw new Error(`stopped: no "orders" table in the state (${JSON.stringify(state).slice(0, 400)})`);
  const athenaTab = {
    id: `athena-${orders.id}`,
    type: "athena",
    label: "orders",
    path: `/athena/${encodeURIComponent(orders.id)}`,
    profile: orders.profile ?? PROFILE,
    region: orders.region ?? REGION,
    accountId: orders.accountId,
    catalogName: orders.catalogName,
    databaseName: orders.databaseName,
    tableName: "orders",
    tableId: orders.id,
    inputMode: "filter",
    filterParams: null,
    queryText: "",
    lastGeneratedSql: "",
  };
  // A second Athena tab beside it.
  const events = tables.find((t) => t.name === "events");
  const eventsTab = events && { ...athenaTab, id: `athena-${events.id}`, label: "events", path: `/athena/${encodeURIComponent(events.id)}`, tableName: "events", tableId: events.id };
  await seedTabs(browser, eventsTab ? [eventsTab, athenaTab] : [athenaTab], athenaTab.id);
  await browser.refresh();
  await must(resolved, "the window comes back with the Athena tab", LONG);
  await must(() => browser.execute(() => document.querySelector('[data-testid="sql-query-tab"]') !== null), "the Athena editor shows", LONG);

  // ---- a filter run, polled to its result -----------------------------------------
  motoAthena("results", REGION, JSON.stringify([
    {
      rows: [{ Data: [{ VarCharValue: "id" }, { VarCharValue: "note" }] }, { Data: [{ VarCharValue: "a-1" }, { VarCharValue: "first" }] }, { Data: [{ VarCharValue: "a-2" }, { VarCharValue: "second" }] }],
      column_info: [
        { CatalogName: "hive", SchemaName: "", TableName: "", Name: "id", Label: "id", Type: "varchar", Precision: 0, Scale: 0, Nullable: "UNKNOWN", CaseSensitive: true },
        { CatalogName: "hive", SchemaName: "", TableName: "", Name: "note", Label: "note", Type: "varchar", Precision: 0, Scale: 0, Nullable: "UNKNOWN", CaseSensitive: true },
      ],
    },
  ]));
  motoAthena("transition", "3");
  await must(async () => ((await pageText()) ?? "").includes("Add filter group"), "the filter panel shows");
  await click(`${tab}//button[normalize-space()="Add filter group"]`);
  await must(() => setControl('[data-testid="sql-query-tab"] input[aria-label="Condition value"]', "a-%"), "a condition value can be typed");
  await must(runReady, "the run button is ready");
  await click(`${tab}//button[normalize-space()="Run query"]`);
  await must(async () => ((await pageText()) ?? "").includes("2 rows"), "the result summary shows moto's 2 rows", LONG);
  await settledCapture("corvabel-athena-result.png");
  check(await captureInBothThemes(() => browser, settledCapture, "corvabel-athena-editor"), "corvabel-athena-editor is captured at 1600×1000 in both themes");
  check(!((await pageText()) ?? "").includes("s3://"), "no S3 address shows on the page");

  // ---- cancel from the editor -----------------------------------------------------
  motoAthena("transition", "1000");
  await must(runReady, "the run button is ready again");
  await click(`${tab}//button[normalize-space()="Run query"]`);
  await must(() => browser.execute(() => [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Cancel")), "Cancel shows while the query runs");
  await click(`${tab}//button[normalize-space()="Cancel"]`);
  await must(async () => /cancel/i.test((await text('[data-testid="sql-query-tab"]')) ?? "") && (await runReady()), "the run ends cancelled", LONG);
  await settledCapture("corvabel-athena-cancelled.png");

  // ---- a condition that cannot be written keeps Filter mode -------------------------
  // "events" has one column, `at`, a timestamp; a date alone is not one.
  if (eventsTab) {
    await click(`//*[@role="tab" and @data-tab-id="${eventsTab.id}"]/button[1]`);
    await must(async () => ((await pageText()) ?? "").includes("Add filter group"), "the events tab's filter panel shows");
    await click(`${tab}//button[normalize-space()="Add filter group"]`);
    await must(() => setControl('[data-testid="sql-query-tab"] input[aria-label="Condition value"]', "2024-01-01"), "a date can be typed for the timestamp");
    await click(`${tab}//*[@aria-label="Input mode"]//button[normalize-space()="SQL"]`);
    const refusal = "Enter a valid timestamp for at. Expected form: YYYY-MM-DD hh:mm[:ss].";
    await must(async () => ((await text('[data-testid="query-status"]')) ?? "") === refusal, "the switch to SQL is refused with the run's message");
    const mode = await browser.execute(() =>
      [...document.querySelectorAll('[data-testid="sql-query-tab"] [aria-label="Input mode"] button')].map((b) => `${b.textContent.trim()}:${b.getAttribute("aria-pressed")}`),
    );
    check(mode.join(",") === "Filter:true,SQL:false", `the tab stays in Filter mode (${mode.join(",")})`);
    const value = await browser.execute(() => document.querySelector('[data-testid="sql-query-tab"] input[aria-label="Condition value"]')?.value ?? null);
    check(value === "2024-01-01", `the condition is kept (${value})`);
    await settledCapture("corvabel-athena-sql-refused.png");
  } else {
    check(false, "the events table is discovered");
  }

} catch (error) {
  failures.push(String(error?.stack ?? error));
  console.error(error);
  captureDisplay("corvabel-athena-failure.png");
} finally {
  if (browser) await browser.deleteSession().catch(() => {});
  driver?.kill();
  proxy.stdin.end();
  proxy.kill();
  spawnSync(motoScript, ["stop", motoState], { stdio: "inherit" });
  rmSync(motoState, { recursive: true, force: true });
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

exitWithReport(failures);
