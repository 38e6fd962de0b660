#pragma once

// The catalogue side of the manager that needs no manager state: the
// catalogue queries over one pooled metadata connection, their conversion
// into the front end's payloads, the editing shape of a described table,
// and what the manager remembers of an asynchronous index build it saw
// start (CREATE INDEX ASYNC answers a one-column "job_id" result) with the
// two text functions that recognise which index a statement creates.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <corvabel/dsql/api.hpp>
#include <corvabel/dsql/catalog/catalog.hpp>
#include <corvabel/dsql/session/read.hpp>
#include <corvabel/dsql/table/table_sql.hpp>
#include <corvabel/protocol/dsql/catalog.hpp>
#include <corvabel/protocol/dsql/job.hpp>
#include <corvabel/protocol/dsql/table_description.hpp>
#include <platform/async/task.hpp>

namespace corvabel_lib::service::dsql_session_manager::catalog {

struct JobMemo {
  std::optional<std::string> object_name;  // the index name
  std::optional<std::string> object_id;    // the index OID, once known
  std::optional<std::string> schema;       // the schema the statement named
  friend bool operator==(const JobMemo&, const JobMemo&) = default;
};

// After leading white space: a double-quoted identifier ("" stands for one
// quote; none without the closing quote) or the longest run of letters,
// digits, "$" and "_", as written. The identifier and the rest after it.
[[nodiscard]] std::optional<std::pair<std::string, std::string_view>> leading_identifier(std::string_view text);

// For CREATE [UNIQUE] INDEX ASYNC [IF NOT EXISTS] name ON [ONLY]
// [schema.]table: the index name and the schema, if named; else none.
[[nodiscard]] std::optional<std::pair<std::string, std::optional<std::string>>> created_index(std::string_view text);

inline constexpr std::string_view kCatalogLogTarget = "corvabel_lib::service::dsql_session_manager::catalog";

using corvabel::dsql::session::TextRows;

// The key columns an index definition names (pg_get_indexdef text).
struct IndexColumns {
  std::vector<std::string> columns;
  bool partial = false;         // a WHERE clause follows the column list
  bool has_expression = false;  // some key part is not a plain column
  friend bool operator==(const IndexColumns&, const IndexColumns&) = default;
};

// The schemas and relations of one catalogue load.
struct CatalogLoad {
  std::vector<corvabel::dsql::catalog::CatalogSchema> schemas;
  std::vector<corvabel::dsql::catalog::TableSummary> tables;
};

// Where a job stands after one check, and its memo as the check left it.
struct JobCheck {
  corvabel::protocol::dsql::DsqlJobState state = corvabel::protocol::dsql::DsqlJobState::unknown;
  std::optional<std::string> details;
  std::optional<bool> index_valid;  // only for a job no longer listed
  JobMemo memo;
};

// One catalogue statement, its parameters bound as $1, $2 ... as text of
// unknown type (none: a simple query). Every row the server sends.
[[nodiscard]] platform::async::Task<std::expected<TextRows, corvabel::dsql::DsqlError>> query_rows(
    corvabel::dsql::PhysicalConnection& connection, std::string_view statement, std::vector<std::string> params);

// The schema list, then the relation list.
[[nodiscard]] platform::async::Task<std::expected<CatalogLoad, corvabel::dsql::DsqlError>> load_catalog(
    corvabel::dsql::PhysicalConnection& connection);

// The jobs still submitted or processing, in row order; none (logged at
// debug level) when sys.jobs cannot be read.
[[nodiscard]] platform::async::Task<std::vector<corvabel::dsql::catalog::JobStatus>> active_jobs(
    corvabel::dsql::PhysicalConnection& connection);

// The job's row in sys.jobs (job ids compared byte for byte) classified,
// the memo updated from it; for a job no longer listed, the validity of the
// index the memo names.
[[nodiscard]] platform::async::Task<std::expected<JobCheck, corvabel::dsql::DsqlError>> job_status(
    corvabel::dsql::PhysicalConnection& connection, std::string job_id, JobMemo memo);

// The validity of the index the memo names (by OID, else by name); none
// when it cannot be told. Never fails: a failed check is logged.
[[nodiscard]] platform::async::Task<std::optional<bool>> index_validity(corvabel::dsql::PhysicalConnection& connection,
                                                                        JobMemo memo);

[[nodiscard]] corvabel::protocol::dsql::DsqlRelationKind relation_kind(
    const corvabel::dsql::catalog::RelationKind& kind);

[[nodiscard]] corvabel::protocol::dsql::DsqlCatalog to_protocol_catalog(
    std::string connection_id, const std::vector<corvabel::dsql::catalog::CatalogSchema>& schemas,
    const std::vector<corvabel::dsql::catalog::TableSummary>& tables, std::string loaded_at);

[[nodiscard]] corvabel::protocol::dsql::DsqlTableDescription to_protocol_description(
    const corvabel::dsql::catalog::TableDescription& table,
    std::span<const corvabel::dsql::catalog::JobStatus> active_jobs);

[[nodiscard]] corvabel::dsql::table::TableShape table_shape(const corvabel::dsql::catalog::TableDescription& table);

// The plain key columns of the list after " USING ... (" ; none when the
// text has no such list.
[[nodiscard]] std::optional<IndexColumns> index_columns(std::string_view definition);

// Whether an active job names the index, bare or as schema.index.
[[nodiscard]] bool job_builds(std::span<const corvabel::dsql::catalog::JobStatus> jobs, std::string_view schema,
                              std::string_view index);

}  // namespace corvabel_lib::service::dsql_session_manager::catalog
