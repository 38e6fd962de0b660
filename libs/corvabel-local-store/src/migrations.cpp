/*
 * Holds the history of the store's SQLite schema as pairs of scripts, one that moves the schema
 * forward and one that takes it back, and hands them out as one ordered list. Each script expects
 * the tables exactly as the earlier ones left them, so the current shape of a table is found by
 * following its scripts in order; table_snapshots, for one, is created, extended twice and then
 * rebuilt. Going back must run in the opposite order for the same reason. A schema change
 * therefore belongs in a new pair at the end of the list, not in an older script.
 */
#include "corvabel/local_store/migrations.hpp"

namespace corvabel::local_store {

namespace {

// Every migration runs in its own transaction. The "PRAGMA foreign_keys=ON"
// lines at the top of two of them are therefore no-ops (SQLite ignores the
// pragma inside a transaction); enforcement is set when a connection opens.

constexpr const char* kCreateInitialTablesUp = R"sql(
PRAGMA foreign_keys=ON;

CREATE TABLE IF NOT EXISTS aws_profiles (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS dynamo_table (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    arn TEXT NOT NULL UNIQUE,
    region TEXT NOT NULL,
    profile TEXT NOT NULL,
    account_id TEXT NOT NULL,
    FOREIGN KEY (profile) REFERENCES aws_profiles(name),
    UNIQUE(name, region, profile)
);

CREATE TABLE IF NOT EXISTS table_schema (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    table_arn TEXT NOT NULL UNIQUE,
    region TEXT NOT NULL,
    name TEXT NOT NULL,
    pk_name TEXT NOT NULL,
    pk_type TEXT NOT NULL,
    sk_name TEXT,
    sk_type TEXT,
    billing_mode TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS index_schema (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    table_schema_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    index_type TEXT NOT NULL,
    pk_name TEXT NOT NULL,
    pk_type TEXT NOT NULL,
    sk_name TEXT,
    sk_type TEXT,
    FOREIGN KEY (table_schema_id) REFERENCES table_schema(id)
);

DROP TRIGGER IF EXISTS update_table_schema_timestamp;
CREATE TRIGGER update_table_schema_timestamp
AFTER UPDATE ON table_schema
FOR EACH ROW
BEGIN
    UPDATE table_schema SET updated_at = datetime('now') WHERE id = NEW.id;
END;
)sql";

// Referencing tables go before the ones they reference: index_schema before table_schema,
// dynamo_table before aws_profiles. With foreign keys enforced, SQLite refuses to drop a parent
// table while rows still point into it.
constexpr const char* kCreateInitialTablesDown = R"sql(
PRAGMA foreign_keys=ON;
DROP TRIGGER IF EXISTS update_table_schema_timestamp;
DROP TABLE IF EXISTS index_schema;
DROP TABLE IF EXISTS table_schema;
DROP TABLE IF EXISTS dynamo_table;
DROP TABLE IF EXISTS aws_profiles;
)sql";

// The column is nullable and has no default, so profiles stored before read NULL, meaning no
// endpoint was recorded.
constexpr const char* kAddEndpointUrlUp = R"sql(
ALTER TABLE aws_profiles ADD COLUMN endpoint_url TEXT;
)sql";

// SQLite can drop this column in place because no key, index or constraint uses it. The stored
// endpoints are lost.
constexpr const char* kAddEndpointUrlDown = R"sql(
ALTER TABLE aws_profiles DROP COLUMN endpoint_url;
)sql";

// UNIQUE(environment_id, name) lets environments 1 and 2 both have a variable HOST but stops
// environment 1 from having two. The foreign key has no ON DELETE action, so variables must be
// deleted before their environment. The triggers replace updated_at after each UPDATE, even one
// that sets it, while an INSERT keeps the value it was given. Their own UPDATE does not fire them
// again, because SQLite leaves recursive triggers off by default.
constexpr const char* kAddGlobalEnvironmentsUp = R"sql(
PRAGMA foreign_keys=ON;

CREATE TABLE IF NOT EXISTS environments (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS environment_variables (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    environment_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    value TEXT NOT NULL,
    enabled BOOLEAN NOT NULL DEFAULT TRUE,
    is_secret BOOLEAN NOT NULL DEFAULT FALSE,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (environment_id) REFERENCES environments(id),
    UNIQUE(environment_id, name)
);

DROP TRIGGER IF EXISTS update_environments_timestamp;
CREATE TRIGGER update_environments_timestamp
AFTER UPDATE ON environments
FOR EACH ROW
BEGIN
    UPDATE environments SET updated_at = datetime('now') WHERE id = NEW.id;
END;

DROP TRIGGER IF EXISTS update_env_vars_timestamp;
CREATE TRIGGER update_env_vars_timestamp
AFTER UPDATE ON environment_variables
FOR EACH ROW
BEGIN
    UPDATE environment_variables SET updated_at = datetime('now') WHERE id = NEW.id;
END;
)sql";

