// End-to-end test of the tab strip in the real window: `corvabel
// --automation` under the caller's X server (xvfb-run) through
// WebKitWebDriver, the real back end, and moto_server for every AWS call,
// boto3 (dynamo_peer.py) reading the same tables.
//
// Two profiles reach one account, so both list the same "orders" ARN; a
// second "orders" lives in us-west-2. A tab keeps the profile it was opened
// with when the other profile lists its table, and the table under the other
// profile opens as a tab of its own, whose reads and commits go with that
// profile; same-named tabs are told apart in the strip, each hovers with its
// profile and region, and the tab holding a staged change carries a mark
// (and names itself in the discard question). The strip is one stop of the
// Tab key: Delete closes the tab the keyboard is on, asking first when it
// holds a change; a tab the strip's menu holds is closed from the menu.
// When the page's web process is killed, the window says so and Enter on its
// "Reload page" loads the page again; WebKitWebDriver ends its session with
// the page's process, so that part is seen on the display (the notice's
// button drawn, then gone) and driven by XTest keys, and what the reloaded
// page kept (the tabs, the staged change) is read after a restart.
//
//   node e2e/tabs.e2e.mjs <path of corvabel> <artifact folder>

import { spawnSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { inflateSync } from "node:zlib";

import {
  checkList,
  displayCapturer,
  dynamoPeer,
  exitWithReport,
  freePort,
  isolatedEnv,
  leaveOnboarding,
  scriptArguments,
  settledCapturer,
  sleep,
  startMoto,
  startWebDriver,
  throwAwayUser,
  windowCommands,
  windowSession,
  withTimeout,
} from "./support.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const { appPath, artifactDir } = scriptArguments("tabs.e2e.mjs");
const { failures, check } = checkList();
const captureDisplay = displayCapturer(artifactDir);

const EAST = "us-east-1";
const WEST = "us-west-2";
const ORDERS = `arn:aws:dynamodb:${EAST}:123456789012:table/orders`;
const WEST_ORDERS = `arn:aws:dynamodb:${WEST}:123456789012:table/orders`;
// A table's tab is the table under one profile.
const tabIdOf = (profile, arn) => `table-${encodeURIComponent(profile)}-${arn}`;
const LOCAL_EAST = tabIdOf("local", ORDERS);
const LOCAL2_EAST = tabIdOf("local2", ORDERS);
const LOCAL_WEST = tabIdOf("local", WEST_ORDERS);

const { root } = throwAwayUser("corvabel-tabs-e2e-", {
  awsConfig: `[profile local]\nregion = ${EAST}\n[profile local2]\nregion = ${EAST}\n`,
  awsCredentials:
    "[local]\naws_access_key_id = AKIAE2EEXAMPLE0003\naws_secret_access_key = e2e-secret-not-real\n" +
    "[local2]\naws_access_key_id = AKIAE2EEXAMPLE0004\naws_secret_access_key = e2e-secret-not-real\n",
});
const moto = startMoto(root);
const east = dynamoPeer(moto.endpoint);
const west = dynamoPeer(moto.endpoint, WEST);
const env = isolatedEnv(root, { AWS_ENDPOINT_URL: moto.endpoint, AWS_EC2_METADATA_DISABLED: "true" });

let browser;
let driver;
let driverPort;
const LONG = 120_000;
const { waitFor, must, invoke, click, resolved } = windowCommands(() => browser, check, { interval: 200 });
const settledCapture = settledCapturer(() => browser, captureDisplay, 500);

const title = () => browser.execute(() => document.querySelector('[data-testid="title-bar"]')?.textContent ?? "");
const itemCount = () => browser.execute(() => document.querySelector('[aria-label="Item count"]')?.textContent ?? "");
const reviewLabel = () =>
  browser.execute(() => document.querySelector('[data-testid="table-tab"] [role="toolbar"] button[aria-label^="Review Changes"]')?.getAttribute("aria-label") ?? "");
// The strip's tabs as shown: id, accessible name, hover, mark, selection.
const strip = () =>
  browser.execute(() =>
    [...document.querySelectorAll('[data-testid="tab-strip"] [role="tab"]')].map((tab) => ({
      id: tab.getAttribute("data-tab-id"),
      label: tab.getAttribute("aria-label"),
      title: tab.getAttribute("title"),
      marked: tab.querySelector("[data-tab-work]") !== null,
      selected: tab.getAttribute("aria-selected") === "true",
    })),
  );
const tabCount = () => browser.execute(() => document.querySelector('[data-testid="tab-count"]')?.textContent ?? "");
const activeId = () => browser.execute(() => document.querySelector('[data-testid="tab-strip"] [role="tab"][aria-selected="true"]')?.getAttribute("data-tab-id") ?? null);
const focused = () =>
  browser.execute(() => {
    const element = document.activeElement;
    return {
      tab: element?.getAttribute("role") === "tab" ? element.getAttribute("data-tab-id") : null,
      close: element?.closest?.("[data-tab-close]") !== null && element?.closest?.("[data-tab-close]") !== undefined,
      inTabList: Boolean(element?.closest?.('[role="tablist"]')),
    };
  });
const dialogText = () => browser.execute(() => [...document.querySelectorAll('[role="dialog"]')].map((d) => d.textContent).join("\n"));
// The sidebar's table of one profile.
const sidebarTable = (profile, arn) => `//*[@data-testid="tables-section"]//li[button[normalize-space()="▾ ${profile}"]]//button[@data-table-arn="${arn}"]`;
// Opens the sidebar's groups of a profile and region, where closed.
const openGroups = (profile, region) =>
  must(
    () =>
      browser.execute(
        (p, r) => {
          const section = document.querySelector('[data-testid="tables-section"]');
          const group = [...(section?.querySelectorAll("li") ?? [])].find((li) => li.firstElementChild?.textContent?.slice(2) === p);
          const head = group?.firstElementChild;
          if (!head) return false;
          if (head.getAttribute("aria-expanded") !== "true") head.click();
          const region = [...group.querySelectorAll("li")].find((li) => li.firstElementChild?.textContent?.slice(2) === r)?.firstElementChild;
          if (region && region.getAttribute("aria-expanded") !== "true") region.click();
          return region?.getAttribute("aria-expanded") === "true";
        },
        profile,
        region,
      ),
    `the sidebar opens ${profile} and ${region}`,
  );
const waitResolved = () => must(resolved, "the window shows the resolved application state", LONG);

// The processes under `ancestor` (the driver, which started the window),
// by name: pid to [parent, name].
function processesUnder(ancestor) {
  const parents = new Map();
  const names = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      names.set(Number(entry), stat.slice(stat.indexOf("(") + 1, close));
      parents.set(Number(entry), Number(stat.slice(close + 2).split(" ")[1]));
    } catch {
      // Gone meanwhile.
    }
  }
  const descends = (pid) => {
    for (let at = parents.get(pid); at !== undefined && at > 1; at = parents.get(at)) if (at === ancestor) return true;
    return false;
  };
  return [...names].filter(([pid]) => descends(pid));
}
const webProcesses = (ancestor) => processesUnder(ancestor).filter(([, name]) => name.startsWith("WebKitWebProces")).map(([pid]) => pid);
const windowProcess = (ancestor) => processesUnder(ancestor).find(([, name]) => name === "corvabel")?.[0] ?? null;

