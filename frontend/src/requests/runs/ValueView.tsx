import { useState, type ReactNode } from "react";

import { encodeBase64 } from "../values/base64";
import type { WexlValue } from "../values/types";
import { humaniseKey, mapOf, PAGE_SIZE, pageLabel, tableColumns, uniqueColumnNames } from "./model";

// Read-only views of result values exactly as the back end sent them
// (secrets already redacted there): single values, definition lists, and
// tables paged by 50.

export function Paged<T>({ items, label, render }: { items: readonly T[]; label: string; render: (page: readonly T[], offset: number) => ReactNode }) {
  const [page, setPage] = useState(0);
  const pages = Math.max(1, Math.ceil(items.length / PAGE_SIZE));
  const current = Math.min(page, pages - 1);
  const slice = items.slice(current * PAGE_SIZE, (current + 1) * PAGE_SIZE);
  return (
    <div>
      {render(slice, current * PAGE_SIZE)}
      {items.length > PAGE_SIZE && (
        <div className="flex items-center gap-2 text-xs">
          <span>{pageLabel(current, items.length)}</span>
          <button type="button" aria-label={`Previous ${label} page`} disabled={current === 0} onClick={() => setPage(current - 1)}>
            Previous
          </button>
          <button type="button" aria-label={`Next ${label} page`} disabled={current >= pages - 1} onClick={() => setPage(current + 1)}>
            Next
          </button>
        </div>
      )}
    </div>
  );
}

export function ValueView({ value }: { value: WexlValue | undefined }) {
  if (value === undefined) return <span>Missing</span>;
  switch (value.type) {
    case "map":
    case "nativeMap":
      return (
        <div>
          {value.type === "nativeMap" && <span className="text-xs opacity-70">Native map</span>}
          <DefinitionList entries={value.value} />
        </div>
      );
    case "list":
      if (value.value.length === 0) return <span>[]</span>;
      return (
        <Paged
          items={value.value}
          label="List values"
          render={(page, offset) => (
            <ol aria-label="List values" className="pl-2">
              {page.map((item, i) => (
                <li key={offset + i}>
                  <span className="opacity-60">[{offset + i}] </span>
                  <ValueView value={item} />
                </li>
              ))}
            </ol>
          )}
        />
      );
    case "stringSet":
    case "numberSet":
    case "binarySet": {
      const label = value.type === "stringSet" ? "String set" : value.type === "numberSet" ? "Number set" : "Binary set";
      const members = value.type === "binarySet" ? value.value.map(encodeBase64) : (value.value as string[]);
      return (
        <span>
          <span className="text-xs opacity-70">{label} </span>
          {members.join(", ")}
        </span>
      );
    }
    case "null":
      return <span>null</span>;
    case "binary":
      return (
        <span>
          <span className="text-xs opacity-70">Binary (base64) </span>
          {encodeBase64(value.value)}
        </span>
      );
    case "decimal":
      return (
        <span>
          {value.value} <span className="text-xs opacity-70">Exact number</span>
        </span>
      );
    case "string":
      return <span>{value.value === "" ? '""' : value.value}</span>;
    default:
      return <span>{String(value.value)}</span>;
  }
}

// Keys are shown as they are: they are the data's own names (attribute names
// are case-sensitive, so "pk" and "PK" are two). Only the system's own field
// names of a result (its metadata, its top-level fields) are put in words.
export function DefinitionList({ entries, label, humanise = false }: { entries: Record<string, WexlValue>; label?: string; humanise?: boolean }) {
  return (
    <dl aria-label={label} className="grid grid-cols-[max-content_1fr] gap-x-3 text-xs">
      {Object.entries(entries).map(([key, value]) => (
        <div key={key} className="contents">
          <dt className="font-medium">{humanise ? humaniseKey(key) : key}</dt>
          <dd>
            <ValueView value={value} />
          </dd>
        </div>
      ))}
    </dl>
  );
}

// A table of map rows: the given columns first, then the other keys in the
// order first met.
export function ValueTable({
  label,
  rows,
  columns = [],
  empty,
  headings,
}: {
  label: string;
  rows: readonly WexlValue[];
  columns?: readonly string[];
  empty: string;
  headings?: Record<string, ReactNode>;
}) {
  const maps = rows.map((row) => mapOf(row) ?? {});
  if (maps.length === 0) return <p className="text-xs">{empty}</p>;
  const keys = tableColumns(columns, maps);
  return (
    <Paged
      items={maps}
      label={label}
      render={(page) => (
        <table aria-label={label} className="text-xs">
          <thead>
            <tr>
              {keys.map((key) => (
                <th key={key} className="px-1 text-left">
                  {headings?.[key] ?? key}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {page.map((row, i) => (
              <tr key={i}>
                {keys.map((key) => (
                  <td key={key} className="px-1 align-top">
                    {row[key] === undefined ? "" : <ValueView value={row[key]} />}
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      )}
    />
  );
}

// Athena rows keyed by column name, repeated names made distinct.
export function athenaColumns(columns: WexlValue | undefined): string[] {
  const list = columns && columns.type === "list" ? columns.value : [];
  return uniqueColumnNames(
    list.map((column) => {
      const entries = mapOf(column);
      const name = entries?.name;
      return name && name.type === "string" ? name.value : column.type === "string" ? column.value : "";
    }),
  );
}
