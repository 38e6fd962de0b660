#pragma once

// The payload of the "backend-log" event: one structured entry per notable
// operation, shown in the front end's log view. Keys are written in the order
// of the fields below; every optional value travels as null.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvabel::protocol::logs {

// Compact JSON text written into the payload as it is (request parameters as
// the producer chose to show them). The producer guarantees it is valid JSON.
struct RawJson {
  std::string text;
};

// Time since the Unix epoch; both 0 for a clock that reads before it.
struct SystemTime {
  std::uint64_t secs_since_epoch = 0;
  std::uint32_t nanos_since_epoch = 0;
};

enum class LogLevel { info, warning, error, debug };

enum class OperationType {
  query,
  scan,
  update,
  delete_,
  put,
  batch_write,
  sql_query,
  sso_login,
  sso_refresh,
  profile_update,
  config_update,
  app_start,
  app_update,
};

// "type": "table"
struct TableGroup {
  std::string arn;
};
// "type": "sql"
struct SqlGroup {
  std::string source_type;
  std::string source_id;
  std::optional<std::string> table_arn;
  std::optional<std::string> table_name;
  std::optional<std::string> database;
  std::optional<std::string> engine;
  std::optional<std::string> schema;
};
// "type": "auth"
struct AuthGroup {
  std::string profile;
};
// "type": "config"
struct ConfigGroup {};
// "type": "system"
struct SystemGroup {};

using LogGroup = std::variant<TableGroup, SqlGroup, AuthGroup, ConfigGroup, SystemGroup>;

// Keys stay in snake case ("error_type", "aws_error_type", "status_code").
struct ErrorDetails {
  std::string error_type;
  std::string message;
  std::optional<std::string> aws_error_type;
  std::optional<std::uint16_t> status_code;
  std::map<std::string, std::string> metadata;
};

struct TableConsumption {
  std::optional<double> capacity_units;
  std::optional<double> read_capacity_units;
  std::optional<double> write_capacity_units;
};

struct IndexConsumption {
  std::string name;
  std::optional<double> capacity_units;
};

struct ConsumptionDetails {
  std::optional<double> capacity_units;
  std::optional<double> read_capacity_units;
  std::optional<double> write_capacity_units;
  std::optional<TableConsumption> table;
  std::optional<std::vector<IndexConsumption>> global_secondary_indexes;
  std::optional<std::vector<IndexConsumption>> local_secondary_indexes;
};

// The state of one statement of a DSQL script run and its commit outcome, as
// the DSQL payloads name them.
enum class DsqlStatementState { pending, running, succeeded, failed, cancelled, not_run };
enum class DsqlCommitStatus { committed, rolled_back, unknown };

struct SqlStatementOutcome {
  std::optional<std::string> command_tag;
  std::string kind;
  DsqlStatementState state = DsqlStatementState::pending;
  std::optional<std::uint64_t> row_count;
  std::optional<std::uint64_t> rows_affected;
  std::optional<DsqlCommitStatus> commit_status;
  std::optional<std::uint64_t> elapsed_ms;
};

// "type": "tableOperation"
struct TableOperation {
  std::optional<std::int32_t> items_count;
  std::optional<std::int32_t> scanned_count;
  std::optional<ConsumptionDetails> consumed_capacity;
  std::optional<std::string> last_evaluated_key;
  std::optional<std::string> index_name;
  std::optional<std::string> filter_expression;
  std::optional<RawJson> params;
  std::optional<ErrorDetails> error;
};
// "type": "sqlOperation"
struct SqlOperation {
  std::string sql;
  std::optional<std::uint64_t> row_count;
  std::optional<bool> truncated;
  std::optional<std::uint64_t> limit;
  std::optional<std::vector<std::string>> columns;
  std::optional<std::string> artifact_format;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<ErrorDetails> error;
  std::optional<std::vector<SqlStatementOutcome>> statements;
};
// "type": "authOperation"
struct AuthOperation {
  std::string profile_name;
  std::string action;
  std::string status;
  std::optional<ErrorDetails> error;
};
// "type": "configOperation"
struct ConfigOperation {
  std::string action;
  std::string target;
  std::optional<ErrorDetails> error;
};
// "type": "systemOperation"
struct SystemOperation {
  std::string action;
  std::optional<ErrorDetails> error;
};

using OperationDetails = std::variant<TableOperation, SqlOperation, AuthOperation, ConfigOperation, SystemOperation>;

struct BackendLogEntry {
  SystemTime timestamp;
  LogLevel level = LogLevel::info;
  LogGroup group;
  OperationType operation_type = OperationType::query;
  std::string request_id;
  std::uint64_t duration_ms = 0;
  OperationDetails details;
};

// The entry as compact JSON, keys in the order above.
[[nodiscard]] std::string to_json(const BackendLogEntry& entry);

}  // namespace corvabel::protocol::logs
