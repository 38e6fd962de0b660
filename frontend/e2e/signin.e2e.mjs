// End-to-end test of the session chip's sign-ins in the real window: runs
// `corvabel --automation` under the caller's X server (xvfb-run) through
// WebKitWebDriver, against moto_server and the SSO and sign-in test servers
// (started here, on free loopback ports, through the test endpoint table).
//
//   node e2e/signin.e2e.mjs <path of corvabel> <artifact folder>
//
// Athena tabs of three profiles: an MFA role, an IAM Identity Center profile
// and an AWS Login profile. Each chip starts signed out and signs in the way
// a user would; the test plays the browser with the addresses the page asked
// the shell to open. The IAM Identity Center sign-in, clicked with the
// pointer left on the chip, is one card with its code and no hover card over
// it. Signed out, the MFA role and the IAM Identity Center profile each get
// the same message, naming the profile and where to sign in, in an Athena
// tab, a DynamoDB table tab and a DSQL console. Screenshots of each state go
// to the artifact folder.

import { spawn, spawnSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { checkList, displayCapturer, exitWithReport, freePort, isolatedEnv, scriptArguments, sleep, throwAwayUser, waitForPort, windowSession, withTimeout } from "./support.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const scripts = join(here, "..", "..", "scripts");
const { appPath, artifactDir } = scriptArguments("signin.e2e.mjs");

const { failures, check } = checkList();
const captureDisplay = displayCapturer(artifactDir);


const { root, home, dataDir } = throwAwayUser("corvabel-signin-e2e-");

// The test servers, each with its own state folder (its endpoint and pid).
const servers = [];
function startServer(script) {
  const state = join(root, script);
  const started = spawnSync(join(scripts, script), ["start", state], { stdio: "inherit" });
  if (started.status !== 0) throw new Error(`${script} did not start`);
  servers.push([script, state]);
  return readFileSync(join(state, "endpoint"), "utf8").trim();
}
function stopServers() {
  for (const [script, state] of servers.reverse()) spawnSync(join(scripts, script), ["stop", state], { stdio: "inherit" });
}
async function post(url, body) {
  const response = await fetch(url, { method: "POST", body: JSON.stringify(body) });
  if (!response.ok) throw new Error(`${url} answered ${response.status}`);
}

const loginSession = "arn:aws:sts::123456789012:assumed-role/signin-role/dev-session";
writeFileSync(
  join(home, ".aws", "config"),
  [
    "[profile dev]",
    "sso_session = corp",
    "sso_account_id = 123456789012",
    "sso_role_name = Reader",
    "region = us-east-1",
    "[sso-session corp]",
    "sso_start_url = https://corp.example.com/start",
    "sso_region = eu-west-1",
    "sso_registration_scopes = sso:account:access",
    "[profile mfa]",
    "mfa_serial = arn:aws:iam::123456789012:mfa/user",
    "[profile role]",
    "role_arn = arn:aws:iam::123456789012:role/reader",
    "source_profile = mfa",
    "region = us-east-1",
    "[profile web]",
    `login_session = ${loginSession}`,
    "region = us-east-1",
    "",
  ].join("\n"),
);
writeFileSync(join(home, ".aws", "credentials"), "[mfa]\naws_access_key_id = AKIDLONGTERM\naws_secret_access_key = secret\n");

let driver;
let browser;
try {
  const moto = startServer("moto-test-server");
  const sso = startServer("sso-test-server");
  const signin = startServer("signin-test-server");
  // The portal approves the device code at the second token request.
  await post(`${sso}/_stub/reset`, {
    script: { CreateToken: [{ error: "AuthorizationPendingException", oauth: "authorization_pending" }] },
  });
  await post(`${signin}/_stub/reset`, {
    moto,
    roleArn: "arn:aws:iam::123456789012:role/signin-role",
    sessionName: "dev-session",
    reject: false,
  });

  const env = isolatedEnv(root, {
    CORVABEL_TEST_ENDPOINTS: JSON.stringify({ sso, "sso-oidc": sso, signin, "signin-sts": moto }),
    AWS_ENDPOINT_URL_STS: moto,
  });

  const driverPort = await freePort();
  driver = spawn("WebKitWebDriver", [`--port=${driverPort}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "inherit", "inherit"] });
  await waitForPort(driverPort, 30_000);
  browser = await windowSession(driverPort, appPath);
  const waitResolved = () =>
    browser.waitUntil(
      async () =>
        (await browser.execute(() => document.querySelector("[data-state-status]")?.getAttribute("data-state-status") ?? "")) ===
        "resolved",
      { timeout: 60_000, timeoutMsg: "the window never showed the resolved application state" },
    );
  await waitResolved();
  // A DSQL connection of each signed-out profile, laid into the store the
  // first start made while no window runs.
  await withTimeout(browser.deleteSession(), 30_000, "closing the first window").catch(() => {});
  const DSQL_ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/signincluster";
  const connectionIds = { dev: "c0ffee00-0000-4000-8000-0000000000d1", role: "c0ffee00-0000-4000-8000-0000000000d2" };
  for (const [profile, id] of Object.entries(connectionIds)) {
    const seeded = spawnSync("python3", [join(here, "dsql_peer.py"), "connection", dataDir, DSQL_ARN.replace("signincluster", `signin${profile}`), profile, "admin", id], { stdio: "inherit" });
    if (seeded.status !== 0) throw new Error("the DSQL connections could not be laid into the store");
  }
  browser = await windowSession(driverPort, appPath);
  await waitResolved();

  const athenaTab = (profile) => ({
    id: `athena-t-${profile}`,
    label: `${profile} events`,
    path: `/athena/t-${profile}`,
    profile,
    type: "athena",
    region: "us-east-1",
    catalogName: "AwsDataCatalog",
    databaseName: "logs",
    tableName: `${profile} events`,
    tableId: `t-${profile}`,
    inputMode: "filter",
    filterParams: null,
    queryText: "",
    lastGeneratedSql: "",
  });
  const tableArn = (profile) => `arn:aws:dynamodb:us-east-1:123456789012:table/orders-${profile}`;
  // A table tab is the table under one profile.
  const tableTabId = (profile) => `table-${encodeURIComponent(profile)}-${tableArn(profile)}`;
  const tableTab = (profile) => ({
    id: tableTabId(profile),
    type: "table",
    label: `orders-${profile}`,
    path: `/tabs/profiles/${profile}/tables/${encodeURIComponent(tableArn(profile))}`,
    profile,
    tableArn: tableArn(profile),
  });
  const consoleId = (profile) => `dsql-${connectionIds[profile]}-console-e2e00001`;
  const consoleTab = (profile) => ({
    id: consoleId(profile),
    type: "dsql",
    label: `${profile} · console`,
    path: `/dsql/${encodeURIComponent(consoleId(profile))}`,
    profile,
    connectionId: connectionIds[profile],
    target: { kind: "console" },
    inputMode: "sql",
    queryText: "SELECT 1;",
  });
  const tabs = [...["role", "dev", "web"].map(athenaTab), ...["role", "dev"].flatMap((p) => [tableTab(p), consoleTab(p)])];
  await browser.execute((seeded) => {
    localStorage.setItem("versions", JSON.stringify({ "corvabel:tabs": 4, "corvabel:activeTab": 4 }));
    localStorage.setItem("corvabel:tabs", JSON.stringify(seeded));
    localStorage.setItem("corvabel:activeTab", JSON.stringify(seeded[0].id));
  }, tabs);
  await browser.url("corvabel://localhost/athena/t-role");
  await waitResolved();

  const chipText = () =>
    browser.execute(() => (document.querySelector('[data-testid="session-chip"]')?.textContent ?? "").replace("◌", "").trim());
  const waitChip = (text, what, timeout = 30_000) =>
    browser
      .waitUntil(async () => (await chipText()) === text, { timeout })
      .then(() => true, () => false)
      .then(async (seen) => check(seen, `${what} (chip reads "${await chipText()}")`));
  async function settledCapture(name) {
    await browser.executeAsync((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
    await sleep(500);
    return captureDisplay(name);
  }
  const openedUrls = () => browser.execute(() => window.__CORVABEL_TEST__?.openedUrls() ?? null);
  const clickChip = () => browser.execute(() => document.querySelector('[data-testid="session-chip"]')?.click());
  const clickButton = (label) =>
    browser.execute((text) => {
      const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === text && !b.disabled);
      button?.click();
      return button !== undefined;
    }, label);
  const chooseTab = (id) =>
    browser.execute((tabId) => {
      const button = [...document.querySelectorAll("[data-tab-id]")].find((t) => t.getAttribute("data-tab-id") === tabId)?.querySelector("button");
      button?.click();
      return button !== undefined;
    }, id);

  // Signed out, every service's error box says the same: which profile to
  // sign in and where.
  const ADVICE = {
    mfa: "its MFA session has ended. Enter a new MFA code at the profile chip in the title bar, then try again.",
    sso: 'its SSO session has ended. Choose "Sign In" on the profile chip in the title bar, then try again.',
  };
  // The text shown in the screen's own error box (not the Logs beside it,
  // which list each failed call's message too).
  const BOX = {
    athena: '[data-testid="query-status"]',
    table: '[data-testid="table-tab"] [role="alert"]',
    console: '[data-testid="dsql-console"]',
  };
  const shownText = (box) => browser.execute((selector) => [...document.querySelectorAll(selector)].map((e) => e.innerText).join("\n"), BOX[box]);
  const saysSignIn = (profile, kind, box, where) =>
    browser
      .waitUntil(async () => (await shownText(box)).includes(`needs profile ${profile} to be signed in: ${ADVICE[kind]}`), { timeout: 30_000, interval: 250 })
      .then(() => true, () => false)
      .then(async (seen) => {
        const shown = seen ? "" : ` (shown: ${(await shownText(box)).slice(0, 600)})`;
        check(seen, `${where} says profile ${profile} needs signing in at the chip${shown}`);
      });
  // The same in a table tab, which reads as it opens, and a console, which
  // connects when it runs.
  async function everyServiceSaysSignIn(profile, kind) {
    check(await chooseTab(tableTabId(profile)), `the ${profile} table tab is chosen`);
    await saysSignIn(profile, kind, "table", `the ${profile} DynamoDB table tab's error`);
    check(await chooseTab(consoleId(profile)), `the ${profile} DSQL console is chosen`);
    check(await browser.waitUntil(() => clickButton("Run current Ctrl+Enter"), { timeout: 30_000 }).then(() => true, () => false), `the ${profile} console runs`);
    await saysSignIn(profile, kind, "console", `the ${profile} DSQL console's error`);
    await settledCapture(`signin-${kind}-ended-dsql.png`);
  }

  // MFA: the role's chip asks for a code; the pop-over takes it.
  await waitChip("Disconnected - MFA required", "an MFA role profile reads Disconnected - MFA required");
  check(await browser.waitUntil(() => clickButton("Run query"), { timeout: 30_000 }).then(() => true, () => false), "the MFA role's query is run");
  await saysSignIn("role", "mfa", "athena", "the MFA role's Athena query status");
  await everyServiceSaysSignIn("role", "mfa");
  check(await chooseTab("athena-t-role"), "the MFA role's Athena tab is chosen again");
  await waitChip("Disconnected - MFA required", "the MFA role still reads Disconnected - MFA required");
  check(await settledCapture("signin-mfa-required.png"), "a screenshot of the MFA chip is saved");
  await clickChip();
  const codeField = await browser.$('input[placeholder="123456"]');
  await codeField.waitForDisplayed({ timeout: 30_000 });
  await codeField.setValue("123456");
  check(await settledCapture("signin-mfa-popover.png"), "a screenshot of the MFA pop-over is saved");
  check(await clickButton("Submit"), "the MFA code is submitted");
  await waitChip("Connected", "the MFA chip turns Connected");
  const mfaCache = join(home, ".aws", "cli", "cache");
  check(existsSync(mfaCache) && readdirSync(mfaCache).length > 0, "the MFA credentials are cached");
  check(await settledCapture("signin-mfa-connected.png"), "a screenshot of the connected MFA chip is saved");

  // IAM Identity Center: Sign In starts the device sign-in; the portal
  // approves at its second token request.
  check(await chooseTab("athena-t-dev"), "the IAM Identity Center tab is chosen");
  await waitChip("Sign In", "an IAM Identity Center profile without a token reads Sign In");
  check(await settledCapture("signin-sso-required.png"), "a screenshot of the signed-out SSO chip is saved");
  // Clicked with the pointer, which stays on the chip as a user's would.
  const chipCentre = await browser.execute(() => {
    const box = document.querySelector('[data-testid="session-chip"]').getBoundingClientRect();
    return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
  });
  await browser.action("pointer").move({ x: chipCentre.x, y: chipCentre.y, origin: "viewport" }).down().up().perform();
  await waitChip("Logging in...", "Sign In turns Logging in...");
  check(
    await browser.execute(() => document.querySelector('[data-testid="session-chip-sign-in"]') !== null),
    "the chip's sign-in card shows from the click on",
  );
  // The chip reads Logging in... as soon as the sign-in starts; the address
  // is handed to the shell only once the portal has answered the device
  // authorisation, so wait for it rather than read it at once.
  const ssoOpened = await browser
    .waitUntil(async () => ((await openedUrls()) ?? []).some((url) => url.startsWith("https://")), { timeout: 30_000, interval: 200 })
    .then(() => true, () => false);
  check(ssoOpened, "the device sign-in address went to the shell, not a browser");
  // The chip's sign-in shows the code and the link, as the onboarding's does.
  const shownGrant = await browser
    .waitUntil(
      () =>
        browser.execute(() => {
          const card = document.querySelector('[data-testid="session-chip-sign-in"]');
          if (!card) return false;
          const code = card.querySelector('[aria-label="Verification code ABCD-EFGH"]') !== null;
          return code && [...card.querySelectorAll("button")].some((b) => b.textContent.trim() === "Copy sign-in link");
        }),
      { timeout: 10_000, interval: 200 },
    )
    .then(() => true, () => false);
  check(shownGrant, "the chip's sign-in shows the device code and Copy sign-in link");
  // The pointer has rested on the chip past the hover delay: one layer, the
  // code to compare on top, one Cancel.
  await sleep(1_500);
  const layer = await browser.execute(() => {
    const card = document.querySelector('[data-testid="session-chip-sign-in"]');
    const code = card?.querySelector('[aria-label^="Verification code"]')?.getBoundingClientRect();
    const top = code ? document.elementFromPoint(code.left + code.width / 2, code.top + code.height / 2) : null;
    const cancels = [...document.querySelectorAll("button")].filter((b) => b.textContent.trim() === "Cancel").length;
    return { hover: document.querySelector('[data-testid="session-chip-tooltip"]') !== null, codeOnTop: top !== null && card.contains(top), cancels };
  });
  check(!layer.hover && layer.codeOnTop && layer.cancels === 1, `with the pointer on the chip the sign-in card is the one layer (${JSON.stringify(layer)})`);
  check(await settledCapture("signin-sso-linking.png"), "a screenshot of the linking SSO chip is saved");
  await waitChip("Connected", "the SSO chip turns Connected once the portal approves", 60_000);
  check(await settledCapture("signin-sso-connected.png"), "a screenshot of the connected SSO chip is saved");

  // The SSO session ends behind the window's back (its token is gone): the
  // first query that needs it turns the chip to Sign In at once, and its
  // error names the profile and the chip to sign in at.
  const ssoCache = join(home, ".aws", "sso", "cache");
  for (const name of readdirSync(ssoCache)) rmSync(join(ssoCache, name), { force: true });
  check(await browser.waitUntil(() => clickButton("Run query"), { timeout: 30_000 }).then(() => true, () => false), "the SSO tab's query is run");
  await waitChip("Sign In", "the chip reads Sign In after the first call that finds the SSO session gone", 15_000);
  const shownError = await browser
    .waitUntil(
      () => browser.execute(() => document.body.innerText.includes('needs profile dev to be signed in: its SSO session has ended. Choose "Sign In" on the profile chip in the title bar')),
      { timeout: 10_000, interval: 200 },
    )
    .then(() => true, () => false);
  check(shownError, "the failed query says profile dev needs signing in at the chip");
  check(await settledCapture("signin-sso-ended.png"), "a screenshot of the ended SSO session is saved");
  await saysSignIn("dev", "sso", "athena", "the SSO profile's Athena query status");
  await everyServiceSaysSignIn("dev", "sso");

  // AWS Login: the pop-over starts a browser sign-in; the test plays the
  // browser against the address of the link row.
  check(await chooseTab("athena-t-web"), "the AWS Login tab is chosen");
  await waitChip("Disconnected - AWS Login", "an AWS Login profile without a session reads Disconnected - AWS Login");
  await clickChip();
  await browser.waitUntil(() => clickButton("Sign in with browser"), { timeout: 30_000 }).catch(() => {});
  const linkField = await browser.$('input[readonly]');
  await linkField.waitForExist({ timeout: 30_000 }).catch(() => {});
  const authorizationUrl = await browser.execute(() => document.querySelector("input[readonly]")?.value ?? "");
  check(authorizationUrl.startsWith(signin), "the link row holds the sign-in address");
  const loginOpened = await browser
    .waitUntil(async () => ((await openedUrls()) ?? []).includes(authorizationUrl), { timeout: 30_000, interval: 200 })
    .then(() => true, () => false);
  check(loginOpened, "the sign-in address went to the shell, not a browser");
  check(await settledCapture("signin-login-waiting.png"), "a screenshot of the AWS Login pop-over is saved");
  const page = await (await fetch(authorizationUrl)).json();
  const callback = await fetch(`${page.redirectUri}?state=${encodeURIComponent(page.state)}&code=${encodeURIComponent(page.code)}`);
  check((await callback.text()) === "Authorization received. Return to Corvabel.", "the callback takes the browser's answer");
  await waitChip("Connected", "the AWS Login chip turns Connected");
  check(await settledCapture("signin-login-connected.png"), "a screenshot of the connected AWS Login chip is saved");
} catch (error) {
  failures.push(String(error?.stack ?? error));
  console.error(error);
  captureDisplay("signin-failure.png");
} finally {
  if (browser) await withTimeout(browser.deleteSession(), 10_000, "closing the session").catch(() => {});
  driver?.kill();
  stopServers();
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

exitWithReport(failures);
