/*
 * Runs Athena queries against catalogued tables and remembers them by execution id. A start builds
 * a client for the profile, checks the request against the stored table, wraps a plain SELECT in a
 * row limit, submits it and registers the run. Status, stop and result requests go through
 * coroutines that open a ledger record before sending and close it from the reply. The manager
 * keeps runs, tab bindings and materialization guards behind separate async mutexes; the methods
 * here finish with one lock before taking another. Helpers redact S3 paths and map error positions
 * in wrapped SQL back to the user's text.
 */
#include "corvabel_lib/service/athena_query_service.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include <corvabel/athena/athena_metadata_repository.hpp>
#include <corvabel/aws_auth/local_endpoint.hpp>
#include <corvabel/aws_tracing/sdk_failure.hpp>
#include <platform/async/runtime.hpp>
#include <platform/base/rfc3339.hpp>

#include "corvabel_lib/service/aws_profile_service.hpp"
#include "corvabel_lib/service/dynamo_table_service.hpp"
#include "corvabel_lib/store/db_access.hpp"

namespace corvabel_lib::service::athena_query_service {

namespace athena_query_detail {

namespace async = platform::async;
namespace aws = platform::aws::athena;
namespace ledger = aws_call_ledger;
namespace json = platform::json;
using corvabel::aws_tracing::AwsError;
using corvabel::aws_tracing::AwsService;

// Stands in for the STS answer when the endpoint is local. It is still compared with the table's
// account id at start, so a table queried this way has to be stored under this same id.
constexpr std::string_view kLocalAccountId = "000000000000";

// ---- Text helpers ----

// The byte length of the Unicode white-space character at `pos`; 0 when the
// character there is not white space (or does not decode).
std::size_t white_space_length_at(std::string_view text, std::size_t pos) {
  // Reads through unsigned char, because a plain char may be signed and bytes from 0x80 up would
  // then fail the range tests below. The caller must pass a `pos` inside the text.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return (lead >= 0x09 && lead <= 0x0D) || lead == 0x20 ? 1 : 0;
  std::size_t length = 0;
  std::uint32_t cp = 0;
  // The lead byte gives the length and the top bits of the code point. For the no-break space,
  // bytes C2 A0, the lead leaves 2 and the loop below makes (2 << 6) | 0x20 = 0xA0, so the result
  // is 2.
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else {
    // Continuation bytes land here too, so a position in the middle of a character reads as no
    // white space. The backward search and the URI scan, which both move byte by byte, rely on
    // that.
    return 0;  // no white space lies beyond the three-byte range
  }
  // A character cut off by the end of the text must not be read past that end.
  if (pos + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  const bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                     cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? length : 0;
}

// The byte length of the Unicode white-space character that ends at `end`; 0 when none does.
std::size_t white_space_length_before(std::string_view text, std::size_t end) {
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    // The length has to match exactly: for " a" the two-byte try finds a blank of length 1 at its
    // start, which does not reach `end` and so does not count.
    if (white_space_length_at(text, end - length) == length) return length;
  }
  return 0;
}

// Returns a view into the caller's buffer, not a copy. positions_in_written_sql subtracts data
// pointers to find how much was cut from the front, so this has to stay a view; for an all-blank
// text it is empty and points at the end.
std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = white_space_length_at(text, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = text.size();
  // Stopping at `start` keeps the two ends from crossing when the whole text is blank.
  while (end > start) {
    const std::size_t n = white_space_length_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(start, end - start);
}

// Narrower than white_space_length_at: vertical tab and the non-ASCII spaces are not blanks here,
// so first_significant_sql_index stops at them as at other text.
bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Digits and the underscore belong to a word, so that order_id or order2 is read as one name and
// not as the keyword ORDER.
bool is_word_char(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// Folds A to Z by arithmetic, so the result does not depend on the process locale. The size test
// comes first because std::equal is given no end for `b`.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Where the scan of one SQL text stands.
enum class SqlLexState { normal, single_quoted, double_quoted, backtick_quoted, line_comment, block_comment };

// Steps over one character of `sql` at `i` in `state`; returns the index of
// the next character to look at. In the normal state the caller looks at the
// character first; this only enters quotes and comments.
std::size_t sql_lex_step(std::string_view sql, std::size_t i, SqlLexState& state) {
  const char c = sql[i];
  // At the last character there is no next one; the zero stands for it, so a quote that ends the
  // text closes normally instead of looking doubled.
  const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
  switch (state) {
    case SqlLexState::normal:
      if (c == '\'') state = SqlLexState::single_quoted;
      if (c == '"') state = SqlLexState::double_quoted;
      if (c == '`') state = SqlLexState::backtick_quoted;
      if (c == '-' && next == '-') {
        state = SqlLexState::line_comment;
        return i + 2;
      }
      if (c == '/' && next == '*') {
        state = SqlLexState::block_comment;
        return i + 2;
      }
      return i + 1;
    case SqlLexState::single_quoted:
    case SqlLexState::double_quoted: {
      const char quote = state == SqlLexState::single_quoted ? '\'' : '"';
      if (c != quote) return i + 1;
      // In 'it''s' the quote at index 3 is followed by another, so the scan jumps to index 5 and
      // stays inside; the quote at index 6 then ends the string.
      if (next == quote) return i + 2;  // a doubled quote stays inside
      state = SqlLexState::normal;
      return i + 1;
    }
    case SqlLexState::backtick_quoted:
      // No test for doubling is needed: a doubled backtick closes the name and the next step opens
      // it again, which leaves the scan in the same state.
      if (c == '`') state = SqlLexState::normal;
      return i + 1;
    case SqlLexState::line_comment:
      if (c == '\n' || c == '\r') state = SqlLexState::normal;
      return i + 1;
    case SqlLexState::block_comment:
      // The first closing mark ends the comment, whatever was opened inside it, so block comments
      // do not nest.
      if (c == '*' && next == '/') {
        state = SqlLexState::normal;
        return i + 2;
      }
      return i + 1;
  }
  return i + 1;
}

// True when the statement has ORDER BY outside every parenthesis, string,
// quoted name and comment.
bool has_top_level_order_by(std::string_view sql) {
  SqlLexState state = SqlLexState::normal;
  // Open parentheses at this point. ORDER BY counts only at depth 0, so the one in "OVER (ORDER BY
  // x)" or in a subquery is passed over.
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < sql.size()) {
    if (state != SqlLexState::normal) {
      i = sql_lex_step(sql, i, state);
      continue;
    }
    const char c = sql[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // A stray closing parenthesis must not take the unsigned depth below zero, where it would
      // wrap to a huge value and hide a later ORDER BY.
      if (depth > 0) --depth;
    } else if (is_word_char(c)) {
      // Takes the whole word at once, so "border" is compared as a whole and its tail is never
      // mistaken for the keyword.
      std::size_t end = i;
      while (end < sql.size() && is_word_char(sql[end])) ++end;
      if (depth == 0 && equals_ignoring_ascii_case(sql.substr(i, end - i), "order")) {
        const auto rest = first_significant_sql_index(sql.substr(end));
        if (rest) {
          const std::size_t by = end + *rest;
          std::size_t by_end = by;
          while (by_end < sql.size() && is_word_char(sql[by_end])) ++by_end;
          if (equals_ignoring_ascii_case(sql.substr(by, by_end - by), "by")) return true;
        }
      }
      // Jumping to the end of the word bypasses the lexer, which is sound because word characters
      // open neither quotes nor comments.
      i = end;
      continue;
    }
    i = sql_lex_step(sql, i, state);
  }
  return false;
}

// ---- Ledger calls ----

// What a pending request needs of its client, copied so that the request
// does not depend on the client object staying alive.
struct ClientParts {
  host::AppHandle app;
  std::string profile;
  std::string region;
  ledger::AwsCallScope scope;
  std::shared_ptr<const aws::AthenaClient> client;

  // The string views are copied into owned strings, since the context is moved into the ledger
  // while the caller's text may go away.
  [[nodiscard]] ledger::AwsCallContext call_context(std::string_view operation, std::string_view resource) const {
    return ledger::AwsCallContext(std::string(operation), AwsService::athena)
        .with_scope(scope)
        .with_profile(profile)
        .with_region(region)
        .with_resource(std::string(resource));
  }

  // Carries the same operation, profile, region and resource as the ledger context, so the mapped
  // error names the same call as the record it closes.
  [[nodiscard]] AwsErrorContext error_context(std::string_view operation, std::string_view resource) const {
    AwsErrorContext context;
    context.operation = std::string(operation);
    context.service = AwsService::athena;
    context.profile = profile;
    context.region = region;
    context.resource = std::string(resource);
    return context;
  }
};

// Copies each field, sharing the Athena client through its shared_ptr. The coroutines below take
// the result by value, so it lives in their own frames across the wait.
ClientParts parts_of(const AthenaSdkQueryClient& client) {
  return ClientParts{client.app, client.profile, client.region, client.scope, client.client};
}

// Recording never blocks a query: when the ledger refuses, its error is dropped and the empty
// result makes the later closing steps skip the ledger.
std::optional<ledger::AwsCallRun> open_record(const host::AppHandle& app, ledger::AwsCallContext context) {
  auto started = ledger::start_aws_call(app, std::move(context));
  if (!started) return std::nullopt;  // sent all the same, unrecorded
  return std::move(*started);
}

// Closes the record as failed; the caller's text is the error's user message.
std::string failed_call(const host::AppHandle& app, ledger::CancelUnfinishedCall& guard, const AwsErrorContext& context,
                        const platform::aws::CallFailure& failure) {
  AwsError error = corvabel::aws_tracing::map_aws_sdk_error(context, failure);
  // Copied out before the error is moved into the ledger on the next line. The caller gets this
  // text even when no record was opened.
  std::string message = error.user_message;
  // take() removes the record from the guard, so it is closed once, here. A ledger failure while
  // closing is ignored; the AWS error is the one that matters to the caller.
  if (auto started = guard.take()) (void)ledger::fail_aws_call(app, std::move(*started), std::move(error));
  return message;
}

// Means that the AWS call itself succeeded. The callers close the record this way before they
// check the reply for required fields, so a reply without an id is a recorded success and still an
// error to the caller.
void succeeded_call(const host::AppHandle& app, ledger::CancelUnfinishedCall& guard, json::Object summary) {
  if (auto started = guard.take()) {
    (void)ledger::finish_aws_call(app, std::move(*started), json::Value(std::move(summary)));
  }
}

// Keeps the key in the summary with a null, so that a reader can tell an absent value from an
// empty text.
json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

template <class T>
json::Value number_or_null(const std::optional<T>& number) {
  return number ? json::Value(*number) : json::Value(nullptr);
}

json::Object query_id_summary(const std::string& id) {
  json::Object summary;
  summary.add("queryExecutionId", id);
  return summary;
}

// Submits start.submitted_sql, which may carry the row-limit wrapper, while start.sql only
// supplies the logged length. The parameters are taken by value because the coroutine needs them
// after the caller's frame has moved on.
async::Task<std::expected<std::string, std::string>> start_query(ClientParts parts, AthenaValidatedStart start) {
  const AwsErrorContext error_context = parts.error_context("StartQueryExecution", start.table_id);
  // Built before the fields of `start` are moved into the request below; afterwards the workgroup
  // and the output location would be gone. The SQL and the location are not recorded, just the
  // SQL's length in bytes and whether a location was given.
  json::Object request_summary;
  request_summary.add("catalogName", start.catalog_name);
  request_summary.add("databaseName", start.database_name);
  request_summary.add("tableId", start.table_id);
  request_summary.add("workgroup", text_or_null(start.workgroup));
  request_summary.add("hasOutputLocation", start.output_location.has_value());
  request_summary.add("sqlLength", static_cast<std::uint64_t>(start.sql.size()));
  auto context = parts.call_context("StartQueryExecution", start.table_id)
                     .with_request_summary(json::Value(std::move(request_summary)));

  aws::StartQueryExecutionRequest request;
  request.query_string = std::move(start.submitted_sql);
  request.query_execution_context = aws::QueryExecutionContext{start.database_name, start.catalog_name};
  request.work_group = std::move(start.workgroup);
  // Passed through unchanged: Athena uses this token to recognise a repeated start, so the same
  // request sent twice does not run twice.
  request.client_request_token = std::move(start.client_request_token);
  // Without a location no result configuration is sent at all, which leaves the choice to the
  // workgroup's settings.
  if (start.output_location) {
    aws::ResultConfiguration results;
    results.output_location = std::move(start.output_location);
    request.result_configuration = std::move(results);
  }

  // The record is opened before the request goes out, and the guard holds it across the wait. Each
  // outcome below has to take it out of the guard through failed_call or succeeded_call.
  ledger::CancelUnfinishedCall guard(parts.app, open_record(parts.app, std::move(context)));
  auto asking = parts.client->start_query_execution(std::move(request));
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(failed_call(parts.app, guard, error_context, reply.error()));
  json::Object summary;
  summary.add("queryExecutionId", text_or_null(reply->query_execution_id));
  succeeded_call(parts.app, guard, std::move(summary));
  // Checked after the record is closed: the request was answered, but without an id the run could
  // be neither polled nor registered.
  if (!reply->query_execution_id) co_return std::unexpected(std::string("Athena did not return a query execution id"));
  co_return std::move(*reply->query_execution_id);
}

// Reads the state of one query. It returns a plain snapshot and leaves the manager's cache alone,
// so caching a finished state is a separate step.
async::Task<std::expected<AthenaQueryExecutionSnapshot, std::string>> get_query_execution(ClientParts parts,
                                                                                          std::string id) {
  const AwsErrorContext error_context = parts.error_context("GetQueryExecution", id);
  auto context = parts.call_context("GetQueryExecution", id).with_request_summary(json::Value(query_id_summary(id)));
  aws::GetQueryExecutionRequest request;
  request.query_execution_id = id;
  ledger::CancelUnfinishedCall guard(parts.app, open_record(parts.app, std::move(context)));
  auto asking = parts.client->get_query_execution(std::move(request));
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(failed_call(parts.app, guard, error_context, reply.error()));
  std::optional<AthenaQueryExecutionSnapshot> snapshot;
  // The requested id serves as the fallback when the reply does not repeat it, so a snapshot has
  // an id in either case.
  if (reply->query_execution) snapshot = execution_snapshot_from_aws(*reply->query_execution, id);
  json::Object summary = query_id_summary(id);
  summary.add("athenaState", text_or_null(snapshot ? snapshot->athena_state : std::nullopt));
  summary.add("bytesScanned", number_or_null(snapshot ? snapshot->bytes_scanned : std::nullopt));
  summary.add("statementType", text_or_null(snapshot ? snapshot->statement_type : std::nullopt));
  succeeded_call(parts.app, guard, std::move(summary));
  // A reply without an execution is an error for the caller, although the ledger already holds the
  // call as finished with null fields.
  if (!snapshot) co_return std::unexpected(std::string("Athena did not return query execution metadata"));
  co_return std::move(*snapshot);
}

// Success means that Athena accepted the request. The query's final state still has to be read
// with get_query_execution.
async::Task<std::expected<std::monostate, std::string>> stop_query(ClientParts parts, std::string id) {
  const AwsErrorContext error_context = parts.error_context("StopQueryExecution", id);
  auto context = parts.call_context("StopQueryExecution", id).with_request_summary(json::Value(query_id_summary(id)));
  aws::StopQueryExecutionRequest request;
  request.query_execution_id = id;
  ledger::CancelUnfinishedCall guard(parts.app, open_record(parts.app, std::move(context)));
  auto asking = parts.client->stop_query_execution(std::move(request));
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(failed_call(parts.app, guard, error_context, reply.error()));
  json::Object summary;
  summary.add("stopped", true);
  succeeded_call(parts.app, guard, std::move(summary));
  co_return std::monostate{};
}

// Fetches one page; the caller passes the returned token back in for the next one. The failure
// type also carries whether a repeat may help, which the other calls do not report.
async::Task<std::expected<AthenaQueryResultPage, AthenaResultReadFailure>> get_query_results_page(
    ClientParts parts, std::string id, std::optional<std::string> next_token, std::int32_t max_results) {
  const AwsErrorContext error_context = parts.error_context("GetQueryResults", id);
  json::Object request_summary = query_id_summary(id);
  request_summary.add("maxResults", max_results);
  // Records that a token was present, not the token itself.
  request_summary.add("hasNextToken", next_token.has_value());
  auto context =
      parts.call_context("GetQueryResults", id).with_request_summary(json::Value(std::move(request_summary)));
  aws::GetQueryResultsRequest request;
  request.query_execution_id = id;
  request.next_token = std::move(next_token);
  request.max_results = max_results;
  ledger::CancelUnfinishedCall guard(parts.app, open_record(parts.app, std::move(context)));
  auto asking = parts.client->get_query_results(std::move(request));
  auto reply = co_await std::move(asking);
  if (!reply) {
    // Mapped here once more because failed_call gives its own mapped error away to the ledger and
    // returns just the text. Only an explicit true counts as retryable.
    const bool retryable = corvabel::aws_tracing::map_aws_sdk_error(error_context, reply.error()).retryable == true;
    co_return std::unexpected(
        AthenaResultReadFailure(failed_call(parts.app, guard, error_context, reply.error()), retryable));
  }
  json::Object summary;
  summary.add("hasNextToken", reply->next_token.has_value());
  summary.add("updateCount", number_or_null(reply->update_count));
  succeeded_call(parts.app, guard, std::move(summary));
  co_return result_page_from_aws(*reply);
}

// Gives 0 when the times are equal or reversed, since a negative count cast to unsigned would
// become a huge duration. Fractions are cut off: 1.9 ms becomes 1.
std::uint64_t elapsed_ms_between(async::TimePoint from, async::TimePoint to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace athena_query_detail

namespace detail = athena_query_detail;

// ---- Records ----------------------------------------------------------------------------

AthenaQueryExecutionSnapshot execution_snapshot_from_aws(const platform::aws::athena::QueryExecution& execution,
                                                         std::string_view requested_id) {
  // The sections of the reply are optional, and a missing one leaves its fields unset. Callers
  // therefore have to treat an absent state as unknown.
  AthenaQueryExecutionSnapshot snapshot;
  snapshot.query_execution_id = execution.query_execution_id.value_or(std::string(requested_id));
  if (execution.status) {
    snapshot.athena_state = execution.status->state;
    snapshot.state_change_reason = execution.status->state_change_reason;
  }
  if (execution.statistics) snapshot.bytes_scanned = execution.statistics->data_scanned_in_bytes;
  snapshot.statement_type = execution.statement_type;
  if (execution.result_configuration) snapshot.output_location = execution.result_configuration->output_location;
  return snapshot;
}

// Blank labels and names are passed over, but a chosen one is returned untrimmed, as Athena sent
// it. The position counts from zero and the made-up label from one, so an unnamed first column
// becomes column_1.
std::string column_label_from_aws(const platform::aws::athena::ColumnInfo& column, std::size_t position) {
  if (column.label && !detail::trim_white_space(*column.label).empty()) return *column.label;
  if (column.name && !detail::trim_white_space(*column.name).empty()) return *column.name;
  return fmt::format("column_{}", position + 1);
}

// Copies rows as they arrive. Athena puts a row of column names first on the first page of a
// SELECT, and that row is not removed here, so the consumer has to deal with it.
AthenaQueryResultPage result_page_from_aws(const platform::aws::athena::GetQueryResultsResponse& answer) {
  AthenaQueryResultPage page;
  page.update_count = answer.update_count;
  page.next_token = answer.next_token;
  // A reply without a result set still keeps its update count and token, which were copied first.
  if (!answer.result_set) return page;
  const auto& set = *answer.result_set;
  if (set.result_set_metadata && set.result_set_metadata->column_info) {
    const auto& columns = *set.result_set_metadata->column_info;
    for (std::size_t i = 0; i < columns.size(); ++i) page.column_labels.push_back(column_label_from_aws(columns[i], i));
  }
  if (set.rows) {
    for (const auto& row : *set.rows) {
      std::vector<std::optional<std::string>> values;
      if (row.data) {
        // Sized once: a row grown cell by cell keeps room for up to twice its
        // cells, and every row of a result is kept until its file is written.
        values.reserve(row.data->size());
        // A cell without a value stays an empty optional, which keeps SQL NULL apart from an empty
        // string.
        for (const auto& datum : *row.data) values.push_back(datum.var_char_value);
      }
      // Added even when the row had no data, so the number of rows matches the reply.
      page.rows.push_back(std::move(values));
    }
  }
  return page;
}

// Joins the caller's own phase with what Athena reported, keeping both states apart. The
// snapshot's output location is not carried over, and the two free texts are redacted because
// Athena's messages can quote full S3 paths.
AthenaQueryStatus query_status_from_execution(std::string phase, const AthenaQueryExecutionSnapshot& snapshot,
                                              std::uint64_t elapsed_ms, std::optional<std::string> error,
                                              std::optional<AthenaQueryResult> result) {
  AthenaQueryStatus status;
  status.state = std::move(phase);
  status.athena_state = snapshot.athena_state;
  status.query_execution_id = snapshot.query_execution_id;
  status.elapsed_ms = elapsed_ms;
  status.bytes_scanned = snapshot.bytes_scanned;
  status.statement_type = snapshot.statement_type;
  if (snapshot.state_change_reason) status.state_change_reason = redact_s3_uris(*snapshot.state_change_reason);
  if (error) status.error = redact_s3_uris(*error);
  status.result = std::move(result);
  return status;
}

// Picks the most specific text there is: the error, then Athena's reason, then a sentence made
// from the state, such as "Athena query failed." for the state "failed". It takes the texts as
// they stand, so redaction must have happened when the status was built.
AthenaTerminalLogDetails terminal_log_error(std::string_view kind, const AthenaQueryStatus& status) {
  AthenaTerminalLogDetails details;
  details.level = logging::LogLevel::error;
  std::string message = status.error                 ? *status.error
                        : status.state_change_reason ? *status.state_change_reason
                                                     : fmt::format("Athena query {}.", status.state);
  details.error = logging::ErrorDetails{std::string(kind), std::move(message), std::nullopt, std::nullopt, {}};
  return details;
}

std::string redact_s3_output_location(std::string_view text) {
  constexpr std::string_view scheme = "s3://";
  if (!text.starts_with(scheme)) return "[redacted]";
  const std::string_view rest = text.substr(scheme.size());
  const std::string_view bucket = rest.substr(0, rest.find('/'));
  if (bucket.empty()) return "s3://[redacted]/...";
  return fmt::format("s3://{}/...", bucket);
}

std::string redact_s3_uris(std::string_view text) {
  constexpr std::string_view scheme = "s3://";
  constexpr std::string_view stops = "\"'),;]}";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t found = text.find(scheme, i);
    if (found == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, found - i));
    // Starts behind the scheme, so the scan moves forward by at least those five characters, even
    // when nothing follows them.
    std::size_t end = found + scheme.size();
    while (end < text.size() && stops.find(text[end]) == std::string_view::npos &&
           detail::white_space_length_at(text, end) == 0) {
      ++end;
    }
    out.append(redact_s3_output_location(text.substr(found, end - found)));
    i = end;
  }
  return out;
}

// ---- The query client ---------------------------------------------------------------------

AthenaSdkQueryClient::AthenaSdkQueryClient(host::AppHandle app_handle, std::string profile_name,
                                           std::string region_name, aws_call_ledger::AwsCallScope call_scope,
                                           std::shared_ptr<const platform::aws::athena::AthenaClient> athena)
    : app(std::move(app_handle)),
      profile(std::move(profile_name)),
      region(std::move(region_name)),
      scope(std::move(call_scope)),
      client(std::move(athena)) {}

// Builds the context from a temporary copy of the client's fields, so the methods here and the
// coroutines share one definition of what a ledger record contains.
aws_call_ledger::AwsCallContext AthenaSdkQueryClient::call_context(std::string_view operation,
                                                                   std::string_view resource) const {
  return detail::parts_of(*this).call_context(operation, resource);
}

AwsErrorContext AthenaSdkQueryClient::error_context(std::string_view operation, std::string_view resource) const {
  return detail::parts_of(*this).error_context(operation, resource);
}

// Copies what the request needs before the task is handed out, so the task does not refer to this
// client. The three methods below work the same way.
QueryCall<std::string> AthenaSdkQueryClient::start_query(AthenaValidatedStart start) const {
  return detail::start_query(detail::parts_of(*this), std::move(start));
}

QueryCall<AthenaQueryExecutionSnapshot> AthenaSdkQueryClient::get_query_execution(
    std::string query_execution_id) const {
  return detail::get_query_execution(detail::parts_of(*this), std::move(query_execution_id));
}

QueryCall<std::monostate> AthenaSdkQueryClient::stop_query(std::string query_execution_id) const {
  return detail::stop_query(detail::parts_of(*this), std::move(query_execution_id));
}

ResultPageCall AthenaSdkQueryClient::get_query_results_page(std::string query_execution_id,
                                                            std::optional<std::string> next_token,
                                                            std::int32_t max_results) const {
  return detail::get_query_results_page(detail::parts_of(*this), std::move(query_execution_id), std::move(next_token),
                                        max_results);
}

// Builds the client in a fixed order: stored endpoint, configuration, account id, then the Athena
// client. A failed endpoint read or account lookup ends it before a client exists.
platform::async::Task<std::expected<CreatedQueryClient, std::string>> create_query_client(
    host::AppHandle app, std::string profile, std::string region, aws_call_ledger::AwsCallScope scope) {
  auto stored = aws_profile_service::profile_endpoint_snapshot(app, profile);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  const std::optional<std::string> endpoint = corvabel::aws_auth::normalize_endpoint_url(*stored);
  // Decides whether the account lookup is skipped. An endpoint that is set but not local still
  // goes through the lookup and is applied to Athena afterwards.
  const bool local = corvabel::aws_auth::is_local_endpoint(endpoint);
  // A local endpoint gets the fixed local credentials and nothing of the profile.
  auto configuring = dynamo_table_service::dynamodb_config(profile, region, endpoint);
  platform::aws::ClientConfig config = co_await std::move(configuring);

  std::string account_id(detail::kLocalAccountId);
  if (!local) {
    // STS keeps its own endpoints: the stored override is Athena's only.
    auto identifying = dynamo_table_service::record_caller_identity_account_id(app, config, profile, region, scope);
    auto identity = co_await std::move(identifying);
    if (!identity) co_return std::unexpected(std::move(identity.error().user_message));
    account_id = std::move(*identity);
  }

  // Has to follow the account lookup, which uses the same configuration: set earlier, the override
  // would apply to the STS request too. It must also come before the configuration is moved into
  // the client.
  if (endpoint) config.endpoint_url = *endpoint;
  auto athena = std::make_shared<const platform::aws::athena::AthenaClient>(std::move(config));
  CreatedQueryClient created;
  created.client = std::make_unique<AthenaSdkQueryClient>(std::move(app), std::move(profile), std::move(region),
                                                          std::move(scope), std::move(athena));
  created.account_id = std::move(account_id);
  co_return created;
}

// ---- The query manager -----------------------------------------------------------------------

platform::async::Task<void> AthenaQueryManager::register_run(AthenaQueryRun run) {
  // The tab and the id are copied first, because the run is moved into the map below and both are
  // needed for the binding.
  std::optional<std::string> tab = run.tab_id;
  const std::string id = run.query_execution_id;
  {
    auto locking = runs_.mutex.lock();
    const platform::async::MutexGuard held = co_await locking;
    // A run with an id already in the map replaces the earlier entry as a whole, including its
    // cached status and its logged mark. The lock ends with this block, before the tab lock is
    // taken.
    runs_.value.insert_or_assign(id, std::move(run));
  }
  if (!tab) co_return;
  auto locking = tab_bindings_.mutex.lock();
  const platform::async::MutexGuard held = co_await locking;
  // A tab points to one query at a time, so a new start takes over the binding; the older run
  // itself stays in the map.
  tab_bindings_.value.insert_or_assign(std::move(*tab), id);
}

// An unknown id and a run that has not finished both give an empty result. A caller that must tell
// them apart has to ask run() as well.
platform::async::Task<std::optional<AthenaQueryStatus>> AthenaQueryManager::cached_terminal(std::string id) const {
  auto locking = runs_.mutex.lock();
  const platform::async::MutexGuard held = co_await locking;
  auto found = runs_.value.find(id);
  if (found == runs_.value.end()) co_return std::nullopt;
  co_return found->second.cached_terminal;
}

// Only sets the mark on the run; it sends nothing to Athena. An id that is not in the map is
// ignored.
platform::async::Task<void> AthenaQueryManager::set_cancel_requested(std::string id, bool flag) {
  auto locking = runs_.mutex.lock();
  const platform::async::MutexGuard held = co_await locking;
  if (auto found = runs_.value.find(id); found != runs_.value.end()) found->second.cancel_requested = flag;
}

// Removes the tab's binding and keeps the run, so its cached status and result path can still be
// read by id.
platform::async::Task<void> AthenaQueryManager::detach_query_from_tab(std::string id) {
  std::optional<std::string> tab;
  {
    auto locking = runs_.mutex.lock();
    const platform::async::MutexGuard held = co_await locking;
    auto found = runs_.value.find(id);
    if (found == runs_.value.end()) co_return;
    // Copied so that the runs lock can be released before the bindings lock is taken. The binding
    // may change in between, which is why the id is compared again below.
    tab = found->second.tab_id;
  }
  if (!tab) co_return;
  auto locking = tab_bindings_.mutex.lock();
  const platform::async::MutexGuard held = co_await locking;
  // A tab that has since started another query keeps that binding.
  if (auto bound = tab_bindings_.value.find(*tab); bound != tab_bindings_.value.end() && bound->second == id) {
    tab_bindings_.value.erase(bound);
  }
}

// Stores the final status and returns a log entry the first time only. Both steps happen under one
// lock, so two pollers that see the end at the same moment cannot both produce a log.
platform::async::Task<std::optional<logging::OperationLog>> AthenaQueryManager::cache_terminal_and_build_log(
    std::string id, AthenaQueryStatus status, AthenaTerminalLogDetails details) {
  auto locking = runs_.mutex.lock();
  const platform::async::MutexGuard held = co_await locking;
  auto found = runs_.value.find(id);
  if (found == runs_.value.end()) co_return std::nullopt;
  AthenaQueryRun& run = found->second;
  // Read before the status is moved on the next line, since the log needs it afterwards.
  const std::uint64_t elapsed_ms = status.elapsed_ms;
  // The first final status wins. A later caller with a different one leaves the cache unchanged,
  // so readers keep seeing the same result.
  if (!run.cached_terminal) run.cached_terminal = std::move(status);
  if (run.logged) co_return std::nullopt;
  run.logged = true;
  co_return build_athena_sql_log(run, elapsed_ms, details);
}

platform::async::Task<void> AthenaQueryManager::remove_materialization_guard(std::string id) {
  auto locking = materialization_guards_.mutex.lock();
  const platform::async::MutexGuard held = co_await locking;
  // Erasing an id that has no entry does nothing, so this may be called more than once for a
  // query.
  materialization_guards_.value.erase(id);
}

// Returns the path kept in the run's cached result, never the caller's text. The optional path is
// only a claim to be checked: it has to equal the recorded one character for character.
platform::async::Task<std::expected<std::string, std::string>> AthenaQueryManager::recorded_arrow_ipc_path(
    std::string id, std::optional<std::string> path) const {
  if (detail::trim_white_space(id).empty()) {
    co_return std::unexpected(std::string("Athena query execution id is required"));
  }
  std::string recorded;
  {
    auto locking = runs_.mutex.lock();
    const platform::async::MutexGuard held = co_await locking;
    auto found = runs_.value.find(id);
    if (found == runs_.value.end())
      co_return std::unexpected(std::string("Athena query is not tracked in this session"));
    const auto& cached = found->second.cached_terminal;
    // A run that is still going has no cached status, and a finished one may have no result; both
    // are reported the same way.
    if (!cached || !cached->result) co_return std::unexpected(std::string("Athena query result is not available"));
    recorded = cached->result->arrow_ipc_path;
  }
  // Works on the copy, so the lock is no longer held. An untracked query is therefore reported
  // before a blank or wrong path.
  if (path) {
    if (detail::trim_white_space(*path).empty()) {
      co_return std::unexpected(std::string("Athena query result path is required"));
    }
    if (*path != recorded) {
      co_return std::unexpected(std::string("Athena query result path does not match recorded metadata"));
    }
  }
  co_return recorded;
}

// Hands out a copy made under the lock. Changes made later, such as a cancel request, do not show
// in it.
platform::async::Task<std::optional<AthenaQueryRun>> AthenaQueryManager::run(std::string id) const {
  auto locking = runs_.mutex.lock();
  const platform::async::MutexGuard held = co_await locking;
  auto found = runs_.value.find(id);
  if (found == runs_.value.end()) co_return std::nullopt;
  co_return found->second;
}

// Gives the id of the query the tab is bound to, or nothing when there is no binding. It does not
// check that the run is still in the map.
platform::async::Task<std::optional<std::string>> AthenaQueryManager::tab_binding(std::string tab_id) const {
  auto locking = tab_bindings_.mutex.lock();
  const platform::async::MutexGuard held = co_await locking;
  auto found = tab_bindings_.value.find(tab_id);
  if (found == tab_bindings_.value.end()) co_return std::nullopt;
  co_return found->second;
}

platform::async::Task<std::expected<StartAthenaQueryResponse, std::string>> AthenaQueryManager::start_query(
    host::AppHandle app, StartAthenaQueryRequest request) {
  // The client (and its account lookup) comes before any check of the request.
  aws_call_ledger::AwsCallScope scope{std::nullopt, request.flow_id, request.tab_id};
  // The profile and region are copied because the request is used again below and is moved only in
  // the last step.
  auto creating = create_query_client(app, request.profile_name, request.region, std::move(scope));
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created.error()));
  // Owned by this coroutine's frame, since the next call takes the client by reference. The start
  // therefore has to be awaited here; returning its task unawaited would leave the reference
  // dangling.
  const std::unique_ptr<AthenaQueryClient> client = std::move(created->client);
  auto starting = start_query_with_client(std::move(app), *client, std::move(created->account_id), std::move(request));
  co_return co_await std::move(starting);
}

