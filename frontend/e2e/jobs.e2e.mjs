// End-to-end test of the table tab's jobs in the real window: `corvabel
// --automation` under the caller's X server (xvfb-run) through
// WebKitWebDriver, the real back end and moto_server, boto3 (dynamo_peer.py)
// counting the items. A table of 10,000 items is truncated from the toolbar:
// its panel counts to "items deleted", goes away 5 s later and stays away
// after a reload; boto3 counts 0. A JSON file of 1,200 items, one of them
// without its sort key, is chosen in "Add items": the review names the
// item; with the file mended the import starts and its panel ends "Import
// complete"; boto3 counts 1,199. A full export ends with its completion
// notice and its panel's "Open folder". At 1024×700, beside the sidebar and
// the Inspector, each finished panel is one line with its details closed,
// naming its counts, and each of its controls lies inside it and takes a
// click at its centre; a value the grid's right edge cuts is marked by a
// fade there.
//
//   node e2e/jobs.e2e.mjs <path of corvabel> <artifact folder>

import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import {
  checkList,
  displayCapturer,
  dynamoPeer,
  exitWithReport,
  freePort,
  isolatedEnv,
  scriptArguments,
  settledCapturer,
  seedTabs,
  startMoto,
  startWebDriver,
  throwAwayUser,
  windowCommands,
  windowSession,
} from "./support.mjs";

const { appPath, artifactDir } = scriptArguments("jobs.e2e.mjs");
const { failures, check } = checkList();
const captureDisplay = displayCapturer(artifactDir);

const PROFILE = "e2e-jobs";
const REGION = "us-east-1";
const TABLE = `arn:aws:dynamodb:${REGION}:123456789012:table/jobs`;

const { root } = throwAwayUser("corvabel-jobs-e2e-", {
  awsConfig: `[profile ${PROFILE}]\nregion = ${REGION}\n`,
  awsCredentials: `[${PROFILE}]\naws_access_key_id = AKIAE2EEXAMPLE0003\naws_secret_access_key = e2e-secret-not-real\n`,
});
const importFile = join(root, "items.json");

const moto = startMoto(root);
const motoEndpoint = moto.endpoint;

const peer = dynamoPeer(motoEndpoint);

const env = isolatedEnv(root, {
  AWS_ENDPOINT_URL: motoEndpoint,
  AWS_EC2_METADATA_DISABLED: "true",
  // The file chooser's answer under automation.
  CORVABEL_AUTOMATION_OPEN_PATH: importFile,
});

let browser;
let driver;
const LONG = 180_000;
const { waitFor, must, resolved, text, click } = windowCommands(() => browser, check, { interval: 250 });
const dialog = '//*[@role="dialog"]';
const tableTab = {
  // A table's tab is the table under one profile.
  id: `table-${encodeURIComponent(PROFILE)}-${TABLE}`,
  type: "table",
  label: "jobs",
  path: `/tabs/profiles/${PROFILE}/tables/${encodeURIComponent(TABLE)}`,
  profile: PROFILE,
  tableArn: TABLE,
};
const settledCapture = settledCapturer(() => browser, captureDisplay, 800);

