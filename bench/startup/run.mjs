// Start-up benchmark of the real window: launches `corvabel --automation`
// through WebKitWebDriver under the caller's X server (xvfb-run) and takes the
// time from the launch (the session request) to the first full screen that
// shows the back end's state, then the memory of the main process and of its
// web processes once idle. The peer is MiniBrowser (WebKitGTK's sample
// browser) opening a plain page that marks its own first frame, through the
// same driver, in the same run, started the same way: each program is handed
// its page at launch and loads it as its first navigation; the driver only
// attaches to the view and waits. MiniBrowser has no size option and opens
// at 1024 by 768: once its first frame is timed, its window is given the
// application's size (95 % of the monitor) before the memory sample.
//
// Each program keeps its throw-away user (home, caches, the store) for all
// its runs, as a user's machine keeps them between starts: the warm-up run
// fills them and is not counted.
//
// The runs go in pairs, one of each program back to back, the side that goes
// first alternating from pair to pair; every figure beside the peer is the
// min / median / max of the pairs' ratios.
//
// The headline is the first full screen with the back end's state, shown
// ("corvabel:first-frame-shown": the workspace drawn with the first state
// read over IPC; for the plain page its first frame, the same mark). Beside
// it stands the static first screen index.html draws before the
// application's code has loaded ("corvabel:static-frame-shown", the splash):
// it shows none of the state, so it is not what start-up is timed against.
//
// A frame is asked for in a requestAnimationFrame callback
// ("corvabel:first-frame", "corvabel:static-frame"), and the web view runs
// the next callback only once the compositor has taken that frame: the
// "-shown" marks are taken there, the same way on both sides. The moment a
// frame is asked for would leave the compositor's first frame (with a
// software GL, hundreds of milliseconds when its shaders are compiled) out
// of the plain page's figure, whose frame is the first one, but in the
// window's, whose full screen comes after the splash. The asked-for figures
// and WebKit's own paint timing (first contentful paint) are given beside
// them.
//
// The time is also given in two shares, the same way for both programs: the
// toolkit's (launch to the page's document received: processes, GTK, the web
// and network processes, the navigation) and the page's own after it
// (scripts, for us the first state read over IPC, the first frame). For the
// plain page the latter is what any page costs; ours is split further by the
// marks the front end leaves ("corvabel:state-read", "corvabel:first-frame").
// Not a test: it prints figures.
//
//   node bench/startup/run.mjs <corvabel> [--runs N] [--idle-ms MS] [--minibrowser PATH] [--marks] [--also LABEL=PATH]... [--env NAME=VALUE]...

import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
// webdriverio comes with the front end's packages.
const frontendRequire = createRequire(join(here, "..", "..", "frontend", "package.json"));
const { remote } = await import(pathToFileURL(frontendRequire.resolve("webdriverio")).href);
const { freePort, isolatedEnv, sleep, waitForPort } = await import(pathToFileURL(join(here, "..", "..", "frontend", "e2e", "support.mjs")).href);

function parseArgs(argv) {
  const options = { runs: 7, idleMs: 3000, minibrowser: "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser", env: {}, also: [] };
  const rest = [];
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--runs") options.runs = Number(argv[++i]);
    else if (argv[i] === "--idle-ms") options.idleMs = Number(argv[++i]);
    else if (argv[i] === "--minibrowser") options.minibrowser = argv[++i];
    else if (argv[i] === "--marks") options.marks = true;
    else if (argv[i] === "--also") {
      // LABEL=PATH: another build of the program (say, before a change), run
      // in turn with the others.
      const [label, ...path] = argv[++i].split("=");
      options.also.push({ label, path: realpathSync(path.join("=")) });
    } else if (argv[i] === "--env") {
      // NAME=VALUE for both programs, to compare settings of the web view.
      const [name, ...value] = argv[++i].split("=");
      options.env[name] = value.join("=");
    }
    else rest.push(argv[i]);
  }
  if (rest.length !== 1 || !(options.runs > 0)) {
    console.error("usage: node bench/startup/run.mjs <corvabel> [--runs N] [--idle-ms MS] [--minibrowser PATH] [--marks] [--also LABEL=PATH]... [--env NAME=VALUE]...");
    process.exit(2);
  }
  options.app = realpathSync(rest[0]);
  return options;
}

const options = parseArgs(process.argv.slice(2));
if (!process.env.DISPLAY) {
  console.error("no X display: run under xvfb-run -a");
  process.exit(2);
}

// ---- memory, from /proc ----------------------------------------------------

function children(pid) {
  const out = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      // The command name may hold spaces and parentheses: fields follow the last ')'.
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid) out.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

