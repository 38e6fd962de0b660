// A run on a tab's connection: the preparation before it (begin_run), the
// statement cycle of its guard, the capture of the settings it changed, and
// how it ends.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include <platform/async/runtime.hpp>
#include <platform/async/select.hpp>
#include <platform/async/sleep.hpp>
#include <platform/async/timeout.hpp>
#include <platform/base/log.hpp>

#include "corvabel/dsql/script/statement.hpp"
#include "corvabel/dsql/script/statement_class.hpp"
#include "corvabel/dsql/session/cancel.hpp"
#include "corvabel/dsql/session/tab.hpp"

namespace corvabel::dsql::session::tab {

namespace log = platform::base::log;
using std::chrono::nanoseconds;

namespace run_detail {

using Void = std::expected<void, DsqlError>;
using ReadResult = std::expected<settings::SettingsValues, StatementError>;
using ReadFuture = platform::async::JoinHandle<ReadResult>;

// The cast truncates if the runtime counts in coarser units than nanoseconds, so a positive limit
// can come out slightly shorter but not longer.
platform::async::Duration runtime_duration(nanoseconds d) {
  return std::chrono::duration_cast<platform::async::Duration>(d);
}

// Fills in only the error and the elapsed time. The transaction status stays empty, which
// end_statement reads as "the server reported no state" and then decides by the error's kind
// whether the connection is gone.
StatementError bare_error(DsqlError error, nanoseconds elapsed = nanoseconds(0)) {
  return StatementError{{}, {}, elapsed, std::move(error), 0, std::nullopt};
}

// Shown only when the abandoned connection was still the tab's current one; a connection the tab
// had already given up is stopped without this notice.
constexpr std::string_view kStatementPastCancel =
    "The statement didn't stop when cancelled, so the session was replaced and the statement is being stopped on "
    "the server. What the old session held is gone: its temporary tables, prepared statements and any open "
    "transaction.";

// The notice of a settings read the server never answered.
std::string settings_read_unanswered(std::string_view when) {
  return fmt::format(
      "The server didn't answer the read of the session settings {}, so the session was replaced and the read is "
      "being stopped on the server. What the old session held is gone: its temporary tables, prepared statements "
      "and any open transaction.",
      when);
}

// begin_with returns this before anything is sent, so the elapsed time is left at zero.
StatementError closed_during_run() {
  return bare_error(DsqlError::session_closed("The session was closed during this run."));
}

// Takes the shared state by value: the coroutine frame then owns a reference for as long as the
// opening runs inside a race.
platform::async::Task<std::expected<Live, DsqlError>> open_for_run(std::shared_ptr<Shared> shared,
                                                                   std::uint64_t generation) {
  auto opening = shared->open_connection(generation);
  co_return co_await std::move(opening);
}

// Holds both the shared state and the connection in its own frame, for the same reason as
// open_for_run.
platform::async::Task<Void> restore_for_run(std::shared_ptr<Shared> shared, PhysicalConnectionPtr connection) {
  auto restoring = shared->restore(std::move(connection));
  co_return co_await std::move(restoring);
}

// Renewal before a run: the standby (when usable) or a new connection with
// the settings restored, installed unless the tab moved on.
platform::async::Task<Void> renew_before_run(std::shared_ptr<Shared> shared, std::uint64_t generation) {
  // The standby is taken out of the tab under the lock, so no one else can pick it up while the
  // renewal waits. An unusable one moves to `dropped`, which is declared before the guard and
  // therefore destroyed after the lock is released.
  std::optional<Live> candidate;
  {
    const WallTime now = shared->clock->now();
    std::optional<Live> dropped;
    auto guard = shared->lock();
    std::optional<Live> spare = std::exchange(shared->inner.standby, std::nullopt);
    if (spare && spare->usable(now))
      candidate = std::move(spare);
    else
      dropped = std::move(spare);
  }
  // The lock was released with the block above, since the renewal waits on the network. Without a
  // candidate, the optional passed here is empty.
  auto renewing = shared->renew_locked(std::move(candidate), generation);
  RenewOutcome outcome = co_await std::move(renewing);
  if (auto* error = std::get_if<DsqlError>(&outcome)) co_return std::unexpected(std::move(*error));
  auto* fresh = std::get_if<Live>(&outcome);
  // Neither an error nor a connection: there is nothing to install, and prepare looks at the tab
  // again.
  if (!fresh) co_return Void();
  const WallTime now = shared->clock->now();
  std::optional<Live> dropped;
  auto guard = shared->lock();
  Inner& inner = shared->inner;
  // The tab may have been closed or edited during the wait. Installing the connection then would
  // bring back a session that no longer belongs to the tab, so it counts as success with nothing
  // done and the caller's next pass finds the change.
  if (inner.stale(generation) || fresh->generation != inner.generation) co_return Void();  // `outcome` drops it
  fresh->touch(*shared->clock);
  // The old connection is recorded as lost with no statement in flight, because renewal happens
  // between runs. It leaves through `dropped`, after the lock.
  if (inner.current) {
    inner.record_loss(*inner.current, now, std::nullopt);
    dropped = std::exchange(inner.current, std::nullopt);
  }
  inner.current = std::move(*fresh);
  inner.has_connected = true;
  inner.transaction_started_at.reset();
  inner.renew_retry_at.reset();
  inner.state = DsqlSessionState::idle;
  shared->publish(inner);
  co_return Void();
}

// Two results are nested here: the outer one says whether the ping ended within the limit, the
// inner one whether it succeeded. A late ping and a failed ping both count as no answer.
platform::async::Task<bool> ping_within(PhysicalConnectionPtr connection, nanoseconds limit) {
  auto pinging = connection->ping();
  auto limited = platform::async::timeout(runtime_duration(limit), std::move(pinging));
  auto answered = co_await std::move(limited);
  co_return answered.has_value() && answered->has_value();
}

// A close or edit of the tab explains the end better than the cancel it may have come with, so the
// stale error wins. Call it with the lock held.
DsqlError cancelled_or_stale(const Inner& inner, std::uint64_t generation) {
  if (auto error = inner.stale(generation)) return std::move(*error);
  return DsqlError::cancelled();
}

// The preparation loop: each pass looks at the tab afresh, because it may
// have changed during the previous wait.
platform::async::Task<Void> prepare(std::shared_ptr<Shared> shared, RunControl control, std::uint64_t generation) {
  // `reconnects` counts connections opened in this preparation, `renew_tried` is set only by a
  // failed renewal, and `last_error` keeps the reason of the last failed restore for the final
  // message.
  int reconnects = 0;
  bool renew_tried = false;
  std::optional<DsqlError> last_error;
  const TabTimings& timings = shared->timings;
  // This reference stays valid across waits because the frame holds `shared`, but what it refers
  // to may be read or changed only under the lock. References into `inner.current` do not survive
  // an unlock, so the steps below copy the serial and the connection first.
  Inner& inner = shared->inner;
  while (true) {
    std::optional<Live> dropped;  // released after the lock
    auto guard = shared->lock();
    if (auto error = inner.stale(generation)) co_return std::unexpected(std::move(*error));
    const WallTime now = shared->clock->now();
    const nanoseconds mono = shared->clock->monotonic();
    const bool restore_needed = !inner.captured_settings.empty();

    if (!inner.current) {
      // Taking over a usable standby does not count towards the limit on openings. The next pass
      // then checks it like any other connection.
      if (inner.standby && inner.standby->usable(now)) {
        inner.replace_current(now, restore_needed);
        continue;
      }
      dropped = std::exchange(inner.standby, std::nullopt);
      inner.state = DsqlSessionState::connecting;
      shared->publish(inner);
      guard.unlock();

      // Three openings are allowed: the counter reaches 4 on the fourth pass that finds no
      // connection, and the run fails there. This stops a connection that closes after every
      // opening, or every restore, from looping forever.
      if (++reconnects > 3) {
        guard.lock();
        inner.state = DsqlSessionState::closed;
        shared->publish(inner);
        co_return std::unexpected(
            DsqlError::transport(fmt::format("The session could not be re-established: {}",
                                             last_error ? last_error->display() : "the connection kept closing")));
      }
      auto cancel_wait = control.cancelled();
      auto opening = open_for_run(shared, generation);
      auto race = platform::async::select(std::move(cancel_wait), std::move(opening));
      auto picked = co_await std::move(race);
      guard.lock();
      // The generation is checked before the race's result, so a connection opened for a tab that
      // has since been closed or edited is dropped and not installed.
      if (auto error = inner.stale(generation)) co_return std::unexpected(std::move(*error));
      // Index 0 is the cancel; index 1 holds the opening, which may itself have failed. Both set
      // the state to closed, because the tab still has no connection. A failed opening ends the
      // run at once and is not tried again.
      if (picked.index() == 0 || !std::get<1>(picked)) {
        inner.state = DsqlSessionState::closed;
        shared->publish(inner);
        if (picked.index() == 0) co_return std::unexpected(DsqlError::cancelled());
        co_return std::unexpected(std::move(std::get<1>(picked).error()));
      }
      Live& fresh = *std::get<1>(picked);
      // Opening does not put the user's settings back. The flag leaves that to the restore step of
      // a later pass, where a failure can lead to another opening.
      fresh.restore_pending = restore_needed;
      inner.state = DsqlSessionState::idle;
      dropped = std::exchange(inner.current, std::move(fresh));
      inner.has_connected = true;
      shared->publish(inner);
      continue;
    }

    Live& current = *inner.current;
    const nanoseconds age = current.age(now);
    // A connection that is closed or has reached its maximum age is given up even with a
    // transaction open, as it could not carry the run. The loss is recorded before the exchange
    // empties `inner.current`, which `current` refers to.
    if (current.connection->is_closed() || age >= timings.max_age) {
      inner.record_loss(current, now, std::nullopt);
      dropped = std::exchange(inner.current, std::nullopt);
      inner.replace_current(now, restore_needed);
      shared->publish(inner);
      continue;
    }

    // Renews early only when idle, since an open transaction cannot move to another connection.
    // For example, with a maximum age of 60 minutes and a margin of 5, it renews once the age
    // passes 55 minutes; 60 and over was handled above, so the difference here is positive.
    if (!renew_tried && current.transaction_status == TransactionStatus::Idle &&
        timings.max_age - age < timings.renew_margin) {
      inner.state = DsqlSessionState::renewing;
      shared->publish(inner);
      guard.unlock();
      auto cancel_wait = control.cancelled();
      auto renewing = renew_before_run(shared, generation);
      auto race = platform::async::select(std::move(cancel_wait), std::move(renewing));
      auto picked = co_await std::move(race);
      // The state was published as renewing and no one else will correct it once the renewal is
      // given up, so it is settled before returning.
      if (picked.index() == 0) {
        guard.lock();
        inner.settle_state();
        shared->publish(inner);
        co_return std::unexpected(cancelled_or_stale(inner, generation));
      }
      // A failed renewal does not fail the run: the current connection still has some time left.
      // Setting `renew_tried` keeps the next pass from trying again, and the remaining checks then
      // apply to the old connection.
      if (auto& renewed = std::get<1>(picked); !renewed) {
        log::warn(kTabLogTarget, "Renewing the session before the run failed: {}", renewed.error().display());
        renew_tried = true;
        guard.lock();
        inner.settle_state();
        shared->publish(inner);
      }
      continue;
    }

    if (current.needs_ping(now, mono, timings)) {
      // The serial identifies the connection after the wait. If the tab has another one by then,
      // the answer says nothing about it and is ignored.
      const std::uint64_t serial = current.serial;
      PhysicalConnectionPtr connection = current.connection;
      guard.unlock();
      // Not raced against cancellation: the ping is short and bounded.
      auto pinging = ping_within(connection, timings.ping_timeout);
      const bool answered = co_await std::move(pinging);
      const WallTime after = shared->clock->now();
      guard.lock();
      if (inner.current && inner.current->serial == serial) {
        if (answered) {
          // An answer counts as use of the connection, so its last-use times are brought up to
          // date before the next pass looks at it.
          inner.current->touch(*shared->clock);
        } else {
          log::info(kTabLogTarget, "The DSQL session did not answer after a sleep gap or idle period; reconnecting");
          // A connection that did not answer in time is replaced even though it may look open
          // locally. The check of captured settings is made again here because the lock was
          // released since `restore_needed` was computed.
          inner.record_loss(*inner.current, after, std::nullopt);
          dropped = std::exchange(inner.current, std::nullopt);
          inner.replace_current(after, !inner.captured_settings.empty());
          shared->publish(inner);
        }
      }
      continue;
    }

    if (current.restore_pending) {
      const std::uint64_t serial = current.serial;
      PhysicalConnectionPtr connection = current.connection;
      guard.unlock();
      auto cancel_wait = control.cancelled();
      auto restoring = restore_for_run(shared, connection);
      auto race = platform::async::select(std::move(cancel_wait), std::move(restoring));
      auto picked = co_await std::move(race);
      const WallTime after = shared->clock->now();
      guard.lock();
      const bool same = inner.current && inner.current->serial == serial;
      // A restore cut short leaves the connection with an unknown part of the settings, so it is
      // discarded and the tab is left closed instead of keeping it for the next run. If the tab
      // has moved to another connection, that one is left alone.
      if (picked.index() == 0) {
        if (same) {
          inner.record_loss(*inner.current, after, std::nullopt);
          dropped = std::exchange(inner.current, std::nullopt);
          inner.transaction_started_at.reset();
          inner.state = DsqlSessionState::closed;
          shared->publish(inner);
        }
        co_return std::unexpected(cancelled_or_stale(inner, generation));
      }
      if (same) {
        inner.current->touch(*shared->clock);
        auto& restored = std::get<1>(picked);
        if (restored) {
          // Clearing the flag is what lets the next pass go on past this step; until then each
          // pass would restore again.
          inner.current->restore_pending = false;
        } else {
          log::warn(kTabLogTarget, "Restoring session settings lost the connection: {}", restored.error().display());
          // The connection is aborted and stays installed with its restore still pending, so it is
          // not handed to a run as restored. The error is kept for the message given when the
          // openings run out.
          connection->abort();
          last_error = std::move(restored.error());
        }
      }
      continue;
    }

    // Reached only when one pass, under one hold of the lock, found a current connection that is
    // open, within its age, due for no ping and waiting for no restore.
    co_return Void();
  }
}

platform::async::Task<std::expected<RunGuard, DsqlError>> begin_run_task(std::shared_ptr<Shared> shared,
                                                                         RunControl control) {
  // The generation is read before queueing for the run slot. A close or edit while this run waits
  // its turn then shows as stale below, and the run does not start on a tab that changed under it.
  std::uint64_t generation = 0;
  {
    auto guard = shared->lock();
    if (shared->inner.terminated) co_return std::unexpected(Shared::closed_error());
    generation = shared->inner.generation;
  }
  // Cancellation is looked at first, also when the slot is free.
  if (control.is_cancelled()) co_return std::unexpected(DsqlError::cancelled());
  platform::async::MutexGuard slot;
  if (std::optional<platform::async::MutexGuard> free = shared->run_slot->try_lock()) {
    slot = std::move(*free);
  } else {
    auto cancel_wait = control.cancelled();
    auto locking = shared->run_slot->lock();
    // Only the wait in the queue is raced here. A cancel ends it without a guard having been made,
    // so there is nothing to clean up.
    auto race = platform::async::select(std::move(cancel_wait), std::move(locking));
    auto picked = co_await std::move(race);
    if (picked.index() == 0) co_return std::unexpected(DsqlError::cancelled());
    slot = std::move(std::get<1>(picked));
  }
  {
    auto guard = shared->lock();
    if (auto error = shared->inner.stale(generation)) co_return std::unexpected(std::move(*error));
    // Set only once the slot is held, so at most one run is registered at a time. The guard made
    // next clears it when it goes.
    shared->inner.active_run = control;
  }
  // The guard is made before the preparation so that each early return from here on clears the
  // active run, settles the state and releases the slot through its destructor.
  RunGuard run(shared, control, std::move(slot), generation);
  auto preparing = prepare(shared, control, generation);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));  // `run` is dropped
  co_return std::move(run);
}

