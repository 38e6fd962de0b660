import { expect, it } from "vitest";

import { ROUTE_PATTERNS } from "../lib/analytics/routePatterns";
import { areas } from "./areas";
import { routes, sectionActions, sidebarSections } from "./contributions";

// The areas' entries name each other's parts by id: a wrong one would drop a
// button or a section's following without a word.
it("the areas' entries fit together", () => {
  const sections = sidebarSections.map((section) => section.id);
  const kinds = areas.flatMap((area) => area.tabKinds ?? []);
  expect(new Set(sections).size).toBe(sections.length);
  expect(new Set(kinds.map((entry) => entry.kind)).size).toBe(kinds.length);
  for (const named of [...kinds.flatMap((entry) => entry.section ?? []), ...sectionActions.map((action) => action.section)]) {
    expect(sections).toContain(named);
  }
  // Analytics reduces every address to one of its patterns; a route it does
  // not know would be reported as "/*".
  for (const { path } of routes.filter((route) => !route.path.endsWith("*"))) expect(ROUTE_PATTERNS).toContain(path);
});
