// The statement operations of a physical connection: simple queries, COPY
// output and parameterised statements, read to the request's end while rows
// stream to the caller's sink, and the queries about the connection's state.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <platform/base/log.hpp>
#include <platform/base/utf.hpp>
#include <sqlwire/row.hpp>
#include <sqlwire/types.hpp>
#include <string>
#include <utility>
#include <variant>

#include "corvabel/dsql/script/split.hpp"
#include "corvabel/dsql/script/statement.hpp"
#include "corvabel/dsql/session/physical.hpp"

namespace corvabel::dsql::session {
namespace physical_detail {

constexpr std::string_view kExchangeLogTarget = "corvabel_dsql::session::physical";

using SteadyInstant = std::chrono::steady_clock::time_point;

std::chrono::nanoseconds exchange_elapsed_since(SteadyInstant start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
}

// The bookkeeping of one statement operation: outcomes of the completed
// statements and the counts of the one in progress, never its rows.
struct Exchange {
  struct Current {
    // Stays unset until columns are announced, which tells a statement without a result set from
    // one with an empty column list.
    std::optional<std::vector<decode::ColumnSpec>> columns;
    std::uint64_t rows_received = 0;
    std::uint64_t rows_delivered = 0;
    bool stop = false;  // the sink asked to stop or a row could not be read
  };

  std::vector<StatementOutcome> outcomes;
  Current current;
  std::optional<std::string> row_failure;  // the first of the whole exchange
  SteadyInstant started = std::chrono::steady_clock::now();
  // Initialised from started, so it has to be declared after it.
  SteadyInstant statement_started = started;
  // Reused for every row, so a row costs no allocation.
  std::vector<std::optional<std::string_view>> values;

  void set_columns(RowSink& sink, std::vector<decode::ColumnSpec> columns) {
    // The sink gets the columns before they are moved into current, and before the rows they
    // describe.
    sink.columns(columns);
    current.columns = std::move(columns);
  }

  void keep_row_failure(std::string text) {
    if (!row_failure) row_failure = std::move(text);
  }

  // The row rule: rows after a stop are counted and dropped unread; a row
  // whose value cannot be read stops delivery; the others go to the sink.
  // `read(i)` gives value i as an optional text or a wire error.
  template <class Read>
  void row(RowSink& sink, std::size_t width, Read&& read) {
    ++current.rows_received;
    if (current.stop) return;
    // The views point into the row being read and are replaced with the next one, so a sink has to
    // copy what it wants to keep.
    values.clear();
    for (std::size_t i = 0; i < width; ++i) {
      auto value = read(i);
      if (!value) {
        current.stop = true;
        keep_row_failure(wire_error_text(value.error()));
        return;
      }
      values.push_back(*value);
    }
    // Counted before the sink answers, so the row on which it asks to stop is a delivered one.
    // Stopping on row 3 of 5 leaves 3 delivered and 5 received, which complete() reports as
    // truncated; stopping on row 5 of 5 does not.
    ++current.rows_delivered;
    if (sink.row(values)) current.stop = true;
  }

  // One COPY line: checked for UTF-8 even after a stop, so a bad line is
  // reported whether or not it was to be delivered.
  void copy_line(RowSink& sink, std::string_view line) {
    if (!platform::base::is_valid_utf8(line)) {
      ++current.rows_received;
      // The bad line is counted as received but not as delivered, so the outcome also shows
      // truncated rows.
      current.stop = true;
      keep_row_failure(utf8_error_text(line));
      return;
    }
    ++current.rows_received;
    if (current.stop) return;
    ++current.rows_delivered;
    // The whole line becomes a single value, with its delimiters and COPY escapes left as
    // received.
    values.assign(1, line);
    if (sink.row(values)) current.stop = true;
  }

