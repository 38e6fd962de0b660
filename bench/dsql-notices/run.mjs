// Benchmark of a statement that raises a flood of notices, in the real
// window: `corvabel --automation` under the caller's X server (xvfb-run)
// through WebKitWebDriver, the real back end and a throw-away PostgreSQL 15
// (scripts/pg-test-server) standing in for a cluster, reached through the
// "dsql-connect" test endpoint over TLS as the e2e test does.
//
// One DO block raising --notices notices (default 1,000,000, each about 170
// bytes) is run from the console. Measured, each run:
//   - the back end's memory: the corvabel process's resident size, sampled
//     every 50 ms from /proc while the run goes on, its peak above the size
//     just before "Run current", and what it still holds a second after the
//     run is shown;
//   - the window's memory: the same for its WebKitWebProcess;
//   - the time from "Run current" to the end of the run on screen (the
//     summary reads "1 statement" and Messages shows its lines), in the page;
//   - Messages: how many lines it has drawn, and that its first notice, the
//     line saying how many were not kept, and (scrolled to the end, first
//     run only) the last notice show.
// The peer, in the same run: psql over TLS running the same DO, its notices
// read from its standard error as they come, timed from its start to its
// exit, its connection included, with its own resident size sampled the
// same way. The two sides take turns going first. Each figure is
// min / median / max over --runs runs (default 3); the time ratios are taken
// run by run. Not a test.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/dsql-notices/run.mjs <corvabel> [--runs N] [--notices N]

import { spawn, spawnSync } from "node:child_process";
import { createInterface } from "node:readline";
import { readFileSync, readdirSync, readlinkSync, realpathSync, rmSync } from "node:fs";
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
let notices = 1_000_000;
const rest = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--runs") runs = Number(args[++i]);
  else if (args[i] === "--notices") notices = Number(args[++i]);
  else rest.push(args[i]);
}
if (rest.length !== 1 || !(runs > 0) || !(notices > 1000)) {
  console.error("usage: node bench/dsql-notices/run.mjs <corvabel> [--runs N] [--notices N (more than 1,000)]");
  process.exit(2);
}
if (!process.env.DISPLAY) {
  console.error("no X display: run under xvfb-run -a");
  process.exit(2);
}
const appPath = realpathSync(rest[0]);

// About 170 bytes a notice on the wire, as a chatty trigger or loop sends.
const DO = `DO $$ BEGIN FOR i IN 1..${notices} LOOP RAISE NOTICE 'step % of ${notices}: %', i, repeat('x', 120); END LOOP; END $$`;
const ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/benchcluster";
const ROLE = "corvabel_trust";
const CONNECTION_ID = "c0ffee00-0000-4000-8000-0000000000b6";
const TAB_ID = `dsql-${CONNECTION_ID}-console-bench002`;
const MB = 1024 * 1024;

const { root, dataDir } = throwAwayUser("corvabel-bench-dsql-notices-", {
  awsConfig: "[profile dev]\nregion = us-east-1\n",
  awsCredentials: "[dev]\naws_access_key_id = AKIABENCHEXAMPLE001\naws_secret_access_key = bench-secret-not-real\n",
});
const pgState = join(root, "pg");
const pgScript = join(here, "..", "..", "scripts", "pg-test-server");

const sorted = (values) => [...values].sort((a, b) => a - b);
const mmm = (values, digits, unit) => {
  const s = sorted(values);
  const f = (v) => v.toFixed(digits);
  return `${f(s[0])} / ${f(s[Math.floor((s.length - 1) / 2)])} / ${f(s[s.length - 1])}${unit}`;
};

