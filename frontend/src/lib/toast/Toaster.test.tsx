import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { Toaster } from "./Toaster";
import { currentToasts, dismiss, toast } from "./toastStore";

afterEach(cleanup);

describe("toasts", () => {
  it("shows only the newest toast", () => {
    render(<Toaster />);
    act(() => {
      toast({ title: "First" });
      toast({ title: "Second", variant: "destructive" });
    });
    expect(screen.queryByText("First")).toBeNull();
    expect(screen.getAllByText("Second").length).toBeGreaterThan(0);
    expect(currentToasts()).toHaveLength(1);
  });

  it("updates and closes a toast by its handle", () => {
    render(<Toaster />);
    let handle: ReturnType<typeof toast> | undefined;
    act(() => {
      handle = toast({ title: "Saving" });
    });
    act(() => handle?.update({ title: "Saved" }));
    expect(screen.getAllByText("Saved").length).toBeGreaterThan(0);
    expect(currentToasts()[0]?.title).toBe("Saved");
    act(() => dismiss());
    expect(currentToasts().every((t) => !t.open)).toBe(true);
  });
});
