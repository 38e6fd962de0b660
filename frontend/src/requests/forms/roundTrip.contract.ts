// @vitest-environment jsdom
// Every kind's fields, as its form writes them, through the back end's
// canonical writer and reader: the same fields come back, and the form shows
// them without an input error. The back end is the program named by
// CORVABEL_IPC (tools/check-contract.sh).
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { cleanup, render } from "@testing-library/react";
import { createElement } from "react";
import { afterAll, describe, expect, it } from "vitest";

import { parseJson, stringifyJson } from "../../lib/ipc/json";
import { encodeBase64 } from "../values/base64";
import { createInputErrorRegistry, InputErrorProvider } from "../values/inputErrors";
import type { WexlValue } from "../values/types";
import { OPERATION_KINDS } from "./catalog";
import { OperationForm } from "./OperationForm";
import { KIND_SAMPLES } from "./samples";

const program = process.env.CORVABEL_IPC;
const dataDir = mkdtempSync(join(tmpdir(), "corvabel-forms-"));
afterAll(() => rmSync(dataDir, { recursive: true, force: true }));

interface Reply {
  id?: number;
  ok?: boolean;
  reply?: unknown;
  error?: unknown;
}

// One corvabel-ipc process answers every request, a JSON line each.
function backend(requests: { cmd: string; args: unknown }[]): Reply[] {
  if (!program) throw new Error("CORVABEL_IPC names no corvabel-ipc program: run tools/check-contract.sh");
  const input = requests.map((r, index) => stringifyJson({ ...r, id: index + 1 })).join("\n") + "\n";
  const out = execFileSync(program, [], { input, encoding: "utf8", env: { ...process.env, QOVA_APP_DATA_DIR: dataDir }, stdio: ["pipe", "pipe", "ignore"] });
  const replies = out.split("\n").filter((line) => line !== "").map((line) => parseJson(line) as Reply).filter((r) => r.id !== undefined);
  return requests.map((_, index) => replies.find((r) => r.id === index + 1)!);
}

const document = (kind: string) => ({
  version: "1.0",
  name: "Round trip",
  defaults: {},
  variables: {},
  execution: {},
  extensions: {},
  operations: [{ kind, fields: { name: { type: "string", value: "Op" }, ...KIND_SAMPLES[kind] } }],
});

describe("form fields through the canonical writer", () => {
  const kinds = OPERATION_KINDS.map((k) => k.kind);
  const written = backend(kinds.map((kind) => ({ cmd: "wexl_serialize", args: { request: { document: document(kind) } } })));
  const read = backend(written.map((w) => ({ cmd: "wexl_parse", args: { request: { source: typeof w.reply === "string" ? w.reply : "" } } })));

  it.each(kinds.map((kind, index) => [kind, index] as const))("%s", (kind, index) => {
    expect(written[index]?.error).toBeUndefined();
    const parsed = read[index]?.reply as { document: { operations: { kind: string; fields: Record<string, unknown> }[] } };
    const operation = parsed.document.operations[0]!;
    expect(operation.kind).toBe(kind);
    const sent = document(kind).operations[0]!.fields as Record<string, WexlValue>;
    expect(stringifyJson(sortKeys(operation.fields))).toBe(stringifyJson(sortKeys(Object.fromEntries(Object.entries(sent).map(([k, v]) => [k, inFile(v)])))));

    const registry = createInputErrorRegistry();
    for (const concern of ["action", "output", "execution"] as const) {
      render(
        createElement(InputErrorProvider, { value: registry }, createElement(OperationForm, {
          kind,
          fields: operation.fields as never,
          path: "operations[0].fields",
          concern,
          onFields: () => {},
        })),
      );
    }
    expect([...registry.entries().values()]).toEqual([]);
    cleanup();
  });
});

// TOML has no exact number, binary or set: the file holds those in DynamoDB's
// typed notation, with the number's text and the bytes' base64 unchanged,
// and reads them back so.
function inFile(value: WexlValue): WexlValue {
  const typed = (key: string, inner: WexlValue): WexlValue => ({ type: "map", value: { [key]: inner } });
  const text = (t: string): WexlValue => ({ type: "string", value: t });
  switch (value.type) {
    case "decimal":
      return typed("N", text(value.value));
    case "binary":
      return typed("B", text(encodeBase64(value.value)));
    case "stringSet":
    case "numberSet":
      return typed(value.type === "stringSet" ? "SS" : "NS", { type: "list", value: value.value.map(text) });
    case "binarySet":
      return typed("BS", { type: "list", value: value.value.map((bytes) => text(encodeBase64(bytes))) });
    case "list":
      return { type: "list", value: value.value.map(inFile) };
    case "map":
    case "nativeMap":
      return { type: value.type, value: Object.fromEntries(Object.entries(value.value).map(([k, v]) => [k, inFile(v)])) };
    default:
      return value;
  }
}

function sortKeys(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(sortKeys);
  if (value && typeof value === "object" && !("isLosslessNumber" in value)) {
    return Object.fromEntries(Object.keys(value).sort().map((k) => [k, sortKeys((value as Record<string, unknown>)[k])]));
  }
  return value;
}
