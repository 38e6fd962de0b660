// End-to-end test of the real window: runs `corvabel --automation` under the
// caller's X server (xvfb-run) through WebKitWebDriver, with a throw-away
// home, configuration, data folder and AWS files.
//
//   node e2e/window.e2e.mjs <path of corvabel> <artifact folder>
//
// Exits 0 when every check passed; leaves a screenshot of the window in the
// artifact folder either way.

import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { remote } from "webdriverio";

const here = dirname(fileURLToPath(import.meta.url));
const [appPath, artifactDir] = process.argv.slice(2);
if (!appPath || !artifactDir) {
  console.error("usage: node e2e/window.e2e.mjs <corvabel> <artifact folder>");
  process.exit(2);
}
mkdirSync(artifactDir, { recursive: true });

const failures = [];
function check(condition, what) {
  console.log(`${condition ? "ok  " : "FAIL"} ${what}`);
  if (!condition) failures.push(what);
}

function withTimeout(promise, ms, what) {
  return Promise.race([
    promise,
    new Promise((_, reject) => setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms)),
  ]);
}

// Saves the whole display (the window with its native menu bar) as a PNG.
function captureDisplay(name) {
  const result = spawnSync("python3", [join(here, "capture_screen.py"), join(artifactDir, name)], { stdio: "inherit" });
  return result.status === 0;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1");
      socket.once("connect", () => (socket.destroy(), resolve(true)));
      socket.once("error", () => resolve(false));
    });
    if (open) return;
    await sleep(100);
  }
  throw new Error(`WebKitWebDriver did not listen on ${port}`);
}

