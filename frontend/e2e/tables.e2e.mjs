// End-to-end test of the DynamoDB table tab in the real window: `corvabel
// --automation` under the caller's X server (xvfb-run) through
// WebKitWebDriver, the real back end, and moto_server for every AWS call,
// with boto3 (dynamo_peer.py) as the second reader of the same tables.
//
// "orders" holds 1,200 items of about 2 KB (moto answers a Scan in 1 MB
// pages: 482, 482 and 236 items), each with a 38-digit `big` and `n53` =
// 9007199254740993 + 2·sk, numbers a double cannot hold. The table is
// discovered as the app does it and opened from the sidebar; scrolling the
// grid reads all three pages under one parent id; the JSON view and a CSV
// download of the page keep every digit; a Query equals boto3's; cell edits
// are reviewed and committed and boto3 reads them back; on a small table a
// key change to a taken key is refused by DynamoDB and one to a free key
// moves the item; right after "Discard Changes" an edit goes to its own item
// and a pointer click selects the row clicked; closing a tab or "Clear All"
// with a staged change asks first, and "Review Changes" with its count stays
// on the toolbar at 1024×700 and 1400×900, its review's actions in view with
// the logs open. A query without the selected item empties
// the inspector. In the inspector, "Zürich"
// typed at 10 ms a key is committed as typed, and an edit after the commit
// changes only its attribute; a set and a list element edited in cells keep
// their types and digits; an item with a 38-digit decimal key is deleted.
// The row menu's "Query with
// pk and sk" from row 150 of the scrolled grid shows the query's row; toolbar
// buttons look disabled and pressed, and at 1024×700 and 1600×1000 each
// control shows whole or sits in the "More" menu and takes a click at its
// centre; with twelve tabs open at 1024×700 and 1400×900 a click at a tab's
// centre selects it and every tab is reached from the strip's menu and by
// the arrow keys; WebDriver screenshots answer (one of
// the small table, corvabel-tables-table-tab.png, is what the README's
// picture is updated from by hand), also of an error toast and of the dark
// theme's JSON view and grid search.
//
//   node e2e/tables.e2e.mjs <path of corvabel> <artifact folder>

import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";

import {
  captureInBothThemes,
  checkList,
  displayCapturer,
  dynamoPeer,
  exitWithReport,
  freePort,
  isolatedEnv,
  leaveOnboarding,
  scriptArguments,
  seedTabs,
  settledCapturer,
  sleep,
  startMoto,
  startWebDriver,
  throwAwayUser,
  windowCommands,
  windowSession,
  withTimeout,
} from "./support.mjs";

const { appPath, artifactDir } = scriptArguments("tables.e2e.mjs");

const { failures, check } = checkList();
const captureDisplay = displayCapturer(artifactDir);

const PROFILE = "e2e-tables";
const REGION = "us-east-1";
const ORDERS = `arn:aws:dynamodb:${REGION}:123456789012:table/orders`;
const SMALL = `arn:aws:dynamodb:${REGION}:123456789012:table/small`;
const TYPED = `arn:aws:dynamodb:${REGION}:123456789012:table/typed`;
// A table's tab is the table under one profile.
const tabIdOf = (arn) => `table-${encodeURIComponent(PROFILE)}-${arn}`;
const EXACT = "0.1234567890123456789012345";
const WIDE_KEY = "1.2345678901234567890123456789012345678";
const big = (i) => `12345678901234567890${String(i).padStart(18, "0")}`;
const n53 = (i) => (9007199254740993n + 2n * BigInt(i)).toString();
const NEW_BIG = "98765432109876543210987654321098765432";

// A throw-away user with a Downloads folder and one profile with keys.
const { root, downloads } = throwAwayUser("corvabel-tables-e2e-", {
  awsConfig: `[profile ${PROFILE}]\nregion = ${REGION}\n`,
  awsCredentials: `[${PROFILE}]\naws_access_key_id = AKIAE2EEXAMPLE0002\naws_secret_access_key = e2e-secret-not-real\n`,
});

const moto = startMoto(root);
const motoEndpoint = moto.endpoint;

const peer = dynamoPeer(motoEndpoint);

const env = isolatedEnv(root, {
  // Every AWS call goes to moto; none reaches a real endpoint.
  AWS_ENDPOINT_URL: motoEndpoint,
  AWS_EC2_METADATA_DISABLED: "true",
});

let browser;
let driver;
const LONG = 120_000;

const { waitFor, must, invoke, click: clickXPath } = windowCommands(() => browser, check, { interval: 200 });
const itemCount = () => browser.execute(() => document.querySelector('[aria-label="Item count"]')?.textContent ?? "");
const settledCapture = settledCapturer(() => browser, captureDisplay);

