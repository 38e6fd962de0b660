#pragma once

// Statements of request-document operations on a run's connection: sending a
// text by the right protocol, the write context of a text, one attempt of a
// "dsql.query" or "dsql.transaction", and the re-run of a whole attempt after
// an optimistic-concurrency conflict.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/async/task.hpp>

#include "corvabel/dsql/api.hpp"
#include "corvabel/dsql/errors.hpp"
#include "corvabel/dsql/wexl.hpp"

namespace corvabel::dsql::session::wexl {

inline constexpr std::string_view kLogTarget = "corvabel_dsql::session::wexl";

// Caps the rows delivered per statement; no cap, or 0, caps nothing.
class MaxRows final : public RowSink {
 public:
  MaxRows(RowSink& inner, std::optional<std::uint64_t> cap)
      : capped_(cap && *cap != 0), limit_(cap.value_or(0)), inner_(inner) {}
  void columns(std::span<const decode::ColumnSpec> columns) override;
  bool row(std::span<const std::optional<std::string_view>> values) override;
  void statement_end() override;

 private:
  bool capped_;
  std::uint64_t limit_;
  RowSink& inner_;
  std::uint64_t count_ = 0;
};

// What is at stake if the connection is lost while a text runs: Commit (it
// ends a block with COMMIT), Write (a change outside a block), else Other.
[[nodiscard]] ErrorContext text_context(std::string_view text, TransactionStatus status);

// COPY ... FROM STDIN anywhere is refused before anything is sent; a lone
// COPY ... TO STDOUT goes through copy_out; parameters (even none) select
// the extended protocol; otherwise the simple protocol.
platform::async::Task<StatementsResult> send(PhysicalConnection& connection, std::string text,
                                             std::optional<std::vector<Param>> params, RowSink& sink,
                                             ErrorContext context);

enum class CommitStatus : std::uint8_t { Committed, RolledBack, Unknown };

struct ConflictRetryPolicy {
  std::chrono::nanoseconds base_delay{std::chrono::milliseconds(50)};
  std::uint32_t max_attempts = 3;
};

struct WexlStatement {
  std::string sql;
  std::optional<std::vector<Param>> parameters;
};

struct OperationReport {
  std::optional<std::size_t> transaction_ended_at;
  std::vector<StatementOutcome> outcomes;
  std::uint32_t attempts = 1;
  bool transaction_open = false;
  std::optional<CommitStatus> commit_status;
};

struct OperationError {
  std::optional<std::size_t> statement_index;
  std::optional<std::size_t> transaction_ended_at;
  std::vector<StatementOutcome> completed;
  DsqlError error;
  std::uint32_t attempts = 1;
  std::optional<CommitStatus> commit_status;
  // A query text ran inside a transaction block (one it began or one left
  // open before it): an abort of the connection rolls that block back.
  bool inside_block = false;
};

// Whether any statement of `text` runs inside a transaction block, given the
// status before it.
[[nodiscard]] bool runs_inside_block(std::string_view text, TransactionStatus status);

using AttemptResult = std::expected<OperationReport, OperationError>;

// The collector of the last finished attempt.
struct CollectorSlot {
  std::mutex mutex;
  std::optional<dsql::wexl::StatementCollector> collector;

  void put(dsql::wexl::StatementCollector collected);
  [[nodiscard]] dsql::wexl::StatementCollector take();
};

platform::async::Task<AttemptResult> query_attempt(PhysicalConnectionPtr connection, std::string sql,
                                                   std::optional<std::vector<Param>> params,
                                                   std::optional<std::uint64_t> max_rows,
                                                   std::shared_ptr<CollectorSlot> slot);

platform::async::Task<AttemptResult> transaction_attempt(PhysicalConnectionPtr connection,
                                                         std::vector<WexlStatement> statements,
                                                         std::optional<std::uint64_t> max_rows,
                                                         std::shared_ptr<CollectorSlot> slot);

// After a failed statement inside a transaction block: ROLLBACK, and give
// the connection up (abort) when that does not bring it back to idle.
platform::async::Task<void> end_failed_transaction(PhysicalConnection& connection);

// True when the pause ran out; false when the operation ended during it.
using ConflictSleep = std::function<platform::async::Task<bool>(std::chrono::nanoseconds)>;
using StartAttempt = std::function<platform::async::Task<AttemptResult>()>;

// Runs attempts while they fail on a conflict that may be retried.
platform::async::Task<AttemptResult> retry_on_conflict_with(ConflictRetryPolicy policy, ConflictSleep sleep,
                                                            StartAttempt start);

// The pause before attempt n + 1: base × n plus a uniform random share of
// it (both ends included).
[[nodiscard]] std::chrono::nanoseconds conflict_pause(std::chrono::nanoseconds base, std::uint32_t n);

}  // namespace corvabel::dsql::session::wexl
