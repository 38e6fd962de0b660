// The metadata pool with a fake connector and a hand-moved engine clock:
// reuse and the limit on lent connections, what is never lent again (closed,
// in a transaction, too old, of an older generation), the pings after a
// sleep or a long idle time, and invalidate and close racing a get.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <platform/async/runtime.hpp>
#include <platform/async/semaphore.hpp>

#include "corvabel/dsql/session/pool.hpp"

namespace corvabel::dsql::session {
namespace {

using namespace std::chrono_literals;

// Wall and monotonic time move apart from each other, so a test can play a computer that slept
// (the wall clock goes on, the monotonic one does not) or a wall clock set back. The mutex is
// needed because the pool may read the time on a runtime thread while the test moves it.
class HandClock final : public Clock {
 public:
  WallTime now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  std::chrono::nanoseconds monotonic() const override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  void advance(std::chrono::nanoseconds wall, std::chrono::nanoseconds mono) {
    std::lock_guard lock(mutex_);
    // The cast is explicit because the wall clock's tick may be coarser than a nanosecond, and
    // chrono converts to a coarser tick only when asked.
    wall_ += std::chrono::duration_cast<WallTime::duration>(wall);
    mono_ += mono;
  }

 private:
  mutable std::mutex mutex_;
  WallTime wall_ = WallTime{} + std::chrono::hours(24 * 365 * 50);
  std::chrono::nanoseconds mono_{1s};
};

// Only the status, the two end flags and the ping have behaviour here; each query method answers
// with the error of unused(). The fields are atomic because the test's thread sets and reads them
// while pool code may run on a worker.
class PoolFakeConnection final : public PhysicalConnection {
 public:
  std::atomic<TransactionStatus> status{TransactionStatus::Idle};
  std::atomic<bool> aborted{false};
  // Set by a test for a connection that ended by itself, whereas `aborted` is set only through
  // abort(). is_closed() reports both, but a test can still tell who ended it.
  std::atomic<bool> closed{false};
  std::atomic<bool> ping_fails{false};
  std::atomic<int> pings{0};

  platform::async::Task<StatementsResult> simple_query(std::string, ErrorContext, RowSink&) override {
    co_return std::unexpected(unused());
  }
  platform::async::Task<StatementResult> copy_out(std::string, ErrorContext, RowSink&) override {
    co_return std::unexpected(unused());
  }
  platform::async::Task<StatementResult> query_params(std::string, std::vector<Param>, ErrorContext,
                                                      RowSink&) override {
    co_return std::unexpected(unused());
  }
  TransactionStatus transaction_status() const override { return status; }
  decode::SessionFormat session_format() const override { return {}; }
  platform::async::Task<std::expected<void, DsqlError>> ping() override {
    // Counted before the outcome is chosen, so a failing ping counts as well.
    ++pings;
    if (ping_fails) co_return std::unexpected(DsqlError::transport("The connection to DSQL was closed."));
    co_return std::expected<void, DsqlError>();
  }
  void abort() override { aborted = true; }
  bool is_closed() const override { return aborted || closed; }
  platform::async::Task<void> wait_closed() override { co_return; }

 private:
  static StatementError unused() {
    return StatementError{{}, {}, {}, DsqlError::internal("not used here"), 0, std::nullopt};
  }
};

// Opens fake connections; while `held`, each connect waits for a permit of
// `gate`.
class PoolFakeConnector final : public Connector {
 public:
  // Counts attempts, not successes: it rises before the wait at the gate, so a test that sees the
  // number rise knows that a connect is under way.
  std::atomic<int> connects{0};
  // Read once per connect, so a change affects later connects and not one that is already past
  // this check.
  std::atomic<bool> held{false};
  std::shared_ptr<platform::async::Semaphore> gate = std::make_shared<platform::async::Semaphore>(0);
  std::mutex mutex;
  std::vector<std::shared_ptr<PoolFakeConnection>> opened;

