/*
 * Stands in for a DSQL connection and its connector by matching the statement text and giving a
 * scripted answer, with no network. All query methods end up in one, which records the text,
 * updates the settings map and the transaction status, and feeds the caller's sink. Flags make
 * chosen steps hang, fail or close the connection; a hanging step waits for a permit from release
 * or for closed_ to become true. No mutex lock is held across a co_await, and new code must keep
 * it so.
 */
#include "tab_session_fake.hpp"

#include <platform/async/select.hpp>

namespace corvabel::dsql::session::testing {

namespace {

// Carries no transaction status, unlike server_error, because a lost connection cannot report one.
StatementError lost_error() {
  return StatementError{{}, {}, {}, DsqlError::transport("The connection to DSQL was closed."), 0, std::nullopt};
}

// The status travels with the error, so callers must update it before building the error, as the
// FAIL branch does.
StatementError server_error(TransactionStatus status, std::string code = "42601",
                            std::string message = "syntax error") {
  DbError record;
  record.code = std::move(code);
  record.message = std::move(message);
  return StatementError{{}, {}, {}, DsqlError::database(record), 0, status};
}

platform::async::Task<void> until_closed(platform::async::WatchReceiver<bool> closed) {
  // The flag is read before each wait, so a connection that is already closed returns at once. A
  // failed wait also ends the loop and counts as closed.
  while (!closed.borrow_and_update()) {
    auto change = closed.changed();
    auto changed = co_await std::move(change);
    if (!changed) co_return;
  }
}

}  // namespace

// Returns false if the close won the race and true if a permit did.
platform::async::Task<bool> FakeConnection::wait_release_or_close() {
  auto closing = until_closed(closed_.subscribe());
  auto permit = release->acquire();
  auto race = platform::async::select(std::move(closing), std::move(permit));
  auto picked = co_await std::move(race);
  if (picked.index() == 0) co_return false;
  if (std::get<1>(picked)) std::get<1>(picked)->forget();  // each release lets one waiter through
  co_return true;
}

// Returns whether the request was accepted, not whether the statement stopped. In a mode other
// than Answered it is counted, but the hanging statement stays blocked.
platform::async::Task<bool> FakeConnection::request_cancel() {
  const CancelMode mode = cancel_mode;
  if (mode == CancelMode::Unsupported || is_closed()) co_return false;
  ++cancel_requests;
  if (mode == CancelMode::Answered) {
    // Set before the permit is added; otherwise the woken HANG could find the flag still false and
    // finish as a success.
    cancel_pending_ = true;
    release->add_permits(1);
  }
  co_return true;
}

platform::async::Task<void> FakeConnection::wait_closed() {
  auto closing = until_closed(closed_.subscribe());
  co_await std::move(closing);
}

platform::async::Task<StatementResult> FakeConnection::one(std::string text, ErrorContext, RowSink& sink) {
  // Checked before recording, so a statement on a closed connection never appears in sent.
  if (is_closed()) co_return std::unexpected(lost_error());
  {
    std::lock_guard lock(mutex);
    sent.push_back(text);
  }
  StatementOutcome outcome;
  {
    std::lock_guard lock(mutex);
    // Matches the exact text and applies before the answer is chosen, so the setting changes even
    // if the statement then hangs or fails.
    if (auto effect = setting_effects.find(text); effect != setting_effects.end())
      server_settings[effect->second.first] = effect->second.second;
  }
  if (text.starts_with("SELECT s.name")) {
    // The hang comes before the failure check, so with both flags set a released read still fails.
    if (settings_read_hangs) {
      auto waiting = wait_release_or_close();
      if (!co_await std::move(waiting)) co_return std::unexpected(lost_error());
    }
    if (settings_read_fails) co_return std::unexpected(server_error(status));
    std::map<std::string, std::optional<std::string>> values;
    {
      std::lock_guard lock(mutex);
      // Copied so the sink runs without the lock. The string views in each row point into this
      // copy.
      values = server_settings;
    }
    std::vector<decode::ColumnSpec> columns(2);
    sink.columns(columns);
    for (const auto& [name, value] : values) {
      std::optional<std::string_view> row[2] = {std::string_view(name),
                                                value ? std::optional<std::string_view>(*value) : std::nullopt};
      sink.row(row);
    }
    sink.statement_end();
    // The rows are already delivered and this call still succeeds; the next statement finds the
    // connection closed.
    if (close_after_settings_read) closed_.send(true);
  } else if (text.starts_with("SELECT pg_catalog.set_config(") && restore_hangs) {
    auto waiting = wait_release_or_close();
    // The result is ignored: a release and a close both end in the lost error.
    co_await std::move(waiting);
    co_return std::unexpected(lost_error());
  } else if (text.starts_with("SELECT pg_catalog.set_config(")) {
    // "SELECT pg_catalog.set_config('name', 'value', false)[, ...]": applied one by one.
    std::lock_guard lock(mutex);
    std::size_t at = 0;
    std::vector<std::pair<std::string, std::string>> calls;
    while ((at = text.find("set_config('", at)) != std::string::npos) {
      // 12 is the length of set_config(' and moves to the first character of the name.
      at += 12;
      const std::size_t name_end = text.find('\'', at);
      std::string name = text.substr(at, name_end - at);
      // Skips the closing quote of the name and starts after the next quote, which opens the
      // value.
      std::size_t value_start = text.find('\'', name_end + 1) + 1;
      std::string value;
      for (std::size_t i = value_start; i < text.size(); ++i) {
        // A doubled quote is one quote in the value and a single one ends it: 'it''s' gives it's.
        if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
          value.push_back('\'');
          ++i;
        } else if (text[i] == '\'') {
          break;
        } else {
          value.push_back(text[i]);
        }
      }
      // Calls are only collected in this loop, so one rejected name leaves every setting of the
      // statement unchanged.
      if (rejected_settings.contains(name)) co_return std::unexpected(server_error(status));
      calls.emplace_back(std::move(name), std::move(value));
    }
    for (auto& [name, value] : calls) server_settings[name] = value;
  } else if (text.starts_with("SET ")) {
    // "SET name TO value" (the tests' own form).
    const std::size_t to = text.find(" TO ");
    std::lock_guard lock(mutex);
    // For "SET a TO b", to is 5: the name is one character from position 4, and the value starts
    // at 9. The value is stored as written, quotes included.
    server_settings[text.substr(4, to - 4)] = text.substr(to + 4);
    outcome.command_tag = "SET";
  } else if (text == "BEGIN") {
    status = TransactionStatus::InTransaction;
    outcome.command_tag = "BEGIN";
  } else if (text == "COMMIT") {
    // The tag must be chosen before status is reset: committing a failed transaction answers
    // ROLLBACK.
    outcome.command_tag = status == TransactionStatus::Failed ? "ROLLBACK" : "COMMIT";
    status = TransactionStatus::Idle;
  } else if (text == "ROLLBACK") {
    if (rollback_hangs) {
      auto waiting = wait_release_or_close();
      // Even a release ends in the lost error, and status keeps its old value.
      co_await std::move(waiting);
      co_return std::unexpected(lost_error());
    }
    status = TransactionStatus::Idle;
    outcome.command_tag = "ROLLBACK";
  } else if (text == "HANG") {
    for (const DsqlNotice& notice : hang_notices) sink.notice(notice);
    auto waiting = wait_release_or_close();
    if (!co_await std::move(waiting)) co_return std::unexpected(lost_error());
    // Taking the flag with exchange uses up the cancel, so it cannot hit a later HANG. A release
    // without a cancel lets the statement succeed.
    if (cancel_pending_.exchange(false)) {
      // Only an open transaction becomes Failed; outside one the status stays Idle.
      if (status == TransactionStatus::InTransaction) status = TransactionStatus::Failed;
      co_return std::unexpected(server_error(status, "57014", "canceling statement due to user request"));
    }
    outcome.command_tag = "SELECT 1";
  } else if (text == "LOSE") {
    // Closed before returning, so waiters wake and later statements fail at once.
    closed_.send(true);
    co_return std::unexpected(lost_error());
  } else if (text.starts_with("SELECT pg_catalog.pg_terminate_backend") && terminate_refused) {
    co_return std::unexpected(server_error(status, "42501", "permission denied to terminate process"));
  } else if (text == "FAIL") {
    if (status == TransactionStatus::InTransaction) status = TransactionStatus::Failed;
    co_return std::unexpected(server_error(status));
  } else if (text.starts_with("ROWS ")) {
    // "ROWS n [bad]": an int4 column "n" with the rows 1..n; row `bad` holds
    // a value that is no integer.
    const std::size_t gap = text.find(' ', 5);
    const std::size_t count = std::stoul(text.substr(5, gap - 5));
    // "ROWS 5 2" has its gap at 6, giving count 5 and bad 2. Without a second number bad is 0,
    // which no row matches because i starts at 1.
    const std::size_t bad = gap == std::string::npos ? 0 : std::stoul(text.substr(gap + 1));
    const decode::ColumnSpec columns[] = {{"n", 23, -1}};
    sink.columns(columns);
    for (std::size_t i = 1; i <= count; ++i) {
      const std::string value = i == bad ? std::string("x") : std::to_string(i);
      std::optional<std::string_view> row[1] = {std::string_view(value)};
      // A true result from the sink stops further rows; statement_end and the tag with the full
      // count still follow.
      if (sink.row(row)) break;
    }
    sink.statement_end();
    outcome.command_tag = "SELECT " + std::to_string(count);
    outcome.rows_affected = count;
  } else if (text.starts_with("JOB ")) {
    // "JOB id": a one-column "job_id" result whose first row is NULL.
    const decode::ColumnSpec columns[] = {{"job_id", 25, -1}};
    sink.columns(columns);
    const std::string id = text.substr(4);
    std::optional<std::string_view> empty[1] = {std::nullopt};
    std::optional<std::string_view> row[1] = {std::string_view(id)};
    (void)sink.row(empty);
    (void)sink.row(row);
    sink.statement_end();
    outcome.command_tag = "SELECT 2";
    outcome.rows_affected = 2;
  } else if (text.starts_with("PREPARE")) {
    outcome.command_tag = "PREPARE";
  } else if (text.starts_with("UPDATE")) {
    outcome.command_tag = "UPDATE 3";
    outcome.rows_affected = 3;
  } else {
    outcome.command_tag = "SELECT 1";
  }
  // Read last, so BEGIN, COMMIT and ROLLBACK report the state they have just set.
  outcome.transaction_status = status;
  co_return outcome;
}