// The text and parameters live in this task's frame. The sink is only pointed to: when `owned` is
// null, the caller must keep the sink alive until the task has ended, which abandon_statement
// waits for.
platform::async::Task<StatementResult> params_statement(PhysicalConnectionPtr connection, std::string text,
                                                        std::vector<Param> params, ErrorContext context, RowSink* sink,
                                                        std::shared_ptr<RowSink> owned) {
  // `owned` keeps a sink of this task's own alive as long as the task.
  (void)owned;
  auto querying = connection->query_params(std::move(text), std::move(params), context, *sink);
  co_return co_await std::move(querying);
}

// What the watcher beside a statement run in the run's own task did about
// a cancel of the run.
struct CancelWatch {
  bool requested = false;  // the cancel was seen and its request started
  bool settled = false;    // the request was delivered, or failed, before the deadline
  // Meaningful only once `requested` is true. The watcher and run_to_end share this one point in
  // time, so delivering the request and waiting for the statement do not each get a full
  // allowance.
  platform::async::TimePoint deadline{};
  // Kept here and not in the watcher's frame, because run_to_end may still have to wait for the
  // request after the watcher has been dropped.
  platform::async::JoinHandle<bool> request;
};

// Beside the statement: starts one standby when the statement runs long;
// at a cancel sends the cancel request and then waits out the time the
// statement is given. When this ends first, the statement is abandoned.
platform::async::Task<void> watch_statement(RunControl control, std::shared_ptr<Shared> shared,
                                            PhysicalConnectionPtr connection, CancelWatch& watch) {
  const TabTimings& timings = shared->timings;
  if (timings.standby_after) {
    auto cancel_wait = control.cancelled();
    auto timer = platform::async::sleep_until(platform::async::now() + runtime_duration(*timings.standby_after));
    auto race = platform::async::select(std::move(cancel_wait), std::move(timer));
    auto picked = co_await std::move(race);
    // The timer won, so the statement is a long one. The watcher then waits for the cancel without
    // a limit; it must not end by itself, or the race in run_to_end would take the statement for
    // abandoned.
    if (picked.index() == 1) {
      shared->start_standby();
      auto waiting = control.cancelled();
      co_await std::move(waiting);
    }
  } else {
    auto waiting = control.cancelled();
    co_await std::move(waiting);
  }
  // Set before the first wait of the cancel, so run_to_end sees that a request was started however
  // soon the statement ends.
  watch.requested = true;
  watch.deadline = platform::async::now() + runtime_duration(timings.cancel_wait);
  // Spawned as its own task so that the request goes on when the statement wins the race and this
  // watcher is dropped.
  watch.request = platform::async::spawn(connection->request_cancel());
  // The timeout covers only the wait for the handle, which stays in `watch` and can be awaited
  // again.
  auto delivering = platform::async::timeout_at(watch.deadline, watch.request.operator co_await());
  auto delivered = co_await std::move(delivering);
  // The deadline passed with the request still travelling. `settled` stays false and no time is
  // left, so ending here gives the statement up.
  if (!delivered) co_return;
  watch.settled = true;
  // A request that did not go out leaves nothing to wait for.
  if (!*delivered || !**delivered) co_return;
  // Waits out only what is left: with 10 s allowed and 2 s spent on the request, the statement
  // gets 8 s more.
  auto rest = platform::async::sleep_until(watch.deadline);
  co_await std::move(rest);
}

