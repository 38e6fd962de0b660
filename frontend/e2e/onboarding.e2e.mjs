// End-to-end test of the onboarding in the real window: `corvabel
// --automation` under the caller's X server (xvfb-run) through
// WebKitWebDriver, the real back end and moto_server for every AWS call.
//
// A first start opens the onboarding; a local-endpoint profile, DynamoDB,
// one region and the search list the 30 tables moto holds there, live (an
// IAM Identity Center profile signs in under its row on the way); the
// one opened shows its items in its table tab; after a restart the
// onboarding stays closed; the discovery settings tab, with a key profile,
// finds the same 30 tables in each of three regions.
//
//   node e2e/onboarding.e2e.mjs <path of corvabel> <artifact folder>

import { spawnSync } from "node:child_process";
import { readFileSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import {
  checkList,
  displayCapturer,
  exitWithReport,
  freePort,
  isolatedEnv,
  macWords,
  scriptArguments,
  startWebDriver,
  throwAwayUser,
  windowCommands,
  windowSession,
  withTimeout,
} from "./support.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const { appPath, artifactDir } = scriptArguments("onboarding.e2e.mjs");
const { failures, check } = checkList();
const captureDisplay = displayCapturer(artifactDir);
const REGIONS = ["us-east-1", "eu-west-1", "ap-south-1"];

const scratch = throwAwayUser("corvabel-onboarding-e2e-");
const motoState = join(scratch.root, "moto");
const motoScript = join(here, "..", "..", "scripts", "moto-test-server");
if (spawnSync(motoScript, ["start", motoState], { stdio: "inherit" }).status !== 0) {
  console.error("moto_server could not be started");
  rmSync(scratch.root, { recursive: true, force: true });
  process.exit(1);
}
const motoEndpoint = readFileSync(join(motoState, "endpoint"), "utf8").trim();
// The IAM Identity Center portal and its device sign-in: it approves the
// device code at the first token request.
const ssoState = join(scratch.root, "sso");
const ssoScript = join(here, "..", "..", "scripts", "sso-test-server");
if (spawnSync(ssoScript, ["start", ssoState], { stdio: "inherit" }).status !== 0) {
  console.error("the IAM Identity Center test server could not be started");
  spawnSync(motoScript, ["stop", motoState], { stdio: "inherit" });
  rmSync(scratch.root, { recursive: true, force: true });
  process.exit(1);
}
const ssoEndpoint = readFileSync(join(ssoState, "endpoint"), "utf8").trim();
const { root } = throwAwayUser("corvabel-onboarding-user-", {
  awsConfig:
    `[profile local]\nregion = us-east-1\nendpoint_url = ${motoEndpoint}\n\n[profile keys]\nregion = us-east-1\n\n` +
    "[profile dev]\nsso_session = corp\nsso_account_id = 123456789012\nsso_role_name = Reader\nregion = us-east-1\n\n" +
    "[profile dev-admin]\nsso_session = corp\nsso_account_id = 123456789012\nsso_role_name = Admin\nregion = us-east-1\n\n" +
    "[sso-session corp]\nsso_start_url = https://corp.example.com/start\nsso_region = eu-west-1\nsso_registration_scopes = sso:account:access\n",
  awsCredentials:
    "[local]\naws_access_key_id = AKIAE2EEXAMPLE0003\naws_secret_access_key = e2e-secret-not-real\n\n" +
    "[keys]\naws_access_key_id = AKIAE2EEXAMPLE0004\naws_secret_access_key = e2e-secret-not-real\n",
});

function peer(...args) {
  const run = spawnSync("python3", [join(here, "discovery_peer.py"), args[0], motoEndpoint, ...args.slice(1)], { encoding: "utf8" });
  if (run.status !== 0) throw new Error(`discovery_peer.py ${args[0]} failed: ${run.stderr}`);
}

const env = isolatedEnv(root, {
  AWS_ENDPOINT_URL: motoEndpoint,
  AWS_EC2_METADATA_DISABLED: "true",
  CORVABEL_TEST_ENDPOINTS: JSON.stringify({ sso: ssoEndpoint, "sso-oidc": ssoEndpoint }),
});

let browser;
let driver;
const LONG = 120_000;
const { waitFor, must, resolved } = windowCommands(() => browser, check, { interval: 200 });
const pageText = () => browser.execute(() => document.body.innerText);
const hasText = (text) => async () => (await pageText()).includes(text);
const clickButton = (label) =>
  browser.execute((text) => {
    const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === text && !b.disabled);
    button?.click();
    return button !== undefined;
  }, label);