// Once the page has drawn its last change (two animation frames).
const nextFrames = () => browser.executeAsync((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
// A real pointer click at a point of the window.
const clickAt = (x, y) =>
  browser.action("pointer", { parameters: { pointerType: "mouse" } }).move({ x: Math.round(x), y: Math.round(y), origin: "viewport" }).down({ button: 0 }).up({ button: 0 }).perform();

// A screenshot through WebDriver (the page as the web view draws it), saved
// as `path`; how long the driver took to answer, in ms.
async function driverScreenshot(path) {
  await nextFrames();
  const started = Date.now();
  const shot = await withTimeout(browser.takeScreenshot(), 60_000, "a WebDriver screenshot");
  const took = Date.now() - started;
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, Buffer.from(shot, "base64"));
  return took;
}
const crashed = () => browser.execute(() => document.body.textContent.includes("Something went wrong"));

// The rows the grid's accessibility table holds now (the rows in view):
// row index → { column title → drawn text }.
const visibleRows = () =>
  browser.execute(() => {
    const table = document.querySelector('[data-testid="table-tab"] table[role="grid"]');
    if (!table) return {};
    const titles = [...table.querySelectorAll("thead th")].map((th) => th.textContent);
    const out = {};
    for (const tr of table.querySelectorAll("tbody tr")) {
      const row = {};
      [...tr.querySelectorAll("td")].forEach((td, i) => (row[titles[i]] = td.textContent));
      out[Number(tr.getAttribute("aria-rowindex")) - 2] = row;
    }
    return out;
  });
const scrollGrid = (to) =>
  browser.execute((target) => {
    const scroller = document.querySelector('[data-testid="table-tab"] .dvn-scroller');
    if (!scroller) return -1;
    scroller.scrollLeft = 0;
    scroller.scrollTop = target === "end" ? scroller.scrollHeight : target;
    return scroller.scrollTop;
  }, to);

// The grid's accessibility table follows the scroll position a little late:
// waits until it holds the rows at `top`, nudging the scroll position when
// it seems stuck.
async function rowsAt(top, expected) {
  for (let attempt = 0; attempt < 20; attempt++) {
    const at = await scrollGrid(top);
    const first = Math.floor(at / 40);
    // At the end of the grid the last row must be there too.
    const last = at < top ? expected - 1 : Math.min(expected - 1, first + 5);
    let shown = {};
    const seen = await browser
      .waitUntil(async () => ((shown = await visibleRows()), shown[first] !== undefined && shown[last] !== undefined), { timeout: 3000, interval: 100 })
      .then(() => true, () => false);
    if (seen) return { at, shown };
    await scrollGrid(Math.max(0, at - 40));
  }
  return null;
}

// Every loaded row's { column title → text } in grid order (the columns in
// view at the left), read by scrolling the grid from top to end.
async function allRows(expected) {
  const rows = new Map();
  const step = await browser.execute(() => document.querySelector('[data-testid="table-tab"] .dvn-scroller')?.clientHeight ?? 400);
  for (let top = 0; rows.size < expected; top += Math.max(80, Math.floor(step / 2))) {
    const found = await rowsAt(top, expected);
    if (!found) console.log(`     (the grid's rows at ${top} did not show)`);
    if (!found) break;
    for (const [index, row] of Object.entries(found.shown)) rows.set(Number(index), row);
    if (found.at < top) break;
  }
  return [...rows.entries()].sort((a, b) => a[0] - b[0]).map(([, row]) => row);
}

// Opens the editor of one cell (found by its row's pk and sk), types the
// text in place of what it holds and closes it with Enter.
// With `leave`, the focus goes to that button the moment Enter is pressed, as
// a quick click away would move it.
async function editCell(pk, sk, column, text, leave) {
  const count = Number((await itemCount()).replace(/\D/g, ""));
  // The grid's table may still show the rows before a re-read: looked for
  // until it shows the row.
  let index = -1;
  await must(async () => {
    const atTop = Object.entries((await rowsAt(0, count))?.shown ?? {}).find(([, row]) => row.pk === pk && row.sk === sk);
    index = atTop ? Number(atTop[0]) : count > 10 ? (await allRows(count)).findIndex((row) => row.pk === pk && row.sk === sk) : -1;
    return index >= 0;
  }, `row ${pk}/${sk} is in the grid`);
  const top = Math.max(0, index * 40 - 80);
  await must(async () => (await rowsAt(top, count))?.shown[index] !== undefined, `row ${pk}/${sk} is in view`);
  // The table lists only the columns in view: the grid is scrolled back to
  // its left edge until the column is there.
  await must(
    async () =>
      (await scrollGrid(top)) >= 0 &&
      (await browser.execute((title) => [...document.querySelectorAll('[data-testid="table-tab"] table[role="grid"] thead th')].some((th) => th.textContent === title), column)),
    `the column ${column} is in view`,
    30_000,
  );
  // Focusing the cell of the accessibility table selects it; a click on the
  // selected cell opens its editor. The grid component ignores a focus of
  // the cell its table saw focused last and of the cell element it focused
  // itself last, even when its selection has moved since: Enter in the
  // editor moves the selection a row down, and when the focus leaves the
  // grid before the table is redrawn (200 ms later; a quick click on "Review
  // Changes") the table never learns of the move. So when the cell does not
  // become selected, another cell of the row is focused until the grid has
  // taken it, and the cell again. (A pointer click on the canvas has no such
  // memory; the test below checks one.)
  await browser.execute(() => {
    window.__e2eCell = (row, title) => {
      const table = document.querySelector('[data-testid="table-tab"] table[role="grid"]');
      const titles = [...table.querySelectorAll("thead th")].map((th) => th.textContent);
      const tr = table.querySelector(`tbody tr[aria-rowindex="${row + 2}"]`);
      return tr?.querySelectorAll("td")[titles.indexOf(title)] ?? null;
    };
  });
  const selected = (other) =>
    browser.execute(
      (row, title, nth) => {
        const td = window.__e2eCell(row, title);
        const cell = nth < 0 ? td : [...(td?.parentElement?.children ?? [])].filter((c) => c !== td)[nth];
        return cell?.getAttribute("aria-selected") === "true" && (nth < 0 || document.activeElement === cell);
      },
      index,
      column,
      other,
    );
  const focus = (other) =>
    browser.execute(
      (row, title, nth) => {
        const td = window.__e2eCell(row, title);
        const cell = nth < 0 ? td : [...(td?.parentElement?.children ?? [])].filter((c) => c !== td)[nth];
        cell?.focus();
        return td !== null;
      },
      index,
      column,
      other,
    );
  const took = (other) => browser.waitUntil(() => selected(other), { timeout: 1500, interval: 100 }).then(() => true, () => false);
  let chosen = false;
  let attempts = 0;
  for (let attempt = 0; attempt < 20 && !chosen; attempt++) {
    attempts = attempt + 1;
    if (!(await focus(-1))) throw new Error(`no cell ${column} of ${pk}/${sk}`);
    chosen = await took(-1);
    if (chosen) break;
    // The other cell is held past the table's redraw, so the grid focuses
    // it itself and forgets the wanted one.
    await focus(attempt % 2);
    if (await took(attempt % 2)) await sleep(400);
  }
  check(chosen, `the cell ${column} of ${pk}/${sk} is selected${attempts > 1 ? ` (focused ${attempts} times)` : ""}`);
  if (!chosen) throw new Error(`stopped: the cell ${column} of ${pk}/${sk} is selected`);
  await browser.execute((row, title) => window.__e2eCell(row, title)?.click(), index, column);
  await must(() => browser.execute(() => document.querySelector("#portal textarea") !== null), `the editor of ${column} of ${pk}/${sk} opens`, 30_000);
  // The text is set as the page's own input would (typed keys lose repeated
  // characters through the driver), then Enter closes the editor.
  await browser.execute((value) => {
    const area = document.querySelector("#portal textarea");
    area.focus();
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(area, value);
    area.dispatchEvent(new Event("input", { bubbles: true }));
  }, text);
  await must(() => browser.execute((value) => document.querySelector("#portal textarea")?.value === value, text), `the editor holds ${text}`, 30_000);
  await browser.keys("Enter");
  if (leave) {
    await browser.execute((name) => [...document.querySelectorAll('[data-testid="table-tab"] button')].find((b) => b.textContent.trim() === name)?.focus(), leave);
  }
  await must(() => browser.execute(() => document.querySelector("#portal textarea") === null), "the editor closes on Enter", 30_000);
}

// A pointer click on a row as a user makes it: on the canvas, in the first
// data column (right of the row markers), at the row's height.
async function clickRow(index) {
  const at = await browser.execute(() => {
    const canvas = document.querySelector('[data-testid="table-tab"] canvas[data-testid="data-grid-canvas"]');
    const box = canvas.getBoundingClientRect();
    return { x: box.left, y: box.top, top: document.querySelector('[data-testid="table-tab"] .dvn-scroller')?.scrollTop ?? 0 };
  });
  await browser
    .action("pointer")
    .move({ x: Math.round(at.x + 90), y: Math.round(at.y + 36 + index * 40 - at.top + 20), origin: "viewport" })
    .down()
    .up()
    .perform();
}
// The cells the grid's table marks selected, as "row:column".
const selectedCells = () =>
  browser.execute(() => {
    const table = document.querySelector('[data-testid="table-tab"] table[role="grid"]');
    const titles = [...(table?.querySelectorAll("thead th") ?? [])].map((th) => th.textContent);
    const out = [];
    for (const tr of table?.querySelectorAll("tbody tr") ?? []) {
      [...tr.querySelectorAll("td")].forEach((td, i) => {
        if (td.getAttribute("aria-selected") === "true") out.push(`${Number(tr.getAttribute("aria-rowindex")) - 2}:${titles[i]}`);
      });
    }
    return out;
  });

// A downloaded CSV as header and rows (the values written here hold no
// commas or quotes).
function readCsv(path) {
  const lines = readFileSync(path, "utf8").trim().split(/\r?\n/);
  const split = (line) => line.split(",").map((cell) => cell.replace(/^"|"$/g, ""));
  return { header: split(lines[0]), rows: lines.slice(1).map(split) };
}

// The file appears in Downloads while it is written; the toast comes once
// the save has returned.
const savedToast = (name) =>
  browser.execute((file) => [...document.querySelectorAll("[data-variant]")].some((t) => t.textContent.includes("Download complete") && t.textContent.includes(file)), name);

// The loaded page as CSV, through the toolbar's download menu (its first
// "CSV (.csv)" entry is the page's; the menu opens in a portal).
async function downloadPageCsv() {
  await clickXPath('//*[@data-testid="table-tab"]//button[@aria-label="Download & export"]');
  const entry = await browser.$('(//*[@role="menuitem" and normalize-space()="CSV (.csv)"])[1]');
  await entry.waitForDisplayed({ timeout: 30_000 });
  await entry.click();
}

// The table toolbar at `width`×`height`: every control shows whole in the
// window with nothing over its centre, or sits in the "More" menu, and no
// scroll bar crosses the row; each enabled control shown takes a real
// pointer click at its centre (whatever it opens is closed again, what it
// toggles toggled back).
async function toolbarAtSize(width, height) {
  const at = `at ${width}×${height}`;
  await browser.setWindowRect(null, null, width, height);
  await browser.waitUntil(async () => (await browser.execute(() => [outerWidth, outerHeight])).join() === `${width},${height}`, { timeout: 10_000 }).catch(() => {});
  await nextFrames();
  // A control's name, and every click that reaches a toolbar button.
  await browser.execute(() => {
    window.__e2eButtonName = (b) => b.getAttribute("aria-label") || b.textContent.replace("▾", "").trim() || b.title;
    window.__e2eToolbarClicks = [];
    if (window.__e2eToolbarListening) return;
    window.__e2eToolbarListening = true;
    document.addEventListener(
      "click",
      (event) => {
        const button = event.target.closest?.('[data-testid="table-tab"] [role="toolbar"] button');
        if (button) window.__e2eToolbarClicks.push(window.__e2eButtonName(button));
      },
      { capture: true },
    );
  });
  const layout = () =>
    browser.execute(() => {
      const row = document.querySelector('[data-testid="table-tab"] [role="toolbar"]');
      const name = window.__e2eButtonName;
      const shown = [];
      const hidden = [];
      for (const button of row.querySelectorAll("button")) {
        if (button.closest("[aria-hidden=true]")) {
          if (button.closest("[data-overflow-hidden]")) hidden.push(name(button));
          continue;
        }
        const box = button.getBoundingClientRect();
        const x = box.left + box.width / 2;
        const y = box.top + box.height / 2;
        const hit = document.elementFromPoint(x, y);
        shown.push({
          name: name(button),
          x,
          y,
          disabled: button.disabled,
          whole: box.left >= 0 && box.top >= 0 && box.right <= innerWidth && box.bottom <= innerHeight && box.right <= row.getBoundingClientRect().right + 0.5,
          onTop: hit === button || button.contains(hit),
        });
      }
      const rowStyle = getComputedStyle(row);
      return { shown, hidden, scrollBar: row.offsetHeight - row.clientHeight - parseFloat(rowStyle.borderTopWidth) - parseFloat(rowStyle.borderBottomWidth), scrolls: /auto|scroll/.test(rowStyle.overflowX) };
    });
  const before = await layout();
  const names = [...before.shown.map((c) => c.name), ...before.hidden];
  const expected = ["Scan", "Query", "JSON", "Visible attributes", "Show Filters", "Refresh", "Add Item", "Review Changes", "Discard Changes", "Truncate Table", "SQL snapshots", "Download & export"];
  const missing = expected.filter((n) => !names.includes(n));
  check(missing.length === 0, `${at} every toolbar control shows or is in the More menu (missing: ${missing.join(", ") || "none"})`);
  const bad = before.shown.filter((c) => !c.whole || !c.onTop).map((c) => c.name);
  check(bad.length === 0, `${at} each control shown lies whole in the window with nothing over its centre (not so: ${bad.join(", ") || "none"})`);
  check(!before.scrolls && before.scrollBar <= 0, `${at} no scroll bar crosses the toolbar (${before.scrollBar} px)`);
  if (before.hidden.length > 0) check(before.shown.some((c) => c.name === "More"), `${at} the More menu shows for ${before.hidden.join(", ")}`);

  const missed = [];
  for (const { name } of before.shown.filter((c) => !c.disabled)) {
    // Where it is now: what a click changed (the item count, a label) may
    // have moved it.
    const control = (await layout()).shown.find((c) => c.name === name);
    if (!control) continue;
    const clicked = await browser.execute(() => window.__e2eToolbarClicks.length);
    await clickAt(control.x, control.y);
    await nextFrames();
    const got = await browser.execute((n) => window.__e2eToolbarClicks.slice(n), clicked);
    if (got[0] !== control.name) missed.push(`${control.name} (${got.join(", ") || "nothing"})`);
    if (control.name === "More") {
      const entries = await browser.execute(() => document.querySelectorAll('[role="menu"] [role^="menuitem"]').length);
      check(entries === before.hidden.length, `${at} the More menu holds the ${before.hidden.length} controls hidden (${entries})`);
    }
    // Menus and dialogs close on Escape; toggles are toggled back.
    await browser.keys("Escape");
    if (control.name === "Query") await clickXPath('//*[@data-testid="table-tab"]//button[@title="Scan (full table read)"]');
    if (["JSON", "Show Filters"].includes(control.name)) await clickAt(control.x, control.y);
    await browser.waitUntil(() => browser.execute(() => document.querySelector('[role="dialog"], [role="menu"]') === null), { timeout: 10_000 }).catch(() => {});
  }
  check(missed.length === 0, `${at} a click at the centre of each enabled control reaches it (missed: ${missed.join("; ") || "none"})`);
  await clickXPath('//*[@data-testid="table-tab"]//button[@title="Scan (full table read)"]');
}

// The tab strip at `width`×`height` with the tabs `tabs` open: a real click
// at the centre of each tab shown selects it (nothing lies over it, no
// scroll bar); each tab not shown is chosen by real clicks from the strip's
// menu and is then shown and selected; from the active tab the arrow keys
// reach every tab, Enter selecting it.
async function tabStripAtSize(width, height, tabs) {
  const at = `at ${width}×${height}`;
  await browser.setWindowRect(null, null, width, height);
  await browser.waitUntil(async () => (await browser.execute(() => [outerWidth, outerHeight])).join() === `${width},${height}`, { timeout: 10_000 }).catch(() => {});
  await nextFrames();
  const strip = () =>
    browser.execute(() => {
      const centre = (element) => {
        const box = element.getBoundingClientRect();
        const x = box.left + box.width / 2;
        const y = box.top + box.height / 2;
        return { x, y, onTop: element.contains(document.elementFromPoint(x, y)), whole: box.left >= 0 && box.right <= innerWidth };
      };
      const root = document.querySelector('[data-testid="tab-strip"]');
      const shown = [...root.querySelectorAll('[role="tab"]')].map((tab) => ({ id: tab.getAttribute("data-tab-id"), ...centre(tab) }));
      const more = [...root.querySelectorAll("button")].find((b) => b.getAttribute("aria-label")?.startsWith("More tabs") && !b.closest("[aria-hidden=true]"));
      return {
        shown,
        more: more ? centre(more) : null,
        active: root.querySelector('[role="tab"][aria-selected="true"]')?.getAttribute("data-tab-id") ?? null,
        focused: document.activeElement?.closest?.('[role="tab"]')?.getAttribute("data-tab-id") ?? null,
      };
    });
  const selects = (id) => browser.waitUntil(async () => (await strip()).active === id, { timeout: 10_000, interval: 100 }).then(() => true, () => false);
  const first = await strip();
  check(first.shown.length < tabs.length && first.more !== null, `${at} the strip shows ${first.shown.length} of ${tabs.length} tabs and a menu of the others`);
  const covered = first.shown.filter((tab) => !tab.onTop || !tab.whole).map((tab) => tab.id);
  check(covered.length === 0, `${at} each tab shown lies whole in the window with nothing over its centre (not so: ${covered.join(", ") || "none"})`);
  const missed = [];
  for (const { id } of first.shown) {
    const tab = (await strip()).shown.find((shown) => shown.id === id);
    if (tab) await clickAt(tab.x, tab.y);
    if (!tab || !(await selects(id))) missed.push(id);
  }
  check(missed.length === 0, `${at} a click at the centre of each tab shown selects it (missed: ${missed.join(", ") || "none"})`);
  const unreached = [];
  for (const { id, label } of tabs.filter((tab) => !first.shown.some((shown) => shown.id === tab.id))) {
    const { more, shown } = await strip();
    // A tab chosen before may have brought this one into view with it.
    if (shown.some((tab) => tab.id === id)) continue;
    if (more) await clickAt(more.x, more.y);
    const entry = await browser.execute((tabId) => {
      // An entry's label, not its close button.
      const item = [...document.querySelectorAll('[role="menu"] [role="menuitem"]')].find((e) => e.getAttribute("data-tab-id") === tabId);
      const box = item?.querySelector("span:not([aria-hidden])")?.getBoundingClientRect();
      return box ? { x: box.left + box.width / 2, y: box.top + box.height / 2 } : null;
    }, id);
    if (entry) await clickAt(entry.x, entry.y);
    if (!entry) console.log(`     (the strip's menu did not offer ${label})`);
    if (!entry || !(await selects(id)) || !(await strip()).shown.some((shown) => shown.id === id)) unreached.push(id);
  }
  check(unreached.length === 0, `${at} every tab not shown is shown and selected from the strip's menu (not so: ${unreached.join(", ") || "none"})`);
  // The keyboard from the active tab once round the strip.
  const before = await strip();
  const startTab = before.shown.find((tab) => tab.id === before.active) ?? before.shown[0];
  await clickAt(startTab.x, startTab.y);
  await selects(startTab.id);
  const order = tabs.map((tab) => tab.id);
  const keyMissed = [];
  for (let step = 1; step <= order.length; step++) {
    const id = order[(order.indexOf(startTab.id) + step) % order.length];
    await browser.keys("ArrowRight");
    await browser.keys("Enter");
    const selected = await selects(id);
    const now = await strip();
    if (!selected || now.focused !== id || !now.shown.some((tab) => tab.id === id)) keyMissed.push(id);
  }
  check(keyMissed.length === 0, `${at} the arrow keys and Enter select every tab in turn (missed: ${keyMissed.join(", ") || "none"})`);
}

const reviewButton = '//*[@data-testid="table-tab"]//button[starts-with(normalize-space(), "Review Changes")]';
async function reviewAndCommit(what) {
  // The badge shows the count; the button's name carries it as "(1)".
  await must(async () => (await (await browser.$(reviewButton)).getAttribute("aria-label")) === "Review Changes (1)", `${what}: one change is staged`);
  await clickXPath(reviewButton);
  await must(() => browser.execute(() => document.querySelector('[role="dialog"][aria-label="Review Changes"]') !== null), `${what}: Review Changes opens`);
  await settledCapture(`corvabel-tables-review-${what.replace(/\W+/g, "-")}.png`);
  await clickXPath('//*[@role="dialog" and @aria-label="Review Changes"]//button[normalize-space()="Commit Changes"]');
}

try {
  // ---- the peer's tables -------------------------------------------------
  peer("create", "orders");
  peer("seed", "orders", "1200", "1990");
  const pageSizes = peer("pages", "orders");
  check(JSON.stringify(pageSizes) === "[482,482,236]", `boto3 scans orders in pages of 482, 482, 236 (${pageSizes})`);
  peer("create", "small");
  peer("seed-plain", "small", "8");
  peer("create", "typed");
  peer("seed-typed", "typed");

  const driverPort = await freePort();
  driver = await startWebDriver(driverPort, env);
  browser = await windowSession(driverPort, appPath);
  await must(
    async () => (await browser.execute(() => document.querySelector("[data-state-status]")?.getAttribute("data-state-status"))) === "resolved",
    "the window shows the resolved application state",
    LONG,
  );
  await leaveOnboarding(browser, LONG);

  // The AWS call records, as the activity ledger receives them.
  await browser.execute(() => {
    window.__e2eCalls = [];
    window.__CORVABEL_IPC__.addEventSink((name, text) => {
      if (name !== "aws-call-finished" && name !== "aws-call-failed") return;
      const record = JSON.parse(text)?.record;
      if (record) window.__e2eCalls.push(record);
    });
  });
  const calls = (operation, tabId) =>
    browser.execute((op, tab) => window.__e2eCalls.filter((r) => r.operation === op && r.tabId === tab), operation, tabId);

  // ---- discovery and the sidebar -----------------------------------------
  const listed = await invoke("get_dynamo_table_list", { profileName: PROFILE, region: REGION });
  check(listed.ok === true && listed.value?.[ORDERS]?.name === "orders", "listing the region's tables finds orders");
  await must(() => browser.execute(() => document.querySelector('[data-testid="tables-section"]') !== null), "the sidebar shows its Tables section");
  const section = '//*[@data-testid="tables-section"]';
  for (const group of [PROFILE, REGION]) {
    await clickXPath(`${section}//button[@aria-expanded="false" and contains(normalize-space(), "${group}")]`);
  }
  await must(
    () => browser.execute(() => [...document.querySelectorAll('[data-testid="sidebar-table"]')].map((b) => b.textContent).join(",") === "orders,small,typed"),
    "the Tables section lists orders, small and typed under the profile and region",
  );
  await clickXPath(`${section}//button[@data-table-arn="${ORDERS}"]`);
  await must(async () => decodeURIComponent(await browser.getUrl()).endsWith(`/tables/${ORDERS}`), "choosing orders opens its table tab");
  check(
    await browser.execute((arn) => document.querySelector(`[data-table-arn="${arn}"]`)?.getAttribute("aria-current") === "true", ORDERS),
    "the open table is highlighted in the sidebar",
  );

  // ---- paging by scrolling ------------------------------------------------
  await must(async () => (await itemCount()) === "482 items", "the first Scan page shows 482 items", LONG);
  await settledCapture("corvabel-tables-first-page.png");
  check(await captureInBothThemes(() => browser, settledCapture, "corvabel-table-tab"), "corvabel-table-tab is captured at 1600×1000 in both themes");
  await must(
    async () => {
      const count = await itemCount();
      if (count !== "1,200 items") await scrollGrid("end");
      return count === "1,200 items";
    },
    "scrolling to the grid's end reaches 1,200 items",
    LONG,
  );
  await settledCapture("corvabel-tables-1200-items.png");
  const scans = await calls("Scan", tabIdOf(ORDERS));
  const parents = [...new Set(scans.map((r) => r.parentId))];
  check(scans.length === 3 && scans.every((r) => r.phase === "succeeded"), `the load made three Scans (${scans.length})`);
  check(parents.length === 1 && /^table-scan:[0-9a-f]{8}:.+/.test(parents[0] ?? ""), `the three Scans share one parent id (${parents})`);

  // ---- the toolbar at two window sizes --------------------------------------
  {
    const { width, height } = await browser.getWindowRect();
    await toolbarAtSize(1024, 700);
    await settledCapture("corvabel-tables-toolbar-1024x700.png");
    await toolbarAtSize(1600, 1000);
    await browser.setWindowRect(null, null, width, height);
    await must(async () => (await itemCount()) === "1,200 items", "after the toolbar's clicks the 1,200 scanned items show again", LONG);
  }

  // ---- the row menu's "Query with pk and sk" after scrolling -----------------
  // The grid scrolled to row 150 of 1,200 still draws that range when the
  // query's one row has come.
  {
    const found = await rowsAt(150 * 40 - 80, 1200);
    check(found !== null && found.shown[150] !== undefined, "row 150 of the scan is in view");
    const pk = found?.shown[150]?.pk ?? "p2";
    const sk = found?.shown[150]?.sk ?? "0";
    // The right-click's own event on the canvas, at row 150 (a pointer
    // action with the right button leaves the driver's later clicks on the
    // toolbar's menus unanswered).
    await browser.execute(() => {
      const canvas = document.querySelector('[data-testid="table-tab"] canvas[data-testid="data-grid-canvas"]');
      const box = canvas.getBoundingClientRect();
      const top = document.querySelector('[data-testid="table-tab"] .dvn-scroller').scrollTop;
      const at = { clientX: box.left + 90, clientY: box.top + 36 + 150 * 40 - top + 20 };
      // On what lies on top there, as a real right-click would be.
      document.elementFromPoint(at.clientX, at.clientY).dispatchEvent(new MouseEvent("contextmenu", { ...at, button: 2, buttons: 2, bubbles: true, cancelable: true }));
    });
    const entry = await browser.$(`//*[@role="menuitem" and normalize-space()="Query with pk and sk"]`);
    await entry.waitForDisplayed({ timeout: 30_000 });
    await entry.click();
    await waitFor(async () => (await itemCount()) === "1 item", `"Query with pk and sk" from row 150 shows the one item ${pk}/${sk}`, LONG);
    check(!(await crashed()), "the window did not fall to its error screen");
    const top = await rowsAt(0, 1);
    check(top?.shown[0]?.pk === pk && top.shown[0].sk === sk, `the grid shows that row at the top (${top?.shown[0]?.pk}/${top?.shown[0]?.sk})`);
    check(
      await browser.execute(() => document.querySelector('[data-testid="table-tab"] button[title="Query"]')?.getAttribute("aria-pressed") === "true"),
      "the tab is in query mode",
    );
    // Disabled and pressed toolbar buttons look so.
    const looks = await browser.execute(() => {
      const button = (name) => [...document.querySelectorAll('[data-testid="table-tab"] [role="toolbar"] button')].find((b) => b.textContent.trim() === name || b.title === name);
      const style = (name) => {
        const computed = getComputedStyle(button(name));
        return { opacity: computed.opacity, background: computed.backgroundColor };
      };
      return { refresh: style("Refresh"), discard: style("Discard Changes"), scan: style("Scan (full table read)"), query: style("Query") };
    });
    check(Number(looks.discard.opacity) < 0.7 && Number(looks.refresh.opacity) === 1, `a disabled toolbar button is dimmed (${looks.discard.opacity} against ${looks.refresh.opacity})`);
    check(looks.query.background !== looks.scan.background, `the pressed mode button is filled (${looks.query.background} against ${looks.scan.background})`);
    await settledCapture("corvabel-tables-query-with.png");
    await clickXPath('//*[@data-testid="table-tab"]//button[@title="Scan (full table read)"]');
    await must(async () => (await itemCount()) === "1,200 items", "back in scan mode the 1,200 scanned items show again");
  }

  // ---- the JSON view: n53 exactly ------------------------------------------
  await clickXPath('//*[@data-testid="table-tab"]//button[@title="Switch to JSON View"]');
  await must(() => browser.execute(() => (document.querySelector('[data-testid="json-view"] .cm-content')?.textContent ?? "").includes('"n53"')), "the JSON view shows the items", LONG);
  const jsonPairs = await browser.execute(() => {
    // Each drawn line is one member; sk and n53 of one item are paired.
    const lines = [...document.querySelectorAll('[data-testid="json-view"] .cm-line')].map((line) => line.textContent);
    const pairs = [];
    let item = {};
    for (const line of lines) {
      const member = /^\s*"(sk|n53)": (-?\d+)/.exec(line);
      if (member) item[member[1]] = member[2];
      if (/^\s*}/.test(line)) {
        if (item.sk !== undefined && item.n53 !== undefined) pairs.push(item);
        item = {};
      }
    }
    return pairs;
  });
  check(jsonPairs.length > 0 && jsonPairs.every((p) => p.n53 === n53(p.sk)), `the JSON view shows n53 exactly (${jsonPairs.slice(0, 2).map((p) => `${p.sk}: ${p.n53}`)})`);
  await settledCapture("corvabel-tables-json-view.png");
  await clickXPath('//*[@data-testid="table-tab"]//button[@title="Switch to Table View"]');

  // ---- a CSV of the loaded page ---------------------------------------------
  await downloadPageCsv();
  const csvFiles = () => readdirSync(downloads).filter((name) => /^orders_.*\.csv$/.test(name));
  await must(async () => csvFiles().length === 1, "the page's CSV lands in Downloads as orders_….csv");
  const scanCsv = csvFiles()[0];
  await must(() => savedToast(scanCsv), "the download's toast names the file (the file is written)");
  {
    const { header, rows } = readCsv(join(downloads, scanCsv));
    const [skAt, bigAt, n53At] = ["sk", "big", "n53"].map((name) => header.indexOf(name));
    check(rows.length === 1200, `the CSV holds 1,200 rows (${rows.length})`);
    const wrong = rows.filter((row) => row[bigAt] !== big(row[skAt]) || row[n53At] !== n53(row[skAt]));
    check(skAt >= 0 && bigAt >= 0 && n53At >= 0 && wrong.length === 0, `every big and n53 in the CSV has its exact digits (${wrong.length} wrong; ${wrong[0]})`);
  }

  // ---- a Query equals boto3's ------------------------------------------------
  await clickXPath('//*[@data-testid="table-tab"]//button[@title="Query"]');
  await must(() => browser.execute(() => document.querySelector('input[placeholder="Enter pk"]') !== null), "the query form shows");
  await (await browser.$('input[placeholder="Enter pk"]')).setValue("p1");
  await (await browser.$('select[aria-label="Operation"]')).selectByAttribute("value", "between");
  await (await browser.$('input[placeholder="Enter sk"]')).setValue("101");
  await (await browser.$('input[aria-label="End value"]')).setValue("497");
  await clickXPath('//button[normalize-space()="Run Query"]');
  const expected = peer(
    "query",
    "orders",
    JSON.stringify({
      KeyConditionExpression: "pk = :p AND sk BETWEEN :a AND :b",
      ExpressionAttributeValues: { ":p": { S: "p1" }, ":a": { N: "101" }, ":b": { N: "497" } },
    }),
  );
  const expectedCount = `${expected.length.toLocaleString("en-US")} ${expected.length === 1 ? "item" : "items"}`;
  await waitFor(async () => (await itemCount()) === expectedCount, `the Query shows boto3's count (${expectedCount})`, LONG);
  // The query's loaded rows, whole and in order, through a CSV of the page.
  await downloadPageCsv();
  await must(async () => csvFiles().length === 2, "the query's page downloads as a second CSV");
  const queryCsv = csvFiles().find((name) => name !== scanCsv);
  await must(() => savedToast(queryCsv), "the second download's toast names the file (the file is written)");
  {
    const { header, rows } = readCsv(join(downloads, queryCsv));
    const queried = rows.map((row) => `${row[header.indexOf("pk")]}/${row[header.indexOf("sk")]}`);
    check(JSON.stringify(queried) === JSON.stringify(expected), `the Query's rows equal boto3's, in order (${queried.length} rows)`);
  }
  await settledCapture("corvabel-tables-query.png");

  // ---- a cell edited, reviewed, committed -------------------------------------
  await editCell("p1", "101", "note", "edited in the window");
  await reviewAndCommit("note edit");
  await waitFor(() => peer("get", "orders", "p1", "101")?.note?.S === "edited in the window", "boto3 reads the committed note", LONG);
  const afterNote = peer("get", "orders", "p1", "101");
  check(afterNote?.big?.N === big(101) && afterNote?.n53?.N === n53(101), `big and n53 are intact after the note edit (${afterNote?.big?.N})`);
  await must(() => browser.execute(() => document.querySelector('[role="dialog"][aria-label="Review Changes"]') === null), "the review closes after the commit");

  // `big` set to another 38-digit value reads back exactly, in boto3 and in the grid.
  await editCell("p1", "101", "big", NEW_BIG);
  await reviewAndCommit("big edit");
  await waitFor(() => peer("get", "orders", "p1", "101")?.big?.N === NEW_BIG, "boto3 reads the new 38-digit big exactly", LONG);
  await waitFor(
    async () => Object.values((await rowsAt(0, expected.length))?.shown ?? {}).find((row) => row.pk === "p1" && row.sk === "101")?.big === NEW_BIG,
    "the grid shows the new big exactly after the re-read",
    LONG,
  );
  await settledCapture("corvabel-tables-after-commit.png");

  // ---- key changes on a small table ----------------------------------------------
  await clickXPath(`${section}//button[@data-table-arn="${SMALL}"]`);
  await must(async () => (await itemCount()) === "8 items", "the small table opens with 8 items", LONG);
  {
    // The README's picture of the table tab (copied to docs/ by hand).
    await must(async () => Object.keys((await rowsAt(0, 8))?.shown ?? {}).length >= 8, "the small table's rows are drawn");
    const took = await driverScreenshot(join(artifactDir, "corvabel-tables-table-tab.png"));
    check(took < 30_000, `a WebDriver screenshot of the table tab answers (${took} ms)`);
  }
  // First a move to a free key, then (after that commit's re-read) a move
  // onto a taken one, which DynamoDB refuses.
  await editCell("p0", "0", "sk", "100");
  await reviewAndCommit("free key");
  await waitFor(() => peer("get", "small", "p0", "100")?.note?.S === "item 0", "moving p0/0 to the free key p0/100 writes the item there", LONG);
  check(peer("get", "small", "p0", "0") === null, "and removes it from p0/0");
  await waitFor(async () => Object.values((await rowsAt(0, 8))?.shown ?? {}).some((row) => row.pk === "p0" && row.sk === "100"), "the grid shows the moved item");
  await settledCapture("corvabel-tables-key-moved.png");

  // The focus leaves the grid at once, as a quick click on "Review Changes"
  // would move it (the edit after the discard below starts from there).
  await editCell("p0", "100", "sk", "4", "Refresh");
  await reviewAndCommit("taken key");
  let refusal = "";
  await waitFor(
    async () => ((refusal = await browser.execute(() => document.querySelector('[data-variant="destructive"]')?.textContent ?? "")), refusal !== ""),
    "moving p0/100 onto the taken key p0/4 is refused with an error toast",
  );
  // The toast's long message wraps inside the window (it closes after 5 s:
  // looked at at once).
  const toastBox = await browser.execute(() => {
    const box = document.querySelector('[data-variant="destructive"]')?.getBoundingClientRect();
    return box ? { left: Math.round(box.left), right: Math.round(box.right), width: window.innerWidth } : null;
  });
  console.log(`     (WebDriver screenshot of the toast: ${await driverScreenshot(join(artifactDir, "corvabel-tables-toast.png"))} ms)`);
  check(toastBox !== null && toastBox.left >= 0 && toastBox.right <= toastBox.width, `the error toast stays inside the window (${JSON.stringify(toastBox)})`);
  console.log(`     (the refusal: ${refusal})`);
  check(await browser.execute(() => document.querySelector('[role="dialog"][aria-label="Review Changes"]') !== null), "the review stays open with the change");
  check(peer("get", "small", "p0", "100")?.note?.S === "item 0" && peer("get", "small", "p0", "4")?.note?.S === "item 4", "after the refusal both items are as they were");
  await settledCapture("corvabel-tables-key-refused.png");
  await clickXPath('//*[@role="dialog" and @aria-label="Review Changes"]//button[normalize-space()="Close"]').catch(() => {});
  await clickXPath('//*[@data-testid="table-tab"]//button[normalize-space()="Discard Changes"]');
  await must(async () => !(await (await browser.$(reviewButton)).isEnabled()), "Discard Changes drops the staged key change");

  // Right after "Discard Changes" (whose re-read redraws the grid), with the
  // grid's selection on the row below the last edit, the same cell edited
  // again goes to its own item and no other: here the refused move, now onto
  // a free key.
  await editCell("p0", "100", "sk", "200");
  await reviewAndCommit("edit after discard");
  await waitFor(() => peer("get", "small", "p0", "200")?.note?.S === "item 0", "the edit after the discard moves p0/100 to p0/200", LONG);
  const others = peer("items", "small").filter((item) => item.note.S !== "item 0");
  check(peer("get", "small", "p0", "100") === null && others.length === 7 && others.every((item) => item.note.S === `item ${item.sk.N}`), "and no other item changed");

  // A pointer click on a row right after a discard selects that row, also
  // when the focus left the grid at once after the edit (so the grid's table
  // is behind its selection, which Enter moved a row down).
  await editCell("p0", "200", "note", "not kept", "Discard Changes");
  await must(async () => (await (await browser.$(reviewButton)).getAttribute("aria-label")) === "Review Changes (1)", "a note edit is staged");
  await clickXPath('//*[@data-testid="table-tab"]//button[normalize-space()="Discard Changes"]');
  await must(async () => !(await (await browser.$(reviewButton)).isEnabled()), "Discard Changes drops the note edit");
  let movedAt = -1;
  await must(async () => {
    const moved = Object.entries((await rowsAt(0, 8))?.shown ?? {}).find(([, row]) => row.pk === "p0" && row.sk === "200" && row.note === "item 0");
    movedAt = moved ? Number(moved[0]) : -1;
    return movedAt >= 0;
  }, "the grid shows p0/200 as loaded after the discard");
  const before = await selectedCells();
  await clickRow(movedAt);
  await waitFor(
    async () => JSON.stringify(await selectedCells()) === JSON.stringify([`${movedAt}:pk`]),
    `a click on p0/200's row ${movedAt} after the discard selects it (selected before: ${before})`,
    30_000,
  );
  check(peer("get", "small", "p0", "200")?.note?.S === "item 0", "the discarded note edit was never written");

  // ---- the inspector empties when the result no longer holds its item -------
  {
    let at = -1;
    await must(async () => {
      const found = Object.entries((await rowsAt(0, 8))?.shown ?? {}).find(([, row]) => row.pk === "p1" && row.sk === "1");
      at = found ? Number(found[0]) : -1;
      return at >= 0;
    }, "the small table shows p1/1");
    await clickRow(at);
    const inspectorLines = () => browser.execute(() => [...document.querySelectorAll('[data-testid="inspector-editor"] .cm-line')].map((line) => line.textContent).join("\n"));
    await must(async () => (await inspectorLines()).includes('"note": "item 1"'), "the inspector shows the selected p1/1");
    await clickXPath('//*[@data-testid="table-tab"]//button[@title="Query"]');
    const pkInput = await browser.$('input[placeholder="Enter pk"]');
    await pkInput.waitForDisplayed({ timeout: 30_000 });
    await pkInput.setValue("p3");
    await clickXPath('//button[normalize-space()="Run Query"]');
    await must(async () => (await itemCount()) === "2 items", "the query for p3 shows its 2 items", LONG);
    await waitFor(
      () => browser.execute(() => document.body.innerText.includes("No item selected") && document.querySelector('[data-testid="inspector-editor"]') === null),
      "once the result no longer holds p1/1 the inspector is empty",
    );
    // Typed where the inspector's text would be.
    const editor = await browser.$('[data-testid="inspector-editor"] .cm-content');
    if (await editor.isExisting()) await editor.click();
    await browser.keys([..."typed"]);
    await sleep(1500);
    check((await (await browser.$(reviewButton)).getAttribute("aria-label")) === "Review Changes", "typing then stages nothing");
    await clickXPath('//*[@data-testid="table-tab"]//button[@title="Scan (full table read)"]');
    await must(async () => (await itemCount()) === "8 items", "back in scan mode the small table shows its 8 items", LONG);
  }

  // ---- staged changes are not dropped unasked ----------------------------------
  {
    // The review is a dialog too: every dialog's text.
    const question = () => browser.execute(() => [...document.querySelectorAll('[role="dialog"]')].map((d) => d.textContent).join("\n"));
    const answer = (text) => clickXPath(`//*[@role="dialog"]//button[normalize-space()="${text}"]`);
    const closeSmall = async () => {
      const spot = await browser.execute((arn) => {
        const box = [...document.querySelectorAll("[data-tab-id]")].find((t) => t.getAttribute("data-tab-id") === arn)?.querySelector("button[data-tab-close]")?.getBoundingClientRect();
        return box ? { x: box.left + box.width / 2, y: box.top + box.height / 2 } : null;
      }, tabIdOf(SMALL));
      if (spot) await clickAt(spot.x, spot.y);
    };
    await editCell("p1", "1", "note", "staged, not committed");
    await must(async () => (await (await browser.$(reviewButton)).getAttribute("aria-label")) === "Review Changes (1)", "a note edit is staged on the small table");
    // "Review Changes" with its count stays on the toolbar, with the sidebar,
    // the inspector and the logs open; the review's actions take a click at
    // their centres without scrolling.
    const { width, height } = await browser.getWindowRect();
    const centreOf = (xpath) =>
      browser.execute((path) => {
        const element = document.evaluate(path, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
        if (!element || element.closest("[aria-hidden=true]")) return null;
        const box = element.getBoundingClientRect();
        const x = box.left + box.width / 2;
        const y = box.top + box.height / 2;
        return { x, y, onTop: element.contains(document.elementFromPoint(x, y)) && box.bottom <= innerHeight && box.right <= innerWidth, text: element.textContent };
      }, xpath);
    for (const [w, h] of [[1024, 700], [1400, 900]]) {
      await browser.setWindowRect(null, null, w, h);
      await browser.waitUntil(async () => (await browser.execute(() => [outerWidth, outerHeight])).join() === `${w},${h}`, { timeout: 10_000 }).catch(() => {});
      await nextFrames();
      const docks = await browser.execute(() => ["dock-right", "dock-bottom"].map((id) => document.querySelector(`[data-testid="${id}"]`) !== null));
      if (!docks[1]) await clickXPath('//*[@data-testid="dock-strip-bottom"]//button[@aria-label="Logs"]');
      const review = await centreOf('//*[@data-testid="table-tab"]//*[@role="toolbar"]//button[@aria-label="Review Changes (1)"]');
      check(review?.onTop === true && review.text.includes("1"), `at ${w}×${h} Review Changes and its count show on the toolbar (inspector open: ${docks[0]}): ${JSON.stringify(review)}`);
      if (review) await clickAt(review.x, review.y);
      await must(() => browser.execute(() => document.querySelector('[role="dialog"][aria-label="Review Changes"]') !== null), `at ${w}×${h} a click on it opens the review`);
      const shut = [];
      for (const name of ["Clear All", "Close", "Commit Changes"]) {
        const action = await centreOf(`//*[@role="dialog" and @aria-label="Review Changes"]//button[normalize-space()="${name}"]`);
        if (!action?.onTop) shut.push(name);
      }
      check(shut.length === 0 && (await browser.execute(() => document.querySelector('[data-testid="dock-bottom"]') !== null)), `at ${w}×${h} with the logs open the review's actions lie in view, nothing over them (not so: ${shut.join(", ") || "none"})`);
      await clickXPath('//*[@role="dialog" and @aria-label="Review Changes"]//button[normalize-space()="Close"]');
    }
    await browser.setWindowRect(null, null, width, height);
    await clickXPath(reviewButton);
    await clickXPath('//*[@role="dialog" and @aria-label="Review Changes"]//button[normalize-space()="Clear All"]');
    await must(async () => (await question()).includes("Discard staged changes?"), '"Clear All" asks before the staged change is dropped');
    await answer("Keep Editing");
    check((await (await browser.$(reviewButton)).getAttribute("aria-label")) === "Review Changes (1)", '"Keep Editing" keeps the change');
    await clickXPath('//*[@role="dialog" and @aria-label="Review Changes"]//button[normalize-space()="Close"]');
    await closeSmall();
    await must(async () => (await question()).includes(`${PROFILE} : ${REGION} : small has 1 change that has not been committed.`), "closing the table tab with a staged change asks first");
    await answer("Keep Editing");
    check(
      (await browser.execute((id) => [...document.querySelectorAll("[data-tab-id]")].some((t) => t.getAttribute("data-tab-id") === id), tabIdOf(SMALL))) &&
        (await (await browser.$(reviewButton)).getAttribute("aria-label")) === "Review Changes (1)",
      '"Keep Editing" keeps the tab open with its change',
    );
    await closeSmall();
    await must(async () => (await question()).includes("Discard staged changes?"), "closing it again asks again");
    await answer("Discard 1 change");
    await must(
      () => browser.execute((id) => ![...document.querySelectorAll("[data-tab-id]")].some((t) => t.getAttribute("data-tab-id") === id), tabIdOf(SMALL)),
      "discarding closes the tab",
    );
    await clickXPath(`${section}//button[@data-table-arn="${SMALL}"]`);
    await must(async () => (await itemCount()) === "8 items", "the small table opens again with 8 items", LONG);
    check((await (await browser.$(reviewButton)).getAttribute("aria-label")) === "Review Changes", "and no change staged");
    check(peer("get", "small", "p1", "1")?.note?.S === "item 1", "the discarded change was never written");
  }

  // ---- the dark theme: the JSON view and the grid's search ------------------------
  // Whatever the row menu or the review left open is closed before the theme menu opens.
  await browser.keys(["Escape"]);
  await browser.keys(["Escape"]);
  await must(async () => {
    await clickXPath('//button[@aria-label="Toggle theme"]');
    return browser.execute(() => [...document.querySelectorAll('[role="menuitem"]')].some((item) => item.textContent.trim() === "Dark"));
  }, "the theme menu offers Dark");
  await clickXPath('//*[@role="menuitem" and normalize-space()="Dark"]');
  await must(() => browser.execute(() => document.documentElement.classList.contains("dark")), "the dark theme is on");
  await clickXPath('//*[@data-testid="table-tab"]//button[@title="Switch to JSON View"]');
  await must(() => browser.execute(() => (document.querySelector('[data-testid="json-view"] .cm-content')?.textContent ?? "").includes('"note"')), "the JSON view shows the small table");
  console.log(`     (WebDriver screenshot of the dark JSON view: ${await driverScreenshot(join(artifactDir, "corvabel-tables-dark-json.png"))} ms)`);
  await clickXPath('//*[@data-testid="table-tab"]//button[@title="Switch to Table View"]');
  await must(async () => Object.keys((await rowsAt(0, 8))?.shown ?? {}).length >= 8, "the grid shows the small table again");
  await clickRow(0);
  await browser.keys(["Control", "f"]);
  const search = await browser.$(".gdg-search-bar-inner input");
  if (await search.waitForDisplayed({ timeout: 10_000 }).then(() => true, () => false)) {
    await search.setValue("item");
    await sleep(500);
  }
  console.log(`     (WebDriver screenshot of the dark grid search: ${await driverScreenshot(join(artifactDir, "corvabel-tables-dark-search.png"))} ms)`);
  await browser.keys(["Escape"]);

  // ---- the inspector: typing, a commit, then another edit ------------------
  await clickXPath(`${section}//button[@data-table-arn="${TYPED}"]`);
  await must(async () => (await itemCount()) === "2 items", "the typed table opens with 2 items", LONG);
  const rowIndexOf = async (pk) => {
    let at = -1;
    await must(async () => {
      const found = Object.entries((await rowsAt(0, 2))?.shown ?? {}).find(([, row]) => row.pk === pk);
      at = found ? Number(found[0]) : -1;
      return at >= 0;
    }, `the grid shows the row ${pk}`);
    return at;
  };
  await clickRow(await rowIndexOf("t"));
  const inspectorText = () =>
    browser.execute(() => [...document.querySelectorAll('[data-testid="inspector-editor"] .cm-line')].map((line) => line.textContent).join("\n"));
  await must(async () => (await inspectorText()).includes('"city": "東京"'), "the inspector shows t/1", LONG);
  // A pointer click puts the caret right after `text` in the inspector.
  async function caretAfter(text) {
    const spot = await browser.execute((wanted) => {
      for (const line of document.querySelectorAll('[data-testid="inspector-editor"] .cm-line')) {
        const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const at = node.textContent.indexOf(wanted);
          if (at < 0) continue;
          const range = document.createRange();
          range.setStart(node, at + wanted.length - 1);
          range.setEnd(node, at + wanted.length);
          const box = range.getBoundingClientRect();
          return { x: Math.round(box.right - 1), y: Math.round(box.top + box.height / 2) };
        }
      }
      return null;
    }, text);
    if (!spot) throw new Error(`stopped: ${text} is not in the inspector`);
    await browser.action("pointer").move({ x: spot.x, y: spot.y, origin: "viewport" }).down().up().perform();
  }
  // Keys as a user types them, 10 ms apart.
  async function typeKeys(keys) {
    let typing = browser.action("key");
    for (const key of keys) typing = typing.down(key).up(key).pause(10);
    await typing.perform();
  }
  const BACKSPACE = "\uE003";
  const caretEndsWith = (text) =>
    browser.execute((wanted) => {
      const selection = window.getSelection();
      return selection?.focusNode ? selection.focusNode.textContent.slice(0, selection.focusOffset).endsWith(wanted) : false;
    }, text);
  await caretAfter("東京");
  await typeKeys([BACKSPACE, BACKSPACE, ..."Zürich"]);
  await must(async () => (await inspectorText()).includes('"city": "Zürich"'), "the inspector holds Zürich as typed");
  check(await caretEndsWith("Zürich"), "the caret stays right after the typed Zürich");
  {
    let typedItem = null;
    try {
      typedItem = JSON.parse(await inspectorText());
    } catch {}
    check(typedItem?.address?.city === "Zürich" && typedItem?.address?.zip === "100", "the inspector's text is the item with Zürich and nothing else changed");
  }
  await settledCapture("corvabel-tables-inspector-typed.png");
  await reviewAndCommit("inspector city");
  await waitFor(() => peer("get", "typed", "t", "1")?.address?.M?.city?.S === "Zürich", "boto3 reads the city typed in the inspector as Zürich", LONG);
  {
    const item = peer("get", "typed", "t", "1");
    check(item?.a_vals?.L?.[0]?.N === EXACT && JSON.stringify(item?.a_tags?.SS?.sort()) === '["a","b"]' && item?.blob?.B !== undefined, "the other attributes are untouched");
  }
  await must(() => browser.execute(() => document.querySelector('[role="dialog"][aria-label="Review Changes"]') === null), "the review closes after the commit");
  await must(async () => (await inspectorText()).includes('"city": "Zürich"'), "after the commit the inspector shows the item as committed");

  // Another attribute edited in the inspector after the commit changes only that one.
  await caretAfter('"100');
  await typeKeys([BACKSPACE, BACKSPACE, BACKSPACE, ..."200"]);
  await must(async () => (await inspectorText()).includes('"zip": "200"'), "the inspector holds the new zip");
  await reviewAndCommit("inspector zip");
  await waitFor(() => peer("get", "typed", "t", "1")?.address?.M?.zip?.S === "200", "boto3 reads the new zip", LONG);
  check(peer("get", "typed", "t", "1")?.address?.M?.city?.S === "Zürich", "and the committed city stays Zürich");

  // ---- a set and a list element edited in cells keep their types and digits --
  await editCell("t", "1", "a_tags", '["a","b","c"]');
  await reviewAndCommit("set edit");
  await waitFor(() => JSON.stringify(peer("get", "typed", "t", "1")?.a_tags?.SS?.sort()) === '["a","b","c"]', "boto3 reads tags as a string set of a, b, c", LONG);
  await editCell("t", "1", "a_vals", `[${EXACT},2]`);
  await reviewAndCommit("list element edit");
  await waitFor(() => peer("get", "typed", "t", "1")?.a_vals?.L?.[1]?.N === "2", "boto3 reads the edited list element", LONG);
  {
    const item = peer("get", "typed", "t", "1");
    check(item?.a_vals?.L?.[0]?.N === EXACT, `the untouched list element keeps its digits (${item?.a_vals?.L?.[0]?.N})`);
    check(item?.blob?.B !== undefined && JSON.stringify(item?.a_tags?.SS?.sort()) === '["a","b","c"]', "binary and the set keep their types");
  }

  // ---- twelve tabs in the strip ----------------------------------------------
  // (Before the row menu's right-button click below, which leaves the
  // driver's later clicks on menus unanswered.)
  {
    const tableTab = (arn, label) => ({ id: tabIdOf(arn), type: "table", label, path: `/tabs/profiles/${PROFILE}/tables/${encodeURIComponent(arn)}`, profile: PROFILE, tableArn: arn });
    const tabs = [tableTab(ORDERS, "orders"), tableTab(SMALL, "small"), tableTab(TYPED, "typed")];
    for (let i = 1; tabs.length < 12; i++) tabs.push(tableTab(`arn:aws:dynamodb:${REGION}:123456789012:table/absent-${i}`, `absent-${i}`));
    await seedTabs(browser, tabs, tabIdOf(SMALL));
    await browser.url("corvabel://localhost/");
    await must(async () => (await browser.execute(() => document.querySelectorAll('[data-testid="tab-strip"] [role="tab"]').length)) > 0, "the window comes back with twelve tabs", LONG);
    const { width, height } = await browser.getWindowRect();
    await tabStripAtSize(1024, 700, tabs);
    await settledCapture("corvabel-tables-tab-strip-1024x700.png");
    await tabStripAtSize(1400, 900, tabs);
    await browser.setWindowRect(null, null, width, height);
    // Back to the typed table alone for the delete below.
    await seedTabs(browser, [tabs[2]], tabIdOf(TYPED));
    await browser.url("corvabel://localhost/");
    await must(async () => (await itemCount()) === "2 items", "the window comes back with the typed table", LONG);
  }

  // ---- a delete by a 38-digit decimal key --------------------------------------
  const wideAt = await rowIndexOf("w");
  const box = await browser.execute(() => {
    const canvas = document.querySelector('[data-testid="table-tab"] canvas[data-testid="data-grid-canvas"]');
    const rect = canvas.getBoundingClientRect();
    return { x: rect.left, y: rect.top, top: document.querySelector('[data-testid="table-tab"] .dvn-scroller')?.scrollTop ?? 0 };
  });
  await browser
    .action("pointer")
    .move({ x: Math.round(box.x + 90), y: Math.round(box.y + 36 + wideAt * 40 - box.top + 20), origin: "viewport" })
    .down({ button: 2 })
    .up({ button: 2 })
    .perform();
  await must(() => browser.execute(() => [...document.querySelectorAll('[role="menuitem"]')].some((item) => item.textContent.trim() === "Delete")), "the row menu offers Delete");
  await browser.execute(() => [...document.querySelectorAll('[role="menuitem"]')].find((item) => item.textContent.trim() === "Delete")?.click());
  await reviewAndCommit("wide key delete");
  await waitFor(() => peer("get", "typed", "w", WIDE_KEY) === null, "the item with the 38-digit decimal key is deleted (boto3)", LONG);

} catch (error) {
  failures.push(String(error?.stack ?? error));
  console.error(error);
  if (browser) captureDisplay("corvabel-tables-failure.png");
} finally {
  if (browser) await browser.deleteSession().catch(() => {});
  driver?.kill();
  moto.stop();
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

exitWithReport(failures);