// environment_variables goes first because its rows reference environments.
constexpr const char* kAddGlobalEnvironmentsDown = R"sql(
DROP TRIGGER IF EXISTS update_env_vars_timestamp;
DROP TRIGGER IF EXISTS update_environments_timestamp;
DROP TABLE IF EXISTS environment_variables;
DROP TABLE IF EXISTS environments;
)sql";

// There is no IF NOT EXISTS, so an existing table of this name makes the script fail. created_at
// has no default and must be given on insert. Paths are compared bytewise, so two spellings that
// differ only in case are two rows.
constexpr const char* kCreateTrackedCollectionsUp = R"sql(
CREATE TABLE tracked_collections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL
);
)sql";

// The table stands alone, with no trigger, separate index or foreign key to take care of.
constexpr const char* kCreateTrackedCollectionsDown = R"sql(
DROP TABLE IF EXISTS tracked_collections;
)sql";

// job_id must stay UNIQUE, since the upsert in JobQueries is keyed on it and SQLite needs a unique
// constraint for that. A NULL acknowledged_at marks a job not yet acknowledged, which
// unacknowledged_for_table filters on. Times are text and "newest first" is text order, so every
// created_at must use one format that sorts by time. The two indexes serve the lookup by table and
// the list by creation time.
constexpr const char* kAddTableExportTablesUp = R"sql(
CREATE TABLE IF NOT EXISTS table_export_jobs (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    job_id TEXT NOT NULL UNIQUE,
    table_arn TEXT NOT NULL,
    table_name TEXT NOT NULL,
    profile_name TEXT NOT NULL,
    status TEXT NOT NULL,
    acknowledged_at TEXT,
    output_format TEXT NOT NULL,
    total_segments INTEGER NOT NULL,
    segments_completed INTEGER NOT NULL,
    estimated_total_items BIGINT NOT NULL DEFAULT 0,
    total_exported_items BIGINT NOT NULL DEFAULT 0,
    estimated_total_bytes BIGINT NOT NULL DEFAULT 0,
    bytes_written BIGINT NOT NULL DEFAULT 0,
    scan_limit INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    started_at TEXT,
    updated_at TEXT NOT NULL,
    completed_at TEXT,
    output_file_path TEXT,
    output_size_bytes BIGINT,
    error_message TEXT
);

CREATE INDEX IF NOT EXISTS idx_table_export_jobs_table_arn ON table_export_jobs(table_arn);
CREATE INDEX IF NOT EXISTS idx_table_export_jobs_created_at ON table_export_jobs(created_at);
)sql";

// SQLite would remove both indexes together with the table; dropping them first just mirrors the
// script above.
constexpr const char* kAddTableExportTablesDown = R"sql(
DROP INDEX IF EXISTS idx_table_export_jobs_created_at;
DROP INDEX IF EXISTS idx_table_export_jobs_table_arn;
DROP TABLE IF EXISTS table_export_jobs;
)sql";

// In this first shape snapshot_id alone is unique; a later migration widens the key to include
// source_type. A new row counts as available unless the insert says otherwise. The index names are
// used again by the later rebuilds, which is possible because dropping a table also drops its
// indexes.
constexpr const char* kAddTableSnapshotsUp = R"sql(
CREATE TABLE IF NOT EXISTS table_snapshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    snapshot_id TEXT NOT NULL UNIQUE,
    source_type TEXT NOT NULL,
    table_arn TEXT NOT NULL,
    table_name TEXT NOT NULL,
    output_format TEXT NOT NULL,
    output_file_path TEXT NOT NULL,
    output_size_bytes BIGINT,
    created_at TEXT NOT NULL,
    completed_at TEXT,
    is_available BOOL NOT NULL DEFAULT 1,
    last_checked_at TEXT
);

CREATE INDEX IF NOT EXISTS idx_table_snapshots_table_arn ON table_snapshots(table_arn);
CREATE INDEX IF NOT EXISTS idx_table_snapshots_created_at ON table_snapshots(created_at);
)sql";

// This works on whatever table has the name table_snapshots, which holds because each rebuild
// renames its copy back to that name.
constexpr const char* kAddTableSnapshotsDown = R"sql(
DROP INDEX IF EXISTS idx_table_snapshots_created_at;
DROP INDEX IF EXISTS idx_table_snapshots_table_arn;
DROP TABLE IF EXISTS table_snapshots;
)sql";

// SQLite adds a NOT NULL column to a table only with a default that is not NULL. Existing
// snapshots read 0, so none of them becomes deleted.
constexpr const char* kAddTableSnapshotsIsDeletedUp = R"sql(
ALTER TABLE table_snapshots ADD COLUMN is_deleted BOOL NOT NULL DEFAULT 0;
)sql";

