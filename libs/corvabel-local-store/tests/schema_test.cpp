/*
 * Checks the schema a migrated store ends up with, first by structure and then by behaviour. The
 * constants hold the expected side as text; the tests read the actual side from SQLite's own
 * catalogue, render it into the same text and compare whole sets, so a missing and an unexpected
 * entry both fail. Tests on the StoreSchema fixture each start from a new store with the full list
 * of migrations applied. The two StoreSchemaMigration tests exercise the migrations themselves,
 * one by stopping part way to add rows, the other by running the down scripts backwards. A
 * migration that alters the final schema needs the matching constant changed with it.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "corvabel/local_store/migrations.hpp"
#include "store_fixture.hpp"

namespace corvabel::local_store {
namespace {

using test::exec;
using test::one;
using test::rows;

// Columns as "name TYPE", "!" for NOT NULL, "=default", " PK" for a key column.
const std::map<std::string, std::string> kTables = {
    {"aws_profiles", "id INTEGER! PK, name TEXT!, endpoint_url TEXT, files_endpoint_url TEXT"},
    {"dynamo_table", "id INTEGER! PK, name TEXT!, arn TEXT!, region TEXT!, profile TEXT!, account_id TEXT!"},
    {"table_schema",
     "id INTEGER! PK, table_arn TEXT!, region TEXT!, name TEXT!, pk_name TEXT!, pk_type TEXT!, sk_name TEXT, "
     "sk_type TEXT, billing_mode TEXT!, created_at TEXT!=datetime('now'), updated_at TEXT!=datetime('now')"},
    {"index_schema",
     "id INTEGER! PK, table_schema_id INTEGER!, name TEXT!, index_type TEXT!, pk_name TEXT!, pk_type TEXT!, "
     "sk_name TEXT, sk_type TEXT"},
    {"environments", "id INTEGER! PK, name TEXT!, created_at TEXT!=datetime('now'), updated_at TEXT!=datetime('now')"},
    {"environment_variables",
     "id INTEGER! PK, environment_id INTEGER!, name TEXT!, value TEXT!, enabled BOOLEAN!=TRUE, "
     "is_secret BOOLEAN!=FALSE, created_at TEXT!=datetime('now'), updated_at TEXT!=datetime('now')"},
    {"tracked_collections", "id INTEGER PK, path TEXT!, created_at TEXT!"},
    {"table_filter_paths",
     "id INTEGER! PK, table_arn TEXT!, normalized_path TEXT!, observed_types_json TEXT!, seen_count BIGINT!=0, "
     "first_seen_at TEXT!=datetime('now'), last_seen_at TEXT!=datetime('now')"},
    {"table_export_jobs",
     "id INTEGER! PK, job_id TEXT!, table_arn TEXT!, table_name TEXT!, profile_name TEXT!, status TEXT!, "
     "acknowledged_at TEXT, output_format TEXT!, total_segments INTEGER!, segments_completed INTEGER!, "
     "estimated_total_items BIGINT!=0, total_exported_items BIGINT!=0, estimated_total_bytes BIGINT!=0, "
     "bytes_written BIGINT!=0, scan_limit INTEGER!, created_at TEXT!, started_at TEXT, updated_at TEXT!, "
     "completed_at TEXT, output_file_path TEXT, output_size_bytes BIGINT, error_message TEXT, "
     "untyped_attributes_json TEXT, snapshot_status TEXT, snapshot_error TEXT"},
    {"table_import_jobs",
     "id INTEGER! PK, job_id TEXT!, table_arn TEXT!, table_name TEXT!, profile_name TEXT!, status TEXT!, "
     "acknowledged_at TEXT, source_kind TEXT!, source_description TEXT!, conflict_mode TEXT!, total_items BIGINT, "
     "processed_items BIGINT!=0, written_items BIGINT!=0, failed_items BIGINT!=0, skipped_items BIGINT!=0, "
     "created_at TEXT!, started_at TEXT, updated_at TEXT!, completed_at TEXT, error_message TEXT, "
     "failure_report_path TEXT, invalid_items BIGINT!=0, estimated_total_items BIGINT, dispatched_items BIGINT!=0, "
     "unknown_items BIGINT!=0, notes_json TEXT"},
    {"table_snapshots",
     "id INTEGER! PK, snapshot_id TEXT!, source_type TEXT!, table_arn TEXT!, table_name TEXT!, output_format TEXT!, "
     "output_file_path TEXT!, output_size_bytes BIGINT, export_format TEXT, export_file_path TEXT, "
     "export_size_bytes BIGINT, schema_json TEXT, artifact_status TEXT!='ready', artifact_error TEXT, "
     "created_at TEXT!, completed_at TEXT, is_available BOOL!=1, is_deleted BOOL!=0, last_checked_at TEXT"},
    {"athena_catalog",
     "id TEXT PK, profile TEXT!, account_id TEXT!, region TEXT!, name TEXT!, catalog_type TEXT, "
     "connection_type TEXT, status TEXT, error TEXT, discovered_at TEXT!, last_seen_discovery_id TEXT!, "
     "is_stale INTEGER!=0"},
    {"athena_database",
     "id TEXT PK, catalog_id TEXT!, profile TEXT!, account_id TEXT!, region TEXT!, catalog_name TEXT!, name TEXT!, "
     "description TEXT, parameters_json TEXT, discovered_at TEXT!, last_seen_discovery_id TEXT!, is_stale INTEGER!=0"},
    {"athena_table",
     "id TEXT PK, database_id TEXT!, profile TEXT!, account_id TEXT!, region TEXT!, catalog_name TEXT!, "
     "database_name TEXT!, name TEXT!, table_type TEXT, columns_json TEXT!, partition_keys_json TEXT!, "
     "parameters_json TEXT, created_at TEXT, updated_at TEXT, discovered_at TEXT!, last_seen_discovery_id TEXT!, "
     "is_stale INTEGER!=0"},
    {"athena_workgroup",
     "id TEXT PK, profile TEXT!, account_id TEXT!, region TEXT!, name TEXT!, state TEXT, description TEXT, "
     "selected_engine_version TEXT, effective_engine_version TEXT, output_location_redacted TEXT, "
     "has_output_location INTEGER!=0, enforce_workgroup_configuration INTEGER!=0, "
     "managed_query_results_enabled INTEGER!=0, encryption_option TEXT, is_spark INTEGER!=0, "
     "is_query_ready INTEGER!=0, discovered_at TEXT!, last_seen_discovery_id TEXT!, is_stale INTEGER!=0"},
    {"dsql_cluster",
     "id TEXT PK, arn TEXT!, identifier TEXT!, profile TEXT!, account_id TEXT!, region TEXT!, status TEXT, "
     "endpoint TEXT, witness_region TEXT, peer_cluster_arns_json TEXT!='[]', encryption_type TEXT, "
     "encryption_status TEXT, kms_key_arn TEXT, deletion_protection INTEGER, created_at TEXT, "
     "tags_json TEXT!='{}', source TEXT!, described INTEGER!=1, discovered_at TEXT!, "
     "last_seen_discovery_id TEXT, is_stale INTEGER!=0"},
    {"dsql_cluster_network",
     "cluster_arn TEXT PK, route TEXT!, endpoint_service_name TEXT, cluster_vpc_endpoint TEXT, "
     "vpc_endpoint_host TEXT, token_host TEXT!, tls_level TEXT!, trust_mode TEXT!, custom_ca_sha256 TEXT"},
    {"dsql_connection",
     "id TEXT PK, profile_name TEXT!, cluster_arn TEXT!, role TEXT!, title_colour TEXT!, created_at TEXT!, "
     "last_used_at TEXT"},
    {"dsql_catalog_load", "connection_id TEXT PK, loaded_at TEXT!, domains_json TEXT"},
    {"dsql_catalog_schema", "connection_id TEXT! PK, name TEXT! PK, position INTEGER!"},
    {"dsql_catalog_table",
     "connection_id TEXT! PK, schema_name TEXT! PK, name TEXT! PK, kind TEXT!, estimated_rows BIGINT, "
     "comment TEXT, position INTEGER!"},
    {"dsql_catalog_description",
     "connection_id TEXT! PK, schema_name TEXT! PK, table_name TEXT! PK, format_version INTEGER!, "
     "description_json TEXT!, loaded_at TEXT!"},
};

// Written as "name ON table(columns)" in key order, with DESC where a column is sorted that way.
// Indexes that SQLite builds itself for UNIQUE and PRIMARY KEY clauses do not belong here.
const std::set<std::string> kNamedIndexes = {
    "idx_table_filter_paths_table_arn ON table_filter_paths(table_arn)",
    "idx_table_filter_paths_seen_count ON table_filter_paths(table_arn, seen_count DESC, normalized_path)",
    "idx_table_export_jobs_table_arn ON table_export_jobs(table_arn)",
    "idx_table_export_jobs_created_at ON table_export_jobs(created_at)",
    "idx_table_snapshots_table_arn ON table_snapshots(table_arn)",
    "idx_table_snapshots_created_at ON table_snapshots(created_at)",
    "idx_table_import_jobs_table_created ON table_import_jobs(table_arn, created_at)",
};

// Only UNIQUE clauses declared inside a table belong here, since the test selects indexes of
// origin 'u'. A primary key has origin 'pk', and an index made by CREATE UNIQUE INDEX has origin
// 'c' and is listed in kNamedIndexes instead.
const std::set<std::string> kUniqueConstraints = {
    "aws_profiles(name)",
    "dynamo_table(arn)",
    "dynamo_table(name, region, profile)",
    "table_schema(table_arn)",
    "environments(name)",
    "environment_variables(environment_id, name)",
    "tracked_collections(path)",
    "table_filter_paths(table_arn, normalized_path)",
    "table_export_jobs(job_id)",
    "table_import_jobs(job_id)",
    "table_snapshots(snapshot_id, source_type)",
    "athena_catalog(profile, account_id, region, name)",
    "athena_database(profile, account_id, region, catalog_name, name)",
    "athena_table(profile, account_id, region, catalog_name, database_name, name)",
    "athena_workgroup(profile, account_id, region, name)",
    "dsql_cluster(profile, arn)",
    "dsql_connection(profile_name, cluster_arn, role)",
};

// The suffix CASCADE describes the on-delete action; an entry without it has some other action.
// Neither dsql_connection nor dsql_cluster_network has an entry for its cluster_arn, so their rows
// can exist without a dsql_cluster row.
const std::set<std::string> kForeignKeys = {
    "dynamo_table.profile -> aws_profiles.name",
    "index_schema.table_schema_id -> table_schema.id",
    "environment_variables.environment_id -> environments.id",
    "athena_database.catalog_id -> athena_catalog.id CASCADE",
    "athena_table.database_id -> athena_database.id CASCADE",
    "dsql_catalog_load.connection_id -> dsql_connection.id CASCADE",
    "dsql_catalog_schema.connection_id -> dsql_connection.id CASCADE",
    "dsql_catalog_table.connection_id -> dsql_connection.id CASCADE",
    "dsql_catalog_description.connection_id -> dsql_connection.id CASCADE",
};

// The job tables also have an updated_at column but neither a trigger nor a default for it, so
// code that writes a job has to set the time itself.
const std::set<std::string> kTriggers = {
    "update_table_schema_timestamp ON table_schema",
    "update_environments_timestamp ON environments",
    "update_env_vars_timestamp ON environment_variables",
};

// Renders a table in the notation of kTables, building each column's text in SQL and joining the
// results here. The default is the source text of its expression, so a string keeps its quotes, as
// in "artifact_status TEXT!='ready'". The pk value is a position within the key, so a composite
// key marks each of its columns. A table that does not exist gives an empty string, which matches
// no entry.
std::string describe_columns(platform::sqlite::Connection& c, const std::string& table) {
  std::string out;
  // Ordering by cid keeps the order of the table definition, where a column added by ALTER TABLE
  // comes last. The position of a column in a kTables entry therefore matters. The name notnull is
  // quoted because it is also an SQL keyword.
  for (const auto& row : rows(c,
                              "SELECT name || ' ' || type || CASE WHEN \"notnull\" THEN '!' ELSE '' END || "
                              "CASE WHEN dflt_value IS NULL THEN '' ELSE '=' || dflt_value END || "
                              "CASE WHEN pk > 0 THEN ' PK' ELSE '' END "
                              "FROM pragma_table_info('" +
                                  table + "') ORDER BY cid")) {
    out += (out.empty() ? "" : ", ") + row;
  }
  return out;
}

// Lists the key columns of one index, for example "table_arn, seen_count DESC, normalized_path"
// for idx_table_filter_paths_seen_count. It serves named indexes and the automatic ones behind
// UNIQUE clauses alike.
std::string index_columns(platform::sqlite::Connection& c, const std::string& index) {
  std::string out;
  // index_xinfo is used because index_info does not report the sort direction. It also returns the
  // rowid or other auxiliary columns stored in the index, which the filter on key removes.
  for (const auto& row : rows(c,
                              "SELECT name || CASE WHEN \"desc\" THEN ' DESC' ELSE '' END "
                              "FROM pragma_index_xinfo('" +
                                  index + "') WHERE key ORDER BY seqno")) {
    out += (out.empty() ? "" : ", ") + row;
  }
  return out;
}

// Gives each test its own connection to a newly migrated file. The tests share one folder name,
// and fresh_dir empties that folder first, so no rows carry over from one test to the next.
class StoreSchema : public ::testing::Test {
 protected:
  void SetUp() override { db_ = test::migrated_store(test::fresh_dir("schema") / "corvabel.db"); }
  platform::sqlite::Connection db_;
};

// Compares sets rather than looking up expected names, so a leftover table, index or trigger is
// caught as well as a missing one.
TEST_F(StoreSchema, FreshStoreHasExactlyTheTablesColumnsIndexesAndTriggers) {
  std::set<std::string> tables;
  for (const auto& name : rows(db_, "SELECT name FROM sqlite_master WHERE type = 'table'")) tables.insert(name);
  // These two tables are expected but have no entry in kTables. The first holds the applied
  // versions; SQLite creates the second itself once a table uses AUTOINCREMENT.
  std::set<std::string> expected_tables = {"__corvabel_schema_migrations", "sqlite_sequence"};
  for (const auto& [name, columns] : kTables) expected_tables.insert(name);
  EXPECT_EQ(tables, expected_tables);

  for (const auto& [name, columns] : kTables) EXPECT_EQ(describe_columns(db_, name), columns) << name;

  std::set<std::string> indexes;
  // The automatic indexes are left out because their names only carry a running number. Those
  // behind UNIQUE clauses are compared further down by table and columns.
  for (const auto& row : rows(db_,
                              "SELECT name || '|' || tbl_name FROM sqlite_master WHERE type = 'index' "
                              "AND name NOT LIKE 'sqlite_autoindex%'")) {
    // The query joins both names into one string, so it is split at the first bar. The index name
    // is then needed alone to ask for its columns.
    const auto bar = row.find('|');
    const std::string name = row.substr(0, bar);
    indexes.insert(name + " ON " + row.substr(bar + 1) + "(" + index_columns(db_, name) + ")");
  }
  EXPECT_EQ(indexes, kNamedIndexes);

  std::set<std::string> uniques;
  for (const auto& [table, columns] : kTables) {
    // An automatic index is identified here by what it covers, not by its name, so reordering the
    // UNIQUE clauses of a table does not break the comparison. The order of columns within a
    // clause still counts.
    for (const auto& index : rows(db_, "SELECT name FROM pragma_index_list('" + table + "') WHERE origin = 'u'")) {
      uniques.insert(table + "(" + index_columns(db_, index) + ")");
    }
  }
  EXPECT_EQ(uniques, kUniqueConstraints);

  std::set<std::string> foreign_keys;
  for (const auto& [table, columns] : kTables) {
    // SQLite returns a row for each referencing column. A key declared without naming the parent
    // column has a null "to", which would turn the whole concatenation into NULL, so the expected
    // form depends on the migrations naming it.
    for (const auto& fk : rows(db_,
                               "SELECT \"from\" || ' -> ' || \"table\" || '.' || \"to\" || "
                               "CASE on_delete WHEN 'CASCADE' THEN ' CASCADE' ELSE '' END "
                               "FROM pragma_foreign_key_list('" +
                                   table + "')")) {
      foreign_keys.insert(table + "." + fk);
    }
  }
  EXPECT_EQ(foreign_keys, kForeignKeys);

  std::set<std::string> triggers;
  // Only the trigger's name and table are compared; what the triggers do is tested separately with
  // real updates.
  for (const auto& row : rows(db_, "SELECT name || ' ON ' || tbl_name FROM sqlite_master WHERE type = 'trigger'")) {
    triggers.insert(row);
  }
  EXPECT_EQ(triggers, kTriggers);
}

// The inserts leave out the columns that have a default, so the values read back can only come
// from the schema. The variable can refer to environment 1 because the store is new and the first
// environment gets that id.
TEST_F(StoreSchema, ColumnDefaultsAndTriggersFillWhatAnInsertLeavesOut) {
  exec(db_,
       "INSERT INTO table_schema (table_arn, region, name, pk_name, pk_type, billing_mode) "
       "VALUES ('arn:t', 'eu-west-1', 't', 'pk', 'S', 'PROVISIONED');"
       "INSERT INTO environments (name) VALUES ('prod');"
       "INSERT INTO environment_variables (environment_id, name, value) VALUES (1, 'a', 'x');"
       "INSERT INTO table_snapshots (snapshot_id, source_type, table_arn, table_name, output_format, "
       "output_file_path, created_at) VALUES ('s', 'dynamo-snapshot', 'arn:t', 't', 'parquet', '/p', 'c');"
       "INSERT INTO table_export_jobs (job_id, table_arn, table_name, profile_name, status, output_format, "
       "total_segments, segments_completed, scan_limit, created_at, updated_at) "
       "VALUES ('e', 'arn:t', 't', 'dev', 'queued', 'csv', 4, 0, 100, 'c', 'u');"
       "INSERT INTO dsql_cluster (id, arn, identifier, profile, account_id, region, source, discovered_at) "
       "VALUES ('c1', 'arn:c', 'c', 'dev', '1', 'us-east-1', 'discovered', 'd');");

  // The clock differs from run to run, so the test checks the shape that datetime('now') produces,
  // such as "2026-01-31 09:05:00", and not a value. GLOB yields 1 for a match and 0 otherwise.
  const std::string datetime_form = "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]";
  EXPECT_EQ(one(db_, "SELECT created_at GLOB '" + datetime_form + "' AND updated_at GLOB '" + datetime_form +
                         "' FROM table_schema"),
            "1");
  // SQLite stores TRUE and FALSE as 1 and 0, so an enabled variable that is not secret reads "10".
  EXPECT_EQ(one(db_, "SELECT enabled || is_secret FROM environment_variables"), "10");
  EXPECT_EQ(one(db_, "SELECT artifact_status || is_available || is_deleted FROM table_snapshots"), "ready10");
  // Concatenation also guards against a lost default: a single null among the four counters would
  // make the result "NULL" instead of "0000".
  EXPECT_EQ(one(db_,
                "SELECT estimated_total_items || total_exported_items || estimated_total_bytes || "
                "bytes_written FROM table_export_jobs"),
            "0000");
  EXPECT_EQ(one(db_, "SELECT peer_cluster_arns_json || tags_json || described FROM dsql_cluster"), "[]{}1");

  // An update by hand rewrites updated_at through the trigger, over the value written.
  exec(db_,
       "UPDATE table_schema SET created_at = 'c0', updated_at = 'old', name = 't2';"
       "UPDATE environments SET updated_at = 'old';"
       "UPDATE environment_variables SET updated_at = 'old'");
  // The hand-written created_at must survive, which shows that the trigger rewrites updated_at
  // alone. Had 'old' stayed in place, the pattern would fail and the result would be "c0|0".
  EXPECT_EQ(one(db_, "SELECT created_at || '|' || (updated_at GLOB '" + datetime_form + "') FROM table_schema"),
            "c0|1");
  EXPECT_EQ(one(db_, "SELECT updated_at GLOB '" + datetime_form + "' FROM environments"), "1");
  EXPECT_EQ(one(db_, "SELECT updated_at GLOB '" + datetime_form + "' FROM environment_variables"), "1");
}

// SQLite leaves foreign keys unenforced unless a connection switches them on, so this also depends
// on the open options that migrated_store passes.
TEST_F(StoreSchema, ForeignKeysAreEnforcedAndCascadesFire) {
  // A cached table must name a stored profile; a variable a stored environment.
  for (const char* sql : {
           "INSERT INTO dynamo_table (name, arn, region, profile, account_id) VALUES ('t', 'a', 'r', 'ghost', '1')",
           "INSERT INTO index_schema (table_schema_id, name, index_type, pk_name, pk_type) "
           "VALUES (99, 'i', 'GSI', 'pk', 'S')",
           "INSERT INTO environment_variables (environment_id, name, value) VALUES (99, 'a', 'x')",
       }) {
    // execute_batch is called directly because exec would treat the expected failure as a test
    // failure. The statements supply the other required columns, so the missing parent is what
    // gets them refused.
    auto r = db_.execute_batch(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().message(), "FOREIGN KEY constraint failed");
  }

  // The parent row goes in first, since each child insert is checked at once. These inserts name
  // no columns, so they rely on the column order and count in kTables; a column added to one of
  // these tables has to be added here too.
  exec(db_,
       "INSERT INTO dsql_connection VALUES ('k', 'dev', 'arn:c', 'admin', 'blue', 'now', NULL);"
       "INSERT INTO dsql_catalog_load VALUES ('k', 'now', NULL);"
       "INSERT INTO dsql_catalog_schema VALUES ('k', 'public', 0);"
       "INSERT INTO dsql_catalog_table VALUES ('k', 'public', 't', 'table', NULL, NULL, 0);"
       "INSERT INTO dsql_catalog_description VALUES ('k', 'public', 't', 1, '{}', 'now');"
       "DELETE FROM dsql_connection WHERE id = 'k'");
  // The four counts are summed, so one child row left behind in any of the tables makes the result
  // differ from 0.
  EXPECT_EQ(one(db_,
                "SELECT (SELECT count(*) FROM dsql_catalog_load) + (SELECT count(*) FROM dsql_catalog_schema) + "
                "(SELECT count(*) FROM dsql_catalog_table) + (SELECT count(*) FROM dsql_catalog_description)"),
            "0");
}

// The same id 's' is accepted under two source types, which shows that the id alone is not unique.
// Code that looks up a snapshot needs both values.
TEST_F(StoreSchema, SnapshotKeyIsTheSnapshotIdWithinItsSourceType) {
  const std::string insert =
      "INSERT INTO table_snapshots (snapshot_id, source_type, table_arn, table_name, output_format, "
      "output_file_path, created_at) VALUES ";
  exec(db_, insert +
                "('s', 'dynamo-snapshot', 'a', 't', 'parquet', '/p', 'c'), ('s', 'other', 'a', 't', 'csv', "
                "'/q', 'c')");
  // This repeats the pair ('s', 'other') from above. The row gives no id of its own, so the clash
  // can only come from the constraint, whose columns SQLite lists in declared order.
  auto r = db_.execute_batch(insert + "('s', 'other', 'a', 't', 'csv', '/q', 'c')");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "UNIQUE constraint failed: table_snapshots.snapshot_id, table_snapshots.source_type");
}

// Moves one file through three stages: 7 migrations, then 11, then the full list. Each block
// closes its connection before the next stage opens the file, and run_pending applies only what is
// still outstanding, so later migrations meet rows written under the earlier schema.
TEST(StoreSchemaMigration, RowsSurviveTheMigrationsThatReshapeThem) {
  const auto path = test::fresh_dir("reshape") / "corvabel.db";
  {
    // Through is_deleted (migration 7): two snapshots, one without a size.
    auto c = test::migrated_store(path, 7);
    // The two rows differ in what a table copy could lose: 'a' has a size and is marked deleted,
    // 'b' has a null size and is not.
    exec(c,
         "INSERT INTO table_snapshots (snapshot_id, source_type, table_arn, table_name, output_format, "
         "output_file_path, output_size_bytes, created_at, is_deleted) VALUES "
         "('a', 'dynamo-snapshot', 'arn:1', 't1', 'jsonl-gzip', '/a.gz', 42, '2025-12-01T00:00:00+00:00', 1),"
         "('b', 'dynamo-snapshot', 'arn:2', 't2', 'csv', '/b.csv', NULL, '2025-12-02T00:00:00+00:00', 0)");
  }
  {
    // Through the import table (migration 11): one job under the mode's old name.
    auto c = test::migrated_store(path, 11);
    // Job j1 carries the mode that a later migration renames; j2 carries one that has to come
    // through unchanged.
    exec(c,
         "INSERT INTO table_import_jobs (job_id, table_arn, table_name, profile_name, status, source_kind, "
         "source_description, conflict_mode, created_at, updated_at) VALUES "
         "('j1', 'arn:1', 't1', 'dev', 'completed', 'file', 'f.json', 'create-only', 'c', 'u'),"
         "('j2', 'arn:1', 't1', 'dev', 'completed', 'file', 'f.json', 'overwrite', 'c', 'u')");
  }
  auto c = test::migrated_store(path);
  // The inserts never set the export columns, so the migrations must have filled them from the
  // output columns: 'a' shows 42 twice, and the null size of 'b' stays NULL instead of becoming 0.
  // The ids and the deleted mark are kept too.
  EXPECT_EQ(rows(c,
                 "SELECT id, snapshot_id, output_format, output_file_path, output_size_bytes, export_format, "
                 "export_file_path, export_size_bytes, artifact_status, is_deleted FROM table_snapshots ORDER BY id"),
            (std::vector<std::string>{"1|a|jsonl-gzip|/a.gz|42|jsonl-gzip|/a.gz|42|ready|1",
                                      "2|b|csv|/b.csv|NULL|csv|/b.csv|NULL|ready|0"}));
  exec(c,
       "INSERT INTO table_snapshots (snapshot_id, source_type, table_arn, table_name, output_format, "
       "output_file_path, created_at) VALUES ('c', 'dynamo-snapshot', 'arn:3', 't3', 'parquet', '/c', 'c')");
  // Ids 1 and 2 belong to the rows that were carried over, so the next insert must receive 3.
  EXPECT_EQ(one(c, "SELECT id FROM table_snapshots WHERE snapshot_id = 'c'"), "3");
  // 'create-only' has become 'skip-existing'. Counters that the insert did not name read 0, while
  // an estimate or a note that was never given stays NULL, so "unknown" remains distinct from
  // zero.
  EXPECT_EQ(rows(c,
                 "SELECT job_id, conflict_mode, invalid_items, estimated_total_items, dispatched_items, unknown_items, "
                 "notes_json FROM table_import_jobs ORDER BY job_id"),
            (std::vector<std::string>{"j1|skip-existing|0|NULL|0|0|NULL", "j2|overwrite|0|NULL|0|0|NULL"}));
}

// Runs each down script straight on the connection and not through MigrationRunner. The first
// failure ends the test, because the scripts after it would start from a schema they were not
// written for.
TEST(StoreSchemaMigration, DownScriptsUndoEverythingInReverse) {
  auto c = test::migrated_store(test::fresh_dir("down") / "corvabel.db");
  const auto migrations = store_migrations();
  // The order must be newest first, since a later migration may alter or refer to a table that an
  // earlier one created.
  for (auto it = migrations.rbegin(); it != migrations.rend(); ++it) {
    auto r = c.execute_batch(it->down);
    ASSERT_TRUE(r) << it->name << ": " << r.error().message();
  }
  // The query covers every type of schema object, so a forgotten index or trigger would show up as
  // well. What remains are the table of applied versions, which no down script removes, and
  // sqlite_sequence, which SQLite does not allow to be dropped.
  EXPECT_EQ(rows(c,
                 "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' "
                 "ORDER BY name"),
            (std::vector<std::string>{"table __corvabel_schema_migrations", "table sqlite_sequence"}));
}

}  // namespace
}  // namespace corvabel::local_store
