import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";

import { IpcClient } from "../../lib/ipc/client";
import { FakeTransport, ok } from "../../lib/ipc/fakeTransport";
import { parseOrderedJson, stringifyOrderedJson } from "../../lib/ipc/orderedJson";
import { createInputErrorRegistry, InputErrorProvider } from "./inputErrors";
import { readTagged, taggedJson } from "./taggedJson";
import type { WexlValue } from "./types";
import { ValueEditor } from "./ValueEditor";

afterEach(cleanup);

// As the back end sends it: integer-like keys after others would move to the
// front of a plain object.
const REPLY = '{"type":"map","value":{"10":{"type":"string","value":"ten"},"2":{"type":"string","value":"two"},"b":{"type":"integer","value":"1"},"a":{"type":"null"}}}';

function Harness({ seen }: { seen: WexlValue[] }) {
  const [value, setValue] = useState(() => readTagged(parseOrderedJson(REPLY), "item"));
  return (
    <InputErrorProvider value={createInputErrorRegistry()}>
      <ValueEditor
        value={value}
        label="item"
        path="operations[0].fields.item"
        onChange={(next) => {
          seen.push(next);
          setValue(next);
        }}
      />
    </InputErrorProvider>
  );
}

const rowKeys = () => screen.getAllByLabelText(/^Rename item\./).map((input) => (input as HTMLInputElement).value);
const saved = (value: WexlValue) => Object.keys((JSON.parse(stringifyOrderedJson(taggedJson(value))) as { value: object }).value);
// JSON.parse itself reorders; read the written text's key order instead.
const writtenOrder = (value: WexlValue) => [...stringifyOrderedJson(taggedJson(value)).matchAll(/"([^"]*)":\{"type"/g)].map((m) => m[1]);

describe("a map's entries in their own order", () => {
  it("shows, edits and writes {10, 2, b, a} in that order", () => {
    const seen: WexlValue[] = [];
    render(<Harness seen={seen} />);
    expect(rowKeys()).toEqual(["10", "2", "b", "a"]);

    fireEvent.change(screen.getByLabelText("item.2"), { target: { value: "deux" } });
    expect(writtenOrder(seen.at(-1)!)).toEqual(["10", "2", "b", "a"]);

    fireEvent.change(screen.getByLabelText("Rename item.b"), { target: { value: "7" } });
    expect(rowKeys()).toEqual(["10", "2", "7", "a"]);
    fireEvent.click(screen.getByLabelText("Remove item.10"));
    fireEvent.click(screen.getByText("Undo remove 10"));
    fireEvent.change(screen.getByLabelText("New item field name"), { target: { value: "1" } });
    fireEvent.click(screen.getByRole("button", { name: "Add field" }));
    expect(rowKeys()).toEqual(["10", "2", "7", "a", "1"]);
    expect(writtenOrder(seen.at(-1)!)).toEqual(["10", "2", "7", "a", "1"]);
    // A plain reading of the same text would not keep it.
    expect(saved(seen.at(-1)!)).not.toEqual(["10", "2", "7", "a", "1"]);
  });

  it("travels in order through the IPC client's request-document commands", async () => {
    const snapshot = `{"path":"/c/r.wexl","document":{"variables":{"v":${REPLY}}}}`;
    const transport = new FakeTransport().on("wexl_load", () => ok(snapshot)).on("wexl_save", () => ok("null"));
    const ipc = new IpcClient(transport);
    const loaded = (await ipc.invoke("wexl_load", { request: { path: "/c/r.wexl" } } as never)) as { document: { variables: { v: unknown } } };
    const value = readTagged(loaded.document.variables.v, "v");
    await ipc.invoke("wexl_save", { request: { document: { variables: { v: taggedJson(value) } } } } as never);
    const sent = transport.calls.find((c) => c.name === "wexl_save")!.argsText;
    expect([...sent.matchAll(/"([^"]*)":\{"type"/g)].map((m) => m[1])).toEqual(["v", "10", "2", "b", "a"]);
  });

  it.each([
    ['{"2":1,"10":2,"b":3,"a":4}'],
    ['[{"9":{"x":[1,{"1":0,"0":1}]},"__proto__":{"k":true}},12345678901234567890,1.5e-7,"é\\"q\\\\n"]'],
    ["{}"],
  ])("reads and writes %s back to the same text", (text) => {
    expect(stringifyOrderedJson(parseOrderedJson(text))).toBe(text);
  });

  it("refuses text that is not JSON", () => {
    for (const text of ['{"a":1', '{"a" 1}', "[1,]", "01", '{"a":1} x'])
      expect(() => parseOrderedJson(text)).toThrow(SyntaxError);
  });
});
