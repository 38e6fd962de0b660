// End-to-end test of the DSQL table tab in the real window: `corvabel
// --automation` under the caller's X server (xvfb-run) through
// WebKitWebDriver, the real back end, and a PostgreSQL 15 server of its own
// (scripts/pg-test-server, TLS with its test CA) standing in for a cluster
// through the back end's dial override, psql as the second reader.
//
// A new connection is added in the dialog for a cluster moto_server serves
// (the server's certificate names its endpoint): the test CA is imported, the
// staged test passes all six checks with its log, and "Save and open
// console" adds the cluster and opens a console. A saved connection of the
// trust role opens "e2e.big" (10,000 rows) from the
// sidebar's catalogue; scrolling the grid pages to the end, and the JSON view
// of the loaded rows equals psql's SELECT ... ORDER BY id. An insert, an
// update and a delete are staged in the grid, the review dialog shows their
// SQL, Apply runs them and the rows reload; psql reads the changes back.
// A filter column typed and left with Tab is the column filtered on, also
// typed over a picked one; any other name is refused, the SQL switch too.
// Closing a table tab with a staged edit asks (Keep Editing keeps it,
// Discard closes the tab), and closing the window with one asks the page's
// leave-page question; nothing staged is applied.
//
//   node e2e/dsql-window.e2e.mjs <path of corvabel> <artifact folder>

import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import {
  checkList,
  displayCapturer,
  exitWithReport,
  freePort,
  isolatedEnv,
  scriptArguments,
  throwAwayUser,
  waitForPort,
  windowSession,
  leaveOnboarding,
} from "./support.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const { appPath, artifactDir } = scriptArguments("dsql-window.e2e.mjs");
const { failures, check } = checkList();
const captureDisplay = displayCapturer(artifactDir);

const PROFILE = "e2e-dsql";
const ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/e2ecluster";
const ROLE = "corvabel_trust";
const CONNECTION_ID = "c0ffee00-0000-4000-8000-00000000e2e0";
const ROWS = 10_000;
const LONG = 120_000;

const { root } = throwAwayUser("corvabel-dsql-window-e2e-", {
  awsConfig: `[profile ${PROFILE}]\nregion = us-east-1\n`,
  awsCredentials: `[${PROFILE}]\naws_access_key_id = AKIAE2EEXAMPLE0003\naws_secret_access_key = e2e-secret-not-real\n`,
});
const motoState = join(root, "moto");
const motoScript = join(here, "..", "..", "scripts", "moto-test-server");
if (spawnSync(motoScript, ["start", motoState], { stdio: "inherit" }).status !== 0) {
  console.error("moto_server could not be started");
  rmSync(root, { recursive: true, force: true });
  process.exit(1);
}
const motoEndpoint = readFileSync(join(motoState, "endpoint"), "utf8").trim();
// A cluster of moto's, for the dialog: its ARN and endpoint.
const made = spawnSync(
  "python3",
  [
    "-c",
    `import boto3, json, sys
c = boto3.client("dsql", region_name="us-east-1", endpoint_url=sys.argv[1], aws_access_key_id="testing", aws_secret_access_key="testing")
made = c.create_cluster(deletionProtectionEnabled=False)
print(json.dumps({"arn": made["arn"], "id": made["identifier"], "endpoint": c.get_cluster(identifier=made["identifier"])["endpoint"]}))`,
    motoEndpoint,
  ],
  { encoding: "utf8" },
);
if (made.status !== 0) {
  console.error(`no cluster in moto: ${made.stderr}`);
  spawnSync(motoScript, ["stop", motoState], { stdio: "inherit" });
  rmSync(root, { recursive: true, force: true });
  process.exit(1);
}
const motoCluster = JSON.parse(made.stdout);
const pgState = join(root, "pg");
mkdirSync(pgState);
const pgScript = join(here, "..", "..", "scripts", "pg-test-server");
if (spawnSync(pgScript, ["start", pgState], { stdio: "inherit", env: { ...process.env, PG_TEST_SERVER_SANS: motoCluster.endpoint } }).status !== 0) {
  console.error("PostgreSQL could not be started");
  spawnSync(motoScript, ["stop", motoState], { stdio: "inherit" });
  rmSync(root, { recursive: true, force: true });
  process.exit(1);
}
const server = Object.fromEntries(
  readFileSync(join(pgState, "connection.env"), "utf8")
    .split("\n")
    .filter((line) => line.includes("="))
    .map((line) => [line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)]),
);

function psql(sql) {
  const run = spawnSync("psql", ["-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-h", server.PG_SOCKET_DIR, "-p", server.PGPORT, "-U", "postgres", "-d", "postgres"], {
    input: sql,
    encoding: "utf8",
    maxBuffer: 64 << 20,
  });
  if (run.status !== 0) throw new Error(`psql failed: ${run.stderr}`);
  return run.stdout.trim();
}

