// End-to-end test of the real window: runs `corvabel --automation` under the
// caller's X server (xvfb-run) through WebKitWebDriver, with a throw-away
// home, configuration, data folder and AWS files.
//
//   node e2e/window.e2e.mjs <path of corvabel> <artifact folder>
//
// Exits 0 when every check passed; leaves a screenshot of the window in the
// artifact folder either way.

import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { checkList, displayCapturer, exitWithReport, freePort, isolatedEnv, scriptArguments, settledCapturer, sleep, throwAwayUser, waitForPort, windowSession, withTimeout } from "./support.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const { appPath, artifactDir } = scriptArguments("window.e2e.mjs");

const { failures, check } = checkList();
const captureDisplay = displayCapturer(artifactDir);


// A throw-away user: home with Downloads, XDG folders, data folder, AWS files.
const { root, home, dataDir } = throwAwayUser("corvabel-e2e-", {
  awsConfig: "[profile e2e-dev]\nregion = us-east-1\n",
  awsCredentials: "[e2e-dev]\naws_access_key_id = AKIAE2EEXAMPLE0000\naws_secret_access_key = e2e-secret-not-real\n",
});
const resultDir = join(dataDir, "athena-queries", "q-1");
mkdirSync(resultDir, { recursive: true });
const resultBytes = Buffer.from([0x41, 0x52, 0x52, 0x4f, 0x57, 0x31, 0x00, 0xff, 0x10]);
writeFileSync(join(resultDir, "result.arrow"), resultBytes);

// The update server of the test endpoint table: no newer version until the
// test offers one, then 2.3.0 signed with a throw-away key.
const signer = join(here, "..", "..", "platform", "updater", "tests", "minisign_sign.py");
const keyDir = join(root, "keys");
mkdirSync(keyDir, { recursive: true });
spawnSync("python3", [signer, "keygen", keyDir, "main"], { stdio: "inherit" });
const updatePayload = "the next corvabel program";
writeFileSync(join(keyDir, "payload"), updatePayload);
const updateSignature = spawnSync("python3", [signer, "sign", keyDir, "main", join(keyDir, "payload")], { encoding: "utf8" })
  .stdout.trim();
let offeredVersion = "2.2.0";
const updateServer = http.createServer((request, response) => {
  if (request.url.startsWith("/download")) {
    response.setHeader("content-length", String(Buffer.byteLength(updatePayload)));
    response.end(updatePayload);
    return;
  }
  response.setHeader("content-type", "application/json");
  response.end(JSON.stringify({ version: offeredVersion, url: `${updateUrl}/download`, signature: updateSignature }));
});
await new Promise((resolve) => updateServer.listen(0, "127.0.0.1", resolve));
const updateUrl = `http://127.0.0.1:${updateServer.address().port}`;

const env = isolatedEnv(root, {
  CORVABEL_TEST_ENDPOINTS: JSON.stringify({ update: updateUrl }),
  CORVABEL_TEST_UPDATE_PUBKEY: readFileSync(join(keyDir, "main.pub"), "utf8"),
  CORVABEL_TEST_UPDATE_TARGET: join(root, "installed-program"),
  // Nothing this test starts may reach a real AWS endpoint: every call goes to
  // a closed local port and fails at once.
  AWS_ENDPOINT_URL: "http://127.0.0.1:9",
});

