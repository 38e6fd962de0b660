// Benchmark of the DynamoDB table tab in the real window: `corvabel
// --automation` under the caller's X server (xvfb-run) through
// WebKitWebDriver, the real back end, moto_server filled by boto3 (seed.py).
// The items are read the way a user reads them: Scan pages through the back
// end, loaded by scrolling the grid to its end.
//
// - Scrolling the grid of 100,000 loaded items, 3 and 50 rows a frame, from
//   the top, the middle and the end (upwards), 120 frames each: frame gaps
//   from requestAnimationFrame (WebKitGTK has no long-task API), beside a
//   plain HTML table of the first 5,000 of the same items scrolled the same
//   way in the same window (the peer).
// - First frame of a 1,000-item page of 60 attributes (rows already read,
//   switching to its tab from a one-item tab) beside a plain HTML table of
//   the same rows built in the same window (the peer).
// - Longest frame gap while the JSON view opens on 100,000 items.
// Each figure is min/median/max over --runs runs (default 5). Not a test.
//
//   node bench/table-tab/run.mjs <corvabel> [--runs N]

import { spawn, spawnSync } from "node:child_process";
import { readFileSync, realpathSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const frontendRequire = createRequire(join(here, "..", "..", "frontend", "package.json"));
const { remote } = await import(pathToFileURL(frontendRequire.resolve("webdriverio")).href);
const { freePort, isolatedEnv, throwAwayUser, waitForPort } = await import(pathToFileURL(join(here, "..", "..", "frontend", "e2e", "support.mjs")).href);

const args = process.argv.slice(2);
let runs = 5;
const rest = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--runs") runs = Number(args[++i]);
  else rest.push(args[i]);
}
if (rest.length !== 1 || !(runs > 0)) {
  console.error("usage: node bench/table-tab/run.mjs <corvabel> [--runs N]");
  process.exit(2);
}
if (!process.env.DISPLAY) {
  console.error("no X display: run under xvfb-run -a");
  process.exit(2);
}
const appPath = realpathSync(rest[0]);

const PROFILE = "bench";
const PEER_ROWS = 5_000;
const REGION = "us-east-1";
const arnOf = (name) => `arn:aws:dynamodb:${REGION}:123456789012:table/${name}`;

const { root } = throwAwayUser("corvabel-bench-table-tab-", {
  awsConfig: `[profile ${PROFILE}]\nregion = ${REGION}\n`,
  awsCredentials: `[${PROFILE}]\naws_access_key_id = AKIABENCHEXAMPLE000\naws_secret_access_key = bench-secret-not-real\n`,
});
const motoState = join(root, "moto");
const motoScript = join(here, "..", "..", "scripts", "moto-test-server");

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const f = (v) => `${v.toFixed(1)}`;
  return `${f(sorted[0])} / ${f(sorted[Math.floor((sorted.length - 1) / 2)])} / ${f(sorted[sorted.length - 1])} ms`;
};

