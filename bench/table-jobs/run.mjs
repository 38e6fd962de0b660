// Benchmark of a job panel's cost to the table tab in the real window:
// `corvabel --automation` under the caller's X server (xvfb-run) through
// WebKitWebDriver, the real back end, moto_server filled by boto3. The grid
// of a 5,000-item table is scrolled 3 rows a frame for 120 frames, alternately
// with no job and with a running truncate job whose progress event arrives 50
// times a second (delivered to the page as the shell delivers events), for 60
// s of scrolling on each side. Figures: median and longest frame gaps (min /
// median / max over the runs) and the ratio of the median gaps. Not a test.
//
//   node bench/table-jobs/run.mjs <corvabel>

import { spawn, spawnSync } from "node:child_process";
import { readFileSync, realpathSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const frontend = join(here, "..", "..", "frontend");
const frontendRequire = createRequire(join(frontend, "package.json"));
const { remote } = await import(pathToFileURL(frontendRequire.resolve("webdriverio")).href);
const { freePort, isolatedEnv, throwAwayUser, waitForPort } = await import(pathToFileURL(join(frontend, "e2e", "support.mjs")).href);

if (process.argv.length !== 3 || !process.env.DISPLAY) {
  console.error("usage: xvfb-run -a node bench/table-jobs/run.mjs <corvabel>");
  process.exit(2);
}
const appPath = realpathSync(process.argv[2]);
const PROFILE = "bench";
const REGION = "us-east-1";
const TABLE = `arn:aws:dynamodb:${REGION}:123456789012:table/jobs`;
const SECONDS_PER_SIDE = 60;

const { root } = throwAwayUser("corvabel-bench-table-jobs-", {
  awsConfig: `[profile ${PROFILE}]\nregion = ${REGION}\n`,
  awsCredentials: `[${PROFILE}]\naws_access_key_id = AKIABENCHEXAMPLE001\naws_secret_access_key = bench-secret-not-real\n`,
});
const motoState = join(root, "moto");
const motoScript = join(here, "..", "..", "scripts", "moto-test-server");
const peerScript = join(frontend, "e2e", "dynamo_peer.py");

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return `${sorted[0].toFixed(1)} / ${median(sorted).toFixed(1)} / ${sorted[sorted.length - 1].toFixed(1)} ms`;
};

let browser;
let driver;
try {
  if (spawnSync(motoScript, ["start", motoState], { stdio: "inherit" }).status !== 0) throw new Error("moto_server could not be started");
  const endpoint = readFileSync(join(motoState, "endpoint"), "utf8").trim();
  for (const args of [["create", endpoint, "jobs"], ["seed", endpoint, "jobs", "5000", "200"]]) {
    if (spawnSync("python3", [peerScript, ...args], { stdio: "inherit" }).status !== 0) throw new Error(`dynamo_peer.py ${args[0]} failed`);
  }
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
  const until = (predicate, what, timeout = 300_000) => browser.waitUntil(predicate, { timeout, interval: 100, timeoutMsg: what });
  const resolved = async () => (await browser.execute(() => document.querySelector("[data-state-status]")?.getAttribute("data-state-status"))) === "resolved";
  await until(resolved, "no resolved state");
  const tab = { id: TABLE, type: "table", label: "jobs", path: `/tabs/profiles/${PROFILE}/tables/${encodeURIComponent(TABLE)}`, profile: PROFILE, tableArn: TABLE };
  await browser.execute((t) => {
    localStorage.setItem("corvabel:tabs", JSON.stringify([t]));
    localStorage.setItem("corvabel:activeTab", JSON.stringify(t.id));
  }, tab);
  // A first start may show the onboarding: the root shows the seeded tab.
  await browser.url("corvabel://localhost/");
  await until(resolved, "no resolved state after the reload");
  const itemCount = () => browser.execute(() => document.querySelector('[aria-label="Item count"]')?.textContent ?? "");
  await until(async () => {
    const count = await itemCount();
    if (count !== "5,000 items") {
      await browser.execute(() => {
        const scroller = document.querySelector('[data-testid="table-tab"] .dvn-scroller');
        if (scroller) scroller.scrollTop = scroller.scrollHeight;
      });
    }
    return count === "5,000 items";
  }, "the grid never reached 5,000 items");

  // A running truncate of this table, its counters growing with each event.
  await browser.execute((arn) => {
    let n = 0;
    window.__benchJobEvents = (on) => {
      clearInterval(window.__benchJobTimer);
      if (!on) return;
      window.__benchJobTimer = setInterval(() => {
        n++;
        const summary = {
          job_id: "bench-truncate",
          table_arn: arn,
          table_name: "jobs",
          status: "running",
          created_at: "2026-01-01T00:00:00Z",
          total_segments: 8,
          segments_completed: Math.min(8, Math.floor(n / 500)),
          estimated_total_items: 10_000_000,
          scanned_count: n * 25,
          deleted_count: n * 25,
          progress_pct: Math.min(99, (n * 25) / 100_000),
        };
        window.__CORVABEL_IPC__.deliverEvent("truncate_job_updated", JSON.stringify(summary));
      }, 20);
    };
  }, TABLE);

  await browser.setTimeout({ script: 600_000 });
  const scroll = (frames) =>
    browser.executeAsync((count, done) => {
      const scroller = document.querySelector('[data-testid="table-tab"] .dvn-scroller');
      const rowHeight = 34;
      scroller.scrollTop = 0;
      requestAnimationFrame(() =>
        requestAnimationFrame((first) => {
          const gaps = [];
          let last = first;
          const tick = (now) => {
            gaps.push(now - last);
            last = now;
            if (gaps.length >= count) return done(gaps);
            scroller.scrollTop += 3 * rowHeight;
            requestAnimationFrame(tick);
          };
          scroller.scrollTop += 3 * rowHeight;
          requestAnimationFrame(tick);
        }),
      );
    }, frames);

  const sides = { idle: { medians: [], longest: [], seconds: 0 }, job: { medians: [], longest: [], seconds: 0 } };
  while (sides.idle.seconds < SECONDS_PER_SIDE || sides.job.seconds < SECONDS_PER_SIDE) {
    for (const name of ["idle", "job"]) {
      await browser.execute((on) => window.__benchJobEvents(on), name === "job");
      if (name === "job") await until(() => browser.execute(() => document.querySelector('[data-testid="truncate-panel"]') !== null), "the truncate panel never showed");
      const gaps = await scroll(120);
      const side = sides[name];
      side.medians.push(median(gaps));
      side.longest.push(Math.max(...gaps));
      side.seconds += gaps.reduce((a, b) => a + b, 0) / 1000;
    }
  }
  await browser.execute(() => window.__benchJobEvents(false));
  const { idle, job } = sides;
  console.log(`scrolling 5,000 loaded items 3 rows a frame, 120 frames a run, ${idle.medians.length} runs a side (${SECONDS_PER_SIDE} s or more each):`);
  console.log(`  no job:                           median gap ${stats(idle.medians)}, longest ${stats(idle.longest)}`);
  console.log(`  truncate panel, 50 events/second: median gap ${stats(job.medians)}, longest ${stats(job.longest)}`);
  console.log(`  ratio of median gaps (job / no job): ${(median(job.medians) / median(idle.medians)).toFixed(2)}× (goal ≤ 1.10×)`);
} finally {
  if (browser) await browser.deleteSession().catch(() => {});
  driver?.kill();
  spawnSync(motoScript, ["stop", motoState], { stdio: "inherit" });
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}