// A spawned statement awaited as if it ran in the caller's task: the
// failure of its task is the statement's. Losing a race leaves the task
// running and its result untaken.
platform::async::Task<StatementResult> join_statement(StatementFuture& statement) {
  // Awaits through the reference and leaves the handle with the caller, who needs it to abort the
  // task if this wait loses its race. The handle must outlive this coroutine.
  auto joining = statement.operator co_await();
  auto joined = co_await std::move(joining);
  if (!joined)
    co_return std::unexpected(
        bare_error(DsqlError::internal(fmt::format("The statement ended abnormally: {}", joined.error().message()))));
  co_return std::move(*joined);
}

// Stops a spawned statement that was given up, and waits until its task is
// gone: it may still refer to its sink.
platform::async::Task<void> abandon_statement(StatementFuture& statement) {
  // The abort only asks the task to stop, so the join after it is what guarantees that its frame,
  // and its use of the sink, are over. The result of the join is of no interest.
  if (statement.is_finished()) co_return;
  statement.abort();
  auto gone = statement.operator co_await();
  co_await std::move(gone);
}

// Owns the shared state because finish detaches this task and does not wait for it.
platform::async::Task<void> renew_later(std::shared_ptr<Shared> shared) {
  auto renewing = shared->renew_if_due();
  co_await std::move(renewing);
}

}  // namespace run_detail

