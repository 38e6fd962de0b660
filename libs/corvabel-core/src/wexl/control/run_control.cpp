/*
 * Records when and why a request or one of its operations has to stop, and lets coroutines wait
 * for that moment. A run and its operations hold shared state blocks; an operation's answer merges
 * the run's termination with its own. A passed deadline is noticed when termination() is called,
 * so the waits loop: register for a wake-up, check, then race the wake-ups against a timer. State
 * is changed under a lock and waiters are notified after it is released.
 */
#include "corvabel/core/wexl/control/run_control.hpp"

#include <mutex>

#include <platform/async/notify.hpp>
#include <platform/async/real_clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/sleep.hpp>

namespace corvabel::core::wexl::control {

namespace async = platform::async;

namespace {

// One steady clock with its timer thread for every control made without a
// clock of its own; made at first use.
const std::shared_ptr<async::Clock>& steady_clock() {
  static const std::shared_ptr<async::Clock> clock = std::make_shared<async::RealClock>();
  return clock;
}

// `start + timeout`, or none when the sum leaves the clock's range.
std::optional<TimePoint> deadline_after(TimePoint start, std::optional<Duration> timeout) {
  if (!timeout) return std::nullopt;
  // Tested by subtracting from the limit, so the check cannot overflow itself. With a start 5
  // ticks below the maximum and a timeout of 10 the result is none, which expired() reads as a
  // deadline that never comes.
  if (*timeout > Duration::zero() && start > TimePoint::max() - *timeout) return std::nullopt;
  if (*timeout < Duration::zero() && start < TimePoint::min() - *timeout) return std::nullopt;
  return start + *timeout;
}

// The deadline itself counts as too late: at now == deadline the answer is true.
bool expired(const std::optional<TimePoint>& deadline, TimePoint now) { return deadline && *deadline <= now; }

std::optional<TimePoint> earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

}  // namespace

struct RunControl::Shared {
  explicit Shared(std::shared_ptr<async::Clock> c) : clock(std::move(c)), progress(async::watch(RunProgress{}).first) {}

  std::shared_ptr<async::Clock> clock;
  // The request lock: guards the five members below it.
  std::mutex mutex;
  // Weak, so the run does not keep a finished operation alive; once its last handle is gone,
  // cancel_operation finds nothing to cancel.
  std::weak_ptr<OperationControl::State> current_operation;
  // Written once: both writers test that it is empty first, so the first stop and its reason stay.
  std::optional<Termination> termination;
  std::optional<TimePoint> started_at;
  std::optional<TimePoint> deadline;
  // Woken, after the lock is released, by every change that can end a wait
  // or move the request deadline.
  async::Notify notify;
  async::WatchSender<RunProgress> progress;
};

struct OperationControl::State {
  explicit State(std::optional<TimePoint> d) : deadline(d) {}

  // The operation lock.
  std::mutex mutex;
  // Unlike the run's, this may be replaced later by a candidate with an earlier time.
  std::optional<Termination> termination;
  async::Notify notify;
  // The diagnostic lock.
  std::mutex diagnostic_mutex;
  std::optional<value::Value> diagnostic;
  const std::optional<TimePoint> deadline;
};

// ---- RunControl ------------------------------------------------------------------

RunControl::RunControl(std::shared_ptr<async::Clock> clock)
    : shared_(std::make_shared<Shared>(clock ? std::move(clock) : steady_clock())) {}

TimePoint RunControl::now() const { return shared_->clock->now(); }

const std::shared_ptr<async::Clock>& RunControl::clock() const noexcept { return shared_->clock; }

TimePoint RunControl::start_request(std::optional<Duration> timeout) const {
  TimePoint started;
  {
    std::lock_guard lock(shared_->mutex);
    // The first call fixes the start and the deadline. A later call returns that first start and
    // its timeout is ignored.
    if (shared_->started_at) return *shared_->started_at;
    started = shared_->clock->now();
    shared_->started_at = started;
    shared_->deadline = deadline_after(started, timeout);
  }
  // A wait begun before this call had no request deadline to time; the wake-up makes it read the
  // new one.
  shared_->notify.notify_waiters();
  return started;
}

std::optional<Termination> RunControl::termination() const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->termination && expired(shared_->deadline, shared_->clock->now())) {
    // Stamped with the deadline, not with the time of asking: a deadline of 100 noticed at 130 is
    // recorded as 100, so the answer does not depend on who asks when.
    shared_->termination = Termination{*shared_->deadline, TerminationReason::deadline_expired, false};
  }
  return shared_->termination;
}

void RunControl::cancel_request() const {
  {
    std::lock_guard lock(shared_->mutex);
    const TimePoint now = shared_->clock->now();
    if (!shared_->termination) {
      // A cancel that comes after the deadline loses to it: deadline 100 and cancel at 120 gives
      // deadline_expired at 100.
      if (expired(shared_->deadline, now)) {
        shared_->termination = Termination{*shared_->deadline, TerminationReason::deadline_expired, false};
      } else {
        shared_->termination = Termination{now, TerminationReason::cancelled, false};
      }
    }
  }
  shared_->notify.notify_waiters();
}

void RunControl::cancel_operation() const {
  std::shared_ptr<OperationControl::State> current;
  {
    std::lock_guard lock(shared_->mutex);
    // Just the pointer is taken under the lock. cancel() locks this same mutex again through
    // termination(), and a std::mutex must not be locked twice by one thread.
    current = shared_->current_operation.lock();
  }
  if (current) OperationControl(*this, std::move(current)).cancel();
}

