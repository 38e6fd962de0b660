import type { InspectorEntry } from "../../lib/tabs/SecondarySidebarProvider";
import { isPlainObject } from "../editing/equality";
import type { TableSchema } from "../../lib/ipc/types/tables";

export interface ItemDisplayMetadata {
  tableArn: string;
  profileName: string;
  schema: TableSchema;
}

// A display of an item-grid row: it names its table, profile and key schema.
export function isItemDisplay(entry: InspectorEntry): entry is InspectorEntry & { metadata: ItemDisplayMetadata; data: Record<string, unknown> } {
  const meta = entry.metadata as Partial<ItemDisplayMetadata> | undefined;
  return (
    isPlainObject(entry.data) &&
    typeof meta?.tableArn === "string" &&
    typeof meta.profileName === "string" &&
    typeof meta.schema?.pk?.name === "string"
  );
}
