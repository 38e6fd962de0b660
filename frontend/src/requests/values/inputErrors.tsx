import { createContext, useContext, useEffect, useId, useMemo, useSyncExternalStore } from "react";

// The registry through which editors tell the request editor that an input
// holds something it cannot keep: saving and running are refused while any
// entry has a message, and a pending entry (text not yet turned into the
// stored value) makes the draft count as changed.

export interface InputErrorEntry {
  message?: string;
  pending: boolean;
  path: string;
}

export interface InputErrorRegistry {
  set(id: string, entry: InputErrorEntry | undefined): void;
  entries(): ReadonlyMap<string, InputErrorEntry>;
  hasErrors(): boolean;
  hasPending(): boolean;
  subscribe(listener: () => void): () => void;
}

export function createInputErrorRegistry(): InputErrorRegistry {
  let entries = new Map<string, InputErrorEntry>();
  const listeners = new Set<() => void>();
  const notify = () => listeners.forEach((listener) => listener());
  return {
    set(id, entry) {
      const before = entries.get(id);
      const empty = entry === undefined || (entry.message === undefined && !entry.pending);
      if (empty) {
        if (!before) return;
        entries = new Map(entries);
        entries.delete(id);
      } else {
        if (before && before.message === entry.message && before.pending === entry.pending && before.path === entry.path) return;
        entries = new Map(entries).set(id, entry);
      }
      notify();
    },
    entries: () => entries,
    hasErrors: () => [...entries.values()].some((e) => e.message !== undefined),
    hasPending: () => [...entries.values()].some((e) => e.pending),
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

const RegistryContext = createContext<InputErrorRegistry | null>(null);
export const InputErrorProvider = RegistryContext.Provider;
export const useInputErrorRegistry = () => useContext(RegistryContext);

// Registers this editor's message while it is mounted (an editor of a
// hidden alternative is not mounted, so it registers nothing).
export function useInputError(message: string | undefined, pending: boolean, path: string): void {
  const registry = useContext(RegistryContext);
  const id = useId();
  useEffect(() => {
    registry?.set(id, message === undefined && !pending ? undefined : { ...(message !== undefined ? { message } : {}), pending, path });
  }, [registry, id, message, pending, path]);
  useEffect(() => () => registry?.set(id, undefined), [registry, id]);
}

// Whether any registered error sits at or under a path (a list entry refuses
// to collapse over one, and opens itself when one arises).
export function useErrorsUnder(path: string): boolean {
  const registry = useContext(RegistryContext);
  const subscribe = useMemo(() => registry?.subscribe ?? (() => () => {}), [registry]);
  return useSyncExternalStore(subscribe, () => {
    if (!registry) return false;
    for (const entry of registry.entries().values()) {
      if (entry.message !== undefined && (entry.path === path || entry.path.startsWith(`${path}.`) || entry.path.startsWith(`${path}[`))) {
        return true;
      }
    }
    return false;
  });
}
