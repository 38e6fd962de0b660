// End-to-end test of the snapshot tab in the real window: `corvabel
// --automation` under the caller's X server (xvfb-run) through
// WebKitWebDriver, the real back end and moto_server. A table of 1,200 items
// is exported from the toolbar's "SQL" button ("Export & open SQL"); the tab
// that opens becomes runnable by itself and its default query shows 100 rows.
// 38-digit decimals show, in the grid and in the saved CSV, as DuckDB's text
// of them. A query that fails keeps the result before it, marked as the
// previous query's, in its summary and its export.
// A parse error on line 3, column 7 is underlined at that character. A
// 500,000-row result scrolls to its last row; its CSV export lands in
// Downloads; closing the tab deletes the result file. After a restart the
// snapshot is still listed and can be removed and restored from the sidebar.
//
//   node e2e/snapshots.e2e.mjs <path of corvabel> <artifact folder>

import { existsSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";

import {
  checkList,
  displayCapturer,
  dynamoPeer,
  exitWithReport,
  freePort,
  isolatedEnv,
  scriptArguments,
  settledCapturer,
  seedTabs,
  startMoto,
  startWebDriver,
  throwAwayUser,
  windowCommands,
  windowSession,
} from "./support.mjs";

const { appPath, artifactDir } = scriptArguments("snapshots.e2e.mjs");
const { failures, check } = checkList();
const captureDisplay = displayCapturer(artifactDir);

const PROFILE = "e2e-snapshots";
const REGION = "us-east-1";
const TABLE = `arn:aws:dynamodb:${REGION}:123456789012:table/snaps`;

const { root, downloads, dataDir } = throwAwayUser("corvabel-snapshots-e2e-", {
  awsConfig: `[profile ${PROFILE}]\nregion = ${REGION}\n`,
  awsCredentials: `[${PROFILE}]\naws_access_key_id = AKIAE2EEXAMPLE0004\naws_secret_access_key = e2e-secret-not-real\n`,
});
const moto = startMoto(root);
const motoEndpoint = moto.endpoint;

const peer = dynamoPeer(motoEndpoint);

const env = isolatedEnv(root, { AWS_ENDPOINT_URL: motoEndpoint, AWS_EC2_METADATA_DISABLED: "true" });

let browser;
let driver;
const LONG = 180_000;
const { waitFor, must, resolved, text, click } = windowCommands(() => browser, check, { interval: 250 });
const dialog = '//*[@role="dialog"]';
const tableTab = {
  // A table's tab is the table under one profile.
  id: `table-${encodeURIComponent(PROFILE)}-${TABLE}`,
  type: "table",
  label: "snaps",
  path: `/tabs/profiles/${PROFILE}/tables/${encodeURIComponent(TABLE)}`,
  profile: PROFILE,
  tableArn: TABLE,
};
const settledCapture = settledCapturer(() => browser, captureDisplay, 500);
// Replaces the editor's text as typing would.
const setSql = (sql) =>
  browser.execute((value) => {
    const view = document.querySelector('[data-testid="snapshot-tab"] .cm-content')?.cmTile?.root?.view;
    if (!view) return false;
    view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: value } });
    view.focus();
    return true;
  }, sql);
const summary = () => text('[data-testid="snapshot-tab"] [data-testid="result-summary"]');
const runButtonReady = () =>
  browser.execute(() => [...document.querySelectorAll('[data-testid="snapshot-tab"] button')].some((b) => b.textContent.trim() === "Run query" && !b.disabled));
const resultFiles = () => {
  const base = join(dataDir, "snapshot_queries");
  if (!existsSync(base)) return [];
  const out = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      if (entry.isDirectory()) walk(join(dir, entry.name));
      else if (entry.name.endsWith(".arrow")) out.push(join(dir, entry.name));
    }
  };
  walk(base);
  return out;
};

async function openWindow() {
  browser = await windowSession(driverPort, appPath);
  await must(resolved, "the window shows the resolved application state", LONG);
}