// Back to the first shape; the deletion marks are lost.
constexpr const char* kAddTableSnapshotsIsDeletedDown = R"sql(
CREATE TABLE table_snapshots_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    snapshot_id TEXT NOT NULL UNIQUE,
    source_type TEXT NOT NULL,
    table_arn TEXT NOT NULL,
    table_name TEXT NOT NULL,
    output_format TEXT NOT NULL,
    output_file_path TEXT NOT NULL,
    output_size_bytes BIGINT,
    created_at TEXT NOT NULL,
    completed_at TEXT,
    is_available BOOL NOT NULL DEFAULT 1,
    last_checked_at TEXT
);

INSERT INTO table_snapshots_new (
    id, snapshot_id, source_type, table_arn, table_name, output_format, output_file_path,
    output_size_bytes, created_at, completed_at, is_available, last_checked_at
)
SELECT
    id, snapshot_id, source_type, table_arn, table_name, output_format, output_file_path,
    output_size_bytes, created_at, completed_at, is_available, last_checked_at
FROM table_snapshots;

DROP TABLE table_snapshots;
ALTER TABLE table_snapshots_new RENAME TO table_snapshots;

CREATE INDEX IF NOT EXISTS idx_table_snapshots_table_arn ON table_snapshots(table_arn);
CREATE INDEX IF NOT EXISTS idx_table_snapshots_created_at ON table_snapshots(created_at);
)sql";

// The WHERE clause matches every existing row, since export_format was only just added and is NULL
// throughout. A row with output_format 'json' and a size of 2048 gets export_format 'json' and
// export_size_bytes 2048; a NULL size stays NULL. The old columns keep their values. Existing rows
// take the default artifact_status 'ready', as their file had already been recorded.
constexpr const char* kAddSnapshotArtifactFieldsUp = R"sql(
ALTER TABLE table_snapshots ADD COLUMN export_format TEXT;
ALTER TABLE table_snapshots ADD COLUMN export_file_path TEXT;
ALTER TABLE table_snapshots ADD COLUMN export_size_bytes BIGINT;
ALTER TABLE table_snapshots ADD COLUMN schema_json TEXT;
ALTER TABLE table_snapshots ADD COLUMN artifact_status TEXT NOT NULL DEFAULT 'ready';
ALTER TABLE table_snapshots ADD COLUMN artifact_error TEXT;

-- Until now a snapshot was its export file: describe that file in both sets.
UPDATE table_snapshots
SET export_format = output_format,
    export_file_path = output_file_path,
    export_size_bytes = output_size_bytes
WHERE export_format IS NULL;
)sql";

// Back to thirteen columns; the artifact columns and their values are lost.
constexpr const char* kAddSnapshotArtifactFieldsDown = R"sql(
CREATE TABLE table_snapshots_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    snapshot_id TEXT NOT NULL UNIQUE,
    source_type TEXT NOT NULL,
    table_arn TEXT NOT NULL,
    table_name TEXT NOT NULL,
    output_format TEXT NOT NULL,
    output_file_path TEXT NOT NULL,
    output_size_bytes BIGINT,
    created_at TEXT NOT NULL,
    completed_at TEXT,
    is_available BOOL NOT NULL DEFAULT 1,
    is_deleted BOOL NOT NULL DEFAULT 0,
    last_checked_at TEXT
);

INSERT INTO table_snapshots_new (
    id, snapshot_id, source_type, table_arn, table_name, output_format, output_file_path,
    output_size_bytes, created_at, completed_at, is_available, is_deleted, last_checked_at
)
SELECT
    id, snapshot_id, source_type, table_arn, table_name, output_format, output_file_path,
    output_size_bytes, created_at, completed_at, is_available, is_deleted, last_checked_at
FROM table_snapshots;

DROP TABLE table_snapshots;
ALTER TABLE table_snapshots_new RENAME TO table_snapshots;

CREATE INDEX IF NOT EXISTS idx_table_snapshots_table_arn ON table_snapshots(table_arn);
CREATE INDEX IF NOT EXISTS idx_table_snapshots_created_at ON table_snapshots(created_at);
)sql";

