// Benchmark of the DSQL console in the real window: `corvabel --automation`
// under the caller's X server (xvfb-run) through WebKitWebDriver, the real
// back end and a throw-away PostgreSQL 15 (scripts/pg-test-server) standing
// in for a cluster, reached through the "dsql-connect" test endpoint over
// TLS as the e2e test does.
//
// A 1,000,000-row, three-column SELECT is run from the console with no row
// limit; measured in the page (performance.now):
//   - time from "Run current" to the first 200 rows on screen: the result
//     grid's mark of its first draw of row 0's values on the canvas and the
//     animation frame after it; beside it, the frame after row 0 shows in
//     the grid's accessibility table (rebuilt only once the grid's input
//     stood still for 200 ms, so later than the canvas);
//   - once the result is complete, time from scrolling the grid to row
//     900,000 to that row's window on screen, the same way;
//   - time to the complete result (the summary no longer "so far").
// The peer, in the same run: psql over TLS with `\set FETCH_COUNT 200` (it
// fetches and prints the rows 200 at a time, as a user of a big result sets
// it), timed from its start to its first 200 rows printed and to its exit,
// its connection included, and the same psql with its connection open (one
// session for the whole benchmark), timed from sending the query: the
// console's first run opens its tab's session and stands against the first,
// its later runs (session open) against the second ("same terms"). The two
// sides take turns going first. Each figure is min / median / max over --runs
// runs (default 3); the first-rows ratios are taken run by run. Not a test.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/dsql-console/run.mjs <corvabel> [--runs N]

import { spawn, spawnSync } from "node:child_process";
import { createInterface } from "node:readline";
import { readFileSync, realpathSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const frontend = join(here, "..", "..", "frontend");
const frontendRequire = createRequire(join(frontend, "package.json"));
const { remote } = await import(pathToFileURL(frontendRequire.resolve("webdriverio")).href);
const { freePort, isolatedEnv, throwAwayUser, waitForPort } = await import(pathToFileURL(join(frontend, "e2e", "support.mjs")).href);

const args = process.argv.slice(2);
let runs = 3;
const rest = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--runs") runs = Number(args[++i]);
  else rest.push(args[i]);
}
if (rest.length !== 1 || !(runs > 0)) {
  console.error("usage: node bench/dsql-console/run.mjs <corvabel> [--runs N]");
  process.exit(2);
}
if (!process.env.DISPLAY) {
  console.error("no X display: run under xvfb-run -a");
  process.exit(2);
}
const appPath = realpathSync(rest[0]);

const ROWS = 1_000_000;
const TARGET_ROW = 900_000;
const QUERY = `SELECT g, md5(g::text) AS h, g * 3 AS n FROM generate_series(1, ${ROWS}) g`;
const ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/benchcluster";
const ROLE = "corvabel_trust";
const CONNECTION_ID = "c0ffee00-0000-4000-8000-0000000000b5";
const TAB_ID = `dsql-${CONNECTION_ID}-console-bench001`;
// Made by the result grid when the canvas first draws a loaded cell of row 0.
const FIRST_ROW_DRAWN_MARK = "corvabel:result-first-row-drawn";
// Row 0's h, drawn by the canvas as text only once its window is loaded.
const ROW0_TEXT = "c4ca4238a0b923820dcc509a6f75849b";

const { root, dataDir } = throwAwayUser("corvabel-bench-dsql-console-", {
  awsConfig: "[profile dev]\nregion = us-east-1\n",
  awsCredentials: "[dev]\naws_access_key_id = AKIABENCHEXAMPLE001\naws_secret_access_key = bench-secret-not-real\n",
});
const pgState = join(root, "pg");
const pgScript = join(here, "..", "..", "scripts", "pg-test-server");

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const f = (v) => `${v.toFixed(0)}`;
  return `${f(sorted[0])} / ${f(sorted[Math.floor((sorted.length - 1) / 2)])} / ${f(sorted[sorted.length - 1])} ms`;
};
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];

