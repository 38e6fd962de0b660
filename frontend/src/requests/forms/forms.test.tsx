import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { EditorView } from "@codemirror/view";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";

import { createInputErrorRegistry, InputErrorProvider, type InputErrorRegistry } from "../values/inputErrors";
import { dispatchRevealField, elementForPath, RevealFieldProvider } from "../values/reveal";
import type { ValueMap, WexlValue } from "../values/types";
import { firstUnaliasedName } from "./kindForms";
import { concernOfPath, incompatibleFields, kindNamespace, knownFields, OPERATION_KINDS } from "./catalog";
import { convertParameter, parameterType } from "./dsqlParameters";
import { OperationForm } from "./OperationForm";

afterEach(cleanup);

const s = (value: string): WexlValue => ({ type: "string", value });
const m = (value: ValueMap): WexlValue => ({ type: "map", value });

function Harness({ kind, initial, concern, registry, seen }: { kind: string; initial: ValueMap; concern: "action" | "output" | "execution"; registry: InputErrorRegistry; seen: ValueMap[] }) {
  const [fields, setFields] = useState(initial);
  return (
    <InputErrorProvider value={registry}>
      <OperationForm kind={kind} fields={fields} path="operations[0].fields" concern={concern} onFields={(next) => { seen.push(next); setFields(next); }} />
    </InputErrorProvider>
  );
}

function setup(kind: string, initial: ValueMap, concern: "action" | "output" | "execution" = "action") {
  const registry = createInputErrorRegistry();
  const seen: ValueMap[] = [];
  render(<Harness kind={kind} initial={initial} concern={concern} registry={registry} seen={seen} />);
  return { registry, seen, last: () => seen.at(-1)! };
}

describe("kind catalogue", () => {
  it("holds 29 kinds, each in a known namespace", () => {
    expect(OPERATION_KINDS).toHaveLength(29);
    expect(OPERATION_KINDS.every((k) => kindNamespace(k.kind) !== undefined)).toBe(true);
    expect(kindNamespace("dynamodb.unknown")).toBeUndefined();
  });

  it.each([
    [{ name: s("G"), tableArn: s("a"), keyValues: m({}), consistentRead: s("x") }, "dynamodb.get", "athena.query", ["tableArn", "keyValues", "consistentRead"]],
    [{ name: s("G"), consistentRead: s("x"), projectionExpression: s("p") }, "dynamodb.get", "dynamodb.delete", ["consistentRead", "projectionExpression"]],
    [{ name: s("G"), tableArn: s("a") }, "dynamodb.get", "dynamodb.delete", []],
    [{ name: s("Q"), "x-note": s("n"), endpointUrl: s("e"), onError: s("stop") }, "dynamodb.query", "dsql.query", ["endpointUrl"]],
    [{ tableArn: s("a"), tableName: s("t") }, "dynamodb.scan", "dynamodb.listTables", ["tableArn", "tableName"]],
  ])("changing %j from %s to %s drops %j", (fields, from, to, dropped) => {
    expect(incompatibleFields(fields, from, to)).toEqual(dropped);
  });

  it("keeps the DSQL query's file-only fields among the known ones", () => {
    expect([...knownFields("dsql.query")].filter((f) => ["maxRows", "onError", "timeoutMs", "retryOnConflict", "endpointUrl"].includes(f)).sort()).toEqual(
      ["maxRows", "onError", "retryOnConflict", "timeoutMs"],
    );
  });

  it.each([
    ["dynamodb.query", "operations[2].fields.limit", "output"],
    ["dynamodb.query", "operations[2].expressionAttributeValues[:v]", "action"],
    ["dynamodb.scan", "segment", "execution"],
    ["dynamodb.query", "operations[0].fields.tableArn", "header"],
    ["dsql.query", "operations[0].fields.onError", "header"],
  ])("%s %s is in %s", (kind, path, concern) => expect(concernOfPath(kind, path)).toBe(concern));
});

