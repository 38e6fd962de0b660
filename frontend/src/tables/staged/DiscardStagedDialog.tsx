import { BUTTON, Modal } from "../../lib/ui/forms";

export interface DiscardQuestion {
  // The table tab's name, as the title bar gives it (profile, region, table).
  label: string;
  count: number;
  answer: (discard: boolean) => void;
}

const changes = (count: number) => `${count.toLocaleString("en-US")} ${count === 1 ? "change" : "changes"}`;

// Asked before staged changes are dropped, by closing their tab or clearing
// them: keeping them is the default answer (Escape, a click outside).
export function DiscardStagedDialog({ question }: { question: DiscardQuestion | null }) {
  return (
    <Modal
      open={question !== null}
      title="Discard staged changes?"
      description={question ? `${question.label} has ${changes(question.count)} that ${question.count === 1 ? "has" : "have"} not been committed.` : undefined}
      onClose={() => question?.answer(false)}
    >
      <div className="flex justify-end gap-2">
        <button type="button" className={BUTTON} onClick={() => question?.answer(false)}>
          Keep Editing
        </button>
        <button type="button" className="rounded bg-red-700 px-3 py-1 text-sm text-white" onClick={() => question?.answer(true)}>
          {question ? `Discard ${changes(question.count)}` : "Discard"}
        </button>
      </div>
    </Modal>
  );
}