  // Where the first invalid sequence starts and how long it is, in the
  // words of a UTF-8 decoder.
  static std::string utf8_error_text(std::string_view bytes) {
    // Call this only with text that failed is_valid_utf8(): the loop must stop at a bad sequence,
    // because the byte at that index is read next.
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::size_t length = platform::base::utf8_sequence_length(bytes, at);
      if (length == 0) break;
      at += length;
    }
    const auto byte_at = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte_at(at);
    // A width of 0 means that the byte cannot begin a sequence at all.
    std::size_t width = 0;
    // Four lead bytes narrow the range of the second byte: E0 and F0 to rule out overlong forms,
    // ED to rule out surrogates, and F4 to stay at or below U+10FFFF.
    unsigned char second_low = 0x80, second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) second_low = 0xA0;
      if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) second_low = 0x90;
      if (lead == 0xF4) second_high = 0x8F;
    }
    // The bytes that still fit the sequence its lead byte began.
    std::size_t fitting = 1;
    while (fitting < width && at + fitting < bytes.size()) {
      const unsigned char next = byte_at(at + fitting);
      const bool fits = fitting == 1 ? next >= second_low && next <= second_high : (next & 0xC0) == 0x80;
      if (!fits) break;
      ++fitting;
    }
    // Text that simply ends too early is told from a wrong byte: 61 E2 82 is incomplete from index
    // 1, while in 61 E2 28 the 28 does not fit, which gives an invalid sequence of 1 bytes from
    // index 1.
    if (width != 0 && at + fitting == bytes.size())
      return fmt::format("incomplete utf-8 byte sequence from index {}", at);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fitting, at);
  }

  // Closes the statement in progress. Exchanging current for a fresh one resets counts, columns
  // and the stop flag, so a stop in one statement does not silence the next.
  void complete(std::optional<std::string> tag, KeptNotices notices) {
    Current done = std::exchange(current, Current{});
    const auto now = std::chrono::steady_clock::now();
    StatementOutcome outcome;
    // Has to be read before the tag is moved into the outcome below.
    outcome.rows_affected = tag ? rows_affected_from_tag(*tag) : std::nullopt;
    outcome.notices = std::move(notices.notices);
    outcome.notices_omitted = notices.omitted;
    outcome.command_tag = std::move(tag);
    outcome.columns = std::move(done.columns);
    outcome.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - statement_started);
    outcome.row_count = done.rows_received;
    outcome.rows_truncated = done.rows_delivered < done.rows_received;
    outcomes.push_back(std::move(outcome));
    // The same instant ends this statement and starts the next, so no time between them is lost.
    statement_started = now;
  }

  // Turns the exchange into its result once the server is ready again. The transaction status is
  // known only then, so all outcomes receive the same one.
  StatementsResult finish(TransactionStatus status, KeptNotices late_notices) {
    if (!outcomes.empty()) {
      StatementOutcome& last = outcomes.back();
      append_notices(last.notices, last.notices_omitted, std::move(late_notices));
      for (StatementOutcome& outcome : outcomes) outcome.transaction_status = status;
    }
    // One unreadable value turns the whole exchange into an error, even though the statements ran;
    // their outcomes travel along in completed.
    if (!row_failure) return std::move(outcomes);
    NoticeList all_notices;
    // Notices are copied, not moved, because the outcomes are handed over in completed with their
    // own notices still in place.
    for (const StatementOutcome& outcome : outcomes)
      all_notices.append(KeptNotices{outcome.notices, outcome.notices_omitted});
    KeptNotices kept = all_notices.take();
    // Taken before the outcomes are moved into the error.
    const std::uint64_t received = outcomes.empty() ? 0 : outcomes.back().row_count;
    return std::unexpected(StatementError{
        .notices = std::move(kept.notices),
        .completed = std::move(outcomes),
        .elapsed = exchange_elapsed_since(started),
        .error = DsqlError::internal(fmt::format("A value in the result could not be read as text: {}", *row_failure)),
        .rows_received = received,
        .transaction_status = status,
        .notices_omitted = kept.omitted,
    });
  }
};

// A statement operation's single outcome, or the exchange's failure.
StatementResult only_outcome(StatementsResult result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->empty())
    return std::unexpected(
        StatementError{.notices = {},
                       .completed = {},
                       .elapsed = {},
                       .error = DsqlError::internal("The server returned no result for the statement."),
                       .rows_received = 0,
                       .transaction_status = std::nullopt});
  return std::move(result->back());
}

// A single COPY ... FROM STDIN anywhere in the script is enough. The server would answer it by
// waiting for copy data, which simple_query() does not send.
bool script_holds_copy_from_stdin(std::string_view text) {
  const std::vector<script::Statement> statements = script::split_script(text);
  return std::any_of(statements.begin(), statements.end(), [](const script::Statement& statement) {
    return statement.statement_class.kind == script::StatementKind::CopyFromStdin;
  });
}

