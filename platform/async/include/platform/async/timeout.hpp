#pragma once
// Limits how long an awaitable may take, on the clock of the caller's runtime.
// The awaitable is looked at before the deadline, so one that completes at the
// same wake-up as the deadline wins. When the deadline wins, the awaitable is
// destroyed (cancelled) and the result is ErrorCode::timed_out.
//
//   auto limited = timeout(std::chrono::seconds(5), client.ping());
//   auto reply = co_await std::move(limited);
//   if (!reply) { /* reply.error().code == ErrorCode::timed_out */ }
#include <expected>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/async/clock.hpp"
#include "platform/async/error.hpp"
#include "platform/async/select.hpp"
#include "platform/async/sleep.hpp"
#include "platform/async/task.hpp"

namespace platform::async {

template <class A>
Task<std::expected<detail::awaited_t<A>, Error>> timeout_at(TimePoint deadline, A awaitable) {
  Sleep timer = sleep_until(deadline);
  auto race = select(std::move(awaitable), std::move(timer));
  auto picked = co_await std::move(race);
  if (picked.index() == 1) co_return std::unexpected(Error{ErrorCode::timed_out, {}});
  if constexpr (std::is_void_v<detail::awaited_t<A>>) {
    co_return std::expected<void, Error>();
  } else {
    co_return std::move(std::get<0>(picked));
  }
}

// The deadline is now() + `limit`, taken when `timeout` is called.
template <class A>
Task<std::expected<detail::awaited_t<A>, Error>> timeout(Duration limit, A awaitable) {
  return timeout_at(now() + limit, std::move(awaitable));
}

}  // namespace platform::async