// Takes the client from outside, so the checks and the registration do not depend on how it was
// made. The checks come before the submission, so a refused request starts no query, and a run is
// registered only after Athena returns an id.
platform::async::Task<std::expected<StartAthenaQueryResponse, std::string>> AthenaQueryManager::start_query_with_client(
    host::AppHandle app, const AthenaQueryClient& client, std::string account_id, StartAthenaQueryRequest request) {
  if (auto checked = validate_s3_output_location(request.output_location); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  // The store lock is held just inside this call and is released before the coroutine waits for
  // Athena.
  auto table = load_table_for_query(app, request.table_id);
  if (!table) co_return std::unexpected(std::move(table.error()));
  if (auto checked = validate_query_identity(*table, request); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  // Compares the account the credentials really belong to. The check above covers just the account
  // id written in the request, which the caller could fill in without owning the right profile.
  if (account_id != table->account_id) {
    co_return std::unexpected(fmt::format("AWS profile resolved to account {}, but table {} belongs to account {}",
                                          account_id, table->name, table->account_id));
  }

  // Filled by copying, because the request's fields are needed once more for the run after Athena
  // has answered.
  AthenaValidatedStart start;
  start.profile_name = request.profile_name;
  start.region = request.region;
  start.account_id = request.account_id;
  start.catalog_name = request.catalog_name;
  start.database_name = request.database_name;
  start.table_name = request.table_name;
  start.table_id = request.table_id;
  start.sql = request.sql;
  // Both texts are kept: the wrapped one is sent, the user's own is stored in the run and appears
  // in the log.
  start.submitted_sql = build_submitted_athena_sql(request.sql, request.max_rows);
  start.workgroup = request.workgroup;
  start.output_location = request.output_location;
  start.client_request_token = request.client_request_token;
  start.flow_id = request.flow_id;
  start.tab_id = request.tab_id;
  auto starting = client.start_query(std::move(start));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));

  StartAthenaQueryResponse response;
  // Copied, because the id itself is moved into the run below.
  response.query_execution_id = *started;
  // A fixed first state. It is not read from Athena, so the true state comes with the first poll.
  response.state = "queued";
  response.started_at =
      platform::base::format_rfc3339(std::chrono::system_clock::now(), platform::base::FractionDigits::automatic,
                                     platform::base::UtcSuffix::plus_zero);

  AthenaQueryRun run;
  run.sql = std::move(request.sql);
  run.catalog_name = std::move(request.catalog_name);
  run.database_name = std::move(request.database_name);
  run.table_name = std::move(request.table_name);
  run.table_id = std::move(request.table_id);
  run.query_execution_id = std::move(*started);
  run.tab_id = std::move(request.tab_id);
  // Taken from the runtime's clock and meant for measuring elapsed time; the wall-clock time in
  // the response is a text for the reader. The two are not interchangeable.
  run.started = platform::async::current_runtime().clock().now();
  // Holds the requested limit as given. For a request of 0 the submitted SQL says LIMIT 1, while
  // the run still says 0.
  run.row_limit = request.max_rows;
  // Both registrations are done before the answer leaves, so a poll with the
  // returned id finds the run and the tab's new binding.
  auto registering = register_run(std::move(run));
  co_await std::move(registering);
  co_return response;
}

