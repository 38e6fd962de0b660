#pragma once

// What the request-document runner needs from the DSQL engine: document
// values bound as typed statement parameters, statement rows collected as
// document values, the result maps of "dsql.query" and "dsql.transaction",
// where a cluster's network settings come from, and the factory of the
// connectors of a run's connections.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <corvabel/core/wexl/diagnostic.hpp>
#include <corvabel/core/wexl/value/value.hpp>
#include <corvabel/protocol/dsql/catalog.hpp>
#include <corvabel/protocol/dsql/connection.hpp>
#include <platform/aws/client_config.hpp>
#include <platform/json/value.hpp>

#include "corvabel/dsql/api.hpp"
#include "corvabel/dsql/catalog/catalog.hpp"
#include "corvabel/dsql/decode/decode_error.hpp"
#include "corvabel/dsql/decode/value/wexl_row_decoder.hpp"
#include "corvabel/dsql/errors.hpp"
#include "corvabel/dsql/session/connect.hpp"

namespace corvabel::dsql::wexl {

using core::wexl::Diagnostic;
using core::wexl::value::Value;
using protocol::dsql::DsqlClusterNetwork;

// ---- Parameters -------------------------------------------------------------

// The list in `parameters` as statement parameters; a failure names
// `field` (or `field[i]` for an element).
[[nodiscard]] std::expected<std::vector<Param>, Diagnostic> bind_parameters(const Value& parameters,
                                                                            std::string_view field);
[[nodiscard]] std::expected<Param, Diagnostic> bind_parameter(const Value& value);
// The value as compact JSON text, typed jsonb.
[[nodiscard]] std::expected<Param, Diagnostic> jsonb(const Value& value);

// ---- Results ----------------------------------------------------------------------

struct CollectedStatement {
  decode::value::WexlRowDecoder decoder;
  std::vector<Value> rows;
};

// Decodes and keeps the rows of every statement of one attempt.
class StatementCollector final : public RowSink {
 public:
  void columns(std::span<const decode::ColumnSpec> columns) override;
  bool row(std::span<const std::optional<std::string_view>> values) override;
  void statement_end() override;

  // One entry per outcome, or the first row that failed to decode. The
  // rows move into the entries.
  [[nodiscard]] std::expected<std::vector<Value>, decode::DecodeError> statements(
      std::span<const StatementOutcome> outcomes);

 private:
  std::vector<std::optional<CollectedStatement>> completed_;
  std::optional<CollectedStatement> current_;
  std::optional<decode::DecodeError> decode_error_;
  std::vector<std::optional<std::string>> scratch_;
};

using MapEntry = std::pair<std::string_view, Value>;
// A native map of the entries; their values are moved out, never copied
// (a braced list of std::pair would copy a whole list of rows).
[[nodiscard]] Value native_map_moved(std::span<MapEntry> entries);
template <std::size_t N>
[[nodiscard]] Value native_map(MapEntry (&&entries)[N]) {
  return native_map_moved(std::span<MapEntry>(entries));
}
[[nodiscard]] Value column_values(std::span<const decode::value::WexlColumn> columns);
// The collected rows, when given, move into the entry.
[[nodiscard]] Value statement_entry(const StatementOutcome& outcome, CollectedStatement* collected);
[[nodiscard]] Value statements_result(std::vector<Value> entries, std::uint32_t attempts,
                                      std::chrono::nanoseconds elapsed);

namespace to_native {
// JSON as a document value; objects become native maps.
[[nodiscard]] Value convert(const platform::json::Value& json);
}  // namespace to_native

// ---- Catalogue and job results -----------------------------------------------------

// {"count", "schemas": [{"name"}]}.
[[nodiscard]] Value schemas_result(std::span<const catalog::CatalogSchema> schemas);

// The relations of schema $1, narrowed to names LIKE $2 when `with_filter`.
[[nodiscard]] std::string_view list_tables_sql(bool with_filter) noexcept;
// The rows of list_tables_sql; the first bad row fails the whole list.
[[nodiscard]] std::expected<std::vector<protocol::dsql::DsqlTableSummary>, DsqlError> parse_table_list(
    std::span<const catalog::CatalogRow> rows);
// {"count", "tables": [{"comment", "estimatedRows", "kind", "name", "schema"}]}.
[[nodiscard]] Value tables_result(std::span<const protocol::dsql::DsqlTableSummary> tables);
// {"table": {...}}: columns, keys, indexes and foreign keys of a description.
[[nodiscard]] Value table_result(const catalog::TableDescription& description);
// The database error a missing relation gives (SQLSTATE 42P01).
[[nodiscard]] DsqlError not_found(std::string_view schema, std::string_view table);

// How a wait for an asynchronous job ended.
struct JobWaitResult {
  // The id the operation asked for.
  std::string job_id;
  // "completed", "failed", "unknown", or the server's own text of a state
  // nobody knows.
  std::string state;
  std::optional<std::string> object_name;
  std::optional<std::string> details;
  std::chrono::nanoseconds elapsed{0};
  // Only for an index job that left the view.
  std::optional<bool> index_valid;

