// The DSQL operations of request runs: run session, fields, statement
// bodies and failures.

#include "corvabel/wexl/dsql/dsql.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <platform/async/join_handle.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/select.hpp>
#include <platform/async/timeout.hpp>

#include <corvabel/dsql/catalog/sql.hpp>
#include <corvabel/dsql/session/cancel.hpp>
#include <corvabel/dsql/session/read.hpp>

namespace corvabel::wexl::dsql {

namespace async = platform::async;
namespace json = platform::json;
namespace value = core::wexl::value;
namespace sw = corvabel::dsql::session::wexl;
namespace dw = corvabel::dsql::wexl;
namespace catalog = corvabel::dsql::catalog;
using core::wexl::OperationKind;
using core::wexl::control::ExecutionSuccess;
using core::wexl::control::OperationControl;
using core::wexl::control::Termination;
using core::wexl::control::TerminationReason;
using corvabel::dsql::Param;
using corvabel::dsql::ParamType;
using value::Value;

using Executed = std::expected<ExecutionSuccess, aws_executor::ExecutionFailure>;

// ---- Fields ---------------------------------------------------------------------

std::string_view kind_label(OperationKind kind) noexcept {
  // The labels are string literals, so the returned view stays valid for the whole program and Op
  // can hold it across suspensions. A kind outside the six cases gives an empty view.
  switch (kind) {
    case OperationKind::dsql_query:
      return "Query";
    case OperationKind::dsql_transaction:
      return "Transaction";
    case OperationKind::dsql_list_schemas:
      return "ListSchemas";
    case OperationKind::dsql_list_tables:
      return "ListTables";
    case OperationKind::dsql_describe_table:
      return "DescribeTable";
    case OperationKind::dsql_wait_for_job:
      return "WaitForJob";
    default:
      return {};
  }
}

// Keeps three cases apart: a missing key gives an empty optional, a string gives its text, and a
// value of another type is refused instead of being taken as missing.
std::expected<std::optional<std::string>, Diagnostic> optional_string(const Map& fields, std::string_view key) {
  auto found = fields.find(key);
  if (found == fields.end()) return std::optional<std::string>();
  if (const std::string* text = found->second.if_string()) return std::optional<std::string>(*text);
  return std::unexpected(
      Diagnostic("WEXL_TYPE_MISMATCH", fmt::format("{} must be a string", key)).with_field(std::string(key)));
}

// The key is what gets looked up and named in the message, while field_path is what the diagnostic
// points at. For the third statement of a transaction these are "sql" and "statements[2].sql". An
// empty string counts as present and passes.
std::expected<std::string, Diagnostic> required_string(const Map& fields, std::string_view key,
                                                       std::string_view field_path) {
  auto text = optional_string(fields, key);
  if (!text) {
    // optional_string knows only the bare key, so its refusal is reused with the field replaced by
    // the full path.
    Diagnostic refusal = std::move(text.error());
    refusal.field = std::string(field_path);
    return std::unexpected(std::move(refusal));
  }
  if (!*text) {
    return std::unexpected(
        Diagnostic("WEXL_MISSING_FIELD", fmt::format("{} is required", key)).with_field(std::string(field_path)));
  }
  // The first star opens the expected, the second the optional. Both were checked above.
  return std::move(**text);
}

// A missing flag means false, which Op::policy later turns into a single attempt.
std::expected<bool, Diagnostic> flag(const Map& fields) {
  auto found = fields.find("retryOnConflict");
  if (found == fields.end()) return false;
  if (const bool* b = found->second.if_bool()) return *b;
  return std::unexpected(
      Diagnostic("WEXL_TYPE_MISMATCH", "retryOnConflict must be a boolean").with_field("retryOnConflict"));
}

namespace {

// An absent maxRows and a maxRows of 0 stay different: the first gives an empty optional, the
// second a cap of zero.
std::expected<std::optional<std::uint64_t>, Diagnostic> max_rows(const Map& fields) {
  auto found = fields.find("maxRows");
  if (found == fields.end()) return std::optional<std::uint64_t>();
  const std::optional<std::int64_t> n = value::as_i64(found->second);
  // The sign has to be checked before the cast to unsigned. Otherwise -1 would turn into
  // 18446744073709551615 and act as a huge cap.
  if (!n || *n < 0) {
    return std::unexpected(
        Diagnostic("WEXL_TYPE_MISMATCH", "maxRows must be a non-negative integer").with_field("maxRows"));
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*n));
}

// The path goes along to the binder so that its diagnostics can be placed inside a statement, for
// example under "statements[1].parameters". A missing key gives an empty optional, which stays
// distinct from a list that was given but holds nothing.
std::expected<std::optional<std::vector<corvabel::dsql::Param>>, Diagnostic> parameters_of(const Map& fields,
                                                                                           std::string_view path) {
  auto found = fields.find("parameters");
  if (found == fields.end()) return std::optional<std::vector<corvabel::dsql::Param>>();
  auto bound = dw::bind_parameters(found->second, path);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return std::optional<std::vector<corvabel::dsql::Param>>(std::move(*bound));
}

// Reads the elements in order and stops at the first bad one, so a caller gets either the complete
// list or a single diagnostic, not a partial list.
std::expected<std::vector<WexlStatement>, Diagnostic> statements_of(const Map& fields) {
  auto found = fields.find("statements");
  if (found == fields.end()) {
    return std::unexpected(Diagnostic("WEXL_MISSING_FIELD", "statements is required").with_field("statements"));
  }
  const value::List* list = found->second.if_list();
  if (!list) {
    return std::unexpected(
        Diagnostic("WEXL_TYPE_MISMATCH", "statements must be an array of maps").with_field("statements"));
  }
  // An empty list has the right type but no work in it, so it is refused with a schema code and
  // not with a type mismatch.
  if (list->empty()) {
    return std::unexpected(
        Diagnostic("WEXL_SCHEMA", "statements needs at least one statement").with_field("statements"));
  }
  std::vector<WexlStatement> statements;
  for (std::size_t i = 0; i < list->size(); ++i) {
    // Indexes in diagnostics count from zero, as statementIndex and the transaction warnings do:
    // the second statement is "statements[1]".
    const std::string element = fmt::format("statements[{}]", i);
    const Value& item = (*list)[i];
    // A map value can come in two representations, and either is accepted. The pointer refers into
    // the list item, so it is valid only while the operation's fields are alive.
    const Map* map = item.if_map() ? item.if_map() : item.if_native_map();
    if (!map) {
      return std::unexpected(Diagnostic("WEXL_TYPE_MISMATCH", "Each statement must be a map").with_field(element));
    }
    auto sql = required_string(*map, "sql", element + ".sql");
    if (!sql) return std::unexpected(std::move(sql.error()));
    auto params = parameters_of(*map, element + ".parameters");
    if (!params) return std::unexpected(std::move(params.error()));
    statements.push_back(WexlStatement{std::move(*sql), std::move(*params)});
  }
  return statements;
}

}  // namespace

