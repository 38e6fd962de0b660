import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";

import { SidebarProvider, useSidebar } from "./SidebarProvider";

afterEach(cleanup);

function State() {
  return <p data-testid="state">{useSidebar().state}</p>;
}

const press = (init: KeyboardEventInit) => act(() => void fireEvent.keyDown(window, init));

it("toggles with Ctrl or Cmd and B, but not while the workspace is inert", () => {
  const { rerender } = render(
    <SidebarProvider>
      <State />
    </SidebarProvider>,
  );
  const state = () => screen.getByTestId("state").textContent;
  expect(state()).toBe("expanded");
  press({ key: "b", ctrlKey: true });
  expect(state()).toBe("collapsed");
  press({ key: "B", metaKey: true });
  expect(state()).toBe("expanded");
  press({ key: "b", ctrlKey: true, shiftKey: true });
  press({ key: "b" });
  expect(state()).toBe("expanded");
  rerender(
    <SidebarProvider inert>
      <State />
    </SidebarProvider>,
  );
  press({ key: "b", ctrlKey: true });
  expect(state()).toBe("expanded");
});
