// End-to-end test of the request editor and its runs in the real window:
// `corvabel --automation` under the caller's X server (xvfb-run) through
// WebKitWebDriver, the real back end, and moto_server for every AWS call,
// with boto3 (dynamo_peer.py) checking the tables on its own. A read-only
// document runs without a dialog and shows its items; its "⋯" menu closes
// on Escape and on a click outside, and a field's name stands apart from
// its Reset; an item editor keeps each field's Remove on its name's line; a
// reference to nothing names itself, its field and that no environment is
// selected; a delete-table
// document opens the approval dialog, Escape cancels it and the table is
// still there; approved, it runs and the table is gone, and run again its
// error names the table it did not find; a change of the
// open file on disk while the tab has edits shows the conflict banner.
//
//   node e2e/requests.e2e.mjs <path of corvabel> <artifact folder>

import { appendFileSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";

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
  settledCapturer,
  startMoto,
  startWebDriver,
  throwAwayUser,
  windowCommands,
  windowSession,
} from "./support.mjs";

const { appPath, artifactDir } = scriptArguments("requests.e2e.mjs");
const { failures, check } = checkList();
const captureDisplay = displayCapturer(artifactDir);

const PROFILE = "e2e";
const REGION = "us-east-1";
const TABLE = "orders";
const TABLE_ARN = `arn:aws:dynamodb:${REGION}:123456789012:table/${TABLE}`;

const { root } = throwAwayUser("corvabel-requests-e2e-", {
  awsConfig: `[profile ${PROFILE}]\nregion = ${REGION}\n`,
  awsCredentials: `[${PROFILE}]\naws_access_key_id = AKIAE2EEXAMPLE0003\naws_secret_access_key = e2e-secret-not-real\n`,
});
const work = join(root, "work");
mkdirSync(work, { recursive: true });

const moto = startMoto(root);
const motoEndpoint = moto.endpoint;

const peer = dynamoPeer(motoEndpoint);

const env = isolatedEnv(root, { AWS_ENDPOINT_URL: motoEndpoint, AWS_EC2_METADATA_DISABLED: "true" });

let browser;
let driver;
const LONG = 180_000;
const { waitFor, must, resolved, clickWhenClickable: click, invoke } = windowCommands(() => browser, check, { interval: 150 });
const settledCapture = settledCapturer(() => browser, captureDisplay);
// The visible request editor (one per open request tab; the others hidden).
const EDITOR = '//*[@data-request-tab][not(@hidden)]//*[@data-testid="request-editor"]';
const editorText = () =>
  browser.execute(() => {
    const host = [...document.querySelectorAll("[data-request-tab]")].find((element) => !element.hidden);
    return host?.textContent ?? "";
  });
const dialogOpen = () => browser.execute(() => [...document.querySelectorAll('[role="dialog"]')].some((d) => d.textContent.includes("Confirm request")));
const s = (value) => ({ type: "string", value });
const documentOf = (name, operations) => ({ version: "1.0", name, variables: {}, defaults: {}, execution: {}, extensions: {}, operations });