using namespace run_detail;

// Not a coroutine itself: the shared state is copied during the call, so the returned task does
// not depend on this TabSession staying alive.
platform::async::Task<std::expected<RunGuard, DsqlError>> TabSession::begin_run(RunControl control) const {
  return begin_run_task(shared_, std::move(control));
}

StatementFuture start_statement(platform::async::Task<StatementResult> statement) {
  return platform::async::spawn(std::move(statement));
}

// ---- RunGuard ----

RunGuard::RunGuard(std::shared_ptr<Shared> shared, RunControl control, platform::async::MutexGuard slot,
                   std::uint64_t generation)
    : shared_(std::move(shared)), control_(std::move(control)), slot_(std::move(slot)), generation_(generation) {}

// The moved-from guard is left with a null `shared_`, which makes its drop_steps return at once.
// Only one guard therefore clears the run and gives back the slot.
RunGuard::RunGuard(RunGuard&& other) noexcept
    : shared_(std::move(other.shared_)),
      control_(other.control_),
      slot_(std::move(other.slot_)),
      generation_(other.generation_),
      lost_(other.lost_) {}

RunGuard::~RunGuard() { drop_steps(); }

// Ends the run exactly once: `shared_` is reset at the end and tested at the start. Connection
// first, then the run's registration and state, and the slot last.
void RunGuard::drop_steps() {
  if (!shared_) return;
  {
    std::optional<Live> dropped;
    auto guard = shared_->lock();
    Inner& inner = shared_->inner;
    // A kind still set means a statement or settings read began and its end was not recorded, as
    // when the run's task is dropped in the middle of a wait.
    const std::optional<ErrorContext> kind = std::exchange(inner.in_flight_kind, std::nullopt);
    std::optional<Retiring> retired;
    // What the server is still doing on this connection is unknown, so it cannot serve another
    // statement. The loss is recorded with the kind of statement that was in flight, and the tab
    // is left closed.
    if (kind && inner.current && inner.current->serial == inner.in_flight_serial) {
      const WallTime now = shared_->clock->now();
      inner.record_loss(*inner.current, now, kind);
      inner.note_unsaved_settings(now);
      dropped = std::exchange(inner.current, std::nullopt);
      inner.transaction_started_at.reset();
      inner.state = DsqlSessionState::closed;
    } else if (kind) {
      // The tab had already moved on from the in-flight connection and set it aside until its
      // statement ended. That moment is now, so it is taken out.
      retired = inner.take_retiring(inner.in_flight_serial);
    }
    inner.active_run.reset();
    if (inner.state == DsqlSessionState::connecting || inner.state == DsqlSessionState::running ||
        inner.state == DsqlSessionState::renewing)
      inner.settle_state();
    shared_->publish(inner);
  }
  // Released after the state is published, so the next run in the queue does not find this run
  // still registered or its connection still marked as in flight.
  slot_ = platform::async::MutexGuard();
  shared_.reset();
}

// The error context is derived from the statement's class together with the connection's present
// transaction status, both read under one lock in begin_with.
std::expected<StatementTicket, StatementError> RunGuard::begin_statement(const script::Statement& statement) {
  return begin_with(std::nullopt, &statement.statement_class);
}

// For statements whose context the caller already knows; it is used as given, whatever the
// transaction status.
std::expected<StatementTicket, StatementError> RunGuard::begin_statement(ErrorContext context) {
  return begin_with(context, nullptr);
}

