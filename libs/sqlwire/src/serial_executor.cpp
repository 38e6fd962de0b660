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

void SerialExecutor::execute_function(Function f) const {
  const bool may_run_now = asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.never;
  if (may_run_now && running_in_this_thread()) {
    f();
    return;
  }
  if (may_run_now && impl_->io != nullptr && impl_->io->get_executor().running_in_this_thread()) {
    run_or_queue(std::move(f), true);
    return;
  }
  bool first = false;
  if (!enqueue(f, first)) return;
  if (first) schedule();
}

void SerialExecutor::run_here(Function f) const {
  if (running_in_this_thread()) {
    // Behind the handler that is running here (the executor is busy).
    bool first = false;
    enqueue(f, first);
    return;
  }
  run_or_queue(std::move(f), impl_->io != nullptr && impl_->io->get_executor().running_in_this_thread());
}

bool SerialExecutor::enqueue(Function& f, bool& first) const {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->shut) {
      impl_->queue.push_back(std::move(f));
      first = !impl_->busy;
      impl_->busy = true;
      return true;
    }
  }
  // The context has shut down: nothing runs any more, and the handler goes
  // now (outside the lock, as destroying it may hand over another).
  Function dropped = std::move(f);
  return false;
}

void SerialExecutor::run_or_queue(Function f, bool drain_here) const {
  {
    std::unique_lock lock(impl_->mutex);
    if (impl_->shut) {
      lock.unlock();
      Function dropped = std::move(f);
      return;
    }
    if (impl_->busy) {
      impl_->queue.push_back(std::move(f));
      return;
    }
    impl_->busy = true;
  }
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

void SerialRegistry::add(SerialExecutor::Impl& impl) {
  std::lock_guard lock(mutex_);
  impl.prev = nullptr;
  impl.next = head_;
  if (head_) head_->prev = &impl;
  head_ = &impl;
}

void SerialRegistry::remove(SerialExecutor::Impl& impl) noexcept {
  std::lock_guard lock(mutex_);
  if (impl.prev) {
    impl.prev->next = impl.next;
  } else if (head_ == &impl) {
    head_ = impl.next;
  }
  if (impl.next) impl.next->prev = impl.prev;
  impl.prev = impl.next = nullptr;
}

void SerialRegistry::shutdown() {
  // From now on a handler handed to one of them is destroyed at once, as
  // the context's other services go on destroying what they hold. Destroying
  // a handler destroys frames, which may release other executors and queue
  // on others still: repeat until a pass takes nothing.
  for (bool took = true; took;) {
    took = false;
    std::vector<std::weak_ptr<SerialExecutor::Impl>> impls;
    {
      // An executor being destroyed waits for this lock before its memory
      // goes, and its weak reference is already empty.
      std::lock_guard lock(mutex_);
      for (SerialExecutor::Impl* p = head_; p != nullptr; p = p->next) impls.push_back(p->weak_from_this());
    }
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