// SQLite cannot remove a UNIQUE constraint in place, so the table is copied, dropped and renamed.
// The columns must be named in the copy because the order changes: export_format is ninth here,
// but was added after created_at in the old table, so SELECT * would put created_at into it. Ids
// are kept. The copy cannot break the new key, since snapshot_id was unique by itself; from now on
// one id may appear once for each source_type. The indexes vanish with the old table and are
// created again.
constexpr const char* kTableSnapshotsCompositeUniqueUp = R"sql(
CREATE TABLE table_snapshots_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    snapshot_id TEXT NOT NULL,
    source_type TEXT NOT NULL,
    table_arn TEXT NOT NULL,
    table_name TEXT NOT NULL,
    output_format TEXT NOT NULL,
    output_file_path TEXT NOT NULL,
    output_size_bytes BIGINT,
    export_format TEXT,
    export_file_path TEXT,
    export_size_bytes BIGINT,
    schema_json TEXT,
    artifact_status TEXT NOT NULL DEFAULT 'ready',
    artifact_error TEXT,
    created_at TEXT NOT NULL,
    completed_at TEXT,
    is_available BOOL NOT NULL DEFAULT 1,
    is_deleted BOOL NOT NULL DEFAULT 0,
    last_checked_at TEXT,
    UNIQUE(snapshot_id, source_type)
);

INSERT INTO table_snapshots_new (
    id, snapshot_id, source_type, table_arn, table_name, output_format, output_file_path,
    output_size_bytes, export_format, export_file_path, export_size_bytes, schema_json,
    artifact_status, artifact_error, created_at, completed_at, is_available, is_deleted,
    last_checked_at
)
SELECT
    id, snapshot_id, source_type, table_arn, table_name, output_format, output_file_path,
    output_size_bytes, export_format, export_file_path, export_size_bytes, schema_json,
    artifact_status, artifact_error, created_at, completed_at, is_available, is_deleted,
    last_checked_at
FROM table_snapshots;

DROP TABLE table_snapshots;
ALTER TABLE table_snapshots_new RENAME TO table_snapshots;

CREATE INDEX IF NOT EXISTS idx_table_snapshots_table_arn ON table_snapshots(table_arn);
CREATE INDEX IF NOT EXISTS idx_table_snapshots_created_at ON table_snapshots(created_at);
)sql";

// Fails (and rolls back) when one snapshot id is stored under two source types.
constexpr const char* kTableSnapshotsCompositeUniqueDown = R"sql(
CREATE TABLE table_snapshots_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    snapshot_id TEXT NOT NULL UNIQUE,
    source_type TEXT NOT NULL,
    table_arn TEXT NOT NULL,
    table_name TEXT NOT NULL,
    output_format TEXT NOT NULL,
    output_file_path TEXT NOT NULL,
    output_size_bytes BIGINT,
    export_format TEXT,
    export_file_path TEXT,
    export_size_bytes BIGINT,
    schema_json TEXT,
    artifact_status TEXT NOT NULL DEFAULT 'ready',
    artifact_error TEXT,
    created_at TEXT NOT NULL,
    completed_at TEXT,
    is_available BOOL NOT NULL DEFAULT 1,
    is_deleted BOOL NOT NULL DEFAULT 0,
    last_checked_at TEXT
);

INSERT INTO table_snapshots_new (
    id, snapshot_id, source_type, table_arn, table_name, output_format, output_file_path,
    output_size_bytes, export_format, export_file_path, export_size_bytes, schema_json,
    artifact_status, artifact_error, created_at, completed_at, is_available, is_deleted,
    last_checked_at
)
SELECT
    id, snapshot_id, source_type, table_arn, table_name, output_format, output_file_path,
    output_size_bytes, export_format, export_file_path, export_size_bytes, schema_json,
    artifact_status, artifact_error, created_at, completed_at, is_available, is_deleted,
    last_checked_at
FROM table_snapshots;

DROP TABLE table_snapshots;
ALTER TABLE table_snapshots_new RENAME TO table_snapshots;

CREATE INDEX IF NOT EXISTS idx_table_snapshots_table_arn ON table_snapshots(table_arn);
CREATE INDEX IF NOT EXISTS idx_table_snapshots_created_at ON table_snapshots(created_at);
)sql";

// UNIQUE(table_arn, normalized_path) keeps one row for a path within a table, so repeated
// sightings have to update that row. The second index holds a table's paths by falling seen_count
// and then by path, so a query in that order needs no sort: counts a=5, b=9, c=5 come out as b, a,
// c. Both timestamps default to the current UTC time if the insert leaves them out.
constexpr const char* kAddTableFilterPathsUp = R"sql(
CREATE TABLE IF NOT EXISTS table_filter_paths (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    table_arn TEXT NOT NULL,
    normalized_path TEXT NOT NULL,
    observed_types_json TEXT NOT NULL,
    seen_count BIGINT NOT NULL DEFAULT 0,
    first_seen_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_seen_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(table_arn, normalized_path)
);

CREATE INDEX IF NOT EXISTS idx_table_filter_paths_table_arn
    ON table_filter_paths(table_arn);
CREATE INDEX IF NOT EXISTS idx_table_filter_paths_seen_count
    ON table_filter_paths(table_arn, seen_count DESC, normalized_path ASC);
)sql";