function descendants(pid) {
  const all = [];
  const queue = [pid];
  while (queue.length > 0) {
    for (const child of children(queue.shift())) {
      all.push(child);
      queue.push(child);
    }
  }
  return all;
}

function exeOf(pid) {
  try {
    return readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return "";
  }
}

// Sums of /proc/PID/smaps_rollup in KiB.
function rollup(pid) {
  const values = {};
  for (const line of readFileSync(`/proc/${pid}/smaps_rollup`, "utf8").split("\n")) {
    const m = line.match(/^(\w+):\s+(\d+) kB/);
    if (m) values[m[1]] = Number(m[2]);
  }
  return values;
}

// Resident KiB per mapping name: the file's base name, or [heap], [stack],
// [anon] (anonymous: malloc arenas, JIT, thread stacks), [anon:shmem] etc.
function residentByMapping(pid) {
  const totals = new Map();
  let name = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const head = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/);
    if (head) {
      const path = head[1].trim();
      if (path === "") name = "[anon]";
      else if (path.startsWith("[")) name = path;
      else if (path.startsWith("/memfd:")) name = "[memfd]";
      else name = path.replace(/ \(deleted\)$/, "").split("/").pop();
      continue;
    }
    const rss = line.match(/^Rss:\s+(\d+) kB/);
    if (rss && name) totals.set(name, (totals.get(name) ?? 0) + Number(rss[1]));
  }
  return totals;
}

const mib = (kib) => kib / 1024;

// The main process (the given program) and its web processes, below the driver.
function processes(driverPid, program) {
  const all = descendants(driverPid);
  const main = all.find((pid) => exeOf(pid) === program);
  const web = all
    .filter((pid) => pid !== main)
    .map((pid) => ({ pid, exe: exeOf(pid).split("/").pop() }))
    .filter(({ exe }) => exe.startsWith("WebKit"));
  return { main, web };
}

function sampleMemory(driverPid, program) {
  const { main, web } = processes(driverPid, program);
  if (main === undefined) throw new Error(`no ${program} process below the driver`);
  const mainRollup = rollup(main);
  return {
    mainRss: mib(mainRollup.Rss),
    mainPss: mib(mainRollup.Pss),
    mainAnon: mib(mainRollup.Anonymous),
    mapping: residentByMapping(main),
    web: web.map(({ pid, exe }) => {
      const values = rollup(pid);
      return { exe, rss: mib(values.Rss), pss: mib(values.Pss), mapping: residentByMapping(pid) };
    }),
  };
}

// ---- one program, several runs -------------------------------------------

// A throw-away user (home, XDG folders, data folder, AWS files) kept for all
// runs of a program, so only the first (warm-up, not counted) creates files.
function throwAwayEnv(root) {
  const home = join(root, "home");
  const configHome = join(root, "config");
  for (const dir of [join(home, ".aws"), configHome]) mkdirSync(dir, { recursive: true });
  writeFileSync(join(home, ".aws", "config"), "[profile bench]\nregion = us-east-1\n");
  writeFileSync(join(home, ".aws", "credentials"), "[bench]\naws_access_key_id = AKIABENCHEXAMPLE0000\naws_secret_access_key = not-real\n");
  const env = isolatedEnv(root);
  // A user's GL keeps its compiled shaders on disk (in this user's cache
  // folder, filled by the warm-up run): without that, every start of both
  // programs would compile them again on Mesa's software GL, hundreds of
  // milliseconds that no second start on a real machine spends. The window
  // tests turn the cache off only because the web process may write it
  // while their folder goes; here the folder goes once the driver is gone.
  delete env.MESA_SHADER_CACHE_DISABLE;
  return { ...env, ...options.env };
}

// The peer's page: as small as a page can be, marking its first frame the
// same way the application does.
function peerPage(root) {
  const path = join(root, "peer.html");
  writeFileSync(
    path,
    "<!doctype html><html><head><meta charset=utf-8><title>peer</title></head><body><p>peer</p>" +
      "<script>requestAnimationFrame(() => { performance.mark('corvabel:first-frame');" +
      " requestAnimationFrame(() => performance.mark('corvabel:first-frame-shown')); });</script></body></html>",
  );
  return pathToFileURL(path).href;
}

