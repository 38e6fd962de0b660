import { act, cleanup, render, screen } from "@testing-library/react";
import { useRef } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { TOAST_CLEARANCE, useToastClearance } from "./clearance";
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

  // A step's footer keeps the toasts above it while it is shown.
  it("keeps clear of a bar of actions while it is shown", () => {
    vi.spyOn(window, "innerHeight", "get").mockReturnValue(700);
    function Footer() {
      const bar = useRef<HTMLElement>(null);
      useToastClearance(bar);
      return <footer ref={bar}>Select Regions</footer>;
    }
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue(new DOMRect(0, 643, 1024, 57));
    const shown = render(<Footer />);
    const clearance = () => document.documentElement.style.getPropertyValue(TOAST_CLEARANCE);
    expect(clearance()).toBe("57px");
    shown.unmount();
    expect(clearance()).toBe("0px");
    vi.restoreAllMocks();
  });
});
