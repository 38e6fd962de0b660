#include "platform/async/asio_awaitable.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "platform/async/runtime.hpp"

namespace platform::async::detail {

// A cancellation signal is not thread-safe: it is emitted on the strand the
// coroutine runs on, never while the coroutine runs on another thread.
struct AsioAwaitCore::Impl {
  explicit Impl(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  bool ended = false;  // on the strand only
};

AsioAwaitCore::AsioAwaitCore(const asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor)) {}

AsioAwaitCore::~AsioAwaitCore() = default;

void AsioAwaitCore::start(asio::awaitable<void> body, Waker waker) {
  {
    std::lock_guard lock(waker_mutex_);
    waker_ = std::move(waker);
  }
  // The handler owns the state, so a coroutine that ends after its task was
  // aborted still finds the state (and the signal its slot points to).
  asio::co_spawn(
      impl_->strand, std::move(body),
      asio::bind_cancellation_slot(impl_->signal.slot(), [self = shared_from_this()](std::exception_ptr error) {
        self->finish(std::move(error));
      }));
}

void AsioAwaitCore::finish(std::exception_ptr error) noexcept {
  // Runs on the strand (the handler has no executor of its own).
  impl_->ended = true;
  error_ = std::move(error);
  done_.store(true, std::memory_order_release);
  Waker waker;
  {
    std::lock_guard lock(waker_mutex_);
    waker = std::move(waker_);
  }
  waker.wake();
}

void AsioAwaitCore::abandon() {
  Waker waker;  // released after the lock
  {
    std::lock_guard lock(waker_mutex_);
    waker = std::move(waker_);
  }
  asio::post(impl_->strand, [self = shared_from_this()] {
    if (!self->impl_->ended) self->impl_->signal.emit(asio::cancellation_type::terminal);
  });
}

void AsioAwaitCore::rethrow_error() const {
  if (error_) std::rethrow_exception(error_);
}

asio::any_io_executor current_runtime_executor() { return current_runtime().io_context().get_executor(); }

asio::any_io_executor executor_of(asio::io_context& io) { return io.get_executor(); }

}  // namespace platform::async::detail