// Exactly one of the two arguments is set: `context` is dereferenced when `statement_class` is
// null. Success must be followed by end_statement, or drop_steps treats the connection as lost.
std::expected<StatementTicket, StatementError> RunGuard::begin_with(std::optional<ErrorContext> context,
                                                                    const script::StatementClass* statement_class) {
  auto guard = shared_->lock();
  Inner& inner = shared_->inner;
  if (lost_ || inner.stale(generation_) || !inner.current) return std::unexpected(closed_during_run());
  const Live& current = *inner.current;
  // The ticket is a copy of what held when the statement began. The serial lets end_statement
  // notice that the tab has changed connections since, and the status serves as the state when the
  // server reports none.
  StatementTicket ticket;
  ticket.connection = current.connection;
  ticket.serial = current.serial;
  ticket.transaction_status = current.transaction_status;
  ticket.context = statement_class
                       ? statement_class->error_context(current.transaction_status != TransactionStatus::Idle)
                       : *context;
  // The serial and kind belong together: drop_steps uses them to find a connection left in the
  // middle of a statement.
  inner.in_flight_serial = ticket.serial;
  inner.in_flight_kind = ticket.context;
  inner.state = DsqlSessionState::running;
  shared_->publish(inner);
  return ticket;
}

platform::async::Task<StatementEnd> RunGuard::drive_to_end(StatementFuture statement,
                                                           PhysicalConnectionPtr connection) {
  // The spawned statement is watched as one run in place; `statement` outlives the wait.
  auto running = run_to_end(join_statement(statement), std::move(connection));
  StatementEnd ended = co_await std::move(running);
  // run_to_end gave up only the join; the spawned task is still there. It is stopped and waited
  // for before returning, because the caller may then destroy the sink it writes to.
  if (std::holds_alternative<RunCancelled>(ended)) {
    auto abandoning = abandon_statement(statement);
    co_await std::move(abandoning);
  }
  co_return ended;
}

// Used by execute for a Rollback step when the run is already cancelled. No cancel request is sent
// here, so an answer in time comes back as an ordinary result and a late one as RunCancelled, for
// which end_statement aborts the connection.
platform::async::Task<StatementEnd> RunGuard::rollback_after_cancel(StatementFuture statement) {
  // The run's cancel has already been used on the failed statement;
  // watched with it, the ROLLBACK that ends the failed transaction would be
  // sent a cancel request at once (and a late one could stop the tab's next
  // statement). It is given the time a cancelled statement gets instead, and
  // one that does not answer in it goes with its connection (the server
  // then rolls back by itself).
  auto joining = platform::async::timeout(runtime_duration(shared_->timings.cancel_wait), join_statement(statement));
  auto joined = co_await std::move(joining);
  if (joined) co_return StatementEnd(std::move(*joined));
  auto abandoning = abandon_statement(statement);
  co_await std::move(abandoning);
  co_return StatementEnd(RunCancelled{});
}

// Races the statement against watch_statement and reports one of three ends: the plain result when
// no cancel was requested, CancelAnswered when the statement ended and the request is settled, or
// RunCancelled when either was too late.
platform::async::Task<StatementEnd> RunGuard::run_to_end(platform::async::Task<StatementResult> statement,
                                                         PhysicalConnectionPtr connection) {
  // Declared outside the block because the watcher writes to it by reference and the request is
  // still needed after the watcher is gone.
  CancelWatch watch;
  std::optional<std::variant<StatementResult, std::monostate>> picked;
  std::optional<std::string> crashed;
  {
    auto watching = watch_statement(control_, shared_, connection, watch);
    // The statement is looked at first on every wake, then the watcher.
    auto race = platform::async::select(std::move(statement), std::move(watching));
    // The statement may run in this very task, so what it throws arrives here. Only the message is
    // kept, since C++ does not allow co_await inside a catch handler and a wait may still be
    // needed below.
    try {
      picked.emplace(co_await std::move(race));
    } catch (...) {
      crashed = platform::async::detail::error_from_exception(std::current_exception()).message();
    }
  }
  if (crashed) {
    StatementResult failed =
        std::unexpected(bare_error(DsqlError::internal(fmt::format("The statement ended abnormally: {}", *crashed))));
    // With no cancel under way the failure is final. Otherwise it takes the place of the
    // statement's result, so the code below still waits for the request to stop travelling.
    if (!watch.requested) co_return StatementEnd(std::move(failed));
    picked.emplace(std::in_place_index<0>, std::move(failed));
  }
  // The watcher ended first: the statement did not end in time and is gone.
  if (picked->index() == 1) co_return StatementEnd(RunCancelled{});
  StatementResult& result = std::get<0>(*picked);
  if (!watch.requested) co_return StatementEnd(std::move(result));
  if (!watch.settled) {
    // The statement ended while the cancel request was still on its way: it
    // is kept only once the request is no longer travelling (a late one
    // could stop the next statement).
    auto delivering = platform::async::timeout_at(watch.deadline, watch.request.operator co_await());
    auto delivered = co_await std::move(delivering);
    // The result is given up even though the statement ended, because the request could still hit
    // whatever runs next on this connection. A request that failed before the deadline does not
    // end up here: it can no longer arrive.
    if (!delivered) co_return StatementEnd(RunCancelled{});
  }
  co_return StatementEnd(CancelAnswered{std::move(result)});
}

// Needs the lock held and `inner.current` to be the ticket's connection; end_statement checks
// both. It runs for failed statements too, when the connection survives.
void RunGuard::mark_statement(Inner& inner, const StatementTicket& ticket,
                              const script::StatementClass& statement_class, WallTime started_at,
                              TransactionStatus status, bool succeeded) {
  Live& current = *inner.current;
  current.transaction_status = status;
  current.touch(*shared_->clock);
  // A failed statement created nothing, so only success sets this.
  if (succeeded && statement_class.creates_temporary) current.has_temporary = true;
  using script::StatementKind;
  switch (statement_class.kind) {
    case StatementKind::Reset:
    case StatementKind::Discard:
    case StatementKind::Set:
      // Set without looking at `succeeded`: a needless mark costs one settings read, while a
      // missed one would lose a change.
      inner.settings_touched = true;
      break;
    case StatementKind::Prepare:
      current.has_prepared = true;
      break;
    default:
      break;
  }
  if (statement_class.calls_set_config) inner.settings_touched = true;
  if (status != TransactionStatus::Idle) {
    // The start is taken from the statement that opened the transaction. If BEGIN starts at
    // 10:00:00 from idle, that is the start; a second statement at 10:00:05 has a ticket already
    // in a transaction and leaves it alone. Returning to idle clears it.
    if (ticket.transaction_status == TransactionStatus::Idle || !inner.transaction_started_at)
      inner.transaction_started_at = started_at;
    inner.state = status == TransactionStatus::InTransaction ? DsqlSessionState::in_transaction
                                                             : DsqlSessionState::failed_transaction;
  } else {
    inner.transaction_started_at.reset();
    inner.state = DsqlSessionState::idle;
  }
}

