import { describe, expect, it } from "vitest";

import { dialogContent, initialUpdateState, updateReducer, type UpdateAction, type UpdateState } from "./updateState";

const found: UpdateAction = { type: "found", update: { version: "2.3.0", currentVersion: "2.2.0" } };

function run(...actions: UpdateAction[]): UpdateState {
  return actions.reduce(updateReducer, initialUpdateState);
}

describe("the update dialog", () => {
  it.each<[string, UpdateAction[], string, string | null, string[]]>([
    ["offers a found update", [found], "Update Available", null, ["Later", "Download Now"]],
    ["shows the percentage", [found, { type: "downloadStarted" }, { type: "message", message: { event: "progress", data: { downloadedBytes: 512, totalBytes: 1024 } } }],
      "Downloading Update", "Downloading... 50%", ["Later", "Downloading..."]],
    ["shows no percentage for a total of 0", [found, { type: "downloadStarted" }, { type: "message", message: { event: "progress", data: { downloadedBytes: 512, totalBytes: 0 } } }],
      "Downloading Update", "Downloading...", ["Later", "Downloading..."]],
    ["ends ready to install", [found, { type: "downloadStarted" }, { type: "message", message: { event: "finished" } }, { type: "downloadEnded" }],
      "Update Ready to Install", null, ["Restart Later", "Restart Now"]],
    ["shows a failed download", [found, { type: "downloadStarted" }, { type: "downloadFailed" }, { type: "downloadEnded" }],
      "Update Error", null, ["Close", "Try Again"]],
    ["returns to the offer on Try Again", [found, { type: "downloadStarted" }, { type: "downloadFailed" }, { type: "downloadEnded" }, { type: "retry" }],
      "Update Available", null, ["Later", "Download Now"]],
  ])("%s", (_, actions, title, progress, buttons) => {
    const content = dialogContent(run(...actions));
    expect([content.title, content.progressText, content.buttons.map((b) => b.label)]).toEqual([title, progress, buttons]);
  });

  it("keeps the error across Close and reopens on the next check", () => {
    const state = run(found, { type: "downloadStarted" }, { type: "downloadFailed" }, { type: "downloadEnded" }, { type: "close" }, found);
    expect(state.open).toBe(true);
    expect(dialogContent(state).description).toBe("Failed to download the update. Please try again.");
  });
});