// Processes, from /proc.
const statusOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/status`, "utf8");
  } catch {
    return "";
  }
};
const field = (status, name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)?.[1] ?? NaN);
const rssOf = (pid) => field(statusOf(pid), "VmRSS") * 1024;
const pids = () => readdirSync("/proc").filter((d) => /^\d+$/.test(d)).map(Number);
const descendantsOf = (pid) => {
  const parent = new Map(pids().map((p) => [p, field(statusOf(p), "PPid")]));
  const out = [];
  for (const p of parent.keys()) {
    for (let up = parent.get(p); up !== undefined && up > 1; up = parent.get(up)) {
      if (up === pid) {
        out.push(p);
        break;
      }
    }
  }
  return out;
};
const exeOf = (pid) => {
  try {
    return readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return "";
  }
};
const commOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
};

// The peak resident size of each of `pids` while it runs, sampled every 50 ms.
function sampler(pidList) {
  const peaks = pidList.map((pid) => rssOf(pid));
  const timer = setInterval(() => {
    pidList.forEach((pid, i) => {
      const rss = rssOf(pid);
      if (rss > peaks[i]) peaks[i] = rss;
    });
  }, 50);
  return () => {
    clearInterval(timer);
    pidList.forEach((pid, i) => {
      const rss = rssOf(pid);
      if (rss > peaks[i]) peaks[i] = rss;
    });
    return peaks;
  };
}

let browser;
let driver;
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
  await browser.setTimeout({ script: 900_000 });

  const app = descendantsOf(driver.pid).find((pid) => exeOf(pid) === appPath);
  if (!app) throw new Error("the corvabel process was not found");
  const webProcesses = () => descendantsOf(app).filter((pid) => commOf(pid).startsWith("WebKitWebProces"));

  const tab = {
    id: TAB_ID,
    type: "dsql",
    label: "benchcluster · console",
    path: `/dsql/${encodeURIComponent(TAB_ID)}`,
    profile: "dev",
    connectionId: CONNECTION_ID,
    target: { kind: "console" },
    inputMode: "sql",
    queryText: "SELECT 1",
    rowLimit: null,
  };
  // "Run current", then the frame after the summary matches `done` with no
  // run in progress; the time from the click in the page.
  const runInPage = (done) =>
    browser.executeAsync((pattern, finish) => {
      const want = new RegExp(pattern);
      const summary = () => document.querySelector('[data-testid="dsql-summary"]')?.textContent ?? "";
      const button = [...document.querySelectorAll('[data-testid="dsql-console"] button')].find((b) => b.textContent.trim().startsWith("Run current"));
      const started = performance.now();
      let running = false;
      button.click();
      const poll = () => {
        const now = summary();
        if (now === "Running…" || now === "Starting…") running = true;
        if (running && want.test(now) && !button.disabled) requestAnimationFrame(() => finish(performance.now() - started));
        else if (performance.now() - started > 850_000) finish(null);
        else setTimeout(poll, 50);
      };
      poll();
    }, done);
  const showTab = async (queryText) => {
    await browser.execute((t) => {
      localStorage.setItem("corvabel:tabs", JSON.stringify([t]));
      localStorage.setItem("corvabel:activeTab", JSON.stringify(t.id));
    }, { ...tab, queryText });
    await browser.refresh();
    await browser.waitUntil(() => browser.execute(() => document.querySelector('[data-testid="dsql-console"] .cm-content') !== null), {
      timeout: 120_000,
      timeoutMsg: "the console never showed",
    });
    const held = await browser.execute(() => document.querySelector('[data-testid="dsql-console"] .cm-content')?.textContent ?? "");
    if (!held.startsWith(queryText.slice(0, 20))) throw new Error(`the editor does not hold the script (${held.slice(0, 60)})`);
  };
  // The tab's session opens with a first small run; the window is then
  // loaded afresh (the back end keeps the session) with the DO in its editor.
  await showTab("SELECT 1");
  if ((await runInPage("^1 rows? ·")) === null) throw new Error("the first run never ended");
  await showTab(DO);

  const messages = () =>
    browser.execute(() => {
      const rows = [...document.querySelectorAll('[data-testid="dsql-message-rows"] [data-message-row]')];
      const texts = rows.map((r) => r.textContent ?? "");
      return { drawn: rows.length, first: texts.find((t) => t.startsWith("NOTICE:")) ?? null, omitted: null, elements: document.querySelectorAll("*").length };
    });
  // Scrolls Messages down a screen at a time from the top until a drawn line
  // matches `pattern`: that line's text, or null at the end of the list. The
  // list is left at the top again.
  const findLine = (pattern) =>
    browser.executeAsync((source, finish) => {
      const want = new RegExp(source);
      const scroller = document.querySelector('[data-testid="dsql-message-rows"]');
      let top = 0;
      const step = () => {
        scroller.scrollTop = top;
        scroller.dispatchEvent(new Event("scroll"));
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            const found = [...scroller.querySelectorAll("[data-message-row]")].map((r) => r.textContent ?? "").filter((t) => want.test(t)).at(-1);
            const atEnd = scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1;
            if (found || atEnd) {
              scroller.scrollTop = 0;
              scroller.dispatchEvent(new Event("scroll"));
              finish(found ?? null);
            } else {
              top += Math.max(100, scroller.clientHeight - 50);
              step();
            }
          }),
        );
      };
      step();
    }, pattern);

  const runConsole = async (first) => {
    const web = webProcesses();
    const before = [rssOf(app), ...web.map(rssOf)];
    const stop = sampler([app, ...web]);
    const elapsed = await runInPage("^1 statement$");
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const after = [rssOf(app), ...web.map(rssOf)];
    const peaks = stop();
    if (elapsed === null) throw new Error("the run did not end in time");
    const shown = await messages();
    if (!shown.first?.includes(`step 1 of ${notices}:`)) throw new Error(`Messages does not show the first notice: ${JSON.stringify(shown)}`);
    // The first run also scrolls to the line on the notices not kept and to the last notice.
    const omitted = first ? await findLine("were not kept") : null;
    const last = first ? await findLine(`step ${notices} of ${notices}:`) : null;
    if (first && (!omitted || !last)) throw new Error(`Messages does not show the notices not kept (${omitted}) or the last one (${last})`);
    shown.omitted = omitted;
    const sum = (values) => values.slice(1).reduce((a, b) => a + b, 0);
    return {
      elapsed,
      backPeak: (peaks[0] - before[0]) / MB,
      backAfter: (after[0] - before[0]) / MB,
      windowPeak: (sum(peaks) - sum(before)) / MB,
      windowAfter: (sum(after) - sum(before)) / MB,
      shown,
      last,
    };
  };

  // psql over TLS as the same role, its notices read from its standard error.
  const runPsql = () =>
    new Promise((resolve, reject) => {
      const started = process.hrtime.bigint();
      const child = spawn(
        "psql",
        ["-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", DO, `host=localhost hostaddr=127.0.0.1 port=${server.PGPORT} user=${ROLE} dbname=postgres sslmode=verify-full sslrootcert=${server.PG_CA_FILE}`],
        { stdio: ["ignore", "ignore", "pipe"] },
      );
      const stop = sampler([child.pid]);
      let lines = 0;
      createInterface({ input: child.stderr }).on("line", (line) => {
        if (line.startsWith("NOTICE:")) lines += 1;
      });
      child.on("error", reject);
      child.on("close", (code) => {
        const [peak] = stop();
        const elapsed = Number(process.hrtime.bigint() - started) / 1e6;
        if (code !== 0 || lines !== notices) reject(new Error(`psql failed (exit ${code}, ${lines} notices)`));
        else resolve({ elapsed, peak: peak / MB });
      });
    });

  const ours = [];
  const theirs = [];
  for (let run = 0; run < runs; run++) {
    let a;
    let b;
    if (run % 2 === 0) {
      a = await runConsole(run === 0);
      b = await runPsql();
    } else {
      b = await runPsql();
      a = await runConsole(false);
    }
    ours.push(a);
    theirs.push(b);
    console.log(
      `run ${run + 1} (${run % 2 === 0 ? "console first" : "psql first"}): console ${a.elapsed.toFixed(0)} ms vs psql ${b.elapsed.toFixed(0)} ms ` +
        `(${(a.elapsed / b.elapsed).toFixed(2)}x); back end +${a.backPeak.toFixed(1)} MB at its peak, +${a.backAfter.toFixed(1)} MB after; ` +
        `window +${a.windowPeak.toFixed(1)} MB at its peak, +${a.windowAfter.toFixed(1)} MB after; psql ${b.peak.toFixed(1)} MB resident at its peak; ` +
        `Messages drew ${a.shown.drawn} lines (${a.shown.elements} elements in the page), first "${a.shown.first.slice(0, 40)}…"` +
        (a.shown.omitted ? `, "${a.shown.omitted}"` : "") +
        (a.last ? `, last "${a.last.slice(0, 40)}…"` : ""),
    );
  }
  const ratios = ours.map((a, i) => a.elapsed / theirs[i].elapsed);
  console.log(`\nOne DO raising ${notices.toLocaleString("en-US")} notices, ${runs} run(s), min / median / max (whole-process figures, interleaved pairs):`);
  console.log(`  console: to the run's end on screen     ${mmm(ours.map((a) => a.elapsed), 0, " ms")}`);
  console.log(`  psql: to its exit (connect included)   ${mmm(theirs.map((b) => b.elapsed), 0, " ms")}`);
  console.log(`  time, console / psql                   ${mmm(ratios, 2, "x")}`);
  console.log(`  back end (corvabel): rise at its peak  ${mmm(ours.map((a) => a.backPeak), 1, " MB")}  (goal: under +100 MB)`);
  console.log(`  back end: still held 1 s after         ${mmm(ours.map((a) => a.backAfter), 1, " MB")}`);
  console.log(`  window (WebKitWebProcess): rise at peak ${mmm(ours.map((a) => a.windowPeak), 1, " MB")}  (goal: under +100 MB)`);
  console.log(`  window: still held 1 s after           ${mmm(ours.map((a) => a.windowAfter), 1, " MB")}`);
  console.log(`  psql: resident at its peak             ${mmm(theirs.map((b) => b.peak), 1, " MB")}`);
  console.log(`  Messages: lines drawn                  ${mmm(ours.map((a) => a.shown.drawn), 0, "")}`);
} catch (error) {
  console.error(error);
  process.exitCode = 1;
} finally {
  if (browser) await browser.deleteSession().catch(() => {});
  driver?.kill();
  spawnSync(pgScript, ["stop", pgState], { stdio: "inherit" });
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}
