import { describe, expect, it } from "vitest";

import { gridColours } from "../grid/theme";
import { DARK_EDITOR } from "../json/jsonEditorSetup";
import { AA_TEXT_CONTRAST, contrastRatio } from "./contrast";

describe("contrast", () => {
  it.each([
    ["#000", "#fff", 21],
    ["#ffffff", "#ffffff", 1],
    ["rgb(118, 118, 118)", "#ffffff", 4.54],
  ])("%s on %s is %d:1", (foreground, background, ratio) => {
    expect(contrastRatio(foreground, background)).toBeCloseTo(ratio, 1);
  });

  it("keeps every text of the dark JSON editor readable", () => {
    const texts = { text: DARK_EDITOR.text, gutter: DARK_EDITOR.gutterText, ...DARK_EDITOR.tokens };
    for (const [name, colour] of Object.entries(texts)) {
      expect([name, contrastRatio(colour, DARK_EDITOR.background) >= AA_TEXT_CONTRAST]).toEqual([name, true]);
    }
    expect(contrastRatio(DARK_EDITOR.text, DARK_EDITOR.selection)).toBeGreaterThanOrEqual(AA_TEXT_CONTRAST);
  });

  it.each([true, false])("draws the grid's header icons (the key marks) visibly on the header (dark %s)", (dark) => {
    const colours = gridColours(dark, () => "");
    // Graphics need 3:1 against what is next to them.
    expect(contrastRatio(colours.textMedium, colours.header)).toBeGreaterThanOrEqual(3);
  });

  it.each([true, false])("keeps the grid's text readable on a search hit (dark %s)", (dark) => {
    const colours = gridColours(dark, () => "");
    expect(contrastRatio(colours.text, colours.searchResult)).toBeGreaterThanOrEqual(AA_TEXT_CONTRAST);
    expect(contrastRatio(colours.text, colours.background)).toBeGreaterThanOrEqual(AA_TEXT_CONTRAST);
  });
});
