/*
 * Serialises one backend log entry to compact JSON, appended from front to back to a single
 * string. to_json() opens the outer object and hands the fields to write() overloads, which
 * recurse through optionals, vectors and nested structs. The group and details variants are
 * visited instead, and each alternative is marked by a "type" key written first. Nested
 * ObjectWriters share the one string, so an inner one must be destroyed before the outer one gets
 * its next key.
 */
#include "corvabel_protocol/logs.hpp"

#include <string_view>

#include "json_text.hpp"

namespace corvabel_protocol::logs {
namespace {

using corvabel_lib::json_text::append_double;
using corvabel_lib::json_text::append_string;

// The views returned by the name() functions point at string literals and so stay valid. The
// switches have no default, which lets a compiler warn about an enumerator that was added but not
// handled; a value outside the enum gets the fallback after the switch.
std::string_view name(LogLevel level) {
  switch (level) {
    case LogLevel::info: return "info";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
    case LogLevel::debug: return "debug";
  }
  return "info";
}

std::string_view name(OperationType type) {
  switch (type) {
    case OperationType::query: return "query";
    case OperationType::scan: return "scan";
    case OperationType::update: return "update";
    // The enumerator ends in an underscore because delete is a C++ keyword; the JSON name does
    // not.
    case OperationType::delete_: return "delete";
    case OperationType::put: return "put";
    case OperationType::batch_write: return "batchWrite";
    case OperationType::sql_query: return "sqlQuery";
    case OperationType::sso_login: return "ssoLogin";
    case OperationType::sso_refresh: return "ssoRefresh";
    case OperationType::profile_update: return "profileUpdate";
    case OperationType::config_update: return "configUpdate";
    case OperationType::app_start: return "appStart";
    case OperationType::app_update: return "appUpdate";
  }
  return "query";
}

std::string_view name(DsqlStatementState state) {
  switch (state) {
    case DsqlStatementState::pending: return "pending";
    case DsqlStatementState::running: return "running";
    case DsqlStatementState::succeeded: return "succeeded";
    case DsqlStatementState::failed: return "failed";
    case DsqlStatementState::cancelled: return "cancelled";
    case DsqlStatementState::not_run: return "notRun";
  }
  return "pending";
}

std::string_view name(DsqlCommitStatus status) {
  switch (status) {
    case DsqlCommitStatus::committed: return "committed";
    case DsqlCommitStatus::rolled_back: return "rolledBack";
    case DsqlCommitStatus::unknown: return "unknown";
  }
  // A value outside the enum claims neither a commit nor a rollback.
  return "unknown";
}

// Writes `"key":` with a comma before every key but the first of an object.
class ObjectWriter {
 public:
  // The braces are tied to the writer's lifetime, so the enclosing scope decides where the object
  // ends. One that gets no keys gives {}.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }
  // A copy would write a second closing brace when destroyed.
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Returns the buffer so that the value can be written straight after the colon. Exactly one
  // value must follow before the next key: key("a"), 1, key("b"), 2 gives {"a":1,"b":2}.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_string(out_, name);
    out_.push_back(':');
    return out_;
  }

