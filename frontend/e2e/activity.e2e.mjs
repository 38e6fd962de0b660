// End-to-end test of the activity list in the real window: `corvabel
// --automation` under the caller's X server (xvfb-run) through
// WebKitWebDriver, the real back end, and moto_server for STS. With a table
// tab active, two GetCallerIdentity calls made for that tab (one answered by
// moto, one failing for a profile without keys) show in the dock's Logs tool;
// the failed one is marked with its cause, expands to its cause and context,
// the filter narrows the list, and "Download Activity" writes one JSON file
// into the user's Downloads folder.
//
//   node e2e/activity.e2e.mjs <path of corvabel> <artifact folder>

import { spawn } from "node:child_process";
import { readdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";

import { checkList, displayCapturer, exitWithReport, freePort, isolatedEnv, scriptArguments, settledCapturer, sleep, startMoto, throwAwayUser, waitForPort, windowSession } from "./support.mjs";

const { appPath, artifactDir } = scriptArguments("activity.e2e.mjs");

const { failures, check } = checkList();
const captureDisplay = displayCapturer(artifactDir);


// A throw-away user with a Downloads folder and three profiles: the table
// tab's, one with keys (answered by moto) and one without any. The test's own
// calls use the last two, so they are told apart from the calls the open tab
// makes for itself (its reads, its session checks).
const { root, downloads } = throwAwayUser("corvabel-activity-e2e-", {
  awsConfig: "[profile e2e-dev]\nregion = us-east-1\n[profile e2e-probe]\nregion = us-east-1\n[profile nokeys]\nregion = us-east-1\n",
  awsCredentials:
    "[e2e-dev]\naws_access_key_id = AKIAE2EEXAMPLE0000\naws_secret_access_key = e2e-secret-not-real\n" +
    "[e2e-probe]\naws_access_key_id = AKIAE2EEXAMPLE0001\naws_secret_access_key = e2e-secret-not-real\n",
});
const ownProfiles = ["e2e-probe", "nokeys"];

const moto = startMoto(root);
const motoEndpoint = moto.endpoint;

const env = isolatedEnv(root, {
  // Every AWS call goes to moto; none reaches a real endpoint.
  AWS_ENDPOINT_URL: motoEndpoint,
  AWS_EC2_METADATA_DISABLED: "true",
});

const driverPort = await freePort();
const driver = spawn("WebKitWebDriver", [`--port=${driverPort}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "inherit", "inherit"] });

let browser;
const tableArn = "arn:aws:dynamodb:us-east-1:000000000000:table/Orders";
const tableTab = {
  // A table's tab is the table under one profile.
  id: `table-e2e-dev-${tableArn}`,
  type: "table",
  label: "Orders",
  path: `/tabs/profiles/e2e-dev/tables/${encodeURIComponent(tableArn)}`,
  profile: "e2e-dev",
  tableArn,
};

const waitFor = (predicate, what, timeout = 30_000) =>
  browser
    .waitUntil(predicate, { timeout })
    .then(() => true, () => false)
    .then((seen) => check(seen, what));
const rows = () =>
  browser.execute(() =>
    [...document.querySelectorAll('[data-testid="dock-bottom"] [data-testid="activity-row"]')].map((row) => ({
      id: row.getAttribute("data-row-id"),
      level: row.getAttribute("data-level"),
      text: row.textContent,
      cause: row.querySelector('[data-testid="activity-cause"]')?.textContent ?? null,
    })),
  );
const invoke = (name, args) =>
  browser.executeAsync(
    (command, argsText, done) => {
      // The envelope as text: webdriverio reads a returned object with an
      // "error" member as the driver's own failure.
      window.__CORVABEL_IPC__.invoke(command, argsText).then((text) => done(text), (e) => done(JSON.stringify({ ok: false, refused: String(e) })));
    },
    name,
    JSON.stringify(args),
  ).then((text) => JSON.parse(text));
const settledCapture = settledCapturer(() => browser, captureDisplay, 800);

try {
  await waitForPort(driverPort, 30_000);
  browser = await windowSession(driverPort, appPath);
  const resolved = async () =>
    (await browser.execute(() => document.querySelector("[data-state-status]")?.getAttribute("data-state-status") ?? "")) === "resolved";
  await browser.waitUntil(resolved, { timeout: 60_000, timeoutMsg: "the window never showed the resolved application state" });

  // A table tab, active: the dock shows the Logs tool at the bottom.
  await browser.execute((tab) => {
    localStorage.setItem("corvabel:tabs", JSON.stringify([tab]));
    localStorage.setItem("corvabel:activeTab", JSON.stringify(tab.id));
  }, tableTab);
  // The first start showed the onboarding: the root shows the seeded tab.
  await browser.url("corvabel://localhost/");
  await browser.waitUntil(resolved, { timeout: 60_000 });
  await waitFor(
    () => browser.execute(() => document.querySelector('[data-testid="dock-bottom"] [data-testid="activity-console"]') !== null),
    "the table tab shows the Logs tool in the bottom drawer",
  );
  // The ledger listens before the calls are made; the filter finds none of
  // the test's calls yet.
  const filter = await browser.$('[data-testid="dock-bottom"] input[placeholder="Filter..."]');
  // Typed as a user types: the driver's own clear of a field fires no input
  // event, so the page would keep its old filter and may write it back into
  // the field under the next text. The field is read back until it holds
  // exactly the text.
  const typeFilter = async (text) => {
    for (let attempt = 0; attempt < 5; attempt++) {
      await filter.click();
      await browser.keys(["Control", "a"]);
      await browser.keys("Backspace");
      if (text !== "") await filter.addValue(text);
      await sleep(150);
      if ((await filter.getValue()) === text) return;
    }
    check(false, `the filter holds "${text}"`);
  };
  for (const profile of ownProfiles) {
    await typeFilter(profile);
    await sleep(300);
    check((await rows()).length === 0, `no call of ${profile} is listed before the test makes one`);
  }
  await typeFilter("");

  const good = await invoke("get_identity_for_profile", { profileName: "e2e-probe", tabId: tableTab.id });
  check(good.ok === true && good.value?.account === "123456789012", "moto answers GetCallerIdentity for the profile with keys");
  const bad = await invoke("get_identity_for_profile", { profileName: "nokeys", tabId: tableTab.id });
  check(bad.ok === false, "GetCallerIdentity fails for the profile without keys");

  // Both calls are listed before the filter narrows the list to one call at a time.
  await typeFilter("getcaller");
  await waitFor(async () => (await rows()).length >= 2, "both calls are listed");
  const onlyRow = async (profile) => {
    await typeFilter(profile);
    let found;
    await waitFor(async () => {
      const now = await rows();
      found = now.length === 1 && now[0].text.includes("STS.GetCallerIdentity") ? now[0] : undefined;
      return found !== undefined;
    }, `the filter "${profile}" narrows the list to that call's STS.GetCallerIdentity row`);
    return found;
  };
  const succeeded = await onlyRow("e2e-probe");
  check(succeeded !== undefined && succeeded.level !== "error", "the succeeding call is not marked as an error");
  const failed = await onlyRow("nokeys");
  check(failed?.level === "error" && (failed.cause ?? "").trim() !== "", `the failed call is marked with its cause (${failed?.cause})`);
  check(await settledCapture("corvabel-activity.png"), "a screenshot of the activity list is saved");

  // Expanding the failed row shows its cause and context.
  await browser.execute((id) => document.querySelector(`[data-row-id="${id}"]`)?.click(), failed?.id ?? "");
  await waitFor(async () => {
    const row = (await rows()).find((r) => r.id === failed?.id);
    return row !== undefined && row.text.includes("Cause") && row.text.includes("Context") && row.text.includes("nokeys");
  }, "the expanded row shows Cause and Context");
  check(await settledCapture("corvabel-activity-expanded.png"), "a screenshot of the expanded row is saved");

  // A filter both calls match shows both again.
  await typeFilter("getcaller");
  await waitFor(async () => {
    const ids = (await rows()).map((row) => row.id);
    return ids.includes(succeeded?.id) && ids.includes(failed?.id);
  }, "a filter both calls match shows both again");

  // Download Activity: one JSON file in Downloads with those rows.
  await (await browser.$('[data-testid="dock-bottom"] [aria-label="Activity options"]')).click();
  await (await browser.$('//*[@role="menuitem" and normalize-space()="Download Activity"]')).click();
  const files = () => readdirSync(downloads).filter((name) => name.startsWith("corvabel-activity-") && name.endsWith(".json"));
  await waitFor(async () => files().length === 1, "Download Activity writes one file into Downloads");
  const [file] = files();
  // The web view's download writes ":" in a suggested name as "_".
  check(/^corvabel-activity-\d{4}-\d\d-\d\dT\d\d[:_]\d\d[:_]\d\d\.\d{3}Z\.json$/.test(file ?? ""), `the file is named after the instant (${file})`);
  let exported = [];
  try {
    exported = JSON.parse(readFileSync(join(downloads, file), "utf8"));
  } catch (error) {
    check(false, `the file holds JSON (${error})`);
  }
  const own = Array.isArray(exported) ? exported.filter((row) => ownProfiles.includes(row.awsCall?.profile)) : [];
  check(own.length === 2, "the file holds the two calls");
  check(
    own.every((row) => row.kind === "awsCall" && row.awsCall?.service === "sts" && row.awsCall?.operation === "GetCallerIdentity" && row.awsCall?.tabId === tableTab.id),
    "each row is an STS.GetCallerIdentity call of the table tab in export form",
  );
  const exportedFailure = own.find((row) => row.awsCall?.phase === "failed");
  check(exportedFailure?.awsCall?.error?.message === failed?.cause, "the failed row's error message is its cause");
  check(readdirSync(downloads).length === 1, "nothing else was written into Downloads");

  // A download of anything but a file the page made is refused.
  await browser.execute(() => {
    const link = document.createElement("a");
    link.href = "corvabel://localhost/index.html";
    link.download = "page.html";
    document.body.append(link);
    link.click();
    link.remove();
  });
  await sleep(1500);
  check(readdirSync(downloads).length === 1, "a download of the page itself is refused");
  check((await browser.getUrl()).startsWith("corvabel://localhost/"), "the page stays where it was");
} catch (error) {
  failures.push(String(error?.stack ?? error));
  console.error(error);
  captureDisplay("corvabel-activity-failure.png");
} finally {
  if (browser) await browser.deleteSession().catch(() => {});
  driver.kill();
  moto.stop();
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

exitWithReport(failures);
