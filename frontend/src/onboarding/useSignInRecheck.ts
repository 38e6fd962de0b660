import { useEffect, useRef } from "react";

import { useNow } from "../identity/display";
import { nextCheckDue, type SignInCheck } from "./checkProfileSignIn";

export const RECHECK_CLOCK_MS = 30_000;

// Reads the clock every 30 seconds while a step is open and runs the
// profile's check again once its due time has come.
export function useSignInRecheck(authKind: string, check: SignInCheck | null, recheck: () => void): void {
  const now = useNow(RECHECK_CLOCK_MS);
  const run = useRef(recheck);
  run.current = recheck;
  useEffect(() => {
    const due = check ? nextCheckDue(authKind, check) : null;
    if (due !== null && now >= due) run.current();
  }, [now, check, authKind]);
}