std::vector<decode::ColumnSpec> simple_columns(const sqlwire::simple_query::Columns& columns) {
  std::vector<decode::ColumnSpec> out;
  // A missing description gives an empty list, so the caller still announces columns, just none of
  // them.
  if (!columns) return out;
  out.reserve(columns->size());
  for (const sqlwire::SimpleColumn& column : *columns)
    out.push_back(decode::ColumnSpec{column.name, column.type_oid, column.type_modifier});
  return out;
}

std::vector<decode::ColumnSpec> statement_columns(const std::vector<sqlwire::statement::Column>& columns) {
  std::vector<decode::ColumnSpec> out;
  out.reserve(columns.size());
  for (const sqlwire::statement::Column& column : columns)
    out.push_back(decode::ColumnSpec{column.name, column.type.oid(), column.type_modifier});
  return out;
}

sqlwire::Type declared_param_type(ParamType type) {
  // A type without a matching built-in falls through to the same answer as Unknown.
  if (type != ParamType::Unknown) {
    if (auto builtin = sqlwire::Type::from_oid(param_type_oid(type))) return *builtin;
  }
  // OID 0: the server infers the type from the statement.
  return sqlwire::Type("unknown", 0, "pg_catalog");
}

// The sink hears the operation's notices while the operation lasts, also
// when it is abandoned part way.
class Listening {
 public:
  Listening(Shared& shared, RowSink& sink) : shared_(shared) { shared_.listen(&sink); }
  // A copy would unregister the sink when destroyed, while the original still needs it.
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
  // Runs on every way out of the operation, including the destruction of a suspended coroutine, so
  // shared_ does not keep a pointer to a sink that may be gone.
  ~Listening() { shared_.listen(nullptr); }

 private:
  Shared& shared_;
};

}  // namespace physical_detail

using namespace physical_detail;

StatementError copy_from_stdin_refusal() {
  return StatementError{.notices = {},
                        .completed = {},
                        .elapsed = {},
                        .error = DsqlError::copy_from_stdin_blocked(),
                        .rows_received = 0,
                        .transaction_status = std::nullopt};
}

// Moves the completed outcomes out of the exchange and takes the pending notices, so callers
// return right after it. The hint is the status the stream last saw and wins over the client's.
StatementError PgConnection::fail(const sqlwire::Error& error, ErrorContext context, Exchange& exchange,
                                  std::optional<TransactionStatus> hint) const {
  std::optional<TransactionStatus> status;
  // Without a server record the server never answered, so its state is unknown.
  if (error.as_db_error() != nullptr) status = hint ? *hint : client_.transaction_status();
  KeptNotices notices = shared_->take_notices();
  return StatementError{.notices = std::move(notices.notices),
                        .completed = std::move(exchange.outcomes),
                        .elapsed = exchange_elapsed_since(exchange.started),
                        .error = map_error(error, context),
                        .rows_received = exchange.current.rows_received,
                        .transaction_status = status,
                        .notices_omitted = notices.omitted};
}

platform::async::Task<StatementsResult> PgConnection::simple_query(std::string text, ErrorContext context,
                                                                   RowSink& sink) {
  // Refused before anything is sent, so the statements ahead of the COPY do not run either.
  if (script_holds_copy_from_stdin(text)) co_return std::unexpected(copy_from_stdin_refusal());
  (void)shared_->take_notices();  // left over from before this operation
  const Listening listening(*shared_, sink);
  Exchange exchange;
  auto sent = client_.simple_query_raw(text);
  if (!sent) co_return std::unexpected(fail(sent.error(), context, exchange, std::nullopt));
  sqlwire::SimpleQueryStream stream = std::move(*sent);
  while (true) {
    // Messages already received are taken without a suspension; only an
    // empty buffer costs a wait.
    std::optional<sqlwire::SimpleQueryStream::Item> item = stream.poll();
    if (!item) {
      auto next = stream.next();
      item = co_await std::move(next);
    }
    // An item has two layers: an error means the exchange failed, an empty value means the stream
    // has ended, and otherwise it holds a message.
    if (!*item) co_return std::unexpected(fail(item->error(), context, exchange, stream.ready_status()));
    if (!(*item)->has_value()) break;
    auto& message = (**item)->value;
    if (auto* description = std::get_if<sqlwire::simple_query::RowDescriptionItem>(&message)) {
      exchange.set_columns(sink, simple_columns(description->columns));
    } else if (auto* row = std::get_if<sqlwire::SimpleQueryRow>(&message)) {
      exchange.row(sink, row->size(), [row](std::size_t i) { return row->try_get(i); });
    } else {
      // What is neither a description nor a row ends the current statement, so a script of two
      // SELECTs passes here twice and leaves two outcomes.
      sink.statement_end();
      exchange.complete(stream.command_tag(), shared_->take_notices());
    }
  }
  // Read after the stream has ended; the client's own status stands in when the stream has none.
  const TransactionStatus status = stream.ready_status().value_or(client_.transaction_status());
  co_return exchange.finish(status, shared_->take_notices());
}