describe("DSQL parameters", () => {
  it.each<[WexlValue, string]>([
    [s("x"), "text"],
    [m({ N: s("1.5") }), "decimal"],
    [m({ B: s("AA==") }), "binary"],
    [m({ S: s("x") }), "text"],
    [m({ BOOL: { type: "bool", value: true } }), "boolean"],
    [m({ NULL: { type: "bool", value: true } }), "null"],
    [m({ NULL: { type: "bool", value: false } }), "other"],
    [m({ N: { type: "integer", value: "1" } }), "other"],
    [m({ a: s("1") }), "object"],
    [{ type: "nativeMap", value: { N: s("1") } }, "object"],
    [{ type: "list", value: [] }, "array"],
    [{ type: "bool", value: true }, "boolean"],
  ])("%j reads as %s", (value, type) => expect(parameterType(value)).toBe(type));

  it.each<[WexlValue, Parameters<typeof convertParameter>[1], WexlValue]>([
    [m({ N: s("1.5") }), "text", s("1.5")],
    [s("42"), "integer", { type: "integer", value: "42" }],
    [s("4.2"), "integer", { type: "integer", value: "0" }],
    [s("4.2"), "decimal", m({ N: s("4.2") })],
    [{ type: "bool", value: true }, "decimal", m({ N: s("0") })],
    [s("AA=="), "binary", m({ B: s("AA==") })],
  ])("%j as %s gives %j", (value, to, expected) => expect(convertParameter(value, to)).toEqual(expected));

  it("shows a typed decimal as Decimal with its exact text", () => {
    setup("dsql.query", { sql: s("select $1"), parameters: { type: "list", value: [m({ N: s("1.5") })] } });
    expect((screen.getByLabelText("Parameter $1 type") as HTMLSelectElement).value).toBe("decimal");
    expect((screen.getByLabelText("Parameter $1 value") as HTMLInputElement).value).toBe("1.5");
  });

  it("turns a parameter into a decimal with an empty input over a 0 placeholder and sends the digits typed", () => {
    const { last } = setup("dsql.query", { sql: s("select $1"), parameters: { type: "list", value: [{ type: "bool", value: true }] } });
    fireEvent.change(screen.getByLabelText("Parameter $1 type"), { target: { value: "decimal" } });
    const input = screen.getByLabelText("Parameter $1 value") as HTMLInputElement;
    expect([input.value, input.placeholder]).toEqual(["", "0"]);
    fireEvent.change(input, { target: { value: "7" } });
    expect(last().parameters).toEqual({ type: "list", value: [m({ N: s("7") })] });
  });

  it("removes the list with its last parameter", () => {
    const { last } = setup("dsql.query", { sql: s("select $1"), parameters: { type: "list", value: [s("a")] } });
    fireEvent.click(screen.getByLabelText("Remove parameter $1"));
    expect(last()).toEqual({ sql: s("select $1") });
  });
});

describe("DSQL SQL editor", () => {
  const editorOf = (label: string) => {
    const content = screen.getByLabelText(label);
    return EditorView.findFromDOM(content)!;
  };

  it("edits sql in the SQL code editor and leaves Ctrl+Enter to the request editor", () => {
    const { last, seen } = setup("dsql.query", { sql: s("select 1") });
    const view = editorOf("SQL");
    act(() => view.dispatch({ changes: { from: view.state.doc.length, insert: "\nfrom t" } }));
    expect(last().sql).toEqual(s("select 1\nfrom t"));
    expect(screen.getByText("2 lines", { exact: false })).toBeTruthy();
    const outside: KeyboardEvent[] = [];
    const listen = (e: KeyboardEvent) => outside.push(e);
    window.addEventListener("keydown", listen);
    const before = seen.length;
    view.contentDOM.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, bubbles: true, cancelable: true }));
    window.removeEventListener("keydown", listen);
    expect(seen.length).toBe(before);
    expect(view.state.doc.toString()).toBe("select 1\nfrom t");
    expect(outside).toHaveLength(1);
  });

  it("offers Expand editor beyond 14 lines, and the text field for a non-text sql", () => {
    setup("dsql.transaction", { statements: { type: "list", value: [m({ sql: s(Array.from({ length: 15 }, (_, i) => `select ${i};`).join("\n")) }), m({ sql: { type: "integer", value: "1" } })] } });
    fireEvent.click(screen.getByLabelText("Expand Statement 1 SQL editor"));
    expect(screen.getByLabelText("Collapse Statement 1 SQL editor")).toBeTruthy();
    expect(screen.getByText("This field requires a text value. The existing value is retained below.", { exact: false })).toBeTruthy();
  });
});

