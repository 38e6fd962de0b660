// Statements of request-document operations on a run's connection.

#include "corvabel/dsql/session/wexl.hpp"

#include <algorithm>
#include <random>

#include <platform/base/log.hpp>

#include "corvabel/dsql/script/split.hpp"
#include "corvabel/dsql/script/statement.hpp"
#include "corvabel/dsql/script/statement_class.hpp"
#include "corvabel/dsql/session/physical.hpp"

namespace corvabel::dsql::session::wexl {

namespace async = platform::async;
using script::StatementKind;

// ---- MaxRows ------------------------------------------------------------------

void MaxRows::columns(std::span<const decode::ColumnSpec> columns) {
  // The count restarts with each new result set, so the cap applies to one result set at a time
  // and not to the whole script.
  count_ = 0;
  inner_.columns(columns);
}

// Returns true to ask for a stop. With a limit of 2, the first row is forwarded and returns
// whatever the inner sink says, the second is forwarded and returns true, and a third would be
// dropped without reaching the inner sink. With a limit of 0 even the first row is dropped.
bool MaxRows::row(std::span<const std::optional<std::string_view>> values) {
  if (capped_ && count_ >= limit_) return true;
  ++count_;
  const bool stop = inner_.row(values);
  return stop || (capped_ && count_ >= limit_);
}

// Resets here as well as in columns(), so rows counted for one statement never shorten the next
// one's allowance.
void MaxRows::statement_end() {
  count_ = 0;
  inner_.statement_end();
}

// ---- Write context --------------------------------------------------------------

namespace {

// Execute and Other count as writing because the kind alone does not show what they do. The cost
// of a wrong guess here is only that a commit status is reported for a text that changed nothing.
bool writing_statement_kind(StatementKind kind) {
  switch (kind) {
    case StatementKind::Insert:
    case StatementKind::Update:
    case StatementKind::Delete:
    case StatementKind::Merge:
    case StatementKind::Ddl:
    case StatementKind::AsyncIndex:
    case StatementKind::CopyFromStdin:
    case StatementKind::CopyFrom:
    case StatementKind::Execute:
    case StatementKind::Other:
      return true;
    default:
      return false;
  }
}

// EXPLAIN runs its target only with ANALYZE, so EXPLAIN INSERT is no write while EXPLAIN ANALYZE
// INSERT is. For other kinds, either the classifier's own flag or the kind is enough.
bool writes(const script::StatementClass& c) {
  if (c.kind == StatementKind::Explain) {
    return c.explain_analyze && (c.writes || (c.explain_target && writing_statement_kind(*c.explain_target)));
  }
  return c.writes || writing_statement_kind(c.kind);
}

bool is_end_tag(const StatementOutcome& o) { return o.command_tag == "COMMIT" || o.command_tag == "ROLLBACK"; }
bool is_rollback_tag(const StatementOutcome& o) { return o.command_tag == "ROLLBACK"; }

}  // namespace

// Walks the statements while simulating whether a block is open, starting from the connection's
// real status. A write counts only outside a block, where no later COMMIT is needed for it to
// last, and Commit outranks Write once seen. From Idle, "INSERT" gives Write, "BEGIN; INSERT;
// COMMIT" gives Commit, and "BEGIN; INSERT" gives Other because nothing has been made permanent
// yet.
ErrorContext text_context(std::string_view text, TransactionStatus status) {
  bool in_block = status != TransactionStatus::Idle;
  ErrorContext result = ErrorContext::Other;
  for (const script::Statement& statement : script::split_script(text)) {
    const auto& c = statement.statement_class;
    if (c.kind == StatementKind::Begin) {
      in_block = true;
    } else if (c.kind == StatementKind::Commit) {
      result = ErrorContext::Commit;
      in_block = false;
    } else if (c.kind == StatementKind::Rollback) {
      in_block = false;
    } else if (writes(c) && !in_block) {
      result = result == ErrorContext::Commit ? ErrorContext::Commit : ErrorContext::Write;
    }
  }
  return result;
}

// A BEGIN anywhere in the text is enough, even when it comes after other statements, so this
// describes the text as a whole and not the position of one statement.
bool runs_inside_block(std::string_view text, TransactionStatus status) {
  if (status != TransactionStatus::Idle) return true;
  for (const script::Statement& statement : script::split_script(text)) {
    if (statement.statement_class.kind == StatementKind::Begin) return true;
  }
  return false;
}

// ---- send -------------------------------------------------------------------------

async::Task<StatementsResult> send(PhysicalConnection& connection, std::string text,
                                   std::optional<std::vector<Param>> params, RowSink& sink, ErrorContext context) {
  // The text is split before it is moved into a connection call; every decision that needs the
  // statements is made ahead of that move.
  const std::vector<script::Statement> statements = script::split_script(text);
  for (const auto& statement : statements) {
    // The whole script is refused before anything is sent, so no earlier statement of it has taken
    // effect when this error comes back.
    if (statement.statement_class.kind == StatementKind::CopyFromStdin) co_return std::unexpected(copy_from_stdin_refusal());
  }
  std::optional<StatementResult> single;
  // The copy path is taken only when COPY TO STDOUT is the sole statement; in a longer script it
  // goes down one of the query paths below.
  if (statements.size() == 1 && statements.front().statement_class.kind == StatementKind::CopyToStdout) {
    auto copying = connection.copy_out(std::move(text), context, sink);
    single = co_await std::move(copying);
  } else if (params) {
    auto querying = connection.query_params(std::move(text), std::move(*params), context, sink);
    single = co_await std::move(querying);
  } else {
    auto querying = connection.simple_query(std::move(text), context, sink);
    // Only this path can yield several outcomes, so its result is returned as it is. The other two
    // yield a single outcome, which is wrapped in a one-element vector below.
    co_return co_await std::move(querying);
  }
  // The optional is always filled here, since the branch that leaves it empty has already
  // returned. The test looks at the result inside it.
  if (!*single) co_return std::unexpected(std::move(single->error()));
  std::vector<StatementOutcome> outcomes;
  outcomes.push_back(std::move(**single));
  co_return outcomes;
}

// ---- Attempts ---------------------------------------------------------------------

void CollectorSlot::put(dsql::wexl::StatementCollector collected) {
  const std::lock_guard lock(mutex);
  collector = std::move(collected);
}

// Moves the collector out and empties the slot under the lock. A second take, or one made before
// any put, gets a default-constructed collector.
dsql::wexl::StatementCollector CollectorSlot::take() {
  const std::lock_guard lock(mutex);
  dsql::wexl::StatementCollector out = collector ? std::move(*collector) : dsql::wexl::StatementCollector{};
  collector.reset();
  return out;
}

async::Task<AttemptResult> query_attempt(PhysicalConnectionPtr connection, std::string sql,
                                         std::optional<std::vector<Param>> params, std::optional<std::uint64_t> max_rows,
                                         std::shared_ptr<CollectorSlot> slot) {
  dsql::wexl::StatementCollector collector;
  MaxRows capped(collector, max_rows);
  // Context and block state must be worked out before the send, because sql is moved into it and
  // the transaction status can change while it runs.
  const ErrorContext context = text_context(sql, connection->transaction_status());
  const bool text_writes = context != ErrorContext::Other;
  const bool inside_block = runs_inside_block(sql, connection->transaction_status());
  auto sending = send(*connection, std::move(sql), std::move(params), capped, context);
  StatementsResult sent = co_await std::move(sending);
  // Stored before success is checked, so rows gathered ahead of a failure are still available to
  // whoever takes from the slot.
  slot->put(std::move(collector));
  if (sent) {
    OperationReport report;
    report.outcomes = std::move(*sent);
    // An open transaction has no final fate yet, so only the flag is set and commit_status stays
    // empty. It also stays empty for a text that neither writes nor commits.
    if (connection->transaction_status() != TransactionStatus::Idle) {
      report.transaction_open = true;
    } else if (text_writes) {
      const bool rolled_back = std::any_of(report.outcomes.begin(), report.outcomes.end(), is_rollback_tag);
      if (rolled_back) {
        // A lone ROLLBACK tag, such as the server's answer to COMMIT in a failed transaction,
        // means nothing was kept. With more outcomes, as in "INSERT; BEGIN; DELETE; ROLLBACK", one
        // part may have been committed and another undone, so no single status fits.
        report.commit_status = report.outcomes.size() == 1 ? CommitStatus::RolledBack : CommitStatus::Unknown;
      } else {
        report.commit_status = CommitStatus::Committed;
      }
    }
    co_return report;
  }
  StatementError failed = std::move(sent.error());
  // The index is the number of completed statements: after two successes the failing one is index
  // 2, counted from zero. It is read before completed is moved, as designated initializers are
  // evaluated in order.
  OperationError error{.statement_index = failed.completed.size(),
                       .transaction_ended_at = std::nullopt,
                       .completed = std::move(failed.completed),
                       .error = std::move(failed.error),
                       .attempts = 1,
                       .commit_status = std::nullopt,
                       .inside_block = inside_block};
  // A COMMIT that already succeeded makes part of the text permanent whatever failed later, so
  // this test comes before the one on the error kind. The Unknown status also keeps
  // retry_on_conflict_with from running the text again.
  const bool committed_before =
      std::any_of(error.completed.begin(), error.completed.end(), [](const auto& o) { return o.command_tag == "COMMIT"; });
  if (committed_before) {
    error.commit_status = CommitStatus::Unknown;
  } else if (text_writes) {
    error.commit_status = error.error.kind() == DsqlError::Kind::UnknownOutcome ? CommitStatus::Unknown
                                                                                : CommitStatus::RolledBack;
  }
  co_return std::unexpected(std::move(error));
}

// Leaves the connection either Idle or aborted, so a half-finished transaction is never left open
// on it. Does nothing if the connection is closed or the failed statement already left it Idle.
async::Task<void> end_failed_transaction(PhysicalConnection& connection) {
  if (connection.is_closed() || connection.transaction_status() == TransactionStatus::Idle) co_return;
  DiscardRows discard;
  auto rolling = connection.simple_query("ROLLBACK", ErrorContext::Other, discard);
  StatementsResult rolled = co_await std::move(rolling);
  if (!rolled) {
    platform::base::log::warn(kLogTarget,
                              "ROLLBACK after a failed WEXL transaction statement failed ({}); closing the connection",
                              rolled.error().error.display());
    connection.abort();
  } else if (connection.transaction_status() != TransactionStatus::Idle) {
    platform::base::log::warn(kLogTarget, "ROLLBACK left the WEXL transaction open; closing the connection");
    connection.abort();
  }
}

async::Task<AttemptResult> transaction_attempt(PhysicalConnectionPtr connection, std::vector<WexlStatement> statements,
                                               std::optional<std::uint64_t> max_rows,
                                               std::shared_ptr<CollectorSlot> slot) {
  dsql::wexl::StatementCollector collector;
  MaxRows capped(collector, max_rows);
  // Index of the first statement that ended the transaction before the list was finished. It stays
  // empty when the very last outcome is the one that ends it, which is a normal finish recorded in
  // final_status.
  std::optional<std::size_t> ended;
  bool rollback_seen = false;
  CommitStatus final_status = CommitStatus::Unknown;
  std::vector<StatementOutcome> outcomes;

  {
    DiscardRows discard;
    auto beginning = connection->simple_query("BEGIN", ErrorContext::Other, discard);
    StatementsResult begun = co_await std::move(beginning);
    if (!begun) {
      slot->put(std::move(collector));
      // No statement has run yet, so there is no statement index and the status is plainly
      // RolledBack.
      co_return std::unexpected(OperationError{.statement_index = std::nullopt,
                                               .transaction_ended_at = std::nullopt,
                                               .completed = {},
                                               .error = std::move(begun.error().error),
                                               .attempts = 1,
                                               .commit_status = CommitStatus::RolledBack});
    }
  }

  for (std::size_t i = 0; i < statements.size(); ++i) {
    WexlStatement& statement = statements[i];
    const ErrorContext context = text_context(statement.sql, connection->transaction_status());
    auto sending = send(*connection, std::move(statement.sql), std::move(statement.parameters), capped, context);
    StatementsResult sent = co_await std::move(sending);
    if (sent) {
      if (std::any_of(sent->begin(), sent->end(), is_rollback_tag)) rollback_seen = true;
      auto first_end = std::find_if(sent->begin(), sent->end(), is_end_tag);
      if (first_end != sent->end() && !ended) {
        // With three statements, a COMMIT as the last outcome of index 2 is a regular end, while
        // one at index 0 sets ended to 0 because the remaining statements ran outside the
        // transaction opened here.
        const bool last_of_last = i + 1 == statements.size() && first_end + 1 == sent->end();
        if (last_of_last) {
          final_status = is_rollback_tag(sent->back()) ? CommitStatus::RolledBack : CommitStatus::Committed;
        } else {
          ended = i;
        }
      } else if (first_end == sent->end() && !ended && connection->transaction_status() == TransactionStatus::Idle) {
        ended = i;
      }
      for (auto& o : *sent) outcomes.push_back(std::move(o));
      continue;
    }
    StatementError failed = std::move(sent.error());
    // The completed outcomes must be searched before the next line moves them out.
    if (!ended && std::any_of(failed.completed.begin(), failed.completed.end(), is_end_tag)) ended = i;
    for (auto& o : failed.completed) outcomes.push_back(std::move(o));
    auto ending = end_failed_transaction(*connection);
    co_await std::move(ending);
    // Once the transaction has ended early, some work may already be permanent, so rolling back
    // what is open now cannot justify RolledBack.
    const bool unknown = ended.has_value() || failed.error.kind() == DsqlError::Kind::UnknownOutcome;
    slot->put(std::move(collector));
    // Here the index is the position in the statement list, not a count of outcomes; one entry may
    // hold several SQL statements, so completed can be longer than i.
    co_return std::unexpected(OperationError{.statement_index = i,
                                             .transaction_ended_at = ended,
                                             .completed = std::move(outcomes),
                                             .error = std::move(failed.error),
                                             .attempts = 1,
                                             .commit_status = unknown ? CommitStatus::Unknown
                                                                      : CommitStatus::RolledBack});
  }

  std::optional<CommitStatus> status;
  // Idle means the statements themselves ended the transaction, so no COMMIT is sent. If it ended
  // early and a ROLLBACK was seen, some parts may be kept and others lost, hence Unknown.
  if (connection->transaction_status() == TransactionStatus::Idle) {
    status = ended ? (rollback_seen ? CommitStatus::Unknown : CommitStatus::Committed) : final_status;
  } else {
    DiscardRows discard;
    auto committing = connection->simple_query("COMMIT", ErrorContext::Commit, discard);
    StatementsResult committed = co_await std::move(committing);
    if (!committed) {
      // The transaction may be open again after an early end if a later statement issued BEGIN. A
      // failed COMMIT then says nothing about the earlier part.
      const bool unknown = ended.has_value() || committed.error().error.kind() == DsqlError::Kind::UnknownOutcome;
      slot->put(std::move(collector));
      co_return std::unexpected(OperationError{.statement_index = std::nullopt,
                                               .transaction_ended_at = ended,
                                               .completed = std::move(outcomes),
                                               .error = std::move(committed.error().error),
                                               .attempts = 1,
                                               .commit_status = unknown ? CommitStatus::Unknown
                                                                        : CommitStatus::RolledBack});
    }
    // The server accepts COMMIT in a failed transaction but answers with the ROLLBACK tag. Without
    // this check that answer would be reported as a successful commit.
    if (!committed->empty() && is_rollback_tag(committed->back())) {
      slot->put(std::move(collector));
      co_return std::unexpected(
          OperationError{.statement_index = std::nullopt,
                         .transaction_ended_at = ended,
                         .completed = std::move(outcomes),
                         .error = DsqlError::internal("COMMIT answered ROLLBACK: the transaction had already failed."),
                         .attempts = 1,
                         .commit_status = ended ? CommitStatus::Unknown : CommitStatus::RolledBack});
    }
    status = (ended && rollback_seen) ? CommitStatus::Unknown : CommitStatus::Committed;
  }
  slot->put(std::move(collector));
  OperationReport report;
  report.transaction_ended_at = ended;
  report.outcomes = std::move(outcomes);
  report.commit_status = status;
  co_return report;
}

// ---- Conflict retry ------------------------------------------------------------------

std::chrono::nanoseconds conflict_pause(std::chrono::nanoseconds base, std::uint32_t n) {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  const Rep b = std::max<Rep>(base.count(), 0);
  // The division tests for overflow before multiplying, and the n != 0 test guards the division.
  // The delay grows linearly with the attempt number and saturates at the maximum.
  const Rep d = (n != 0 && b > kMax / n) ? kMax : b * static_cast<Rep>(n);
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<Rep> share(0, d);
  const Rep extra = share(generator);
  // The pause falls between d and 2d: a base of 100 ms at attempt 3 gives 300 to 600 ms. The
  // random share keeps competing clients from retrying in step, and comparing with kMax - d avoids
  // overflowing the sum.
  return std::chrono::nanoseconds(extra > kMax - d ? kMax : d + extra);
}

async::Task<AttemptResult> retry_on_conflict_with(ConflictRetryPolicy policy, ConflictSleep sleep, StartAttempt start) {
  // A max_attempts of 0 still runs the operation once.
  const std::uint32_t limit = std::max<std::uint32_t>(policy.max_attempts, 1);
  for (std::uint32_t n = 1;; ++n) {
    auto attempt = start();
    AttemptResult result = co_await std::move(attempt);
    if (result) {
      // Replaces the fixed 1 that each attempt fills in with the real attempt number; the error
      // path does the same.
      result->attempts = n;
      co_return result;
    }
    result.error().attempts = n;
    const OperationError& error = result.error();
    // Only a conflict that surely left nothing behind is run again. An Unknown status or an early
    // end could mean committed work that a rerun would apply twice. An empty commit_status, as for
    // a read, does not prevent a retry.
    const bool retry = n < limit && error.error.kind() == DsqlError::Kind::Conflict &&
                       error.commit_status != CommitStatus::Unknown && !error.transaction_ended_at;
    if (!retry) co_return result;
    auto pausing = sleep(conflict_pause(policy.base_delay, n));
    const bool paused = co_await std::move(pausing);
    // When the sleep reports false, the last conflict is returned instead of starting another
    // attempt.
    if (!paused) co_return result;
  }
}

}  // namespace corvabel::dsql::session::wexl
