import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { ErrorScreen } from "./ErrorScreen";

afterEach(cleanup);

describe("ErrorScreen", () => {
  it("replaces a screen that throws and draws it again on Try again", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = true;
    function Screen() {
      if (fail) throw new Error("<b>boom</b>");
      return <p>screen drawn</p>;
    }
    render(
      <ErrorScreen>
        <Screen />
      </ErrorScreen>,
    );
    expect(screen.getByText("Something went wrong")).toBeTruthy();
    // The error's text is shown as text, never as markup.
    expect(screen.getByText("<b>boom</b>")).toBeTruthy();
    expect(document.querySelector("b")).toBeNull();
    expect(screen.getByText("Reload app")).toBeTruthy();
    expect(screen.getByText("Go to home")).toBeTruthy();
    fail = false;
    act(() => fireEvent.click(screen.getByText("Try again")));
    expect(screen.getByText("screen drawn")).toBeTruthy();
  });
});