// Nothing references this table, so only its own indexes go with it. The collected paths and their
// counts are lost.
constexpr const char* kAddTableFilterPathsDown = R"sql(
DROP INDEX IF EXISTS idx_table_filter_paths_seen_count;
DROP INDEX IF EXISTS idx_table_filter_paths_table_arn;
DROP TABLE IF EXISTS table_filter_paths;
)sql";

// total_items may be NULL, which is different from 0, while the counters start at 0 and are never
// NULL. One index covers both table_arn and created_at: SQLite can read it backwards to get one
// table's jobs newest first without sorting. As in the export table, job_id must stay UNIQUE for
// the shared upsert.
constexpr const char* kAddTableImportJobsUp = R"sql(
CREATE TABLE table_import_jobs (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    job_id TEXT NOT NULL UNIQUE,
    table_arn TEXT NOT NULL,
    table_name TEXT NOT NULL,
    profile_name TEXT NOT NULL,
    status TEXT NOT NULL,
    acknowledged_at TEXT,
    source_kind TEXT NOT NULL,
    source_description TEXT NOT NULL,
    conflict_mode TEXT NOT NULL,
    total_items BIGINT,
    processed_items BIGINT NOT NULL DEFAULT 0,
    written_items BIGINT NOT NULL DEFAULT 0,
    failed_items BIGINT NOT NULL DEFAULT 0,
    skipped_items BIGINT NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    started_at TEXT,
    updated_at TEXT NOT NULL,
    completed_at TEXT,
    error_message TEXT,
    failure_report_path TEXT
);

CREATE INDEX idx_table_import_jobs_table_created ON table_import_jobs(table_arn, created_at);
)sql";

// The index on this table disappears with it, so no separate DROP INDEX is needed.
constexpr const char* kAddTableImportJobsDown = R"sql(
DROP TABLE IF EXISTS table_import_jobs;
)sql";

// The three tables form a chain: deleting a catalog deletes its databases, and deleting a database
// deletes its tables. This cascade works only on connections that enforce foreign keys. Ids are
// text and must be given by the writer, as SQLite assigns none. Each row also repeats the profile,
// account, region and parent names, and the UNIQUE constraint on these keeps one object from being
// stored twice under different ids; the same names under another profile are a separate row.
constexpr const char* kAddAthenaMetadataUp = R"sql(
CREATE TABLE athena_catalog (
    id TEXT PRIMARY KEY,
    profile TEXT NOT NULL,
    account_id TEXT NOT NULL,
    region TEXT NOT NULL,
    name TEXT NOT NULL,
    catalog_type TEXT,
    connection_type TEXT,
    status TEXT,
    error TEXT,
    discovered_at TEXT NOT NULL,
    last_seen_discovery_id TEXT NOT NULL,
    is_stale INTEGER NOT NULL DEFAULT 0,
    UNIQUE(profile, account_id, region, name)
);

CREATE TABLE athena_database (
    id TEXT PRIMARY KEY,
    catalog_id TEXT NOT NULL REFERENCES athena_catalog(id) ON DELETE CASCADE,
    profile TEXT NOT NULL,
    account_id TEXT NOT NULL,
    region TEXT NOT NULL,
    catalog_name TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    parameters_json TEXT,
    discovered_at TEXT NOT NULL,
    last_seen_discovery_id TEXT NOT NULL,
    is_stale INTEGER NOT NULL DEFAULT 0,
    UNIQUE(profile, account_id, region, catalog_name, name)
);

CREATE TABLE athena_table (
    id TEXT PRIMARY KEY,
    database_id TEXT NOT NULL REFERENCES athena_database(id) ON DELETE CASCADE,
    profile TEXT NOT NULL,
    account_id TEXT NOT NULL,
    region TEXT NOT NULL,
    catalog_name TEXT NOT NULL,
    database_name TEXT NOT NULL,
    name TEXT NOT NULL,
    table_type TEXT,
    columns_json TEXT NOT NULL,
    partition_keys_json TEXT NOT NULL,
    parameters_json TEXT,
    created_at TEXT,
    updated_at TEXT,
    discovered_at TEXT NOT NULL,
    last_seen_discovery_id TEXT NOT NULL,
    is_stale INTEGER NOT NULL DEFAULT 0,
    UNIQUE(profile, account_id, region, catalog_name, database_name, name)
);
)sql";

// Drops from the bottom of the chain upwards, so no dropped table still has rows pointing into it.
// Without IF EXISTS, a missing table makes the script fail.
constexpr const char* kAddAthenaMetadataDown = R"sql(
DROP TABLE athena_table;
DROP TABLE athena_database;
DROP TABLE athena_catalog;
)sql";