const path = async () => decodeURIComponent(new URL(await browser.getUrl()).pathname);
// The window runs on Linux: no screen it shows speaks of a Mac, its keys or Finder.
const linuxWords = async (screen) => {
  const found = await macWords(() => browser);
  check(found.length === 0, `${screen} speaks as a Linux application${found.length > 0 ? ` (found ${found.join(", ")})` : ""}`);
};

try {
  for (const region of REGIONS) peer("tables", region, "t", "30");
  peer("put", "us-east-1", "t07", "3");

  const driverPort = await freePort();
  driver = await startWebDriver(driverPort, env);
  browser = await windowSession(driverPort, appPath);
  await must(resolved, "the window shows the resolved application state", LONG);

  // ---- the onboarding at a first start ------------------------------------------
  await must(hasText("What do you want to open first?"), "a first start opens the onboarding");
  check((await path()) === "/onboarding", "the onboarding's database step is at /onboarding");
  check(await hasText("On this computer: 4 AWS profiles")(), "the database step counts the profiles on this computer");
  await linuxWords("the database step");
  await must(() => browser.execute(() => {
    const tile = [...document.querySelectorAll("button[aria-pressed]")].find((b) => b.textContent.includes("Amazon DynamoDB"));
    tile?.click();
    return tile !== undefined;
  }), "the DynamoDB tile is offered");
  await must(() => clickButton("Set up DynamoDB"), "Set up DynamoDB goes on");
  await must(hasText("Which AWS profile should Corvabel use?"), "the profile step shows");

  // An IAM Identity Center profile signs in under its row, about its session.
  const pickProfile = (name) =>
    browser.execute((wanted) => {
      const row = [...document.querySelectorAll('[role="radiogroup"][aria-label="AWS profile"] label')].find((l) => l.querySelector(".font-mono")?.textContent === wanted);
      row?.querySelector("input")?.click();
      return row !== undefined;
    }, name);
  await must(() => pickProfile("dev"), "the IAM Identity Center profile dev is listed and picked");
  await must(hasText("Not signed in"), "dev without a token reads Not signed in", LONG);
  await must(() => clickButton("Sign in to corp"), "the row offers Sign in to corp");
  await must(hasText("Finish signing in to corp in your browser"), "the sign-in waits for the browser", LONG);
  const signInText = await browser.execute(() => document.querySelector('[data-testid="sso-inline-sign-in"]')?.textContent ?? "");
  check(signInText.includes("No corp session on this computer yet. One sign-in covers all 2 corp profiles."), `the note counts the session's two profiles (${signInText})`);
  check(signInText.includes("Check that it shows this code, then choose Allow.") || signInText.includes("Choose Allow there to finish."), "the sign-in says what to do in the browser");
  check(signInText.includes("Expires in ") && signInText.includes("Copy sign-in link"), "the sign-in shows its countdown and the link button");
  await must(hasText("Signed in as "), "once the portal approves, the profile's check reads Signed in as", LONG);
  check((await pageText()).includes("dev · ready"), "the footer reads dev · ready");
  await must(() => browser.execute(() => {
    const row = [...document.querySelectorAll('[role="radiogroup"][aria-label="AWS profile"] label')].find((l) => l.textContent.includes("local"));
    row?.querySelector("input")?.click();
    return row !== undefined && /Local endpoint 127\.0\.0\.1:\d+/.test(row.textContent);
  }), "the local profile is listed with the endpoint it reaches and picked");
  await must(hasText("Local endpoint · no sign-in needed"), "the local profile needs no sign-in");
  await linuxWords("the profile step");
  // At 1024×700 the "Diagnostics copied" toast keeps clear of the step's
  // main button: "Select Regions" takes a click at its centre meanwhile.
  {
    const { width, height } = await browser.getWindowRect();
    await browser.setWindowRect(null, null, 1024, 700);
    await browser.waitUntil(async () => (await browser.execute(() => outerWidth)) === 1024, { timeout: 10_000 }).catch(() => {});
    // The sign-in above turned the side panel to its Logs.
    await (await browser.$('//*[@role="tab" and normalize-space()="Help"]')).click();
    await (await browser.$('//button[normalize-space()="Copy diagnostics"]')).click();
    const copied = await waitFor(
      () => browser.execute(() => [...document.querySelectorAll("[data-variant]")].some((t) => t.textContent.includes("Diagnostics copied"))),
      "Copy diagnostics says Diagnostics copied",
      10_000,
    );
    if (copied) {
      const clear = await browser.execute(() => {
        const notice = [...document.querySelectorAll("[data-variant]")].find((t) => t.textContent.includes("Diagnostics copied")).getBoundingClientRect();
        const button = [...document.querySelectorAll("footer button")].find((b) => b.textContent.trim() === "Select Regions");
        const box = button.getBoundingClientRect();
        const apart = notice.bottom <= box.top || notice.top >= box.bottom || notice.right <= box.left || notice.left >= box.right;
        const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return { apart, clickable: hit === button || button.contains(hit), notice: [notice.top, notice.bottom], button: [box.top, box.bottom] };
      });
      check(clear.apart && clear.clickable, `at 1024×700 the toast lies clear of Select Regions (${JSON.stringify(clear)})`);
      captureDisplay("corvabel-onboarding-diagnostics-copied-1024x700.png");
    }
    await browser.setWindowRect(null, null, width, height);
  }
  await must(() => clickButton("Select Regions"), "Select Regions goes on");
  await must(hasText("Which Regions should Corvabel search?"), "the regions step shows");
  await must(async () => (await browser.getUrl()).includes("regions=us-east-1"), "the profile's own region is picked to start");
  await linuxWords("the regions step");
  // The region list takes the height the step has, down to its footer.
  const listBox = await browser.execute(() => {
    const list = document.querySelector('[data-testid="region-list"]')?.getBoundingClientRect();
    const footer = document.querySelector("footer")?.getBoundingClientRect();
    return list ? { bottom: list.bottom, height: list.height, footerTop: footer?.top ?? innerHeight, window: innerHeight } : null;
  });
  check(
    listBox !== null && listBox.bottom >= listBox.footerTop - 80 && listBox.bottom > listBox.window * 0.75,
    `the region list reaches down to the step's footer (${JSON.stringify(listBox)})`,
  );
  await must(() => clickButton("⌕ Search 1 Region"), "Search 1 Region starts the search");
  await must(hasText("Found so far, by Region and database"), "the search shows its live table");
  await must(
    () => browser.execute(() => document.querySelectorAll('[role="radiogroup"][aria-label="DynamoDB tables"] input[type="radio"]').length === 30),
    "the search lists the region's 30 tables",
    LONG,
  );
  check((await browser.execute(() => document.querySelector('[data-testid="picker-count"]')?.textContent)) === "30 tables, A to Z", "the count line reads 30 tables, A to Z");
  check(
    await browser.execute(() => {
      const list = document.querySelector('[role="radiogroup"][aria-label="DynamoDB tables"]');
      return list !== null && list.scrollHeight <= list.clientHeight + 1;
    }),
    "the found tables take the page's height, not a scrolling box of their own",
  );
  check((await browser.execute(() => document.querySelector('[data-testid="cell-us-east-1-dynamodb"]')?.textContent)) === "30", "the grid counts 30 DynamoDB tables");
  captureDisplay("corvabel-onboarding-discovery.png");
  await linuxWords("the discovery step");
  await browser.execute(() =>
    [...document.querySelectorAll('[role="radiogroup"][aria-label="DynamoDB tables"] label')].find((l) => l.textContent.startsWith("t07"))?.querySelector("input")?.click(),
  );
  await must(() => clickButton("Open t07"), "Open t07 is offered once t07 is picked");
  await must(async () => (await path()).endsWith("/tables/arn:aws:dynamodb:us-east-1:123456789012:table/t07") || (await path()).includes("table/t07"), "opening t07 goes to its table tab");
  await must(
    () => browser.execute(() => document.querySelector('[aria-label="Item count"]')?.textContent === "3 items"),
    "the table tab shows t07's 3 items",
    LONG,
  );
  check(JSON.parse(await browser.execute(() => localStorage.getItem("corvabel:onboarding"))).autoOpen === false, "finishing stores that the onboarding does not open by itself");

  // ---- a restart --------------------------------------------------------------
  await withTimeout(browser.deleteSession(), 60_000, "closing the session").catch(() => {});
  browser = await windowSession(driverPort, appPath);
  await must(resolved, "the window comes back after a restart", LONG);
  await must(async () => (await path()).includes("table/t07"), "the restart shows the table tab");
  check(!(await hasText("What do you want to open first?")()), "the onboarding does not open again after a restart");
  await linuxWords("the table tab");
  await browser.url("corvabel://localhost/");
  await must(resolved, "the home screen loads", LONG);
  // The restored tab can take the address back while the page loads: go home
  // again inside the page until it stays there.
  await must(async () => {
    if ((await path()) !== "/") {
      await browser.execute(() => {
        window.history.pushState({}, "", "/");
        window.dispatchEvent(new PopStateEvent("popstate"));
      });
    }
    return hasText("Use Ctrl+K to search for a table or select one from the sidebar.")();
  }, "the home screen names the search key as Ctrl+K");
  await linuxWords("the home screen");

  // ---- the discovery settings tab ------------------------------------------------
  await must(() => browser.execute(() => {
    const button = document.querySelector('[aria-label="Settings"]');
    button?.click();
    return button !== null;
  }), "the title bar's settings button is there");
  await must(async () => (await path()) === "/tabs/settings/table-discovery", "the settings button opens the discovery settings tab");
  await (await browser.$('select[aria-label="AWS profile"]')).selectByVisibleText("keys");
  await must(() => browser.execute(() => document.querySelector('input[aria-label="Filter regions"]') !== null), "the key profile can discover", LONG);
  for (const region of REGIONS) {
    await browser.execute((code) => {
      const label = [...document.querySelectorAll('[data-testid="table-discovery"] label')].find((l) => l.textContent.startsWith(`${code} - `));
      label?.querySelector("input")?.click();
    }, region);
  }
  await must(hasText("3 selected"), "three regions are ticked");
  await must(() => clickButton("Load Tables"), "Load Tables runs");
  await must(hasText("Total regions: 3"), "the results list three regions", LONG);
  for (const region of REGIONS) {
    await waitFor(
      () => browser.execute((code) => document.querySelectorAll(`[data-testid="region-${code}"] button[aria-label^="Open t"]`).length === 30, region),
      `the settings tab finds the 30 tables in ${region}`,
    );
  }
  captureDisplay("corvabel-discovery-settings.png");
  await linuxWords("the discovery settings tab");
} catch (error) {
  failures.push(String(error?.stack ?? error));
  console.error(error);
  if (browser) captureDisplay("corvabel-onboarding-failure.png");
} finally {
  if (browser) await browser.deleteSession().catch(() => {});
  driver?.kill();
  spawnSync(motoScript, ["stop", motoState], { stdio: "inherit" });
  spawnSync(ssoScript, ["stop", ssoState], { stdio: "inherit" });
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  rmSync(scratch.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

exitWithReport(failures);