// Turns the loose field map into the typed variant that execute dispatches on. It touches no
// connection, so a malformed operation fails before anything is sent. Fields are checked in the
// order written here and the first refusal is the one returned, so reordering the checks changes
// which error a user sees.
std::expected<DsqlFields, Diagnostic> read_fields(const core::wexl::Operation& operation) {
  const Map& fields = operation.fields;
  switch (operation.kind) {
    case OperationKind::dsql_query: {
      auto sql = required_string(fields, "sql", "sql");
      if (!sql) return std::unexpected(std::move(sql.error()));
      auto params = parameters_of(fields, "parameters");
      if (!params) return std::unexpected(std::move(params.error()));
      auto cap = max_rows(fields);
      if (!cap) return std::unexpected(std::move(cap.error()));
      auto retry = flag(fields);
      if (!retry) return std::unexpected(std::move(retry.error()));
      // One star removes the expected only. The parameters and the cap are still optionals
      // afterwards, so "not given" reaches the statement layer as such.
      return QueryFields{std::move(*sql), std::move(*params), *cap, *retry};
    }
    case OperationKind::dsql_transaction: {
      auto statements = statements_of(fields);
      if (!statements) return std::unexpected(std::move(statements.error()));
      auto cap = max_rows(fields);
      if (!cap) return std::unexpected(std::move(cap.error()));
      auto retry = flag(fields);
      if (!retry) return std::unexpected(std::move(retry.error()));
      return TransactionFields{std::move(*statements), *cap, *retry};
    }
    case OperationKind::dsql_list_schemas:
      return ListSchemasFields{};
    case OperationKind::dsql_list_tables: {
      auto schema = required_string(fields, "schema", "schema");
      if (!schema) return std::unexpected(std::move(schema.error()));
      auto expression = optional_string(fields, "expression");
      if (!expression) return std::unexpected(std::move(expression.error()));
      return ListTablesFields{std::move(*schema), std::move(*expression)};
    }
    case OperationKind::dsql_describe_table: {
      auto schema = optional_string(fields, "schema");
      if (!schema) return std::unexpected(std::move(schema.error()));
      auto table = required_string(fields, "tableName", "tableName");
      if (!table) return std::unexpected(std::move(table.error()));
      // The default applies only when the key is missing. An empty schema string is kept as it is.
      // Listing tables has no such default and requires the schema.
      return DescribeTableFields{schema->value_or("public"), std::move(*table)};
    }
    case OperationKind::dsql_wait_for_job: {
      auto job = required_string(fields, "jobId", "jobId");
      if (!job) return std::unexpected(std::move(job.error()));
      // Left empty when the field is missing, because the default comes from the handler settings,
      // which are not available here. wait_for_job fills it in.
      std::optional<std::chrono::nanoseconds> interval;
      if (auto found = fields.find("pollIntervalMs"); found != fields.end()) {
        const std::optional<std::int64_t> n = value::as_i64(found->second);
        // Zero is refused as well as negatives, since the wait loop sleeps for this long between
        // reads and a zero pause would have it read the job again and again without a rest.
        if (!n || *n < 1) {
          return std::unexpected(Diagnostic("WEXL_TYPE_MISMATCH", "pollIntervalMs must be an integer of at least 1")
                                     .with_field("pollIntervalMs"));
        }
        // The value is widened to nanoseconds on assignment: 250 becomes 250,000,000 ns.
        interval = std::chrono::milliseconds(*n);
      }
      return WaitForJobFields{std::move(*job), interval};
    }
    default:
      break;
  }
  // Reached for any kind without a case above. These are the kinds for which kind_label has no
  // label either.
  return std::unexpected(Diagnostic("WEXL_UNSUPPORTED_OPERATION",
                                    fmt::format("{} is not an Aurora DSQL operation", core::wexl::to_string(operation.kind))));
}

// ---- Failures ---------------------------------------------------------------------

namespace {

// Looks for a code of two capitals and three digits in parentheses and returns it without them. In
// "x (OC000)" the opening parenthesis is at index 2 and the closing one at 8, so the result is the
// five characters from index 3, "OC000". Only the first match counts. Other parenthesised text is
// skipped.
std::optional<std::string> first_code_group(std::string_view text) {
  // The pattern is seven characters long, so the bound keeps text[i + 6] inside the view. A text
  // shorter than seven characters never enters the loop. Writing it as a sum avoids the unsigned
  // wrap that size() - 7 would have on short texts.
  for (std::size_t i = 0; i + 7 <= text.size(); ++i) {
    if (text[i] != '(' || text[i + 6] != ')') continue;
    const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (upper(text[i + 1]) && upper(text[i + 2]) && digit(text[i + 3]) && digit(text[i + 4]) && digit(text[i + 5])) {
      return std::string(text.substr(i + 1, 5));
    }
  }
  return std::nullopt;
}

// Unknown leaves the switch and shares the final return with any value that matches no enumerator,
// so the text is never empty.
std::string_view commit_status_text(CommitStatus status) {
  switch (status) {
    case CommitStatus::Committed:
      return "committed";
    case CommitStatus::RolledBack:
      return "rolled-back";
    case CommitStatus::Unknown:
      break;
  }
  return "unknown";
}

json::Value optional_json(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }
// The row position, statement index and attempt count may have different integer types. Converting
// them here gives the JSON value one unsigned type for all of them.
template <class N>
json::Value optional_number(const std::optional<N>& n) {
  return n ? json::Value(static_cast<unsigned long long>(*n)) : json::Value();
}

}  // namespace

