import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";

import { ExpressionInput } from "./ExpressionInput";
import { buildVariableCatalog } from "./variableCatalog";

afterEach(cleanup);

const catalog = buildVariableCatalog({ requestVariables: [{ name: "customerId" }, { name: "region" }] });

function Harness({ seen }: { seen: string[] }) {
  const [text, setText] = useState("");
  return <ExpressionInput label="Key expression" value={text} catalog={catalog} onChange={(t) => { seen.push(t); setText(t); }} />;
}

describe("expression input", () => {
  it.each([
    ["${cus", "${customerId}"],
    ["${cast(cus", "${cast(customerId"],
  ])("completes %s to %s", (typed, expected) => {
    const seen: string[] = [];
    render(<Harness seen={seen} />);
    const input = screen.getByLabelText("Key expression") as HTMLInputElement;
    fireEvent.change(input, { target: { value: typed, selectionStart: typed.length } });
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["customerId request"]);
    fireEvent.keyDown(input, { key: "Enter" });
    expect(seen.at(-1)).toBe(expected);
  });

  it("turns pasted line breaks into one blank", () => {
    const seen: string[] = [];
    render(<Harness seen={seen} />);
    fireEvent.paste(screen.getByLabelText("Key expression"), { clipboardData: { getData: () => "a\r\n\nb" } });
    expect(seen).toEqual(["a b"]);
  });
});
