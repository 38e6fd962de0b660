// End-to-end test of the DSQL console in the real window: `corvabel
// --automation` under the caller's X server (xvfb-run) through
// WebKitWebDriver, the real back end and the tests' PostgreSQL 15
// (scripts/pg-test-server) standing in for a cluster: a saved connection
// whose dial the test endpoint table ("dsql-connect") sends to the server's
// loopback port, over TLS verified against the server's own CA; psql reads
// the same tables as a second client.
//
// "Run all" of a script of three statements shows a tab for each: a 1,001-row
// result read by windows (its last row reached by scrolling) and sorted by
// the server (its header showing the direction), and a unique violation explained with its statement and the
// server's detail. A result still streaming in shows its first rows before
// it completes. A DO that raises only notices has them listed in Messages while
// it runs and after. A 38-digit number in a column too narrow for it shows its
// leading digits with "…" at its end, and its cell's text is the whole number. BEGIN opens a transaction: the bar shows "In transaction"
// with the age meter, psql sees nothing of the insert until the bar's COMMIT.
// A long statement is cancelled after the confirmation ("Keep running" first
// keeps it running); its backend goes away. The window's close button with
// a transaction open makes the page ask its leave-page question (WebDriver
// answers it on its own, so the test notes the cancelled beforeunload event
// and reads it after a restart); the closed session rolls the insert back.
// The tab's own "×" in a transaction asks too: "Keep tab" keeps it open on
// the server, "Roll back and close" closes the tab and rolls it back. Its "×"
// while a write runs asks as well; "Cancel the statement and close" stops the
// write on the server before the session closes, and nothing of it lands.
//
//   node e2e/dsql.e2e.mjs <path of corvabel> <artifact folder>

import { spawnSync } from "node:child_process";
import { readFileSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import {
  checkList,
  displayCapturer,
  exitWithReport,
  freePort,
  isolatedEnv,
  leaveOnboarding,
  macWords,
  scriptArguments,
  settledCapturer,
  seedTabs,
  startWebDriver,
  throwAwayUser,
  windowCommands,
  windowSession,
} from "./support.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const { appPath, artifactDir } = scriptArguments("dsql.e2e.mjs");
const { failures, check } = checkList();
const captureDisplay = displayCapturer(artifactDir);

const ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/e2ecluster";
const ROLE = "corvabel_trust";
const CONNECTION_ID = "c0ffee00-0000-4000-8000-0000000000e2";
const TAB_ID = `dsql-${CONNECTION_ID}-console-e2e00001`;
const SCRIPT = [
  "SELECT 1 AS one, NULL::text AS none, 'NULL'::text AS word;",
  "SELECT md5(g::text) AS h, g FROM generate_series(1, 1001) g;",
  "INSERT INTO e2e_unique (id, v) VALUES (1, 'again');",
].join("\n");

const { root, dataDir } = throwAwayUser("corvabel-dsql-e2e-", {
  awsConfig: "[profile dev]\nregion = us-east-1\n",
  awsCredentials: "[dev]\naws_access_key_id = AKIAE2EEXAMPLE0004\naws_secret_access_key = e2e-secret-not-real\n",
});
const pgState = join(root, "pg");
const pgScript = join(here, "..", "..", "scripts", "pg-test-server");
if (spawnSync(pgScript, ["start", pgState], { stdio: "inherit" }).status !== 0) {
  console.error("PostgreSQL could not be started");
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  process.exit(1);
}
const server = Object.fromEntries(
  readFileSync(join(pgState, "connection.env"), "utf8")
    .split("\n")
    .filter((line) => line.includes("="))
    .map((line) => [line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)]),
);

// psql as the server's administrator over its socket: the rows, one a line.
function psql(sql) {
  const run = spawnSync("psql", ["-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", server.PG_SOCKET_DIR, "-p", server.PGPORT, "-U", "postgres", "-d", "postgres"], {
    input: sql,
    encoding: "utf8",
  });
  if (run.status !== 0) throw new Error(`psql failed: ${run.stderr}`);
  return run.stdout.trim();
}

