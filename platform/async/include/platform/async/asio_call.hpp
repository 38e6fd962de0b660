#pragma once
// Awaits one asio asynchronous operation (socket, TLS stream, resolver, ...)
// inside a Task. I/O objects are created on Runtime::io_context().
//
//   auto read = asio_call<std::error_code, std::size_t>(
//       [&](auto handler) { socket.async_read_some(asio::buffer(buf), std::move(handler)); },
//       [&] { socket.cancel(); });
//   auto [ec, n] = co_await std::move(read);
//
// `initiate` is called once, when the call is awaited, with the completion
// handler; the handler takes the operation's completion arguments (`Results...`)
// and the co_await yields them as a tuple. `abandon` runs on the task's thread
// when the awaiting task is destroyed (aborted, or a losing select branch)
// while the operation is still pending, before the other locals of the frame
// are destroyed: it must stop the operation from touching the frame's memory
// (cancel or close the I/O object). The late completion is then dropped.
// Drive one I/O object from one task at a time.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/async/detail/waiter.hpp"

namespace platform::async {

namespace detail {

template <class... Results>
struct AsioCallState {
  std::atomic<bool> done{false};
  Waker waker;  // set before the operation starts
  std::optional<std::tuple<Results...>> results;
};

template <class... Results>
class AsioHandler {
 public:
  explicit AsioHandler(std::shared_ptr<AsioCallState<Results...>> state) noexcept : state_(std::move(state)) {}
  void operator()(Results... results) {
    state_->results.emplace(std::move(results)...);
    state_->done.store(true, std::memory_order_release);
    state_->waker.wake();
  }

 private:
  std::shared_ptr<AsioCallState<Results...>> state_;
};

}  // namespace detail

template <class... Results>
class [[nodiscard]] AsioCall : public detail::Waiter {
 public:
  using Handler = detail::AsioHandler<Results...>;

  AsioCall(std::move_only_function<void(Handler)> initiate, std::move_only_function<void()> abandon)
      : state_(std::make_shared<detail::AsioCallState<Results...>>()),
        initiate_(std::move(initiate)),
        abandon_(std::move(abandon)) {}
  AsioCall(AsioCall&&) noexcept = default;  // only before it is awaited
  AsioCall& operator=(AsioCall&&) = delete;
  ~AsioCall() {
    if (started_ && !state_->done.load(std::memory_order_acquire)) abandon_();
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    state_->waker = detail::suspend_here(handle, this);
    started_ = true;
    initiate_(Handler(state_));
  }
  bool poll() noexcept override { return state_->done.load(std::memory_order_acquire); }
  std::tuple<Results...> await_resume() { return std::move(*state_->results); }

 private:
  std::shared_ptr<detail::AsioCallState<Results...>> state_;
  std::move_only_function<void(Handler)> initiate_;
  std::move_only_function<void()> abandon_;
  bool started_ = false;
};

template <class... Results, class Initiate, class Abandon>
AsioCall<Results...> asio_call(Initiate initiate, Abandon abandon) {
  return AsioCall<Results...>(std::move(initiate), std::move(abandon));
}

}  // namespace platform::async
