import { PostgreSQL, SQLDialect, StandardSQL } from "@codemirror/lang-sql";

// The three SQL dialects of the editor: DuckDB for snapshot queries, Athena
// for the Athena editor, Aurora DSQL (PostgreSQL) for the DSQL console.

export type SqlDialectName = "duckdb" | "athena" | "dsql";

const DUCKDB_KEYWORDS =
  "abort absolute access action add admin after aggregate all also alter always analyse analyze and anti any array as asc " +
  "asof assertion assignment asymmetric at attach attribute authorization backward before begin between bigint binary bit " +
  "boolean both by cache call called cascade cascaded case cast catalog chain char character characteristics check checkpoint " +
  "class close cluster coalesce collate collation column columns comment comments commit committed compression concurrently " +
  "configuration conflict connection constraint constraints content continue conversion copy cost create cross csv cube current " +
  "current_catalog current_date current_role current_schema current_time current_timestamp current_user cursor cycle data " +
  "database day days deallocate dec decimal declare default defaults deferrable deferred definer delete delimiter delimiters " +
  "depends desc describe detach dictionary disable discard distinct do document domain double drop each else enable encoding " +
  "encrypted end enum escape event except exclude excluding exclusive execute exists explain export export_state extension " +
  "external extract false family filter first float following for force foreign forward freeze from full function functions " +
  "generated glob global grant granted group grouping grouping_id groups handler having header hold hour hours identity if " +
  "ilike immediate immutable implicit import in include including increment index indexes inherit inherits initially inline " +
  "inner inout input insensitive insert install instead int integer intersect interval into invoker is isnull isolation join " +
  "json key label language large last lateral leading leakproof left level like limit list listen load local location lock " +
  "locked logged macro map mapping match materialized maxvalue method microsecond microseconds millisecond milliseconds minute " +
  "minutes minvalue mode month months move name names national natural nchar new next no none not nothing notify notnull " +
  "nowait null nullif nulls numeric object of off offset oids old on only operator option options or order ordinality others " +
  "out outer over overlaps overlay overriding owned owner parallel parser partial partition passing password percent persistent " +
  "pivot pivot_longer pivot_wider placing plans policy position positional pragma preceding precision prepare prepared preserve " +
  "primary prior privileges procedural procedure program publication qualify quote range read real reassign recheck recursive " +
  "ref references referencing refresh reindex relative release rename repeatable replace replica reset respect restart restrict " +
  "returning returns revoke right role rollback rollup row rows rule sample savepoint schema schemas scroll search second " +
  "seconds security select semi sequence sequences serializable server session session_user set setof sets share show similar " +
  "simple skip smallint snapshot some sql stable standalone start statement statistics stdin stdout storage stored strict strip " +
  "struct subscription substring summarize symmetric sysid system table tables tablesample tablespace temp template temporary " +
  "text then time timestamp to trailing transaction transform treat trigger trim true truncate trusted try_cast type types " +
  "unbounded uncommitted unencrypted union unique unknown unlisten unlogged unpivot until update use user using vacuum valid " +
  "validate validator value values varchar variadic varying verbose version view views virtual volatile when where whitespace " +
  "window with within without work wrapper write xml year years yes zone";

const DUCKDB_TYPES =
  "bigint bit blob bool boolean bpchar bytea char date datetime decimal double enum float float4 float8 hugeint int int1 int2 " +
  "int4 int8 integer interval json list long map numeric real short signed smallint string struct text time timestamp " +
  "timestamp_ms timestamp_ns timestamp_s timestamptz tinyint ubigint uhugeint uinteger union usmallint utinyint uuid varbinary " +
  "varchar";

const DUCKDB_FUNCTIONS =
  "abs any_value approx_count_distinct approx_quantile arg_max arg_min array_agg array_length avg bit_and bit_or bool_and " +
  "bool_or cardinality ceil coalesce concat concat_ws contains count count_star date_diff date_part date_trunc datediff " +
  "datepart day dayname epoch epoch_ms extract first floor greatest hash histogram hour ifnull json_extract " +
  "json_extract_string json_keys json_type json_valid lag last lead least left length list_aggregate list_contains " +
  "list_distinct list_extract list_filter list_sort list_transform list_value lower lpad ltrim max md5 median min minute mode " +
  "month now nullif quantile quantile_cont random regexp_extract regexp_matches regexp_replace repeat replace reverse right " +
  "round row_number rpad rtrim split_part sqrt starts_with stddev string_agg string_split strftime strptime struct_extract " +
  "struct_pack substr substring sum to_json today trim trunc try_cast typeof unnest upper uuid year";

const DUCKDB = SQLDialect.define({
  keywords: DUCKDB_KEYWORDS,
  types: DUCKDB_TYPES,
  builtin: DUCKDB_FUNCTIONS,
  doubleQuotedStrings: false,
  caseInsensitiveIdentifiers: true,
  unquotedBitLiterals: true,
  hashComments: false,
  specialVar: "@?",
});

const DSQL = SQLDialect.define({
  ...PostgreSQL.spec,
  charSetCasts: true,
  doubleDollarQuotedStrings: true,
  operatorChars: "+-*/<>=~!@#%^&|`?",
});

export interface SqlDialectInfo {
  name: SqlDialectName;
  label: string;
  dialect: SQLDialect;
  parserCheck: boolean;
  cteCompletion: boolean;
}

export const SQL_DIALECTS: Record<SqlDialectName, SqlDialectInfo> = {
  duckdb: { name: "duckdb", label: "DuckDB", dialect: DUCKDB, parserCheck: true, cteCompletion: true },
  athena: { name: "athena", label: "Athena", dialect: StandardSQL, parserCheck: false, cteCompletion: false },
  dsql: { name: "dsql", label: "Aurora DSQL", dialect: DSQL, parserCheck: false, cteCompletion: false },
};

export const DUCKDB_KEYWORD_SET: ReadonlySet<string> = new Set(DUCKDB_KEYWORDS.split(" "));
