// The contract against the back end itself: the program named by CORVABEL_IPC
// (corvabel-ipc) lists its dispatcher's commands and the events it emits, and
// both must be exactly the front end's. Run by tools/check-contract.sh.
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

import { describe, expect, it } from "vitest";

import { dispatcherCommandNames, eventNames } from "./contract";

const program = process.env.CORVABEL_IPC;
const repositoryRoot = fileURLToPath(new URL("../../../../", import.meta.url));

function backendList(flag: string): string[] {
  if (!program) throw new Error("CORVABEL_IPC names no corvabel-ipc program: run tools/check-contract.sh");
  return execFileSync(program, [flag], { encoding: "utf8" }).split("\n").filter((line) => line !== "");
}

// The differences both ways, so a rename shows its old and its new name.
function difference(frontEnd: readonly string[], backEnd: readonly string[]) {
  return {
    onlyInFrontEnd: frontEnd.filter((name) => !backEnd.includes(name)).sort(),
    onlyInBackEnd: backEnd.filter((name) => !frontEnd.includes(name)).sort(),
  };
}

function sourceFiles(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true, recursive: true })
    .filter((entry) => entry.isFile() && /\.(cpp|hpp)$/.test(entry.name))
    .map((entry) => join(entry.parentPath, entry.name))
    .filter((path) => !/[/\\]tests[/\\]/.test(path));
}

// Every event name the back end's sources pass to an emit: string literals,
// and constants resolved through their definitions.
function emittedInSources(): string[] {
  const texts = ["app", "libs"]
    .flatMap((folder) => sourceFiles(join(repositoryRoot, folder)))
    .map((path) => readFileSync(path, "utf8"));
  const constants = new Map<string, string>();
  for (const text of texts) {
    for (const match of text.matchAll(/\b(k[A-Z]\w*)\s*=\s*"([^"]*)"/g)) constants.set(match[1]!, match[2]!);
  }
  const names = new Set<string>();
  for (const text of texts) {
    for (const match of text.matchAll(/\bemit(?:_payload)?\(\s*(?:"([^"]*)"|(k[A-Z]\w*)\b)/g)) {
      const name = match[1] ?? constants.get(match[2]!);
      if (name === undefined) throw new Error(`event constant ${match[2]} has no definition in app/ or libs/`);
      names.add(name);
    }
  }
  return [...names];
}

describe("the IPC contract against the back end", () => {
  it("names every command of the dispatcher's table and no other", () => {
    const backEnd = backendList("--list-commands");
    expect(backEnd.length).toBeGreaterThan(0);
    expect(difference(dispatcherCommandNames, backEnd)).toEqual({ onlyInFrontEnd: [], onlyInBackEnd: [] });
  });

  it("names every event the back end emits and no other", () => {
    const backEnd = backendList("--list-events");
    expect(difference(eventNames, backEnd)).toEqual({ onlyInFrontEnd: [], onlyInBackEnd: [] });
    // The back end's list is written by hand: it must hold whatever its sources emit.
    expect(difference(backEnd, emittedInSources()).onlyInBackEnd).toEqual([]);
  });
});
