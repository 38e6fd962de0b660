#pragma once
// Scheduling model shared by every awaitable of this library.
//
// A spawned task is a chain of `Task` coroutines driven by one `TaskCore`.
// The core "polls" the task on a runtime thread, never on two threads at
// once. A leaf awaitable (sleep, lock, recv, ...) that must wait records
// itself as the chain's current `Waiter` with `suspend_here` and keeps the
// returned `Waker`; whoever completes it sets its state and calls
// `Waker::wake`. A wake only schedules a poll: the poll asks the waiter
// `poll()` and resumes the chain only when it answers true, so stale or
// duplicate wakes are harmless. Aborting a task destroys its suspended
// frames on a runtime thread; each leaf's destructor then withdraws from
// whatever it waited on (and hands back anything granted but not taken).
//
// A leaf awaitable of another library (an HTTP transfer, a driver event)
// follows the same recipe: derive from Waiter; in await_suspend call
// suspend_here, store the Waker where the completing thread finds it, and
// start the work (or, when it turns out to be complete already, call
// clear_suspension and return false); poll() reports completion under the
// same lock or atomic the completer sets before waking; the destructor
// withdraws a pending wait, keeping shared state alive with a shared_ptr
// because the completer may still run after the frame is gone.
//
// Locks: every primitive guards its state with one std::mutex that is a leaf
// lock (no other lock of this library is taken while it is held), and wakers
// are called only after it is released. The same holds for the locks of
// TaskCore, Runtime, the clocks and the blocking pool. Completion callbacks
// (clock timers, JoinSet notices) run with no lock of theirs held.
#include <coroutine>
#include <cstddef>
#include <memory>

namespace platform::async {
class Runtime;
class Clock;
}  // namespace platform::async

namespace platform::async::detail {

class TaskCore;

class Waker {
 public:
  Waker() = default;
  explicit Waker(std::shared_ptr<TaskCore> task) : task_(std::move(task)) {}
  // Schedules a poll of the task; callable from any thread, any number of times.
  void wake() const noexcept;
  // For a waker about to return to the runtime: see TaskCore::wake_as_continuation.
  void wake_as_continuation() const noexcept;
  explicit operator bool() const noexcept { return task_ != nullptr; }

 private:
  std::shared_ptr<TaskCore> task_;
};

class Waiter {
 public:
  // Called on the task's poll thread; true once the chain may resume.
  virtual bool poll() noexcept = 0;

 protected:
  ~Waiter() = default;
};

// Where one coroutine chain of a task is suspended. A task has one chain;
// each branch of a `select` has its own.
struct Slot {
  std::coroutine_handle<> handle;
  Waiter* waiter = nullptr;
};

// For a leaf's await_suspend: records the suspension of the running chain and
// returns the running task's waker. Aborts the process when called outside a
// task (a library awaitable awaited by something other than a Task).
Waker suspend_here(std::coroutine_handle<> handle, Waiter* waiter);

// For a leaf that called suspend_here and then found itself ready (its
// await_suspend returns false): withdraws the recorded suspension.
void clear_suspension() noexcept;

// Runs `handle` (the start of a select branch) with `slot` as its chain.
void resume_in_slot(Slot& slot, std::coroutine_handle<> handle);

// The runtime of the running task, else the shared runtime; aborts when neither exists.
Runtime& runtime_for_caller();
// True on a thread currently polling a task.
bool in_task() noexcept;

[[noreturn]] void fatal(const char* what) noexcept;

// Intrusive FIFO list node embedded in an awaiter (which never moves while
// linked: it lives in a suspended coroutine frame). Guarded by the owning
// primitive's mutex.
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
  int outcome = 0;         // what the primitive granted; meaning is the awaiter's
  std::size_t amount = 0;  // e.g. permits asked for
  Waker waker;
};

class WaitList {
 public:
  void push_back(WaitNode& node) noexcept;
  void remove(WaitNode& node) noexcept;
  WaitNode* front() const noexcept { return head_; }
  WaitNode* pop_front() noexcept;
  bool empty() const noexcept { return head_ == nullptr; }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

}  // namespace platform::async::detail
