// Local storage of the web view: JSON values, read and written with a
// warning instead of a failure, since a broken value must never keep the
// application from starting.

export const TABS_KEY = "corvabel:tabs";
export const ACTIVE_TAB_KEY = "corvabel:activeTab";
export const VERSIONS_KEY = "versions";
export const TABS_LAYOUT_VERSION = 4;

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function readJson<T>(store: KeyValueStore, key: string, fallback: T): T {
  try {
    const text = store.getItem(key);
    return text === null ? fallback : (JSON.parse(text) as T);
  } catch (error) {
    console.warn(`Error reading localStorage key "${key}":`, error);
    return fallback;
  }
}

export function writeJson(store: KeyValueStore, key: string, value: unknown): void {
  try {
    store.setItem(key, JSON.stringify(value));
  } catch (error) {
    console.warn(`Error setting localStorage key "${key}":`, error);
  }
}
