#pragma once

// Cancelling the statement a task runs on a connection the way psql does:
// the server is asked to cancel it (PostgreSQL's CancelRequest) and the
// statement is given a short time to end with SQLSTATE 57014, so the
// session, its transaction state and everything it holds (temporary
// tables, prepared statements, advisory locks) stay. Only a statement that
// does not end in that time is abandoned with its connection.

#include <chrono>
#include <expected>
#include <optional>
#include <utility>

#include <platform/async/join_handle.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/sleep.hpp>
#include <platform/async/task.hpp>
#include <platform/async/timeout.hpp>

#include "corvabel/dsql/api.hpp"

namespace corvabel::dsql::session {

// The server's code of a statement it cancelled.
[[nodiscard]] inline bool is_query_cancelled(const DsqlError& error) {
  const DbError* record = error.db_error();
  return record != nullptr && record->code == "57014";
}

// Sends the cancel request for the statement `work` runs on `connection`
// and waits, `wait` in all, first for the request to be delivered and then
// for `work` to end. Gives the work's result when it ended in time with no
// request still on its way (a late request could stop the next statement);
// nothing when the caller must abandon the statement. `work` is awaited
// only when its result is given.
template <class T>
platform::async::Task<std::optional<std::expected<T, platform::async::Error>>> cancel_and_wait(
    PhysicalConnectionPtr connection, platform::async::JoinHandle<T>& work, std::chrono::nanoseconds wait) {
  using Result = std::optional<std::expected<T, platform::async::Error>>;
  const platform::async::TimePoint deadline =
      platform::async::now() + std::chrono::duration_cast<platform::async::Duration>(wait);
  platform::async::JoinHandle<bool> request = platform::async::spawn(connection->request_cancel());
  auto delivering = platform::async::timeout_at(deadline, request.operator co_await());
  auto delivered = co_await std::move(delivering);
  const bool sent = delivered && *delivered && **delivered;
  if (!sent) {
    // Not delivered (or still on its way, and dropped with `request` now):
    // only a statement that has already ended is kept.
    if (delivered && work.is_finished()) {
      auto joining = work.operator co_await();
      co_return Result(co_await std::move(joining));
    }
    co_return Result();
  }
  auto joining = platform::async::timeout_at(deadline, work.operator co_await());
  auto joined = co_await std::move(joining);
  if (!joined) co_return Result();
  co_return Result(std::move(*joined));
}

}  // namespace corvabel::dsql::session
