// Benchmark of the DSQL table tab in the real window: `corvabel --automation`
// under the caller's X server (xvfb-run) through WebKitWebDriver, the real
// back end, and a PostgreSQL 15 server of its own (scripts/pg-test-server)
// standing in for a cluster through the back end's dial override.
//
// A table of 1,000,000 rows is paged in the table tab to page --pages
// (default 5,000, 200 rows a page) the way a user reads it: the grid is
// scrolled to its end each time a page has arrived. Per page: the time from
// one page's arrival to the next (scroll, onEndReached, the keyset fetch
// through the back end, the grid's update), as the mean over the first, the
// middle and the last 100 pages (two pages landing in one frame count as one
// gap of zero, so the mean, not the median, is the figure), beside psql running the same keyset
// statements (the "backend-log" SQL of those pages) over one session with its
// own \timing. Goal: flat per page. Not a test: it prints figures.
//
//   node bench/dsql-table-tab/run.mjs <corvabel> [--pages N]

import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const { freePort, isolatedEnv, throwAwayUser, waitForPort, windowSession } = await import(
  pathToFileURL(join(here, "..", "..", "frontend", "e2e", "support.mjs")).href
);

const args = process.argv.slice(2);
let pages = 5_000;
const rest = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--pages") pages = Number(args[++i]);
  else rest.push(args[i]);
}
if (rest.length !== 1 || !(pages >= 300)) {
  console.error("usage: node bench/dsql-table-tab/run.mjs <corvabel> [--pages N (at least 300)]");
  process.exit(2);
}
if (!process.env.DISPLAY) {
  console.error("no X display: run under xvfb-run -a");
  process.exit(2);
}
const appPath = realpathSync(rest[0]);
const ROWS = 1_000_000;
const PAGE = 200;
const BUCKET = 100;
const PROFILE = "bench-dsql";
const ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/benchcluster";
const ROLE = "corvabel_trust";
const CONNECTION_ID = "c0ffee00-0000-4000-8000-0000000be4c4";

const { root } = throwAwayUser("corvabel-bench-dsql-tab-", {
  awsConfig: `[profile ${PROFILE}]\nregion = us-east-1\n`,
  awsCredentials: `[${PROFILE}]\naws_access_key_id = AKIABENCHEXAMPLE001\naws_secret_access_key = bench-secret-not-real\n`,
});
const pgState = join(root, "pg");
mkdirSync(pgState);
const pgScript = join(here, "..", "..", "scripts", "pg-test-server");
if (spawnSync(pgScript, ["start", pgState], { stdio: "inherit" }).status !== 0) {
  rmSync(root, { recursive: true, force: true });
  process.exit(1);
}
const server = Object.fromEntries(
  readFileSync(join(pgState, "connection.env"), "utf8")
    .split("\n")
    .filter((l) => l.includes("="))
    .map((l) => [l.slice(0, l.indexOf("=")), l.slice(l.indexOf("=") + 1)]),
);
const psqlArgs = ["-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", server.PG_SOCKET_DIR, "-p", server.PGPORT, "-U", "postgres", "-d", "postgres"];
const psql = (sql) => {
  const run = spawnSync("psql", psqlArgs, { input: sql, encoding: "utf8", maxBuffer: 256 << 20 });
  if (run.status !== 0) throw new Error(`psql failed: ${run.stderr}`);
  return run.stdout;
};
const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return { min: sorted[0], median: sorted[Math.floor(sorted.length / 2)], max: sorted[sorted.length - 1] };
};
const fmt = ({ min, median, max }) => `${median.toFixed(1)} ms (min ${min.toFixed(1)}, max ${max.toFixed(1)})`;

const env = isolatedEnv(root, {
  AWS_EC2_METADATA_DISABLED: "true",
  CORVABEL_TEST_ENDPOINTS: JSON.stringify({ "dsql-connect": `https://127.0.0.1:${server.PGPORT}` }),
});