let driverPort;
try {
  peer("create", "snaps");
  peer("seed-plain", "snaps", "1200");

  driverPort = await freePort();
  driver = await startWebDriver(driverPort, env);
  await openWindow();
  await seedTabs(browser, [tableTab], tableTab.id);
  // The first start showed the onboarding: the root shows the seeded tab.
  await browser.url("corvabel://localhost/");
  await must(resolved, "the window comes back with the table tab", LONG);
  await must(() => browser.execute(() => document.querySelector('[data-testid="table-tab"]') !== null), "the table tab shows");

  // ---- Export & open SQL --------------------------------------------------------
  await must(
    () => browser.execute(() => document.querySelector('[data-testid="table-tab"] button[aria-label="SQL snapshots"]')?.disabled === false),
    "the toolbar's SQL button is enabled",
  );
  await click('//*[@data-testid="table-tab"]//button[@aria-label="SQL snapshots"]');
  await must(async () => ((await text('[role="dialog"]')) ?? "").includes("Query this table with SQL"), "SQL opens the snapshot dialog");
  await click(`${dialog}//button[normalize-space()="Export & open SQL"]`);
  await must(() => browser.execute(() => document.querySelector('[data-testid="snapshot-tab"]') !== null), "the snapshot tab opens", LONG);
  await must(runButtonReady, "the snapshot tab becomes runnable by itself", LONG);
  await click('//*[@data-testid="snapshot-tab"]//button[normalize-space()="Run query"]');
  await must(async () => ((await summary()) ?? "").startsWith("100 rows"), "select * from snapshot limit 100 shows 100 rows", LONG);
  await settledCapture("corvabel-snapshots-first-query.png");

  // ---- exact decimals ---------------------------------------------------------------
  // 38-digit whole numbers and 38 fractional digits, as the snapshot's
  // columns type them: the grid and the saved CSV show DuckDB's text of each
  // value, and the window never shows its error screen.
  const decimals = [
    ["1", "12345678901234567890123456789012345678", ".12345678901234567890123456789012345678"],
    ["2", "-12345678901234567890123456789012345678", "-.00000000000000000000000000000000000001"],
    ["3", "99999999999999999999999999999999999999", ".99999999999999999999999999999999999999"],
  ];
  const decimalRows = decimals.map(([n, big, frac]) => `(${n}, '${big}'::DECIMAL(38,0), '${frac}'::DECIMAL(38,38))`).join(", ");
  check(await setSql(`select * from (values ${decimalRows}, (4, NULL, NULL)) t(n, big, frac) order by n`), "the editor takes the decimal query");
  await click('//*[@data-testid="snapshot-tab"]//button[normalize-space()="Run query"]');
  await must(async () => ((await summary()) ?? "").startsWith("4 rows"), "the decimal query shows 4 rows", LONG);
  // The grid's accessible rows follow the canvas a moment after the summary.
  const gridRows = () =>
    browser.execute(() => {
      const table = document.querySelector('[data-testid="snapshot-tab"] table[role="grid"]');
      if (!table) return null;
      const titles = [...table.querySelectorAll("thead th")].map((th) => th.textContent);
      return [...table.querySelectorAll("tbody tr")].map((tr) => {
        const row = {};
        [...tr.querySelectorAll("td")].forEach((td, i) => (row[titles[i] ?? i] = td.textContent));
        return [row.n, row.big, row.frac];
      });
    });
  // SQL NULL reads as NULL's own text, never as a text "null".
  const shownRows = JSON.stringify([...decimals, ["4", "NULL (no value)", "NULL (no value)"]]);
  if (!(await waitFor(async () => JSON.stringify(await gridRows()) === shownRows, "the grid shows DuckDB's text of every decimal", 30_000))) {
    console.log(`the grid showed ${JSON.stringify(await gridRows())}`);
  }
  check(!(await browser.execute(() => document.body.textContent.includes("Something went wrong"))), "no error screen");
  await settledCapture("corvabel-snapshots-decimals.png");
  await click('//*[@data-testid="snapshot-tab"]//button[normalize-space()="Download CSV"]');
  await must(async () => ((await text('[aria-label="Export status"]')) ?? "").startsWith("Export complete"), "the decimal export completes", LONG);
  const decimalCsv = readdirSync(downloads).filter((name) => /^snaps_.*\.csv$/.test(name));
  check(decimalCsv.length === 1, `the decimal CSV lands in Downloads (${readdirSync(downloads).join(", ")})`);
  for (const name of decimalCsv) {
    const saved = readFileSync(join(downloads, name), "utf8");
    check(saved === `n,big,frac\n${decimals.map((row) => row.join(",")).join("\n")}\n4,,\n`, `the saved CSV holds DuckDB's text of every decimal (${saved})`);
    rmSync(join(downloads, name));
  }

  // ---- a failed query keeps the result before it, marked as such ------------------------
  check(await setSql("select qtyy from snapshot"), "the editor takes a query naming no column");
  await must(runButtonReady, "the run button is ready for the failing query");
  await click('//*[@data-testid="snapshot-tab"]//button[normalize-space()="Run query"]');
  await must(async () => ((await text('[data-testid="snapshot-tab"] [data-testid="query-status"]')) ?? "").includes("qtyy"), "the failure names the column", LONG);
  const failure = (await text('[data-testid="snapshot-tab"] [data-testid="query-status"]')) ?? "";
  check(failure.includes("LINE 1: select qtyy from snapshot") && !failure.includes("snapshot_query"), `the failure quotes the query as written (${failure})`);
  const keptSummary = (await summary()) ?? "";
  check(keptSummary.startsWith("Previous query's result · "), `the kept result is marked as the previous query's (${keptSummary})`);
  await click('//*[@data-testid="snapshot-tab"]//button[normalize-space()="Download CSV"]');
  await must(async () => ((await text('[aria-label="Export status"]')) ?? "").includes("the previous query's result"), "its export says it holds the previous query's result", LONG);
  await must(async () => ((await text('[aria-label="Export status"]')) ?? "").startsWith("Export complete"), "the kept result's export completes", LONG);
  for (const name of readdirSync(downloads).filter((n) => /^snaps_.*\.csv$/.test(n))) rmSync(join(downloads, name));

  // ---- parse error ----------------------------------------------------------------
  check(await setSql("select *\nfrom snapshot\nwhere ) = 1"), "the editor takes a new text");
  await must(
    () => browser.execute(() => document.querySelector('[data-testid="snapshot-tab"] .cm-lintRange-error')?.textContent === ")"),
    "the parse error is underlined at line 3, column 7",
  );
  const lintAt = await browser.execute(() => {
    const view = document.querySelector('[data-testid="snapshot-tab"] .cm-content')?.cmTile?.root?.view;
    const mark = document.querySelector('[data-testid="snapshot-tab"] .cm-lintRange-error');
    if (!view || !mark) return null;
    const pos = view.posAtDOM(mark);
    const line = view.state.doc.lineAt(pos);
    return [line.number, pos - line.from + 1];
  });
  check(JSON.stringify(lintAt) === "[3,7]", `the underline sits at line 3, column 7 (${JSON.stringify(lintAt)})`);
  await settledCapture("corvabel-snapshots-parse-error.png");

  // ---- 500,000 rows ----------------------------------------------------------------
  check(await setSql("select range as n, range * 2 as twice from range(500000)"), "the editor takes the large query");
  await browser.execute(() => {
    const select = document.querySelector('[data-testid="snapshot-tab"] select[aria-label="Max rows"]');
    const setter = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set;
    setter.call(select, "500,000 rows");
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });
  await must(runButtonReady, "the run button is ready again");
  await click('//*[@data-testid="snapshot-tab"]//button[normalize-space()="Run query"]');
  await must(async () => ((await summary()) ?? "").startsWith("500,000 rows"), "the large query shows 500,000 rows", LONG);
  check(resultFiles().length === 1, `the replaced result file was released (${resultFiles().length} left)`);
  await must(async () => {
    const last = await browser.execute(() => {
      const scroller = document.querySelector('[data-testid="snapshot-tab"] .dvn-scroller');
      if (!scroller) return null;
      scroller.scrollTop = scroller.scrollHeight;
      const rows = [...document.querySelectorAll('[data-testid="snapshot-tab"] table[role="grid"] tbody tr')];
      return rows.map((tr) => tr.querySelector("td")?.textContent ?? "");
    });
    return Array.isArray(last) && last.includes("499999");
  }, "the grid scrolls to its last row, 499999");
  await settledCapture("corvabel-snapshots-last-row.png");

  // ---- CSV export ------------------------------------------------------------------
  await click('//*[@data-testid="snapshot-tab"]//button[normalize-space()="Download CSV"]');
  await must(async () => ((await text('[aria-label="Export status"]')) ?? "").startsWith("Export complete"), "the export footer says Export complete", LONG);
  const csv = readdirSync(downloads).filter((name) => /^snaps_.*\.csv$/.test(name));
  check(csv.length === 1, `the CSV lands in Downloads as snaps_….csv (${readdirSync(downloads).join(", ")})`);
  if (csv.length === 1) {
    const lines = readFileSync(join(downloads, csv[0]), "utf8").trimEnd().split("\n");
    check(lines.length === 500001 && lines.at(-1) === "499999,999998", `the CSV holds every row (${lines.length} lines, last ${lines.at(-1)})`);
  }

  // ---- closing the tab -------------------------------------------------------------
  const snapshotTabId = await browser.execute(() => JSON.parse(localStorage.getItem("corvabel:activeTab") ?? "null"));
  check(typeof snapshotTabId === "string" && snapshotTabId.startsWith("sql-dynamo-snapshot-"), `the snapshot tab is the active tab (${snapshotTabId})`);
  await browser.execute((id) => {
    const tab = [...document.querySelectorAll('[role="tab"]')].find((t) => t.getAttribute("data-tab-id") === id);
    // The tab's second button closes it.
    tab?.querySelectorAll("button")[1]?.click();
  }, snapshotTabId);
  await must(() => browser.execute(() => document.querySelector('[data-testid="snapshot-tab"]') === null), "the snapshot tab closes");
  await must(async () => resultFiles().length === 0, "closing the tab deletes the result file");

  // ---- restart, remove and restore from the sidebar ----------------------------------
  await browser.deleteSession().catch(() => {});
  browser = undefined;
  await openWindow();
  await click('//nav[@aria-label="Sidebar sections"]//button[@aria-label="Snapshots"]');
  await must(async () => ((await text('[data-testid="snapshots-section"]')) ?? "").includes("snaps"), "the snapshot is still listed after a restart");
  await click('//*[@data-testid="snapshots-section"]//button[@aria-label="Snapshot actions"]');
  const remove = await browser.$('//*[@role="menuitem" and normalize-space()="Remove snapshot"]');
  await remove.waitForDisplayed({ timeout: 30_000 });
  await remove.click();
  await must(async () => ((await text('[role="dialog"]')) ?? "").includes("Remove this Snapshot from the list?"), "removing asks first");
  await click(`${dialog}//button[normalize-space()="Remove"]`);
  await must(async () => ((await text('[data-testid="snapshots-section"]')) ?? "").includes("No snapshots yet."), "the removed snapshot leaves the list");
  await click('//*[@data-testid="snapshots-section"]//button[contains(normalize-space(), "Removed snapshots")]');
  await must(() => browser.execute(() => document.querySelector('[data-testid="snapshots-section"] button[aria-label="Restore snapshot"]') !== null), "the removed snapshot is offered for restore");
  await click('//*[@data-testid="snapshots-section"]//button[@aria-label="Restore snapshot"]');
  await must(
    () => browser.execute(() => document.querySelector('[data-testid="snapshots-section"] button[aria-label="Snapshot actions"]') !== null),
    "the restored snapshot is listed again",
  );
  await settledCapture("corvabel-snapshots-restored.png");
} catch (error) {
  failures.push(String(error?.stack ?? error));
  console.error(error);
  captureDisplay("corvabel-snapshots-failure.png");
} finally {
  if (browser) await browser.deleteSession().catch(() => {});
  driver?.kill();
  moto.stop();
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

exitWithReport(failures);
