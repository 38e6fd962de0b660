#include "serial_executor.hpp"

#include <vector>

#include <asio/io_context.hpp>

namespace sqlwire::detail {
namespace {

// The executor whose handler this thread is running, if any.
thread_local const SerialExecutor::Impl* t_running = nullptr;

class Running {
 public:
  explicit Running(const SerialExecutor::Impl* impl) noexcept : previous_(t_running) { t_running = impl; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() { t_running = previous_; }

 private:
  const SerialExecutor::Impl* previous_;
};

// A drain runs at most this many handlers before it lets the io_context's
// other work go first.
constexpr int kDrainBatch = 64;

asio::io_context* io_context_of(const asio::any_io_executor& inner) {
  if (const auto* plain = inner.target<asio::io_context::executor_type>()) return &plain->context();
  using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  if (const auto* tracked = inner.target<Tracked>()) return &tracked->context();
  return nullptr;
}

}  // namespace

SerialExecutor::Impl::Impl(asio::execution_context& context) : registry(&asio::use_service<SerialRegistry>(context)) {
  registry->add(*this);
}

SerialExecutor::Impl::~Impl() { registry->remove(*this); }

std::shared_ptr<SerialExecutor::Impl> SerialExecutor::make_impl(const asio::any_io_executor& inner) {
  auto impl = std::make_shared<Impl>(asio::query(inner, asio::execution::context));
  impl->io = io_context_of(inner);
  return impl;
}

bool SerialExecutor::running_in_this_thread() const noexcept { return t_running == impl_.get(); }

bool SerialExecutor::on_io_thread() const {
  return impl_->io != nullptr && impl_->io->get_executor().running_in_this_thread();
}

void SerialExecutor::execute_function(Function f) const {
  const bool may_run_now = asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.never;
  if (may_run_now && running_in_this_thread()) {
    f();
    return;
  }
  if (may_run_now && on_io_thread()) {
    run_or_queue(std::move(f), true);
    return;
  }
  if (admit(f, false) == Admitted::first) schedule();
}

void SerialExecutor::run_here(Function f) const {
  if (running_in_this_thread()) {
    // Behind the handler that is running here (the executor is busy).
    admit(f, false);
    return;
  }
  run_or_queue(std::move(f), on_io_thread());
}

SerialExecutor::Admitted SerialExecutor::admit(Function& f, bool run_if_idle) const {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->shut) {
      const bool idle = !impl_->busy;
      impl_->busy = true;
      if (idle && run_if_idle) return Admitted::run;
      impl_->queue.push_back(std::move(f));
      return idle ? Admitted::first : Admitted::queued;
    }
  }
  // The context has shut down: nothing runs any more, and the handler goes
  // now (outside the lock, as destroying it may hand over another).
  Function dropped = std::move(f);
  return Admitted::dropped;
}

void SerialExecutor::run_or_queue(Function f, bool drain_here) const {
  if (admit(f, true) != Admitted::run) return;
  try {
    Running running(impl_.get());
    f();
  } catch (...) {
    release(false);
    throw;
  }
  release(drain_here);
}

void SerialExecutor::drain() const {
  {
    Running running(impl_.get());
    for (int n = 0; n < kDrainBatch; ++n) {
      Function f;
      {
        std::lock_guard lock(impl_->mutex);
        if (impl_->queue.empty()) {
          impl_->busy = false;
          return;
        }
        f = std::move(impl_->queue.front());
        impl_->queue.pop_front();
      }
      try {
        f();
      } catch (...) {
        release(false);
        throw;
      }
    }
  }
  schedule();
}

void SerialExecutor::release(bool drain_here) const {
  if (drain_here) {
    drain();
    return;
  }
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->queue.empty()) {
      impl_->busy = false;
      return;
    }
  }
  schedule();
}

void SerialExecutor::schedule() const {
  asio::require(inner_, asio::execution::blocking.never).execute([self = *this] { self.drain(); });
}

void SerialRegistry::shutdown() {
  // From now on a handler handed to one of them is destroyed at once, as
  // the context's other services go on destroying what they hold. Destroying
  // a handler destroys frames, which may release other executors and queue
  // on others still: repeat until a pass takes nothing.
  for (bool took = true; took;) {
    took = false;
    std::vector<std::weak_ptr<SerialExecutor::Impl>> impls;
    // An executor being destroyed waits for the list's lock before its
    // memory goes, and its weak reference is already empty.
    items_.for_each_locked([&impls](SerialExecutor::Impl& impl) { impls.push_back(impl.weak_from_this()); });
    for (auto& weak : impls) {
      std::shared_ptr<SerialExecutor::Impl> impl = weak.lock();
      if (!impl) continue;
      std::deque<SerialExecutor::Function> dropped;
      {
        std::lock_guard lock(impl->mutex);
        impl->shut = true;
        dropped.swap(impl->queue);
      }
      if (dropped.empty()) continue;
      took = true;
      dropped.clear();
    }
  }
}

}  // namespace sqlwire::detail
