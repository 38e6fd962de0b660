import { lazy, Suspense } from "react";

import type { DataGridProps } from "./types";

export type { DataGridProps, DataGridColumn, RowMenuArgs } from "./types";

// The canvas grid and its styles are a chunk of their own, fetched when the
// first screen with a grid opens.
const LazyDataGrid = lazy(() => import("./DataGrid"));

export function DataGrid(props: DataGridProps) {
  return (
    <Suspense fallback={<div className="p-4 text-sm text-neutral-500">Loading...</div>}>
      <LazyDataGrid {...props} />
    </Suspense>
  );
}