  platform::async::Task<std::expected<PhysicalConnectionPtr, DsqlError>> connect() override {
    ++connects;
    if (held) {
      auto waiting = gate->acquire();
      auto permit = co_await std::move(waiting);
      if (!permit) co_return std::unexpected(DsqlError::internal("gate closed"));
    }
    auto connection = std::make_shared<PoolFakeConnection>();
    {
      std::lock_guard lock(mutex);
      // Keeping each connection here lets a test reach one whose lease has ended. It also keeps
      // the object alive, so its address cannot be given to a later connection, which the pointer
      // comparisons in the tests rely on.
      opened.push_back(connection);
    }
    co_return connection;
  }
};

// Waits (in real time, bounded) until `done` holds.
template <class Done>
bool eventually(Done done) {
  // At most 2000 checks with a sleep of at least 1 ms after each, so a condition that never holds
  // fails after two seconds or somewhat more instead of hanging the test.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class Pool : public ::testing::Test {
 protected:
  MetadataPool make_pool(std::uint32_t size = 2) {
    // The tests' clock steps sit on the edges of these values: 3300 s is the age limit, 30 s the
    // tolerated gap between the two clocks, and 900 s the idle time that calls for a ping. Change
    // one and the steps must change too.
    return MetadataPool(connector_, clock_, PoolConfig{size, 3300s, 30s, 900s, 10s});
  }
  PooledConnection get(const MetadataPool& pool) {
    // Two layers come back: the outer one tells whether the task ran, the inner one whether the
    // pool lent a connection. The lease is moved out, so it ends with the caller's object.
    auto got = runtime_.block_on(pool.get());
    EXPECT_TRUE(got && *got);
    return std::move(**got);
  }
  static PoolFakeConnection& fake(const PooledConnection& lent) {
    // The downcast holds because the pool gets its connections from PoolFakeConnector, which
    // creates no other type.
    return static_cast<PoolFakeConnection&>(*lent.connection());
  }

  std::shared_ptr<PoolFakeConnector> connector_ = std::make_shared<PoolFakeConnector>();
  std::shared_ptr<HandClock> clock_ = std::make_shared<HandClock>();
  // Declared last and therefore destroyed first, while the connector and the clock are still
  // there.
  platform::async::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(Pool, ThirdGetWaitsAndReceivesTheConnectionGivenBack) {
  MetadataPool pool = make_pool(2);
  // Held in an optional so that reset() can end this lease in the middle of the test.
  std::optional<PooledConnection> first(get(pool));
  PooledConnection second = get(pool);
  EXPECT_EQ(connector_->connects, 2);
  auto third = runtime_.spawn(pool.get());
  // The pause gives the third get time to reach its wait. It can only expose a get that returns
  // too early; on a slow machine the check below still passes.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(third.is_finished());
  const PhysicalConnection* given_back = first->connection().get();
  first.reset();
  ASSERT_TRUE(eventually([&] { return third.is_finished(); }));
  auto got = third.take_result();
  ASSERT_TRUE(got && *got);
  // The waiter receives the very object given back, and the count of connects stays at 2.
  EXPECT_EQ((*got)->connection().get(), given_back);
  EXPECT_EQ(connector_->connects, 2);
}

TEST_F(Pool, ConnectionsThatCannotBeReusedAreAbortedOnGiveBack) {
  // With a single place, each further get also shows that the aborted connection gave its place
  // up; otherwise that get would wait for good.
  MetadataPool pool = make_pool(1);
  for (const auto status : {TransactionStatus::InTransaction, TransactionStatus::Failed}) {
    // Outlives the lease, so the flag can still be read after the give-back.
    std::shared_ptr<PhysicalConnection> held;
    {
      PooledConnection lent = get(pool);
      fake(lent).status = status;
      held = lent.connection();
    }
    EXPECT_TRUE(static_cast<PoolFakeConnection&>(*held).aborted);
  }
  {
    PooledConnection lent = get(pool);
    fake(lent).closed = true;
  }
  PooledConnection fresh = get(pool);
  // Two connections left in a transaction, one closed by itself and the fresh one make four.
  EXPECT_EQ(connector_->connects, 4);
  EXPECT_FALSE(fake(fresh).aborted);
}

TEST_F(Pool, AgeLimitIsMeasuredFromTheOpening) {
  MetadataPool pool = make_pool(1);
  const PhysicalConnection* original = nullptr;
  {
    PooledConnection lent = get(pool);
    original = lent.connection().get();
  }
  // Both clocks move together, so no sleep is seen. The age of 3299 s is one below the limit,
  // while the idle time is well above 900 s, hence the single ping.
  clock_->advance(3299s, 3299s);
  {
    PooledConnection reused = get(pool);  // idle long enough to be pinged first
    EXPECT_EQ(reused.connection().get(), original);
    EXPECT_EQ(fake(reused).pings, 1);
  }
  clock_->advance(1s, 1s);  // used a second ago, but 3300 s old
  PooledConnection replaced = get(pool);
  EXPECT_NE(replaced.connection().get(), original);
  EXPECT_EQ(connector_->connects, 2);
}

TEST_F(Pool, SleepGapAndIdleTimeDecideThePing) {
  struct Case {
    std::chrono::seconds wall;
    std::chrono::seconds mono;
    int pings;
  };
  // The gap is wall minus monotonic time and must exceed 30 s: 31 - 0 pings, 30 - 0 does not, and
  // -100 - 1 is negative. The idle threshold includes its edge: 900 s pings, 899 s does not.
  const Case cases[] = {
      {31s, 0s, 1},     // the computer slept 31 s
      {30s, 0s, 0},     // a gap of exactly the limit
      {-100s, 1s, 0},   // the wall clock stepped back: no idle time
      {900s, 900s, 1},  // idle for exactly the ping threshold
      {899s, 899s, 0},
  };
  for (const Case& c : cases) {
    // A new pool per case starts with a new connection and no pings. The clock runs on from the
    // case before, which is harmless as only differences count.
    MetadataPool pool = make_pool(1);
    const PhysicalConnection* original = nullptr;
    {
      PooledConnection lent = get(pool);
      original = lent.connection().get();
    }
    clock_->advance(c.wall, c.mono);
    PooledConnection again = get(pool);
    EXPECT_EQ(again.connection().get(), original) << c.wall.count();
    EXPECT_EQ(fake(again).pings, c.pings) << c.wall.count();
  }

  // A failed ping replaces the connection.
  MetadataPool pool = make_pool(1);
  std::shared_ptr<PhysicalConnection> slept;
  {
    PooledConnection lent = get(pool);
    fake(lent).ping_fails = true;
    slept = lent.connection();
  }
  clock_->advance(31s, 0s);
  PooledConnection replaced = get(pool);
  EXPECT_NE(replaced.connection(), slept);
  EXPECT_TRUE(static_cast<PoolFakeConnection&>(*slept).aborted);
}

TEST_F(Pool, InvalidateDuringAnOpeningLendsButDoesNotKeep) {
  MetadataPool pool = make_pool(2);
  { PooledConnection idle = get(pool); }
  std::shared_ptr<PhysicalConnection> idle_connection = connector_->opened.at(0);
  pool.invalidate();
  EXPECT_TRUE(static_cast<PoolFakeConnection&>(*idle_connection).aborted);

  connector_->held = true;
  auto opening = runtime_.spawn(pool.get());
  // The second connect has begun and is stuck at the gate, so the invalidate below falls in the
  // middle of the opening.
  ASSERT_TRUE(eventually([&] { return connector_->connects == 2; }));
  pool.invalidate();
  connector_->gate->add_permits(1);
  ASSERT_TRUE(eventually([&] { return opening.is_finished(); }));
  auto got = opening.take_result();
  ASSERT_TRUE(got && *got);
  std::optional<PooledConnection> lent_out(std::move(**got));
  std::shared_ptr<PhysicalConnection> lent = lent_out->connection();
  // The caller who waited still gets a usable connection; its older generation matters only at the
  // give-back, which aborts it.
  EXPECT_FALSE(static_cast<PoolFakeConnection&>(*lent).aborted);
  lent_out.reset();
  EXPECT_TRUE(static_cast<PoolFakeConnection&>(*lent).aborted);
  EXPECT_TRUE(pool.shared()->state.idle.empty());
}

TEST_F(Pool, CloseWakesEveryWaiterWithItsMessage) {
  MetadataPool pool = make_pool(1);
  std::optional<PooledConnection> held(get(pool));
  auto waiting = runtime_.spawn(pool.get());
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(waiting.is_finished());
  pool.close();
  ASSERT_TRUE(eventually([&] { return waiting.is_finished(); }));
  auto result = waiting.take_result();
  ASSERT_TRUE(result);
  // The task itself ran to its end; the refusal is in the inner layer.
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind(), DsqlError::Kind::SessionClosed);
  EXPECT_EQ(result->error().text(), "The connection's metadata pool is closed.");

  std::shared_ptr<PhysicalConnection> lent = held->connection();
  held.reset();
  EXPECT_TRUE(static_cast<PoolFakeConnection&>(*lent).aborted);  // given back after the close
  // The only lease has ended by now, so this refusal comes from the close and not from a lack of
  // places.
  auto later = runtime_.block_on(pool.get());
  ASSERT_TRUE(later && !*later);
  EXPECT_EQ(later->error().kind(), DsqlError::Kind::SessionClosed);
  pool.close();  // twice is harmless
}

TEST_F(Pool, CloseEndsAPendingConnect) {
  MetadataPool pool = make_pool(1);
  // The gate never gets a permit in this test, so the connect cannot finish by itself and only the
  // close can end the get.
  connector_->held = true;
  auto opening = runtime_.spawn(pool.get());
  ASSERT_TRUE(eventually([&] { return connector_->connects == 1; }));
  pool.close();
  ASSERT_TRUE(eventually([&] { return opening.is_finished(); }));
  auto result = opening.take_result();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().text(), "The connection's metadata pool is closed.");
}

}  // namespace
}  // namespace corvabel::dsql::session