// The store holds the cluster, its network settings (the test CA only) and
// the saved connection, written before the window starts.
function seedStore(dataDir) {
  const ca = readFileSync(server.PG_CA_FILE);
  const digest = createHash("sha256").update(ca).digest("hex");
  mkdirSync(join(dataDir, "dsql-ca"), { recursive: true });
  writeFileSync(join(dataDir, "dsql-ca", `${digest}.pem`), ca);
  const script = `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO dsql_cluster (id, arn, identifier, profile, account_id, region, endpoint, source, discovered_at) VALUES ('k1', ?, 'e2ecluster', ?, '123456789012', 'us-east-1', 'localhost', 'manual', '2026-01-01T00:00:00+00:00')", (sys.argv[2], sys.argv[3]))
db.execute("INSERT INTO dsql_cluster_network (cluster_arn, route, token_host, tls_level, trust_mode, custom_ca_sha256) VALUES (?, 'public', 'serviceHost', 'verifyFull', 'customCaOnly', ?)", (sys.argv[2], sys.argv[4]))
db.execute("INSERT INTO dsql_connection (id, profile_name, cluster_arn, role, title_colour, created_at) VALUES (?, ?, ?, ?, 'teal', '2026-01-01T00:00:00+00:00')", (sys.argv[5], sys.argv[3], sys.argv[2], sys.argv[6]))
db.commit()
`;
  const run = spawnSync("python3", ["-c", script, join(dataDir, "corvabel.db"), ARN, PROFILE, digest, CONNECTION_ID, ROLE], { encoding: "utf8" });
  if (run.status !== 0) throw new Error(`seeding the store failed: ${run.stderr}`);
}

const env = isolatedEnv(root, {
  AWS_EC2_METADATA_DISABLED: "true",
  AWS_ENDPOINT_URL_DSQL: motoEndpoint,
  // The file chooser's answer under automation: the server's CA.
  CORVABEL_AUTOMATION_OPEN_PATH: server.PG_CA_FILE,
  CORVABEL_TEST_ENDPOINTS: JSON.stringify({ "dsql-connect": `https://127.0.0.1:${server.PGPORT}` }),
});

let browser;
let driver;

const waitFor = (predicate, what, timeout = 60_000) =>
  browser
    .waitUntil(predicate, { timeout, interval: 200 })
    .then(() => true, () => false)
    .then((seen) => (check(seen, what), seen));
async function must(predicate, what, timeout = 60_000) {
  if (await waitFor(predicate, what, timeout)) return;
  // What the page showed, so a failure far away can be read from the log.
  const shown = await browser.execute(() => document.body?.innerText ?? "").catch((error) => `(no page: ${error.message})`);
  console.log(`page when "${what}" was not seen:\n${String(shown).slice(0, 2000)}`);
  throw new Error(`stopped: ${what}`);
}
const text = (selector) => browser.execute((s) => document.querySelector(s)?.textContent ?? "", selector);
const clickText = (selector, label) =>
  browser.execute((s, l) => {
    const el = [...document.querySelectorAll(s)].find((e) => e.textContent.trim() === l);
    el?.click();
    return el !== undefined;
  }, selector, label);
const footer = () => text('[data-testid="dsql-table-footer"]');
const GRID = '[data-testid="dsql-table-grid"]';

// The rows of the JSON view, as psql's tab-separated lines.
async function jsonViewRows() {
  await clickText('[role="radiogroup"][aria-label="View mode"] button', "JSON");
  const rows = JSON.parse(await text(`${GRID} pre`));
  await clickText('[role="radiogroup"][aria-label="View mode"] button', "Table");
  return rows.map((r) => [r.id, r.name, r.note].map((v) => (v === null ? "" : String(v))).join("\t"));
}

// Selects a cell of the grid's accessibility table (row index, column
// title) and opens its editor.
async function openCell(index, column) {
  await browser.execute((grid) => {
    const scroller = document.querySelector(`${grid} .dvn-scroller`);
    if (scroller) scroller.scrollTop = 0;
  }, GRID);
  const cell = () =>
    browser.execute(
      (grid, row, title) => {
        const table = document.querySelector(`${grid} table[role="grid"]`);
        if (!table) return null;
        const titles = [...table.querySelectorAll("thead th")].map((th) => th.textContent);
        const tr = table.querySelector(`tbody tr[aria-rowindex="${row + 2}"]`);
        const td = tr?.querySelectorAll("td")[titles.indexOf(title)];
        if (!td) return null;
        td.focus();
        return td.getAttribute("aria-selected");
      },
      GRID,
      index,
      column,
    );
  await must(async () => (await cell()) === "true", `the cell ${column} of row ${index} is selected`, 30_000);
  await browser.execute(
    (grid, row, title) => {
      const table = document.querySelector(`${grid} table[role="grid"]`);
      const titles = [...table.querySelectorAll("thead th")].map((th) => th.textContent);
      table.querySelector(`tbody tr[aria-rowindex="${row + 2}"]`)?.querySelectorAll("td")[titles.indexOf(title)]?.click();
    },
    GRID,
    index,
    column,
  );
  await must(() => browser.execute(() => document.querySelector("#portal textarea") !== null), `the editor of ${column} opens`, 30_000);
}