 private:
  // Borrowed: the string must outlive the writer, whose destructor still appends to it.
  std::string& out_;
  bool first_ = true;
};

void write(std::string& out, std::string_view text) { append_string(out, text); }
void write(std::string& out, const std::string& text) { append_string(out, text); }
// A bare string literal would pick this overload and come out as true, because pointer to bool is
// a standard conversion and string_view a user-defined one. That is why the "type" tags below are
// wrapped in std::string_view.
void write(std::string& out, bool value) { out.append(value ? "true" : "false"); }
void write(std::string& out, double value) { append_double(out, value); }
void write(std::string& out, std::int32_t value) { out.append(std::to_string(value)); }
void write(std::string& out, std::uint16_t value) { out.append(std::to_string(value)); }
void write(std::string& out, std::uint64_t value) { out.append(std::to_string(value)); }
// Copied in without quoting or checking, so the text must already be one complete JSON value; an
// empty text would leave its key without a value.
void write(std::string& out, const RawJson& json) { out.append(json.text); }
void write(std::string& out, DsqlStatementState state) { append_string(out, name(state)); }
void write(std::string& out, DsqlCommitStatus status) { append_string(out, name(status)); }

// Declared ahead of the templates, whose inner write() calls find functions of an unnamed
// namespace by ordinary lookup from where the template is defined. A new struct that is written
// through a vector or an optional needs its declaration here.
void write(std::string& out, const TableConsumption& value);
void write(std::string& out, const IndexConsumption& value);
void write(std::string& out, const ConsumptionDetails& value);
void write(std::string& out, const ErrorDetails& value);
void write(std::string& out, const SqlStatementOutcome& value);

template <typename T>
void write(std::string& out, const std::vector<T>& values) {
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    write(out, values[i]);
  }
  out.push_back(']');
}

// An absent value keeps its key and is written as null. This template follows the one for vectors,
// so an optional vector resolves; a vector of optionals would not find this overload.
template <typename T>
void write(std::string& out, const std::optional<T>& value) {
  if (value) {
    write(out, *value);
  } else {
    out.append("null");
  }
}

void write(std::string& out, const TableConsumption& value) {
  ObjectWriter o(out);
  write(o.key("capacityUnits"), value.capacity_units);
  write(o.key("readCapacityUnits"), value.read_capacity_units);
  write(o.key("writeCapacityUnits"), value.write_capacity_units);
}

void write(std::string& out, const IndexConsumption& value) {
  ObjectWriter o(out);
  write(o.key("name"), value.name);
  write(o.key("capacityUnits"), value.capacity_units);
}

void write(std::string& out, const ConsumptionDetails& value) {
  ObjectWriter o(out);
  write(o.key("capacityUnits"), value.capacity_units);
  write(o.key("readCapacityUnits"), value.read_capacity_units);
  write(o.key("writeCapacityUnits"), value.write_capacity_units);
  write(o.key("table"), value.table);
  write(o.key("globalSecondaryIndexes"), value.global_secondary_indexes);
  write(o.key("localSecondaryIndexes"), value.local_secondary_indexes);
}

// The keys here are in snake case, unlike the camel case of the neighbouring structs. They are
// part of the output format, so they should not be aligned casually.
void write(std::string& out, const ErrorDetails& value) {
  ObjectWriter o(out);
  write(o.key("error_type"), value.error_type);
  write(o.key("message"), value.message);
  write(o.key("aws_error_type"), value.aws_error_type);
  write(o.key("status_code"), value.status_code);
  std::string& metadata = o.key("metadata");
  // Declared after o and therefore destroyed first, which closes the metadata object before the
  // error object. No further key may go to o while m is alive.
  ObjectWriter m(metadata);
  for (const auto& [key, text] : value.metadata) write(m.key(key), text);
}

void write(std::string& out, const SqlStatementOutcome& value) {
  ObjectWriter o(out);
  write(o.key("commandTag"), value.command_tag);
  write(o.key("kind"), value.kind);
  write(o.key("state"), value.state);
  write(o.key("rowCount"), value.row_count);
  write(o.key("rowsAffected"), value.rows_affected);
  write(o.key("commitStatus"), value.commit_status);
  write(o.key("elapsedMs"), value.elapsed_ms);
}

