/*
 * Lends out a bounded number of connections and takes them back for reuse. A get waits for a
 * permit, tries idle entries from the most recently returned on, and connects only when none is
 * left; the handle it returns carries the permit and gives the connection back when destroyed. The
 * idle list, the closed flag and the generation share one mutex. invalidate and close raise the
 * generation, so connections lent out earlier are aborted on their return instead of being kept.
 */
#include "corvabel/dsql/session/pool.hpp"

#include <algorithm>
#include <optional>
#include <platform/async/select.hpp>
#include <platform/async/timeout.hpp>
#include <utility>
#include <variant>

namespace corvabel::dsql::session {
namespace pool_detail {

// Never negative: from 5 s to 3 s counts as 0.
std::chrono::nanoseconds mono_elapsed(std::chrono::nanoseconds earlier, std::chrono::nanoseconds later) {
  return later > earlier ? later - earlier : std::chrono::nanoseconds(0);
}

// Both callers first move the list out of the pool's state, so the aborts run without the mutex
// held.
void abort_all(std::vector<IdleConnection>& connections) {
  for (IdleConnection& idle : connections) idle.connection->abort();
  connections.clear();
}

// Whether an idle entry may be lent without a ping, needs one, or is done.
enum class IdleVerdict { Reject, Lend, PingFirst };

// An entry from an older generation, closed, not in the Idle transaction state or at its maximum
// age is rejected without a ping. The others are pinged when they sat unused for long or when the
// clocks suggest a sleep.
IdleVerdict judge_idle(const IdleConnection& idle, std::uint64_t generation, const PoolConfig& config, WallTime now,
                       std::chrono::nanoseconds mono_now) {
  if (idle.generation != generation || idle.connection->is_closed() ||
      idle.connection->transaction_status() != TransactionStatus::Idle ||
      wall_elapsed(idle.opened_at, now) >= config.max_age)
    return IdleVerdict::Reject;
  const std::chrono::nanoseconds wall_idle = wall_elapsed(idle.returned_at, now);
  const std::chrono::nanoseconds mono_idle = mono_elapsed(idle.returned_mono, mono_now);
  // A wall clock that ran ahead of the monotonic one is taken as a sleep of the machine: 300 s of
  // wall time against 10 s monotonic gives a gap of 290 s. A wall clock that lags gives 0.
  const std::chrono::nanoseconds gap = wall_idle > mono_idle ? wall_idle - mono_idle : std::chrono::nanoseconds(0);
  if (gap > config.sleep_gap || wall_idle >= config.idle_ping_after) return IdleVerdict::PingFirst;
  return IdleVerdict::Lend;
}

// Takes the pointer by value so that the connection outlives the ping. The result is true only if
// the ping came back in time and without an error.
platform::async::Task<bool> ping_within(PhysicalConnectionPtr connection, std::chrono::nanoseconds limit) {
  auto pinging = connection->ping();
  auto limited = platform::async::timeout(limit, std::move(pinging));
  auto answered = co_await std::move(limited);
  co_return answered.has_value() && answered->has_value();
}

// The most recently returned idle entry, taken out under the lock, with the
// pool's generation at that moment.
std::optional<IdleConnection> take_idle(PoolShared& pool, bool& closed, std::uint64_t& generation) {
  std::lock_guard lock(pool.state_mutex);
  closed = pool.state.closed;
  // Set even when no entry is found: get_from stamps the connection it then opens with this value,
  // so an invalidate during the connect makes it stale on return.
  generation = pool.state.generation;
  if (closed || pool.state.idle.empty()) return std::nullopt;
  IdleConnection entry = std::move(pool.state.idle.back());
  pool.state.idle.pop_back();
  return entry;
}

using GetResult = std::expected<PooledConnection, DsqlError>;

// Holds the pool by value, which keeps it alive across the waits even if the MetadataPool goes
// away.
platform::async::Task<GetResult> get_from(std::shared_ptr<PoolShared> pool) {
  if (pool->is_closed()) co_return std::unexpected(PoolShared::closed_error());
  auto acquiring = pool->permits->acquire();
  auto acquired = co_await std::move(acquiring);
  if (!acquired) co_return std::unexpected(PoolShared::closed_error());
  // Held through the search and the connect, then moved into the result, so connections lent or
  // being opened cannot outnumber the permits.
  platform::async::SemaphorePermit permit = std::move(*acquired);

  std::uint64_t generation = 0;
  while (true) {
    bool closed = false;
    std::optional<IdleConnection> entry = take_idle(*pool, closed, generation);
    // The permit goes back when this frame ends.
    if (closed) co_return std::unexpected(PoolShared::closed_error());
    if (!entry) break;
    IdleVerdict verdict = judge_idle(*entry, generation, pool->config, pool->clock->now(), pool->clock->monotonic());
    if (verdict == IdleVerdict::PingFirst) {
      auto checking = ping_within(entry->connection, pool->config.ping_timeout);
      verdict = co_await std::move(checking) ? IdleVerdict::Lend : IdleVerdict::Reject;
    }
    // The entry has left the idle list already, so each round tries the next one until the list is
    // empty.
    if (verdict == IdleVerdict::Reject) {
      entry->connection->abort();
      continue;
    }
    // The pool may have closed during the ping. close aborts only what is in the idle list, so
    // this entry has to be aborted here.
    if (pool->is_closed()) {
      entry->connection->abort();
      co_return std::unexpected(PoolShared::closed_error());
    }
    // The entry keeps its first opening time and generation; being lent again does not renew its
    // age.
    co_return PooledConnection(std::move(entry->connection), pool, std::move(permit), entry->generation,
                               entry->opened_at);
  }

  // Taken before the connect, so the time spent connecting counts toward max_age.
  const WallTime opened_at = pool->clock->now();
  auto waiting = pool->closed();
  auto connecting = pool->connector->connect();
  // The closed signal is looked at first on every wake-up.
  auto race = platform::async::select(std::move(waiting), std::move(connecting));
  auto picked = co_await std::move(race);
  if (picked.index() == 0) co_return std::unexpected(PoolShared::closed_error());
  auto& opened = std::get<1>(picked);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Covers a close that came too late for the race to notice; the new connection is in no list
  // that close could abort.
  if (pool->is_closed()) {
    (*opened)->abort();
    co_return std::unexpected(PoolShared::closed_error());
  }
  co_return PooledConnection(std::move(*opened), pool, std::move(permit), generation, opened_at);
}

}  // namespace pool_detail

// A size of 0 is raised to 1, as without a permit a get would wait until the pool closes.
PoolShared::PoolShared(ConnectorPtr connector_in, std::shared_ptr<const Clock> clock_in, PoolConfig config_in)
    : connector(std::move(connector_in)),
      clock(std::move(clock_in)),
      permits(std::make_shared<platform::async::Semaphore>(std::max<std::uint32_t>(config_in.size, 1))),
      closed_signal(platform::async::watch(false).first),
      config(config_in) {}

// Only a snapshot: the answer may be outdated once the lock is released, so get_from asks again
// after its waits.
bool PoolShared::is_closed() const {
  std::lock_guard lock(state_mutex);
  return state.closed;
}

DsqlError PoolShared::closed_error() { return DsqlError::session_closed("The connection's metadata pool is closed."); }

// Uses this object across suspensions, so the caller must keep the pool alive, as get_from does.
platform::async::Task<void> PoolShared::closed() const {
  auto signal = closed_signal.subscribe();
  while (!signal.borrow_and_update()) {
    auto change = signal.changed();
    auto changed = co_await std::move(change);
    if (!changed) co_return;
  }
}

// The check and the insertion share one lock with invalidate and close: the connection either
// enters the list before they empty it or is refused by the state they set. A refused one is
// aborted after the lock is released.
void PoolShared::give_back(PhysicalConnectionPtr connection, std::uint64_t generation, WallTime opened_at) {
  const WallTime now = clock->now();
  {
    std::lock_guard lock(state_mutex);
    if (!state.closed && generation == state.generation && !connection->is_closed() &&
        connection->transaction_status() == TransactionStatus::Idle && wall_elapsed(opened_at, now) < config.max_age) {
      state.idle.push_back(IdleConnection{clock->monotonic(), std::move(connection), generation, opened_at, now});
      return;
    }
  }
  connection->abort();
}

PooledConnection::PooledConnection(PhysicalConnectionPtr connection, std::shared_ptr<PoolShared> pool,
                                   platform::async::SemaphorePermit permit, std::uint64_t generation,
                                   WallTime opened_at)
    : connection_(std::move(connection)),
      pool_(std::move(pool)),
      permit_(std::move(permit)),
      generation_(generation),
      opened_at_(opened_at) {}

PooledConnection::~PooledConnection() {
  if (!connection_ || !pool_) return;  // moved from
  // A get woken by the released permit can then find this connection in the idle list.
  pool_->give_back(std::move(connection_), generation_, opened_at_);
  // The permit is released after the give-back, as its member destructor runs.
}

MetadataPool::MetadataPool(ConnectorPtr connector, std::shared_ptr<const Clock> clock, PoolConfig config)
    : shared_(std::make_shared<PoolShared>(std::move(connector), std::move(clock), config)) {}

platform::async::Task<std::expected<PooledConnection, DsqlError>> MetadataPool::get() const {
  return pool_detail::get_from(shared_);
}

// Idle connections are aborted now, lent ones on return: one lent at generation 4 meets generation
// 5 in give_back and is not kept.
void MetadataPool::invalidate() const {
  std::vector<IdleConnection> taken;
  {
    std::lock_guard lock(shared_->state_mutex);
    ++shared_->state.generation;
    taken = std::exchange(shared_->state.idle, {});
  }
  pool_detail::abort_all(taken);
}

void MetadataPool::close() const {
  std::vector<IdleConnection> taken;
  {
    std::lock_guard lock(shared_->state_mutex);
    // Set before the signal and the permits below, so a task woken by either finds the pool
    // closed.
    shared_->state.closed = true;
    ++shared_->state.generation;
    taken = std::exchange(shared_->state.idle, {});
  }
  shared_->closed_signal.send(true);
  // Fails the gets waiting for a permit, while the signal above ends those waiting for a connect.
  shared_->permits->close();
  pool_detail::abort_all(taken);
}

}  // namespace corvabel::dsql::session
