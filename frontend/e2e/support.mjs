// What the window's end-to-end scripts (and bench/startup) share: the check
// list, waits, free loopback ports, screenshots of the X display, the
// isolated environment of a run and its WebDriver session.

import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { remote } from "webdriverio";

const here = dirname(fileURLToPath(import.meta.url));

// The caller's AWS settings, keys and test endpoints never reach a window
// under test.
const CALLER_SETTINGS = [
  "AWS_CONFIG_FILE",
  "AWS_SHARED_CREDENTIALS_FILE",
  "AWS_PROFILE",
  "AWS_ACCESS_KEY_ID",
  "AWS_SECRET_ACCESS_KEY",
  "AWS_SESSION_TOKEN",
  "CORVABEL_TEST_ENDPOINTS",
];

// A throw-away user in a new temporary folder (its name starting with
// `prefix`), laid out as `isolatedEnv` expects: a home with .aws and a
// Downloads folder the desktop knows, config and store folders; the AWS
// files written when given.
export function throwAwayUser(prefix, { awsConfig, awsCredentials } = {}) {
  const root = mkdtempSync(join(tmpdir(), prefix));
  const home = join(root, "home");
  const downloads = join(home, "Downloads");
  const configHome = join(root, "config");
  const dataDir = join(root, "app-data");
  for (const dir of [downloads, join(home, ".aws"), configHome, dataDir]) mkdirSync(dir, { recursive: true });
  writeFileSync(join(configHome, "user-dirs.dirs"), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
  if (awsConfig !== undefined) writeFileSync(join(home, ".aws", "config"), awsConfig);
  if (awsCredentials !== undefined) writeFileSync(join(home, ".aws", "credentials"), awsCredentials);
  return { root, home, downloads, configHome, dataDir };
}

// The tests' moto_server (scripts/moto-test-server) with its state in
// root/moto: its endpoint and `stop()`. When it does not start, `root` is
// removed and the script ends with status 1.
export function startMoto(root) {
  const state = join(root, "moto");
  const script = join(here, "..", "..", "scripts", "moto-test-server");
  if (spawnSync(script, ["start", state], { stdio: "inherit" }).status !== 0) {
    console.error("moto_server could not be started");
    rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    process.exit(1);
  }
  return {
    endpoint: readFileSync(join(state, "endpoint"), "utf8").trim(),
    stop: () => spawnSync(script, ["stop", state], { stdio: "inherit" }),
  };
}

// boto3 against moto at `endpoint` as a second client (dynamo_peer.py), in
// us-east-1 or `region`: `peer(command, ...args)` answers the command's
// JSON, throws when it fails.
export function dynamoPeer(endpoint, region) {
  const env = region ? { ...process.env, DYNAMO_PEER_REGION: region } : process.env;
  return (command, ...args) => {
    const run = spawnSync("python3", [join(here, "dynamo_peer.py"), command, endpoint, ...args], { encoding: "utf8", maxBuffer: 64 << 20, env });
    if (run.status !== 0) throw new Error(`dynamo_peer.py ${command} failed: ${run.stderr}`);
    return JSON.parse(run.stdout);
  };
}

// The environment of a window run in the throw-away folder `root`: its own
// home (root/home), XDG folders (root/config, ...) and store (root/app-data),
// X11, no accessibility bus, none of the caller's AWS settings, keys or test
// endpoints; `extra` (the run's own endpoints and such) is added last.
export function isolatedEnv(root, extra = {}) {
  const inherited = { ...process.env };
  for (const name of CALLER_SETTINGS) delete inherited[name];
  return {
    ...inherited,
    HOME: join(root, "home"),
    XDG_CONFIG_HOME: join(root, "config"),
    XDG_DATA_HOME: join(root, "data-home"),
    XDG_STATE_HOME: join(root, "state-home"),
    XDG_CACHE_HOME: join(root, "cache-home"),
    QOVA_APP_DATA_DIR: join(root, "app-data"),
    GDK_BACKEND: "x11",
    NO_AT_BRIDGE: "1",
    // The web process writes its GL shader cache while it shuts down, which
    // can race the removal of this folder once the window has closed.
    MESA_SHADER_CACHE_DISABLE: "true",
    // Under automation the view composites with GL, which here is Mesa's
    // software rasteriser; its painting threads have crashed the web
    // process mid-test. Painting on the CPU keeps compositing (and so
    // WebDriver screenshots) and leaves the rasteriser only compositing.
    WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1",
    ...extra,
  };
}

// A WebDriver session through the driver listening on `port` that launches
// `appPath --automation`. Element commands wait up to 30 s for their element:
// a loaded machine may take a while to draw it.
export function windowSession(port, appPath) {
  return remote({
    hostname: "127.0.0.1",
    port,
    path: "/",
    logLevel: "warn",
    connectionRetryCount: 0,
    waitforTimeout: 30_000,
    capabilities: { "webkitgtk:browserOptions": { binary: appPath, args: ["--automation"] } },
  });
}

// The script's two arguments, the program and the artifact folder (made if
// missing); a usage line and exit status 2 without them.
export function scriptArguments(script) {
  const [appPath, artifactDir] = process.argv.slice(2);
  if (!appPath || !artifactDir) {
    console.error(`usage: node e2e/${script} <corvabel> <artifact folder>`);
    process.exit(2);
  }
  mkdirSync(artifactDir, { recursive: true });
  return { appPath, artifactDir };
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Each check prints one "ok"/"FAIL" line; the failed ones are kept for the
// script's exit status.
export function checkList() {
  const failures = [];
  const check = (condition, what) => {
    console.log(`${condition ? "ok  " : "FAIL"} ${what}`);
    if (!condition) failures.push(what);
  };
  return { failures, check };
}

// Ends the script: the count of failed checks and status 1, or "all checks
// passed" and status 0.
export function exitWithReport(failures) {
  if (failures.length > 0) {
    console.error(`${failures.length} check(s) failed`);
    process.exit(1);
  }
  console.log("all checks passed");
  process.exit(0);
}

// The timer is cleared once the promise settles: a pending timer would keep
// the process alive until it fires.
export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// Saves the whole display (the window with its native menu bar) as a PNG in
// `artifactDir`; true when it was written.
export function displayCapturer(artifactDir) {
  return (name) =>
    spawnSync("python3", [join(here, "capture_screen.py"), join(artifactDir, name)], { stdio: "inherit" }).status === 0;
}

// `captureDisplay` once the page of `session()` has drawn its last change (two
// animation frames), and `settleMs` more for what still moves.
export function settledCapturer(session, captureDisplay, settleMs = 0) {
  return async (name) => {
    await session().executeAsync((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
    if (settleMs > 0) await sleep(settleMs);
    return captureDisplay(name);
  };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function waitForPort(port, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1");
      socket.once("connect", () => (socket.destroy(), resolve(true)));
      socket.once("error", () => resolve(false));
    });
    if (open) return;
    await sleep(50);
  }
  throw new Error(`WebKitWebDriver did not listen on ${port}`);
}

// WebKitWebDriver on the loopback `port`, in the window's environment `env`,
// once it listens; its process (ended again when it never listened).
export async function startWebDriver(port, env) {
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "inherit", "inherit"] });
  try {
    await waitForPort(port, 30_000);
  } catch (error) {
    driver.kill();
    throw error;
  }
  return driver;
}