let browser;
let driver;
try {
  if (spawnSync(motoScript, ["start", motoState], { stdio: "inherit" }).status !== 0) throw new Error("moto_server could not be started");
  const endpoint = readFileSync(join(motoState, "endpoint"), "utf8").trim();
  console.log("filling moto (100,000 + 1,000 + 1 items) …");
  if (spawnSync("python3", [join(here, "seed.py"), endpoint], { stdio: "inherit" }).status !== 0) throw new Error("seed.py failed");

  const env = isolatedEnv(root, { AWS_ENDPOINT_URL: endpoint, AWS_EC2_METADATA_DISABLED: "true" });
  const port = await freePort();
  driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "ignore", "inherit"] });
  await waitForPort(port, 30_000);
  browser = await remote({
    hostname: "127.0.0.1",
    port,
    path: "/",
    logLevel: "error",
    connectionRetryTimeout: 900_000,
    connectionRetryCount: 0,
    capabilities: { "webkitgtk:browserOptions": { binary: appPath, args: ["--automation"] } },
  });
  const until = (predicate, what, timeout = 120_000) => browser.waitUntil(predicate, { timeout, interval: 100, timeoutMsg: what });
  await until(async () => (await browser.execute(() => document.querySelector("[data-state-status]")?.getAttribute("data-state-status"))) === "resolved", "no resolved state");
  const listed = JSON.parse(
    await browser.executeAsync(
      (argsText, done) => window.__CORVABEL_IPC__.invoke("get_dynamo_table_list", argsText).then(done, (e) => done(JSON.stringify({ ok: false, e: String(e) }))),
      JSON.stringify({ profileName: PROFILE, region: REGION }),
    ),
  );
  if (!listed.ok) throw new Error(`table listing failed: ${JSON.stringify(listed)}`);
  for (const group of [PROFILE, REGION]) {
    await (await browser.$(`//*[@data-testid="tables-section"]//button[@aria-expanded="false" and contains(normalize-space(), "${group}")]`)).click();
  }
  const itemCount = () => browser.execute(() => document.querySelector('[aria-label="Item count"]')?.textContent ?? "");
  const openTable = async (name, count) => {
    await (await browser.$(`//button[@data-table-arn="${arnOf(name)}"]`)).click();
    await until(async () => (await itemCount()) === count, `${name} never showed ${count}`);
  };

  // ---- 100,000 items, loaded by scrolling to the grid's end --------------
  await openTable("tiny", "1 item");
  await (await browser.$(`//button[@data-table-arn="${arnOf("rows100k")}"]`)).click();
  const loadStart = Date.now();
  await until(
    async () => {
      const count = await itemCount();
      if (count !== "100,000 items") {
        await browser.execute(() => {
          const scroller = document.querySelector('[data-testid="table-tab"] .dvn-scroller');
          if (scroller) scroller.scrollTop = scroller.scrollHeight;
        });
      }
      return count === "100,000 items";
    },
    "the grid never reached 100,000 items",
    900_000,
  );
  console.log(`100,000 items loaded by scrolling in ${((Date.now() - loadStart) / 1000).toFixed(1)} s (Scan pages through the back end)`);

  // ---- scrolling -----------------------------------------------------------
  // The peer: a plain HTML table of the first 5,000 of the same items (read
  // again through the same page command), 40 px rows, in a layer over the
  // whole window. A plain table of all 100,000 takes seconds a frame to
  // scroll, so it would measure nothing but its own size.
  await browser.execute(() => {
    window.__peerItems = [];
  });
  const peerArgs = { profileName: PROFILE, tableArn: arnOf("rows100k"), parentId: "bench-peer", tabId: "bench", flowId: "table-scan" };
  for (let start; ; ) {
    start = await browser.executeAsync(
      (argsText, done) =>
        window.__CORVABEL_IPC__.invoke("scan_dynamo_table_page", argsText).then(
          (text) => {
            const page = JSON.parse(text).value;
            for (const item of page.items) window.__peerItems.push(item);
            done(page.lastEvaluatedKey ?? null);
          },
          (error) => done({ error: String(error) }),
        ),
      JSON.stringify(start ? { ...peerArgs, exclusiveStartKey: start } : peerArgs),
    );
    if (start?.error) throw new Error(`the peer's page read failed: ${start.error}`);
    if (!start || (await browser.execute(() => window.__peerItems.length)) >= PEER_ROWS) break;
  }
  // Built a slice of rows per call: one call for all of them outlasts the
  // driver's script timeout.
  const peerCount = await browser.execute((rows) => {
    const items = (window.__peerItems = window.__peerItems.slice(0, rows));
    window.__peerColumns = [...new Set(items.slice(0, 1000).flatMap((row) => Object.keys(row)))];
    const host = document.createElement("div");
    host.id = "bench-plain-table";
    host.style.cssText = "position:fixed;inset:0;z-index:9999;overflow:auto;background:white;font:13px sans-serif;display:none";
    host.append(document.createElement("table"));
    document.body.append(host);
    return items.length;
  }, PEER_ROWS);
  for (let from = 0; from < peerCount; from += 5_000) {
    await browser.execute((first) => {
      const body = document.querySelector("#bench-plain-table table").tBodies[0] ?? document.querySelector("#bench-plain-table table").createTBody();
      for (const row of window.__peerItems.slice(first, first + 5_000)) {
        const tr = body.insertRow();
        tr.style.height = "40px";
        for (const name of window.__peerColumns) {
          const value = row[name];
          tr.insertCell().textContent = value === undefined ? "" : typeof value === "object" ? JSON.stringify(value) : String(value);
        }
      }
    }, from);
  }
  await browser.execute(() => delete window.__peerItems);
  // A plain table of this size can take seconds a frame: the driver's
  // default 30 s script timeout is too short for its 120 frames.
  await browser.setTimeout({ script: 900_000 });
  const scroll = (startRow, rowsPerFrame, frames, plain) =>
    browser.executeAsync(
      (start, step, count, plain, done) => {
        const peer = document.getElementById("bench-plain-table");
        peer.style.display = plain ? "block" : "none";
        const scroller = plain ? peer : document.querySelector('[data-testid="table-tab"] .dvn-scroller');
        const rowHeight = 40;
        const upwards = start > 0 && start * rowHeight >= scroller.scrollHeight - scroller.clientHeight;
        scroller.scrollTop = start * rowHeight;
        // Two frames to settle at the start position, then one step a frame.
        requestAnimationFrame(() =>
          requestAnimationFrame((first) => {
            const gaps = [];
            let last = first;
            const tick = (now) => {
              gaps.push(now - last);
              last = now;
              if (gaps.length >= count) {
                peer.style.display = "none";
                return done(gaps);
              }
              scroller.scrollTop += (upwards ? -1 : 1) * step * rowHeight;
              requestAnimationFrame(tick);
            };
            scroller.scrollTop += (upwards ? -1 : 1) * step * rowHeight;
            requestAnimationFrame(tick);
          }),
        );
      },
      startRow,
      rowsPerFrame,
      frames,
      plain,
    );
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
  console.log(`\nscrolling 100,000 loaded items, 120 frames a run, ${runs} runs: longest gap and median gap (min / median / max over runs);`);
  console.log(`the peer: a plain HTML table of the first ${PEER_ROWS.toLocaleString("en-US")} of the same items in the same window`);
  for (const [label, start] of [["top", 0], ["middle", 50_000], ["end (upwards)", 100_000]]) {
    for (const step of [3, 50]) {
      const figures = {};
      for (const plain of [false, true]) {
        const longest = [];
        const medians = [];
        let over50 = 0;
        for (let run = 0; run < runs; run++) {
          const gaps = await scroll(start, step, 120, plain);
          longest.push(Math.max(...gaps));
          medians.push(median(gaps));
          over50 += gaps.filter((gap) => gap > 50).length;
        }
        figures[plain ? "plain" : "grid"] = { longest, medians, over50 };
      }
      const { grid, plain } = figures;
      console.log(`  from ${label.padEnd(13)} ${String(step).padStart(2)} rows/frame: table tab longest ${stats(grid.longest)}, median ${stats(grid.medians)}, gaps over 50 ms ${grid.over50} of ${runs * 120}`);
      console.log(`  ${"".padEnd(32)} plain table longest ${stats(plain.longest)}, median ${stats(plain.medians)}, gaps over 50 ms ${plain.over50} of ${runs * 120}; ratio of median gaps ${(median(grid.medians) / median(plain.medians)).toFixed(2)}×`);
    }
  }
  await browser.execute(() => document.getElementById("bench-plain-table")?.remove());

  // ---- the JSON view opening on 100,000 items --------------------------------
  const openJson = () =>
    browser.executeAsync((done) => {
      const gaps = [];
      const start = performance.now();
      let last = start;
      let shownAt = null;
      let height = -1;
      let steadySince = null;
      const tick = (now) => {
        gaps.push(now - last);
        last = now;
        const editor = document.querySelector('[data-testid="json-view"] .cm-scroller');
        if (editor && shownAt === null && document.querySelector('[data-testid="json-view"] .cm-line')) shownAt = now - start;
        if (editor) {
          if (editor.scrollHeight !== height) {
            height = editor.scrollHeight;
            steadySince = now;
          } else if (now - steadySince > 1000) return done({ gaps, shownAt, lines: height });
        }
        if (now - start > 120_000) return done({ gaps, shownAt, lines: height, timedOut: true });
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      document.querySelector('[data-testid="table-tab"] button[title="Switch to JSON View"]').click();
    });
  const jsonLongest = [];
  const jsonShown = [];
  for (let run = 0; run < runs; run++) {
    const result = await openJson();
    if (result.timedOut) console.log("  (the JSON view kept growing for 120 s)");
    jsonLongest.push(Math.max(...result.gaps));
    if (result.shownAt !== null) jsonShown.push(result.shownAt);
    await (await browser.$('//*[@data-testid="table-tab"]//button[@title="Switch to Table View"]')).click();
    await until(() => browser.execute(() => document.querySelector('[data-testid="json-view"]') === null), "the table view never came back");
  }
  console.log(`\nJSON view opening on 100,000 items: longest frame gap ${stats(jsonLongest)}; first lines drawn after ${stats(jsonShown)}`);

  // ---- first frame of 1,000 items × 60 attributes, beside a plain table ------
  await openTable("wide60", "1,000 items");
  await openTable("tiny", "1 item");
  const gridFirstFrame = () =>
    browser.executeAsync((arn, done) => {
      const start = performance.now();
      const wait = () => {
        const count = document.querySelector('[aria-label="Item count"]')?.textContent;
        if (count === "1,000 items" && document.querySelector('[data-testid="table-tab"] canvas')) {
          // The frame after this one shows what this one drew.
          requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - start)));
        } else requestAnimationFrame(wait);
      };
      document.querySelector(`button[data-table-arn="${arn}"]`).click();
      requestAnimationFrame(wait);
    }, arnOf("wide60"));
  const page = await browser.executeAsync(
    (argsText, done) => window.__CORVABEL_IPC__.invoke("scan_dynamo_table_page", argsText).then(done, (e) => done(JSON.stringify({ ok: false, e: String(e) }))),
    JSON.stringify({ profileName: PROFILE, tableArn: arnOf("wide60"), parentId: "bench", tabId: "bench", flowId: "table-scan" }),
  );
  await browser.execute((text) => (window.__benchRows = JSON.parse(text).value.items), page);
  const plainFirstFrame = () =>
    browser.executeAsync((done) => {
      const rows = window.__benchRows;
      const start = performance.now();
      const columns = [...new Set(rows.flatMap((row) => Object.keys(row)))];
      const host = document.createElement("div");
      host.style.cssText = "position:fixed;inset:0;z-index:9999;overflow:auto;background:white;font:13px sans-serif";
      const table = document.createElement("table");
      const head = table.createTHead().insertRow();
      for (const name of columns) head.insertCell().textContent = name;
      const body = table.createTBody();
      for (const row of rows) {
        const tr = body.insertRow();
        for (const name of columns) {
          const value = row[name];
          tr.insertCell().textContent = value === undefined ? "" : typeof value === "object" ? JSON.stringify(value) : String(value);
        }
      }
      host.append(table);
      document.body.append(host);
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          const elapsed = performance.now() - start;
          host.remove();
          done(elapsed);
        }),
      );
    });
  const grid = [];
  const plain = [];
  for (let run = 0; run < runs; run++) {
    grid.push(await gridFirstFrame());
    await openTable("tiny", "1 item");
    plain.push(await plainFirstFrame());
  }
  const ratio = median(grid) / median(plain);
  console.log(`\nfirst frame of 1,000 items × 60 attributes (rows in memory): table tab ${stats(grid)}; plain HTML table ${stats(plain)}; ratio of medians ${ratio.toFixed(2)}×`);
} catch (error) {
  console.error(error);
  process.exitCode = 1;
} finally {
  if (browser) await browser.deleteSession().catch(() => {});
  driver?.kill();
  spawnSync(motoScript, ["stop", motoState], { stdio: "inherit" });
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}