// For a conflict the code comes from the error's own flag, without reading any text. For the four
// kinds below it has to be found in the server's message or detail, and may be missing. The
// remaining kinds give no code even if their text would contain one.
std::optional<std::string> dsql_code(const DsqlError& error) {
  using Kind = DsqlError::Kind;
  switch (error.kind()) {
    case Kind::Conflict:
      return std::string(error.is_oc001() ? "OC001" : "OC000");
    case Kind::Authentication:
    case Kind::Limit:
    case Kind::Database:
    case Kind::UnknownOutcome: {
      const corvabel::dsql::DbError* record = error.db_error();
      if (!record) return std::nullopt;
      // The message is searched before the detail, so when both carry a code the one in the
      // message is reported.
      if (auto code = first_code_group(record->message)) return code;
      if (record->detail) return first_code_group(*record->detail);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Builds the same details object for failures, terminations and successful statements. The error
// may be null: then the server's fields hold empty values and only the run information is filled
// in. Keys up to attempts are added in every case, so a reader can rely on finding them.
json::Value error_details(const DsqlError* error, const DsqlFailureInfo& info) {
  const corvabel::dsql::DbError* record = error ? error->db_error() : nullptr;
  std::optional<std::string> code = error ? dsql_code(*error) : std::nullopt;
  json::Object details;
  // An empty code is treated like a missing one, so readers need to test for one form only.
  details.add("sqlState", record && !record->code.empty() ? json::Value(record->code) : json::Value());
  details.add("dsqlCode", optional_json(code));
  details.add("detail", record ? optional_json(record->detail) : json::Value());
  details.add("hint", record ? optional_json(record->hint) : json::Value());
  details.add("position", record ? optional_number(record->position) : json::Value());
  details.add("statementIndex", optional_number(info.statement_index));
  details.add("attempts", optional_number(info.attempts));
  // Unlike the keys above, commitStatus and transactionEndedAt are left out when not known. A
  // missing commitStatus therefore differs from "unknown", which says that a commit may or may not
  // have happened.
  if (info.commit_status) details.add("commitStatus", std::string(commit_status_text(*info.commit_status)));
  if (info.transaction_ended_at) {
    details.add("transactionEndedAt", static_cast<unsigned long long>(*info.transaction_ended_at));
  }
  return json::Value(std::move(details));
}

// Joins two views of one error: the AWS record with profile, region and cluster for logging and
// display, and the details object with the DSQL specifics. The failure's code is WEXL_AWS whatever
// the kind of the error.
ExecutionError dsql_failure(const DsqlError& error, std::string_view label, const DsqlTarget& target,
                            const DsqlFailureInfo& info) {
  aws_tracing::AwsError record =
      corvabel::dsql::to_aws_error(error, label, target.profile, target.region, target.cluster_arn);
  // Copied, not moved, because the record itself is moved into the result on the next line and
  // must keep its own message.
  std::string message = record.user_message;
  return ExecutionError{"WEXL_AWS", std::move(message), std::move(record), error_details(&error, info)};
}

// The failure is stamped with the instant the termination happened, not with the time of this
// call. The two can differ by the whole cancel and grace wait in guard. Any reason other than an
// expired deadline is reported as a cancellation.
aws_executor::ExecutionFailure terminated(const Termination& termination, std::optional<json::Value> details) {
  const bool deadline = termination.reason == TerminationReason::deadline_expired;
  ExecutionError error{deadline ? "WEXL_TIMEOUT" : "WEXL_CANCELLED",
                       deadline ? "The deadline expired." : "Execution was cancelled.", std::nullopt,
                       std::move(details)};
  return aws_executor::ExecutionFailure::at_instant(std::move(error), termination.at);
}

// A failed job is not a failed statement: the read succeeded and the row says the job went wrong.
// The text is wrapped in an internal error so that the usual conversion fills the record, and the
// classification is then overwritten below.
ExecutionError job_failure(const dw::JobWaitResult& result, std::string_view label, const DsqlTarget& target) {
  const DsqlError error = DsqlError::internal(result.failure_message());
  aws_tracing::AwsError record =
      corvabel::dsql::to_aws_error(error, label, target.profile, target.region, target.cluster_arn);
  // The job's own end, not a fault of the client: nothing to retry.
  record.failure_kind = aws_tracing::AwsFailureKind::service;
  record.retryable = false;
  json::Object details;
  details.add("jobId", result.job_id);
  details.add("jobState", result.state);
  details.add("objectName", optional_json(result.object_name));
  details.add("details", optional_json(result.details));
  details.add("elapsedMs", static_cast<long long>(result.elapsed_ms()));
  std::string message = record.user_message;
  return ExecutionError{"WEXL_AWS", std::move(message), std::move(record), json::Value(std::move(details))};
}

// Works from the finished ExecutionError, whose DSQL kind is no longer at hand, so only the code
// can be used for classification. WEXL_CANCELLED becomes cancelled and every other code,
// WEXL_TIMEOUT included, becomes unknown.
aws_tracing::AwsError dsql_ledger_error(const ExecutionError& failure, OperationKind kind, const DsqlTarget& target) {
  aws_tracing::AwsError record;
  record.message = failure.message;
  record.user_message = failure.message;
  record.service = aws_tracing::AwsService::dsql;
  record.operation = std::string(kind_label(kind));
  record.profile = target.profile;
  record.region = target.region;
  record.resource = target.cluster_arn;
  record.aws_error_code = failure.code;
  record.failure_kind =
      failure.code == "WEXL_CANCELLED" ? aws_tracing::AwsFailureKind::cancelled : aws_tracing::AwsFailureKind::unknown;
  return record;
}

// ---- Network settings -----------------------------------------------------------

namespace {

// Adapts the stored settings to the interface of the execution layer, adding the readable names of
// route and TLS level next to the raw settings. A lookup that yields nothing becomes an empty
// optional without a reason.
class StoredNetworks final : public execution::DsqlNetworkSettings {
 public:
  explicit StoredNetworks(dw::DsqlNetworkSettings settings) : settings_(std::move(settings)) {}
  [[nodiscard]] std::optional<execution::DsqlClusterNetwork> network_for(std::string_view cluster_arn) const override {
    auto read = settings_.network_for(cluster_arn);
    if (!read) return std::nullopt;
    execution::DsqlClusterNetwork network;
    // The enum value is used directly as index into the name table. Enumerators and names must
    // keep the same order and number, or a wrong name or an out-of-range read results. The same
    // holds for the TLS level.
    network.route = std::string(protocol::dsql::kDsqlRouteKindNames[static_cast<std::size_t>(read->route)]);
    network.tls_level = std::string(protocol::dsql::kDsqlTlsLevelNames[static_cast<std::size_t>(read->tls_level)]);
    // Moved last, after both names have been derived from it.
    network.settings = std::move(*read);
    return network;
  }

 private:
  dw::DsqlNetworkSettings settings_;
};

}  // namespace

std::shared_ptr<const execution::DsqlNetworkSettings> network_source(dw::DsqlNetworkSettings settings) {
  return std::make_shared<StoredNetworks>(std::move(settings));
}

// ---- Bodies ---------------------------------------------------------------------

namespace {

// Returns true when the full pause went by and false when the operation ended during it. The
// control is taken by value, so the coroutine frame holds its own copy while it sleeps.
async::Task<bool> pause_for_retry(OperationControl control, std::chrono::nanoseconds pause) {
  auto sleeping = control.sleep(std::chrono::duration_cast<async::Duration>(pause));
  auto slept = co_await std::move(sleeping);
  co_return slept.has_value();
}

// Waits on a handle it does not own. When the race in guard drops this task, the handle stays in
// guard's frame and can be waited on again, by cancel_and_wait and by the last grace wait. The
// handle must outlive the task.
template <class T>
async::Task<std::expected<T, async::Error>> join_of(async::JoinHandle<T>* handle) {
  co_return co_await *handle;
}

// Outcome of guarded work. NotStarted has a termination and no result. Finished has a result and
// no termination. Terminated may have a result too, if the work came back in time, and lacks a
// termination when the work's task itself failed to join.
template <class T>
struct Guarded {
  enum class State : std::uint8_t { Finished, Terminated, NotStarted } state = State::NotStarted;
  std::optional<T> result;
  std::optional<Termination> termination;
};

// The context of one operation. Target and control are references to execute's arguments, and the
// member coroutines use this object while suspended, so it has to stay alive until they have been
// awaited. execute keeps it in its own frame for that.
struct Op {
  corvabel::dsql::PhysicalConnectionPtr connection;
  std::string_view label;
  const DsqlTarget& target;
  const OperationControl& control;
  DsqlHandlerSettings settings;
  // Taken when execute begins, so elapsed times include opening the connection and all retries.
  std::chrono::steady_clock::time_point started;

  // Races the work against the end of the operation: the work is looked at
  // first; when the end wins the server is asked to cancel the statement and
  // the work is given `cancel_wait` to end with the session kept; otherwise
  // the connection is aborted and the work gets the grace period to come
  // back.
  template <class T>
  async::Task<Guarded<T>> guard(async::Task<T> work) const {
    Guarded<T> guarded;
    // An operation that has already ended must not send anything. The state stays NotStarted,
    // which lets callers report the termination without raising doubts about a commit.
    if (auto open = control.checkpoint(); !open) {
      guarded.termination = open.error();
      co_return guarded;
    }
    // The work runs as a task of its own, so losing the race below drops only the wait for it. It
    // goes on running and can still be cancelled in an orderly way.
    async::JoinHandle<T> handle = async::spawn(std::move(work));
    auto race = async::select(join_of(&handle), control.cancelled());
    auto picked = co_await std::move(race);
    if (picked.index() == 0) {
      auto& joined = std::get<0>(picked);
      if (joined) guarded.result = std::move(*joined);
      // The work may come back at the very moment the operation ends, or because its retry pause
      // was cut short. Asking the control again marks such a run as Terminated while keeping its
      // result.
      guarded.termination = control.termination();
      guarded.state = guarded.termination ? Guarded<T>::State::Terminated : Guarded<T>::State::Finished;
      // The join failed although nothing ended the operation. Result and termination both stay
      // empty, and callers report that pair as work that ended unexpectedly.
      if (!joined && !guarded.termination) guarded.state = Guarded<T>::State::Terminated;
      co_return guarded;
    }
    guarded.termination = std::get<1>(picked);
    guarded.state = Guarded<T>::State::Terminated;
    auto cancelling = corvabel::dsql::session::cancel_and_wait(connection, handle, settings.cancel_wait);
    auto answered = co_await std::move(cancelling);
    // Two layers: the outer one says whether the work came back within cancel_wait, the inner one
    // whether its task could be joined. Only an unanswered wait goes on to the abort below.
    if (answered) {
      if (*answered) guarded.result = std::move(**answered);
      // The session stays; a transaction the cancel left failed can only end
      // in a rollback, which later operations on this key should not inherit.
      if (connection->transaction_status() == corvabel::dsql::TransactionStatus::Failed) {
        // The rollback gets its own time limit so that a silent server cannot hold up the end of
        // the operation. If it runs out, the session is given up.
        auto rolling = async::timeout(std::chrono::duration_cast<async::Duration>(settings.cancel_grace),
                                      sw::end_failed_transaction(*connection));
        if (!co_await std::move(rolling)) connection->abort();
      }
      co_return guarded;
    }
    // The abort comes before the second wait because it is what lets work stuck on the connection
    // come back. With a cancel_wait of 2 s and a cancel_grace of 1 s, ending the operation takes
    // up to about 3 s on this path. Work still missing after that leaves the result empty.
    connection->abort();
    auto late = co_await async::timeout(
        std::chrono::duration_cast<async::Duration>(settings.cancel_grace), join_of(&handle));
    if (late && *late) guarded.result = std::move(**late);
    co_return guarded;
  }

  // The initialiser is positional, so this order has to follow the member order of
  // DsqlFailureInfo.
  [[nodiscard]] DsqlFailureInfo run_info(const sw::OperationError& error) const {
    return DsqlFailureInfo{error.statement_index, error.transaction_ended_at, error.attempts, error.commit_status};
  }

  // Turns the guarded run into the operation's answer. What the work reports outranks the
  // termination: a report that arrived after a cancel is still a success, unless an aborted
  // connection took an open transaction with it. The slot is read only on the path with a report.
  async::Task<Executed> statements_outcome(Guarded<sw::AttemptResult> guarded, std::shared_ptr<sw::CollectorSlot> slot) const {
    using State = Guarded<sw::AttemptResult>::State;
    if (guarded.state == State::NotStarted) co_return std::unexpected(terminated(*guarded.termination, std::nullopt));
    if (!guarded.result || (!*guarded.result && guarded.state == State::Terminated && !guarded.termination)) {
      if (!guarded.termination) {
        co_return std::unexpected(aws_executor::ExecutionFailure::now(
            ExecutionError{"WEXL_AWS", "The DSQL work ended unexpectedly.", std::nullopt, std::nullopt}));
      }
      // Statements may have reached the server, but no answer came back. Whether a commit went
      // through cannot be told, and the details have to say so instead of leaving the key out.
      DsqlFailureInfo info;
      info.commit_status = CommitStatus::Unknown;
      co_return std::unexpected(terminated(*guarded.termination, error_details(nullptr, info)));
    }
    sw::AttemptResult& result = *guarded.result;
    if (!result) {
      const sw::OperationError& error = result.error();
      std::vector<std::string> warnings = transaction_warnings(error.transaction_ended_at, false);
      if (guarded.state == State::Terminated) {
        DsqlFailureInfo info = run_info(error);
        // The text had opened a block that the aborted connection lost.
        if (!info.commit_status && error.inside_block &&
            (connection->is_closed() || connection->transaction_status() == corvabel::dsql::TransactionStatus::Idle)) {
          info.commit_status = CommitStatus::RolledBack;
        }
        // The code says timeout or cancellation, while the details still carry what the server
        // answered, such as its SQL state.
        auto failure = terminated(*guarded.termination, error_details(&error.error, info));
        failure.warnings = std::move(warnings);
        co_return std::unexpected(std::move(failure));
      }
      auto failure =
          aws_executor::ExecutionFailure::now(dsql_failure(error.error, label, target, run_info(error)));
      failure.warnings = std::move(warnings);
      co_return std::unexpected(std::move(failure));
    }
    sw::OperationReport& report = *result;
    // An aborted connection lost whatever the text left open: that is no
    // success whose warning asks a later operation to COMMIT.
    if (guarded.state == State::Terminated && report.transaction_open && connection->is_closed()) {
      DsqlFailureInfo info;
      info.attempts = report.attempts;
      info.commit_status = CommitStatus::RolledBack;
      co_return std::unexpected(terminated(*guarded.termination, error_details(nullptr, info)));
    }
    // Taken only now that the work has ended, since the attempts fill the collector through the
    // same shared slot.
    dw::StatementCollector collector = slot->take();
    auto entries = collector.statements(report.outcomes);
    if (!entries) {
      const DsqlError decode = DsqlError::from_decode_error(entries.error());
      // The SQL has already run when decoding fails, and may be committed. The details carry
      // attempts and commit status so that nobody repeats the statements in the belief that
      // nothing happened.
      DsqlFailureInfo info;
      info.attempts = report.attempts;
      info.commit_status = report.commit_status;
      info.transaction_ended_at = report.transaction_ended_at;
      co_return std::unexpected(aws_executor::ExecutionFailure::now(dsql_failure(decode, label, target, info)));
    }
    ExecutionSuccess success;
    success.result = dw::statements_result(std::move(*entries), report.attempts,
                                           std::chrono::steady_clock::now() - started);
    success.warnings = transaction_warnings(report.transaction_ended_at, report.transaction_open);
    DsqlFailureInfo info;
    info.attempts = report.attempts;
    info.commit_status = report.commit_status;
    info.transaction_ended_at = report.transaction_ended_at;
    // A success carries the same details shape as a failure, built without an error, so attempts
    // and commit status are found under the same keys.
    success.json = error_details(nullptr, info);
    co_return success;
  }

  // The two warnings are independent and can appear together, for instance when a statement
  // commits the operation's transaction and later SQL opens a new one. The index counts from zero.
  static std::vector<std::string> transaction_warnings(std::optional<std::size_t> ended, bool open) {
    std::vector<std::string> warnings;
    if (ended) {
      warnings.push_back(fmt::format(
          "WEXL_DSQL_TRANSACTION_ENDED: statements[{}] ended this operation's transaction with its own COMMIT or "
          "ROLLBACK. Anything after that ran outside the transaction. Check which changes were kept.",
          *ended));
    }
    if (open) {
      warnings.emplace_back(
          "WEXL_DSQL_TRANSACTION_OPEN: The SQL left a transaction open on this run's connection, so its changes are "
          "not committed yet. A later operation on the same connection must COMMIT them; otherwise they are rolled "
          "back when the run ends.");
    }
    return warnings;
  }

  // Without the retry flag only the attempt limit changes. One attempt means the first conflict is
  // returned to the caller.
  [[nodiscard]] ConflictRetryPolicy policy(bool retry) const {
    ConflictRetryPolicy p = settings.retry;
    if (!retry) p.max_attempts = 1;
    return p;
  }

  // Runs one SQL text, with conflict retries if asked for. The slot is shared by the attempts,
  // which fill it, and statements_outcome, which reads it after the last one.
  async::Task<Executed> query(QueryFields fields) const {
    auto slot = std::make_shared<sw::CollectorSlot>();
    sw::StartAttempt start = [connection = connection, sql = std::move(fields.sql),
                              params = std::move(fields.parameters), cap = fields.max_rows, slot] {
      // The captures are passed on and not moved out, because a retry calls this closure again and
      // needs the same SQL and parameters.
      return sw::query_attempt(connection, sql, params, cap, slot);
    };
    sw::ConflictSleep sleep = [control = control](std::chrono::nanoseconds d) { return pause_for_retry(control, d); };
    // The guard surrounds the whole retry loop and not a single attempt, so the deadline covers
    // the pauses and all attempts together.
    auto guarding = guard(sw::retry_on_conflict_with(policy(fields.retry), std::move(sleep), std::move(start)));
    Guarded<sw::AttemptResult> guarded = co_await std::move(guarding);
    auto outcome = statements_outcome(std::move(guarded), slot);
    co_return co_await std::move(outcome);
  }

  // ---- Catalogue and job reads ----

  static async::Task<std::expected<catalog::CatalogRows, corvabel::dsql::StatementError>> read_on(
      corvabel::dsql::PhysicalConnectionPtr on, std::string sql, std::optional<std::vector<Param>> params) {
    // The coroutine's by-value parameters keep connection and SQL in its own frame, so the read
    // does not depend on the caller's variables while guard waits for it or cancels it.
    auto reading = corvabel::dsql::session::read_rows(*on, std::move(sql), std::move(params));
    co_return co_await std::move(reading);
  }

  // One catalogue read under the operation's cancellation and deadline; a
  // late answer after a termination is dropped.
  async::Task<std::expected<catalog::CatalogRows, aws_executor::ExecutionFailure>> rows(
      std::string_view sql, std::optional<std::vector<Param>> params) const {
    using State = Guarded<std::expected<catalog::CatalogRows, corvabel::dsql::StatementError>>::State;
    auto guarding = guard(read_on(connection, std::string(sql), std::move(params)));
    auto guarded = co_await std::move(guarding);
    // Only a read that finished without a termination counts. Dropping a late answer loses nothing
    // here, since these reads change no data, whereas statements_outcome has to keep it.
    if (guarded.state == State::Finished && guarded.result) {
      if (*guarded.result) co_return std::move(**guarded.result);
      co_return std::unexpected(aws_executor::ExecutionFailure::now(
          dsql_failure(guarded.result->error().error, label, target, DsqlFailureInfo{})));
    }
    if (guarded.termination) co_return std::unexpected(terminated(*guarded.termination, std::nullopt));
    co_return std::unexpected(aws_executor::ExecutionFailure::now(
        ExecutionError{"WEXL_AWS", "The DSQL work ended unexpectedly.", std::nullopt, std::nullopt}));
  }

  [[nodiscard]] aws_executor::ExecutionFailure failure_of(const DsqlError& error) const {
    return aws_executor::ExecutionFailure::now(dsql_failure(error, label, target, DsqlFailureInfo{}));
  }

  static Executed succeeded(Value result) {
    ExecutionSuccess success;
    success.result = std::move(result);
    return success;
  }

  async::Task<Executed> list_schemas() const {
    auto reading = rows(catalog::sql::schemas, std::nullopt);
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // Failures of the read already come as an ExecutionFailure and pass through unchanged. Rows
    // that cannot be parsed give a DSQL error, which still has to be wrapped with label and
    // target.
    auto schemas = catalog::parse_schemas(*read);
    if (!schemas) co_return std::unexpected(failure_of(schemas.error()));
    co_return succeeded(dw::schemas_result(*schemas));
  }

  async::Task<Executed> list_tables(ListTablesFields fields) const {
    // The pattern is the user's own LIKE pattern, bound as a parameter.
    std::vector<Param> params{Param{std::move(fields.schema), ParamType::Unknown}};
    if (fields.expression) params.push_back(Param{std::move(*fields.expression), ParamType::Unknown});
    // The SQL variant must match the number of bound parameters: one for the schema alone, two
    // with the pattern. The size has to be read here, before the vector is moved into the read.
    const std::string_view sql = dw::list_tables_sql(params.size() == 2);
    auto reading = rows(sql, std::move(params));
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto tables = dw::parse_table_list(*read);
    if (!tables) co_return std::unexpected(failure_of(tables.error()));
    co_return succeeded(dw::tables_result(*tables));
  }

  async::Task<Executed> describe_table(DescribeTableFields fields) const {
    // The fields are copied, not moved, because the not-found errors below still name schema and
    // table.
    const std::vector<Param> params{Param{fields.schema, ParamType::Unknown},
                                    Param{fields.table_name, ParamType::Unknown}};
    catalog::DescribeRows described;
    // Pairs each query with the member that receives its rows. The relation must stay first, since
    // its emptiness ends the loop before the other four queries are sent.
    const std::array<std::pair<std::string_view, catalog::CatalogRows*>, 5> reads{{
        {catalog::sql::relation, &described.relation},
        {catalog::sql::columns, &described.columns},
        {catalog::sql::constraints, &described.constraints},
        {catalog::sql::constraint_columns, &described.constraint_columns},
        {catalog::sql::indexes, &described.indexes},
    }};
    for (const auto& [sql, into] : reads) {
      // Each query gets a guard of its own, so a cancel or deadline between two reads stops the
      // next one from being sent. The parameters are copied for each read.
      auto reading = rows(sql, params);
      auto read = co_await std::move(reading);
      if (!read) co_return std::unexpected(std::move(read.error()));
      *into = std::move(*read);
      // No relation: nothing more is asked.
      if (into == &described.relation && described.relation.empty()) {
        co_return std::unexpected(failure_of(dw::not_found(fields.schema, fields.table_name)));
      }
    }
    auto description = catalog::parse_table_description(described);
    if (!description) co_return std::unexpected(failure_of(description.error()));
    // The parser can also find that there is no table to describe. That is reported in the same
    // way as an empty relation result.
    if (!*description) co_return std::unexpected(failure_of(dw::not_found(fields.schema, fields.table_name)));
    co_return succeeded(dw::table_result(**description));
  }

  // The row may be null when the job was never seen, and name and details then stay empty. The
  // elapsed time is measured at this call, from the start of the operation.
  [[nodiscard]] dw::JobWaitResult job_result(const std::string& job_id, std::string state,
                                             const catalog::JobStatus* row) const {
    dw::JobWaitResult result;
    result.job_id = job_id;
    result.state = std::move(state);
    if (row) {
      result.object_name = row->object_name;
      result.details = row->details;
    }
    result.elapsed = std::chrono::steady_clock::now() - started;
    return result;
  }

  [[nodiscard]] ExecutionError job_failed(const dw::JobWaitResult& result) const {
    return job_failure(result, label, target);
  }

  // Reads the job's row until it leaves the running states; between reads
  // the pause is the control's sleep, which ends the operation on a cancel
  // or deadline without touching the idle connection. No limit of its own.
  async::Task<Executed> wait_for_job(WaitForJobFields fields) const {
    const auto interval = fields.poll_interval.value_or(settings.default_poll_interval);
    const std::vector<Param> params{Param{fields.job_id, ParamType::Unknown}};
    // The last pending row. Once the job has left the view its row can no longer be read, and this
    // copy is what the index check and the final result work from.
    std::optional<catalog::JobStatus> last_seen;
    for (;;) {
      auto reading = rows(catalog::sql::job, params);
      auto read = co_await std::move(reading);
      if (!read) co_return std::unexpected(std::move(read.error()));
      auto jobs = catalog::parse_jobs(*read);
      if (!jobs) co_return std::unexpected(failure_of(jobs.error()));
      std::optional<catalog::JobStatus> row;
      // An empty read leaves the row empty, and job_outcome gets that as its input. If there are
      // several rows, only the first is used.
      if (!jobs->empty()) row = std::move(jobs->front());
      const catalog::JobOutcome outcome = catalog::job_outcome(row);
      switch (outcome.tag) {
        case catalog::JobOutcomeTag::Pending: {
          last_seen = std::move(row);
          auto pausing = control.sleep(std::chrono::duration_cast<async::Duration>(interval));
          auto paused = co_await std::move(pausing);
          // The error of the sleep is the termination itself, so the connection needs no cancel
          // here: no statement is under way during the pause.
          if (!paused) co_return std::unexpected(terminated(paused.error(), std::nullopt));
          // Goes on with the surrounding loop, as the switch itself has no use for a continue.
          continue;
        }
        // This case and the next two dereference the row, so they rely on job_outcome giving these
        // tags only when there is one.
        case catalog::JobOutcomeTag::Completed:
          co_return succeeded(job_result(fields.job_id, "completed", &*row).to_value());
        case catalog::JobOutcomeTag::Failed:
          co_return std::unexpected(
              aws_executor::ExecutionFailure::now(job_failed(job_result(fields.job_id, "failed", &*row))));
        // A state that is not recognised ends the wait as a failure, with the state's own text as
        // jobState, instead of being polled for ever.
        case catalog::JobOutcomeTag::Unknown:
          co_return std::unexpected(
              aws_executor::ExecutionFailure::now(job_failed(job_result(fields.job_id, outcome.unknown, &*row))));
        case catalog::JobOutcomeTag::NotFound:
          // Leaves only the switch. The code below returns on every path, so the loop does not run
          // again.
          break;
      }
      // The job left the view: for an index job, whether its index is usable.
      std::optional<bool> valid;
      // Without a pending row from an earlier read there is nothing to derive an index from, and
      // the check is skipped. The validity then stays empty, which differs from an index found to
      // be invalid.
      if (last_seen) {
        if (auto check = dw::index_validity_query(*last_seen)) {
          auto checking = rows(check->sql, std::move(check->params));
          auto checked = co_await std::move(checking);
          if (!checked) co_return std::unexpected(std::move(checked.error()));
          auto validity = catalog::parse_index_validity(*checked);
          if (!validity) co_return std::unexpected(failure_of(validity.error()));
          if (*validity) valid = (*validity)->is_valid;
        }
      }
      // The outcome is a success with state "unknown". A job seen pending twice and then gone
      // keeps the object name and details of its second row. A job missing on the first read has
      // neither.
      dw::JobWaitResult result = job_result(fields.job_id, "unknown", last_seen ? &*last_seen : nullptr);
      result.index_valid = valid;
      co_return succeeded(result.to_value());
    }
  }

  // Differs from query only in the attempt. Each attempt receives the complete statement list, so
  // a retry after a conflict starts again from the first statement.
  async::Task<Executed> transaction(TransactionFields fields) const {
    auto slot = std::make_shared<sw::CollectorSlot>();
    sw::StartAttempt start = [connection = connection, statements = std::move(fields.statements),
                              cap = fields.max_rows, slot] {
      return sw::transaction_attempt(connection, statements, cap, slot);
    };
    sw::ConflictSleep sleep = [control = control](std::chrono::nanoseconds d) { return pause_for_retry(control, d); };
    auto guarding = guard(sw::retry_on_conflict_with(policy(fields.retry), std::move(sleep), std::move(start)));
    Guarded<sw::AttemptResult> guarded = co_await std::move(guarding);
    auto outcome = statements_outcome(std::move(guarded), slot);
    co_return co_await std::move(outcome);
  }
};

// Passes the diagnostic's field path on as details, for example field with "statements[1].sql".
// Without a path there are no details at all.
aws_executor::ExecutionFailure field_failure(const Diagnostic& diagnostic) {
  std::optional<json::Value> details;
  if (diagnostic.field) details = json::Value(json::Object{{"field", json::Value(*diagnostic.field)}});
  return aws_executor::ExecutionFailure::now(
      ExecutionError{diagnostic.code, diagnostic.message, std::nullopt, std::move(details)});
}

// Labelled "Connect" and not with the operation's own label, so the record shows that the failure
// came before any statement.
aws_executor::ExecutionFailure connect_failure(const DsqlError& error, const DsqlTarget& target) {
  return aws_executor::ExecutionFailure::now(dsql_failure(error, "Connect", target, DsqlFailureInfo{}));
}

}  // namespace

// ---- Run session -----------------------------------------------------------------

std::unique_ptr<aws_executor::DsqlRunSession> DsqlWexlHandler::begin_run() const {
  // Each run gets its own session object and with it its own connections. Only the factory and the
  // settings come from the handler.
  return std::make_unique<DsqlWexlRun>(factory_, settings_);
}

// Aborts whatever close did not take, as a destructor cannot wait for anything. The abort is
// explicit because the connections are shared pointers, and dropping the map's copy need not end
// them. After close the map is empty and nothing happens.
DsqlWexlRun::~DsqlWexlRun() {
  for (auto& [key, connection] : connections_) connection->abort();
}

async::Task<void> DsqlWexlRun::close() {
  // The connections are taken out before being aborted. The clear is needed because a moved-from
  // map is not guaranteed to be empty, and a second close or the destructor must not find them
  // again.
  auto taken = std::move(connections_);
  connections_.clear();
  for (auto& [key, connection] : taken) connection->abort();
  co_return;
}

// Checks the fields, finds or opens the connection for the target's key, and then hands the typed
// fields to the matching Op method. Operations with the same key share one session in a run, which
// is how a transaction left open by one can be committed by a later one.
async::Task<Executed> DsqlWexlRun::execute(const core::wexl::Operation& operation, const DsqlTarget& target,
                                           const execution::DsqlClusterNetwork& network,
                                           platform::aws::ClientConfig config, const OperationControl& control) {
  const auto started = std::chrono::steady_clock::now();
  auto fields = read_fields(operation);
  if (!fields) co_return std::unexpected(field_failure(fields.error()));
  const std::string_view label = kind_label(operation.kind);

  const aws_executor::connection::DsqlConnectionKey key = target.connection_key();
  corvabel::dsql::PhysicalConnectionPtr connection;
  if (auto found = connections_.find(key); found != connections_.end()) {
    // A closed connection is not replaced by a new one: an earlier operation may have left a
    // transaction open on it, and carrying on in a fresh session would hide that loss. The entry
    // stays in the map, so later operations with this key fail in the same way.
    if (found->second->is_closed()) {
      co_return std::unexpected(
          connect_failure(DsqlError::session_closed(std::string(kClosedConnection)), target));
    }
    connection = found->second;
  } else {
    protocol::dsql::DsqlClusterNetwork settings = network.settings;
    // The settings are copied because the network is const here. Settings without a cluster of
    // their own take the target's.
    if (settings.cluster_arn.empty()) settings.cluster_arn = target.cluster_arn;
    const dw::DsqlConnectRequest request{target.cluster_arn, target.database_role, settings, config};
    auto connector = factory_->connector(request);
    if (!connector) co_return std::unexpected(connect_failure(connector.error(), target));
    auto pending = (*connector)->connect();
    if (auto open = control.checkpoint(); !open) co_return std::unexpected(terminated(open.error(), std::nullopt));
    auto racing = control.run(std::move(pending));
    auto connected = co_await std::move(racing);
    // Two layers again: the outer error is the end of the operation during the connect, the inner
    // one a refusal by the connector or server.
    if (!connected) co_return std::unexpected(terminated(connected.error(), std::nullopt));
    if (!*connected) co_return std::unexpected(connect_failure(connected->error(), target));
    connection = std::move(**connected);
    // Stored only after the connect has succeeded, so a failed attempt leaves no entry and the
    // next operation with this key can try again.
    connections_.emplace(key, connection);
  }

  const Op op{connection, label, target, control, settings_, started};
  if (auto* query = std::get_if<QueryFields>(&*fields)) {
    auto running = op.query(std::move(*query));
    co_return co_await std::move(running);
  }
  if (auto* transaction = std::get_if<TransactionFields>(&*fields)) {
    auto running = op.transaction(std::move(*transaction));
    co_return co_await std::move(running);
  }
  if (std::holds_alternative<ListSchemasFields>(*fields)) {
    auto running = op.list_schemas();
    co_return co_await std::move(running);
  }
  if (auto* list = std::get_if<ListTablesFields>(&*fields)) {
    auto running = op.list_tables(std::move(*list));
    co_return co_await std::move(running);
  }
  if (auto* describe = std::get_if<DescribeTableFields>(&*fields)) {
    auto running = op.describe_table(std::move(*describe));
    co_return co_await std::move(running);
  }
  // Wait-for-job is the one alternative left at this point. A new field type needs a branch above,
  // or std::get throws here.
  auto running = op.wait_for_job(std::move(std::get<WaitForJobFields>(*fields)));
  co_return co_await std::move(running);
}

}  // namespace corvabel::wexl::dsql
