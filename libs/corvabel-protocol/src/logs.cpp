/*
 * Serialises one BackendLogEntry into a JSON string; there is no reader here. The exported to_json
 * opens the object and sends its fields through w.key, which hands back the writer, to a write
 * overload chosen by the field's type. Optionals and vectors are templates that recurse into the
 * overload for their element, while the group and details variants become objects tagged by a
 * "type" key. All helpers append to the same string through one Writer, so the order of calls is
 * the order of the text.
 */
#include "corvabel/protocol/logs.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

#include "platform/json/writer.hpp"

namespace corvabel::protocol::logs {
namespace {

using platform::json::Writer;

// With no default case, a compiler can warn when an enumerator is added without a name. The return
// after the switch is reached by a value that matches no case, which is then logged as "info".
std::string_view name(LogLevel level) {
  switch (level) {
    case LogLevel::info:
      return "info";
    case LogLevel::warning:
      return "warning";
    case LogLevel::error:
      return "error";
    case LogLevel::debug:
      return "debug";
  }
  return "info";
}

// The texts are camelCase where the enumerator has several words: batch_write becomes
// "batchWrite". A value that matches no case falls back to "query".
std::string_view name(OperationType type) {
  switch (type) {
    case OperationType::query:
      return "query";
    case OperationType::scan:
      return "scan";
    case OperationType::update:
      return "update";
    // The enumerator ends in an underscore because delete is a C++ keyword; the text does not
    // carry it.
    case OperationType::delete_:
      return "delete";
    case OperationType::put:
      return "put";
    case OperationType::batch_write:
      return "batchWrite";
    case OperationType::sql_query:
      return "sqlQuery";
    case OperationType::sso_login:
      return "ssoLogin";
    case OperationType::sso_refresh:
      return "ssoRefresh";
    case OperationType::profile_update:
      return "profileUpdate";
    case OperationType::config_update:
      return "configUpdate";
    case OperationType::app_start:
      return "appStart";
    case OperationType::app_update:
      return "appUpdate";
  }
  return "query";
}

std::string_view name(DsqlStatementState state) {
  switch (state) {
    case DsqlStatementState::pending:
      return "pending";
    case DsqlStatementState::running:
      return "running";
    case DsqlStatementState::succeeded:
      return "succeeded";
    case DsqlStatementState::failed:
      return "failed";
    case DsqlStatementState::cancelled:
      return "cancelled";
    case DsqlStatementState::not_run:
      return "notRun";
  }
  // A value that matches no case is reported as if the statement had not started.
  return "pending";
}

std::string_view name(DsqlCommitStatus status) {
  switch (status) {
    case DsqlCommitStatus::committed:
      return "committed";
    case DsqlCommitStatus::rolled_back:
      return "rolledBack";
    case DsqlCommitStatus::unknown:
      return "unknown";
  }
  // An unmatched value gives the same text as the enumerator unknown, so a reader cannot tell the
  // two apart.
  return "unknown";
}

// The log view has always received doubles as fmt writes them ("100000.0",
// "0.0001", "1e+16"); the JSON library's shortest form picks exponents by
// length instead ("1e+05", "1e-04"), so doubles keep this form.
void write(Writer& w, double value) {
  // JSON has no spelling for NaN or infinity, so both become null.
  if (!std::isfinite(value)) {
    w.null();
    return;
  }
  std::string text = fmt::format("{}", value);
  // fmt drops the fraction of a whole number: 3.0 formats as "3" and becomes "3.0" here, while
  // "0.5" and "1e+16" already hold a '.' or an 'e' and stay as they are.
  if (text.find_first_of(".eE") == std::string::npos) text.append(".0");
  w.number_text(text);
}

void write(Writer& w, std::string_view text) { w.string(text); }
void write(Writer& w, const std::string& text) { w.string(text); }
// A bare string literal would land here, because pointer to bool is a standard conversion and
// beats the user-defined one to std::string_view. That is why the "type" tags below are wrapped in
// std::string_view; without it they would come out as true.
void write(Writer& w, bool value) { w.boolean(value); }
// The integer overloads cover just these widths. An argument of another type, such as unsigned
// int, converts equally well to several of them and does not compile, so it needs a cast at the
// call.
void write(Writer& w, std::int32_t value) { w.integer(value); }
void write(Writer& w, std::uint16_t value) { w.unsigned_integer(value); }
void write(Writer& w, std::uint64_t value) { w.unsigned_integer(value); }
// The producer's text goes in as it is: a placeholder keeps the writer's
// separators right, then gives way to the text.
void write(Writer& w, const RawJson& json) {
  // After a key the output ends in, say, "x":null; the four letters are cut off and the text
  // {"a":1} is appended, giving "x":{"a":1}. The text has to be one complete JSON value, as it is
  // not parsed on the way.
  w.null();
  std::string& out = w.output();
  // Depends on the writer having put exactly the characters null at the end of its output, with
  // nothing after them.
  out.resize(out.size() - std::string_view("null").size());
  out.append(json.text);
}
void write(Writer& w, DsqlStatementState state) { w.string(name(state)); }
void write(Writer& w, DsqlCommitStatus status) { w.string(name(status)); }

// These declarations must stay above the two templates. A template finds such functions either
// where it is defined or through the namespace of the argument's type, and that second search does
// not look inside an unnamed namespace.
void write(Writer& w, const TableConsumption& value);
void write(Writer& w, const IndexConsumption& value);
void write(Writer& w, const ConsumptionDetails& value);
void write(Writer& w, const ErrorDetails& value);
void write(Writer& w, const SqlStatementOutcome& value);

// An empty vector is written as [], not null. The element type needs a write overload declared
// above this point.
template <typename T>
void write(Writer& w, const std::vector<T>& values) {
  w.begin_array();
  for (const T& value : values) write(w, value);
  w.end_array();
}

// An empty optional still yields a value: the caller has already written the key, so null must
// follow it. Standing after the vector template lets an optional vector resolve too.
template <typename T>
void write(Writer& w, const std::optional<T>& value) {
  if (value) {
    write(w, *value);
  } else {
    w.null();
  }
}

void write(Writer& w, const TableConsumption& value) {
  w.begin_object();
  write(w.key("capacityUnits"), value.capacity_units);
  write(w.key("readCapacityUnits"), value.read_capacity_units);
  write(w.key("writeCapacityUnits"), value.write_capacity_units);
  w.end_object();
}

void write(Writer& w, const IndexConsumption& value) {
  w.begin_object();
  write(w.key("name"), value.name);
  write(w.key("capacityUnits"), value.capacity_units);
  w.end_object();
}

void write(Writer& w, const ConsumptionDetails& value) {
  w.begin_object();
  write(w.key("capacityUnits"), value.capacity_units);
  write(w.key("readCapacityUnits"), value.read_capacity_units);
  write(w.key("writeCapacityUnits"), value.write_capacity_units);
  write(w.key("table"), value.table);
  write(w.key("globalSecondaryIndexes"), value.global_secondary_indexes);
  write(w.key("localSecondaryIndexes"), value.local_secondary_indexes);
  w.end_object();
}

// The keys of this object are snake_case, apart from the single-word ones, unlike the camelCase
// used for the operation fields around it. Aligning them would change what readers receive.
void write(Writer& w, const ErrorDetails& value) {
  w.begin_object();
  write(w.key("error_type"), value.error_type);
  write(w.key("message"), value.message);
  write(w.key("aws_error_type"), value.aws_error_type);
  write(w.key("status_code"), value.status_code);
  // The metadata object is written even when there are no entries, as {}. Entries follow the
  // container's own iteration order.
  w.key("metadata").begin_object();
  for (const auto& [key, text] : value.metadata) write(w.key(key), text);
  w.end_object();
  w.end_object();
}

void write(Writer& w, const SqlStatementOutcome& value) {
  w.begin_object();
  write(w.key("commandTag"), value.command_tag);
  write(w.key("kind"), value.kind);
  write(w.key("state"), value.state);
  write(w.key("rowCount"), value.row_count);
  write(w.key("rowsAffected"), value.rows_affected);
  write(w.key("commitStatus"), value.commit_status);
  write(w.key("elapsedMs"), value.elapsed_ms);
  w.end_object();
}

// Flattens the active alternative into one object whose "type" comes first and tells the reader
// which keys follow. The braces are written outside the visit, so a branch adds nothing but
// members.
void write_group(Writer& w, const LogGroup& group) {
  w.begin_object();
  std::visit(
      [&](const auto& g) {
        using G = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<G, TableGroup>) {
          write(w.key("type"), std::string_view("table"));
          write(w.key("arn"), g.arn);
        } else if constexpr (std::is_same_v<G, SqlGroup>) {
          write(w.key("type"), std::string_view("sql"));
          write(w.key("sourceType"), g.source_type);
          write(w.key("sourceId"), g.source_id);
          write(w.key("tableArn"), g.table_arn);
          write(w.key("tableName"), g.table_name);
          write(w.key("database"), g.database);
          write(w.key("engine"), g.engine);
          write(w.key("schema"), g.schema);
        } else if constexpr (std::is_same_v<G, AuthGroup>) {
          write(w.key("type"), std::string_view("auth"));
          write(w.key("profile"), g.profile);
        } else if constexpr (std::is_same_v<G, ConfigGroup>) {
          write(w.key("type"), std::string_view("config"));
        } else {
          // Any alternative not named above ends up here, so a type added to LogGroup would be
          // tagged "system" until it gets its own branch.
          write(w.key("type"), std::string_view("system"));
        }
      },
      group);
  w.end_object();
}

// Same tagging scheme as write_group, with the longer tags "tableOperation", "sqlOperation" and so
// on. The branches are resolved at compile time, so each one may use fields that the other
// alternatives lack.
void write_details(Writer& w, const OperationDetails& details) {
  w.begin_object();
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, TableOperation>) {
          write(w.key("type"), std::string_view("tableOperation"));
          write(w.key("itemsCount"), d.items_count);
          write(w.key("scannedCount"), d.scanned_count);
          write(w.key("consumedCapacity"), d.consumed_capacity);
          write(w.key("lastEvaluatedKey"), d.last_evaluated_key);
          write(w.key("indexName"), d.index_name);
          write(w.key("filterExpression"), d.filter_expression);
          write(w.key("params"), d.params);
          write(w.key("error"), d.error);
        } else if constexpr (std::is_same_v<D, SqlOperation>) {
          write(w.key("type"), std::string_view("sqlOperation"));
          write(w.key("sql"), d.sql);
          write(w.key("rowCount"), d.row_count);
          write(w.key("truncated"), d.truncated);
          write(w.key("limit"), d.limit);
          write(w.key("columns"), d.columns);
          write(w.key("artifactFormat"), d.artifact_format);
          write(w.key("elapsedMs"), d.elapsed_ms);
          write(w.key("error"), d.error);
          write(w.key("statements"), d.statements);
        } else if constexpr (std::is_same_v<D, AuthOperation>) {
          write(w.key("type"), std::string_view("authOperation"));
          write(w.key("profileName"), d.profile_name);
          write(w.key("action"), d.action);
          write(w.key("status"), d.status);
          write(w.key("error"), d.error);
        } else if constexpr (std::is_same_v<D, ConfigOperation>) {
          write(w.key("type"), std::string_view("configOperation"));
          write(w.key("action"), d.action);
          write(w.key("target"), d.target);
          write(w.key("error"), d.error);
        } else {
          // The remaining alternative must have action and error members, or this branch does not
          // compile.
          write(w.key("type"), std::string_view("systemOperation"));
          write(w.key("action"), d.action);
          write(w.key("error"), d.error);
        }
      },
      details);
  w.end_object();
}

}  // namespace

std::string to_json(const BackendLogEntry& entry) {
  std::string out;
  // The writer appends to out, so out is declared first and outlives it.
  Writer w(out);
  w.begin_object();
  w.key("timestamp").begin_object();
  write(w.key("secs_since_epoch"), entry.timestamp.secs_since_epoch);
  // The cast selects the std::uint64_t overload whatever integer type the field has.
  write(w.key("nanos_since_epoch"), static_cast<std::uint64_t>(entry.timestamp.nanos_since_epoch));
  w.end_object();
  // LogLevel and OperationType have no write overload of their own, so they are turned into text
  // here before the call.
  write(w.key("level"), name(entry.level));
  write_group(w.key("group"), entry.group);
  write(w.key("operationType"), name(entry.operation_type));
  write(w.key("requestId"), entry.request_id);
  write(w.key("durationMs"), entry.duration_ms);
  write_details(w.key("details"), entry.details);
  w.end_object();
  return out;
}

}  // namespace corvabel::protocol::logs