// Builds the entry from the stored run and the outcome's details. The SQL in it is the user's text
// without the wrapper, and the time is that of logging, so the start lies roughly `elapsed_ms`
// earlier.
logging::OperationLog build_athena_sql_log(const AthenaQueryRun& run, std::uint64_t elapsed_ms,
                                           const AthenaTerminalLogDetails& details) {
  namespace logs = corvabel::protocol::logs;
  logging::OperationLog log;
  log.operation_type = logs::OperationType::sql_query;
  log.level = details.level;
  log.time = std::chrono::system_clock::now();
  log.duration_ms = elapsed_ms;
  log.request_id = run.query_execution_id;
  logs::SqlGroup group;
  group.source_type = "athena";
  group.source_id = run.table_id;
  group.table_name = run.table_name;
  group.database = run.database_name;
  group.engine = "athena";
  group.schema = run.catalog_name;
  log.group = std::move(group);
  logs::SqlOperation operation;
  operation.sql = run.sql;
  operation.row_count = details.row_count;
  operation.truncated = details.truncated;
  // A limit reported with the outcome takes precedence; otherwise the one from the start request
  // is logged.
  operation.limit = details.row_limit ? details.row_limit : std::optional<std::uint64_t>(run.row_limit);
  operation.columns = details.columns;
  operation.artifact_format = "athena";
  operation.elapsed_ms = elapsed_ms;
  operation.error = details.error;
  log.details = std::move(operation);
  return log;
}

