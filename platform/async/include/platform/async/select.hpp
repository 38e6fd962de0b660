#pragma once
// Waits for the first of several awaitables, looking at them in the order
// given: they are started in that order and the first to complete wins; every
// time the task wakes, the branches are examined in that order again, so of
// two branches ready at the same wake-up the earlier one wins. The losers are
// destroyed (cancelled) before `select` returns. Library awaitables are safe
// to lose: a losing recv() takes no value, a losing lock()/acquire() keeps no
// lock or permit.
//
//   auto race = select(token.cancelled(), rx.recv(), sleep(5s));
//   auto r = co_await std::move(race);
//   switch (r.index()) {
//       case 0: ...;                                   // cancelled (std::monostate)
//       case 1: std::optional<Msg>& m = std::get<1>(r); ...
//       case 2: ...;                                   // timer
//   }
//
// The result is std::variant<R0, R1, ...> of the branches' results, void
// results as std::monostate. An exception of the winning branch is rethrown.
#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async/detail/waiter.hpp"
#include "platform/async/task.hpp"

namespace platform::async {

namespace detail {

template <class A>
concept HasMemberCoAwait = requires(A&& a) {
  std::forward<A>(a).operator co_await();
};

template <class A>
decltype(auto) awaiter_of(A&& a) {
  if constexpr (HasMemberCoAwait<A>) {
    return std::forward<A>(a).operator co_await();
  } else {
    return std::forward<A>(a);
  }
}

// What `co_await std::declval<A>()` yields.
template <class A>
using awaited_t = std::remove_cvref_t<decltype(awaiter_of(std::declval<A>()).await_resume())>;

template <class A>
using select_value_t = std::conditional_t<std::is_void_v<awaited_t<A>>, std::monostate, awaited_t<A>>;

class SelectAwaiter final : public Waiter {
 public:
  explicit SelectAwaiter(std::vector<Task<void>> branches);
  SelectAwaiter(const SelectAwaiter&) = delete;
  SelectAwaiter& operator=(const SelectAwaiter&) = delete;
  ~SelectAwaiter();

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> handle);
  void await_resume();
  bool poll() noexcept override;

 private:
  struct Branch {
    Task<void> task;
    Slot slot;
  };
  bool finished(std::size_t index);
  std::vector<Branch> branches_;
  std::exception_ptr error_;
};

template <std::size_t I, class V, class A>
Task<void> select_branch(A awaitable, std::optional<V>& out) {
  if constexpr (std::is_void_v<awaited_t<A>>) {
    co_await std::move(awaitable);
    out.emplace(std::in_place_index<I>);
  } else {
    awaited_t<A> value = co_await std::move(awaitable);
    out.emplace(std::in_place_index<I>, std::move(value));
  }
}

template <class V, std::size_t... I, class... A>
std::vector<Task<void>> select_branches(std::optional<V>& out, std::index_sequence<I...>, A&&... awaitables) {
  std::vector<Task<void>> branches;
  branches.reserve(sizeof...(A));
  (branches.push_back(select_branch<I, V>(std::move(awaitables), out)), ...);
  return branches;
}

}  // namespace detail

template <class... A>
Task<std::variant<detail::select_value_t<A>...>> select(A... awaitables) {
  static_assert(sizeof...(A) >= 1, "select needs at least one branch");
  using V = std::variant<detail::select_value_t<A>...>;
  std::optional<V> out;
  std::vector<Task<void>> branches =
      detail::select_branches<V>(out, std::index_sequence_for<A...>{}, std::move(awaitables)...);
  detail::SelectAwaiter pick(std::move(branches));
  co_await pick;
  co_return std::move(*out);
}

}  // namespace platform::async
