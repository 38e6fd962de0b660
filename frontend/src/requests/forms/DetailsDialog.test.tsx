import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { ValueMap } from "../values/types";
import { DetailsDialog } from "./DetailsDialog";

afterEach(cleanup);

describe("description and tags", () => {
  it("removes an emptied description and tag list, keeping other fields", () => {
    const onSave = vi.fn<(f: ValueMap) => void>();
    const fields: ValueMap = { name: { type: "string", value: "Q" }, description: { type: "string", value: "d" }, tags: { type: "list", value: [{ type: "string", value: "a" }] } };
    render(<DetailsDialog fields={fields} onSave={onSave} onCancel={() => {}} />);
    fireEvent.change(screen.getByLabelText("Description"), { target: { value: "" } });
    fireEvent.click(screen.getByLabelText("Remove tag 1"));
    fireEvent.click(screen.getByText("Save details"));
    expect(onSave).toHaveBeenCalledWith({ name: { type: "string", value: "Q" } });
  });

  it("refuses a blank tag", () => {
    render(<DetailsDialog fields={{}} onSave={() => {}} onCancel={() => {}} />);
    fireEvent.click(screen.getByText("Add tag"));
    expect(screen.getByRole("alert").textContent).toBe("Tags cannot be blank.");
    expect((screen.getByText("Save details") as HTMLButtonElement).disabled).toBe(true);
  });

  it("shows tags that are not a list read-only and keeps them", () => {
    const onSave = vi.fn<(f: ValueMap) => void>();
    const fields: ValueMap = { tags: { type: "string", value: "${tags}" } };
    render(<DetailsDialog fields={fields} onSave={onSave} onCancel={() => {}} />);
    expect((screen.getByLabelText("Tags") as HTMLTextAreaElement).readOnly).toBe(true);
    fireEvent.click(screen.getByText("Save details"));
    expect(onSave).toHaveBeenCalledWith(fields);
  });
});
