#pragma once

// The small pool of connections for metadata reads (catalogue loads, table
// descriptions, job status) of one saved DSQL connection. It lends at most
// `size` connections at once, keeps given-back ones idle for reuse, and
// checks an idle one before lending it again: never a closed one, one inside
// a transaction, one of an older generation (credentials changed) or one
// past its age; a sleep of the computer or a long idle time earns a ping.
// Nothing runs in the background: age and idleness are looked at when a
// connection is asked for and when it is given back.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include <platform/async/semaphore.hpp>
#include <platform/async/task.hpp>
#include <platform/async/watch.hpp>

#include "corvabel/dsql/api.hpp"
#include "corvabel/dsql/errors.hpp"
#include "corvabel/dsql/session/clock.hpp"

namespace corvabel::dsql::session {

struct PoolConfig {
  // The most connections lent at once; 0 counts as 1.
  std::uint32_t size = 2;
  // A connection this old (wall clock since it was opened) is not reused.
  std::chrono::nanoseconds max_age = std::chrono::seconds(3300);
  // Wall-clock idle time beyond the monotonic one by more than this means
  // the computer slept: ping before reuse.
  std::chrono::nanoseconds sleep_gap = std::chrono::seconds(30);
  // Idle (wall clock) this long or longer: ping before reuse.
  std::chrono::nanoseconds idle_ping_after = std::chrono::seconds(900);
  std::chrono::nanoseconds ping_timeout = std::chrono::seconds(10);
};

struct IdleConnection {
  std::chrono::nanoseconds returned_mono{0};
  PhysicalConnectionPtr connection;
  std::uint64_t generation = 0;
  WallTime opened_at;
  WallTime returned_at;
};

struct PoolState {
  std::vector<IdleConnection> idle;  // most recently returned last
  std::uint64_t generation = 0;      // raised on every invalidate and on close
  bool closed = false;
};

// What the pool handle and every lent connection share.
class PoolShared {
 public:
  PoolShared(ConnectorPtr connector, std::shared_ptr<const Clock> clock, PoolConfig config);

  [[nodiscard]] static DsqlError closed_error();
  [[nodiscard]] bool is_closed() const;
  // Completes once the pool is closed (at once when it is).
  platform::async::Task<void> closed() const;

  // Keeps the connection idle when it may be reused, aborts it otherwise.
  // Never waits.
  void give_back(PhysicalConnectionPtr connection, std::uint64_t generation, WallTime opened_at);

  const ConnectorPtr connector;
  const std::shared_ptr<const Clock> clock;
  const std::shared_ptr<platform::async::Semaphore> permits;
  mutable std::mutex state_mutex;
  PoolState state;  // under state_mutex, never held across a suspension
  platform::async::WatchSender<bool> closed_signal;
  const PoolConfig config;
};

// A lent connection: given back to its pool when destroyed, also when the
// task holding it is aborted, even after the pool handle is gone.
class PooledConnection {
 public:
  PooledConnection(PhysicalConnectionPtr connection, std::shared_ptr<PoolShared> pool,
                   platform::async::SemaphorePermit permit, std::uint64_t generation, WallTime opened_at);
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  [[nodiscard]] const PhysicalConnectionPtr& connection() const noexcept { return connection_; }
  PhysicalConnection* operator->() const noexcept { return connection_.get(); }
  PhysicalConnection& operator*() const noexcept { return *connection_; }
  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }
  [[nodiscard]] WallTime opened_at() const noexcept { return opened_at_; }

 private:
  PhysicalConnectionPtr connection_;
  std::shared_ptr<PoolShared> pool_;
  platform::async::SemaphorePermit permit_;
  std::uint64_t generation_ = 0;
  WallTime opened_at_;
};

class MetadataPool {
 public:
  // Opens nothing.
  MetadataPool(ConnectorPtr connector, std::shared_ptr<const Clock> clock, PoolConfig config);

  // An idle connection that passes its checks, or a new one.
  [[nodiscard]] platform::async::Task<std::expected<PooledConnection, DsqlError>> get() const;
  // Aborts the idle connections; lent ones are aborted when given back.
  void invalidate() const;
  // Final: waiters and later gets fail with the closed error.
  void close() const;

  [[nodiscard]] const std::shared_ptr<PoolShared>& shared() const noexcept { return shared_; }

 private:
  std::shared_ptr<PoolShared> shared_;
};

}  // namespace corvabel::dsql::session
