// The shared SQL pieces of every SQL screen (snapshots, Athena, DSQL): the
// editor, the draft text hook, the result grid and its windowed row cache,
// the Arrow readers and the shared result rules.

export { SqlEditor, hoverText, sqlEditorExtensions, LINT_DELAY_MS, HOVER_DELAY_MS, type SqlEditorProps } from "./SqlEditor";
export { SQL_DIALECTS, type SqlDialectName, type SqlDialectInfo } from "./dialects";
export { loadSqlParser, parseDiagnostics, type SqlParser } from "./lint";
export {
  catalogSchema,
  cteNames,
  tableSchema,
  type SqlCatalog,
  type SqlCatalogSchema,
  type SqlCatalogTable,
  type SqlColumn,
} from "./schema";
export {
  SqlQueryTab,
  JSON_VIEW_LIMIT,
  type ExportFormat,
  type SqlQueryPerf,
  type SqlQueryResult,
  type SqlQueryTabProps,
  type SqlTabResult,
  type ViewMode,
} from "./SqlQueryTab";
export { useDraftSql, DRAFT_DEBOUNCE_MS, type DraftSql, type PersistDraft } from "./useDraftSql";
export {
  ResultGrid,
  RESULT_COLUMN_WIDTH,
  RESULT_ROW_HEIGHT,
  type FormattedCell,
  type ResultGridProps,
  type ResultSort,
  type WindowedSource,
} from "./ResultGrid";
export {
  WindowedRowCache,
  DEFAULT_MAX_CACHED_WINDOWS,
  DEFAULT_OVERSCAN_ROWS,
  DEFAULT_WINDOW_SIZE,
  type FetchWindow,
  type RowState,
  type WindowedRowCacheOptions,
} from "./WindowedRowCache";
export {
  arrowCellReaders,
  arrowColumnNames,
  arrowRecords,
  arrowRecordsAt,
  base64ToBytes,
  decodeArrowBase64,
  decodeArrowBytes,
  rowsAsRecords,
  type ArrowTable,
  type CellReader,
} from "./arrow";
export {
  DEFAULT_MAX_ROWS,
  MAX_ROWS_OPTIONS,
  cellText,
  compactJson,
  formatBytesScanned,
  formatElapsed,
  maxRowsLabel,
  parseMaxRows,
  resultFileName,
  resultSummary,
  uniqueColumnNames,
} from "./results";