let driver;
let browser;
try {
  psql(`CREATE SCHEMA bench;
    CREATE TABLE bench.big (id int PRIMARY KEY, name text, note text);
    INSERT INTO bench.big SELECT g, 'n' || g, 'note ' || (g % 97) FROM generate_series(1, ${ROWS}) g;
    GRANT USAGE ON SCHEMA bench TO ${ROLE};
    GRANT ALL ON ALL TABLES IN SCHEMA bench TO ${ROLE};
    ANALYZE bench.big;`);
  const setup = spawnSync(join(dirname(appPath), "corvabel-ipc"), ["invoke", "get_app_state"], { env, encoding: "utf8", timeout: 60_000 });
  if (setup.status !== 0) throw new Error(`corvabel-ipc could not set up the store: ${setup.stderr}`);
  const ca = readFileSync(server.PG_CA_FILE);
  const digest = createHash("sha256").update(ca).digest("hex");
  mkdirSync(join(env.QOVA_APP_DATA_DIR, "dsql-ca"), { recursive: true });
  writeFileSync(join(env.QOVA_APP_DATA_DIR, "dsql-ca", `${digest}.pem`), ca);
  const seeded = spawnSync(
    "python3",
    [
      "-c",
      `import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO dsql_cluster (id, arn, identifier, profile, account_id, region, endpoint, source, discovered_at) VALUES ('k1', ?, 'benchcluster', ?, '123456789012', 'us-east-1', 'localhost', 'manual', '2026-01-01T00:00:00+00:00')", (sys.argv[2], sys.argv[3]))
db.execute("INSERT INTO dsql_cluster_network (cluster_arn, route, token_host, tls_level, trust_mode, custom_ca_sha256) VALUES (?, 'public', 'serviceHost', 'verifyFull', 'customCaOnly', ?)", (sys.argv[2], sys.argv[4]))
db.execute("INSERT INTO dsql_connection (id, profile_name, cluster_arn, role, title_colour, created_at) VALUES (?, ?, ?, ?, 'neutral', '2026-01-01T00:00:00+00:00')", (sys.argv[5], sys.argv[3], sys.argv[2], sys.argv[6]))
db.commit()`,
      join(env.QOVA_APP_DATA_DIR, "corvabel.db"),
      ARN,
      PROFILE,
      digest,
      CONNECTION_ID,
      ROLE,
    ],
    { encoding: "utf8" },
  );
  if (seeded.status !== 0) throw new Error(`seeding the store failed: ${seeded.stderr}`);

  const driverPort = await freePort();
  driver = spawn("WebKitWebDriver", [`--port=${driverPort}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "inherit", "inherit"] });
  await waitForPort(driverPort, 30_000);
  browser = await windowSession(driverPort, appPath);
  await browser.waitUntil(async () => (await browser.execute(() => document.querySelector("[data-state-status]")?.getAttribute("data-state-status"))) === "resolved", {
    timeout: 120_000,
  });
  // The keyset statements the back end logs, one per page.
  await browser.execute(() => {
    window.__benchSql = [];
    window.__CORVABEL_IPC__.addEventSink((name, text) => {
      if (name !== "backend-log") return;
      const sql = JSON.parse(text)?.details?.sql;
      if (typeof sql === "string" && sql.startsWith('SELECT * FROM "bench"."big"')) window.__benchSql.push(sql);
    });
  });
  // The table tab, opened as the sidebar's catalogue opens it.
  await browser.execute(() => document.querySelector('nav[aria-label="Sidebar sections"] button[aria-label="Aurora DSQL"]')?.click());
  const expandAll = () =>
    browser.execute(() => {
      for (const b of document.querySelectorAll('[data-testid="dsql-section"] button[aria-expanded="false"]')) b.click();
      const relation = [...document.querySelectorAll('[data-testid="dsql-relation"]')].find((r) => r.textContent.includes("big"));
      relation?.click();
      return relation !== undefined;
    });
  await browser.waitUntil(expandAll, { timeout: 120_000, interval: 300 });
  await browser.waitUntil(async () => (await browser.execute(() => document.querySelector('[data-testid="dsql-table-footer"]')?.textContent ?? "")).startsWith("Loaded 200"), {
    timeout: 120_000,
  });

  // Paging inside the page: scroll to the end, note each page's arrival. The
  // loop runs on the page's own frames; the driver only looks in now and then.
  await browser.execute(
    (target, pageSize) => {
      const footer = () => document.querySelector('[data-testid="dsql-table-footer"]')?.textContent ?? "";
      const loaded = () => Number((/^Loaded ([\d,]+)/.exec(footer())?.[1] ?? "0").replace(/,/g, ""));
      const times = [performance.now()];
      window.__benchTimes = null;
      let last = loaded();
      const tick = () => {
        const now = loaded();
        if (now !== last) {
          for (let i = 0; i < Math.round((now - last) / pageSize); i++) times.push(performance.now());
          last = now;
        }
        if (times.length >= target) {
          window.__benchTimes = times;
          return;
        }
        const scroller = document.querySelector('[data-testid="dsql-table-grid"] .dvn-scroller');
        if (scroller) scroller.scrollTop = scroller.scrollHeight;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    },
    pages,
    PAGE,
  );
  await browser.waitUntil(async () => (await browser.execute(() => window.__benchTimes !== null)), { timeout: 3_600_000, interval: 2000 });
  const arrivals = await browser.execute(() => window.__benchTimes);
  const gaps = arrivals.slice(1).map((t, i) => t - arrivals[i]);
  const sql = await browser.execute(() => window.__benchSql);
  const middle = Math.floor(gaps.length / 2) - BUCKET / 2;
  const buckets = [
    ["pages 2-101", 0],
    [`pages ${middle + 2}-${middle + BUCKET + 1}`, middle],
    [`pages ${gaps.length - BUCKET + 2}-${gaps.length + 1}`, gaps.length - BUCKET],
  ];

  // psql: the same statements over one session, timed by the server's client.
  const timings = (statements) => {
    const out = psql(`\\timing on\n${statements.map((s) => `${s};`).join("\n")}\n`);
    return [...out.matchAll(/Time: ([\d.]+) ms/g)].map((m) => Number(m[1]));
  };
  console.log(`DSQL table tab, ${ROWS.toLocaleString("en-US")} rows, ${PAGE} a page, paged to page ${pages.toLocaleString("en-US")}:`);
  const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;
  for (const [label, from] of buckets) {
    const slice = gaps.slice(from, from + BUCKET);
    const peer = sql.length >= from + BUCKET + 1 ? stats(timings(sql.slice(from + 1, from + BUCKET + 1))) : null;
    console.log(`  ${label}: table tab ${mean(slice).toFixed(1)} ms a page (longest gap ${Math.max(...slice).toFixed(1)})${peer ? `; psql ${fmt(peer)}` : ""}`);
  }
  const first = mean(gaps.slice(0, BUCKET));
  const last = mean(gaps.slice(-BUCKET));
  console.log(`  last / first: ${(last / first).toFixed(2)}x (goal: flat)`);
} catch (error) {
  console.error(error);
  process.exitCode = 1;
} finally {
  if (browser) await browser.deleteSession().catch(() => {});
  driver?.kill();
  spawnSync(pgScript, ["stop", pgState], { stdio: "inherit" });
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}
