// What the onboarding keeps in the web view's storage: whether it opens by
// itself, the database it finished with, the dismissed "is set up" note, and
// the regions last searched per profile. Reading tolerates anything and
// writing never throws: a full or missing storage only means the onboarding
// opens again next time.

import { isDatabase, type Database } from "./steps";

export const ONBOARDING_KEY = "corvabel:onboarding";
export const PROFILE_REGIONS_KEY = "corvabel:profileRegions";

export interface OnboardingState {
  autoOpen: boolean;
  lastDatabase: Database | null;
  noteDismissed: boolean;
}

interface Store {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function defaultStore(): Store | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function readObject(store: Store | null, key: string): Record<string, unknown> {
  try {
    const text = store?.getItem(key);
    if (text == null) return {};
    const value: unknown = JSON.parse(text);
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

function writeObject(store: Store | null, key: string, value: unknown): void {
  try {
    store?.setItem(key, JSON.stringify(value));
  } catch {
    // Ignored: see above.
  }
}

export function readOnboardingState(store: Store | null = defaultStore()): OnboardingState {
  const raw = readObject(store, ONBOARDING_KEY);
  return {
    autoOpen: raw.autoOpen !== false,
    lastDatabase: isDatabase(raw.lastDatabase) ? raw.lastDatabase : null,
    noteDismissed: raw.noteDismissed === true,
  };
}

export function writeOnboardingState(patch: Partial<OnboardingState>, store: Store | null = defaultStore()): OnboardingState {
  const next = { ...readOnboardingState(store), ...patch };
  writeObject(store, ONBOARDING_KEY, next);
  return next;
}

export function readProfileRegions(profile: string, store: Store | null = defaultStore()): string[] | null {
  const entry = readObject(store, PROFILE_REGIONS_KEY)[profile];
  return Array.isArray(entry) && entry.every((code) => typeof code === "string") ? (entry as string[]) : null;
}

export function writeProfileRegions(profile: string, regions: string[], store: Store | null = defaultStore()): void {
  const all = readObject(store, PROFILE_REGIONS_KEY);
  writeObject(store, PROFILE_REGIONS_KEY, { ...all, [profile]: regions });
}