  [[nodiscard]] Value to_value() const;
  // Whole milliseconds, saturating.
  [[nodiscard]] std::int64_t elapsed_ms() const noexcept;
  // The sentence of a job that failed or ended in a state nobody knows; a
  // server's state text is quoted so that it cannot break the sentence.
  [[nodiscard]] std::string failure_message() const;
};

struct IndexValidityQuery {
  std::string_view sql;
  std::vector<Param> params;
};

// How to look up the index an index job built: by OID when the job names
// one, else by its (schema-qualified) object name; nothing for other jobs.
[[nodiscard]] std::optional<IndexValidityQuery> index_validity_query(const catalog::JobStatus& job);

// ---- Network settings ---------------------------------------------------------------

// The settings of a cluster nobody configured: public route, full
// verification, system trust.
[[nodiscard]] DsqlClusterNetwork default_network(std::string_view cluster_arn);

// Where a cluster's saved network settings are read.
class DsqlNetworkSettings {
 public:
  struct Defaults {};
  struct AppDatabase {
    std::filesystem::path path;
  };
  struct Fixed {
    std::map<std::string, DsqlClusterNetwork, std::less<>> networks;
  };

  explicit DsqlNetworkSettings(std::variant<Defaults, AppDatabase, Fixed> form) : form_(std::move(form)) {}
  // The application's database file in `data_dir`.
  [[nodiscard]] static DsqlNetworkSettings app_database(const std::filesystem::path& data_dir);

  // The stored settings, else the defaults; "WEXL_IO" on a store that
  // cannot be read.
  [[nodiscard]] std::expected<DsqlClusterNetwork, Diagnostic> network_for(std::string_view cluster_arn) const;

 private:
  std::variant<Defaults, AppDatabase, Fixed> form_;
};

inline constexpr std::string_view kCaUnavailable =
    "The CA bundle these network settings trust is not available on this computer. Import it again in the "
    "connection's network settings.";

// ---- Connectors ---------------------------------------------------------------

struct DsqlConnectRequest {
  std::string_view cluster_arn;
  std::string_view database_role;
  const DsqlClusterNetwork& network;
  const platform::aws::ClientConfig& aws_client_config;
};

class DsqlConnectorFactory {
 public:
  virtual ~DsqlConnectorFactory() = default;
  [[nodiscard]] virtual std::expected<ConnectorPtr, DsqlError> connector(const DsqlConnectRequest& request) const = 0;
};

// A host and port dialled instead of the route's (a local test server);
// the TLS server name becomes that host. A database other than "postgres"
// keeps one test's schemas apart from another's on a shared server.
struct DialOverride {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> database{};
};

class TlsConnectorFactory final : public DsqlConnectorFactory {
 public:
  explicit TlsConnectorFactory(std::filesystem::path app_data_dir, std::optional<DialOverride> dial = std::nullopt)
      : app_data_dir_(std::move(app_data_dir)), dial_(std::move(dial)) {}

  [[nodiscard]] std::expected<session::ConnectParams, DsqlError> connect_params(
      const DsqlConnectRequest& request) const;
  [[nodiscard]] std::expected<ConnectorPtr, DsqlError> connector(const DsqlConnectRequest& request) const override;

 private:
  std::filesystem::path app_data_dir_;
  std::optional<DialOverride> dial_;
};

}  // namespace corvabel::dsql::wexl