// The app owns the manager through a shared_ptr. Runs, bindings and guards are kept in memory
// only, so a query started in an earlier session is not tracked.
void register_query_manager(const host::AppHandle& app) { app.manage(std::make_shared<AthenaQueryManager>()); }

// ---- Start checks ------------------------------------------------------------------------------

std::expected<AthenaTable, std::string> load_table_for_query(const host::AppHandle& app, std::string_view table_id) {
  // Held until the function returns, because the repository works on the guard's connection. The
  // table leaves as a value, so nothing refers to the store afterwards.
  auto guard = store::lock_store(app);
  if (!guard) return std::unexpected(std::move(guard.error()));
  corvabel::athena::AthenaMetadataRepository repository(guard->connection());
  auto found = repository.get_active_table_by_id(table_id);
  if (!found) return std::unexpected(found.error().message());
  // Two layers: the outer one tells whether the lookup worked, the inner one whether a row was
  // found. A missing table gets its own message.
  if (!*found) return std::unexpected(std::string("Athena table metadata was not found"));
  return std::move(**found);
}

std::expected<void, std::string> validate_s3_output_location(const std::optional<std::string>& location) {
  if (!location) return {};
  const std::string_view text = *location;
  // Surrounding white space is refused and not trimmed, because the text is sent to Athena as
  // given.
  if (text.empty() || detail::trim_white_space(text) != text) {
    return std::unexpected(std::string("Athena output location must be an s3:// URI"));
  }
  constexpr std::string_view scheme = "s3://";
  if (!text.starts_with(scheme))
    return std::unexpected(std::string("Athena output location must use the s3:// scheme"));
  const std::string_view rest = text.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view bucket = rest.substr(0, slash);
  const std::string_view key = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (bucket.empty()) return std::unexpected(std::string("Athena output location must include an S3 bucket"));
  bool traversal = key.find("//") != std::string_view::npos;
  std::size_t start = 0;
  // Looks at the key segment by segment, so "a/../b" is refused while "a..b" passes. An empty key
  // makes one round with an empty segment.
  while (!traversal && start <= key.size()) {
    // The last segment has no slash after it; min turns npos into the key's end. `start` then
    // becomes one more than the size, which ends the loop.
    const std::size_t end = std::min(key.find('/', start), key.size());
    const std::string_view segment = key.substr(start, end - start);
    traversal = segment == "." || segment == "..";
    start = end + 1;
  }
  if (traversal) {
    return std::unexpected(std::string("Athena output location cannot contain path traversal segments"));
  }
  return {};
}

