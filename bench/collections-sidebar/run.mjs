// The collections sidebar over a base folder of 200 collections holding
// 2,000 request documents, in the real window (`corvabel --automation` under
// the caller's X server, through WebKitWebDriver): the time from the session
// request to the sidebar listing every collection, and from one document
// changed on disk to the sidebar showing the change. Beside them, in the same
// run: `find` listing the documents and the back end's own `wexl_discover`
// through corvabel-ipc on the same folder. Not a test: it prints figures.
//
//   node bench/collections-sidebar/run.mjs <corvabel> <corvabel-ipc> [--runs N]

import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const support = await import(pathToFileURL(join(here, "..", "..", "frontend", "e2e", "support.mjs")).href);
const { freePort, isolatedEnv, throwAwayUser, waitForPort, windowSession } = support;

const [appPath, ipcPath, ...rest] = process.argv.slice(2);
if (!appPath || !ipcPath) {
  console.error("usage: node bench/collections-sidebar/run.mjs <corvabel> <corvabel-ipc> [--runs N]");
  process.exit(2);
}
const runs = rest[0] === "--runs" ? Number(rest[1]) : 5;
const COLLECTIONS = 200;
const DOCUMENTS = 10;

const { root } = throwAwayUser("corvabel-collections-bench-");
const base = join(root, "requests");
for (let c = 0; c < COLLECTIONS; c++) {
  const folder = join(base, `collection-${String(c).padStart(3, "0")}`);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "collection.wexl"), 'version = "1.0"\ntype = "corvabel-collection"\ncreated = "2024-01-02T03:04:05Z"\n');
  for (let d = 0; d < DOCUMENTS; d++) {
    const name = `request-${d}`;
    writeFileSync(
      join(folder, `${name}.wexl`),
      `version = "1.0"\nname = "${name}"\n\n[[dynamodb.query]]\nname = "Query"\ntableArn = "arn:aws:dynamodb:eu-west-1:123456789012:table/t${c}"\n` +
        `keyConditionExpression = "#pk = :pk"\n\n[dynamodb.query.expressionAttributeNames]\n"#pk" = "pk"\n\n[dynamodb.query.expressionAttributeValues]\n":pk" = "v${d}"\n`,
    );
  }
}
const env = isolatedEnv(root);

// The back end's list command on the same folder (its base tracked once, as
// an open of one collection does).
function ipcRequests(lines) {
  const input = lines.map((line, i) => JSON.stringify({ id: i + 1, ...line })).join("\n") + "\n";
  const started = process.hrtime.bigint();
  const run = spawnSync(ipcPath, [], { env, input, encoding: "utf8", maxBuffer: 256 << 20 });
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  if (run.status !== 0) throw new Error(`corvabel-ipc failed: ${run.stderr}`);
  return { ms, replies: run.stdout.split("\n").filter((line) => line.startsWith('{"id"')) };
}
ipcRequests([{ cmd: "wexl_track_collection", args: { request: { path: join(base, "collection-000") } } }]);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const results = { find: [], discover: [], listed: [], change: [] };

for (let run = 0; run < runs; run++) {
  let started = process.hrtime.bigint();
  const found = spawnSync("find", [base, "-name", "*.wexl", "-type", "f"], { encoding: "utf8", maxBuffer: 64 << 20 });
  results.find.push(Number(process.hrtime.bigint() - started) / 1e6);
  if (found.stdout.trim().split("\n").length !== COLLECTIONS * (DOCUMENTS + 1)) throw new Error("find listed the wrong count");

  // Eleven discovers in one process against one: the difference is ten
  // commands without the process start.
  const many = ipcRequests(Array.from({ length: 11 }, () => ({ cmd: "wexl_discover" })));
  const single = ipcRequests([{ cmd: "wexl_discover" }]);
  results.discover.push((many.ms - single.ms) / 10);

  const driverPort = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${driverPort}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "ignore", "inherit"] });
  await waitForPort(driverPort, 30_000);
  started = process.hrtime.bigint();
  const browser = await windowSession(driverPort, appPath);
  try {
    // Collections alone do not count as found: a first start shows the
    // onboarding. The listing is then timed from the reload at the root.
    await browser.waitUntil(() => browser.execute(() => document.querySelector("[data-state-status]") !== null), { timeout: 120_000 });
    if (await browser.execute(() => location.pathname.startsWith("/onboarding"))) {
      await browser.execute(() => localStorage.setItem("corvabel:onboarding", JSON.stringify({ autoOpen: false })));
      started = process.hrtime.bigint();
      await browser.url("corvabel://localhost/");
    }
    const rail = await browser.$('//nav[@aria-label="Sidebar sections"]//button[@aria-label="Queries"]');
    await rail.waitForClickable({ timeout: 120_000 });
    await rail.click();
    await browser.waitUntil(
      () => browser.execute((n) => document.querySelectorAll('[data-testid="collection-row"]').length === n, COLLECTIONS),
      { timeout: 120_000, interval: 20 },
    );
    results.listed.push(Number(process.hrtime.bigint() - started) / 1e6);

    const changed = join(base, "collection-100", "request-5.wexl");
    const mark = `edited-${run}`;
    const row = await browser.$('//*[@data-testid="collection-row" and contains(@data-path, "collection-100")]//button[@aria-expanded]');
    await row.click();
    await browser.waitUntil(() => browser.execute(() => document.querySelectorAll('[data-testid="collection-request"]').length >= 10), { timeout: 30_000, interval: 20 });
    started = process.hrtime.bigint();
    writeFileSync(changed, `version = "1.0"\nname = "${mark}"\n`);
    await browser.waitUntil(() => browser.execute((m) => document.querySelector('[data-testid="collections-section"]').textContent.includes(m), mark), {
      timeout: 30_000,
      interval: 10,
    });
    results.change.push(Number(process.hrtime.bigint() - started) / 1e6);
  } finally {
    await browser.deleteSession().catch(() => {});
    driver.kill();
  }
}

const line = (label, values) => console.log(`${label.padEnd(52)} median ${median(values).toFixed(1)} ms  (${values.map((v) => v.toFixed(0)).join(", ")})`);
console.log(`${COLLECTIONS} collections, ${COLLECTIONS * DOCUMENTS} request documents, ${runs} runs`);
line("find listing the documents", results.find);
line("wexl_discover through corvabel-ipc", results.discover);
line("window start to the sidebar listing every collection", results.listed);
line("one document changed on disk to the sidebar showing it", results.change);
rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
process.exit(0);