try {
  peer("create", TABLE);
  peer("seed-plain", TABLE, "3");

  const driverPort = await freePort();
  driver = await startWebDriver(driverPort, env);
  browser = await windowSession(driverPort, appPath);
  await must(resolved, "the window shows the resolved application state", LONG);
  // A first start with nothing found shows the onboarding.
  await leaveOnboarding(browser, LONG);

  // ---- a collection with two documents, written through the back end -------------------
  const created = await invoke("wexl_create_collection", { request: { basePath: work, name: "Shop" } });
  check(created.ok === true, `the collection is created (${JSON.stringify(created).slice(0, 200)})`);
  const shop = join(work, "Shop");
  const scan = { kind: "dynamodb.scan", fields: { name: s("Read orders"), tableArn: s(TABLE_ARN), profileName: s(PROFILE) } };
  const drop = { kind: "dynamodb.deleteTable", fields: { name: s("Drop orders"), tableArn: s(TABLE_ARN), profileName: s(PROFILE) } };
  const put = { kind: "dynamodb.put", fields: { name: s("Put order"), tableArn: s(TABLE_ARN), profileName: s(PROFILE), item: { type: "map", value: { pk: s("o-1"), note: s("first") } } } };
  const lookup = { kind: "dynamodb.get", fields: { name: s("Find order"), tableArn: s(TABLE_ARN), profileName: s(PROFILE), keyValues: { type: "map", value: { pk: s("${pkval}") } } } };
  for (const [name, operation] of [["Read", scan], ["Drop", drop], ["Put", put], ["Lookup", lookup]]) {
    const saved = await invoke("wexl_save", { request: { path: join(shop, `${name}.wexl`), document: documentOf(name, [operation]) } });
    check(saved.ok === true, `the document ${name} is saved (${JSON.stringify(saved).slice(0, 200)})`);
  }

  await click('//nav[@aria-label="Sidebar sections"]//button[@aria-label="Queries"]');
  await click('//*[@data-testid="collection-row"]//button[@aria-expanded="false" and contains(normalize-space(), "Shop")]');
  const openRequest = async (name) => {
    await click(`//*[@data-testid="collection-request" and contains(normalize-space(), "${name}")]`);
    await must(async () => (await editorText()).includes(name) && (await browser.$(`${EDITOR}//button[normalize-space()="Run"]`).isExisting()), `the request ${name} opens in the editor`);
  };

  // ---- a read-only run: no dialog, the items shown ------------------------------------------
  await openRequest("Read");
  await click(`${EDITOR}//button[normalize-space()="Run"]`);
  let asked = false;
  await must(async () => {
    asked ||= await dialogOpen();
    return (await editorText()).includes("3 items returned");
  }, "the scan's outcome card shows its items");
  check(!asked, "a read-only run asks nothing");
  // The card's count can be drawn a frame before its item list.
  await must(async () => (await editorText()).includes("item 0"), "the items themselves are shown");
  await settledCapture("corvabel-requests-read.png");
  check(await captureInBothThemes(() => browser, settledCapture, "corvabel-request-editor"), "corvabel-request-editor is captured at 1600×1000 in both themes");

  // ---- a field's name stands apart from the controls beside it ---------------------------------
  // A value of its own gives the field its "Reset".
  const indexName = await browser.$(`${EDITOR}//*[contains(@class, "wexl-field")][.//label[normalize-space()="Index name"]]//input`);
  await indexName.waitForDisplayed({ timeout: 30_000 });
  await indexName.setValue("byNote");
  await must(() => browser.execute(() => [...document.querySelectorAll(".wexl-field-label button")].some((b) => b.textContent.trim() === "Reset")), "the field offers Reset");
  const gaps = await browser.execute(() =>
    [...document.querySelectorAll('[data-request-tab]:not([hidden]) .wexl-field-label')].flatMap((row) => {
      const name = row.querySelector("label")?.getBoundingClientRect();
      const control = row.querySelector("button")?.getBoundingClientRect();
      return name && control && Math.abs(name.top - control.top) < name.height ? [Math.round(control.left - name.right)] : [];
    }),
  );
  check(gaps.length > 0 && gaps.every((gap) => gap >= 8), `each field's name keeps apart from its controls (${gaps.join(", ")} px)`);

  // ---- the "⋯" menu closes on Escape and on a click outside -----------------------------------
  const menuOpen = () => browser.execute(() => [...document.querySelectorAll('[role="menuitem"]')].some((m) => m.textContent.trim() === "Delete request"));
  await click(`${EDITOR}//button[@aria-label="Request actions"]`);
  await must(menuOpen, "the request's ⋯ menu opens");
  await browser.keys("Escape");
  await must(async () => !(await menuOpen()), "Escape closes the ⋯ menu");
  await click(`${EDITOR}//button[@aria-label="Request actions"]`);
  await must(menuOpen, "the ⋯ menu opens again");
  await click('//*[@data-testid="tab-count"]');
  await must(async () => !(await menuOpen()), "a click outside closes the ⋯ menu");

  // ---- an item editor: each field's Remove on its own name's line --------------------------------
  await openRequest("Put");
  await must(() => browser.execute(() => document.querySelectorAll('[data-request-tab]:not([hidden]) .wexl-map-row').length >= 2), "the item's fields are shown");
  const rows = await browser.execute(() =>
    [...document.querySelectorAll('[data-request-tab]:not([hidden]) .wexl-map-row')].map((row) => {
      const name = row.querySelector('input[aria-label^="Rename "]').getBoundingClientRect();
      const remove = row.querySelector('button[aria-label^="Remove "]').getBoundingClientRect();
      const box = row.getBoundingClientRect();
      return { sameLine: Math.abs(name.top - remove.top) < name.height, inside: remove.top >= box.top && remove.bottom <= box.bottom, top: box.top, bottom: box.bottom };
    }),
  );
  check(rows.every((r) => r.sameLine && r.inside), `each field's Remove sits on its name's line, inside its row (${JSON.stringify(rows)})`);
  check(rows.every((r, i) => i === 0 || rows[i - 1].bottom <= r.top), "the rows do not overlap");

  // ---- a reference to nothing says which, where and why -------------------------------------------
  await openRequest("Lookup");
  await click(`${EDITOR}//button[normalize-space()="Run"]`);
  const runDiagnostics = () =>
    browser.execute(() => [...document.querySelectorAll('[data-request-tab]:not([hidden]) [aria-label="Run diagnostics"] li')].map((e) => e.textContent).join(" | "));
  await must(async () => (await runDiagnostics()).includes("WEXL_UNRESOLVED_TEMPLATE"), "the run is refused with a diagnostic");
  const unresolved = await runDiagnostics();
  check(
    ["Expression reference is unavailable: ${pkval}", "in field keyValues", "No environment is selected"].every((part) => unresolved.includes(part)),
    `the diagnostic names the reference, its field and that no environment is selected (${unresolved})`,
  );

  // ---- a table deletion: asked, Escape cancels, nothing runs ---------------------------------
  await openRequest("Drop");
  await click(`${EDITOR}//button[normalize-space()="Run"]`);
  await must(dialogOpen, "the approval dialog opens for a table deletion");
  await must(
    () => browser.execute(() => [...document.querySelectorAll('[role="dialog"]')].some((d) => d.textContent.includes("Table changes") && d.textContent.includes("dynamodb.deleteTable"))),
    "the dialog lists the table change",
  );
  await settledCapture("corvabel-requests-approval.png");
  await browser.keys("Escape");
  await must(async () => (await editorText()).includes("Request cancelled before execution."), "Escape cancels the prepared run");
  check(!(await dialogOpen()), "the dialog is closed");
  check(peer("exists", TABLE) === true, "boto3: the table is still there");

  // ---- approved, it runs ------------------------------------------------------------------
  await click(`${EDITOR}//button[normalize-space()="Run"]`);
  await must(dialogOpen, "the dialog opens again");
  await click('//*[@role="dialog"]//button[normalize-space()="Confirm and run"]');
  await must(async () => (await editorText()).includes("Request succeeded."), "the approved run succeeds");
  await must(() => Promise.resolve(peer("exists", TABLE) === false), "boto3: the table is gone");

  // ---- run again, the table is not there: the error names it ------------------------------------
  await click(`${EDITOR}//button[normalize-space()="Run"]`);
  await must(dialogOpen, "the dialog opens for the second deletion");
  await click('//*[@role="dialog"]//button[normalize-space()="Confirm and run"]');
  const failedSummary = () =>
    browser.execute(() => [...document.querySelectorAll('[data-request-tab]:not([hidden]) [data-testid="outcome-summary"]')].map((e) => e.textContent).join(" | "));
  await must(async () => /ResourceNotFound/.test(await failedSummary()), "the second deletion fails: the table is gone");
  const summaryText = await failedSummary();
  check(summaryText.includes(`· table ${TABLE}`), `the failed operation's error names its table (${summaryText})`);

  // ---- an outside change of the open file while the tab has edits ------------------------------
  await click(`${EDITOR}//button[normalize-space()="Request settings"]`);
  const description = await browser.$(`${EDITOR}//textarea[@aria-label="Description"]`);
  await description.waitForDisplayed({ timeout: 30_000 });
  await description.setValue("edited in the window");
  await must(async () => (await editorText()).includes("Unsaved"), "the edit makes the tab Unsaved");
  appendFileSync(join(shop, "Drop.wexl"), "\n# changed outside the application\n");
  await must(
    () => browser.execute(() => [...document.querySelectorAll('[data-testid="conflict-banner"]')].some((b) => b.textContent.includes("This request changed on disk."))),
    "the conflict banner shows",
  );
  check(!readFileSync(join(shop, "Drop.wexl"), "utf8").includes("edited in the window"), "nothing was written over the outside change");
  await settledCapture("corvabel-requests-conflict.png");
} catch (error) {
  failures.push(String(error?.stack ?? error));
  console.error(error);
  captureDisplay("corvabel-requests-failure.png");
} finally {
  if (browser) await browser.deleteSession().catch(() => {});
  driver?.kill();
  moto.stop();
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

exitWithReport(failures);
