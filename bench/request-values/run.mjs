// Typing into the typed value editor over a map of 5,000 entries, in the
// real window (`corvabel --automation` under the caller's X server, through
// WebKitWebDriver), beside a plain textarea holding the same value as tagged
// JSON in the same window. The editor and the textarea are mounted over the
// application's page by a small bundle of the front end's own modules
// (frontend/bench/requestValuesPage.tsx, bundled here with esbuild); keys are
// real key presses sent by the driver, one at a time, each timed in the page
// from its keydown to the frame after it was drawn. Per run: the time to the
// editor's first frame and the median and p95 per key over --keys presses;
// figures are the median over --runs runs. Goal: the map editor under 16 ms
// per key at the median. The same editor over 30 entries is timed first, for
// the window's own cost of a key. Not a test: it prints figures.
//
//   node bench/request-values/run.mjs <corvabel> [--runs N] [--keys N]

import { spawn } from "node:child_process";
import { realpathSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const frontend = join(here, "..", "..", "frontend");
const frontendRequire = createRequire(join(frontend, "package.json"));
const esbuild = await import(pathToFileURL(frontendRequire.resolve("esbuild")).href);
const { freePort, isolatedEnv, throwAwayUser, waitForPort, windowSession } = await import(pathToFileURL(join(frontend, "e2e", "support.mjs")).href);

const args = process.argv.slice(2);
let runs = 5;
let keys = 50;
const rest = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--runs") runs = Number(args[++i]);
  else if (args[i] === "--keys") keys = Number(args[++i]);
  else rest.push(args[i]);
}
if (rest.length !== 1 || !(runs > 0) || !(keys > 0)) {
  console.error("usage: node bench/request-values/run.mjs <corvabel> [--runs N] [--keys N]");
  process.exit(2);
}
if (!process.env.DISPLAY) {
  console.error("no X display: run under xvfb-run -a");
  process.exit(2);
}
const appPath = realpathSync(rest[0]);

const bundle = await esbuild.build({
  entryPoints: [join(frontend, "bench", "requestValuesPage.tsx")],
  bundle: true,
  write: false,
  format: "iife",
  globalName: "__requestValuesBench",
  jsx: "automatic",
  minify: true,
  target: "es2022",
  define: { "process.env.NODE_ENV": '"production"', "import.meta.env.DEV": "false" },
  logLevel: "error",
  // The driver runs the code as a function body: publish the module.
  footer: { js: "window.__requestValuesBench = __requestValuesBench;" },
});
const pageCode = bundle.outputFiles[0].text;

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const median = (values) => quantile(values, 0.5);

const { root } = throwAwayUser("corvabel-bench-request-values-");
const env = isolatedEnv(root);
const results = { smallMedian: [], smallWork: [], mapOpen: [], mapMedian: [], mapP95: [], mapWork: [], areaOpen: [], areaMedian: [], areaP95: [], areaWork: [] };

async function typeInto(browser, selector) {
  const input = await browser.$(selector);
  await input.click();
  for (let i = 0; i < keys; i++) {
    await browser.keys("x");
    await browser.waitUntil(() => browser.execute(() => window.__requestValuesBench.settled()), { timeout: 30_000, interval: 5 });
  }
  return browser.executeAsync((done) => window.__requestValuesBench.figures().then(done));
}

for (let run = 0; run < runs; run++) {
  const driverPort = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${driverPort}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "ignore", "inherit"] });
  await waitForPort(driverPort, 30_000);
  const browser = await windowSession(driverPort, appPath);
  try {
    await browser.setTimeout({ script: 120_000 });
    await (await browser.$('[data-testid="title-bar"]')).waitForExist({ timeout: 120_000 });
    await browser.execute(pageCode);

    // The window's own cost of a key: the same editor over 30 entries.
    await browser.executeAsync((done) => window.__requestValuesBench.mountMap(30).then(done));
    const smallKeys = await typeInto(browser, '[aria-label="item.attribute_2"]');
    results.smallMedian.push(median(smallKeys.frame));
    results.smallWork.push(median(smallKeys.handling));

    results.mapOpen.push(await browser.executeAsync((done) => window.__requestValuesBench.mountMap().then(done)));
    const mapKeys = await typeInto(browser, '[aria-label="item.attribute_2500"]');
    const typed = await browser.execute(() => document.querySelector('[aria-label="item.attribute_2500"]').value);
    if (typed !== "value 2500" + "x".repeat(keys)) throw new Error(`the map entry holds ${JSON.stringify(typed)}`);
    results.mapMedian.push(median(mapKeys.frame));
    results.mapP95.push(quantile(mapKeys.frame, 0.95));
    results.mapWork.push(median(mapKeys.handling));

    results.areaOpen.push(await browser.executeAsync((done) => window.__requestValuesBench.mountTextarea().then(done)));
    const areaKeys = await typeInto(browser, '[aria-label="json"]');
    results.areaMedian.push(median(areaKeys.frame));
    results.areaP95.push(quantile(areaKeys.frame, 0.95));
    results.areaWork.push(median(areaKeys.handling));
    await browser.execute(() => window.__requestValuesBench.unmount());
  } finally {
    await browser.deleteSession().catch(() => {});
    driver.kill();
  }
}

const line = (label, values) => console.log(`${label.padEnd(48)} median ${median(values).toFixed(1)} ms  (${values.map((v) => v.toFixed(1)).join(", ")})`);
console.log(`map of 5,000 entries, ${keys} keys per run, ${runs} runs; each key from keydown to the frame after it`);
line("map editor over 30 entries: median per key", results.smallMedian);
line("map editor over 30 entries: without the frame", results.smallWork);
line("map editor: open to first frame", results.mapOpen);
line("map editor: median per key", results.mapMedian);
line("map editor: p95 per key", results.mapP95);
line("map editor: median per key without the frame", results.mapWork);
line("textarea of the tagged JSON: open to first frame", results.areaOpen);
line("textarea of the tagged JSON: median per key", results.areaMedian);
line("textarea of the tagged JSON: p95 per key", results.areaP95);
line("textarea of the tagged JSON: per key without the frame", results.areaWork);
// The window's processes may still write their caches for a moment.
try {
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
} catch (error) {
  console.error(`left ${root}: ${error.message}`);
}
process.exit(0);