// Another origin, to prove it cannot reach the application.
let foreignHits = 0;
const foreign = http.createServer((request, response) => {
  foreignHits += 1;
  response.setHeader("content-type", "text/html");
  response.end(
    "<script>fetch('corvabel://localhost/__ipc/invoke/a/0', { method: 'POST', body: 'x\\nget_app_state\\n{}' })" +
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
const startSession = () => windowSession(driverPort, appPath);

// The page loads from the application's own scheme and reads the state.
async function waitResolved(session) {
  await session.waitUntil(
    async () => (await session.execute(() => document.querySelector("[data-state-status]")?.getAttribute("data-state-status") ?? "")) === "resolved",
    { timeout: 60_000, timeoutMsg: "the window never showed the resolved application state" },
  );
}

async function openSession() {
  const session = await startSession();
  await waitResolved(session);
  return session;
}

const pageText = () => browser.execute(() => document.body.innerText);
const tabCount = () => browser.execute(() => document.querySelector('[data-testid="tab-count"]')?.textContent ?? "");
const stored = (key) => browser.execute((k) => JSON.parse(localStorage.getItem(k) ?? "null"), key);
const waitText = (text, what) =>
  browser
    .waitUntil(async () => (await pageText()).includes(text), { timeout: 30_000 })
    .then(() => true, () => false)
    .then((seen) => check(seen, what));
const settledCapture = settledCapturer(() => browser, captureDisplay, 800);
const clickButton = (label) =>
  browser.execute((text) => {
    const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
    button?.click();
    return button !== undefined;
  }, label);

const byLabel = (label) => browser.$(`[aria-label="${label}"]`);
const exists = (selector) => browser.execute((sel) => document.querySelector(sel) !== null, selector);
const textOf = (selector) => browser.execute((sel) => document.querySelector(sel)?.textContent ?? "", selector);
const waitFor = (predicate, what) =>
  browser
    .waitUntil(predicate, { timeout: 30_000 })
    .then(() => true, () => false)
    .then((seen) => check(seen, what));
const paletteOpen = () => exists('[cmdk-input]');
// Keys go to the focused element: type only once the dialog took the focus
// (it moves it there after it is drawn).
const focusIn = (selector) =>
  browser.execute((sel) => Boolean(document.activeElement?.closest(sel)), selector);
// A menu blocks the rest of the page until it has closed.
const menuClosed = () =>
  browser.execute(() => document.querySelector('[role="menu"]') === null && getComputedStyle(document.body).pointerEvents !== "none");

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
  await waitForPort(driverPort, 30_000);
  browser = await openSession();
  check((await browser.getUrl()).startsWith("corvabel://localhost/"), "the page is served by the corvabel scheme");
  check((await browser.getTitle()) === "corvabel", "the page title is corvabel");
  // A first start without anything found opens the onboarding; skipping it
  // shows the workspace and keeps it from opening by itself again.
  await waitText("What do you want to open first?", "a first start opens the onboarding");
  check((await browser.getUrl()).endsWith("/onboarding"), "the onboarding replaces the root path");
  check(await clickButton("Skip for now"), "the onboarding offers Skip for now");
  await waitFor(async () => (await exists('[data-testid="home"]')) && (await browser.getUrl()).endsWith("/"), "skipping shows the home screen");
  check((await stored("corvabel:onboarding"))?.autoOpen === false, "skipping stores that the onboarding does not open by itself");
  const display = await browser.execute(() => getComputedStyle(document.querySelector("main")).display);
  check(display === "flex", "the style sheet applies to the first screen");
  const home = await pageText();
  check(home.includes("Welcome to Corvabel") && home.includes("Start by setting up DynamoDB, Aurora DSQL or Athena"),
    "the home screen greets a user without databases");
  // The screenshot shows the window as painted on the display, once the
  // fonts are in and a few frames were drawn.
  await browser.executeAsync((done) => {
    document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  });
  await sleep(1000);
  check(captureDisplay("corvabel-window.png"), "a screenshot of the window is saved");


  // The layout shell: title bar, palette, theme, shortcuts, sidebar.
  const title = await textOf('[data-testid="title-bar"]');
  check(title.includes("Corvabel") && title.includes("No table selected"), "the title bar reads Corvabel and No table selected");
  await (await byLabel("Athena")).click();
  await waitText("No Athena tables discovered.", "the Athena section reports no tables");
  await browser.keys(["Control", "k"]);
  await waitFor(async () => (await paletteOpen()) && (await focusIn("[cmdk-input]")), "Ctrl+K opens the palette");
  const placeholder = await browser.execute(() => document.querySelector("[cmdk-input]")?.getAttribute("placeholder"));
  check(placeholder === "Search tables, SQL sources, requests or type a command…", "the palette's placeholder");
  const actions = await textOf("[cmdk-list]");
  check(actions.includes("Actions") && actions.includes("Manage AWS profiles"), "Manage AWS profiles is listed under Actions");
  await browser.keys("qwxzzvqq");
  await waitText("No results found", "a nonsense query finds nothing");
  await browser.keys(["Control", "k"]);
  await waitFor(async () => !(await paletteOpen()), "Ctrl+K closes the palette");
  await (await byLabel("Toggle theme")).click();
  await (await browser.$('//*[@role="menuitem" and normalize-space()="Dark"]')).click();
  await waitFor(async () => await browser.execute(() => document.documentElement.classList.contains("dark")), "Dark puts class dark on the page");
  await waitFor(menuClosed, "the theme menu closes");
  check((await browser.execute(() => localStorage.getItem("ui-theme"))) === "dark", "Dark is stored as dark");
  check(await settledCapture("corvabel-dark.png"), "a screenshot of the dark theme is saved");
  await (await byLabel("Toggle theme")).click();
  await (await browser.$('//*[@role="menuitem" and normalize-space()="System"]')).click();
  await waitFor(async () => (await browser.execute(() => localStorage.getItem("ui-theme"))) === "system", "System is stored as system");
  await waitFor(menuClosed, "the theme menu closes again");
  check(await settledCapture("corvabel-light.png"), "a screenshot of the light theme is saved");
  await (await byLabel("Open shortcuts")).click();
  await waitText("Keyboard shortcuts", "Open shortcuts shows the shortcut reference");
  await waitFor(() => focusIn('[role="dialog"]'), "the shortcut reference takes the focus");
  await browser.keys(["Escape"]);
  await waitFor(async () => !(await pageText()).includes("Keyboard shortcuts"), "the shortcut reference closes");
  await browser.keys(["Control", "b"]);
  await waitFor(async () => !(await exists('[data-testid="sidebar"]')), "Ctrl+B hides the sidebar");
  await browser.keys(["Control", "b"]);
  await waitFor(() => exists('[data-testid="sidebar"]'), "Ctrl+B shows the sidebar again");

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
      { timeout: 30_000 },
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
  // A part of a file: its head, then the rest from where the head ended.
  const readPart = async (range) => {
    const part = await invoke("plugin:fs|read_file", JSON.stringify({ path: join(resultDir, "result.arrow"), ...range }));
    if (part.envelope?.ok === false) return "refused";
    return browser.executeAsync((url, done) => {
      fetch(url).then((r) => r.arrayBuffer()).then((b) => done(Array.from(new Uint8Array(b))), (e) => done(`error: ${e}`));
    }, String(part.envelope?.value));
  };
  const head = await readPart({ offset: 0, length: 5 });
  const rest = await readPart({ offset: 5 });
  check(JSON.stringify([...head, ...rest]) === JSON.stringify(Array.from(resultBytes)), "a file is read as its head and then its rest");
  check((await readPart({ offset: -1 })) === "refused" && (await readPart({ length: "5" })) === "refused", "a part named other than in whole bytes is refused");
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
    fetch("corvabel://localhost/__ipc/invoke/forged/0", { method: "POST", body: "forged-token\nget_app_state\n{}" })
      .then((r) => r.text().then((text) => done(r.ok ? `answered ${text}` : `refused ${text}`)), (e) => done(`refused ${e}`));
  });
  check(forged.startsWith("refused"), "a call without the bridge's token is refused");
  // Calls made one after another without waiting run in the order they were
  // made: each listen is numbered when it runs.
  const numbered = await browser.executeAsync((done) => {
    const calls = Array.from({ length: 40 }, () =>
      window.__CORVABEL_IPC__.invoke("plugin:event|listen", '{"event":"e2e_order"}').then((t) => JSON.parse(t).value));
    Promise.all(calls).then(done, (e) => done(String(e)));
  });
  check(Array.isArray(numbered) && numbered.every((id, i) => i === 0 || id > numbered[i - 1]), "calls run in the order they were made");
  // A large argument crosses whole: the command sees all of it (and its name
  // is refused only after the arguments were read as JSON).
  const large = await browser.executeAsync((done) => {
    const text = JSON.stringify({ blob: "é".repeat(8 << 20) });
    // The envelope's text, not its object: the driver takes a returned "error" for its own.
    window.__CORVABEL_IPC__.invoke("no_such_command", text).then(done, (e) => done(`refused ${e}`));
  });
  const largeReply = JSON.parse(large);
  check(largeReply.ok === false && String(largeReply.error).includes("not found"), "a call with a 16 MiB argument is read whole");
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

  // A tab list stored by the first layout: migrated at the next start.
  const tableTab = {
    id: "arn:aws:dynamodb:us-east-1:000000000000:table/Orders",
    type: "table",
    label: "Orders",
    path: "/tabs/profiles/e2e-dev/tables/arn%3Aaws%3Adynamodb%3Aus-east-1%3A000000000000%3Atable%2FOrders",
    profile: "e2e-dev",
    tableArn: "arn:aws:dynamodb:us-east-1:000000000000:table/Orders",
  };
  const sqlTab = { id: "sql-snap1", type: "sql", label: "Orders snapshot", path: "/tabs/query/dynamo-snapshot/snap1", profile: "local", outputFormat: "parquet" };
  const requestTab = { id: "request-x-r", type: "request", label: "r", path: "/requests/x/r", profile: "default" };
  await browser.url("corvabel://localhost/");
  await waitResolved(browser);
  await browser.execute((tabs) => {
    localStorage.removeItem("versions");
    localStorage.setItem("corvabel:tabs", JSON.stringify(tabs));
    localStorage.setItem("corvabel:activeTab", JSON.stringify("sql-snap1"));
  }, [tableTab, sqlTab, requestTab]);
  await browser.refresh();
  await waitResolved(browser);
  await browser.waitUntil(async () => (await tabCount()) === "2 tabs", { timeout: 30_000 }).catch(() => {});
  check((await tabCount()) === "2 tabs", "the strip reads 2 tabs after the migration");
  const migratedTabs = (await stored("corvabel:tabs")) ?? [];
  // The table tab stored under its ARN alone comes back as that table under its profile.
  const tableTabId = `table-e2e-dev-${tableTab.tableArn}`;
  check(JSON.stringify(migratedTabs.map((t) => t.id)) === JSON.stringify([tableTabId, "sql-dynamo-snapshot-snap1"]),
    "request tabs are gone, the table tab names its profile and the sql tab has its canonical id");
  check(migratedTabs[1]?.artifactFormat === "parquet", "outputFormat moved to artifactFormat");
  const versions = await stored("versions");
  check(versions?.["corvabel:tabs"] === 5 && versions?.["corvabel:activeTab"] === 5, "versions are at 5");
  check((await stored("corvabel:activeTab")) === "sql-dynamo-snapshot-snap1", "the active tab keeps its place");
  check(new URL(await browser.getUrl()).pathname === sqlTab.path, "the page is at the active tab's path");
  check(await settledCapture("corvabel-tabs.png"), "a screenshot of the tabs is saved");

  // A reload at the tab's path comes back to the same tabs.
  await browser.refresh();
  await waitResolved(browser);
  check((await tabCount()) === "2 tabs" && new URL(await browser.getUrl()).pathname === sqlTab.path,
    "a reload at the tab's path keeps the tabs");

  // A screen that throws shows the error screen; Try again restores the tabs.
  const hooked = await browser.execute(() => {
    if (!window.__CORVABEL_TEST__) return false;
    window.__CORVABEL_TEST__.crashNextRender();
    return true;
  });
  check(hooked, "the automation page hook exists");
  await waitText("Something went wrong", "a crash shows the error screen");
  check(await settledCapture("corvabel-error-screen.png"), "a screenshot of the error screen is saved");
  await clickButton("Try again");
  await browser.waitUntil(async () => (await tabCount()) === "2 tabs", { timeout: 30_000 }).catch(() => {});
  check((await tabCount()) === "2 tabs", "Try again brings the tabs back");


  // With a table tab active the dock opens the inspector and the logs.
  const switched = await browser.execute((id) => {
    const button = [...document.querySelectorAll("[data-tab-id]")].find((t) => t.getAttribute("data-tab-id") === id)?.querySelector("button");
    button?.click();
    return button !== undefined;
  }, tableTabId);
  check(switched, "the table tab is chosen in the strip");
  await waitFor(
    async () => (await textOf('[data-testid="dock-right"]')).includes("Inspector") && (await textOf('[data-testid="dock-bottom"]')).includes("Logs"),
    "a table tab shows Inspector on the right and Logs at the bottom",
  );
  check((await exists('[aria-label="Close right dock"]')) && (await exists('[aria-label="Close bottom dock"]')), "each drawer has its close button");
  const bottomHeight = () =>
    browser.execute(() => document.querySelector('[data-testid="dock-bottom"]')?.getBoundingClientRect().height ?? 0);
  await (await byLabel("Close bottom dock")).click();
  await waitFor(async () => (await bottomHeight()) === 0, "Close bottom dock closes the bottom drawer");
  await (await browser.$('[data-testid="dock-strip-bottom"] [aria-label="Logs"]')).click();
  await waitFor(async () => (await bottomHeight()) > 50, "the strip's Logs button opens it again");
  // Dragged shut and dragged open by its separator, as a user does.
  const bottomSeparator = () =>
    browser.execute(() => {
      const separator = [...document.querySelectorAll('[role="separator"]')]
        .map((element) => element.getBoundingClientRect())
        .filter((rect) => rect.width > rect.height)
        .sort((a, b) => b.top - a.top)[0];
      return separator
        ? { x: Math.round(separator.left + separator.width / 2), y: Math.floor(separator.top + separator.height / 2), bottom: window.innerHeight - 1 }
        : null;
    });
  const drag = async (to) => {
    const at = await bottomSeparator();
    if (!at) return;
    const y = Math.max(1, Math.min(at.bottom, to(at)));
    await browser.action("pointer").move({ x: at.x, y: at.y }).down().move({ x: at.x, y, duration: 300 }).up().perform();
  };
  // A loaded machine can lose a gesture's moves: a drawer the drag left as
  // it was is dragged again, as a user would.
  await waitFor(async () => {
    if ((await bottomHeight()) !== 0) await drag((at) => at.bottom);
    return (await bottomHeight()) === 0;
  }, "dragging the bottom drawer shut closes it");
  await waitFor(async () => {
    if ((await bottomHeight()) <= 50) await drag((at) => at.y - 400);
    return (await bottomHeight()) > 50 && (await textOf('[data-testid="dock-bottom"]')).includes("Logs");
  }, "dragging it open opens it with its tool");

  // Performance: the first frame with the resolved state, from navigation start.
  const firstFrame = await browser.execute(() => performance.getEntriesByName("corvabel:first-frame")[0]?.startTime ?? -1);
  console.log(`first frame with the resolved state: ${Math.round(firstFrame)} ms after navigation start`);

  // A restart: the window's local storage survives the process.
  // The driver holds one session at a time: the next starts once this one is
  // gone (closing the window may answer "no such window": it is gone too).
  await withTimeout(browser.deleteSession(), 60_000, "closing the session").catch(() => {});
  const started = Date.now();
  browser = await openSession();
  console.log(`restart to resolved state: ${Date.now() - started} ms`);
  await browser.waitUntil(async () => (await tabCount()) === "2 tabs", { timeout: 30_000 }).catch(() => {});
  check((await tabCount()) === "2 tabs", "the tabs survive a restart");

  // An update on offer: the dialog downloads it and is ready to install.
  offeredVersion = "2.3.0";
  await browser.refresh();
  await waitResolved(browser);
  await waitText("Update Available", "an offered 2.3.0 opens the update dialog");
  check((await pageText()).includes("Version 2.3.0 is available."), "the dialog names the version");
  check(await settledCapture("corvabel-update-offer.png"), "a screenshot of the update offer is saved");
  await clickButton("Download Now");
  await waitText("Update Ready to Install", "the download ends ready to install");
  check(await settledCapture("corvabel-update-ready.png"), "a screenshot of the finished download is saved");

} catch (error) {
  failures.push(String(error?.stack ?? error));
  console.error(error);
  captureDisplay("corvabel-window-failure.png");
} finally {
  if (browser) await withTimeout(browser.deleteSession(), 10_000, "closing the session").catch(() => {});
  driver.kill();
  foreign.close();
  updateServer.close();
  // The window may still be writing its store as it exits: a removal racing
  // it retries instead of failing a run whose checks all passed.
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

exitWithReport(failures);
