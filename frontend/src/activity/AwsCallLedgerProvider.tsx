import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

import { useIpc } from "../lib/ipc/IpcProvider";
import type { UnlistenFn } from "../lib/ipc/client";
import { clearRecords as clearFrom, upsertRecord as upsertInto, type ClearScope } from "./ledger";
import type { AwsCallRecord } from "./types";
import { isRecord } from "./values";

export interface AwsCallLedgerValue {
  records: AwsCallRecord[];
  upsertRecord: (record: AwsCallRecord) => void;
  clearRecords: (scope?: ClearScope) => void;
}

const AwsCallLedgerContext = createContext<AwsCallLedgerValue | null>(null);

const CALL_EVENTS = ["aws-call-started", "aws-call-finished", "aws-call-failed"] as const;

// The AWS calls made for the user, newest first, kept for the life of the
// page from the three call events.
export function AwsCallLedgerProvider({ children }: { children: ReactNode }) {
  const ipc = useIpc();
  const [records, setRecords] = useState<AwsCallRecord[]>([]);
  const upsertRecord = useCallback((record: AwsCallRecord) => setRecords((current) => upsertInto(current, record)), []);
  const clearRecords = useCallback((scope?: ClearScope) => setRecords((current) => clearFrom(current, scope)), []);

  useEffect(() => {
    let gone = false;
    const unlisteners: UnlistenFn[] = [];
    for (const name of CALL_EVENTS) {
      ipc
        .listen(name, (event) => {
          const record = isRecord(event.payload) ? event.payload.record : null;
          if (isRecord(record) && typeof record.callId === "string") upsertRecord(record as AwsCallRecord);
        })
        .then(
          (unlisten) => (gone ? unlisten() : unlisteners.push(unlisten)),
          (error: unknown) => console.error("Failed to listen for AWS call ledger events", error),
        );
    }
    return () => {
      gone = true;
      for (const unlisten of unlisteners) unlisten();
    };
  }, [ipc, upsertRecord]);

  const value = useMemo(() => ({ records, upsertRecord, clearRecords }), [records, upsertRecord, clearRecords]);
  return <AwsCallLedgerContext.Provider value={value}>{children}</AwsCallLedgerContext.Provider>;
}

export function useAwsCallLedger(): AwsCallLedgerValue {
  const value = useContext(AwsCallLedgerContext);
  if (!value) throw new Error("useAwsCallLedger must be used within an AwsCallLedgerProvider");
  return value;
}