let browser;
let driver;
let openPsql;
try {
  if (spawnSync(pgScript, ["start", pgState], { stdio: "inherit" }).status !== 0) throw new Error("PostgreSQL could not be started");
  const server = Object.fromEntries(
    readFileSync(join(pgState, "connection.env"), "utf8")
      .split("\n")
      .filter((line) => line.includes("="))
      .map((line) => [line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)]),
  );
  const env = isolatedEnv(root, {
    AWS_EC2_METADATA_DISABLED: "true",
    CORVABEL_TEST_ENDPOINTS: JSON.stringify({ "dsql-connect": `https://127.0.0.1:${server.PGPORT}` }),
  });

  const port = await freePort();
  const startWindow = async () => {
    driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "ignore", "inherit"] });
    await waitForPort(port, 30_000);
    browser = await remote({
      hostname: "127.0.0.1",
      port,
      path: "/",
      logLevel: "error",
      connectionRetryCount: 0,
      connectionRetryTimeout: 900_000,
      capabilities: { "webkitgtk:browserOptions": { binary: appPath, args: ["--automation"] } },
    });
    await browser.waitUntil(async () => (await browser.execute(() => document.querySelector("[data-state-status]")?.getAttribute("data-state-status"))) === "resolved", {
      timeout: 120_000,
      timeoutMsg: "no resolved state",
    });
  };
  // The first start lays out the store; the connection goes in while no window runs.
  await startWindow();
  await browser.deleteSession().catch(() => {});
  driver.kill();
  await new Promise((resolve) => driver.once("exit", resolve));
  const seeded = spawnSync("python3", [join(frontend, "e2e", "dsql_peer.py"), "seed", dataDir, server.PG_CA_FILE, ARN, ROLE, CONNECTION_ID], { stdio: "inherit" });
  if (seeded.status !== 0) throw new Error("the saved connection could not be laid into the store");
  await startWindow();
  await browser.setTimeout({ script: 600_000 });

  const tab = {
    id: TAB_ID,
    type: "dsql",
    label: "benchcluster · console",
    path: `/dsql/${encodeURIComponent(TAB_ID)}`,
    profile: "dev",
    connectionId: CONNECTION_ID,
    target: { kind: "console" },
    inputMode: "sql",
    queryText: QUERY,
    rowLimit: null,
  };
  await browser.execute((t) => {
    localStorage.setItem("corvabel:tabs", JSON.stringify([t]));
    localStorage.setItem("corvabel:activeTab", JSON.stringify(t.id));
  }, tab);
  await browser.refresh();
  await browser.waitUntil(() => browser.execute(() => document.querySelector('[data-testid="dsql-console"] .cm-content') !== null), {
    timeout: 120_000,
    timeoutMsg: "the console never showed",
  });
  if ((await browser.execute(() => document.querySelector('button[aria-label^="Row limit"]')?.textContent)) !== "No limit") throw new Error("the tab's row limit is not off");
  // A row is in the grid's accessibility table when the table holds its
  // cells: row i has g = i + 1 and n = 3 · (i + 1).
  await browser.execute(() => {
    window.__rowShown = (from, to) => {
      for (const tr of document.querySelectorAll('[data-testid="dsql-rows"] table[role="grid"] tbody tr')) {
        const index = Number(tr.getAttribute("aria-rowindex")) - 2;
        if (index < from || index > to) continue;
        const cells = [...tr.querySelectorAll("td")].map((td) => td.textContent);
        if (cells.includes(String(index + 1)) && cells.includes(String(3 * (index + 1)))) return index;
      }
      return null;
    };
  });

  // The canvas's own text calls: when row 0's h is first drawn, to check
  // the grid's mark against what the canvas really drew.
  await browser.execute((row0) => {
    const fillText = CanvasRenderingContext2D.prototype.fillText;
    CanvasRenderingContext2D.prototype.fillText = function (text, ...rest) {
      const marks = window.__marks;
      if (marks?.armed && marks.textDrawn === undefined && text === row0) marks.textDrawn = performance.now() - marks.started;
      return fillText.call(this, text, ...rest);
    };
  }, ROW0_TEXT);

  // Where the first-rows time goes, marked in the page: the first run update
  // that carries stored rows; a read of rows 0-199 the page makes itself at
  // that moment (the bridge is frozen, so the grid's own read cannot be
  // watched; this one stands beside it); the grid mounted for the result and
  // row 0 in its accessibility table, both as the page's document changes (a
  // mutation observer; "on screen" is the next animation frame, and a loaded
  // machine can hold frames back for long). The accessibility table that
  // __rowShown reads is rebuilt by the grid only once its input stood still
  // for 200 ms.
  await browser.execute(() => {
    const ipc = window.__CORVABEL_IPC__;
    window.__marks = { armed: false };
    ipc.addEventSink((name, payloadText) => {
      const marks = window.__marks;
      if (!marks.armed || marks.update !== undefined || name !== "dsql_run_updated") return;
      const found = /"resultId":\s*"([^"]+)"/.exec(payloadText);
      if (!found || !/"rowCount":\s*[1-9]/.test(payloadText)) return;
      marks.update = performance.now() - marks.started;
      const args = JSON.stringify({ request: { resultId: found[1], offset: 0, limit: 200 } });
      ipc.invoke("read_dsql_result_window", args).then((text) => {
        if (/"ok":\s*true/.test(text)) marks.read = performance.now() - marks.started;
      });
    });
  });

  const first = [];
  const inTableFrame = [];
  const markAt = [];
  const textAt = [];
  const updateAt = [];
  const readAt = [];
  const mountedAt = [];
  const inTableAt = [];
  const complete = [];
  const deep = [];
  const peerFirst = [];
  const peer = [];
  const ratios = [];
  const tableRatios = [];

  // psql with FETCH_COUNT 200, over TLS as the same role: the time to its
  // first 200 rows on its output and to its exit.
  const runPsql = () =>
    new Promise((resolve, reject) => {
      const started = process.hrtime.bigint();
      const ms = () => Number(process.hrtime.bigint() - started) / 1e6;
      const child = spawn(
        "psql",
        ["-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", `host=localhost hostaddr=127.0.0.1 port=${server.PGPORT} user=${ROLE} dbname=postgres sslmode=verify-full sslrootcert=${server.PG_CA_FILE}`],
        { stdio: ["pipe", "pipe", "inherit"] },
      );
      child.stdin.end(`\\set FETCH_COUNT 200\n${QUERY};\n`);
      let lines = 0;
      let firstAt = null;
      createInterface({ input: child.stdout }).on("line", () => {
        lines += 1;
        if (lines === 200) firstAt = ms();
      });
      child.on("error", reject);
      child.on("close", (code) => {
        if (code !== 0 || lines !== ROWS) reject(new Error(`psql failed (exit ${code}, ${lines} rows)`));
        else resolve([firstAt, ms()]);
      });
    });

  // The same psql with its connection open, as the console's tab keeps its
  // session after its first run: one session for the whole benchmark, timed
  // from sending the query to its first 200 rows and to its end.
  const psqlArgs = ["-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", `host=localhost hostaddr=127.0.0.1 port=${server.PGPORT} user=${ROLE} dbname=postgres sslmode=verify-full sslrootcert=${server.PG_CA_FILE}`];
  openPsql = spawn("psql", psqlArgs, { stdio: ["pipe", "pipe", "inherit"] });
  let pending = null;
  createInterface({ input: openPsql.stdout }).on("line", (line) => {
    if (!pending) return;
    const ms = Number(process.hrtime.bigint() - pending.started) / 1e6;
    if (line === "__end__") {
      const done = pending;
      pending = null;
      done.resolve([done.firstAt, ms, done.lines]);
      return;
    }
    pending.lines += 1;
    if (pending.lines === 200) pending.firstAt = ms;
  });
  const askOpenPsql = (sql) =>
    new Promise((resolve) => {
      pending = { lines: 0, firstAt: null, started: process.hrtime.bigint(), resolve };
      openPsql.stdin.write(`${sql};\n\\echo __end__\n`);
    });
  openPsql.stdin.write("\\set FETCH_COUNT 200\n");
  await askOpenPsql("SELECT 1");
  const runPsqlOpen = async () => {
    const [firstAt, total, lines] = await askOpenPsql(QUERY);
    if (lines !== ROWS || firstAt === null) throw new Error(`psql with its connection open printed ${lines} rows`);
    return [firstAt, total];
  };
  const peerOpenFirst = [];
  const sameTermsRatios = [];

  const runConsole = async () => {
    // Run current → row 0's cells on screen: the frame after the grid's mark
    // of its first draw of them, and the frame after its table holds them.
    const [toFirst, toTable, toComplete, markedAt, shown, reads] = await browser.executeAsync((rows, markName, done) => {
      const button = [...document.querySelectorAll('[data-testid="dsql-console"] button')].find((b) => b.textContent.trim().startsWith("Run current"));
      const started = performance.now();
      window.__marks = { armed: true, started };
      const observer = new MutationObserver(() => {
        const marks = window.__marks;
        if (marks.mounted === undefined && document.querySelector('[data-testid="dsql-rows"][data-read="windows"]')) marks.mounted = performance.now() - started;
        if (marks.inTable === undefined && window.__rowShown(0, 0) === 0) {
          marks.inTable = performance.now() - started;
          observer.disconnect();
        }
      });
      observer.observe(document.body, { childList: true, subtree: true });
      button.click();
      let firstAt = null;
      let tableAt = null;
      let markedAt = null;
      const summaryDone = () => document.querySelector('[data-testid="dsql-summary"]')?.textContent?.startsWith(`${rows.toLocaleString("en-US")} rows ·`);
      const poll = () => {
        if (firstAt === null) {
          const mark = performance.getEntriesByName(markName).find((entry) => entry.startTime >= started);
          if (mark) {
            firstAt = performance.now() - started;
            markedAt = mark.startTime - started;
          }
        }
        if (tableAt === null && window.__rowShown(0, 0) === 0) tableAt = performance.now() - started;
        if (firstAt !== null && tableAt !== null && summaryDone()) done([firstAt, tableAt, performance.now() - started, markedAt]);
        else if (performance.now() - started > 100_000)
          done([firstAt, tableAt, null, markedAt, document.querySelector('[data-testid="dsql-summary"]')?.textContent, document.querySelector('[data-testid="dsql-rows"]')?.getAttribute("data-read")]);
        else requestAnimationFrame(poll);
      };
      requestAnimationFrame(poll);
    }, ROWS, FIRST_ROW_DRAWN_MARK);
    if (toFirst === null || toTable === null || toComplete === null)
      throw new Error(`the run did not finish in time: first drawn ${toFirst}, in the table ${toTable}, summary ${shown}, read ${reads}`);

    // The complete result scrolled to row 900,000 → a row near it on screen
    // (the scroll position maps to rows only roughly).
    const [toDeep, offset] = await browser.executeAsync((target, rows, done) => {
      const scroller = document.querySelector('[data-testid="dsql-rows"] .dvn-scroller');
      const started = performance.now();
      scroller.scrollTop = Math.round(((scroller.scrollHeight - scroller.clientHeight) * target) / rows);
      const poll = () => {
        const shown = window.__rowShown(target - rows / 100, target + rows / 100);
        if (shown !== null) done([performance.now() - started, shown]);
        else if (performance.now() - started > 100_000) done([null, null]);
        else requestAnimationFrame(poll);
      };
      requestAnimationFrame(poll);
    }, TARGET_ROW, ROWS);
    if (toDeep === null) throw new Error(`no row near ${TARGET_ROW} showed`);
    const marks = await browser.execute(() => {
      const { update, read, mounted, inTable, textDrawn } = window.__marks;
      window.__marks = { armed: false };
      return { update: update ?? null, read: read ?? null, mounted: mounted ?? null, inTable: inTable ?? null, textDrawn: textDrawn ?? null };
    });
    return { toFirst, toTable, markedAt, toComplete, toDeep, offset, marks };
  };

  for (let run = 0; run < runs; run++) {
    let ours;
    let theirs;
    let theirsOpen;
    if (run % 2 === 0) {
      ours = await runConsole();
      theirs = await runPsql();
      theirsOpen = await runPsqlOpen();
    } else {
      theirs = await runPsql();
      theirsOpen = await runPsqlOpen();
      ours = await runConsole();
    }
    peerOpenFirst.push(theirsOpen[0]);
    // The console's first run opens its tab's session: it stands against
    // psql with its connect; later runs against psql with its connection open.
    sameTermsRatios.push(ours.toFirst / (run === 0 ? theirs[0] : theirsOpen[0]));
    first.push(ours.toFirst);
    complete.push(ours.toComplete);
    deep.push(ours.toDeep);
    peerFirst.push(theirs[0]);
    peer.push(theirs[1]);
    ratios.push(ours.toFirst / theirs[0]);
    inTableFrame.push(ours.toTable);
    tableRatios.push(ours.toTable / theirs[0]);
    markAt.push(ours.markedAt);
    if (ours.marks.textDrawn !== null) textAt.push(ours.marks.textDrawn);
    if (ours.marks.update !== null) updateAt.push(ours.marks.update);
    if (ours.marks.read !== null) readAt.push(ours.marks.read);
    if (ours.marks.mounted !== null) mountedAt.push(ours.marks.mounted);
    if (ours.marks.inTable !== null) inTableAt.push(ours.marks.inTable);
    console.log(
      `run ${run + 1} (${run % 2 === 0 ? "console first" : "psql first"}): first 200 rows ${ours.toFirst.toFixed(0)} ms vs psql ${theirs[0].toFixed(0)} ms ` +
        `(${ratios.at(-1).toFixed(2)}x; open psql ${theirsOpen[0].toFixed(0)} ms, same terms ${sameTermsRatios.at(-1).toFixed(2)}x), in the grid's table ${ours.toTable.toFixed(0)} ms (${tableRatios.at(-1).toFixed(2)}x); ` +
        `canvas drew row 0 ${ours.marks.textDrawn?.toFixed(0)} ms, grid's mark ${ours.markedAt.toFixed(0)} ms; complete ${ours.toComplete.toFixed(0)} ms vs psql ${theirs[1].toFixed(0)} ms, ` +
        `row ${TARGET_ROW.toLocaleString("en-US")} ${ours.toDeep.toFixed(0)} ms (row ${ours.offset} shown); ` +
        `first stored rows announced ${ours.marks.update?.toFixed(0)} ms, read back ${ours.marks.read?.toFixed(0)} ms, grid mounted ${ours.marks.mounted?.toFixed(0)} ms, row 0 in its table ${ours.marks.inTable?.toFixed(0)} ms`,
    );
  }
  const ratioStats = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    return `${sorted[0].toFixed(2)} / ${sorted[Math.floor((sorted.length - 1) / 2)].toFixed(2)} / ${sorted[sorted.length - 1].toFixed(2)}x`;
  };
  console.log(`\n${ROWS.toLocaleString("en-US")} rows, 3 columns, ${runs} run(s), min / median / max:`);
  console.log(`  console: first 200 rows on screen   ${stats(first)}  (frame after the canvas drew row 0)`);
  console.log(`  console: ... in the grid's table    ${stats(inTableFrame)}  (frame after row 0 in the accessibility table)`);
  console.log(`  psql FETCH_COUNT=200: first 200     ${stats(peerFirst)}`);
  console.log(`  psql FETCH_COUNT=200, connection open: first 200  ${stats(peerOpenFirst)}`);
  console.log(`  first rows, console / psql          ${ratioStats(ratios)}  (psql connecting each run)`);
  console.log(`  first rows, same terms              ${ratioStats(sameTermsRatios)}  (run 1 both connecting, then both open; goal: at most 2x)`);
  console.log(`  ... by the grid's table / psql      ${ratioStats(tableRatios)}`);
  console.log(`  console: grid's first-row mark      ${stats(markAt)}`);
  if (textAt.length) console.log(`  console: canvas drew row 0's text   ${stats(textAt)}`);
  if (updateAt.length) console.log(`  console: first stored rows announced ${stats(updateAt)}`);
  if (readAt.length) console.log(`  console: rows 0-199 read back      ${stats(readAt)}`);
  if (mountedAt.length) console.log(`  console: result grid mounted       ${stats(mountedAt)}`);
  if (inTableAt.length) console.log(`  console: row 0 in the grid's table ${stats(inTableAt)}`);
  console.log(`  console: window at row ${TARGET_ROW.toLocaleString("en-US")}     ${stats(deep)}`);
  console.log(`  console: complete result            ${stats(complete)}  (${(median(complete) / median(peer)).toFixed(2)}x psql)`);
  console.log(`  psql FETCH_COUNT=200: complete      ${stats(peer)}`);
} catch (error) {
  console.error(error);
  process.exitCode = 1;
} finally {
  openPsql?.stdin.end();
  if (browser) await browser.deleteSession().catch(() => {});
  driver?.kill();
  spawnSync(pgScript, ["stop", pgState], { stdio: "inherit" });
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}