// Opens a cell's editor, puts `value` in and closes it with Enter.
async function editCell(index, column, value) {
  await openCell(index, column);
  await browser.execute((v) => {
    const area = document.querySelector("#portal textarea");
    area.focus();
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(area, v);
    area.dispatchEvent(new Event("input", { bubbles: true }));
  }, value);
  await browser.keys("Enter");
  await must(() => browser.execute(() => document.querySelector("#portal textarea") === null), `the editor of ${column} closes`, 30_000);
}

// The text of a cell in the grid's accessibility table.
const cellText = (index, column) =>
  browser.execute(
    (grid, row, title) => {
      const table = document.querySelector(`${grid} table[role="grid"]`);
      const titles = [...(table?.querySelectorAll("thead th") ?? [])].map((th) => th.textContent);
      return table?.querySelector(`tbody tr[aria-rowindex="${row + 2}"]`)?.querySelectorAll("td")[titles.indexOf(title)]?.textContent ?? null;
    },
    GRID,
    index,
    column,
  );

// Opens a cell's editor and ends the edit with one of its buttons.
async function chooseInCell(index, column, label) {
  await openCell(index, column);
  await must(() => clickText('#portal [data-testid="dsql-cell-editor"] button', label), `the editor of ${column} offers ${label}`, 30_000);
  await must(() => browser.execute(() => document.querySelector("#portal textarea") === null), `the editor of ${column} closes with ${label}`, 30_000);
}

