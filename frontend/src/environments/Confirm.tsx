import { useCallback, useRef, useState, type ReactNode } from "react";

import { BUTTON, PRIMARY } from "../lib/ui/forms";

interface Question {
  text: string;
  yes: string;
  no: string;
  resolve: (answer: boolean) => void;
}

// A yes-or-no question shown inside the screen that asks it; `ask` answers
// true for yes. Kept in the page (not the system box) so the window's tests
// and keyboard users reach it like any other control.
export function useConfirm(): { ask: (text: string, yes: string, no: string) => Promise<boolean>; element: ReactNode } {
  const [question, setQuestion] = useState<Question | null>(null);
  const current = useRef<Question | null>(null);
  const ask = useCallback(
    (text: string, yes: string, no: string) =>
      new Promise<boolean>((resolve) => {
        current.current?.resolve(false);
        const next = { text, yes, no, resolve };
        current.current = next;
        setQuestion(next);
      }),
    [],
  );
  const answer = (value: boolean) => {
    const asked = current.current;
    current.current = null;
    setQuestion(null);
    asked?.resolve(value);
  };
  const element = question && (
    <div role="alertdialog" aria-modal="true" aria-label={question.text} className="absolute inset-0 z-10 flex items-center justify-center bg-black/20">
      <div className="max-w-sm rounded border bg-white p-4 shadow dark:bg-neutral-900">
        <p className="mb-3">{question.text}</p>
        <div className="flex justify-end gap-2">
          <button type="button" className={BUTTON} onClick={() => answer(false)}>
            {question.no}
          </button>
          <button type="button" className={PRIMARY} autoFocus onClick={() => answer(true)}>
            {question.yes}
          </button>
        </div>
      </div>
    </div>
  );
  return { ask, element };
}
