import { useCallback, useRef, useState, type ReactNode } from "react";

import { DiscardStagedDialog, type DiscardQuestion } from "../../tables/staged/DiscardStagedDialog";
import { changeCount } from "./staged";
import { stagedEditsStore } from "./stagedStore";

// A table tab's staged edits live in memory only, so closing the tab drops
// them: it asks first, the question a DynamoDB table tab with staged changes
// asks. `ask` answers true when the tab has none or the user chose to drop
// them; one question at a time, an earlier one answered "keep".
export function useStagedDiscardQuestion(): { ask: (tabId: string, label: string) => Promise<boolean>; dialog: ReactNode } {
  const [question, setQuestion] = useState<DiscardQuestion | null>(null);
  const pending = useRef<DiscardQuestion | null>(null);
  const ask = useCallback((tabId: string, label: string): Promise<boolean> => {
    const count = changeCount(stagedEditsStore.get(tabId).edits);
    if (count === 0) return Promise.resolve(true);
    return new Promise<boolean>((resolve) => {
      pending.current?.answer(false);
      const asked: DiscardQuestion = {
        label,
        count,
        answer: (discard) => {
          if (pending.current === asked) pending.current = null;
          setQuestion((shown) => (shown === asked ? null : shown));
          resolve(discard);
        },
      };
      pending.current = asked;
      setQuestion(asked);
    });
  }, []);
  return { ask, dialog: <DiscardStagedDialog question={question} /> };
}
