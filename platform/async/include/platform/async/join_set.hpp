#pragma once
// A set of spawned tasks joined in the order they finish. Destroying the set
// (or abort_all) aborts every task still in it.
//
//   JoinSet<SegmentOutcome> workers;
//   for (auto& s : segments) workers.spawn(run_segment(s));
//   while (auto done = co_await workers.join_next()) {
//       if (!done->result) { workers.abort_all(); ... }   // cancelled / task_failed
//   }
#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/async/join_handle.hpp"
#include "platform/async/runtime.hpp"

namespace platform::async {

template <class T>
struct JoinResult {
  TaskId id;
  std::expected<T, Error> result;
};

namespace detail {

struct JoinSetCore {
  std::mutex mutex;  // a leaf lock
  std::deque<TaskId> finished;
  Waker joiner;
  static void task_finished(const std::weak_ptr<JoinSetCore>& core, TaskId id) noexcept;
};

class JoinNextAwaiterBase : public Waiter {
 public:
  JoinNextAwaiterBase(std::shared_ptr<JoinSetCore> core, const std::size_t* live) noexcept
      : core_(std::move(core)), live_(live) {}
  bool await_ready() noexcept { return poll(); }
  bool await_suspend(std::coroutine_handle<> handle);
  bool poll() noexcept override;

 protected:
  std::optional<TaskId> pop_finished() noexcept;
  std::shared_ptr<JoinSetCore> core_;
  const std::size_t* live_;
};

}  // namespace detail

template <class T>
class JoinSet {
 public:
  JoinSet() : core_(std::make_shared<detail::JoinSetCore>()) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() { abort_all(); }

  // Spawns on the caller's runtime.
  TaskId spawn(Task<T> task) { return add(platform::async::spawn(std::move(task))); }
  TaskId spawn_on(Runtime& runtime, Task<T> task) { return add(runtime.spawn(std::move(task))); }

  class [[nodiscard]] Awaiter : public detail::JoinNextAwaiterBase {
   public:
    explicit Awaiter(JoinSet& set) noexcept : detail::JoinNextAwaiterBase(set.core_, &set.live_), set_(&set) {}
    std::optional<JoinResult<T>> await_resume() {
      std::optional<TaskId> id = pop_finished();
      if (!id) return std::nullopt;
      auto found = set_->handles_.find(*id);
      std::expected<T, Error> result = found->second.take_result();
      set_->handles_.erase(found);
      set_->live_ = set_->handles_.size();
      return JoinResult<T>{*id, std::move(result)};
    }

   private:
    JoinSet* set_;
  };
  // The next finished task (an aborted one yields ErrorCode::cancelled);
  // empty when the set is empty.
  Awaiter join_next() { return Awaiter(*this); }

  void abort_all() noexcept {
    for (auto& [id, handle] : handles_) handle.abort();
  }
  std::size_t size() const noexcept { return handles_.size(); }
  bool empty() const noexcept { return handles_.empty(); }

 private:
  TaskId add(JoinHandle<T> handle) {
    TaskId id = handle.id();
    handle.on_finish(
        [core = std::weak_ptr<detail::JoinSetCore>(core_), id] { detail::JoinSetCore::task_finished(core, id); });
    handles_.emplace(id, std::move(handle));
    live_ = handles_.size();
    return id;
  }

  std::shared_ptr<detail::JoinSetCore> core_;
  std::map<TaskId, JoinHandle<T>> handles_;
  std::size_t live_ = 0;
};

}  // namespace platform::async
