import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AthenaSettingsForm } from "./AthenaSettings";
import type { WorkgroupRecord } from "./workgroups";

const wg = (name: string): WorkgroupRecord => ({
  id: name,
  name,
  state: "ENABLED",
  isSpark: false,
  isQueryReady: true,
  isStale: false,
  profile: "p",
  accountId: "1",
  region: "r",
});

afterEach(cleanup);

// Stores as the tab does: trimmed, empty as null.
function Harness({ initial, offered, spy }: { initial: string | null; offered: WorkgroupRecord[]; spy: (w: string | null, o: string | null) => void }) {
  const [value, setValue] = useState<{ w: string | null; o: string | null }>({ w: initial, o: null });
  const trim = (t: string | null) => (t && t.trim() !== "" ? t.trim() : null);
  return (
    <AthenaSettingsForm
      workgroup={value.w}
      outputLocation={value.o}
      offered={offered}
      automatic={offered[0]?.name ?? null}
      onChange={(w, o) => {
        spy(w, o);
        setValue({ w: trim(w), o: trim(o) });
      }}
    />
  );
}

describe("Athena query settings", () => {
  it("shows a hand-typed workgroup that is not discovered as text, with the way back", () => {
    const spy = vi.fn();
    render(<Harness initial="by-hand" offered={[wg("primary"), wg("team")]} spy={spy} />);
    expect((screen.getByLabelText("Workgroup") as HTMLInputElement).value).toBe("by-hand");
    fireEvent.click(screen.getByText("Use discovered workgroups"));
    expect(spy).toHaveBeenLastCalledWith("primary", null);
    const select = screen.getByLabelText("Workgroup") as HTMLSelectElement;
    expect([...select.options].map((o) => o.text)).toEqual(["primary", "team", "Use custom name..."]);
    fireEvent.change(select, { target: { value: "team" } });
    expect(spy).toHaveBeenLastCalledWith("team", null);
  });

  it("offers only the text input when nothing is discovered, and a custom S3 output", () => {
    const spy = vi.fn();
    render(<Harness initial={null} offered={[]} spy={spy} />);
    expect(screen.getByPlaceholderText("Workgroup default")).toBeTruthy();
    expect(screen.queryByText("Use discovered workgroups")).toBeNull();
    fireEvent.click(screen.getByLabelText("Custom S3 output"));
    fireEvent.change(screen.getByPlaceholderText("s3://bucket/prefix/"), { target: { value: " s3://b/p/ " } });
    expect(spy).toHaveBeenLastCalledWith(null, " s3://b/p/ ");
    fireEvent.click(screen.getByLabelText("Workgroup default"));
    expect(spy).toHaveBeenLastCalledWith(null, null);
  });
});