// Call it with the lock held. Unlike drop_steps, which leaves the tab closed, it goes on to a
// replacement and asks for a restore when there are captured settings.
void RunGuard::discard_current(Inner& inner, WallTime now, std::optional<ErrorContext> in_flight) {
  if (std::optional<Live> old = std::exchange(inner.current, std::nullopt)) inner.record_loss(*old, now, in_flight);
  inner.note_unsaved_settings(now);
  inner.replace_current(now, !inner.captured_settings.empty());
}

// Turns how the statement ended into its result and brings the tab up to date under one lock: the
// connection is kept and marked, or aborted and replaced with `lost_` set. After a loss,
// begin_with refuses further statements of this run.
StatementResult RunGuard::end_statement(const StatementTicket& ticket, const script::StatementClass& statement_class,
                                        WallTime started_at, StatementEnd result) {
  const WallTime now = shared_->clock->now();
  auto guard = shared_->lock();
  Inner& inner = shared_->inner;
  // Cleared on every path, so drop_steps does not take the finished statement for an interrupted
  // one.
  inner.in_flight_kind.reset();
  const bool is_current = inner.current && inner.current->serial == ticket.serial;
  // Given up by a close, edit or deletion while the statement ran: it closes
  // now that the statement has ended (dropped after the lock).
  std::optional<Retiring> retired = is_current ? std::nullopt : inner.take_retiring(ticket.serial);
  StatementResult out;
  std::optional<AbandonedStop> stop;
  // The statement never answered, so the connection is aborted whether or not the tab still uses
  // it. Both cases may leave work on the server to be stopped after the lock is released.
  if (std::holds_alternative<RunCancelled>(result)) {
    ticket.connection->abort();
    if (is_current) {
      discard_current(inner, now, ticket.context);
      stop = shared_->note_abandoned(inner, *ticket.connection, now, std::string(kStatementPastCancel));
    } else if (retired) {
      stop = Shared::stop_for(*ticket.connection, retired->connector, inner.generation);
    }
    lost_ = true;
    // A commit, or a write that commits by itself, may have taken effect before the abort, so it
    // is reported as unknown. Anything else is a plain cancel.
    const bool outcome_unknown = ticket.context == ErrorContext::Commit || ticket.context == ErrorContext::Write;
    out = std::unexpected(
        bare_error(outcome_unknown ? DsqlError::unknown_outcome(OutcomeReason::Cancelled) : DsqlError::cancelled(),
                   wall_elapsed(started_at, now)));
  } else {
    if (auto* answered = std::get_if<CancelAnswered>(&result)) {
      out = std::move(answered->result);
      // The server stopped it at our request: a cancelled statement, with
      // the transaction state the server reported.
      if (!out && out.error().transaction_status && is_query_cancelled(out.error().error))
        out.error().error = DsqlError::cancelled_by_server();
    } else {
      out = std::move(std::get<StatementResult>(result));
    }
    if (out) {
      if (is_current) mark_statement(inner, ticket, statement_class, started_at, out->transaction_status, true);
    } else if (out.error().transaction_status) {
      if (is_current)
        mark_statement(inner, ticket, statement_class, started_at, *out.error().transaction_status, false);
    } else {
      // No state came with the error, so its kind decides. Transport errors, cancels and lost
      // outcomes mean the connection cannot be used further, as does a connection that is already
      // closed.
      DsqlError& error = out.error().error;
      const DsqlError::Kind kind = error.kind();
      const bool connection_gone =
          ticket.connection->is_closed() || kind == DsqlError::Kind::Transport || kind == DsqlError::Kind::Cancelled ||
          (kind == DsqlError::Kind::UnknownOutcome && (error.outcome_reason() == OutcomeReason::Cancelled ||
                                                       error.outcome_reason() == OutcomeReason::ConnectionLost));
      if (!connection_gone) {
        // The failure did not touch the connection, so the transaction status from before the
        // statement still holds.
        if (is_current) mark_statement(inner, ticket, statement_class, started_at, ticket.transaction_status, false);
      } else {
        if (is_current) {
          const TabTimings& timings = shared_->timings;
          // The comparison keeps the limit from going negative. With a maximum age of 60 minutes
          // and a margin of 2, a transport error from 58 minutes on is put down to the session
          // limit; a margin above the maximum gives 0.
          const nanoseconds limit =
              timings.limit_margin > timings.max_age ? nanoseconds(0) : timings.max_age - timings.limit_margin;
          if (kind == DsqlError::Kind::Transport && inner.current->age(now) >= limit)
            error = DsqlError::transport(
                "The session reached DSQL's 60-minute limit and was closed by the server. Run the statement again "
                "on the new session.");
          // Comes after the age check, which still needs `inner.current`.
          discard_current(inner, now, ticket.context);
        }
        ticket.connection->abort();
        lost_ = true;
      }
    }
  }
  // The run has no connection any more.
  if (retired) lost_ = true;
  // begin_with set the state to running. With the connection no longer current, mark_statement did
  // not run to replace it.
  if (!is_current && inner.state == DsqlSessionState::running) inner.settle_state();
  shared_->publish(inner);
  // Stopping the abandoned statement on the server starts only after the lock is released.
  guard.unlock();
  if (stop) shared_->stop_abandoned(std::move(*stop));
  return out;
}