std::expected<void, std::string> validate_query_identity(const AthenaTable& table,
                                                         const StartAthenaQueryRequest& request) {
  // Field by field, what the store knows against what the request claims. Comparison is exact,
  // case included, and the first difference is the one reported.
  const std::pair<const std::string*, const std::string*> pairs[] = {
      {&table.profile, &request.profile_name},        {&table.region, &request.region},
      {&table.account_id, &request.account_id},       {&table.catalog_name, &request.catalog_name},
      {&table.database_name, &request.database_name}, {&table.name, &request.table_name},
  };
  // Must stay in the order of the pairs above, since one index serves both: a mismatch at index 2
  // is reported as accountId.
  constexpr std::string_view keys[] = {"profileName", "region",       "accountId",
                                       "catalogName", "databaseName", "tableName"};
  for (std::size_t i = 0; i < std::size(pairs); ++i) {
    if (*pairs[i].first != *pairs[i].second) {
      return std::unexpected(fmt::format("Athena query {} does not match persisted table metadata", keys[i]));
    }
  }
  return {};
}

std::optional<std::size_t> first_significant_sql_index(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (detail::is_ascii_blank(c)) {
      ++i;
    } else if (text.substr(i, 2) == "--") {
      const std::size_t line_end = text.find_first_of("\n\r", i + 2);
      if (line_end == std::string_view::npos) return std::nullopt;
      // Stops on the line break itself, which the blank branch then skips.
      i = line_end;
    } else if (text.substr(i, 2) == "/*") {
      const std::size_t close = text.find("*/", i + 2);
      // An unclosed comment swallows the rest of the text, so nothing significant follows.
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 2;
    } else {
      return i;
    }
  }
  return std::nullopt;
}