platform::async::Task<StatementResult> PgConnection::query_params(std::string text, std::vector<Param> params,
                                                                  ErrorContext context, RowSink& sink) {
  (void)shared_->take_notices();
  const Listening listening(*shared_, sink);
  Exchange exchange;
  std::vector<sqlwire::TypedText> typed;
  typed.reserve(params.size());
  // A parameter whose type is not declared goes out with OID 0. The values are moved, so params is
  // spent afterwards.
  for (Param& param : params) typed.push_back({std::move(param.value), declared_param_type(param.param_type)});
  auto querying = client_.query_typed(std::move(text), std::move(typed), sqlwire::ResultFormat::Text);
  auto started = co_await std::move(querying);
  if (!started) co_return std::unexpected(fail(started.error(), context, exchange, std::nullopt));
  sqlwire::RowStream stream = std::move(*started);
  while (true) {
    std::optional<sqlwire::RowStream::Item> item = stream.poll();
    if (!item) {
      auto next = stream.next();
      item = co_await std::move(next);
    }
    if (!*item) co_return std::unexpected(fail(item->error(), context, exchange, stream.ready_status()));
    if (!(*item)->has_value()) break;
    const sqlwire::Row& row = ***item;
    // Columns are announced with the first row, so that the sink knows them before it gets any
    // values.
    if (!exchange.current.columns) exchange.set_columns(sink, statement_columns(stream.statement().columns()));
    exchange.row(sink, row.size(), [&row](std::size_t i) { return row.try_get_text(i); });
  }
  // A query that returned no rows still announces its columns here. A plain INSERT has none, so
  // its columns stay unset.
  if (!exchange.current.columns && !stream.statement().columns().empty())
    exchange.set_columns(sink, statement_columns(stream.statement().columns()));
  sink.statement_end();
  const TransactionStatus status = stream.ready_status().value_or(client_.transaction_status());
  exchange.complete(stream.command_tag(), shared_->take_notices());
  // complete() has already taken the notices, so there are no late ones to add.
  co_return only_outcome(exchange.finish(status, KeptNotices{}));
}