// Classifies the text, so a SET or a temporary table sent this way is tracked like one from a
// script.
platform::async::Task<StatementResult> RunGuard::execute_params(std::string text, std::vector<Param> params,
                                                                ErrorContext context, RowSink& sink) {
  const script::StatementClass statement_class = script::classify(text);
  auto running = execute_as(std::move(text), std::move(params), context, sink, statement_class);
  co_return co_await std::move(running);
}

// Passes an empty class, so nothing in the text is recorded as the user's change of settings. The
// transaction status is still tracked.
platform::async::Task<StatementResult> RunGuard::execute_own(std::string text, std::vector<Param> params,
                                                             ErrorContext context, RowSink& sink) {
  auto running = execute_as(std::move(text), std::move(params), context, sink, script::StatementClass{});
  co_return co_await std::move(running);
}

// The full cycle of one spawned statement: ticket, task, wait, end. The sink is the caller's and
// must live until this returns; drive_to_end does not come back while the task can still write to
// it.
platform::async::Task<StatementResult> RunGuard::execute_as(std::string text, std::vector<Param> params,
                                                            ErrorContext context, RowSink& sink,
                                                            script::StatementClass statement_class) {
  auto ticket = begin_statement(context);
  if (!ticket) co_return std::unexpected(std::move(ticket.error()));
  const WallTime started_at = shared_->clock->now();
  StatementFuture statement = start_statement(
      params_statement(ticket->connection, std::move(text), std::move(params), ticket->context, &sink, nullptr));
  auto driving = drive_to_end(std::move(statement), ticket->connection);
  StatementEnd ended = co_await std::move(driving);
  co_return end_statement(*ticket, statement_class, started_at, std::move(ended));
}

// Runs one step of a table edit and returns the affected rows, or 0 when the server gave no count.
// The rows themselves are discarded.
platform::async::Task<std::expected<std::uint64_t, DsqlError>> RunGuard::execute(
    table::ApplyStep step, std::string sql, std::vector<std::optional<std::string>> params) {
  // Only the Commit step gets the Commit context, so only there does a missed cancel come out as
  // an unknown outcome; the other steps are reported as cancelled.
  const ErrorContext context = step.kind == table::ApplyStepKind::Commit ? ErrorContext::Commit : ErrorContext::Other;
  auto ticket = begin_statement(context);
  if (!ticket) co_return std::unexpected(std::move(ticket.error()).into_error());
  // The editor's formats end with the transaction: not the user's settings.
  const bool own = step.kind == table::ApplyStepKind::Formats || step.kind == table::ApplyStepKind::RestoreFormats;
  const script::StatementClass statement_class = own ? script::StatementClass{} : script::classify(sql);
  const WallTime started_at = shared_->clock->now();
  auto sink = std::make_shared<DiscardRows>();
  StatementFuture statement = start_statement(params_statement(
      ticket->connection, std::move(sql), Param::unknown_all(params), ticket->context, sink.get(), sink));
  StatementEnd ended = RunCancelled{};
  // Checked after the ROLLBACK was started, so a cancel that arrived earlier in the run takes the
  // path without a cancel request. A cancel that comes later is handled by the usual watcher.
  if (step.kind == table::ApplyStepKind::Rollback && control_.is_cancelled()) {
    auto ending = rollback_after_cancel(std::move(statement));
    ended = co_await std::move(ending);
  } else {
    auto driving = drive_to_end(std::move(statement), ticket->connection);
    ended = co_await std::move(driving);
  }
  StatementResult result = end_statement(*ticket, statement_class, started_at, std::move(ended));
  if (!result) co_return std::unexpected(std::move(result.error()).into_error());
  co_return result->rows_affected.value_or(0);
}

// Gives Idle when there is no connection, so Idle alone does not show that a session exists;
// run_script tests lost() before relying on it.
TransactionStatus RunGuard::transaction_status() const {
  auto guard = shared_->lock();
  return shared_->inner.current ? shared_->inner.current->transaction_status : TransactionStatus::Idle;
}

