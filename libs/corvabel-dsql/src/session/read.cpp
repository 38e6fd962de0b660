/*
 * Runs one read statement on a connection and returns its rows as text, trying again when it fails
 * with an OC001 error outside a transaction. Each attempt notes the transaction status before
 * sending and collects into a fresh sink, so rows from a failed attempt never mix with the next
 * one's. Other failures go back to the caller at once.
 */
#include "corvabel/dsql/session/read.hpp"

#include <chrono>
#include <cstdint>
#include <platform/async/sleep.hpp>
#include <random>

namespace corvabel::dsql::session {
namespace read_detail {

constexpr std::uint32_t kReadRowsMaxRuns = 5;
constexpr std::chrono::milliseconds kReadRowsBackoffStep{50};

// attempt × 50 ms plus a random 0 to attempt × 50 ms, whole milliseconds.
std::chrono::milliseconds read_rows_backoff(std::uint32_t attempt) {
  thread_local std::mt19937 generator{std::random_device{}()};
  const auto base = kReadRowsBackoffStep * attempt;
  std::uniform_int_distribution<std::int64_t> jitter(0, base.count());
  return base + std::chrono::milliseconds(jitter(generator));
}

}  // namespace read_detail

platform::async::Task<std::expected<TextRows, StatementError>> read_rows(PhysicalConnection& connection,
                                                                         std::string statement,
                                                                         std::optional<std::vector<Param>> params) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    // Inside a transaction a retry would run in the same failed transaction.
    const bool idle = connection.transaction_status() == TransactionStatus::Idle;
    CollectRows sink;
    std::optional<StatementError> failure;
    if (params) {
      auto running = connection.query_params(statement, *params, ErrorContext::Other, sink);
      auto result = co_await std::move(running);
      if (!result) failure = std::move(result.error());
    } else {
      auto running = connection.simple_query(statement, ErrorContext::Other, sink);
      auto result = co_await std::move(running);
      if (!result) failure = std::move(result.error());
    }
    if (!failure) co_return sink.text_rows();
    // The fifth failure is returned, so there are at most four waits. Their bases are 50, 100, 150
    // and 200 ms; with jitter the waits add up to between 500 and 1000 ms.
    if (!idle || attempt >= read_detail::kReadRowsMaxRuns || !failure->error.is_oc001())
      co_return std::unexpected(std::move(*failure));
    auto waiting = platform::async::sleep(read_detail::read_rows_backoff(attempt));
    co_await std::move(waiting);
  }
}

}  // namespace corvabel::dsql::session
