// Benchmark of the onboarding's discovery step in the real window:
// `corvabel --automation` under the caller's X server (xvfb-run) through
// WebKitWebDriver, the real back end. DynamoDB's ListTables is answered by
// bench/discovery/list_tables_stub.py (2,000 tables a region in pages of 100,
// a fixed latency per request); STS, Athena and DSQL go to moto_server. The
// profile is a key profile with no endpoint of its own (the endpoints come
// from the environment), so the onboarding searches all 17 regions: a
// local-endpoint profile would search only its first region.
//
// The onboarding is driven to its regions step, the 17 regions are set, and
// the search is started. Figures: the time from the click on the search to
// the full grid (all 17 DynamoDB cells done at 2,000) and to every cell
// final, and the frame gaps (requestAnimationFrame deltas, median and
// longest) while the counts stream in, beside 60 frames before the search. Then the same search through
// corvabel-ipc alone, against the same stub, from the request to the last
// DynamoDB cell done and to the reply. Not a test.
//
//   node bench/onboarding-discovery/run.mjs <corvabel>
//   ONBOARDING_DISCOVERY_LATENCY_MS overrides the stub's latency (20 ms).

import { spawn, spawnSync } from "node:child_process";
import { readFileSync, realpathSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const frontend = join(here, "..", "..", "frontend");
const frontendRequire = createRequire(join(frontend, "package.json"));
const { remote } = await import(pathToFileURL(frontendRequire.resolve("webdriverio")).href);
const { freePort, isolatedEnv, throwAwayUser, waitForPort } = await import(pathToFileURL(join(frontend, "e2e", "support.mjs")).href);

if (process.argv.length !== 3 || !process.env.DISPLAY) {
  console.error("usage: xvfb-run -a node bench/onboarding-discovery/run.mjs <corvabel>");
  process.exit(2);
}
const appPath = realpathSync(process.argv[2]);
const ipcPath = join(dirname(appPath), "corvabel-ipc");
const PROFILE = "bench";
const TABLES = 2000;
const LATENCY_MS = Number(process.env.ONBOARDING_DISCOVERY_LATENCY_MS ?? 20);
const REGIONS = [
  "us-east-1", "us-east-2", "us-west-1", "us-west-2", "ca-central-1", "eu-west-1", "eu-west-2", "eu-west-3", "eu-central-1",
  "eu-north-1", "ap-south-1", "ap-northeast-1", "ap-northeast-2", "ap-northeast-3", "ap-southeast-1", "ap-southeast-2", "sa-east-1",
];
const SERVICES = ["dynamodb", "dsql", "athena"];

const user = (prefix) =>
  throwAwayUser(prefix, {
    awsConfig: `[profile ${PROFILE}]\nregion = us-east-1\n`,
    awsCredentials: `[${PROFILE}]\naws_access_key_id = AKIABENCHEXAMPLE002\naws_secret_access_key = bench-secret-not-real\n`,
  });
const windowUser = user("corvabel-bench-onboarding-discovery-");
const ipcUser = user("corvabel-bench-onboarding-discovery-ipc-");
const motoState = join(windowUser.root, "moto");
const motoScript = join(here, "..", "..", "scripts", "moto-test-server");

const sorted = (values) => [...values].sort((a, b) => a - b);
const median = (values) => sorted(values)[Math.floor((values.length - 1) / 2)];
const ms = (v) => `${v.toFixed(1)} ms`;

// The stub in the background; its port from its first line.
function startStub() {
  const stub = spawn("python3", [join(here, "..", "discovery", "list_tables_stub.py"), "serve", String(LATENCY_MS), String(TABLES)], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const port = new Promise((resolve, reject) => {
    createInterface({ input: stub.stdout }).on("line", (line) => {
      const m = /^port (\d+)/.exec(line);
      if (m) resolve(Number(m[1]));
    });
    stub.on("exit", () => reject(new Error("the ListTables stub stopped")));
  });
  return { stub, port };
}

// The same search through corvabel-ipc: the start-up is waited for with a
// first command, then the run's request is timed to the last DynamoDB cell
// done and to its reply.
function ipcSearch(env) {
  return new Promise((resolve, reject) => {
    const ipc = spawn(ipcPath, [], { env, stdio: ["pipe", "pipe", "ignore"] });
    let started = 0;
    const doneRegions = new Set();
    let gridMs = null;
    const timer = setTimeout(() => reject(new Error("corvabel-ipc search timed out")), 600_000);
    ipc.on("exit", (code) => code !== 0 && reject(new Error(`corvabel-ipc exited ${code}`)));
    createInterface({ input: ipc.stdout }).on("line", (text) => {
      const line = JSON.parse(text);
      if (line.id === 1) {
        started = performance.now();
        const request = { runId: "bench-ipc", profileName: PROFILE, regions: REGIONS, tableTypes: SERVICES, tabId: "onboarding", flowId: "bench" };
        ipc.stdin.write(JSON.stringify({ cmd: "run_discovery", args: { request, onEvent: "__CHANNEL__:7" }, id: 2 }) + "\n");
      } else if (line.channel === 7) {
        const m = line.message ?? {};
        if (m.service === "dynamodb" && m.status === "done" && m.count === TABLES) doneRegions.add(m.region);
        if (gridMs === null && doneRegions.size === REGIONS.length) gridMs = performance.now() - started;
      } else if (line.id === 2) {
        const replyMs = performance.now() - started;
        clearTimeout(timer);
        ipc.stdin.end();
        if (!line.ok) return reject(new Error(`run_discovery failed: ${JSON.stringify(line.error)}`));
        resolve({ gridMs, replyMs, doneRegions: doneRegions.size });
      }
    });
    ipc.stdin.write(JSON.stringify({ cmd: "get_app_state", id: 1 }) + "\n");
  });
}

let browser;
let driver;
let stub;
try {
  if (spawnSync(motoScript, ["start", motoState], { stdio: "inherit" }).status !== 0) throw new Error("moto_server could not be started");
  const moto = readFileSync(join(motoState, "endpoint"), "utf8").trim();
  const started = startStub();
  stub = started.stub;
  const stubUrl = `http://127.0.0.1:${await started.port}`;
  const endpoints = { AWS_ENDPOINT_URL: moto, AWS_ENDPOINT_URL_DSQL: moto, AWS_ENDPOINT_URL_DYNAMODB: stubUrl, AWS_EC2_METADATA_DISABLED: "true" };
  const env = isolatedEnv(windowUser.root, endpoints);

  const port = await freePort();
  driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "ignore", "inherit"] });
  await waitForPort(port, 30_000);
  browser = await remote({
    hostname: "127.0.0.1",
    port,
    path: "/",
    logLevel: "silent",
    connectionRetryTimeout: 900_000,
    connectionRetryCount: 0,
    capabilities: { "webkitgtk:browserOptions": { binary: appPath, args: ["--automation"] } },
  });
  const until = (predicate, what, timeout = 300_000) => browser.waitUntil(predicate, { timeout, interval: 100, timeoutMsg: what });
  const hasText = (text) => async () => (await browser.execute(() => document.body.innerText)).includes(text);
  const clickButton = (label) =>
    browser.execute((text) => {
      const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === text && !b.disabled);
      button?.click();
      return button !== undefined;
    }, label);
  await until(async () => (await browser.execute(() => document.querySelector("[data-state-status]")?.getAttribute("data-state-status"))) === "resolved", "no resolved state");

  // The onboarding to its regions step, then all 17 regions picked.
  await until(hasText("What do you want to open first?"), "the onboarding did not open");
  await until(
    () =>
      browser.execute(() => {
        const tile = [...document.querySelectorAll("button[aria-pressed]")].find((b) => b.textContent.includes("Amazon DynamoDB"));
        tile?.click();
        return tile !== undefined;
      }),
    "no DynamoDB tile",
  );
  await until(() => clickButton("Set up DynamoDB"), "no Set up DynamoDB");
  await until(
    () =>
      browser.execute((name) => {
        const row = [...document.querySelectorAll('[role="radiogroup"][aria-label="AWS profile"] label')].find((l) => l.textContent.includes(name));
        row?.querySelector("input")?.click();
        return row !== undefined;
      }, PROFILE),
    "the bench profile is not listed",
  );
  await until(() => clickButton("Select Regions"), "Select Regions never went on (the profile's check against moto)");
  await until(hasText("Which Regions should Corvabel search?"), "no regions step");
  await browser.execute((regions) => {
    const url = new URL(location.href);
    url.searchParams.set("regions", regions.join(","));
    history.replaceState(history.state, "", url.pathname + url.search);
    dispatchEvent(new PopStateEvent("popstate", { state: history.state }));
  }, REGIONS);
  const searchLabel = `⌕ Search ${REGIONS.length} Regions`;
  await until(() => browser.execute((text) => [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === text && !b.disabled), searchLabel), `no "${searchLabel}" button`);

  // The click, then every frame until every cell is final.
  await browser.setTimeout({ script: 600_000 });
  const page = await browser.executeAsync(
    (label, regions, tables, done) => {
      const want = tables.toLocaleString("en-US");
      const gaps = [];
      let gridAt = null;
      let start = 0;
      let last = 0;
      const dynamoDone = () => regions.every((r) => document.querySelector(`[data-testid="cell-${r}-dynamodb"]`)?.textContent === want);
      const allFinal = () => {
        const line = document.querySelector('[data-testid="discovery-line"]')?.textContent ?? "";
        return document.querySelector('[data-testid="discovery-summary"]') !== null || (line !== "" && !line.includes("checks done"));
      };
      const tick = (now) => {
        gaps.push({ at: now - start, gap: now - last });
        last = now;
        if (gridAt === null && dynamoDone()) gridAt = performance.now() - start;
        if ((gridAt !== null && allFinal()) || now - start > 300_000) {
          return done({ idle, gaps, gridAt, finalAt: performance.now() - start, line: document.querySelector('[data-testid="discovery-line"]')?.textContent ?? "" });
        }
        requestAnimationFrame(tick);
      };
      // A second of frames with nothing running, for comparison.
      const idle = [];
      const idleTick = (now) => {
        idle.push(now - last);
        last = now;
        if (idle.length < 60) return requestAnimationFrame(idleTick);
        requestAnimationFrame(begin);
      };
      requestAnimationFrame((now) => {
        last = now;
        requestAnimationFrame(idleTick);
      });
      const begin = (first) => {
        const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === label && !b.disabled);
        start = performance.now();
        last = first;
        button.click();
        requestAnimationFrame(tick);
      };
    },
    searchLabel,
    REGIONS,
    TABLES,
  );
  if (page.gridAt === null) throw new Error(`the grid never showed ${TABLES} tables in every region (${page.line})`);
  const streaming = page.gaps.filter((g) => g.at <= page.gridAt).map((g) => g.gap);
  const wholeRun = page.gaps.map((g) => g.gap);
  await browser.deleteSession().catch(() => {});
  browser = undefined;

  const ipc = await ipcSearch(isolatedEnv(ipcUser.root, endpoints));
  if (ipc.gridMs === null) throw new Error(`corvabel-ipc saw ${ipc.doneRegions} of ${REGIONS.length} regions done`);

  console.log(`discovery of ${REGIONS.length} regions × ${TABLES.toLocaleString("en-US")} tables (pages of 100, ${LATENCY_MS} ms a request), DynamoDB + DSQL + Athena:`);
  console.log(`  window, click to the full grid (17 DynamoDB cells at ${TABLES.toLocaleString("en-US")}): ${ms(page.gridAt)}; to every cell final: ${ms(page.finalAt)}`);
  console.log(`  frame gaps before the search (${page.idle.length} frames): median ${ms(median(page.idle))}, longest ${ms(Math.max(...page.idle))}`);
  console.log(`  frame gaps while counts stream in (${streaming.length} frames): median ${ms(median(streaming))}, longest ${ms(Math.max(...streaming))}`);
  console.log(`  frame gaps to every cell final (${wholeRun.length} frames): median ${ms(median(wholeRun))}, longest ${ms(Math.max(...wholeRun))}`);
  console.log(`  the window's line at the end: ${page.line}`);
  console.log(`  corvabel-ipc alone, request to the 17th DynamoDB region done: ${ms(ipc.gridMs)}; to the reply: ${ms(ipc.replyMs)}`);
  console.log(`  window / back end alone (to the full grid): ${(page.gridAt / ipc.gridMs).toFixed(2)}×`);
} finally {
  if (browser) await browser.deleteSession().catch(() => {});
  driver?.kill();
  stub?.kill();
  spawnSync(motoScript, ["stop", motoState], { stdio: "inherit" });
  for (const { root } of [windowUser, ipcUser]) rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}