OperationControl RunControl::start_operation(std::optional<Duration> timeout) const {
  auto state = std::make_shared<OperationControl::State>(deadline_after(shared_->clock->now(), timeout));
  {
    std::lock_guard lock(shared_->mutex);
    shared_->current_operation = state;
  }
  return OperationControl(*this, std::move(state));
}

void RunControl::publish_progress(RunProgress progress) const { shared_->progress.send(std::move(progress)); }

async::WatchReceiver<RunProgress> RunControl::subscribe_progress() const { return shared_->progress.subscribe(); }

RunProgress RunControl::progress() const { return shared_->progress.borrow(); }

std::optional<TimePoint> RunControl::request_deadline() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->deadline;
}

async::Task<Termination> RunControl::cancelled() const { return wait_run_end(*this); }

// The control is taken by value, so the coroutine keeps the shared state alive even if the
// caller's handle goes away while it waits.
async::Task<Termination> RunControl::wait_run_end(RunControl run) {
  for (;;) {
    // Registered before the check, so a wake-up in between is not lost.
    async::NotifiedAwaiter woken = run.shared_->notify.notified();
    if (std::optional<Termination> stop = run.termination()) co_return *stop;
    async::Task<void> timer = wait_deadline(run.request_deadline(), run.shared_->clock);
    auto race = async::select(std::move(woken), std::move(timer));
    // Which side won does not matter: the loop asks termination() again and goes back to waiting
    // if nothing has ended, as after start_request set the deadline.
    co_await std::move(race);
  }
}

// ---- OperationControl ------------------------------------------------------------

std::optional<Termination> OperationControl::termination() const {
  // The run's termination first: its lock is released before ours is taken.
  std::optional<Termination> from_run = run_.termination();
  const bool own_expired = expired(state_->deadline, run_.now());
  std::lock_guard lock(state_->mutex);
  const auto offer = [this](const Termination& candidate) {
    const std::optional<Termination>& stored = state_->termination;
    // The earliest stop wins, and on a tie the run's does. Own deadline 50 and run cancelled at 40
    // gives 40; both at 50 gives the run's, with from_operation false.
    if (!stored || candidate.at < stored->at || (candidate.at == stored->at && !candidate.from_operation)) {
      state_->termination = candidate;
    }
  };
  if (from_run) offer(*from_run);
  if (own_expired) offer(Termination{*state_->deadline, TerminationReason::deadline_expired, true});
  return state_->termination;
}

std::expected<void, Termination> OperationControl::checkpoint() const {
  if (std::optional<Termination> stop = termination()) return std::unexpected(*stop);
  return {};
}

void OperationControl::cancel() const {
  // Asking first lets a deadline that has already passed, or a stop of the run, be stored ahead of
  // this cancel.
  if (!termination()) {
    const TimePoint now = run_.now();
    std::lock_guard lock(state_->mutex);
    // Tested again, as another thread may have stored a stop between the two locks.
    if (!state_->termination) state_->termination = Termination{now, TerminationReason::cancelled, true};
  }
  state_->notify.notify_waiters();
}

async::Task<Termination> OperationControl::cancelled() const { return wait_operation_end(*this); }

async::Task<Termination> OperationControl::wait_operation_end(OperationControl control) {
  for (;;) {
    async::NotifiedAwaiter operation_woken = control.state_->notify.notified();
    // Both are registered before the check, because a stop can come from the operation or from its
    // run.
    async::NotifiedAwaiter run_woken = control.run_.shared_->notify.notified();
    if (std::optional<Termination> stop = control.termination()) co_return *stop;
    const std::optional<TimePoint> until = earliest(control.run_.request_deadline(), control.state_->deadline);
    async::Task<void> timer = wait_deadline(until, control.run_.shared_->clock);
    auto race = async::select(std::move(operation_woken), std::move(run_woken), std::move(timer));
    co_await std::move(race);
  }
}

async::Task<std::expected<std::monostate, Termination>> OperationControl::sleep(Duration duration) const {
  // The timer starts now, before the termination is checked.
  async::Task<void> timer = wait_deadline(deadline_after(now(), duration).value_or(TimePoint::max()), run_.clock());
  return run(std::move(timer));
}

void OperationControl::report_items(std::uint64_t processed, std::uint64_t total) const {
  run_.shared_->progress.send_modify([&](RunProgress& progress) {
    progress.current_items = ItemProgress{processed, total};
  });
}

void OperationControl::diagnostic_result(value::Value result) const {
  std::lock_guard lock(state_->diagnostic_mutex);
  state_->diagnostic = std::move(result);
}

void OperationControl::update_diagnostic_result(
    const std::function<void(std::optional<value::Value>&)>& edit) const {
  // The callback runs under the diagnostic lock, so it must not call the diagnostic methods of the
  // same control, which would lock the mutex a second time.
  std::lock_guard lock(state_->diagnostic_mutex);
  edit(state_->diagnostic);
}

std::optional<value::Value> OperationControl::last_diagnostic_result() const {
  std::lock_guard lock(state_->diagnostic_mutex);
  return state_->diagnostic;
}

// ---- wait_deadline ----------------------------------------------------------------

async::Task<void> wait_deadline(std::optional<TimePoint> deadline, std::shared_ptr<async::Clock> clock) {
  if (!deadline) {
    // Nobody ever wakes it: the wait ends only when it is dropped.
    async::Notify never;
    async::NotifiedAwaiter woken = never.notified();
    co_await woken;
    co_return;
  }
  if (!clock) clock = async::current_runtime().clock_ptr();
  async::Sleep timer(std::move(clock), *deadline);
  co_await timer;
}

}  // namespace corvabel::core::wexl::control