// A throw-away user: home with Downloads, XDG folders, data folder, AWS files.
const root = mkdtempSync(join(tmpdir(), "corvabel-e2e-"));
const home = join(root, "home");
const configHome = join(root, "config");
const dataDir = join(root, "app-data");
for (const dir of [join(home, "Downloads"), join(home, ".aws"), configHome, dataDir]) {
  mkdirSync(dir, { recursive: true });
}
writeFileSync(join(configHome, "user-dirs.dirs"), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
writeFileSync(join(home, ".aws", "config"), "[profile e2e-dev]\nregion = us-east-1\n");
writeFileSync(
  join(home, ".aws", "credentials"),
  "[e2e-dev]\naws_access_key_id = AKIAE2EEXAMPLE0000\naws_secret_access_key = e2e-secret-not-real\n",
);
const resultDir = join(dataDir, "athena-queries", "q-1");
mkdirSync(resultDir, { recursive: true });
const resultBytes = Buffer.from([0x41, 0x52, 0x52, 0x4f, 0x57, 0x31, 0x00, 0xff, 0x10]);
writeFileSync(join(resultDir, "result.arrow"), resultBytes);

const env = {
  ...process.env,
  HOME: home,
  XDG_CONFIG_HOME: configHome,
  XDG_DATA_HOME: join(root, "data-home"),
  XDG_STATE_HOME: join(root, "state-home"),
  XDG_CACHE_HOME: join(root, "cache-home"),
  QOVA_APP_DATA_DIR: dataDir,
  GDK_BACKEND: "x11",
  NO_AT_BRIDGE: "1",
};
for (const name of ["AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_PROFILE", "AWS_ACCESS_KEY_ID"]) {
  delete env[name];
}

// Another origin, to prove it cannot reach the application.
let foreignHits = 0;
const foreign = http.createServer((request, response) => {
  foreignHits += 1;
  response.setHeader("content-type", "text/html");
  response.end(
    "<script>window.webkit.messageHandlers.corvabel.postMessage('x\\nget_app_state\\n{}')" +
      ".then(() => fetch('/invoked'))</script>",
  );
});
await new Promise((resolve) => foreign.listen(0, "127.0.0.1", resolve));
const foreignUrl = `http://127.0.0.1:${foreign.address().port}`;

const driverPort = await freePort();
const driver = spawn("WebKitWebDriver", [`--port=${driverPort}`, "--host=127.0.0.1"], {
  env,
  stdio: ["ignore", "inherit", "inherit"],
});

let browser;
const invoke = (name, args = "{}") =>
  browser.executeAsync(
    (command, argsText, done) => {
      window.__CORVABEL_IPC__
        .invoke(command, argsText)
        .then((text) => done({ replied: true, envelope: JSON.parse(text) }), (e) => done({ replied: false, error: String(e) }));
    },
    name,
    args,
  );

try {
  await waitForPort(driverPort, 10_000);
  browser = await remote({
    hostname: "127.0.0.1",
    port: driverPort,
    path: "/",
    logLevel: "warn",
    connectionRetryCount: 0,
    capabilities: { "webkitgtk:browserOptions": { binary: appPath, args: ["--automation"] } },
  });

  // The page loads from the application's own scheme and reads the state.
  await browser.waitUntil(
    async () => (await browser.$('[data-testid="app-state-status"]').getText().catch(() => "")) === "resolved",
    { timeout: 30_000, timeoutMsg: "the first screen never showed the resolved application state" },
  );
  check((await browser.getUrl()).startsWith("corvabel://localhost/"), "the page is served by the corvabel scheme");
  check((await browser.getTitle()) === "corvabel", "the page title is corvabel");
  const display = await browser.execute(() => getComputedStyle(document.querySelector("main")).display);
  check(display === "flex", "the style sheet applies to the first screen");
  // The screenshot shows the window as painted on the display, once the
  // fonts are in and a few frames were drawn.
  await browser.executeAsync((done) => {
    document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  });
  await sleep(1000);
  check(captureDisplay("corvabel-window.png"), "a screenshot of the window is saved");

  const state = await invoke("get_app_state");
  const value = state.envelope?.value ?? {};
  check(state.envelope?.ok === true && Array.isArray(value.profiles) && typeof value.databases === "object",
    "get_app_state answers the application state");

  const unknown = await invoke("no_such_command");
  check(unknown.envelope?.ok === false && unknown.envelope.error === "Command no_such_command not found",
    "an unknown command is rejected");

  const badArgs = await invoke("get_app_state", "[1,2]");
  check(badArgs.envelope?.ok === false, "arguments that are not a JSON object are rejected");

  // An event: Ctrl+A, pressed as a user presses it (XTest), goes through the
  // native menu's accelerator; the back end
  // emits menu_select_all, and the page receives it with a null payload.
  await browser.execute(() => {
    window.__e2eEvents = [];
    window.__CORVABEL_IPC__.addEventSink((name, payload) => window.__e2eEvents.push([name, payload]));
  });
  const listened = await invoke("plugin:event|listen", '{"event":"menu_select_all"}');
  check(listened.envelope?.ok === true, "the page subscribes to an event");
  const pressed = spawnSync("python3", [join(here, "press_keys.py")], {
    stdio: "inherit",
  });
  check(pressed.status === 0, "Ctrl+A is pressed on the display");
  const received = await browser
    .waitUntil(
      async () => (await browser.execute(() => window.__e2eEvents)).some(([n, p]) => n === "menu_select_all" && p === "null"),
      { timeout: 10_000 },
    )
    .catch(() => false);
  check(received === true, "the page receives menu_select_all after Ctrl+A");

  // Result files come as bytes through the scheme, once; the AWS folder never.
  const grant = await invoke("plugin:fs|read_file", JSON.stringify({ path: join(resultDir, "result.arrow") }));
  const address = grant.envelope?.value;
  const fetched = await browser.executeAsync((url, done) => {
    const read = () => fetch(url).then((r) => r.arrayBuffer()).then((b) => Array.from(new Uint8Array(b)), (e) => `error: ${e}`);
    read().then((first) => read().then((second) => done({ first, second })));
  }, String(address));
  check(JSON.stringify(fetched.first) === JSON.stringify(Array.from(resultBytes)), "a result file is read as exact bytes");
  check(!Array.isArray(fetched.second), "a file grant serves its bytes once");
  const secret = await invoke("plugin:fs|read_file", JSON.stringify({ path: join(home, ".aws", "credentials") }));
  check(secret.envelope?.ok === false, "reading the AWS credentials file is refused");
  const script = await invoke("plugin:shell|open", JSON.stringify({ path: "javascript:alert(1)" }));
  check(script.envelope?.ok === false, "opening a non-web link is refused");
  const outside = await invoke("plugin:opener|open_path", JSON.stringify({ path: "/etc" }));
  check(outside.envelope?.ok === false, "opening a folder outside the application's folders is refused");
  const unlisted = await invoke("plugin:fs|write_file", "{}");
  check(unlisted.envelope?.ok === false, "a plug-in command not offered is rejected");

  // Another origin cannot invoke: a message without the bridge's token is
  // refused, navigation away is refused, frames of other origins never load.
  const forged = await browser.executeAsync((done) => {
    window.webkit.messageHandlers.corvabel
      .postMessage("forged-token\nget_app_state\n{}")
      .then((reply) => done(`answered ${reply}`), (e) => done(`refused ${e}`));
  });
  check(forged.startsWith("refused"), "a call without the bridge's token is refused");
  await browser.execute((url) => {
    const frame = document.createElement("iframe");
    frame.src = `${url}/frame`;
    document.body.append(frame);
    window.location.href = `${url}/page`;
  }, foreignUrl);
  await sleep(1500);
  check((await browser.getUrl()).startsWith("corvabel://localhost/"), "navigation to another origin is refused");
  check(foreignHits === 0, "no page of another origin was loaded");
  const inline = await browser.execute(() => {
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true";
    document.body.append(s);
    return window.__inlineRan === true;
  });
  check(inline === false, "the content-security policy blocks inline scripts");

} catch (error) {
  failures.push(String(error?.stack ?? error));
  console.error(error);
  captureDisplay("corvabel-window-failure.png");
} finally {
  if (browser) await withTimeout(browser.deleteSession(), 10_000, "closing the session").catch(() => {});
  driver.kill();
  foreign.close();
  rmSync(root, { recursive: true, force: true });
}

if (failures.length > 0) {
  console.error(`${failures.length} check(s) failed`);
  process.exit(1);
}
console.log("all checks passed");