// The page commands the scripts drive a window with. `session()` answers the
// current WebDriver session (a script may restart its window); each wait is
// one check of `check`, asked again every `interval` ms for up to `timeout`
// ms unless the call names its own.
export function windowCommands(session, check, { timeout = 60_000, interval } = {}) {
  // A check that waits for its condition (generous: the machine may be loaded).
  const waitFor = (predicate, what, ms = timeout) =>
    session()
      .waitUntil(predicate, { timeout: ms, interval })
      .then(() => true, () => false)
      .then((seen) => (check(seen, what), seen));
  // A step the rest depends on: a failure ends the run.
  async function must(predicate, what, ms = timeout) {
    if (await waitFor(predicate, what, ms)) return;
    // What the page showed, so a failure far away can be read from the log.
    const shown = await session().execute(() => document.body?.innerText ?? "").catch((error) => `(no page: ${error.message})`);
    console.log(`page when "${what}" was not seen:\n${String(shown).slice(0, 2000)}`);
    throw new Error(`stopped: ${what}`);
  }
  const resolved = async () =>
    (await session().execute(() => document.querySelector("[data-state-status]")?.getAttribute("data-state-status") ?? "")) === "resolved";
  const text = (selector) => session().execute((s) => document.querySelector(s)?.textContent ?? null, selector);
  const click = async (xpath) => (await session().$(xpath)).click();
  // For controls drawn or enabled a moment after the step that shows them.
  const clickWhenClickable = async (xpath) => {
    const element = await session().$(xpath);
    await element.waitForClickable({ timeout: 30_000 });
    await element.click();
  };
  // A back-end command through the page's bridge; its envelope, or
  // { ok: false, refused } when the bridge refused it. The envelope travels
  // as text: webdriverio reads a returned object with an "error" member as
  // the driver's own failure.
  const invoke = (name, args) =>
    session()
      .executeAsync(
        (command, argsText, done) => {
          window.__CORVABEL_IPC__.invoke(command, argsText).then((text) => done(text), (e) => done(JSON.stringify({ ok: false, refused: String(e) })));
        },
        name,
        JSON.stringify(args),
      )
      .then((text) => JSON.parse(text));
  return { waitFor, must, resolved, text, click, clickWhenClickable, invoke };
}