// A workgroup belongs to no catalog and has no foreign key, so deleting catalogs leaves it in
// place. The flags are integers that default to 0, so an insert that omits one stores it as off,
// whereas omitted text columns such as state read NULL. The same name may occur again under
// another profile, account or region.
constexpr const char* kAddAthenaWorkgroupsUp = R"sql(
CREATE TABLE athena_workgroup (
    id TEXT PRIMARY KEY,
    profile TEXT NOT NULL,
    account_id TEXT NOT NULL,
    region TEXT NOT NULL,
    name TEXT NOT NULL,
    state TEXT,
    description TEXT,
    selected_engine_version TEXT,
    effective_engine_version TEXT,
    output_location_redacted TEXT,
    has_output_location INTEGER NOT NULL DEFAULT 0,
    enforce_workgroup_configuration INTEGER NOT NULL DEFAULT 0,
    managed_query_results_enabled INTEGER NOT NULL DEFAULT 0,
    encryption_option TEXT,
    is_spark INTEGER NOT NULL DEFAULT 0,
    is_query_ready INTEGER NOT NULL DEFAULT 0,
    discovered_at TEXT NOT NULL,
    last_seen_discovery_id TEXT NOT NULL,
    is_stale INTEGER NOT NULL DEFAULT 0,
    UNIQUE(profile, account_id, region, name)
);
)sql";

// No other table references this one, so it can be dropped alone.
constexpr const char* kAddAthenaWorkgroupsDown = R"sql(
DROP TABLE athena_workgroup;
)sql";

// Deleting a dsql_connection row also removes its catalog load, schemas and tables, provided
// foreign keys are enforced. cluster_arn is not a foreign key, so a connection does not depend on
// a stored cluster row. Clusters are unique by profile and arn, but network settings by arn alone:
// a cluster stored under two profiles has two cluster rows and shares one network row.
// deletion_protection may be NULL, which is distinct from 0. The catalog keys start with
// connection_id, so they also serve lookups by connection.
constexpr const char* kAddDsqlUp = R"sql(
CREATE TABLE dsql_cluster (
    id TEXT PRIMARY KEY,
    arn TEXT NOT NULL,
    identifier TEXT NOT NULL,
    profile TEXT NOT NULL,
    account_id TEXT NOT NULL,
    region TEXT NOT NULL,
    status TEXT,
    endpoint TEXT,
    witness_region TEXT,
    peer_cluster_arns_json TEXT NOT NULL DEFAULT '[]',
    encryption_type TEXT,
    encryption_status TEXT,
    kms_key_arn TEXT,
    deletion_protection INTEGER,
    created_at TEXT,
    tags_json TEXT NOT NULL DEFAULT '{}',
    source TEXT NOT NULL,
    described INTEGER NOT NULL DEFAULT 1,
    discovered_at TEXT NOT NULL,
    last_seen_discovery_id TEXT,
    is_stale INTEGER NOT NULL DEFAULT 0,
    UNIQUE(profile, arn)
);

CREATE TABLE dsql_cluster_network (
    cluster_arn TEXT PRIMARY KEY,
    route TEXT NOT NULL,
    endpoint_service_name TEXT,
    cluster_vpc_endpoint TEXT,
    vpc_endpoint_host TEXT,
    token_host TEXT NOT NULL,
    tls_level TEXT NOT NULL,
    trust_mode TEXT NOT NULL,
    custom_ca_sha256 TEXT
);

CREATE TABLE dsql_connection (
    id TEXT PRIMARY KEY,
    profile_name TEXT NOT NULL,
    cluster_arn TEXT NOT NULL,
    role TEXT NOT NULL,
    title_colour TEXT NOT NULL,
    created_at TEXT NOT NULL,
    last_used_at TEXT,
    UNIQUE(profile_name, cluster_arn, role)
);

CREATE TABLE dsql_catalog_load (
    connection_id TEXT PRIMARY KEY REFERENCES dsql_connection(id) ON DELETE CASCADE,
    loaded_at TEXT NOT NULL
);

CREATE TABLE dsql_catalog_schema (
    connection_id TEXT NOT NULL REFERENCES dsql_connection(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    position INTEGER NOT NULL,
    PRIMARY KEY (connection_id, name)
);

CREATE TABLE dsql_catalog_table (
    connection_id TEXT NOT NULL REFERENCES dsql_connection(id) ON DELETE CASCADE,
    schema_name TEXT NOT NULL,
    name TEXT NOT NULL,
    kind TEXT NOT NULL,
    estimated_rows BIGINT,
    comment TEXT,
    position INTEGER NOT NULL,
    PRIMARY KEY (connection_id, schema_name, name)
);
)sql";

// The three catalog tables go before dsql_connection, which they reference. The two cluster tables
// have no foreign keys, so their place in the order is free.
constexpr const char* kAddDsqlDown = R"sql(
DROP TABLE dsql_catalog_table;
DROP TABLE dsql_catalog_schema;
DROP TABLE dsql_catalog_load;
DROP TABLE dsql_connection;
DROP TABLE dsql_cluster_network;
DROP TABLE dsql_cluster;
)sql";

