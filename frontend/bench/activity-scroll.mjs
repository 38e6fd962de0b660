// Activity console benchmark in the real window (not a test): `corvabel
// --automation` under the caller's X server (xvfb-run) through
// WebKitWebDriver. 500 AWS calls and 10,000 log lines of one table are fed
// to the page as the back end's events; then it reports
//   - the time from one more event to the next painted frame (median of 100),
//   - frame times while the Logs tool's list scrolls (300 frames), with the
//     number of frames longer than 1.5 × 16.7 ms.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/activity-scroll.mjs <path of corvabel>

import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { remote } from "webdriverio";

const [appPath] = process.argv.slice(2);
if (!appPath) {
  console.error("usage: node bench/activity-scroll.mjs <corvabel>");
  process.exit(2);
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const freePort = () =>
  new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

const root = mkdtempSync(join(tmpdir(), "corvabel-activity-bench-"));
const home = join(root, "home");
for (const dir of [join(home, ".aws"), join(root, "config"), join(root, "data")]) mkdirSync(dir, { recursive: true });
writeFileSync(join(home, ".aws", "config"), "[profile bench]\nregion = us-east-1\n");
const env = {
  ...process.env,
  HOME: home,
  XDG_CONFIG_HOME: join(root, "config"),
  XDG_CACHE_HOME: join(root, "cache"),
  QOVA_APP_DATA_DIR: join(root, "data"),
  GDK_BACKEND: "x11",
  NO_AT_BRIDGE: "1",
};
const port = await freePort();
const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "inherit", "inherit"] });
for (let i = 0; i < 100; i++) {
  const open = await new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => (socket.destroy(), resolve(true)));
    socket.once("error", () => resolve(false));
  });
  if (open) break;
  await sleep(100);
}

const arn = "arn:aws:dynamodb:us-east-1:000000000000:table/Orders";
const tab = { id: arn, type: "table", label: "Orders", path: `/tabs/profiles/bench/tables/${encodeURIComponent(arn)}`, profile: "bench", tableArn: arn };
let browser;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? 0;
const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))] ?? 0;
try {
  browser = await remote({
    hostname: "127.0.0.1",
    port,
    path: "/",
    logLevel: "warn",
    connectionRetryCount: 0,
    capabilities: { "webkitgtk:browserOptions": { binary: appPath, args: ["--automation"] } },
  });
  const resolved = async () =>
    (await browser.execute(() => document.querySelector("[data-state-status]")?.getAttribute("data-state-status") ?? "")) === "resolved";
  await browser.waitUntil(resolved, { timeout: 60_000 });
  await browser.setTimeout({ script: 600_000 });
  await browser.execute((t) => {
    localStorage.setItem("corvabel:tabs", JSON.stringify([t]));
    localStorage.setItem("corvabel:activeTab", JSON.stringify(t.id));
  }, tab);
  // The first start showed the onboarding: the root shows the seeded tab.
  await browser.url("corvabel://localhost/");
  await browser.waitUntil(resolved, { timeout: 60_000 });
  await browser.waitUntil(() => browser.execute(() => document.querySelector('[data-testid="activity-scroller"]') !== null), { timeout: 30_000 });
  await sleep(1000);

  // The events, as the back end sends them.
  await browser.execute((tableArn, tabId) => {
    const ipc = window.__CORVABEL_IPC__;
    const base = Date.parse("2026-12-16T10:00:00Z");
    for (let i = 0; i < 500; i++) {
      const at = new Date(base + i * 900).toISOString();
      const record = {
        callId: `call-${i}`, parentId: `read-${Math.floor(i / 3)}`, flowId: null, tabId, service: "dynamodb",
        operation: i % 2 ? "Query" : "Scan", profile: "bench", region: "us-east-1", resource: tableArn, phase: "succeeded",
        startedAt: at, finishedAt: at, durationMs: 12, attemptCount: 1, error: null,
        resultSummary: { requestId: `R${i}`, count: 25 }, requestSummary: null,
      };
      ipc.deliverEvent("aws-call-finished", JSON.stringify({ record }));
    }
    for (let i = 0; i < 10_000; i++) {
      const t = base + i * 45;
      ipc.deliverEvent("backend-log", JSON.stringify({
        timestamp: { secs_since_epoch: Math.floor(t / 1000), nanos_since_epoch: (t % 1000) * 1e6 },
        level: i % 97 === 0 ? "error" : "info", group: { type: "table", arn: tableArn }, operationType: i % 2 ? "query" : "scan",
        details: { type: "tableOperation", itemsCount: 25, scannedCount: 50, consumedCapacity: { capacityUnits: 0.5 },
          params: { indexName: "base-table", pk: { type: "string", value: `user-${i}` }, filterConditions: [] },
          error: i % 97 === 0 ? { error_type: "Service", aws_error_type: "ValidationException", message: "bad key" } : null },
        durationMs: 10, requestId: i < 500 ? `R${i}` : "",
      }));
    }
  }, arn, tab.id);
  await browser.waitUntil(
    () => browser.execute(() => (document.querySelector('[data-testid="activity-scroller"] > div')?.getBoundingClientRect().height ?? 0) > 100_000),
    { timeout: 120_000 },
  );
  await sleep(1000);

  // One more event to the next painted frame, 100 times.
  const eventToFrame = await browser.executeAsync((tableArn, done) => {
    const times = [];
    let i = 0;
    const next = () => {
      if (i === 100) return done(times);
      const t = Date.now();
      const start = performance.now();
      window.__CORVABEL_IPC__.deliverEvent("backend-log", JSON.stringify({
        timestamp: { secs_since_epoch: Math.floor(t / 1000), nanos_since_epoch: 0 }, level: "info",
        group: { type: "table", arn: tableArn }, operationType: "scan",
        details: { type: "tableOperation", params: {} }, durationMs: 1, requestId: "",
      }));
      i++;
      requestAnimationFrame(() => requestAnimationFrame(() => {
        times.push(performance.now() - start);
        setTimeout(next, 20);
      }));
    };
    next();
  }, arn);

  // Scrolling: 40 px a frame for 300 frames.
  const frames = await browser.executeAsync((done) => {
    const scroller = document.querySelector('[data-testid="activity-scroller"]');
    const deltas = [];
    let last = null;
    let n = 0;
    const step = (now) => {
      if (last !== null) deltas.push(now - last);
      last = now;
      scroller.scrollTop += 40;
      if (++n < 300) requestAnimationFrame(step);
      else done({ deltas, drawn: document.querySelectorAll('[data-testid="activity-row"]').length });
    };
    requestAnimationFrame(step);
  });
  const slow = frames.deltas.filter((d) => d > 25).length;
  console.log(`rows drawn at a time: ${frames.drawn}`);
  console.log(`event to painted frame over 10,000 lines and 500 calls: median ${median(eventToFrame).toFixed(1)} ms, p95 ${percentile(eventToFrame, 0.95).toFixed(1)} ms`);
  console.log(
    `scrolling frame times: median ${median(frames.deltas).toFixed(1)} ms, p95 ${percentile(frames.deltas, 0.95).toFixed(1)} ms, ` +
      `max ${Math.max(...frames.deltas).toFixed(1)} ms, frames over 25 ms: ${slow} of ${frames.deltas.length}`,
  );
} catch (error) {
  console.error(error);
  process.exitCode = 1;
} finally {
  if (browser) await browser.deleteSession().catch(() => {});
  driver.kill();
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}
