import { useEffect, useState } from "react";

// True while `on` is, and for `ms` after it turns off: a note that shows at
// once and does not flicker away between two quick loads.
export function useLingering(on: boolean, ms: number): boolean {
  const [shown, setShown] = useState(on);
  useEffect(() => {
    if (on) {
      setShown(true);
      return;
    }
    const timer = setTimeout(() => setShown(false), ms);
    return () => clearTimeout(timer);
  }, [on, ms]);
  return on || shown;
}

export const LOADING_MORE_LINGER_MS = 350;