// One program behind its own driver; runs alternate between the programs so
// a change in the machine's load touches both alike. `args` hold whatever
// the program needs to load its page as its first navigation.
async function openProgram(label, program, args, { expectedUrl, ready, sameSizeAs }) {
  const root = mkdtempSync(join(tmpdir(), `corvabel-bench-startup-${label}-`));
  const env = throwAwayEnv(root);
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "ignore", "inherit"] });
  await waitForPort(port, 30_000);
  const runs = [];
  // The window's outer rectangle in the last run: [x, y, width, height].
  let rect;
  async function runOnce(run) {
    const started = Date.now();
    const session = await remote({
      hostname: "127.0.0.1",
      port,
      path: "/",
      logLevel: "silent",
      connectionRetryCount: 0,
      capabilities: { "webkitgtk:browserOptions": { binary: program, args } },
    });
    try {
      // MiniBrowser gives the session a blank view of its own beside the one
      // holding the page of its command line: the driver moves to the page's
      // view and closes the blank one (and with it its web process) before
      // anything is measured.
      const handles = await session.getWindowHandles();
      if (handles.length > 1) {
        let page;
        for (const handle of handles) {
          await session.switchToWindow(handle);
          if ((await session.execute(() => location.href)).startsWith(expectedUrl)) page ??= handle;
        }
        if (page === undefined) throw new Error(`${label}: no view shows ${expectedUrl}`);
        for (const handle of handles) {
          if (handle === page) continue;
          await session.switchToWindow(handle);
          await session.closeWindow();
        }
        await session.switchToWindow(page);
      }
      await session.waitUntil(async () => session.execute(ready), { timeout: 60_000, interval: 20, timeoutMsg: `${label}: no first frame` });
      const marks = await session.execute(() => {
        const navigation = performance.getEntriesByType("navigation")[0];
        const mark = (name) => performance.getEntriesByName(name)[0]?.startTime ?? -1;
        return {
          url: location.href,
          navigations: performance.getEntriesByType("navigation").length,
          origin: performance.timeOrigin,
          received: navigation?.responseEnd ?? -1,
          scripts: navigation?.domContentLoadedEventEnd ?? -1,
          stateRead: mark("corvabel:state-read"),
          staticFrame: mark("corvabel:static-frame"),
          staticShown: mark("corvabel:static-frame-shown"),
          frame: mark("corvabel:first-frame"),
          shown: mark("corvabel:first-frame-shown"),
          contentfulPaint: performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? -1,
        };
      });
      // A page the driver navigated to would start later than the program's
      // own first navigation: make sure the measured page is that one.
      if (!marks.url.startsWith(expectedUrl)) throw new Error(`${label}: the measured page is ${marks.url}, not ${expectedUrl}`);
      if (marks.received < 0 || marks.scripts < 0 || marks.frame < 0) throw new Error(`${label}: the page has no navigation timing`);
      // The splash: the static first screen, or for a page without one its
      // first frame. A build without the "-shown" marks (--also) has those
      // figures left out.
      const splash = marks.staticFrame >= 0 ? marks.staticFrame : marks.frame;
      const splashShown = marks.staticFrame >= 0 ? marks.staticShown : marks.shown;
      const since = (mark) => (mark >= 0 ? marks.origin + mark - started : undefined);
      const timing = {
        shown: since(marks.shown),
        splashShown: since(splashShown),
        splash: marks.origin + splash - started,
        contentfulPaint: marks.contentfulPaint >= 0 ? marks.origin + marks.contentfulPaint - started : undefined,
        firstFrame: marks.origin + marks.frame - started,
        pageStart: marks.origin - started,
        toolkit: marks.origin + marks.received - started,
        own: marks.frame - marks.received,
        scripts: marks.scripts - marks.received,
        stateRead: marks.stateRead >= 0 ? marks.stateRead - marks.scripts : undefined,
        toFrame: marks.stateRead >= 0 ? marks.frame - marks.stateRead : undefined,
      };
      // MiniBrowser opens at its own default size (1024 by 768), whatever
      // the monitor; the application at 95 % of it. Once its first frame is
      // timed (a smaller first frame is, if anything, the cheaper one), the
      // peer's window is given the application's size, so the idle memory
      // (the window's backing store above all) is taken at the same size on
      // both sides.
      if (sameSizeAs?.rect !== undefined) {
        await session.setWindowRect(...sameSizeAs.rect);
        // A window keeps two buffers once it has drawn twice at its size, as
        // the application's has by its idle sample: the peer's page draws two
        // frames at the new size before its sample too.
        await session.executeAsync((done) => {
          const frame = (n) =>
            requestAnimationFrame(() => {
              document.body.firstElementChild.textContent = `peer ${n}`;
              if (n < 3) frame(n + 1);
              else requestAnimationFrame(() => done());
            });
          frame(1);
        });
      }
      // Every mark the page left, in ms from its start: a change's own marks
      // show where its first frame's time goes.
      if (options.marks) console.log(JSON.stringify(await session.execute(() => performance.getEntriesByType("mark").map((m) => [m.name, Math.round(m.startTime)]))));
      const { x, y, width, height } = await session.getWindowRect();
      rect = [x, y, width, height];
      const view = await session.execute(() => `${window.innerWidth}x${window.innerHeight}`);
      await sleep(options.idleMs);
      const memory = sampleMemory(driver.pid, program);
      if (run > 0) runs.push({ ...timing, ...memory });
      console.log(
        `${label.padEnd(11)} run ${run}${run === 0 ? " (warm-up)" : ""}: window ${width}x${height}, page ${view}; full screen with the state shown ${timing.shown?.toFixed(0) ?? "-"} ms, asked ${timing.firstFrame.toFixed(0)} ms (splash shown ${timing.splashShown?.toFixed(0) ?? "-"} ms) ` +
          `(toolkit ${timing.toolkit.toFixed(0)} ms, page start ${timing.pageStart.toFixed(0)} ms; own +${timing.own.toFixed(0)} ms), ` +
          `main RSS ${memory.mainRss.toFixed(1)} MiB, ` +
          memory.web.map((w) => `${w.exe} ${w.rss.toFixed(1)} MiB`).join(", "),
      );
    } finally {
      await session.deleteSession().catch(() => {});
    }
    // The next run starts once this program is gone.
    const deadline = Date.now() + 30_000;
    while (processes(driver.pid, program).main !== undefined && Date.now() < deadline) await sleep(50);
  }
  function close() {
    driver.kill();
    // A web process still writing its shader cache may refill a folder
    // being removed: try again for a moment.
    rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  }
  return {
    runs,
    runOnce,
    close,
    get rect() {
      return rect;
    },
  };
}