// Wraps a single SELECT so that it returns at most `max_rows` rows, and gives anything else back
// untouched, including WITH, SHOW and DDL statements. A "select 1;" with a limit of 100 becomes a
// subquery holding "select 1", without the semicolon, under LIMIT 100.
std::string build_submitted_athena_sql(std::string_view sql, std::uint64_t max_rows) {
  using detail::SqlLexState;
  const std::string unchanged(sql);
  SqlLexState state = SqlLexState::normal;
  std::optional<std::size_t> semicolon;
  for (std::size_t i = 0; i < sql.size();) {
    // Asked in the normal state only, so a semicolon within a string, a quoted name or a comment
    // does not end the statement.
    if (state == SqlLexState::normal && sql[i] == ';') {
      semicolon = i;
      break;
    }
    i = detail::sql_lex_step(sql, i, state);
  }
  std::string_view statement;
  if (semicolon) {
    // Blanks and comments behind the semicolon are no second statement; they are dropped together
    // with it.
    if (first_significant_sql_index(sql.substr(*semicolon + 1))) return unchanged;  // more than one statement
    statement = detail::trim_white_space(sql.substr(0, *semicolon));
  } else {
    // An open quote or block comment would swallow the wrapper's closing lines. An open line
    // comment is fine, because the wrapper adds a line break after the statement.
    if (state != SqlLexState::normal && state != SqlLexState::line_comment) return unchanged;
    statement = detail::trim_white_space(sql);
  }
  if (statement.empty()) return unchanged;
  // Leading comments are skipped to find the verb but stay in the statement.
  const auto start = first_significant_sql_index(statement);
  if (!start) return unchanged;
  std::size_t word_end = *start;
  // Stops at the first character that cannot continue the verb, so "select*" is still recognised
  // while "select_x" is not. A statement that begins with a parenthesis gives an empty word and
  // goes unchanged.
  while (word_end < statement.size() && (detail::is_ascii_letter(statement[word_end]) || statement[word_end] == '_')) {
    ++word_end;
  }
  if (!detail::equals_ignoring_ascii_case(statement.substr(*start, word_end - *start), "select")) return unchanged;
  // Athena drops the ORDER BY of a subquery without LIMIT: an ordered query
  // goes as written, so its rows keep their order.
  if (detail::has_top_level_order_by(statement)) return unchanged;
  // The line break after the statement is needed: trimming may have removed the one that ended a
  // trailing line comment, and the closing parenthesis would then be commented out. A limit of 0
  // is raised to 1.
  return fmt::format("SELECT *\nFROM (\n{}\n) AS corvabel_limited_query\nLIMIT {}", statement,
                     std::max<std::uint64_t>(max_rows, 1));
}

