import type { ReactNode } from "react";

import type { Tab } from "../lib/tabs/types";
import { BinIcon, DatabaseIcon, OperationIcon, PencilIcon, PlusIcon, SearchIcon } from "../lib/ui/icons";

function operationIcon(kind: string, name: string): ReactNode {
  const lowerKind = kind.toLowerCase();
  if (lowerKind.includes("dsql") || lowerKind.includes("athena")) return <DatabaseIcon />;
  const text = `${kind} ${name}`.toLowerCase();
  if (text.includes("delete") || text.includes("truncate")) return <BinIcon />;
  if (text.includes("put") || text.includes("create")) return <PlusIcon />;
  if (text.includes("update") || text.includes("write")) return <PencilIcon />;
  if (["get", "query", "scan", "list", "describe"].some((w) => text.includes(w))) return <SearchIcon />;
  return <OperationIcon />;
}

type Loose = Record<string, unknown>;
const looseObject = (value: unknown): value is Loose => typeof value === "object" && value !== null && !Array.isArray(value);

// A request tab's operations as { kind, name }: from its draft, else its
// snapshot's document, else (an older request tab) its own list.
export function requestTabOperations(tab: Tab): Loose[] {
  const fromDocument = (document: unknown): Loose[] | null =>
    looseObject(document) && Array.isArray(document.operations)
      ? document.operations.filter(looseObject).map((op) => {
          const fields = looseObject(op.fields) ? op.fields : {};
          const name = looseObject(fields.name) && typeof fields.name.value === "string" ? fields.name.value : undefined;
          return { kind: op.kind, ...(name !== undefined ? { name } : {}) };
        })
      : null;
  return (
    fromDocument(tab.wexlDraft) ??
    fromDocument(looseObject(tab.wexlSnapshot) ? tab.wexlSnapshot.document : undefined) ??
    (Array.isArray(tab.operations) ? (tab.operations as Loose[]) : [])
  );
}

// The title bar's summary of a request tab: its operations, the first five by name.
export function RequestTitle({ tab }: { tab: Tab }) {
  const operations = requestTabOperations(tab);
  const shown = operations.slice(0, 5);
  return (
    <span className="flex items-center gap-2">
      <span>
        {operations.length} {operations.length === 1 ? "operation" : "operations"}
      </span>
      {shown.map((op, i) => {
        // Operations of an older request tab name their kind `type`.
        const kind = typeof op.kind === "string" ? op.kind : typeof op.type === "string" ? op.type : "";
        const name = typeof op.name === "string" ? op.name : kind;
        return (
          <span key={i} className="flex items-center gap-1 text-xs">
            {operationIcon(kind, name)}
            {name}
          </span>
        );
      })}
      {operations.length > 5 && <span className="text-xs">+{operations.length - 5}</span>}
    </span>
  );
}
