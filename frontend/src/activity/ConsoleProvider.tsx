import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

import { useIpc } from "../lib/ipc/IpcProvider";
import type { UnlistenFn } from "../lib/ipc/client";
import { addLogLine, clearLogLines, receiveLogLine } from "./logs";
import type { GroupFilter, LogLine } from "./types";

export interface ConsoleValue {
  logs: LogLine[];
  addLog: (line: LogLine) => void;
  clearLogs: (group?: GroupFilter | null) => void;
  clearAllLogs: () => void;
  filter: string;
  setFilter: (filter: string) => void;
}

const ConsoleContext = createContext<ConsoleValue | null>(null);

// The operation log lines ("backend-log"), newest first, and the console's
// shared filter text.
export function ConsoleProvider({ children }: { children: ReactNode }) {
  const ipc = useIpc();
  const [logs, setLogs] = useState<LogLine[]>([]);
  const [filter, setFilter] = useState("");
  const addLog = useCallback((line: LogLine) => setLogs((current) => addLogLine(current, line)), []);
  const clearLogs = useCallback((group?: GroupFilter | null) => setLogs((current) => clearLogLines(current, group)), []);
  const clearAllLogs = useCallback(() => setLogs([]), []);

  useEffect(() => {
    let gone = false;
    let unlisten: UnlistenFn | null = null;
    ipc
      .listen("backend-log", (event) => {
        const line = receiveLogLine(event.payload);
        if (line) addLog(line);
      })
      .then(
        (stop) => (gone ? stop() : (unlisten = stop)),
        (error: unknown) => console.error("Failed to listen for backend logs", error),
      );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [ipc, addLog]);

  const value = useMemo(
    () => ({ logs, addLog, clearLogs, clearAllLogs, filter, setFilter }),
    [logs, addLog, clearLogs, clearAllLogs, filter],
  );
  return <ConsoleContext.Provider value={value}>{children}</ConsoleContext.Provider>;
}

export function useConsole(): ConsoleValue {
  const value = useContext(ConsoleContext);
  if (!value) throw new Error("useConsole must be used within a ConsoleProvider");
  return value;
}
