import { Tooltip } from "radix-ui";
import { useCallback, useEffect, useRef, useState } from "react";

import { useActiveTab } from "../../lib/tabs/TabProvider";
import { sectionActions, sidebarSections, tabKinds } from "../contributions";

// The buttons other areas add to each section's header, by section.
const ACTIONS = new Map(
  sidebarSections.map((section) => [
    section.id,
    sectionActions.filter((action) => action.section === section.id).map(({ Action }, index) => <Action key={index} />),
  ]),
);

// The rail of section buttons and the chosen section beside it; the areas
// give the sections. The sidebar keeps each section's own state while
// another one is shown.
export function Sidebar() {
  const [section, setSection] = useState(() => sidebarSections[0]?.id ?? "");
  const [states, setStates] = useState<Record<string, unknown>>({});
  const setters = useRef(new Map<string, (update: (previous: unknown) => unknown) => void>());
  const setterOf = useCallback((id: string) => {
    let setter = setters.current.get(id);
    if (!setter) {
      setter = (update) =>
        setStates((all) => {
          const next = update(all[id]);
          return Object.is(next, all[id]) ? all : { ...all, [id]: next };
        });
      setters.current.set(id, setter);
    }
    return setter;
  }, []);
  const { activeTabId, activeTabType } = useActiveTab();
  useEffect(() => {
    const follow = activeTabType ? tabKinds.get(activeTabType)?.section : undefined;
    if (follow) setSection(follow);
  }, [activeTabId, activeTabType]);
  const shown = sidebarSections.find((entry) => entry.id === section);
  return (
    <Tooltip.Provider delayDuration={300}>
      <div className="flex h-full min-h-0" data-testid="sidebar">
        <nav className="flex flex-col gap-1 border-r p-1" aria-label="Sidebar sections">
          {sidebarSections.map((entry) => (
            <Tooltip.Root key={entry.id}>
              <Tooltip.Trigger asChild>
                <button
                  type="button"
                  aria-label={entry.tooltip}
                  aria-pressed={section === entry.id}
                  onClick={() => setSection(entry.id)}
                  className={"rounded px-2 py-1 " + (section === entry.id ? "bg-neutral-200 dark:bg-neutral-700" : "")}
                >
                  {entry.glyph}
                </button>
              </Tooltip.Trigger>
              <Tooltip.Portal>
                <Tooltip.Content side="right" className="z-50 rounded bg-neutral-900 px-2 py-1 text-xs text-white">
                  {entry.tooltip}
                </Tooltip.Content>
              </Tooltip.Portal>
            </Tooltip.Root>
          ))}
        </nav>
        <div className="hidden min-w-0 flex-1 flex-col md:flex" data-section={section}>
          {shown && <shown.Section key={shown.id} state={states[shown.id]} setState={setterOf(shown.id)} actions={ACTIONS.get(shown.id)} />}
        </div>
      </div>
    </Tooltip.Provider>
  );
}
