// The SQL filter builder: one filter model, two rule sets. Pure text work:
// nothing here calls the back end.
export * from "./types";
export { escapeLike, isDateText, isNumberText, isTimeText, isTimestampText, quoteIdentifier, quoteText } from "./text";
export { chainTree, combineNodes, conditionsOf, groupChain, normalizeFilter, NodeIds, whereText } from "./tree";
export {
  athenaConditionSql,
  athenaOperators,
  athenaValueType,
  athenaWhere,
  buildAthenaSql,
  parseAthenaSql,
  type AthenaParseContext,
  type AthenaValueType,
} from "./athena";
export {
  buildDsqlSql,
  buildDsqlSqlWithParams,
  CHOOSE_COLUMN,
  dsqlConditionSql,
  dsqlOperators,
  dsqlTablePredicate,
  dsqlValueType,
  flatAndConditions,
  flatAndTree,
  inlinePlacement,
  lacksColumn,
  normalizeDsqlType,
  parseDsqlSql,
  ParameterPlacement,
  unknownColumn,
  type DsqlBuildResult,
  type DsqlParseContext,
  type DsqlTable,
  type DsqlValueType,
  type TablePredicate,
} from "./dsql";
export { nextNodeId } from "./ids";
export { listValues } from "./listText";
export { GroupedConditionEditor, type EditorColumn } from "./GroupedConditionEditor";
export { FlatConditionEditor, type FlatEditorColumn } from "./FlatConditionEditor";