// The notice's button as the display draws it.
const NOTICE_BUTTON = [0x03, 0x69, 0xa1];
const captureDisplayTo = (path) => spawnSync("python3", [join(here, "capture_screen.py"), path], { stdio: "inherit" }).status === 0;
// How many pixels of the display's PNG (as capture_screen.py writes it: one
// IDAT of RGB rows, each after filter byte 0) are of the colour `rgb`.
function colourCount(path, [r, g, b]) {
  const png = readFileSync(path);
  let width = 0;
  let height = 0;
  const data = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    const kind = png.toString("ascii", at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (kind === "IHDR") [width, height] = [body.readUInt32BE(0), body.readUInt32BE(4)];
    if (kind === "IDAT") data.push(body);
    at += 12 + length;
  }
  const rows = inflateSync(Buffer.concat(data));
  let count = 0;
  for (let y = 0; y < height; y++) {
    for (let x = 0, i = y * (1 + width * 3) + 1; x < width; x++, i += 3) if (rows[i] === r && rows[i + 1] === g && rows[i + 2] === b) count++;
  }
  return count;
}
async function waitForDisplay(done, ms) {
  for (const end = Date.now() + ms; Date.now() < end && !done(); ) await sleep(500);
}

try {
  east("create", "orders");
  east("seed-plain", "orders", "6");
  west("create", "orders");
  west("seed-plain", "orders", "3");

  driverPort = await freePort();
  driver = await startWebDriver(driverPort, env);
  browser = await windowSession(driverPort, appPath);
  await waitResolved();
  await leaveOnboarding(browser, LONG);

  // ---- a tab keeps its profile; the other profile's table is a tab of its own --
  check((await invoke("get_dynamo_table_list", { profileName: "local", region: EAST })).ok === true, "profile local lists its tables");
  await openGroups("local", EAST);
  await click(sidebarTable("local", ORDERS));
  await must(async () => (await itemCount()) === "6 items", "orders opens under local with its 6 items", LONG);
  // A change staged on the tab, as the tab keeps it.
  const change = {
    operationType: "Update",
    originalData: { pk: "p1", sk: 1, note: "item 1" },
    updatedData: { pk: "p1", sk: 1, note: "staged under local" },
    tableArn: ORDERS,
    profileName: "local",
    schema: { pk: { name: "pk", kind: "S" }, sk: { name: "sk", kind: "N" }, indexes: [], region: EAST },
  };
  await browser.execute(
    (id, staged) => {
      const tabs = JSON.parse(localStorage.getItem("corvabel:tabs") ?? "[]");
      for (const tab of tabs) if (tab.id === id) tab.stagedUpdates = { '["p1",{"n":"1"}]': staged };
      localStorage.setItem("corvabel:tabs", JSON.stringify(tabs));
    },
    LOCAL_EAST,
    change,
  );
  await browser.refresh();
  await waitResolved();
  await must(async () => (await reviewLabel()) === "Review Changes (1)", "the local tab holds its staged change", LONG);

  check((await invoke("get_dynamo_table_list", { profileName: "local2", region: EAST })).ok === true, "profile local2 lists the same table");
  await waitFor(async () => (await title()).includes("local : us-east-1 : orders"), "listing it under local2 leaves the tab's header at local : us-east-1 : orders");
  check((await reviewLabel()) === "Review Changes (1)", "and its staged change where it was");
  await openGroups("local2", EAST);
  await click(sidebarTable("local2", ORDERS));
  await must(async () => (await activeId()) === LOCAL2_EAST, "orders under local2 opens as a tab of its own");
  await must(async () => (await itemCount()) === "6 items", "which reads the table's 6 items", LONG);
  check((await title()).includes("local2 : us-east-1 : orders") && (await reviewLabel()) === "Review Changes", "its header names local2, with nothing staged");
  check((await tabCount()) === "2 tabs", "the strip holds both tabs");

  // ---- same-named tabs told apart, hover, mark, the discard question ----------
  check((await invoke("get_dynamo_table_list", { profileName: "local", region: WEST })).ok === true, "profile local lists us-west-2");
  await openGroups("local", WEST);
  await click(sidebarTable("local", WEST_ORDERS));
  await must(async () => (await activeId()) === LOCAL_WEST, "orders of us-west-2 opens as a third tab");
  await must(async () => (await itemCount()) === "3 items", "with its 3 items", LONG);
  {
    const tabs = await strip();
    const byId = new Map(tabs.map((tab) => [tab.id, tab]));
    const labels = tabs.map((tab) => tab.label);
    check(new Set(labels.map((label) => label.split(",")[0])).size === 3, `the three orders tabs read apart (${labels.join(" | ")})`);
    check(byId.get(LOCAL_WEST)?.label === "orders · us-west-2 · local", `the us-west-2 tab names its region (${byId.get(LOCAL_WEST)?.label})`);
    check(byId.get(LOCAL2_EAST)?.title?.includes("local2 · us-east-1") === true, `hovering the local2 tab names its profile and region (${byId.get(LOCAL2_EAST)?.title})`);
    check(byId.get(LOCAL_WEST)?.title?.includes("local · us-west-2") === true, "hovering the us-west-2 tab names its profile and region");
    check(byId.get(LOCAL_EAST)?.marked === true && byId.get(LOCAL_EAST)?.label?.endsWith(", 1 staged change") === true, "the tab with the staged change carries the mark");
    check(byId.get(LOCAL2_EAST)?.marked === false && byId.get(LOCAL_WEST)?.marked === false, "the others carry none");
  }
  await settledCapture("corvabel-tabs-told-apart.png");
  await click(`//*[@role="tab" and @data-tab-id="${LOCAL_EAST}"]/button[@data-tab-close]`);
  await must(
    async () => (await dialogText()).includes("local : us-east-1 : orders has 1 change that has not been committed."),
    "closing it asks, naming the tab's profile, region and table",
  );
  await click('//*[@role="dialog"]//button[normalize-space()="Keep Editing"]');
  await must(async () => (await strip()).some((tab) => tab.id === LOCAL_EAST), '"Keep Editing" keeps the tab');

  // ---- the keyboard: one stop, Delete closes, asking first --------------------
  await click(`//*[@role="tab" and @data-tab-id="${LOCAL2_EAST}"]/button[1]`);
  await must(async () => (await activeId()) === LOCAL2_EAST, "the middle tab is chosen by a click");
  await browser.execute(() => document.querySelector('[data-testid="tab-strip"] [role="tab"][aria-selected="true"]')?.focus());
  await browser.keys(["Shift", "Tab"]);
  await browser.keys(["Shift"]);
  check(!(await focused()).inTabList, "Shift+Tab leaves the strip");
  await browser.keys(["Tab"]);
  {
    const at = await focused();
    check(at.tab === LOCAL2_EAST && !at.close, `Tab comes back to the active tab, not a close button (${JSON.stringify(at)})`);
  }
  await browser.keys(["Tab"]);
  {
    const at = await focused();
    check(!at.inTabList && !at.close, `the next Tab leaves the strip's tabs (${JSON.stringify(at)})`);
  }
  await browser.keys(["Shift", "Tab"]);
  await browser.keys(["Shift"]);
  await browser.keys(["ArrowRight"]);
  await must(async () => (await focused()).tab === LOCAL_WEST, "ArrowRight moves to the us-west-2 tab");
  await browser.keys(["Delete"]);
  await must(async () => !(await strip()).some((tab) => tab.id === LOCAL_WEST), "Delete closes the tab the keyboard is on");
  await must(async () => (await focused()).tab !== null, "the keyboard stays on a tab of the strip");
  await browser.keys(["Home"]);
  await must(async () => (await focused()).tab === LOCAL_EAST, "Home moves to the first tab");
  await browser.keys(["Delete"]);
  await must(async () => (await dialogText()).includes("Discard staged changes?"), "Delete on the tab with a staged change asks what a click asks");
  await browser.keys(["Escape"]);
  await must(async () => (await dialogText()) === "", "Escape answers the question");
  check((await strip()).some((tab) => tab.id === LOCAL_EAST), "and the tab stays open");

  // ---- a tab of the strip's menu closes from the menu ---------------------------
  {
    const { width, height } = await browser.getWindowRect();
    await browser.execute(() => {
      const tabs = JSON.parse(localStorage.getItem("corvabel:tabs") ?? "[]");
      for (let i = 1; i <= 10; i++) {
        const arn = `arn:aws:dynamodb:us-east-1:123456789012:table/events-2024-archive-${i}`;
        tabs.push({ id: `table-local-${arn}`, type: "table", label: `events-2024-archive-${i}`, path: `/tabs/profiles/local/tables/${encodeURIComponent(arn)}`, profile: "local", tableArn: arn });
      }
      localStorage.setItem("corvabel:tabs", JSON.stringify(tabs));
    });
    await browser.refresh();
    await waitResolved();
    await browser.setWindowRect(null, null, 1024, 700);
    await must(async () => (await tabCount()) === "12 tabs" && (await browser.execute(() => document.querySelector('[aria-label^="More tabs ("]:not([aria-hidden])') !== null)), "at 1024×700 twelve tabs leave some to the menu");
    const activeBefore = await activeId();
    check((await strip()).every((tab) => (tab.title ?? "").split("\n")[0] === tab.label.split(",")[0] && tab.title.includes("local")), "every shown tab hovers with its whole name and profile");
    await click('//button[starts-with(@aria-label, "More tabs (")]');
    await must(() => browser.execute(() => document.querySelector('[role="menu"] [role="menuitem"]') !== null), "the menu opens");
    const item = await browser.execute(() => {
      const entry = document.querySelector('[role="menu"] [role="menuitem"]');
      return { id: entry.getAttribute("data-tab-id"), title: entry.getAttribute("title") };
    });
    check(item.title?.includes("events-2024-archive") && item.title.includes("local · us-east-1"), `a menu entry hovers with its whole name and profile (${item.title})`);
    await settledCapture("corvabel-tabs-menu-1024x700.png");
    await click(`//*[@role="menu"]//*[@role="menuitem" and @data-tab-id="${item.id}"]//button[@data-tab-close]`);
    await must(async () => (await tabCount()) === "11 tabs", "its close button closes the menu's tab");
    check(!(await browser.execute((id) => JSON.parse(localStorage.getItem("corvabel:tabs")).some((t) => t.id === id), item.id)), "the closed tab left the list");
    check((await activeId()) === activeBefore, "and chose no other tab");
    await browser.keys(["Escape"]);
    await browser.setWindowRect(null, null, width, height);
  }

  // ---- the page's web process ends ------------------------------------------------
  await click(`//*[@role="tab" and @data-tab-id="${LOCAL_EAST}"]/button[1]`);
  await must(async () => (await reviewLabel()) === "Review Changes (1)", "the local tab is shown with its change");
  const beforeCrash = { count: await tabCount(), active: await activeId(), path: new URL(await browser.getUrl()).pathname };
  const app = windowProcess(driver.pid);
  const killed = webProcesses(driver.pid);
  check(app !== null && killed.length > 0, `the window (${app}) and its web process (${killed.join(", ")}) are found`);
  for (const pid of killed) process.kill(pid, "SIGKILL");
  // WebKitWebDriver ends its session when the page's process ends: from here
  // the window is seen on the display and driven by keys, as a user would.
  const shot = join(root, "display.png");
  const noticeDrawn = () => captureDisplayTo(shot) && colourCount(shot, NOTICE_BUTTON) > 1000;
  await waitForDisplay(noticeDrawn, 30_000);
  check(noticeDrawn(), "the window shows the notice that its page stopped working, with its Reload page button");
  captureDisplay("corvabel-tabs-page-stopped.png");
  check(existsSync(`/proc/${app}`), "the application keeps running");
  // The notice's button holds the focus: Enter presses it.
  check(spawnSync("python3", [join(here, "press_keys.py"), "Return"], { stdio: "inherit" }).status === 0, "Enter is pressed on the display");
  await waitForDisplay(() => !noticeDrawn(), 60_000);
  check(!noticeDrawn() && existsSync(`/proc/${app}`), "Reload page loads the page again in the notice's place");
  await sleep(3000);
  captureDisplay("corvabel-tabs-page-reloaded.png");
  // What the reloaded page holds, seen through a new session: the window is
  // closed as its close button closes it, and opened again.
  // (The driver still counts the session it ended.)
  await withTimeout(browser.deleteSession(), 30_000, "closing the ended session").catch(() => {});
  if (existsSync(`/proc/${app}`)) spawnSync("python3", [join(here, "close_window.py")], { stdio: "inherit" });
  await waitForDisplay(() => !existsSync(`/proc/${app}`), 60_000);
  check(!existsSync(`/proc/${app}`), "the reloaded window closes");
  browser = await windowSession(driverPort, appPath);
  await waitResolved();
  await must(async () => (await tabCount()) === beforeCrash.count, `the tabs are all back (${beforeCrash.count})`, LONG);
  check((await activeId()) === beforeCrash.active && new URL(await browser.getUrl()).pathname === beforeCrash.path, "with the same tab active at its path");
  await must(async () => (await reviewLabel()) === "Review Changes (1)", "and its staged change", LONG);
  check((await strip()).find((tab) => tab.id === LOCAL_EAST)?.marked === true, "which the strip still marks");

  // ---- the staged change is written with the tab's own profile ------------------
  await browser.execute(() => {
    window.__e2eCalls = [];
    window.__CORVABEL_IPC__.addEventSink((name, text) => {
      if (name !== "aws-call-finished" && name !== "aws-call-failed") return;
      const record = JSON.parse(text)?.record;
      if (record) window.__e2eCalls.push(record);
    });
  });
  await click('//*[@data-testid="table-tab"]//button[starts-with(normalize-space(), "Review Changes")]');
  await click('//*[@role="dialog" and @aria-label="Review Changes"]//button[normalize-space()="Commit Changes"]');
  await must(() => east("get", "orders", "p1", "1")?.note?.S === "staged under local", "boto3 reads the committed change", LONG);
  const writes = await browser.execute(() => window.__e2eCalls.filter((r) => r.operation === "TransactWriteItems"));
  check(writes.length > 0 && writes.every((r) => r.profile === "local"), `the commit went out with the tab's profile local (${JSON.stringify(writes.map((r) => r.profile))})`);
} catch (error) {
  failures.push(String(error?.stack ?? error));
  console.error(error);
  if (browser) captureDisplay("corvabel-tabs-failure.png");
} finally {
  if (browser) await browser.deleteSession().catch(() => {});
  driver?.kill();
  moto.stop();
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

exitWithReport(failures);