// domains_json is NULL for catalogs loaded before this step. Descriptions go when their connection
// is deleted, but they do not reference dsql_catalog_table: removing a table's row there leaves
// its description, which has to be deleted separately. The key allows one description for each
// table of a connection, stored along with its format_version.
constexpr const char* kAddDsqlCatalogDescriptionsUp = R"sql(
ALTER TABLE dsql_catalog_load ADD COLUMN domains_json TEXT;

CREATE TABLE dsql_catalog_description (
    connection_id TEXT NOT NULL REFERENCES dsql_connection(id) ON DELETE CASCADE,
    schema_name TEXT NOT NULL,
    table_name TEXT NOT NULL,
    format_version INTEGER NOT NULL,
    description_json TEXT NOT NULL,
    loaded_at TEXT NOT NULL,
    PRIMARY KEY (connection_id, schema_name, table_name)
);
)sql";

// The cached descriptions and domains are lost, while the connections and the rest of their
// catalogs stay.
constexpr const char* kAddDsqlCatalogDescriptionsDown = R"sql(
DROP TABLE dsql_catalog_description;
ALTER TABLE dsql_catalog_load DROP COLUMN domains_json;
)sql";

// Changes data only, not the schema. Rows with any other conflict_mode are left alone, and a
// second run would find nothing to rewrite.
constexpr const char* kRenameCreateOnlyConflictModeUp = R"sql(
UPDATE table_import_jobs SET conflict_mode = 'skip-existing' WHERE conflict_mode = 'create-only';
)sql";

// The rewritten rows cannot be told apart from other 'skip-existing' rows.
constexpr const char* kRenameCreateOnlyConflictModeDown = R"sql(
SELECT 1;
)sql";

// The two columns treat older jobs differently: invalid_items reads 0, while estimated_total_items
// reads NULL, so a missing estimate is not mistaken for an estimate of zero items.
constexpr const char* kAddImportJobInvalidAndEstimateUp = R"sql(
ALTER TABLE table_import_jobs ADD COLUMN invalid_items BIGINT NOT NULL DEFAULT 0;
ALTER TABLE table_import_jobs ADD COLUMN estimated_total_items BIGINT;
)sql";

// Removes the columns in the reverse order of their addition. Neither depends on the other, and
// the job rows and their other counters stay.
constexpr const char* kAddImportJobInvalidAndEstimateDown = R"sql(
ALTER TABLE table_import_jobs DROP COLUMN estimated_total_items;
ALTER TABLE table_import_jobs DROP COLUMN invalid_items;
)sql";

// What the AWS files said at the last refresh. An endpoint_url that differs
// from it was set by the user, and a refresh keeps it until the files name a
// new endpoint for the profile. Existing rows count as mirrored.
constexpr const char* kAddProfileFilesEndpointUp = R"sql(
ALTER TABLE aws_profiles ADD COLUMN files_endpoint_url TEXT;
UPDATE aws_profiles SET files_endpoint_url = endpoint_url;
)sql";

// endpoint_url itself stays, but the record of which values the user set is lost. If a profile has
// endpoint_url A and files_endpoint_url B, going back and then forward again leaves A in both, so
// A then counts as mirrored from the files.
constexpr const char* kAddProfileFilesEndpointDown = R"sql(
ALTER TABLE aws_profiles DROP COLUMN files_endpoint_url;
)sql";

// The attributes whose types a plain export file lost (JSON, see the export
// job summary); NULL for the jobs stored before, which read as none lost.
constexpr const char* kAddExportJobUntypedAttributesUp = R"sql(
ALTER TABLE table_export_jobs ADD COLUMN untyped_attributes_json TEXT;
)sql";

// The jobs stay but their lists are lost. After moving forward again they read NULL, the same as
// jobs that lost no types.
constexpr const char* kAddExportJobUntypedAttributesDown = R"sql(
ALTER TABLE table_export_jobs DROP COLUMN untyped_attributes_json;
)sql";

// What a run cut off may have written beyond what it counted: the bound of
// the items it handed to the writer (recorded before it does) and, once the
// next start closed the job, the items of unknown outcome; and the notes on
// how the source was read (a JSON array of texts, NULL for none).
constexpr const char* kAddImportJobDispatchAndNotesUp = R"sql(
ALTER TABLE table_import_jobs ADD COLUMN dispatched_items BIGINT NOT NULL DEFAULT 0;
ALTER TABLE table_import_jobs ADD COLUMN unknown_items BIGINT NOT NULL DEFAULT 0;
ALTER TABLE table_import_jobs ADD COLUMN notes_json TEXT;
)sql";