// ---- report -----------------------------------------------------------------

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  const median = sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  return { min: sorted[0], median, max: sorted[sorted.length - 1] };
}

const fmt = (s, digits) => `min ${s.min.toFixed(digits)} / median ${s.median.toFixed(digits)} / max ${s.max.toFixed(digits)}`;

function webTotal(run, exe) {
  return run.web.filter((w) => w.exe === exe).reduce((sum, w) => sum + w.rss, 0);
}

function medianRun(runs, key) {
  const sorted = [...runs].sort((a, b) => a[key] - b[key]);
  return sorted[Math.floor(sorted.length / 2)];
}

function breakdown(mapping, top) {
  const total = [...mapping.values()].reduce((a, b) => a + b, 0);
  const rows = [...mapping].sort((a, b) => b[1] - a[1]);
  const shown = rows.slice(0, top);
  const rest = rows.slice(top).reduce((sum, [, kib]) => sum + kib, 0);
  return [
    ...shown.map(([name, kib]) => `    ${mib(kib).toFixed(1).padStart(7)} MiB  ${name}`),
    `    ${mib(rest).toFixed(1).padStart(7)} MiB  (${rows.length - shown.length} other mappings)`,
    `    ${mib(total).toFixed(1).padStart(7)} MiB  total`,
  ];
}

// Once the frame after the first full screen has come (or, for a build
// without that mark, a second after the first full screen was asked for).
// Each runs in the page on its own, so neither calls anything of this file.
const peerReady = () => {
  const frame = performance.getEntriesByName("corvabel:first-frame")[0];
  return frame !== undefined && (performance.getEntriesByName("corvabel:first-frame-shown").length > 0 || performance.now() - frame.startTime > 1000);
};
const appReady = () => {
  const frame = performance.getEntriesByName("corvabel:first-frame")[0];
  return (
    document.querySelector("[data-state-status]")?.getAttribute("data-state-status") === "resolved" &&
    frame !== undefined &&
    (performance.getEntriesByName("corvabel:first-frame-shown").length > 0 || performance.now() - frame.startTime > 1000)
  );
};
// The application's own page (the origin its shell serves).
const appUrl = "corvabel://localhost/";