try {
  psql(`
    DROP SCHEMA IF EXISTS e2e CASCADE;
    CREATE SCHEMA e2e;
    CREATE TABLE e2e.big (id int PRIMARY KEY, name text, note text);
    INSERT INTO e2e.big SELECT g, 'n' || g, CASE WHEN g % 7 = 0 THEN NULL ELSE 'note ' || (g % 13) END FROM generate_series(1, ${ROWS}) g;
    CREATE TABLE e2e.cells (id int PRIMARY KEY, note text, kind text NOT NULL DEFAULT 'standard', label text);
    INSERT INTO e2e.cells VALUES (1, 'keep me', 'special', NULL);
    CREATE TABLE e2e.acct (id int PRIMARY KEY, balance int, note text);
    INSERT INTO e2e.acct VALUES (1, 100, 'a'), (2, 200, 'b'), (3, 300, 'c');
    GRANT USAGE ON SCHEMA e2e TO ${ROLE};
    GRANT ALL ON ALL TABLES IN SCHEMA e2e TO ${ROLE};
    ANALYZE e2e.big;
    CREATE SCHEMA IF NOT EXISTS sys;
    GRANT USAGE ON SCHEMA sys TO PUBLIC;
    CREATE OR REPLACE FUNCTION sys.dsql_major_version() RETURNS text LANGUAGE sql AS $$ SELECT '1' $$;`);
  // The store's tables exist once the back end has started once: corvabel-ipc
  // (built beside corvabel) sets it up.
  const setup = spawnSync(join(dirname(appPath), "corvabel-ipc"), ["invoke", "get_app_state"], { env, encoding: "utf8", timeout: 60_000 });
  if (setup.status !== 0) throw new Error(`corvabel-ipc could not set up the store: ${setup.stderr}`);
  seedStore(env.QOVA_APP_DATA_DIR);

  const driverPort = await freePort();
  driver = spawn("WebKitWebDriver", [`--port=${driverPort}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "inherit", "inherit"] });
  await waitForPort(driverPort, 30_000);
  browser = await windowSession(driverPort, appPath);
  await must(
    async () => (await browser.execute(() => document.querySelector("[data-state-status]")?.getAttribute("data-state-status"))) === "resolved",
    "the window shows the resolved application state",
    LONG,
  );
  // A first start with nothing found shows the onboarding.
  await leaveOnboarding(browser, LONG);

  // ---- a new connection: the dialog, a CA import, the staged test, save --
  const setField = (selector, value) =>
    browser.execute(
      (sel, v) => {
        const el = document.querySelector(sel);
        if (!el) return false;
        const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
        Object.getOwnPropertyDescriptor(proto, "value").set.call(el, v);
        el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
        return true;
      },
      selector,
      value,
    );
  const DIALOG = '[data-testid="dsql-connection-dialog"]';
  await browser.execute(() => document.querySelector('nav[aria-label="Sidebar sections"] button[aria-label="Aurora DSQL"]')?.click());
  await must(() => browser.execute(() => [...document.querySelectorAll('[data-testid="dsql-section"] button')].find((b) => b.textContent.includes("New DSQL connection"))?.click() ?? true), "the section offers New DSQL connection");
  await must(() => browser.execute((d) => document.querySelector(d) !== null, DIALOG), "the connection dialog opens");
  await must(async () => (await browser.execute((d) => [...document.querySelectorAll(`${d} select option`)].some((o) => o.value === "e2e-dsql"), DIALOG)), "the dialog lists the profile");
  // A field counts as filled once the form still holds its value a poll
  // later: on a loaded machine a value set while the dialog was still
  // settling was seen to go missing, and the run then tested an empty role.
  const fill = async (selector, value, what) => {
    let tries = 0;
    await must(async () => {
      if ((await browser.execute((sel) => document.querySelector(sel)?.value ?? null, selector)) === value && tries > 0) return true;
      tries += 1;
      await setField(selector, value);
      return false;
    }, what);
    if (tries > 1) console.log(`${what}: set ${tries} times`);
  };
  await fill(`${DIALOG} select`, PROFILE, "the profile is chosen");
  await fill(`${DIALOG} input[placeholder="Select or paste a cluster ARN"]`, motoCluster.arn, "the cluster ARN is entered");
  await fill(`${DIALOG} input[placeholder="admin or a role name"]`, ROLE, "the role is entered");
  await must(() => browser.execute((d) => {
    const trust = [...document.querySelectorAll(`${d} select`)].find((s) => [...s.options].some((o) => o.value === "customCaOnly"));
    if (!trust) return false;
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(trust, "customCaOnly");
    trust.dispatchEvent(new Event("change", { bubbles: true }));
    return true;
  }, DIALOG), "the trust can be set to Custom CA only");
  await must(() => clickText(`${DIALOG} button`, "Import PEM…"), "Import PEM… is offered");
  // The bundle's subjects are not read, so the line is the count alone.
  await must(async () => /1 certificate(?!s| ·)/.test(await text(DIALOG)), "the imported CA shows one certificate");
  await must(() => clickText(`${DIALOG} button`, "Run test"), "Run test is offered");
  await must(async () => (await text('[data-testid="dsql-test-status"]')).startsWith("Connection test passed6 of 6 checks"), "the staged test passes all six checks", LONG);
  {
    const log = await text('[data-testid="dsql-connection-log"]');
    check(["AUTH", "AWS", "DSQL", "SQL", "TEST"].every((tag) => log.includes(tag)) && log.includes("Connection test passed"), "the log holds the stages and the outcome");
    check((await text('[data-testid="dsql-test-status"]')).endsWith(`connected as ${ROLE}`), "the test connected as the role");
  }
  captureDisplay("corvabel-dsql-connection-test.png");
  await must(() => clickText(`${DIALOG} button`, "Save and open console"), "Save and open console is offered");
  await must(() => browser.execute((d) => document.querySelector(d) === null, DIALOG), "the dialog closes after saving", LONG);
  await must(
    async () => (await browser.execute(() => [...document.querySelectorAll('[role="tab"], [data-testid="tab-strip"] *')].some((t) => t.textContent.includes("· console")))),
    "a console of the new connection opens",
    LONG,
  );

  // ---- the sidebar: profile → region → cluster → connection → catalogue --
  await must(() => browser.execute(() => document.querySelector('[data-testid="dsql-section"]') !== null), "the sidebar shows its Aurora DSQL section");
  // Opens a group of the tree (found by its label inside `scope`) and holds
  // once it shows open. A click the tree lost while it redrew is given again,
  // but only after a while, so a slow redraw is not closed by a second click.
  const expand = (scope, label) =>
    browser.execute(
      (sc, l) => {
        const button = [...document.querySelectorAll(`${sc} button[aria-expanded]`)].find((b) => b.textContent.replace(/^[▸▾] /, "").trim().startsWith(l));
        if (!button) return false;
        if (button.getAttribute("aria-expanded") === "true") return true;
        const clicks = (window.__e2eExpandClicks ??= {});
        if (!(Date.now() - (clicks[l] ?? 0) < 3000)) {
          clicks[l] = Date.now();
          button.click();
        }
        return false;
      },
      scope,
      label,
    );
  for (const label of [PROFILE, "us-east-1"]) await must(() => expand('[data-testid="dsql-section"]', label), `the tree shows ${label}`);
  await must(() => expand('[data-testid="dsql-cluster-node"]', "e2ecluster"), "the tree shows the cluster e2ecluster");
  await must(
    () =>
      browser.execute((role) => {
        const node = [...document.querySelectorAll('[data-testid="dsql-cluster-node"]')].find((n) => n.textContent.includes("e2ecluster"));
        const row = [...(node?.querySelectorAll('[data-testid="dsql-connection-row"] button[aria-expanded]') ?? [])].find((b) => b.textContent.includes(role));
        if (!row) return false;
        if (row.getAttribute("aria-expanded") !== "true") row.click();
        return true;
      }, ROLE),
    "the connection row shows its role",
  );
  const clickInCluster = (selector, match) =>
    browser.execute((sel, m) => {
      const node = [...document.querySelectorAll('[data-testid="dsql-cluster-node"]')].find((n) => n.textContent.includes("e2ecluster"));
      const el = [...(node?.querySelectorAll(sel) ?? [])].find((e) => e.textContent.includes(m));
      el?.click();
      return el !== undefined;
    }, selector, match);
  await must(() => clickInCluster('[data-testid="dsql-catalog"] button[aria-expanded="false"]', "e2e"), "the catalogue lists the e2e schema", LONG);
  await must(
    () => clickInCluster('[data-testid="dsql-relation"]', "big"),
    "the schema lists big",
  );
  await must(async () => (await text('[data-testid="dsql-title"]')) === `${PROFILE} : us-east-1 : DSQL : e2ecluster · ${ROLE}`, "the title names profile, region, cluster and role");

  // ---- page to the end ---------------------------------------------------
  await must(async () => (await footer()).startsWith("Loaded 200"), "the first page of 200 rows loads", LONG);
  const started = Date.now();
  await must(async () => {
    await browser.execute((grid) => {
      const scroller = document.querySelector(`${grid} .dvn-scroller`);
      if (scroller) scroller.scrollTop = scroller.scrollHeight;
    }, GRID);
    const shown = await footer();
    return shown.startsWith(`Loaded ${ROWS.toLocaleString("en-US")}`) && !shown.includes("Loading more");
  }, "scrolling pages to the end: Loaded 10,000", 300_000);
  console.log(`     paged ${ROWS} rows in ${Date.now() - started} ms`);
  const expected = psql("SELECT id, name, coalesce(note, '') FROM e2e.big ORDER BY id").split("\n");
  const loaded = await jsonViewRows();
  check(loaded.length === ROWS && loaded.every((row, i) => row === expected[i]), `the loaded rows equal psql's SELECT ... ORDER BY id (${loaded.length})`);
  captureDisplay("corvabel-dsql-table.png");

  // ---- stage an insert, an update and a delete ---------------------------
  await must(() => clickText(`[data-testid="dsql-table-view"] button`, "Add row"), "Add row is offered");
  await editCell(0, "🔑 id", "20001");
  await editCell(0, "name", "inserted; it's typed");
  // Row 5 of the grid (after the new row) is id 5.
  await editCell(5, "name", "updated");
  // A right click on the row of id 7 offers its menu.
  const box = await browser.execute((grid) => {
    const canvas = document.querySelector(`${grid} canvas[data-testid="data-grid-canvas"]`);
    const rect = canvas.getBoundingClientRect();
    return { x: rect.left, y: rect.top, top: document.querySelector(`${grid} .dvn-scroller`)?.scrollTop ?? 0 };
  }, GRID);
  await browser
    .action("pointer")
    .move({ x: Math.round(box.x + 120), y: Math.round(box.y + 36 + 7 * 40 - box.top + 20), origin: "viewport" })
    .down({ button: 2 })
    .up({ button: 2 })
    .perform();
  await must(() => clickText('[role="menuitem"]', "Delete row"), "the row menu offers Delete row");
  await must(async () => (await footer()).includes("1 insert") && (await footer()).includes("1 update") && (await footer()).includes("1 delete"), "the footer counts 1 insert, 1 update, 1 delete");

  // ---- review and apply --------------------------------------------------
  await must(() => clickText(`[data-testid="dsql-table-view"] button`, "Review changes (3)"), "Review changes (3) is offered");
  await must(async () => (await text('[data-testid="dsql-review-statements"]')).includes("DELETE"), "the review shows the generated SQL", LONG);
  const statements = await text('[data-testid="dsql-review-statements"]');
  check(/Update/.test(statements) && /Insert/.test(statements) && /Delete/.test(statements), "the review labels an update, an insert and a delete");
  captureDisplay("corvabel-dsql-review.png");
  await must(() => clickText('[data-testid="dsql-review-dialog"] button', "Apply 3 changes"), "Apply 3 changes is enabled");
  await must(() => browser.execute(() => document.querySelector('[data-testid="dsql-review-dialog"]') === null), "the dialog closes after the apply", LONG);
  await must(async () => (await footer()).startsWith("Loaded 200") && !(await footer()).includes("insert"), "the rows reload with no staged changes", LONG);
  check(psql("SELECT name FROM e2e.big WHERE id = 20001") === "inserted; it's typed", "psql reads the inserted row, its text as typed");
  check(psql("SELECT name FROM e2e.big WHERE id = 5") === "updated", "psql reads the update");
  check(psql("SELECT count(*) FROM e2e.big WHERE id = 7") === "0", "psql no longer finds the deleted row");
  check(psql("SELECT count(*) FROM e2e.big") === String(ROWS), "psql counts 10,000 rows (one in, one out)");

  // ---- NULL, the default and the empty text through the cell editor ------
  await must(() => clickInCluster('[data-testid="dsql-relation"]', "cells"), "the schema lists cells");
  await must(async () => (await footer()).startsWith("Loaded 1"), "the cells table loads its row", LONG);
  await must(() => clickText(`[data-testid="dsql-table-view"] button`, "Add row"), "Add row is offered on cells");
  // Row 0 is the new row, row 1 the loaded one (id 1).
  // (The grid's accessibility table selects a cell again only after
  // another was selected there: kind is typed in before id.)
  await editCell(0, "kind", "for now");
  await editCell(0, "🔑 id", "2");
  await must(async () => (await cellText(0, "kind")) === "for now", "the new row's kind holds the typed text");
  await chooseInCell(0, "kind", "Use default");
  await must(async () => (await cellText(0, "kind")) === "", "Use default takes the new row's kind away");
  await chooseInCell(0, "note", "Set NULL");
  await chooseInCell(1, "note", "Set NULL");
  await chooseInCell(1, "label", "Set empty text");
  await must(async () => (await footer()).includes("1 insert") && (await footer()).includes("1 update"), "the footer counts the insert and the update of cells");
  captureDisplay("corvabel-dsql-cell-editor.png");
  await must(() => clickText(`[data-testid="dsql-table-view"] button`, "Review changes (2)"), "Review changes (2) is offered");
  await must(async () => (await text('[data-testid="dsql-review-statements"]')).includes("INSERT"), "the review shows the insert", LONG);
  await must(() => clickText('[data-testid="dsql-review-dialog"] button', "Apply 2 changes"), "Apply 2 changes is enabled");
  await must(() => browser.execute(() => document.querySelector('[data-testid="dsql-review-dialog"]') === null), "the dialog closes after applying the cells", LONG);
  check(psql("SELECT note IS NULL, label = '' FROM e2e.cells WHERE id = 1") === "t\tt", "psql reads NULL and '' where the editor set them");
  {
    const row = psql("SELECT kind, note IS NULL, label IS NULL FROM e2e.cells WHERE id = 2");
    check(row === "standard\tt\tt", `psql reads the new row with the column's default and NULLs (${JSON.stringify(row)})`);
  }

  // ---- completion of a column of the statement's table -------------------
  await must(() => clickText('[data-testid="dsql-table-view"] [role="radiogroup"][aria-label="Input mode"] button', "SQL"), "the table tab switches to SQL");
  await must(() => browser.execute(() => document.querySelector('[data-testid="dsql-console"] .cm-content') !== null), "the table tab shows its console", LONG);
  // Lower case: the driver types letters without Shift.
  const script = "select  from e2e.cells";
  const editorText = () => text('[data-testid="dsql-console"] .cm-content');
  // Typed again, a key at a time, when a loaded machine dropped a key.
  for (let attempt = 0; attempt < 3 && (await editorText()) !== script; attempt++) {
    await browser.$('//*[@data-testid="dsql-console"]//*[contains(@class, "cm-content")]').click();
    await browser.keys(["Control", "a"]);
    await browser.keys("Backspace");
    if (attempt === 0) await browser.keys(script);
    else for (const key of script) await browser.keys(key);
    await browser.keys("Escape");
  }
  check((await editorText()) === script, `the editor holds ${script} (${JSON.stringify(await editorText())})`);
  await browser.keys("Home");
  for (let i = 0; i < 7; i += 1) await browser.keys("ArrowRight");
  await browser.keys(["l", "a"]);
  await must(
    async () => (await browser.execute(() => document.querySelector(".cm-tooltip-autocomplete")?.textContent ?? "")).includes("label"),
    "completion offers the label column of e2e.cells",
    30_000,
  );
  captureDisplay("corvabel-dsql-completion.png");

  // ---- a column typed into the filter, not picked from its list ----------
  await must(() => clickInCluster('[data-testid="dsql-relation"]', "acct"), "the schema lists acct");
  await must(async () => (await footer()).startsWith("Loaded 3"), "acct loads its three rows", LONG);
  const ROW = '[data-testid="dsql-table-view"] [data-testid="dsql-filter-row"]';
  const COLUMN = '//*[@data-testid="dsql-table-view"]//*[@data-testid="dsql-filter-row"][1]//input[@aria-label="Column"]';
  const columnText = () => browser.execute((r) => document.querySelector(`${r} input[aria-label="Column"]`)?.value ?? null, ROW);
  // Typed a key at a time (again when a loaded machine dropped one), then left with Tab.
  const typeColumn = async (name) => {
    for (let attempt = 0; attempt < 3 && (attempt === 0 || (await columnText()) !== name); attempt++) {
      await browser.$(COLUMN).click();
      await browser.keys(["Control", "a"]);
      await browser.keys("Backspace");
      for (const key of name) await browser.keys(key);
    }
    check((await columnText()) === name, `the Column field holds ${name}`);
    await browser.keys("Tab");
  };
  const applyEnabled = () =>
    browser.execute(() => [...document.querySelectorAll('[data-testid="dsql-table-view"] button')].find((b) => b.textContent.trim() === "Apply filter")?.disabled === false);
  const shownIds = async () => {
    await clickText('[role="radiogroup"][aria-label="View mode"] button', "JSON");
    const rows = JSON.parse(await text(`${GRID} pre`));
    await clickText('[role="radiogroup"][aria-label="View mode"] button', "Table");
    return rows.map((r) => String(r.id)).join(",");
  };
  // The SQL the switch writes, then back to the filter.
  const switchedSql = async (what) => {
    await must(() => clickText('[role="radiogroup"][aria-label="Input mode"] button', "SQL"), `${what}: the switch to SQL is offered`);
    await must(() => browser.execute(() => document.querySelector('[data-testid="dsql-console"] .cm-content') !== null), `${what}: the console shows`, LONG);
    const sql = await text('[data-testid="dsql-console"] .cm-content');
    await must(() => clickText('[role="radiogroup"][aria-label="Input mode"] button', "Filter"), `${what}: back to Filter`);
    await must(() => browser.execute(() => document.querySelector('[data-testid="dsql-filter-row"]') !== null), `${what}: the filter shows again`, LONG);
    return sql;
  };
  // (A) balance typed and left with Tab, "> 150": that column.
  await typeColumn("balance");
  await setField(`${ROW} select[aria-label="Operator"]`, "greater_than");
  await setField(`${ROW} input[aria-label="Value"]`, "150");
  await must(applyEnabled, "a typed column and its value enable Apply filter");
  check((await switchedSql("typed balance")).includes('WHERE "balance" > 150'), "the SQL of a typed column holds its condition");
  await must(() => clickText('[data-testid="dsql-table-view"] button', "Apply filter"), "Apply filter is clicked");
  await must(async () => (await footer()).startsWith("Loaded 2"), "the typed column's filter reads two rows", LONG);
  check((await shownIds()) === "2,3", "the rows of balance > 150");
  // (B) balance picked, "= 100", applied; then note typed over it and left.
  await browser.$(COLUMN).click();
  await browser.keys(["Control", "a"]);
  await browser.keys("Backspace");
  await browser.keys(["b", "a", "l"]);
  await must(() => browser.$('//li[@role="option"][span[1][normalize-space()="balance"]]').isExisting(), "the list offers balance");
  await browser.$('//li[@role="option"][span[1][normalize-space()="balance"]]').click();
  await setField(`${ROW} select[aria-label="Operator"]`, "equals");
  await setField(`${ROW} input[aria-label="Value"]`, "100");
  await must(() => clickText('[data-testid="dsql-table-view"] button', "Apply filter"), "Apply filter is clicked for balance = 100");
  await must(async () => (await footer()).startsWith("Loaded 1"), "balance = 100 reads one row", LONG);
  await typeColumn("note");
  await setField(`${ROW} input[aria-label="Value"]`, "b");
  check(!(await text(ROW)).includes("valid number"), "a text value for note is not checked as a number");
  check((await switchedSql("typed note")).includes(`WHERE "note" = 'b'`), "the SQL filters on note, the column shown");
  await must(() => clickText('[data-testid="dsql-table-view"] button', "Apply filter"), "Apply filter is clicked for note = b");
  await must(async () => (await shownIds()) === "2", "the filter reads the row whose note is b, not balance 100", LONG);
  // Any other name: the field marked, the filter refused, the SQL switch too.
  await typeColumn("ghost");
  await must(async () => (await text(ROW)).includes('No column named "ghost". Choose a column from the list.'), "a name that is no column is refused");
  check(await browser.execute((r) => document.querySelector(`${r} input[aria-label="Column"]`)?.getAttribute("aria-invalid") === "true", ROW), "the Column field is marked");
  check(!(await applyEnabled()), "Apply filter stays disabled");
  await clickText('[role="radiogroup"][aria-label="Input mode"] button', "SQL");
  // Refused, its reason said once, beside the condition, not in the toolbar.
  await browser.pause(300);
  check(await browser.execute(() => document.querySelector('[data-testid="dsql-console"]') === null), "the switch to SQL is refused: the tab stays in Filter mode");
  check(
    await browser.execute(
      () =>
        [...document.querySelectorAll('[data-testid="dsql-table-view"] [role="alert"]')].filter((a) => (a.textContent ?? "").includes('No column named "ghost"')).length === 1 &&
        !(document.querySelector('[data-testid="dsql-table-view"] [role="radiogroup"][aria-label="Input mode"]')?.parentElement?.textContent ?? "").includes("Choose a column from the list"),
    ),
    "the refusal is said once, beside its condition, not in the toolbar",
  );
  captureDisplay("corvabel-dsql-typed-column.png");

  // ---- closing a table tab with a staged edit ----------------------------
  const ACCT_TAB = `dsql-${CONNECTION_ID}-table-e2e.acct`;
  const closeAcct = () => browser.$(`//*[@role="tab" and @data-tab-id="${ACCT_TAB}"]//button[starts-with(@aria-label, "Close")]`).click();
  const dialogText = () => text('[role="dialog"]');
  await editCell(0, "note", "staged");
  await must(async () => (await footer()).includes("1 update"), "an update is staged on acct");
  await closeAcct();
  await must(async () => (await dialogText()).includes("Discard staged changes?"), "closing the tab with a staged edit asks first");
  check((await dialogText()).includes("Discard 1 change"), "the question offers Discard 1 change");
  captureDisplay("corvabel-dsql-staged-close.png");
  await browser.$('//*[@role="dialog"]//button[normalize-space()="Keep Editing"]').click();
  await must(() => browser.execute(() => document.querySelector('[role="dialog"]') === null), "Keep Editing closes the question");
  check((await footer()).includes("1 update"), "the kept tab keeps its staged update");
  await closeAcct();
  await must(async () => (await dialogText()).includes("Discard staged changes?"), "closing again asks again");
  await browser.$('//*[@role="dialog"]//button[normalize-space()="Discard 1 change"]').click();
  await must(() => browser.execute((id) => document.querySelector(`[role="tab"][data-tab-id="${id}"]`) === null, ACCT_TAB), "Discard 1 change closes the tab");
  check(psql("SELECT note FROM e2e.acct WHERE id = 2") === "b", "the discarded update was never applied");

  // ---- closing the window with a staged edit -----------------------------
  await must(() => clickInCluster('[data-testid="dsql-relation"]', "acct"), "acct opens again");
  await must(async () => (await footer()).startsWith("Loaded 3") && !(await footer()).includes("update"), "the reopened tab holds no staged edit", LONG);
  await editCell(0, "note", "staged again");
  await must(async () => (await footer()).includes("1 update"), "an update is staged again");
  const storedCount = () =>
    browser.execute((id) => JSON.parse(localStorage.getItem("corvabel:tabs") ?? "[]").find((t) => t.id === id)?.stagedChangeCount ?? 0, ACCT_TAB);
  await must(async () => (await storedCount()) === 1, "the tab record counts its staged edit");
  // WebDriver answers a leave-page question on its own: what is checked is
  // that the page asked one (noted by a handler added after the page's own,
  // read after a restart).
  await browser.execute(() => {
    localStorage.removeItem("e2e:leave-asked");
    window.addEventListener("beforeunload", (event) => localStorage.setItem("e2e:leave-asked", String(event.defaultPrevented)));
  });
  const closing = spawnSync("python3", [join(here, "close_window.py")], { encoding: "utf8" });
  check(closing.status === 0, "the window's close button is pressed");
  const gone = await browser
    .waitUntil(() => browser.execute(() => true).then(() => false, () => true), { timeout: 60_000, interval: 250 })
    .then(() => true, () => false);
  check(gone, "the window closes");
  await browser.deleteSession().catch(() => {});
  if (driver.exitCode === null) {
    const exited = new Promise((resolve) => driver.once("exit", resolve));
    driver.kill();
    await exited;
  }
  const againPort = await freePort();
  driver = spawn("WebKitWebDriver", [`--port=${againPort}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "inherit", "inherit"] });
  await waitForPort(againPort, 30_000);
  browser = await windowSession(againPort, appPath);
  await must(
    async () => (await browser.execute(() => document.querySelector("[data-state-status]")?.getAttribute("data-state-status"))) === "resolved",
    "the restarted window shows the resolved application state",
    LONG,
  );
  await leaveOnboarding(browser, LONG);
  check((await browser.execute(() => localStorage.getItem("e2e:leave-asked"))) === "true", "closing the window with a staged edit asked the page's leave-page question");
  await must(async () => (await storedCount()) === 0, "after the restart the tab record counts no staged edit");
  check(psql("SELECT note FROM e2e.acct WHERE id = 1") === "a", "the staged update was never applied");
} catch (error) {
  failures.push(String(error?.stack ?? error));
  console.error(error);
  if (browser) captureDisplay("corvabel-dsql-failure.png");
} finally {
  if (browser) await browser.deleteSession().catch(() => {});
  driver?.kill();
  spawnSync(pgScript, ["stop", pgState], { stdio: "inherit" });
  spawnSync(motoScript, ["stop", motoState], { stdio: "inherit" });
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

exitWithReport(failures);
