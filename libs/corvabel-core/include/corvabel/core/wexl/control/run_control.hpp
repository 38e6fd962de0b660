#pragma once

// Stopping and following one request run and each of its operations.
//
//   RunControl run(clock);                       // one per run; copies share it
//   run.start_request(std::chrono::seconds(30)); // the request deadline, once
//   OperationControl op = run.start_operation(std::nullopt);
//   if (auto stop = op.checkpoint(); !stop) ...  // between steps, never waits
//   auto reply = co_await op.run(client.scan(request));   // races the end
//   run.cancel_request();                        // from any thread
//
// A termination is final once recorded, except that an operation's is
// replaced by an earlier one (a deadline that passed unnoticed before a
// later cancel). Deadlines are tested inclusively and recorded with their
// own instant. Locks are short, never held across a wait nor taken
// together; waits sleep on notifiers and the earliest deadline, never poll.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <platform/async/clock.hpp>
#include <platform/async/select.hpp>
#include <platform/async/task.hpp>
#include <platform/async/watch.hpp>

#include "corvabel/core/wexl/control/records.hpp"
#include "corvabel/core/wexl/value/value.hpp"

namespace corvabel::core::wexl::control {

class OperationControl;

class RunControl {
 public:
  // Timers and instants come from `clock`; null means the steady clock.
  explicit RunControl(std::shared_ptr<platform::async::Clock> clock = nullptr);

  // The first call sets the start and the request deadline (none without a
  // timeout, or when start plus timeout leaves the clock's range) and wakes
  // the run's waiters; later calls change nothing. Returns the start.
  TimePoint start_request(std::optional<Duration> timeout) const;
  // The run's termination, recording an expired request deadline first.
  [[nodiscard]] std::optional<Termination> termination() const;
  // Records a cancel unless a termination exists; an expired deadline wins
  // over a late cancel. Accepted before the start too.
  void cancel_request() const;
  // Cancels the operation started last while any handle of it exists;
  // otherwise nothing, and nothing is remembered for a later operation.
  void cancel_operation() const;
  // A new operation with its own deadline (none without a timeout).
  [[nodiscard]] OperationControl start_operation(std::optional<Duration> timeout) const;

  // Replaces the latest progress.
  void publish_progress(RunProgress progress) const;
  // A receiver woken by later changes only; reading gives the latest value.
  [[nodiscard]] platform::async::WatchReceiver<RunProgress> subscribe_progress() const;
  [[nodiscard]] RunProgress progress() const;

  // Completes with the run's termination (a request cancel or deadline;
  // an operation's own cancel does not end it).
  [[nodiscard]] platform::async::Task<Termination> cancelled() const;

  [[nodiscard]] TimePoint now() const;
  [[nodiscard]] const std::shared_ptr<platform::async::Clock>& clock() const noexcept;

 private:
  friend class OperationControl;
  struct Shared;
  static platform::async::Task<Termination> wait_run_end(RunControl run);
  [[nodiscard]] std::optional<TimePoint> request_deadline() const;

  std::shared_ptr<Shared> shared_;
};

class OperationControl {
 public:
  // The operation's termination after merging the run's and its own: the
  // earliest instant wins; on equal instants the request's.
  [[nodiscard]] std::optional<Termination> termination() const;
  // Success while nothing ended; the termination otherwise. Never waits.
  [[nodiscard]] std::expected<void, Termination> checkpoint() const;
  // Completes with the termination as soon as there is one.
  [[nodiscard]] platform::async::Task<Termination> cancelled() const;

  // `computation`'s result, or the termination when that comes first (also
  // when both are ready at once). With a termination already recorded the
  // computation is dropped unstarted. A void result is std::monostate.
  template <class A>
  [[nodiscard]] platform::async::Task<std::expected<platform::async::detail::select_value_t<A>, Termination>> run(
      A computation) const {
    return race_end(*this, std::move(computation));
  }
  // Success after `duration`, or the termination when that comes first.
  [[nodiscard]] platform::async::Task<std::expected<std::monostate, Termination>> sleep(Duration duration) const;

  // Sets the progress's item counts; the next published progress drops them.
  void report_items(std::uint64_t processed, std::uint64_t total) const;
  // The operation's latest partial result, replacing the one before.
  void diagnostic_result(value::Value result) const;
  // Changes the latest partial result in place under the control's lock (a
  // large result that changes a little at each step is not rebuilt). `edit`
  // must not wait nor touch this control.
  void update_diagnostic_result(const std::function<void(std::optional<value::Value>&)>& edit) const;
  [[nodiscard]] std::optional<value::Value> last_diagnostic_result() const;
  // Records a cancel unless the operation already ended; wakes the
  // operation's waiters, not the run's.
  void cancel() const;

  [[nodiscard]] const RunControl& run_control() const noexcept { return run_; }
  [[nodiscard]] TimePoint now() const { return run_.now(); }

 private:
  friend class RunControl;
  struct State;
  OperationControl(RunControl run, std::shared_ptr<State> state) : run_(std::move(run)), state_(std::move(state)) {}
  static platform::async::Task<Termination> wait_operation_end(OperationControl control);

  template <class A>
  static platform::async::Task<std::expected<platform::async::detail::select_value_t<A>, Termination>> race_end(
      OperationControl control, A computation) {
    if (std::optional<Termination> stop = control.termination()) co_return std::unexpected(*stop);
    platform::async::Task<Termination> end = control.cancelled();
    auto race = platform::async::select(std::move(end), std::move(computation));
    auto picked = co_await std::move(race);
    if (picked.index() == 0) co_return std::unexpected(std::get<0>(picked));
    co_return std::move(std::get<1>(picked));
  }

  RunControl run_;
  std::shared_ptr<State> state_;
};

// Completes at `deadline` on `clock` (null: the clock of the running task's
// runtime); never completes without a deadline.
[[nodiscard]] platform::async::Task<void> wait_deadline(std::optional<TimePoint> deadline,
                                                        std::shared_ptr<platform::async::Clock> clock = nullptr);

}  // namespace corvabel::core::wexl::control