// The window at width × height, once the page has laid itself out anew.
async function atSize(width, height) {
  await browser.setWindowRect(null, null, width, height);
  await browser.waitUntil(async () => (await browser.execute(() => outerWidth)) === width, { timeout: 10_000 }).catch(() => {});
  await browser.executeAsync((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
}

// The panel's controls that lie outside it or under something else (what
// the page finds at their centre), by their labels; empty when every one
// takes a click where it is drawn.
const unreachableControls = (panel) =>
  browser.execute((id) => {
    const box = document.querySelector(`[data-testid="${id}"]`);
    if (!box) return ["(no panel)"];
    const frame = box.getBoundingClientRect();
    const out = [];
    for (const button of box.querySelectorAll("button")) {
      if (button.closest("[hidden]")) continue;
      const r = button.getBoundingClientRect();
      const label = button.getAttribute("aria-label") || button.textContent.trim();
      const inside = r.width > 0 && r.left >= frame.left - 0.5 && r.right <= frame.right + 0.5 && r.top >= frame.top - 0.5 && r.bottom <= frame.bottom + 0.5;
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!inside || !(hit === button || button.contains(hit))) out.push(label);
    }
    return out;
  }, panel);

// Whether the element's text is drawn whole (not cut with "…").
const drawnWhole = (selector) =>
  browser.execute((s) => {
    const element = document.querySelector(s);
    return element !== null && element.clientWidth > 0 && element.scrollWidth <= element.clientWidth + 1;
  }, selector);

// The sidebar and the Inspector both open, as a table tab starts.
const besideSidebarAndInspector = () =>
  browser.execute(() => {
    const width = (selector) => document.querySelector(selector)?.getBoundingClientRect().width ?? 0;
    return width('[data-testid="sidebar"]') > 100 && width('[data-testid="dock-right"]') > 100;
  });

function writeItems(skipBroken) {
  const items = [];
  for (let i = 0; i < 1200; i++) {
    // Item 601 has no sort key: the preflight refuses it.
    if (i === 600) {
      if (!skipBroken) items.push({ pk: "broken" });
      continue;
    }
    items.push({ pk: `i${i % 7}`, sk: i, note: `imported ${i}` });
  }
  writeFileSync(importFile, JSON.stringify(items, null, 1));
}

try {
  peer("create", "jobs");
  peer("seed", "jobs", "10000", "0");
  check(peer("count", "jobs") === 10000, "boto3 counts 10,000 items before the truncate");

  const driverPort = await freePort();
  driver = await startWebDriver(driverPort, env);
  browser = await windowSession(driverPort, appPath);
  await must(resolved, "the window shows the resolved application state", LONG);
  await seedTabs(browser, [tableTab], tableTab.id);
  // The first start showed the onboarding: the root shows the seeded tab.
  await browser.url("corvabel://localhost/");
  await must(resolved, "the window comes back with the table tab", LONG);
  await must(() => browser.execute(() => document.querySelector('[data-testid="table-tab"]') !== null), "the table tab shows");

  // ---- truncate ---------------------------------------------------------------
  await must(
    () => browser.execute(() => [...document.querySelectorAll('[data-testid="table-tab"] button')].some((b) => b.textContent.trim() === "Truncate Table" && !b.disabled)),
    "the toolbar's Truncate Table is enabled",
  );
  const { width: fullWidth, height: fullHeight } = await browser.getWindowRect();
  await click('//*[@data-testid="table-tab"]//button[normalize-space()="Truncate Table"]');
  await must(async () => ((await text('[role="dialog"]')) ?? "").includes("This removes all items from jobs."), "the truncate dialog names the table");
  await settledCapture("corvabel-jobs-truncate-dialog.png");
  await click(`${dialog}//button[normalize-space()="Truncate Table"]`);
  // The finished truncate panel goes away 5 s after it shows: the window is
  // made small while the job runs.
  await atSize(1024, 700);
  await must(() => browser.execute(() => document.querySelector('[data-testid="truncate-panel"]') !== null), "the truncate panel shows");
  await must(async () => ((await text('[data-testid="truncate-panel"]')) ?? "").includes("10,000 items deleted"), "the panel counts to 10,000 items deleted", LONG);
  check(((await text('[data-testid="truncate-panel"] [data-testid="job-status"]')) ?? "") === "Completed", "the truncate ends Completed");
  await waitFor(
    () => browser.execute(() => ![...document.querySelectorAll('[data-variant][data-state="open"]')].some((t) => t.textContent.includes("Truncate started"))),
    'the "Truncate started" notice is gone once the panel says the job is done',
    10_000,
  );
  check(
    await browser.execute(() => document.querySelector('[data-testid="truncate-panel"]').getBoundingClientRect().height <= 44),
    "the finished truncate panel takes one line",
  );
  check(await besideSidebarAndInspector(), "at 1024×700 the sidebar and the Inspector are open beside the table");
  {
    const lost = await unreachableControls("truncate-panel");
    check(lost.length === 0, `at 1024×700 each control of the finished truncate panel lies inside it and takes a click (${lost.join(", ")})`);
  }
  await settledCapture("corvabel-jobs-truncate-done.png");
  await atSize(fullWidth, fullHeight);
  check(peer("count", "jobs") === 0, "boto3 counts 0 items after the truncate");
  await must(() => browser.execute(() => document.querySelector('[data-testid="truncate-panel"]') === null), "the finished truncate panel goes away by itself", 30_000);
  await browser.refresh();
  await must(resolved, "the window comes back after a reload", LONG);
  await must(() => browser.execute(() => document.querySelector('[data-testid="table-tab"]') !== null), "the table tab shows again");
  // The latest job is read on opening; give it time to (wrongly) show.
  await browser.pause(3000);
  check(await browser.execute(() => document.querySelector('[data-testid="truncate-panel"]') === null), "the dismissed truncate stays hidden after the reload");

  // ---- import from a file -------------------------------------------------------
  writeItems(false);
  await click('//*[@data-testid="table-tab"]//button[normalize-space()="Add Item"]');
  await must(async () => ((await text('[role="dialog"]')) ?? "").includes("Add items"), "Add Item opens the import dialog");
  // The S3 source's bucket region: a searchable list of the region catalogue.
  await click(`${dialog}//label[.//text()[normalize-space()="S3 object"]]//input`);
  const bucketRegion = await browser.$('input[aria-label="S3 bucket region"]');
  await bucketRegion.waitForExist({ timeout: 10_000 });
  check((await bucketRegion.getValue()) === "us-east-1", "the bucket region starts as the table's region");
  await bucketRegion.click();
  // Typed as a user would, the whole text at once (React hears the input event).
  const typeRegion = (value) =>
    browser.execute((text) => {
      const input = document.querySelector('input[aria-label="S3 bucket region"]');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, text);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    }, value);
  const regionOptions = () => browser.execute(() => [...document.querySelectorAll('[role="listbox"][aria-label="S3 bucket region"] [role="option"]')].map((o) => o.textContent));
  await must(async () => (await regionOptions()).length === 36, "the bucket region lists the 36 regions of the catalogue");
  await typeRegion("tokyo");
  await must(async () => JSON.stringify(await regionOptions()) === JSON.stringify(["ap-northeast-1 - Asia Pacific (Tokyo)"]), "typing tokyo leaves Asia Pacific (Tokyo)");
  await click('//*[@role="listbox"]//*[@role="option"][normalize-space()="ap-northeast-1 - Asia Pacific (Tokyo)"]');
  await must(async () => (await bucketRegion.getValue()) === "ap-northeast-1", "choosing it fills in ap-northeast-1");
  await typeRegion("zz-nowhere");
  await must(async () => ((await text('[role="listbox"][aria-label="S3 bucket region"]')) ?? "").includes("No matching regions."), "a region the catalogue lacks reads No matching regions.");
  await settledCapture("corvabel-jobs-import-s3-region.png");
  await click(`${dialog}//label[.//text()[normalize-space()="Local file"]]//input`);
  await click(`${dialog}//button[normalize-space()="Choose file"]`);
  await must(async () => (await text('[data-testid="import-file-path"]')) === importFile, "the chosen file's path shows");
  check(await browser.execute(() => document.querySelector('select[aria-label="File format"]')?.value === "json"), "the file format is guessed as JSON");
  await click(`${dialog}//button[normalize-space()="Review import"]`);
  await must(() => browser.execute(() => document.querySelector('[data-testid="import-blocking"]') !== null), "the review blocks the import", LONG);
  const blocking = (await text('[data-testid="import-blocking"]')) ?? "";
  check(blocking.includes("Fix 1 blocking issue before importing") && blocking.includes("Item 601"), `the review names the item without a sort key (${blocking})`);
  check(await browser.execute(() => [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent.trim() === "Start import")?.disabled === true), "Start import stays disabled");
  await settledCapture("corvabel-jobs-import-blocked.png");

  writeItems(true);
  await click(`${dialog}//button[normalize-space()="Back"]`);
  await click(`${dialog}//button[normalize-space()="Review import"]`);
  await must(async () => (await text('[data-testid="import-ready"]')) === "Ready to import 1,199 items.", "the mended file (the broken item left out) is ready to import its 1,199 items", LONG);
  await click(`${dialog}//button[normalize-space()="Start import"]`);
  await must(() => browser.execute(() => document.querySelector('[role="dialog"]') === null), "starting the import closes the dialog");
  await must(async () => ((await text('[data-testid="import-title"]')) ?? "").startsWith("Import complete"), "the import panel ends Import complete", LONG);
  check(((await text('[data-testid="import-counts"]')) ?? "").includes("1,199 written"), "the panel counts the 1,199 written items");
  // A finished panel is one line at 1024 px with its details closed, its
  // line naming the counts.
  const oneLine = (panel) =>
    browser.execute((id) => {
      const box = document.querySelector(`[data-testid="${id}"]`)?.getBoundingClientRect();
      const toggle = [...document.querySelectorAll(`[data-testid="${id}"] button[aria-expanded]`)].find((b) => b.getAttribute("aria-expanded") === "false");
      return box ? { height: Math.round(box.height), width: Math.round(innerWidth), closed: toggle !== undefined } : null;
    }, panel);
  await atSize(1024, 700);
  {
    const panel = await oneLine("import-panel");
    check(panel !== null && panel.closed && panel.height <= 44, `at 1024×700 the finished import panel takes one line with its details closed (${JSON.stringify(panel)})`);
    const outcome = (await text('[data-testid="import-outcome"]')) ?? "";
    check(outcome === "1,199 written" && (await drawnWhole('[data-testid="import-outcome"]')), `its line names the counts, whole (${outcome})`);
    const lost = await unreachableControls("import-panel");
    check(lost.length === 0, `each control of the finished import panel lies inside it and takes a click (${lost.join(", ")})`);
  }
  await settledCapture("corvabel-jobs-import-done.png");
  // The grid's right edge cuts the "note" column: a fade marks the cut at
  // the edge of the cells on screen, and goes once the grid is scrolled to
  // its end.
  {
    const gridEdge = () =>
      browser.execute(() => {
        const scroller = document.querySelector('[data-testid="table-tab"] .dvn-scroller');
        const fade = document.querySelector('[data-testid="table-tab"] [data-testid="grid-edge-fade"]');
        if (!scroller) return null;
        const box = scroller.getBoundingClientRect();
        const cut = scroller.scrollLeft + scroller.clientWidth < scroller.scrollWidth - 1;
        const mark = fade?.getBoundingClientRect();
        return { cut, fade: mark ? { right: Math.round(mark.right), width: Math.round(mark.width) } : null, edge: Math.round(box.left + scroller.clientWidth) };
      });
    const before = await gridEdge();
    check(
      before !== null && before.cut && before.fade !== null && Math.abs(before.fade.right - before.edge) <= 1 && before.fade.width > 0,
      `at 1024×700 a value cut at the grid's right edge is marked by a fade there (${JSON.stringify(before)})`,
    );
    await browser.execute(() => {
      const scroller = document.querySelector('[data-testid="table-tab"] .dvn-scroller');
      scroller.scrollLeft = scroller.scrollWidth;
    });
    await waitFor(async () => {
      const after = await gridEdge();
      return after !== null && !after.cut && after.fade === null;
    }, "scrolled to its right end, the grid shows no fade", 10_000);
  }
  await atSize(fullWidth, fullHeight);
  check(peer("count", "jobs") === 1199, "boto3 counts 1,199 items after the import");
  await must(async () => ((await browser.execute(() => document.querySelector('[aria-label="Item count"]')?.textContent)) ?? "") !== "No items", "the table tab refreshed after the import");

  // ---- full export ----------------------------------------------------------------
  await click('//*[@data-testid="table-tab"]//button[@aria-label="Download & export"]');
  const entry = await browser.$('//*[@role="menuitem" and normalize-space()="JSON Lines (.jsonl.gz)"]');
  await entry.waitForDisplayed({ timeout: 30_000 });
  await entry.click();
  await must(async () => ((await text('[role="dialog"]')) ?? "").includes("Full Table Export"), "the export dialog opens");
  await click(`${dialog}//button[normalize-space()="Start export"]`);
  await must(() => browser.execute(() => document.querySelector('[data-testid="export-panel"]') !== null), "the export panel shows");
  await must(async () => ((await text('[data-testid="export-panel"] [data-testid="job-status"]')) ?? "") === "Completed", "the export completes", LONG);
  check(
    await browser.execute(() => [...document.querySelectorAll('[data-testid="export-panel"] button')].some((b) => b.textContent.trim() === "Open folder")),
    "the finished export offers Open folder",
  );
  await waitFor(() => browser.execute(() => document.body.textContent.includes("Full export ready")), "a notice says the export is ready");
  // The snapshot built from it is offered once ready.
  await waitFor(
    () => browser.execute(() => [...document.querySelectorAll('[data-testid="export-panel"] button')].some((b) => b.textContent.trim() === "Query snapshot")),
    "the finished export offers Query snapshot once its snapshot is built",
    LONG,
  );
  for (const [width, height] of [[1024, 700], [1400, 900]]) {
    await atSize(width, height);
    const panel = await oneLine("export-panel");
    check(panel !== null && panel.closed && panel.height <= 44, `at ${width}×${height} the finished export panel takes one line with its details closed (${JSON.stringify(panel)})`);
    const outcome = (await text('[data-testid="export-outcome"]')) ?? "";
    check(outcome === "1,199 items exported" && (await drawnWhole('[data-testid="export-outcome"]')), `its line names the items exported, whole (${outcome})`);
    const lost = await unreachableControls("export-panel");
    check(lost.length === 0, `at ${width}×${height} each control of the finished export panel lies inside it and takes a click (${lost.join(", ")})`);
    await settledCapture(`corvabel-jobs-export-done-${width}x${height}.png`);
  }
  // Dismissed with its own ✕, where it is drawn.
  await atSize(1024, 700);
  await click('//*[@data-testid="export-panel"]//button[@aria-label="Dismiss export status"]');
  await must(() => browser.execute(() => document.querySelector('[data-testid="export-panel"]') === null), "the export panel's ✕ dismisses it at 1024×700");
} catch (error) {
  failures.push(String(error?.stack ?? error));
  console.error(error);
  captureDisplay("corvabel-jobs-failure.png");
} finally {
  if (browser) await browser.deleteSession().catch(() => {});
  driver?.kill();
  moto.stop();
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

exitWithReport(failures);