platform::async::Task<StatementResult> PgConnection::copy_out(std::string text, ErrorContext context, RowSink& sink) {
  (void)shared_->take_notices();
  const Listening listening(*shared_, sink);
  Exchange exchange;
  auto copying = client_.copy_out(std::move(text));
  auto started = co_await std::move(copying);
  if (!started) co_return std::unexpected(fail(started.error(), context, exchange, std::nullopt));
  sqlwire::CopyOutStream stream = std::move(*started);
  // COPY output carries no column names or types, so the sink is told of one text column without a
  // type modifier.
  exchange.set_columns(sink, {decode::ColumnSpec{"copy", sqlwire::types::kTextOid, -1}});
  // At most one partial line is kept between chunks; whole lines are split
  // off in place.
  std::string partial;
  while (true) {
    std::optional<std::expected<std::optional<sqlwire::Bytes>, sqlwire::Error>> chunk = stream.poll();
    if (!chunk) {
      auto next = stream.next();
      chunk = co_await std::move(next);
    }
    if (!*chunk) co_return std::unexpected(fail(chunk->error(), context, exchange, stream.ready_status()));
    if (!(*chunk)->has_value()) break;
    std::string_view data = (**chunk)->view();
    std::size_t line_feed = data.find('\n');
    // Finishes the line begun in an earlier chunk: after "a\nc" and then "d\n", partial holds "c",
    // takes the "d" and is delivered as "cd".
    if (!partial.empty() && line_feed != std::string_view::npos) {
      partial.append(data.substr(0, line_feed));
      exchange.copy_line(sink, partial);
      partial.clear();
      data.remove_prefix(line_feed + 1);
      line_feed = data.find('\n');
    }
    // Still not empty means this chunk had no line feed. It is appended whole, and the loop goes
    // on before the assign below could overwrite the line.
    if (!partial.empty()) {
      partial.append(data);
      continue;
    }
    while (line_feed != std::string_view::npos) {
      exchange.copy_line(sink, data.substr(0, line_feed));
      data.remove_prefix(line_feed + 1);
      line_feed = data.find('\n');
    }
    // Keeps the unfinished tail, or nothing when the chunk ended with a line feed. It has to be
    // copied because data is a view into this chunk.
    partial.assign(data);
  }
  // Output whose last line lacks a line feed would otherwise lose that line.
  if (!partial.empty()) exchange.copy_line(sink, partial);
  sink.statement_end();
  const TransactionStatus status = stream.ready_status().value_or(client_.transaction_status());
  exchange.complete(stream.command_tag(), shared_->take_notices());
  co_return only_outcome(exchange.finish(status, KeptNotices{}));
}

// Sends an empty query, which the server answers without running a statement, so it proves that
// the connection responds and changes no data.
platform::async::Task<std::expected<void, DsqlError>> PgConnection::ping() {
  auto asking = client_.simple_query(std::string());
  auto answered = co_await std::move(asking);
  if (!answered) co_return std::unexpected(map_error(answered.error(), ErrorContext::Other));
  co_return std::expected<void, DsqlError>();
}

namespace physical_detail {

// Wraps a ready error in a task, because execute_statement() returns tasks and is not a coroutine
// itself.
platform::async::Task<StatementResult> refused_statement(StatementError error) {
  co_return std::unexpected(std::move(error));
}

// Runs one statement through simple_query() and reduces the results to one outcome. With several
// results the last one stands for the statement, and the notices of all are joined.
platform::async::Task<StatementResult> run_console_statement(PhysicalConnection& connection, std::string text,
                                                             ErrorContext context, RowSink& sink) {
  auto running = connection.simple_query(std::move(text), context, sink);
  auto result = co_await std::move(running);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // An empty list also goes this way, and only_outcome() makes it an error; below here there are
  // at least two results.
  if (result->size() <= 1) co_return only_outcome(std::move(result));
  platform::base::log::warn(kExchangeLogTarget, "A console statement produced {} results", result->size());
  StatementOutcome last = std::move(result->back());
  result->pop_back();
  NoticeList notices;
  for (StatementOutcome& earlier : *result)
    notices.append(KeptNotices{std::move(earlier.notices), earlier.notices_omitted});
  // The last outcome's notices are added after the earlier ones, which keeps them in the order of
  // the results.
  notices.append(KeptNotices{std::move(last.notices), last.notices_omitted});
  KeptNotices kept = notices.take();
  last.notices = std::move(kept.notices);
  last.notices_omitted = kept.omitted;
  co_return std::move(last);
}

}  // namespace physical_detail

// Picks the operation that fits the statement's kind. The text and the error context are taken
// from statement before the task is returned, so statement itself need not outlive this call;
// connection and sink are held by reference and must live until the task ends.
platform::async::Task<StatementResult> execute_statement(PhysicalConnection& connection,
                                                         const script::Statement& statement, bool in_transaction,
                                                         RowSink& sink) {
  const script::StatementKind kind = statement.statement_class.kind;
  if (kind == script::StatementKind::CopyFromStdin) {
    return refused_statement(copy_from_stdin_refusal());
  }
  const ErrorContext context = statement.statement_class.error_context(in_transaction);
  std::string text = statement.sql();
  // COPY ... TO STDOUT answers with a stream of copy data instead of rows, which copy_out() splits
  // into lines.
  if (kind == script::StatementKind::CopyToStdout) return connection.copy_out(std::move(text), context, sink);
  return run_console_statement(connection, std::move(text), context, sink);
}

}  // namespace corvabel::dsql::session