// Moving forward again brings back the columns but not the values: both counters restart at 0 and
// the notes at NULL, even for a job that was cut off.
constexpr const char* kAddImportJobDispatchAndNotesDown = R"sql(
ALTER TABLE table_import_jobs DROP COLUMN notes_json;
ALTER TABLE table_import_jobs DROP COLUMN unknown_items;
ALTER TABLE table_import_jobs DROP COLUMN dispatched_items;
)sql";

// What became of the snapshot of a completed export ("building", "ready",
// "failed") and why it failed; NULL for the jobs stored before.
constexpr const char* kAddExportJobSnapshotStateUp = R"sql(
ALTER TABLE table_export_jobs ADD COLUMN snapshot_status TEXT;
ALTER TABLE table_export_jobs ADD COLUMN snapshot_error TEXT;
)sql";

// Only the job's record of its snapshot is lost; the rows in table_snapshots are not touched.
constexpr const char* kAddExportJobSnapshotStateDown = R"sql(
ALTER TABLE table_export_jobs DROP COLUMN snapshot_error;
ALTER TABLE table_export_jobs DROP COLUMN snapshot_status;
)sql";

// The order of the entries matters. The artifact fields, for example, must be added before the
// composite key migration, whose copy names them. The names also sort in this order as plain text,
// with the number after the date separating two entries of the same day. Each entry gives the
// name, then the forward script, then the one that reverses it; all are C strings, so swapping the
// two scripts would still compile.
constexpr platform::sqlite::Migration kStoreMigrations[] = {
    {"2024-11-29-101827_create_initial_tables", kCreateInitialTablesUp, kCreateInitialTablesDown},
    {"2024-12-03-054608_add_endpoint_url", kAddEndpointUrlUp, kAddEndpointUrlDown},
    {"2025-03-22-062420_add_global_environments", kAddGlobalEnvironmentsUp, kAddGlobalEnvironmentsDown},
    {"2025-04-17-000001_create_tracked_collections_table", kCreateTrackedCollectionsUp, kCreateTrackedCollectionsDown},
    {"2025-11-26-094433_add_table_export_tables", kAddTableExportTablesUp, kAddTableExportTablesDown},
    {"2025-12-01-000001_add_table_snapshots", kAddTableSnapshotsUp, kAddTableSnapshotsDown},
    {"2025-12-02-000001_add_table_snapshots_is_deleted", kAddTableSnapshotsIsDeletedUp,
     kAddTableSnapshotsIsDeletedDown},
    {"2025-12-05-000001_add_snapshot_artifact_fields", kAddSnapshotArtifactFieldsUp, kAddSnapshotArtifactFieldsDown},
    {"2026-01-30-000001_table_snapshots_composite_unique", kTableSnapshotsCompositeUniqueUp,
     kTableSnapshotsCompositeUniqueDown},
    {"2026-03-18-000001_add_table_filter_paths", kAddTableFilterPathsUp, kAddTableFilterPathsDown},
    {"2026-04-19-000001_add_table_import_jobs", kAddTableImportJobsUp, kAddTableImportJobsDown},
    {"2026-05-21-000001_add_athena_metadata", kAddAthenaMetadataUp, kAddAthenaMetadataDown},
    {"2026-05-22-000001_add_athena_workgroups", kAddAthenaWorkgroupsUp, kAddAthenaWorkgroupsDown},
    {"2026-09-29-000001_add_dsql", kAddDsqlUp, kAddDsqlDown},
    {"2026-10-05-000001_add_dsql_catalog_descriptions", kAddDsqlCatalogDescriptionsUp, kAddDsqlCatalogDescriptionsDown},
    {"2026-10-09-000001_rename_create_only_conflict_mode", kRenameCreateOnlyConflictModeUp,
     kRenameCreateOnlyConflictModeDown},
    {"2026-10-09-000002_add_import_job_invalid_and_estimate", kAddImportJobInvalidAndEstimateUp,
     kAddImportJobInvalidAndEstimateDown},
    {"2026-12-18-000001_add_profile_files_endpoint", kAddProfileFilesEndpointUp, kAddProfileFilesEndpointDown},
    {"2026-12-19-000001_add_export_job_untyped_attributes", kAddExportJobUntypedAttributesUp,
     kAddExportJobUntypedAttributesDown},
    {"2026-12-20-000001_add_import_job_dispatch_and_notes", kAddImportJobDispatchAndNotesUp,
     kAddImportJobDispatchAndNotesDown},
    {"2026-12-27-000001_add_export_job_snapshot_state", kAddExportJobSnapshotStateUp, kAddExportJobSnapshotStateDown},
};

}  // namespace

// The span points at a constant array with static storage, so it stays valid for the whole run and
// callers need not copy it. Its length comes from the array, so a new entry is included without
// further changes.
std::span<const platform::sqlite::Migration> store_migrations() { return kStoreMigrations; }

}  // namespace corvabel::local_store
