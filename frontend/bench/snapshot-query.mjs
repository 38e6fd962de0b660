// Snapshot result benchmark in the real window (not a test): `corvabel
// --automation` under the caller's X server (xvfb-run) through
// WebKitWebDriver, the real back end and moto_server. A small table is
// exported with "Export & open SQL"; its tab then runs a 500,000-row ×
// 10-column query and the script reports
//   - the page's own timing lines: the query's round trip with the read and
//     decode of its Arrow file's head ("invoke+parse", with the back end's
//     time), from storing the result to the second frame after it
//     ("render"), and when the rest of the file was in ("complete");
//   - the web process's resident and peak memory after the result shows;
//   - frame times while the grid scrolls from top to end (frames longer than
//     1.5 × 16.7 ms counted);
//   - the same window drawing a plain HTML table of the result's first 5,000
//     rows (read from its CSV export), from rows in the page to the second
//     frame, and the memory after it.
// Goal: first rows under 300 ms after the run ends.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/snapshot-query.mjs <path of corvabel>

import { spawn, spawnSync } from "node:child_process";
import { readdirSync, readFileSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { freePort, isolatedEnv, throwAwayUser, waitForPort, windowSession } from "../e2e/support.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const [appPath] = process.argv.slice(2);
if (!appPath) {
  console.error("usage: node bench/snapshot-query.mjs <corvabel>");
  process.exit(2);
}
const PROFILE = "bench-snapshots";
const REGION = "us-east-1";
const TABLE = `arn:aws:dynamodb:${REGION}:123456789012:table/bench`;
const { root, downloads } = throwAwayUser("corvabel-snapshot-bench-", {
  awsConfig: `[profile ${PROFILE}]\nregion = ${REGION}\n`,
  awsCredentials: `[${PROFILE}]\naws_access_key_id = AKIABENCHEXAMPLE01\naws_secret_access_key = bench-secret-not-real\n`,
});
const motoState = join(root, "moto");
const motoScript = join(here, "..", "..", "scripts", "moto-test-server");
if (spawnSync(motoScript, ["start", motoState], { stdio: "inherit" }).status !== 0) process.exit(1);
const motoEndpoint = readFileSync(join(motoState, "endpoint"), "utf8").trim();
const peer = (...args) => spawnSync("python3", [join(here, "..", "e2e", "dynamo_peer.py"), args[0], motoEndpoint, ...args.slice(1)], { encoding: "utf8" });
const env = isolatedEnv(root, { AWS_ENDPOINT_URL: motoEndpoint, AWS_EC2_METADATA_DISABLED: "true" });

// Resident and peak memory (kB) of the web processes under `pid`.
function webMemory(pid) {
  const out = [];
  const children = (p) => {
    try {
      return readFileSync(`/proc/${p}/task/${p}/children`, "utf8").trim().split(/\s+/).filter(Boolean).map(Number);
    } catch {
      return [];
    }
  };
  const walk = (p) => {
    for (const child of children(p)) {
      try {
        const status = readFileSync(`/proc/${child}/status`, "utf8");
        if (/^Name:\s+WebKitWebProces/m.test(status)) {
          out.push({ rssKb: Number(/VmRSS:\s+(\d+)/.exec(status)?.[1]), peakKb: Number(/VmHWM:\s+(\d+)/.exec(status)?.[1]) });
        }
      } catch {
        // gone meanwhile
      }
      walk(child);
    }
  };
  walk(pid);
  return out;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
let browser;
let driver;
try {
  peer("create", "bench");
  peer("seed-plain", "bench", "20");
  const port = await freePort();
  driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "ignore", "inherit"] });
  await waitForPort(port, 30_000);
  browser = await windowSession(port, appPath);
  const until = (predicate, timeout = 180_000) => browser.waitUntil(predicate, { timeout, interval: 100 });
  await until(async () => (await browser.execute(() => document.querySelector("[data-state-status]")?.getAttribute("data-state-status"))) === "resolved");
  await browser.execute((arn, profile) => {
    const tab = { id: arn, type: "table", label: "bench", path: `/tabs/profiles/${profile}/tables/${encodeURIComponent(arn)}`, profile, tableArn: arn };
    localStorage.setItem("corvabel:tabs", JSON.stringify([tab]));
    localStorage.setItem("corvabel:activeTab", JSON.stringify(tab.id));
    localStorage.setItem("snapshotQueryPerf", "1");
  }, TABLE, PROFILE);
  // The first start showed the onboarding: the root shows the seeded tab.
  await browser.url("corvabel://localhost/");
  await until(() => browser.execute(() => document.querySelector('[data-testid="table-tab"] button[aria-label="SQL snapshots"]')?.disabled === false));
  await (await browser.$('//*[@data-testid="table-tab"]//button[@aria-label="SQL snapshots"]')).click();
  await (await browser.$('//*[@role="dialog"]//button[normalize-space()="Export & open SQL"]')).click();
  const runReady = () =>
    browser.execute(() => [...document.querySelectorAll('[data-testid="snapshot-tab"] button')].some((b) => b.textContent.trim() === "Run query" && !b.disabled));
  await until(runReady);
  // The editor loads on its own: the run button can be ready before it.
  await until(() => browser.execute(() => document.querySelector('[data-testid="snapshot-tab"] .cm-content')?.cmTile !== undefined));

  const columns = Array.from({ length: 10 }, (_, i) => (i % 3 === 2 ? `'row ' || range as c${i}` : `range * ${i + 1} as c${i}`)).join(", ");
  await browser.execute((sql) => {
    window.__perfLines = [];
    const info = console.info.bind(console);
    console.info = (...args) => {
      if (typeof args[0] === "string" && args[0].startsWith("[snapshot-query-perf]")) window.__perfLines.push([args[0], JSON.parse(args[1])]);
      info(...args);
    };
    const view = document.querySelector('[data-testid="snapshot-tab"] .cm-content').cmTile.root.view;
    view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: sql } });
  }, `select ${columns} from range(500000)`);
  // The tab's own first run may still be storing its row limit: set it
  // again until it holds once that run is over.
  const maxRowsHeld = () =>
    browser.execute(() => {
      const select = document.querySelector('[data-testid="snapshot-tab"] select[aria-label="Max rows"]');
      if (select.value === "500,000 rows") return true;
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "500,000 rows");
      select.dispatchEvent(new Event("change", { bubbles: true }));
      return false;
    });
  await until(async () => (await runReady()) && (await maxRowsHeld()) && (await runReady()) && (await maxRowsHeld()));
  await (await browser.$('//*[@data-testid="snapshot-tab"]//button[normalize-space()="Run query"]')).click();
  const failure = () => browser.execute(() => /Failed to (load|decode) Arrow results[^\n]*/.exec(document.querySelector('[data-testid="snapshot-tab"]')?.textContent ?? "")?.[0] ?? null);
  await until(async () => (await browser.execute(() => window.__perfLines.length)) >= 2 || (await failure()) !== null);
  if ((await failure()) !== null) throw new Error(await failure());
  const lines = Object.fromEntries(await browser.execute(() => window.__perfLines.map(([name, data]) => [name.replace("[snapshot-query-perf] ", ""), data])));
  if (lines["invoke+parse"].rows !== 500000) throw new Error(`the run read ${lines["invoke+parse"].rows} rows, not 500,000`);
  const app = Number(readFileSync(`/proc/${driver.pid}/task/${driver.pid}/children`, "utf8").trim().split(/\s+/)[0]);
  const afterGrid = webMemory(app);

  // Scroll from top to end, one step a frame.
  const frames = await browser.executeAsync((done) => {
    const scroller = document.querySelector('[data-testid="snapshot-tab"] .dvn-scroller');
    const times = [];
    let last = performance.now();
    const step = () => {
      const now = performance.now();
      times.push(now - last);
      last = now;
      if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1 || times.length > 3000) return done(times.slice(1));
      scroller.scrollTop += Math.max(scroller.scrollHeight / 600, scroller.clientHeight);
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });

  // The whole file, read after the first rows showed (for a large result).
  const complete = await browser.execute(() => window.__perfLines.find(([name]) => name === "[snapshot-query-perf] complete")?.[1] ?? null);

  // The baseline: the first 5,000 rows of the result's CSV as a plain table.
  await (await browser.$('//*[@data-testid="snapshot-tab"]//button[normalize-space()="Download CSV"]')).click();
  await until(async () => ((await browser.execute(() => document.querySelector('[aria-label="Export status"]')?.textContent ?? "")) ?? "").startsWith("Export complete"), 900_000);
  const csvName = readdirSync(downloads).find((n) => n.endsWith(".csv"));
  const csvRows = readFileSync(join(downloads, csvName), "utf8").split("\n").slice(1, 5001).map((line) => line.split(","));
  const tableMs = await browser.executeAsync((rows, done) => {
    const start = performance.now();
    const host = document.createElement("div");
    host.style.cssText = "position:fixed;inset:0;overflow:auto;background:white;z-index:99999";
    const table = document.createElement("table");
    const body = document.createElement("tbody");
    for (const row of rows) {
      const tr = document.createElement("tr");
      for (const cell of row) {
        const td = document.createElement("td");
        td.textContent = cell;
        tr.appendChild(td);
      }
      body.appendChild(tr);
    }
    table.appendChild(body);
    host.appendChild(table);
    document.body.appendChild(host);
    requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - start)));
  }, csvRows);
  const afterTable = webMemory(app);

  const long = frames.filter((ms) => ms > 1.5 * 16.7).length;
  console.log(`invoke+parse: ${lines["invoke+parse"].ms} ms (back end ${lines["invoke+parse"].backendMs} ms, ${lines["invoke+parse"].rows} rows × ${lines["invoke+parse"].cols} columns)`);
  console.log(`render (result stored → 2nd frame): ${lines.render.ms} ms; run start → painted: ${lines.render.totalMs} ms`);
  console.log(`run end → first painted rows: ${lines["invoke+parse"].ms - lines["invoke+parse"].backendMs + lines.render.ms} ms (goal < 300 ms)`);
  if (complete) console.log(`whole file read and decoded behind the first rows: run start → ${complete.totalMs} ms (${complete.rows} rows)`);
  console.log(`web process memory after the grid: ${afterGrid.map((m) => `${Math.round(m.rssKb / 1024)} MB resident, ${Math.round(m.peakKb / 1024)} MB peak`).join("; ")}`);
  console.log(`scroll to end: ${frames.length} frames, median ${median(frames).toFixed(1)} ms, max ${Math.max(...frames).toFixed(1)} ms, ${long} longer than 25 ms`);
  console.log(`plain HTML table of 5,000 rows: ${tableMs.toFixed(0)} ms to the 2nd frame; memory after: ${afterTable.map((m) => `${Math.round(m.rssKb / 1024)} MB resident, ${Math.round(m.peakKb / 1024)} MB peak`).join("; ")}`);
} finally {
  if (browser) await browser.deleteSession().catch(() => {});
  driver?.kill();
  spawnSync(motoScript, ["stop", motoState], { stdio: "inherit" });
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}