// Reads the settings of the session and keeps how they differ from its baseline, for restoring on
// a later connection. An error is returned only when the connection was given up; having nothing
// to read, or a read the server refused, is a success.
platform::async::Task<std::expected<void, StatementError>> RunGuard::capture_settings() {
  PhysicalConnectionPtr connection;
  std::uint64_t serial = 0;
  settings::SettingsValues baseline;
  {
    auto guard = shared_->lock();
    Inner& inner = shared_->inner;
    // In a transaction the read is put off, not skipped: `settings_touched` stays set, so the call
    // before a later statement, or the one in finish, makes it.
    if (!inner.current || lost_ || !inner.settings_touched ||
        inner.current->transaction_status != TransactionStatus::Idle)
      co_return std::expected<void, StatementError>();
    // Without a baseline there is nothing to compare with, so the mark is cleared to keep later
    // calls from stopping here again.
    if (!inner.current->baseline) {
      inner.settings_touched = false;
      co_return std::expected<void, StatementError>();
    }
    connection = inner.current->connection;
    serial = inner.current->serial;
    baseline = *inner.current->baseline;
    // A guard dropped during the read discards the connection.
    inner.in_flight_serial = serial;
    inner.in_flight_kind = ErrorContext::Other;
  }
  const TabTimings& timings = shared_->timings;
  // The read is short and runs as its own task: a cancel of the run never
  // stops it part way, which would cost the session everything it holds. A
  // cancel only shortens the time it is given to what a cancelled statement
  // gets; one that has not answered by then is abandoned like a statement
  // that ignored its cancel.
  ReadFuture reading = platform::async::spawn(read_settings(connection));
  // One fixed end point for the whole read, which a cancel can bring forward but never push back.
  const platform::async::TimePoint limit = platform::async::now() + runtime_duration(timings.settings_timeout);
  // Three layers: empty means no answer in time, an outer error means the task ended abnormally,
  // and the inner result is the read's own success or failure.
  std::optional<std::expected<ReadResult, platform::async::Error>> ended;
  bool cancelled = false;
  {
    auto waiting = platform::async::timeout_at(limit, reading.operator co_await());
    auto cancel_wait = control_.cancelled();
    // The read is looked at first: one that answered is kept.
    auto race = platform::async::select(std::move(waiting), std::move(cancel_wait));
    auto picked = co_await std::move(race);
    if (picked.index() == 0) {
      if (auto& waited = std::get<0>(picked)) ended = std::move(*waited);
    } else {
      cancelled = true;
    }
  }
  if (cancelled) {
    // With a 10 s timeout and 5 s for cancelled statements, a cancel at 2 s ends the wait at 7 s,
    // and one at 9 s ends it at 10 s, not 14.
    const platform::async::TimePoint given = platform::async::now() + runtime_duration(timings.cancel_wait);
    auto waiting = platform::async::timeout_at(std::min(limit, given), reading.operator co_await());
    auto waited = co_await std::move(waiting);
    if (waited) ended = std::move(*waited);
  }
  // The wait was given up but not the task, so it is stopped and joined before the connection is
  // aborted below.
  if (!ended && !reading.is_finished()) {
    reading.abort();
    auto gone = reading.operator co_await();
    co_await std::move(gone);
  }

  std::optional<DsqlError> give_up;
  std::optional<settings::SettingsValues> read;
  const long long limit_seconds = std::chrono::duration_cast<std::chrono::seconds>(timings.settings_timeout).count();
  if (!ended) {
    give_up = cancelled ? DsqlError::cancelled()
                        : DsqlError::no_answer(
                              fmt::format("Reading the session settings didn't finish within {} s.", limit_seconds));
  } else if (!*ended) {
    give_up =
        DsqlError::internal(fmt::format("Reading the session settings ended abnormally: {}", ended->error().message()));
  } else if (ReadResult& result = **ended; !result) {
    StatementError& failure = result.error();
    // The server answered with an error, so the connection is kept and the run goes on. The
    // touched mark stays set, and the next call reads again.
    if (failure.transaction_status) {
      std::optional<Retiring> retired;
      {
        auto guard = shared_->lock();
        shared_->inner.in_flight_kind.reset();
        retired = shared_->inner.take_retiring(serial);
      }
      log::warn(kTabLogTarget, "Could not read the session settings: {}", failure.error.display());
      co_return std::expected<void, StatementError>();
    }
    give_up = std::move(failure.error);
  } else {
    read = std::move(*result);
  }

  const WallTime now = shared_->clock->now();
  std::optional<Live> dropped;
  std::optional<AbandonedStop> stop;
  auto guard = shared_->lock();
  Inner& inner = shared_->inner;
  inner.in_flight_kind.reset();
  // The lock was free during the read, so the tab may hold another connection by now. What was
  // read then belongs to a session that is gone and is not stored.
  const bool same = inner.current && inner.current->serial == serial;
  // Given up by a close, edit or deletion during the read: closed now.
  std::optional<Retiring> retired = same ? std::nullopt : inner.take_retiring(serial);
  if (read) {
    if (same) {
      // The difference is taken from the session's baseline, not from the previous capture, so it
      // replaces the captured settings as a whole.
      inner.captured_settings = settings::diff(baseline, *read);
      inner.settings_touched = false;
      inner.current->touch(*shared_->clock);
      shared_->publish(inner);
    }
    co_return std::expected<void, StatementError>();
  }
  // From here on the read has failed without a state from the server, or has not answered, and the
  // connection is given up in both cases.
  connection->abort();
  if (same) {
    inner.record_loss(*inner.current, now, std::nullopt);
    dropped = std::exchange(inner.current, std::nullopt);
    // The replacement can only get the settings captured earlier; those changed since then are
    // what the notice below reports as not saved.
    inner.replace_current(now, !inner.captured_settings.empty());
    // Still running on the server: the session is replaced and the read
    // stopped there, and the notice names what went with it.
    if (!ended)
      stop = shared_->note_abandoned(
          inner, *connection, now,
          settings_read_unanswered(cancelled ? std::string("in the time a cancelled statement is given")
                                             : fmt::format("within {} s", limit_seconds)));
  } else if (retired && !ended) {
    // The tab no longer uses this connection, so the read is stopped on the server without a
    // notice about a replaced session.
    stop = Shared::stop_for(*connection, retired->connector, inner.generation);
  }
  // Both marks referred to the session just given up. Left set, they would cause a read on its
  // replacement.
  inner.settings_touched = false;
  inner.settings_maybe_touched = false;
  inner.push_notice(DsqlSessionNoticeKind::settings_not_restored,
                    "The session closed before the settings changed in this run were saved.", now);
  lost_ = true;
  shared_->publish(inner);
  guard.unlock();
  if (stop) shared_->stop_abandoned(std::move(*stop));
  co_return std::unexpected(bare_error(std::move(*give_up)));
}

// Only leaves a mark, which finish turns into a single read. A script of many function calls
// therefore does not pay for a settings read between statements.
void RunGuard::settings_may_have_changed() {
  auto guard = shared_->lock();
  if (!lost_ && shared_->inner.current) shared_->inner.settings_maybe_touched = true;
}

// Takes the guard by value and ends the run in order: a last settings read while the slot is still
// held, then the drop steps, then a renewal that was put off during the run.
platform::async::Task<void> finish(RunGuard guard) {
  {
    // Code of the user's that ran may have changed settings: one read, now.
    auto lock = guard.shared()->lock();
    Inner& inner = guard.shared()->inner;
    if (std::exchange(inner.settings_maybe_touched, false)) inner.settings_touched = true;
  }
  auto capturing = guard.capture_settings();
  // The result is not needed: a read that cost the session has already pushed its notice and set
  // the guard's loss, and the statements have their reports.
  auto captured = co_await std::move(capturing);
  (void)captured;
  // Copied before the guard is moved away and ended, since its own pointer is reset by the drop
  // steps.
  std::shared_ptr<Shared> shared = guard.shared();
  bool renewal_pending = false;
  {
    auto lock = shared->lock();
    // Taken and cleared in one step under the lock, so the postponed renewal is started once.
    renewal_pending = std::exchange(shared->inner.renewal_pending, false);
  }
  {
    RunGuard ending = std::move(guard);  // the drop steps release the run slot
  }
  if (renewal_pending) {
    // Started after the slot is free, and detached so that the run's report does not wait for a
    // new connection.
    auto renewing = platform::async::spawn(renew_later(shared));
    renewing.detach();
  }
}

}  // namespace corvabel::dsql::session::tab