// Treats the whole text as one statement and wraps its single outcome in a vector; it does not
// split at semicolons.
platform::async::Task<StatementsResult> FakeConnection::simple_query(std::string text, ErrorContext context,
                                                                     RowSink& sink) {
  auto running = one(std::move(text), context, sink);
  auto result = co_await std::move(running);
  if (!result) co_return std::unexpected(std::move(result.error()));
  std::vector<StatementOutcome> outcomes;
  outcomes.push_back(std::move(*result));
  co_return outcomes;
}

platform::async::Task<StatementResult> FakeConnection::copy_out(std::string text, ErrorContext context, RowSink& sink) {
  auto running = one(std::move(text), context, sink);
  co_return co_await std::move(running);
}

platform::async::Task<StatementResult> FakeConnection::query_params(std::string text, std::vector<Param> params,
                                                                    ErrorContext context, RowSink& sink) {
  {
    std::lock_guard lock(mutex);
    // Recorded even on a closed connection, where one adds nothing to sent, and only for this
    // method. Positions in the two lists therefore need not match.
    sent_params.push_back(std::move(params));
  }
  auto running = one(std::move(text), context, sink);
  co_return co_await std::move(running);
}

platform::async::Task<std::expected<void, DsqlError>> FakeConnection::ping() {
  ++pings;
  if (ping_hangs) {
    auto waiting = wait_release_or_close();
    co_await std::move(waiting);
  }
  // Also checked after a hang: a release lets the ping succeed unless ping_fails is set, while a
  // close makes it fail.
  if (ping_fails || is_closed()) co_return std::unexpected(DsqlError::transport("The connection to DSQL was closed."));
  co_return std::expected<void, DsqlError>();
}

platform::async::Task<std::expected<PhysicalConnectionPtr, DsqlError>> FakeConnector::connect() {
  // Counted before the gate, so an attempt that is still held is already visible.
  ++connects;
  if (held) {
    auto waiting = gate->acquire();
    auto permit = co_await std::move(waiting);
    if (!permit) co_return std::unexpected(DsqlError::internal("gate closed"));
    // Uses the permit up instead of giving it back, so each permit lets one connect through.
    permit->forget();
  }
  std::optional<DsqlError> failure;
  {
    std::lock_guard lock(mutex);
    // Read after the gate, so a failure set while the attempt was held still applies.
    failure = fail_with;
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  auto connection = std::make_shared<FakeConnection>();
  // Runs before the connection is listed or returned, so its flags are in place before the first
  // statement.
  if (prepare) prepare(*connection);
  {
    std::lock_guard lock(mutex);
    opened.push_back(connection);
  }
  co_return connection;
}

}  // namespace corvabel::dsql::session::testing
