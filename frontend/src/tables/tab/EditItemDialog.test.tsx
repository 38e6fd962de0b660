import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { IpcClient } from "../../lib/ipc/client";
import { err, FakeTransport, ok } from "../../lib/ipc/fakeTransport";
import { IpcProvider } from "../../lib/ipc/IpcProvider";
import { parseJson } from "../../lib/ipc/json";
import type { TableSchema } from "../../lib/ipc/types/tables";
import { EditItemDialog } from "./EditItemDialog";

// The side-by-side editor is a text area here: these tests are about what the
// dialog does with the edited text.
vi.mock("./ItemMergeView", () => ({
  ItemMergeView: (props: { original: string; initial: string; onChange?: (text: string) => void }) => (
    <>
      <pre data-testid="left">{props.original}</pre>
      <textarea aria-label="Item JSON" defaultValue={props.initial} onChange={(event) => props.onChange?.(event.target.value)} />
    </>
  ),
}));

afterEach(cleanup);

const SLOW = { timeout: 15000 };
const ARN = "arn:aws:dynamodb:us-east-1:000000000000:table/orders";
const schema: TableSchema = { pk: { name: "pk", kind: "S" }, sk: { name: "sk", kind: "N" } };
const BIG = "12345678901234567890123456789012345678";
const item = parseJson(`{"pk":"a","sk":9007199254740993,"big":${BIG},"v":"x"}`) as Record<string, unknown>;

function open(transport: FakeTransport, onSaved = vi.fn(), onClose = vi.fn()) {
  render(
    <IpcProvider client={new IpcClient(transport)}>
      <EditItemDialog item={item} schema={schema} tableArn={ARN} profileName="local" onClose={onClose} onSaved={onSaved} />
    </IpcProvider>,
  );
  return { onSaved, onClose };
}

async function edit(text: string) {
  const area = await screen.findByLabelText("Item JSON", {}, SLOW);
  fireEvent.change(area, { target: { value: text } });
}

const save = () => screen.getByRole("button", { name: /Save changes|Saving/ });

describe("Edit Item dialog", () => {
  it("starts from the loaded item with every digit and saving off", async () => {
    open(new FakeTransport());
    expect((await screen.findByTestId("left", {}, SLOW)).textContent).toBe(
      `{\n  "pk": "a",\n  "sk": 9007199254740993,\n  "big": ${BIG},\n  "v": "x"\n}`,
    );
    expect(save()).toHaveProperty("disabled", true);
  });

  it.each([
    ["invalid JSON", '{"pk":"a",', null],
    ["a changed key", `{"pk":"b","sk":9007199254740993,"big":${BIG},"v":"y"}`, "Changes to key attributes (pk) will cause errors as they cannot be updated."],
    ["a sort key one past 2^53", `{"pk":"a","sk":9007199254740994,"big":${BIG},"v":"y"}`, "Changes to key attributes (sk) will cause errors as they cannot be updated."],
  ])("keeps saving off for %s", async (_name, text, notice) => {
    open(new FakeTransport());
    await edit(text);
    expect(save()).toHaveProperty("disabled", true);
    if (notice) expect(screen.getByText(notice)).toBeTruthy();
  });

  it("saves the change guarded by the loaded key, the big number untouched, then re-reads and closes", async () => {
    let sent = "";
    const transport = new FakeTransport().on("update_table_item", (_args, text) => {
      sent = text;
      return ok("null");
    });
    const { onSaved, onClose } = open(transport);
    await edit(`{"pk":"a","sk":9007199254740993,"big":${BIG},"v":"y"}`);
    act(() => save().click());
    await waitFor(() => expect(onClose).toHaveBeenCalled(), SLOW);
    expect(onSaved).toHaveBeenCalledTimes(1);
    expect(sent).toBe(
      JSON.stringify({
        profileName: "local",
        tableArn: ARN,
        input: {
          key_values: { pk: { S: "a" }, sk: { N: "9007199254740993" } },
          set_expression: "#n0 = :v0",
          expression_attribute_names: { "#n0": "v", "#pk": "pk" },
          expression_attribute_values: { ":v0": "y" },
          condition_expression: "attribute_exists(#pk)",
        },
      }),
    );
  });

  it("keeps the dialog open with the back end's message when the update fails", async () => {
    const transport = new FakeTransport().on("update_table_item", () => err(JSON.stringify("The conditional request failed")));
    const { onClose } = open(transport);
    await edit(`{"pk":"a","sk":9007199254740993,"big":${BIG},"v":"y"}`);
    act(() => save().click());
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("The conditional request failed"), SLOW);
    expect(onClose).not.toHaveBeenCalled();
    expect(save()).toHaveProperty("disabled", false);
  });
});
