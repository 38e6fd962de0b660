import { parseJson } from "../../lib/ipc/json";
import type { TableSchema } from "../../lib/ipc/types/tables";
import { itemTypesOf, TypeKeepError } from "./attributeTypes";
import { updateInputFor } from "./commit";
import type { UpdateItemInput } from "./diff";
import { isPlainObject } from "./equality";
import { changedKeyNames, KeyValueError } from "./keys";

// The "Edit Item" dialog's decisions over the edited text. The key always
// comes from the loaded item, and saving stays off while a key differs: a
// changed key would address another item.

export interface EditState {
  parsed: Record<string, unknown> | null;
  parseError: string | null;
  keyNotice: string | null;
  canSave: boolean;
}

export function editState(loaded: Record<string, unknown>, text: string, schema: TableSchema): EditState {
  let parsed: unknown;
  try {
    parsed = parseJson(text);
  } catch (error) {
    return { parsed: null, parseError: error instanceof Error && error.message ? error.message : "Invalid JSON", keyNotice: null, canSave: false };
  }
  if (!isPlainObject(parsed)) return { parsed: null, parseError: "Invalid JSON", keyNotice: null, canSave: false };
  const keys = changedKeyNames(loaded, parsed, schema);
  const keyNotice = keys.length > 0 ? `Changes to key attributes (${keys.join(", ")}) will cause errors as they cannot be updated.` : null;
  let changes = false;
  try {
    changes = updateInputFor(loaded, parsed, schema, itemTypesOf(loaded)).hasChanges;
  } catch (error) {
    // A value that cannot keep its type: saving says which.
    changes = error instanceof TypeKeepError;
  }
  return { parsed, parseError: null, keyNotice, canSave: keys.length === 0 && changes };
}

// The update to send, or the message to show instead.
export function editSaveInput(loaded: Record<string, unknown>, edited: Record<string, unknown>, schema: TableSchema): { input: UpdateItemInput } | { error: string } {
  if (changedKeyNames(loaded, edited, schema).length > 0) return { error: "Key attributes cannot be changed here" };
  try {
    const { hasChanges, ...input } = updateInputFor(loaded, edited, schema, itemTypesOf(loaded));
    if (!hasChanges) return { error: "No changes detected" };
    return { input };
  } catch (error) {
    if (error instanceof KeyValueError || error instanceof TypeKeepError) return { error: error.message };
    throw error;
  }
}