void write_group(std::string& out, const LogGroup& group) {
  ObjectWriter o(out);
  std::visit(
      [&](const auto& g) {
        using G = std::decay_t<decltype(g)>;
        // For each alternative the branches that do not match are discarded at compile time, which
        // lets a branch name members that the other groups lack.
        if constexpr (std::is_same_v<G, TableGroup>) {
          write(o.key("type"), std::string_view("table"));
          write(o.key("arn"), g.arn);
        } else if constexpr (std::is_same_v<G, SqlGroup>) {
          write(o.key("type"), std::string_view("sql"));
          write(o.key("sourceType"), g.source_type);
          write(o.key("sourceId"), g.source_id);
          write(o.key("tableArn"), g.table_arn);
          write(o.key("tableName"), g.table_name);
          write(o.key("database"), g.database);
          write(o.key("engine"), g.engine);
          write(o.key("schema"), g.schema);
        } else if constexpr (std::is_same_v<G, AuthGroup>) {
          write(o.key("type"), std::string_view("auth"));
          write(o.key("profile"), g.profile);
        } else if constexpr (std::is_same_v<G, ConfigGroup>) {
          write(o.key("type"), std::string_view("config"));
        } else {
          // Takes whatever has no branch above, so a newly added group would compile and be tagged
          // as system until it gets its own branch.
          write(o.key("type"), std::string_view("system"));
        }
      },
      group);
}

// Works like write_group(): the tag comes first, then the fields of the alternative held. Fields
// that are unset optionals still appear, as null.
void write_details(std::string& out, const OperationDetails& details) {
  ObjectWriter o(out);
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, TableOperation>) {
          write(o.key("type"), std::string_view("tableOperation"));
          write(o.key("itemsCount"), d.items_count);
          write(o.key("scannedCount"), d.scanned_count);
          write(o.key("consumedCapacity"), d.consumed_capacity);
          write(o.key("lastEvaluatedKey"), d.last_evaluated_key);
          write(o.key("indexName"), d.index_name);
          write(o.key("filterExpression"), d.filter_expression);
          write(o.key("params"), d.params);
          write(o.key("error"), d.error);
        } else if constexpr (std::is_same_v<D, SqlOperation>) {
          write(o.key("type"), std::string_view("sqlOperation"));
          write(o.key("sql"), d.sql);
          write(o.key("rowCount"), d.row_count);
          write(o.key("truncated"), d.truncated);
          write(o.key("limit"), d.limit);
          write(o.key("columns"), d.columns);
          write(o.key("artifactFormat"), d.artifact_format);
          write(o.key("elapsedMs"), d.elapsed_ms);
          write(o.key("error"), d.error);
          write(o.key("statements"), d.statements);
        } else if constexpr (std::is_same_v<D, AuthOperation>) {
          write(o.key("type"), std::string_view("authOperation"));
          write(o.key("profileName"), d.profile_name);
          write(o.key("action"), d.action);
          write(o.key("status"), d.status);
          write(o.key("error"), d.error);
        } else if constexpr (std::is_same_v<D, ConfigOperation>) {
          write(o.key("type"), std::string_view("configOperation"));
          write(o.key("action"), d.action);
          write(o.key("target"), d.target);
          write(o.key("error"), d.error);
        } else {
          // A new alternative that has action and error members would also compile here and be
          // tagged as a systemOperation.
          write(o.key("type"), std::string_view("systemOperation"));
          write(o.key("action"), d.action);
          write(o.key("error"), d.error);
        }
      },
      details);
}

}  // namespace

std::string to_json(const BackendLogEntry& entry) {
  std::string out;
  {
    // The block ends before the return so that the closing brace is in the string by the time it
    // is returned.
    ObjectWriter o(out);
    {
      // Needs its own block: the timestamp's brace must be written before o starts the "level"
      // key.
      ObjectWriter t(o.key("timestamp"));
      write(t.key("secs_since_epoch"), entry.timestamp.secs_since_epoch);
      // The cast selects the 64-bit overload outright; a 32-bit unsigned value, for one, has no
      // overload of its own and would be ambiguous between the numeric ones.
      write(t.key("nanos_since_epoch"), static_cast<std::uint64_t>(entry.timestamp.nanos_since_epoch));
    }
    write(o.key("level"), name(entry.level));
    write_group(o.key("group"), entry.group);
    write(o.key("operationType"), name(entry.operation_type));
    write(o.key("requestId"), entry.request_id);
    write(o.key("durationMs"), entry.duration_ms);
    write_details(o.key("details"), entry.details);
  }
  return out;
}

}  // namespace corvabel_protocol::logs
