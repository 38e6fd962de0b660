// End-to-end test of the request collections in the real window: `corvabel
// --automation` under the caller's X server (xvfb-run) through
// WebKitWebDriver and the real back end, on temporary folders. A collection
// is created from the sidebar (its folder offered first is the requests base
// folder; its marker appears on disk) and a new request
// opens in a tab; a document written outside the application shows in the
// sidebar within a second, and a rename on disk too; a folder holding an
// older collection, opened from the sidebar, shows as older and migrates,
// opening the clicked request; a global environment with a secret value is
// saved, never reaches the page's local storage, and after a restart of the
// application its value is still there and still masked.
//
//   node e2e/collections.e2e.mjs <path of corvabel> <artifact folder>

import { existsSync, mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import {
  checkList,
  displayCapturer,
  exitWithReport,
  freePort,
  isolatedEnv,
  leaveOnboarding,
  macWords,
  scriptArguments,
  settledCapturer,
  startWebDriver,
  throwAwayUser,
  windowCommands,
  windowSession,
} from "./support.mjs";

const { appPath, artifactDir } = scriptArguments("collections.e2e.mjs");
const { failures, check } = checkList();
const captureDisplay = displayCapturer(artifactDir);

const { root } = throwAwayUser("corvabel-collections-e2e-");
const work = join(root, "work");
const older = join(root, "older", "Legacy");
mkdirSync(work, { recursive: true });
mkdirSync(older, { recursive: true });
writeFileSync(join(older, "collection.toml"), 'version = "1.0"\ntype = "corvabel-collection"\ncreated = "2024-01-02T03:04:05.000Z"\n\n[metadata]\n');
writeFileSync(
  join(older, "Find User.toml"),
  'name = "Find User"\n\n[[operations]]\ntype = "query"\nname = "Find User"\n' +
    'tableArn = "arn:aws:dynamodb:us-east-1:123456789012:table/users"\nkeyConditionExpression = "pk = :pk"\nconsistentRead = false\n\n' +
    '[operations.expressionAttributeValues]\n":pk" = "user#1"\n\n[operations.expressionAttributeNames]\n\n[variables]\n',
);
const SECRET = "e2e-s3cr3t-value";

// Under automation the folder chooser answers with this path.
const env = isolatedEnv(root, { CORVABEL_AUTOMATION_OPEN_PATH: older });

let browser;
let driver;
const LONG = 180_000;
const { waitFor, must, resolved, clickWhenClickable: click } = windowCommands(() => browser, check, { timeout: 30_000, interval: 100 });
const type = async (xpath, value) => {
  const element = await browser.$(xpath);
  await element.waitForDisplayed({ timeout: 30_000 });
  await element.setValue(value);
};
const settledCapture = settledCapturer(() => browser, captureDisplay, 800);
const sidebarText = () => browser.execute(() => document.querySelector('[data-testid="collections-section"]')?.textContent ?? "");
const tabsStored = () => browser.execute(() => JSON.parse(localStorage.getItem("corvabel:tabs") ?? "[]"));
const button = (label) => `//button[normalize-space()="${label}" or @aria-label="${label}" or .//span[normalize-space()="${label}"]]`;

async function startWindow() {
  const driverPort = await freePort();
  driver = await startWebDriver(driverPort, env);
  browser = await windowSession(driverPort, appPath);
  await must(resolved, "the window shows the resolved application state", LONG);
  // Collections alone do not count as found: a first start shows the onboarding.
  await leaveOnboarding(browser, LONG);
}

async function stopWindow() {
  if (browser) await browser.deleteSession().catch(() => {});
  browser = undefined;
  driver?.kill();
  driver = undefined;
}

try {
  await startWindow();
  await click('//nav[@aria-label="Sidebar sections"]//button[@aria-label="Queries"]');
  await must(async () => (await sidebarText()).includes("Create or open a collection to start a request."), "an empty sidebar says how to start");

  // ---- a new collection and a new request ------------------------------------------
  await click(button("New collection"));
  await waitFor(
    async () => ((await (await browser.$('//*[@data-testid="new-collection-form"]//label[contains(., "Directory")]//input')).getValue()) ?? "").endsWith("corvabel_requests"),
    "the new collection's folder starts at the requests base folder",
  );
  await type('//*[@data-testid="new-collection-form"]//label[contains(., "Collection name")]//input', "Shop");
  await type('//*[@data-testid="new-collection-form"]//label[contains(., "Directory")]//input', work);
  await click(button("Create collection"));
  const shop = join(work, "Shop");
  await must(() => browser.execute(() => [...document.querySelectorAll('[data-testid="collection-row"]')].some((row) => row.textContent.includes("Shop"))), "the new collection is listed");
  check(existsSync(join(shop, "collection.wexl")), "the collection's marker is on disk");
  // The row's context menu opens the folder in the desktop's file manager.
  await browser.execute(() => {
    const row = [...document.querySelectorAll('[data-testid="collection-row"]')].find((r) => r.textContent.includes("Shop"));
    row?.firstElementChild?.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 40, clientY: 40, button: 2 }));
  });
  await must(() => browser.execute(() => [...document.querySelectorAll('[role="menuitem"]')].some((item) => item.textContent.trim() === "Show in file manager")), "the row's menu offers Show in file manager");
  const macShown = await macWords(() => browser);
  check(macShown.length === 0, `the sidebar and its menu speak as a Linux application (${macShown.join(", ") || "nothing of a Mac"})`);
  await browser.keys("Escape");
  await must(() => browser.execute(() => document.querySelector('[role="menuitem"]') === null), "Escape closes the row's menu");
  await click(button("New request"));
  await type('//label[contains(., "Request name")]//input', "orders");
  await click(button("Create request"));
  await must(async () => (await tabsStored()).some((tab) => tab.wexlPath === join(shop, "orders.wexl")), "the new request opens in a tab");

  // ---- changes on disk ---------------------------------------------------------------
  const written = Date.now();
  writeFileSync(join(shop, "external.wexl"), 'version = "1.0"\nname = "external"\n');
  await must(async () => (await sidebarText()).includes("external"), "a document written outside shows in the sidebar", 10_000);
  const firstUpdate = Date.now() - written;
  check(firstUpdate < 1_000, `the sidebar listed it within a second (${firstUpdate} ms)`);
  const renamed = Date.now();
  writeFileSync(join(shop, "external.wexl"), 'version = "1.0"\nname = "outside edit"\n');
  await must(async () => (await sidebarText()).includes("outside edit"), "a document edited outside updates in the sidebar", 10_000);
  const secondUpdate = Date.now() - renamed;
  check(secondUpdate < 1_000, `the sidebar updated within a second (${secondUpdate} ms)`);
  await settledCapture("corvabel-collections-listed.png");

  // ---- an older collection -----------------------------------------------------------
  await click(button("Open collection"));
  await must(() => browser.execute(() => document.querySelector('[data-testid="older-collection-row"]') !== null), "the older folder shows as an older collection");
  check(!(await browser.execute(() => document.querySelector('[data-testid="collections-error"]') !== null)), "opening an older folder is no error");
  await click('//*[@data-testid="older-collection-row"]//button[@aria-expanded]');
  await click('//*[@data-testid="older-request" and normalize-space()="Find User"]');
  await must(() => browser.execute(() => document.body.textContent.includes("Migrate ‘Legacy’ to open its requests.")), "the migration dialog asks");
  await click(button("Migrate collection"));
  await must(async () => (await tabsStored()).some((tab) => tab.wexlPath === join(older, "Find User.wexl")), "the migrated request opens in a tab", 60_000);
  check(existsSync(join(older, "collection.wexl")) && existsSync(join(older, "Find User.wexl")), "the migrated files are on disk");
  await must(() => browser.execute(() => document.querySelector('[data-testid="older-collection-row"]') === null), "the folder is no older collection any more");

  // ---- a global environment with a secret ----------------------------------------------
  await click('//*[@data-testid="global-environment"]');
  await click('//*[@role="menuitem" and normalize-space()="Configure Environments..."]');
  await must(() => browser.execute(() => document.querySelector('[data-testid="environments-dialog"]') !== null), "the environments dialog opens");
  await type('//input[@aria-label="New Environment Name"]', "dev");
  await click(button("Add environment"));
  await must(() => browser.execute(() => document.body.textContent.includes("dev Variables")), "the environment is added");
  await click('(//button[normalize-space()="Add Variable"])[last()]');
  await type('//input[@aria-label="Variable name"]', "TOKEN");
  await type('//input[@aria-label="Variable value"]', SECRET);
  await click(button("Mark as secret"));
  check((await (await browser.$('//input[@aria-label="Variable value"]')).getAttribute("type")) === "password", "a secret value is masked");
  await click(button("Save Changes"));
  await must(async () => !(await (await browser.$(button("Save Changes"))).isExisting()), "the environment is saved");
  await click('//*[@data-testid="environments-dialog"]/ancestor::*[@role="dialog"]//button[normalize-space()="Close"]');
  const stored = await browser.execute(() => Object.keys(localStorage).map((key) => localStorage.getItem(key) ?? "").join("\n"));
  check(!stored.includes(SECRET), "the secret value is not in the page's local storage");

  // ---- a restart ---------------------------------------------------------------------------
  await stopWindow();
  await startWindow();
  await must(async () => (await tabsStored()).some((tab) => tab.wexlPath === join(older, "Find User.wexl")), "the request tab is back after the restart");
  await must(() => browser.execute(() => document.querySelector('[data-testid="global-environment"]') !== null), "the title bar shows the environment selectors");
  check((await browser.execute(() => document.querySelector('[data-testid="global-environment"]').textContent)) === "Global: None", "no environment is selected after a restart");
  await click('//*[@data-testid="global-environment"]');
  await click('//*[@role="menuitem" and normalize-space()="Configure Environments..."]');
  const value = await browser.$('//input[@aria-label="Variable value"]');
  await value.waitForDisplayed({ timeout: 30_000 });
  check((await value.getAttribute("type")) === "password" && (await value.getValue()) === SECRET, "the secret survived the restart, masked");
  await settledCapture("corvabel-collections-environment.png");
  check(readdirSync(shop).includes("external.wexl"), "the collection folder keeps the outside document");
} catch (error) {
  failures.push(String(error?.stack ?? error));
  console.error(error);
  captureDisplay("corvabel-collections-failure.png");
} finally {
  await stopWindow();
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

exitWithReport(failures);