// The words of a macOS application a Linux window must not show ("Mac",
// "⌘", "⇧", "Finder"), found in the page's text or in its placeholders,
// tooltips and labels; each once.
export function macWords(session) {
  return session().execute(() => {
    const texts = [document.body?.innerText ?? ""];
    for (const element of document.querySelectorAll("[placeholder], [title], [aria-label]")) {
      for (const name of ["placeholder", "title", "aria-label"]) texts.push(element.getAttribute(name) ?? "");
    }
    return [...new Set(texts.join("\n").match(/\bMac\b|⌘|⇧|Finder/g) ?? [])];
  });
}

// The window at 1600×1000 in the dark and then the light theme, each chosen
// from the title bar's theme menu and saved by `capture` (a settled
// capturer) as `${name}-1600x1000-dark.png` and `-light.png`; the window's
// size is given back afterwards. True when both were written.
export async function captureInBothThemes(session, capture, name) {
  const browser = session();
  const before = await browser.getWindowRect();
  await browser.setWindowRect(null, null, 1600, 1000);
  await browser.waitUntil(async () => (await browser.execute(() => [outerWidth, outerHeight]))[0] === 1600, { timeout: 10_000 }).catch(() => {});
  const written = [];
  for (const [theme, label] of [["dark", "Dark"], ["light", "Light"]]) {
    await (await browser.$('//button[@aria-label="Toggle theme"]')).click();
    const item = await browser.$(`//*[@role="menuitem" and normalize-space()="${label}"]`);
    await item.waitForClickable({ timeout: 10_000 });
    await item.click();
    await browser.waitUntil(() => browser.execute((t) => document.documentElement.classList.contains(t), theme), { timeout: 10_000 });
    written.push(await capture(`${name}-1600x1000-${theme}.png`));
  }
  await browser.setWindowRect(null, null, before.width, before.height);
  return written.every(Boolean);
}

// Lays `tabs` into the page's stored tabs with `activeId` the active one; the
// window shows them once it loads the page again.
export function seedTabs(browser, tabs, activeId) {
  return browser.execute(
    (seeded, active) => {
      localStorage.setItem("corvabel:tabs", JSON.stringify(seeded));
      localStorage.setItem("corvabel:activeTab", JSON.stringify(active));
    },
    tabs,
    activeId,
  );
}

// A first start opens the onboarding; scripts that test the workspace leave
// it as "Skip for now" would (it is not opened by itself again) and reload
// the page at the workspace's root, waiting for the state to resolve.
// Nothing when the onboarding is not shown.
export async function leaveOnboarding(browser, timeout = 60_000) {
  const shown = await browser.execute(() => /^\/onboarding(\/|$)/i.test(location.pathname));
  if (!shown) return;
  await browser.execute(() => localStorage.setItem("corvabel:onboarding", JSON.stringify({ autoOpen: false })));
  await browser.url("corvabel://localhost/");
  await browser.waitUntil(
    async () => (await browser.execute(() => document.querySelector("[data-state-status]")?.getAttribute("data-state-status") ?? "")) === "resolved",
    { timeout, timeoutMsg: "the window never showed the resolved application state" },
  );
}