// Rewrites "line L:C" positions in an Athena message so that they point into the user's text. For
// "\n  select x", position 3:8 becomes 2:10: one line and two columns were trimmed from the front,
// and two wrapper lines were added.
std::string positions_in_written_sql(std::string_view message, std::string_view sql, std::uint64_t max_rows) {
  const std::string submitted = build_submitted_athena_sql(sql, max_rows);
  // Unwrapped SQL was sent as written, so its positions are already right.
  if (submitted == sql) return std::string(message);
  // The wrapper puts two lines before the statement, which starts at the
  // user's first character that is not blank.
  constexpr std::uint64_t kLinesBefore = 2;
  // The trimmed view points into `sql`, so the difference of the pointers is the number of bytes
  // cut from the front.
  const std::size_t start = static_cast<std::size_t>(detail::trim_white_space(sql).data() - sql.data());
  const std::string_view before = sql.substr(0, start);
  const auto lines_before = static_cast<std::uint64_t>(std::ranges::count(before, '\n'));
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  const std::uint64_t first_column_shift = start - line_start;
  // Two line breaks before the statement and two after it.
  const auto statement_lines = static_cast<std::uint64_t>(std::ranges::count(submitted, '\n')) - 3;

  const auto digits_at = [&](std::size_t at, std::size_t& end) -> std::optional<std::uint64_t> {
    end = at;
    std::uint64_t value = 0;
    // Nine digits at most, so the value cannot overflow. For a longer line number the character
    // after the ninth digit is not a colon, and the position is left as it is.
    while (end < message.size() && message[end] >= '0' && message[end] <= '9' && end - at < 9) {
      value = value * 10 + static_cast<std::uint64_t>(message[end] - '0');
      ++end;
    }
    if (end == at) return std::nullopt;
    return value;
  };
  std::string out;
  // Marks how much of the message has been written out. A skipped match does not move it, so that
  // text is copied unchanged later on.
  std::size_t copied = 0;
  for (std::size_t at = message.find("line "); at != std::string_view::npos; at = message.find("line ", at + 1)) {
    std::size_t line_end = 0;
    std::size_t column_end = 0;
    const auto line = digits_at(at + 5, line_end);
    if (!line || line_end >= message.size() || message[line_end] != ':') continue;
    const auto column = digits_at(line_end + 1, column_end);
    if (!column) continue;
    // Positions in the wrapper's own lines have no counterpart in the user's text and are left
    // alone.
    if (*line <= kLinesBefore || *line > kLinesBefore + statement_lines) continue;
    const std::uint64_t in_statement = *line - kLinesBefore;
    const std::uint64_t user_line = lines_before + in_statement;
    // Only the statement's first line lost leading characters to trimming; later lines keep their
    // columns.
    const std::uint64_t user_column = in_statement == 1 ? *column + first_column_shift : *column;
    out.append(message.substr(copied, at - copied));
    out += fmt::format("line {}:{}", user_line, user_column);
    copied = column_end;
  }
  out.append(message.substr(copied));
  return out;
}

// ---- Columns ---------------------------------------------------------------------------------

std::expected<std::vector<snapshot_query_service::SnapshotColumnInfo>, std::string> list_table_columns(
    const host::AppHandle& app, std::string_view table_id) {
  // Uses the same lookup as a query start, so a missing table gives the same message in both
  // places.
  auto table = load_table_for_query(app, table_id);
  if (!table) return std::unexpected(std::move(table.error()));
  std::vector<snapshot_query_service::SnapshotColumnInfo> columns;
  columns.reserve(table->columns.size() + table->partition_keys.size());
  for (const auto& column : table->columns) columns.push_back({column.name, column.type});
  // Partition keys follow the ordinary columns, the order in which Athena returns them for SELECT
  // *.
  for (const auto& column : table->partition_keys) columns.push_back({column.name, column.type});
  return columns;
}

}  // namespace corvabel_lib::service::athena_query_service