const env = isolatedEnv(root, {
  AWS_EC2_METADATA_DISABLED: "true",
  CORVABEL_TEST_ENDPOINTS: JSON.stringify({ "dsql-connect": `https://127.0.0.1:${server.PGPORT}` }),
});

let browser;
let driver;
const LONG = 120_000;
const { waitFor, must, resolved, text, click } = windowCommands(() => browser, check, { interval: 200 });
const settledCapture = settledCapturer(() => browser, captureDisplay, 500);
const phase = () => browser.execute(() => document.querySelector('[data-testid="dsql-session-bar"]')?.getAttribute("data-phase") ?? "none");
const summary = () => text('[data-testid="dsql-summary"]');
const resultTabs = () => browser.execute(() => [...document.querySelectorAll('[data-testid="dsql-results"] [role="tab"]')].map((t) => t.textContent.trim()));
// The console's sleeping statements as the server lists them.
const sleeping = () => psql(`SELECT count(*) FROM pg_stat_activity WHERE usename = '${ROLE}' AND state = 'active' AND query LIKE 'SELECT pg_sleep(120)%'`);
const runAllButton = '//*[@role="menuitem" and contains(normalize-space(), "Run all")]';

// The rows the grid's accessibility table holds now: { index → [cells] }.
const visibleRows = () =>
  browser.execute(() => {
    const table = document.querySelector('[data-testid="dsql-rows"] table[role="grid"]');
    if (!table) return {};
    // A sorted column's title carries its arrow.
    const titles = [...table.querySelectorAll("thead th")].map((th) => th.textContent.replace(/ [↑↓]$/, ""));
    const out = {};
    for (const tr of table.querySelectorAll("tbody tr")) {
      const row = {};
      [...tr.querySelectorAll("td")].forEach((td, i) => (row[titles[i] ?? i] = td.textContent));
      out[Number(tr.getAttribute("aria-rowindex")) - 2] = row;
    }
    return out;
  });
const scrollGrid = (to) =>
  browser.execute((target) => {
    const scroller = document.querySelector('[data-testid="dsql-rows"] .dvn-scroller');
    if (!scroller) return -1;
    scroller.scrollTop = target === "end" ? scroller.scrollHeight : target;
    return scroller.scrollTop;
  }, to);

const editorText = () => text('[data-testid="dsql-console"] .cm-content');
// Replaces the editor's text by typing it (no line breaks: a completion
// list open at a line break would take the Enter). A loaded machine may
// drop a key while the completion list opens: typed again, a key at a time.
async function typeScript(script) {
  for (let attempt = 0; attempt < 3; attempt++) {
    await click('//*[@data-testid="dsql-console"]//*[contains(@class, "cm-content")]');
    await browser.keys(["Control", "a"]);
    await browser.keys("Backspace");
    if (attempt === 0) await browser.keys(script);
    else for (const key of script) await browser.keys(key);
    await browser.keys("Escape");
    if ((await editorText()) === script) break;
  }
  check((await editorText()) === script, `the editor holds ${script}`);
}

// The grid's header menu of its last column: a pointer click on the menu
// button at the right end of the header (the canvas draws it; a scroll bar
// may cover the last few pixels).
async function openLastHeaderMenu() {
  const box = await browser.execute(() => {
    const canvas = document.querySelector('[data-testid="dsql-rows"] canvas');
    const rect = canvas?.getBoundingClientRect();
    return rect ? { right: rect.right, top: rect.top } : null;
  });
  if (!box) return false;
  for (const inset of [12, 20, 28, 8]) {
    await browser
      .action("pointer")
      .move({ x: Math.round(box.right - inset), y: Math.round(box.top + 18), origin: "viewport" })
      .down()
      .up()
      .perform();
    const open = await browser
      .waitUntil(() => browser.execute(() => document.querySelector('[role="menuitemradio"]') !== null), { timeout: 2000, interval: 100 })
      .then(() => true, () => false);
    if (open) return true;
  }
  return false;
}

