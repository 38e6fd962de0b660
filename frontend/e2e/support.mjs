// What the window's end-to-end scripts (and bench/startup) share: the check
// list, waits, free loopback ports and screenshots of the X display.

import { spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import net from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

// The script's two arguments, the program and the artifact folder (made if
// missing); a usage line and exit status 2 without them.
export function scriptArguments(script) {
  const [appPath, artifactDir] = process.argv.slice(2);
  if (!appPath || !artifactDir) {
    console.error(`usage: node e2e/${script} <corvabel> <artifact folder>`);
    process.exit(2);
  }
  mkdirSync(artifactDir, { recursive: true });
  return { appPath, artifactDir };
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Each check prints one "ok"/"FAIL" line; the failed ones are kept for the
// script's exit status.
export function checkList() {
  const failures = [];
  const check = (condition, what) => {
    console.log(`${condition ? "ok  " : "FAIL"} ${what}`);
    if (!condition) failures.push(what);
  };
  return { failures, check };
}

// The timer is cleared once the promise settles: a pending timer would keep
// the process alive until it fires.
export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// Saves the whole display (the window with its native menu bar) as a PNG in
// `artifactDir`; true when it was written.
export function displayCapturer(artifactDir) {
  return (name) =>
    spawnSync("python3", [join(here, "capture_screen.py"), join(artifactDir, name)], { stdio: "inherit" }).status === 0;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function waitForPort(port, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1");
      socket.once("connect", () => (socket.destroy(), resolve(true)));
      socket.once("error", () => resolve(false));
    });
    if (open) return;
    await sleep(50);
  }
  throw new Error(`WebKitWebDriver did not listen on ${port}`);
}
