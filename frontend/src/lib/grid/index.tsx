import { lazy, Suspense } from "react";

import type { DataGridProps } from "./types";

export type { DataGridProps, DataGridColumn, RowMenuArgs } from "./types";

// The canvas grid and its styles are a chunk of their own, fetched when the
// first screen with a grid opens, or earlier when a screen knows rows are
// coming (the module loader fetches it once).
const loadDataGrid = () => import("./DataGrid");
const LazyDataGrid = lazy(loadDataGrid);

export function preloadDataGrid(): void {
  loadDataGrid().catch((error: unknown) => console.error("Failed to load the data grid", error));
}

export function DataGrid(props: DataGridProps) {
  return (
    <Suspense fallback={<div className="p-4 text-sm text-neutral-500">Loading...</div>}>
      <LazyDataGrid {...props} />
    </Suspense>
  );
}