let startWindow;
async function stopWindow() {
  if (browser) await browser.deleteSession().catch(() => {});
  browser = undefined;
  if (driver && driver.exitCode === null) {
    const exited = new Promise((resolve) => driver.once("exit", resolve));
    driver.kill();
    await exited;
  }
  driver = undefined;
}

try {
  psql(
    [
      "CREATE TABLE e2e_unique (id int PRIMARY KEY, v text);",
      "INSERT INTO e2e_unique VALUES (1, 'one');",
      "CREATE TABLE e2e_tx (v int);",
      `GRANT ALL ON e2e_unique, e2e_tx TO ${ROLE};`,
    ].join("\n"),
  );

  // The first start lays out the store; the connection is added to it while no window runs.
  const driverPort = await freePort();
  startWindow = async () => {
    driver = await startWebDriver(driverPort, env);
    browser = await windowSession(driverPort, appPath);
    await must(resolved, "the window shows the resolved application state", LONG);
    // A first start with nothing found shows the onboarding.
    await leaveOnboarding(browser, LONG);
  };
  await startWindow();
  await stopWindow();
  const seeded = spawnSync("python3", [join(here, "dsql_peer.py"), "seed", dataDir, server.PG_CA_FILE, ARN, ROLE, CONNECTION_ID], { stdio: "inherit" });
  if (seeded.status !== 0) throw new Error("the saved connection could not be laid into the store");
  await startWindow();

  const tab = {
    id: TAB_ID,
    type: "dsql",
    label: "e2ecluster · console",
    path: `/dsql/${encodeURIComponent(TAB_ID)}`,
    profile: "dev",
    connectionId: CONNECTION_ID,
    target: { kind: "console" },
    inputMode: "sql",
    queryText: SCRIPT,
  };
  await seedTabs(browser, [tab], tab.id);
  await browser.url("corvabel://localhost/");
  await must(resolved, "the window comes back with the console tab", LONG);
  await must(() => browser.execute(() => document.querySelector('[data-testid="dsql-console"]') !== null), "the DSQL console shows");
  await must(async () => ((await editorText()) ?? "").includes("generate_series(1, 1001)"), "the editor holds the tab's script");

  // ---- the row limit: 10,000 ----------------------------------------------------
  await click('//button[starts-with(@aria-label, "Row limit")]');
  await click('//*[@role="radiogroup" and @aria-label="Row limit"]//button[normalize-space()="10,000"]');
  await must(
    () => browser.execute(() => document.querySelector('button[aria-label^="Row limit"]')?.textContent === "Limit 10,000"),
    "the row limit menu sets 10,000",
  );

  // ---- Run all: three statements -------------------------------------------------
  await must(async () => ((await text('[data-testid="dsql-run-target"]')) ?? "") !== "", "the run target preview shows beside the button");
  await click('//button[@aria-label="More run options"]');
  await must(() => browser.execute(() => document.querySelector('[role="menuitem"]') !== null), "the run menu opens");
  const keyHints = await browser.execute(() => [...document.querySelectorAll('[data-testid="dsql-console"] kbd, [role="menuitem"] kbd')].map((k) => k.textContent));
  check(keyHints.includes("Ctrl+Enter") && keyHints.includes("Ctrl+Shift+Enter"), `the run keys are named Ctrl+Enter and Ctrl+Shift+Enter (${keyHints.join(", ")})`);
  const macShown = await macWords(() => browser);
  check(macShown.length === 0, `the console and its run menu speak as a Linux application (${macShown.join(", ") || "nothing of a Mac"})`);
  await click(runAllButton);
  await must(async () => (await resultTabs()).length >= 3, "the run shows a tab per statement", LONG);
  await must(async () => !((await summary()) ?? "").includes("Running"), "the run ends", LONG);
  const tabs = await resultTabs();
  check(tabs[0] === "1 · SELECT · 1 row", `statement 1's tab (${tabs[0]})`);
  check(tabs[1] === "2 · SELECT · 1,001 rows", `statement 2's tab (${tabs[1]})`);
  check(tabs[2] === "3 · Error · 23505", `statement 3's tab (${tabs[2]})`);
  check(tabs.some((t) => t.startsWith("Messages")), "a Messages tab counts the failure");

  // ---- the unique violation, explained ----------------------------------------------
  await must(() => browser.execute(() => document.querySelector('[data-testid="dsql-error"]') !== null), "the failed statement is selected and explained");
  const explained = (await text('[data-testid="dsql-error"]')) ?? "";
  check(explained.includes('duplicate key value violates unique constraint "e2e_unique_pkey"'), `the explanation's title is the server's message (${explained})`);
  check(explained.includes("23505") && explained.includes("Statement 3 of 3"), "the explanation names the SQLSTATE and the statement");
  check(explained.includes("Detail: Key (id)=(1) already exists."), "the explanation shows the server's detail");
  check(await browser.execute(() => document.querySelector('[data-testid="dsql-error"]')?.getAttribute("data-tone") === "error"), "a unique violation is an error, not a conflict");
  await settledCapture("corvabel-dsql-unique-violation.png");
  check(psql("SELECT v FROM e2e_unique WHERE id = 1") === "one", "psql still reads the first row unchanged");

  // ---- SQL NULL reads apart from the text NULL ---------------------------------------
  await click('//*[@data-testid="dsql-results"]//*[@role="tab" and starts-with(normalize-space(), "1 ·")]');
  {
    let row = {};
    await waitFor(async () => ((row = (await visibleRows())[0] ?? {}), row.word === "NULL"), "statement 1's row shows the text NULL");
    check(row.none !== undefined && row.none !== row.word && row.none.includes("NULL"), `SQL NULL reads apart from the text NULL (${JSON.stringify(row)})`);
  }

  // ---- 1,001 rows read by windows, then sorted -------------------------------------
  await click('//*[@data-testid="dsql-results"]//*[@role="tab" and starts-with(normalize-space(), "2 ·")]');
  await must(() => browser.execute(() => document.querySelector('[data-testid="dsql-rows"]')?.getAttribute("data-read") === "windows"), "1,001 rows are read by windows");
  await must(async () => (await summary())?.startsWith("1,001 rows"), "the summary counts 1,001 rows");
  await must(async () => (await visibleRows())[0]?.g === "1", "the first window shows row 1");
  await must(async () => (await scrollGrid("end")) > 0 && (await visibleRows())[1000]?.g === "1001", "scrolling to the end reads the window of row 1,001", LONG);
  await settledCapture("corvabel-dsql-windows-end.png");
  await scrollGrid(0);
  await must(openLastHeaderMenu, "the header menu of column g opens");
  await click('//*[@role="menuitemradio" and normalize-space()="Sort Descending"]');
  await must(async () => {
    await scrollGrid(0);
    const rows = await visibleRows();
    return rows[0]?.g === "1001" && rows[1]?.g === "1000";
  }, "the sorted copy starts at 1001, 1000", LONG);
  check(!((await summary()) ?? "").includes("sorting"), "the summary no longer says sorting…");
  const sortedHeaders = await browser.execute(() =>
    [...document.querySelectorAll('[data-testid="dsql-rows"] table[role="grid"] thead th')].map((th) => `${th.textContent}:${th.getAttribute("aria-sort") ?? ""}`),
  );
  check(sortedHeaders.includes("g ↓:descending") && sortedHeaders.includes("h:"), `the sorted column's header shows its direction (${sortedHeaders.join(", ")})`);
  await settledCapture("corvabel-dsql-sorted.png");

  // ---- a result still streaming shows its first rows --------------------------------
  // One row every 2 ms for 8 s: the first window is on screen while the summary
  // still counts the rows so far.
  await typeScript("SELECT g, pg_sleep(0.002) AS s FROM generate_series(1, 4000) g;");
  await click('//*[@data-testid="dsql-console"]//button[starts-with(normalize-space(), "Run current")]');
  await must(async () => ((await summary()) ?? "").includes("so far") && (await visibleRows())[0]?.g === "1", "the first rows show while the result streams in", LONG);
  await settledCapture("corvabel-dsql-streaming.png");
  await must(async () => ((await summary()) ?? "").startsWith("4,000 rows ·"), "the streamed result completes", LONG);

  // ---- a DO raising only notices: Messages lists them live and after -------------------
  await typeScript("DO $$ BEGIN FOR i IN 1..8 LOOP RAISE NOTICE 'step %', i; PERFORM pg_sleep(0.5); END LOOP; END $$;");
  await click('//*[@data-testid="dsql-console"]//button[starts-with(normalize-space(), "Run current")]');
  const messagesText = async () => (await text('[data-testid="dsql-messages"]')) ?? "";
  await must(
    async () => ((await summary()) ?? "").includes("Running") && (await messagesText()).includes("NOTICE: step 1"),
    "Messages lists the DO's first notice while it runs",
    LONG,
  );
  await settledCapture("corvabel-dsql-notices-live.png");
  await must(async () => !((await summary()) ?? "").includes("Running"), "the DO ends", LONG);
  const noticed = await messagesText();
  check(
    Array.from({ length: 8 }, (_, i) => `NOTICE: step ${i + 1}`).every((n) => noticed.includes(n)),
    `Messages lists the DO's eight notices after it ends (${noticed})`,
  );
  check((await resultTabs()).includes("Messages"), `the Messages tab shows without a count (${(await resultTabs()).join(", ")})`);

  // ---- a 38-digit number in a column too narrow for it ----------------------------------
  // Beside eleven more columns each keeps its width of 200 px. The canvas's
  // texts are noted as they are drawn, with their widths: the cell shows the
  // number's leading digits, cut with "…" at its end, within its column
  // (never the whole number clipped to its tail), and the cell's own text
  // (what a copy takes) is the whole number.
  const BIG = "12345678901234567890123456789012345678";
  await browser.execute(() => {
    if (window.__e2eDrawn) return;
    window.__e2eDrawn = [];
    const fill = CanvasRenderingContext2D.prototype.fillText;
    CanvasRenderingContext2D.prototype.fillText = function (text, ...rest) {
      if (window.__e2eDrawn.length < 50_000) window.__e2eDrawn.push({ text: String(text), width: this.measureText(String(text)).width });
      return fill.call(this, text, ...rest);
    };
  });
  const others = Array.from({ length: 11 }, (_, i) => `${i} AS c${i}`).join(", ");
  await typeScript(`SELECT ${BIG}::numeric(38,0) AS big, ${others};`);
  await click('//*[@data-testid="dsql-console"]//button[starts-with(normalize-space(), "Run current")]');
  await must(async () => (await visibleRows())[0]?.big === BIG, "the 38-digit number's cell holds the whole number", LONG);
  await settledCapture("corvabel-dsql-long-number.png");
  const drawnDigits = await browser.execute(() => window.__e2eDrawn.filter((d) => /^[0-9]{8,}…?$/.test(d.text)));
  check(drawnDigits.length > 0, "the number is drawn");
  check(
    drawnDigits.every((d) => d.width <= 200 && d.text.endsWith("…") && BIG.startsWith(d.text.slice(0, -1))),
    `the number is drawn from its first digit, cut with … within its column (${[...new Set(drawnDigits.map((d) => `${d.text} ${Math.round(d.width)} px`))].join(", ")})`,
  );

  // ---- BEGIN → the bar's meter → COMMIT ----------------------------------------------
  await typeScript("BEGIN; INSERT INTO e2e_tx VALUES (7);");
  await click('//button[@aria-label="More run options"]');
  await click(runAllButton);
  await must(async () => (await phase()) === "inTransaction", "the bar shows the open transaction", LONG);
  await must(() => browser.execute(() => document.querySelector('[data-testid="dsql-transaction-meter"] [role="meter"]') !== null), "the bar shows the transaction's age meter");
  const meter = (await text('[data-testid="dsql-transaction-meter"]')) ?? "";
  check(/^Open\d:\d\d of 5:00$/.test(meter), `the meter reads its age of 5:00 (${meter})`);
  check(psql("SELECT count(*) FROM e2e_tx") === "0", "psql sees nothing of the open transaction");
  await settledCapture("corvabel-dsql-transaction.png");
  await click('//*[@data-testid="dsql-session-bar"]//button[normalize-space()="COMMIT"]');
  await must(async () => (await phase()) !== "inTransaction" && (await phase()) !== "running", "COMMIT ends the transaction", LONG);
  check(psql("SELECT count(*) FROM e2e_tx") === "1", "psql reads the committed row");

  // ---- cancel a long statement, confirmed ----------------------------------------------
  await typeScript("SELECT pg_sleep(120) AS slept;");
  await click('//*[@data-testid="dsql-console"]//button[starts-with(normalize-space(), "Run current")]');
  await must(async () => (await phase()) === "running", "the bar shows the running statement", LONG);
  await must(() => sleeping() === "1", "the server runs the statement");
  await click('//*[@data-testid="dsql-session-bar"]//button[normalize-space()="Cancel"]');
  await must(async () => ((await text('[role="dialog"]')) ?? "").includes("Cancel the running statement"), "Cancel asks first");
  await settledCapture("corvabel-dsql-cancel-confirm.png");
  await click('//*[@role="dialog"]//button[normalize-space()="Keep running"]');
  await must(() => browser.execute(() => document.querySelector('[role="dialog"]') === null), "Keep running closes the question");
  check((await phase()) === "running", "Keep running leaves the statement running");
  await click('//*[@data-testid="dsql-session-bar"]//button[normalize-space()="Cancel"]');
  await click('//*[@role="dialog"]//button[normalize-space()="Cancel statement"]');
  await must(async () => ((await summary()) ?? "").includes("cancelled"), "the run ends cancelled", LONG);
  await must(() => sleeping() === "0", "the server stops the statement", LONG);
  await settledCapture("corvabel-dsql-cancelled.png");

  // ---- the window's close button with a transaction open ---------------------------------
  // WebDriver accepts a leave-page question on its own, so what is checked is
  // that the page asks for one: the console's handler cancels the
  // beforeunload event (noted by a handler added after it, into the page's
  // storage, read after a restart); the closed session rolls the insert back.
  await typeScript("BEGIN; INSERT INTO e2e_tx VALUES (8);");
  await click('//button[@aria-label="More run options"]');
  await click(runAllButton);
  await must(async () => (await phase()) === "inTransaction", "the second transaction is open", LONG);
  // The tab's "×" with the transaction open asks; keeping the tab keeps the transaction.
  const closeButton = `//*[@role="tab" and @data-tab-id="${TAB_ID}"]/button[2]`;
  await click(closeButton);
  await must(async () => ((await text('[role="dialog"]')) ?? "").includes("open transaction"), "closing the tab with a transaction open asks first");
  await settledCapture("corvabel-dsql-close-question.png");
  await click('//*[@role="dialog"]//button[normalize-space()="Keep tab"]');
  await must(() => browser.execute(() => document.querySelector('[role="dialog"]') === null), "Keep tab closes the question");
  check(await browser.execute(() => document.querySelector('[data-testid="dsql-console"]') !== null), "the console tab stays open");
  check((await phase()) === "inTransaction", "the kept tab is still in its transaction");
  check(psql(`SELECT count(*) FROM pg_stat_activity WHERE usename = '${ROLE}' AND state = 'idle in transaction'`) === "1", "the server keeps the transaction open");
  await browser.execute(() => {
    localStorage.removeItem("e2e:leave-asked");
    window.addEventListener("beforeunload", (event) => localStorage.setItem("e2e:leave-asked", String(event.defaultPrevented)));
  });
  const closing = spawnSync("python3", [join(here, "close_window.py")], { encoding: "utf8" });
  check(closing.status === 0, "the window's close button is pressed");
  const gone = await browser
    .waitUntil(() => browser.execute(() => true).then(() => false, () => true), { timeout: 60_000, interval: 250 })
    .then(() => true, () => false);
  check(gone, "the window closes");
  await stopWindow();
  await startWindow();
  check((await browser.execute(() => localStorage.getItem("e2e:leave-asked"))) === "true", "closing with a transaction open asked the page's leave-page question");
  await must(() => psql("SELECT count(*) FROM e2e_tx WHERE v = 8") === "0", "the closed window's transaction is rolled back");
  await must(() => browser.execute(() => document.querySelector('[data-testid="dsql-console"]') !== null), "the console is back after the restart");
  check((await phase()) !== "inTransaction", "the restarted console shows no open transaction");

  // ---- the tab's "×" in a transaction, rolled back and closed --------------------------------
  await typeScript("BEGIN; INSERT INTO e2e_tx VALUES (9);");
  await click('//button[@aria-label="More run options"]');
  await click(runAllButton);
  await must(async () => (await phase()) === "inTransaction", "a third transaction is open", LONG);
  await click(`//*[@role="tab" and @data-tab-id="${TAB_ID}"]/button[2]`);
  await click('//*[@role="dialog"]//button[normalize-space()="Roll back and close"]');
  await must(() => browser.execute(() => document.querySelector('[data-testid="dsql-console"]') === null), "Roll back and close closes the tab");
  await must(() => psql(`SELECT count(*) FROM pg_stat_activity WHERE usename = '${ROLE}' AND state = 'idle in transaction'`) === "0", "the closed tab's transaction is gone from the server", LONG);
  check(psql("SELECT count(*) FROM e2e_tx WHERE v = 9") === "0", "the closed tab's insert is rolled back");

  // ---- the tab's "×" while a write runs outside a transaction -----------------------
  // Asked: "Keep tab" keeps the statement running; "Cancel the statement and
  // close" has the server cancel it before the session closes, so its
  // backend goes at once and the write never lands.
  psql("INSERT INTO e2e_tx VALUES (10)");
  await seedTabs(browser, [tab], tab.id);
  await browser.url("corvabel://localhost/");
  await must(() => browser.execute(() => document.querySelector('[data-testid="dsql-console"]') !== null), "the console is open again", LONG);
  await typeScript("UPDATE e2e_tx SET v = 11 WHERE v = 10 AND pg_sleep(15) IS NOT NULL;");
  await click('//button[@aria-label="More run options"]');
  await click(runAllButton);
  const writing = () => psql(`SELECT count(*) FROM pg_stat_activity WHERE usename = '${ROLE}' AND state = 'active' AND query LIKE 'UPDATE e2e_tx SET v = 11%'`);
  await must(() => writing() === "1", "the write runs on the server", LONG);
  await click(`//*[@role="tab" and @data-tab-id="${TAB_ID}"]/button[2]`);
  await must(async () => ((await text('[role="dialog"]')) ?? "").includes("is running a statement"), "closing the tab while its statement runs asks first");
  await settledCapture("corvabel-dsql-close-running-question.png");
  await click('//*[@role="dialog"]//button[normalize-space()="Keep tab"]');
  await must(() => browser.execute(() => document.querySelector('[role="dialog"]') === null), "Keep tab closes the question");
  check(await browser.execute(() => document.querySelector('[data-testid="dsql-console"]') !== null), "the kept tab stays open");
  check(writing() === "1", "the kept tab's statement still runs");
  await click(`//*[@role="tab" and @data-tab-id="${TAB_ID}"]/button[2]`);
  await click('//*[@role="dialog"]//button[normalize-space()="Cancel the statement and close"]');
  await must(() => browser.execute(() => document.querySelector('[data-testid="dsql-console"]') === null), "Cancel the statement and close closes the tab");
  // Well within the sleep: the cancel reached the server, not only a closed client.
  await must(() => writing() === "0", "the closed tab's write stopped on the server at once", 5_000);
  check(psql("SELECT count(*) FROM e2e_tx WHERE v = 11") === "0", "the closed tab's write never landed");
} catch (error) {
  failures.push(String(error?.stack ?? error));
  console.error(error);
  captureDisplay("corvabel-dsql-failure.png");
} finally {
  if (browser) await browser.deleteSession().catch(() => {});
  driver?.kill();
  spawnSync(pgScript, ["stop", pgState], { stdio: "inherit" });
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

exitWithReport(failures);