const peerRoot = mkdtempSync(join(tmpdir(), "corvabel-bench-startup-page-"));
try {
  const url = peerPage(peerRoot);
  console.log(`start-up of the window, ${options.runs} runs each after one warm-up, idle ${options.idleMs} ms before the memory sample`);
  if (!existsSync(options.minibrowser)) throw new Error(`no MiniBrowser at ${options.minibrowser}`);
  const ours = await openProgram("corvabel", options.app, ["--automation"], { expectedUrl: appUrl, ready: appReady });
  const programs = [
    ours,
    ...(await Promise.all(
      options.also.map(({ label, path }) => openProgram(label, path, ["--automation"], { expectedUrl: appUrl, ready: appReady })),
    )),
    // The page on the command line is MiniBrowser's first navigation, as the
    // application's own page is its.
    await openProgram("MiniBrowser", realpathSync(options.minibrowser), ["--automation", url], { expectedUrl: url, ready: peerReady, sameSizeAs: ours }),
  ];
  try {
    // Run k of every program makes pair k; the order within a pair turns
    // round from one pair to the next, so neither side always starts on a
    // machine the other has just left (caches, the X server, the load).
    for (let run = 0; run <= options.runs; run++) {
      const order = run % 2 === 0 ? programs : [...programs].reverse();
      for (const program of order) await program.runOnce(run);
    }
  } finally {
    for (const program of programs) program.close();
  }
  const peer = programs[programs.length - 1].runs;
  const labels = ["corvabel", ...options.also.map((a) => a.label)];
  console.log("");
  const rows = [
    ["HEADLINE launch to the first full screen with the state, shown (ms)", (r) => r.shown, 0],
    ["  beside it: launch to the static first screen (the splash) shown (peer: its first frame) (ms)", (r) => r.splashShown, 0],
    ["  launch to the first full screen with the state, asked for (ms)", (r) => r.firstFrame, 0],
    ["  launch to the splash, asked for (peer: its first frame) (ms)", (r) => r.splash, 0],
    ["  launch to first contentful paint, WebKit's paint timing (ms)", (r) => r.contentfulPaint, 0],
    ["toolkit's share: launch to the page's document received (ms)", (r) => r.toolkit, 0],
    ["  of which launch to page start (ms)", (r) => r.pageStart, 0],
    ["own share: document received to first frame (ms)", (r) => r.own, 0],
    ["  document to scripts run (DOMContentLoaded) (ms)", (r) => r.scripts, 0],
    ["  scripts run to first state read answered (ms)", (r) => r.stateRead, 0],
    ["  first state read to first frame (ms)", (r) => r.toFrame, 0],
    ["main process RSS (MiB)", (r) => r.mainRss, 1, true],
    ["main process PSS (MiB)", (r) => r.mainPss, 1, true],
    ["main process anonymous (MiB)", (r) => r.mainAnon, 1, true],
    // A library the idle window should not have mapped at all: DuckDB comes
    // with the first stored-result sort or snapshot.
    ["  of which DuckDB resident (MiB)", (r) => mib(r.mapping.get("libduckdb.so") ?? 0), 1],
    ["web process RSS (MiB)", (r) => webTotal(r, "WebKitWebProcess"), 1, true],
    ["network process RSS (MiB)", (r) => webTotal(r, "WebKitNetworkProcess"), 1, true],
  ];
  for (const [name, pick, digits, difference] of rows) {
    // A stage the plain page has not (its state read) is shown without a ratio.
    const p = peer.every((r) => pick(r) !== undefined) ? stats(peer.map(pick)) : undefined;
    console.log(`${name}`);
    labels.forEach((label, i) => {
      const ours = programs[i].runs;
      if (ours.some((r) => pick(r) === undefined)) {
        console.log(`  ${label.padEnd(12)} (not marked by this build)`);
        return;
      }
      const a = stats(ours.map(pick));
      // A stage the plain page passes in no time gets its difference, not a ratio.
      let beside = "";
      if (p && p.median >= 1) {
        // Run k of each program ran back to back (pair k), so the ratios
        // are taken pair by pair and summed up as min/median/max.
        const ratios = stats(ours.map((r, k) => pick(r) / pick(peer[k])));
        beside = `   ratio ${fmt(ratios, 2)} (x MiniBrowser, ${ours.length} pairs)`;
        if (difference) beside += `, median +${(a.median - p.median).toFixed(digits)} over MiniBrowser`;
      } else if (p) {
        beside = `   +${(a.median - p.median).toFixed(digits)} over MiniBrowser`;
      }
      console.log(`  ${label.padEnd(12)} ${fmt(a, digits)}${beside}`);
    });
    if (p) console.log(`  ${"MiniBrowser".padEnd(12)} ${fmt(p, digits)}`);
  }
  for (const [label, runs] of [...labels.map((l, i) => [l, programs[i].runs]), ["MiniBrowser", peer]]) {
    const run = medianRun(runs, "mainRss");
    console.log(`\n${label}: main process resident memory by mapping (the run of median RSS)`);
    for (const line of breakdown(run.mapping, 12)) console.log(line);
    for (const w of run.web) {
      console.log(`  ${w.exe}:`);
      for (const line of breakdown(w.mapping, 6)) console.log(line);
    }
  }
} finally {
  rmSync(peerRoot, { recursive: true, force: true });
}