describe("operation forms", () => {
  it.each(OPERATION_KINDS.flatMap((k) => (["action", "output", "execution"] as const).map((concern) => [k.kind, concern] as const)))(
    "%s renders its %s concern",
    (kind, concern) => {
      const { container } = render(<OperationForm kind={kind} fields={{}} path="operations[0].fields" concern={concern} onFields={() => {}} />);
      expect(container.querySelector(".wexl-operation-form")).not.toBeNull();
    },
  );

  it("keeps the fields of an unsupported kind", () => {
    render(<OperationForm kind="dynamodb.restore" fields={{ a: s("1") }} path="operations[0].fields" concern="action" onFields={() => {}} />);
    expect(screen.getByRole("alert").textContent).toBe("This operation kind is not supported: dynamodb.restore. Its fields have been retained.");
  });

  it("shows a templated limit as an expression and writes integer 0 on Use value", () => {
    const { last } = setup("dynamodb.query", { limit: s("${pageSize}") }, "output");
    expect((screen.getByLabelText("Limit per call expression") as HTMLInputElement).value).toBe("${pageSize}");
    fireEvent.click(screen.getByLabelText("Use literal for Limit per call"));
    expect(last().limit).toEqual({ type: "integer", value: "0" });
    const input = screen.getByLabelText("Limit per call") as HTMLInputElement;
    expect([input.value, input.placeholder]).toEqual(["", "0"]);
    fireEvent.change(input, { target: { value: "25" } });
    expect(last().limit).toEqual({ type: "integer", value: "25" });
  });

  it("refuses an integer beyond 64 bits and accepts the lowest one", () => {
    const { registry, seen, last } = setup("dynamodb.query", {}, "output");
    fireEvent.change(screen.getByLabelText("Limit per call"), { target: { value: "9223372036854775808" } });
    expect(seen).toEqual([]);
    expect([...registry.entries().values()].map((e) => [e.message, e.path])).toEqual([["Use a signed 64-bit integer.", "operations[0].fields.limit"]]);
    fireEvent.change(screen.getByLabelText("Limit per call"), { target: { value: "-9223372036854775808" } });
    expect(last().limit).toEqual({ type: "integer", value: "-9223372036854775808" });
    expect(registry.hasErrors()).toBe(false);
  });

  it("retains a value of the wrong type with an error", () => {
    const { registry } = setup("dynamodb.get", { consistentRead: s("yes") });
    expect(screen.getByText("Choose Default, Yes or No. The unsupported value is retained until you change it.")).toBeTruthy();
    expect(registry.hasErrors()).toBe(true);
  });

  it("shows an unlisted billing mode as an expression, with the throughput group", () => {
    setup("dynamodb.createTable", { billingMode: s("on-demand") });
    expect((screen.getByLabelText("Billing mode expression") as HTMLInputElement).value).toBe("on-demand");
    expect(screen.getByRole("region", { name: "Table throughput" })).toBeTruthy();
  });

  it("alerts on a transaction of 101 actions", () => {
    const actions = Array.from({ length: 101 }, () => m({ action: s("put") }));
    setup("dynamodb.transactWrite", { actions: { type: "list", value: actions } });
    expect(screen.getByText("A transaction requires 1 to 100 actions; this list contains 101.")).toBeTruthy();
  });

  it("shows the S3 fields and a note for a file source holding a bucket", () => {
    setup("dynamodb.import", { source: m({ type: s("file"), bucket: s("b") }) });
    expect(screen.getByLabelText("S3 bucket")).toBeTruthy();
    expect(screen.getByText("Fields from another source type are retained below. Reset unused fields before running this source type.")).toBeTruthy();
    expect(screen.queryByLabelText("Source table ARN")).toBeNull();
  });

  it("counts missing aliases of a filter and edits a name alias", () => {
    const { last } = setup("dynamodb.scan", { filterExpression: s("#a = :b AND #c = :d"), expressionAttributeNames: m({ "#a": s("alpha") }) });
    expect(screen.getAllByText("Missing value")).toHaveLength(3);
    fireEvent.change(screen.getByLabelText("#c value"), { target: { value: "gamma" } });
    expect(last().expressionAttributeNames).toEqual(m({ "#a": s("alpha"), "#c": s("gamma") }));
  });

  it("starts the Update section on separate clauses and switches forms keeping text", () => {
    setup("dynamodb.update", { setExpression: s("#n = :v") });
    const form = screen.getByRole("radiogroup", { name: "Expression form" });
    expect((screen.getByLabelText("Separate clauses") as HTMLInputElement).checked).toBe(true);
    expect(screen.queryByLabelText("Update expression")).toBeNull();
    fireEvent.click(screen.getByLabelText("Full expression"));
    expect(form).toBeTruthy();
    // The set clause stays visible while it holds text.
    expect((screen.getByLabelText("SET clause") as HTMLTextAreaElement).value).toBe("#n = :v");
    expect(screen.getByLabelText("Update expression")).toBeTruthy();
    expect(screen.queryByLabelText("REMOVE clause")).toBeNull();
    fireEvent.change(screen.getByLabelText("Update expression"), { target: { value: "SET a = :a" } });
    expect(screen.getByText("Full expression and separate clauses cannot be combined. Remove the unused expression fields.")).toBeTruthy();
  });

  it("links a projection to the first name placeholder without an alias", () => {
    const revealed: string[] = [];
    render(
      <RevealFieldProvider value={(path) => revealed.push(path)}>
        <OperationForm
          kind="dynamodb.query"
          fields={{ projectionExpression: s("#a, #b, ${x.y}"), expressionAttributeNames: m({ "#a": s("alpha") }) }}
          path="operations[1].fields"
          concern="output"
          onFields={() => {}}
        />
      </RevealFieldProvider>,
    );
    expect(screen.queryByRole("region", { name: "Placeholders" })).toBeNull();
    fireEvent.click(screen.getByText("Edit attribute name aliases"));
    expect(revealed).toEqual(["operations[1].fields.expressionAttributeNames.#b"]);
    expect(firstUnaliasedName({ projectionExpression: s("#a"), expressionAttributeNames: m({ "#a": s("alpha") }) })).toBeUndefined();
  });

  it.each([
    ["a missing alias in a map", m({}), "operations[0].fields.expressionAttributeNames.#a", "Fields"],
    ["a value that is not a map", { type: "list", value: [] } as WexlValue, "operations[0].fields.expressionAttributeNames.#a", "Editor"],
  ])("switches the aliases view on revealing %s", (_, names, path, view) => {
    setup("dynamodb.scan", { filterExpression: s("#a = :b"), expressionAttributeNames: names });
    const tabs = screen.getByRole("tablist", { name: "Attribute name aliases editing view" });
    fireEvent.click(within(tabs).getByRole("tab", { name: view === "Fields" ? "Editor" : "Fields" }));
    act(() => dispatchRevealField(path));
    expect(within(tabs).getByRole("tab", { name: view }).getAttribute("aria-selected")).toBe("true");
  });

  it("reveals the map itself in Editor while its text is wrong, and finds the row by path", async () => {
    setup("dynamodb.scan", { filterExpression: s("#a = :b") });
    const tabs = screen.getByRole("tablist", { name: "Attribute name aliases editing view" });
    fireEvent.click(within(tabs).getByRole("tab", { name: "Editor" }));
    fireEvent.change(screen.getByLabelText("Attribute name aliases editor"), { target: { value: "{" } });
    fireEvent.click(within(tabs).getByRole("tab", { name: "Fields" }));
    act(() => dispatchRevealField("operations[0].fields.expressionAttributeNames"));
    expect(within(tabs).getByRole("tab", { name: "Editor" }).getAttribute("aria-selected")).toBe("true");
    fireEvent.click(within(tabs).getByRole("tab", { name: "Fields" }));
    expect(elementForPath(document, "operations[0].fields.expressionAttributeNames.#a.deeper")?.getAttribute("data-field-path")).toBe(
      "operations[0].fields.expressionAttributeNames.#a",
    );
  });
});
