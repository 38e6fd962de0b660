/*
 * Checks what callers get when the shared connection or the store file is contended. One test
 * lends the connection through DbState guards and shows that an exception crossing a guard closes
 * the state to later callers. The other two work against a second connection that holds SQLite's
 * write lock on the same file: one lets a short busy time-out run out, the other frees the lock
 * from a thread while a repository write is under way.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "corvabel/local_store/db_state.hpp"
#include "corvabel/local_store/table_filter_path_repository.hpp"
#include "corvabel/local_store/tracked_collections.hpp"
#include "store_fixture.hpp"

namespace corvabel::local_store {
namespace {

using namespace std::chrono_literals;
using test::exec;
using test::one;

TEST(DbState, LendsTheConnectionAndIsPoisonedByAnEscapingException) {
  DbState state(test::migrated_store(test::fresh_dir("db_state") / "corvabel.db"));
  {
    // The inner block gives the first guard back before the state is locked again below.
    auto guard = state.lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(TrackedCollectionRepository(guard->connection()).add("/a", "2026-01-01T00:00:00+00:00"));
  }
  EXPECT_THROW(
      {
        auto guard = state.lock();
        throw std::runtime_error("holder failed half-way");
      },
      std::runtime_error);
  auto refused = state.lock();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to lock DB state");
}

// A second connection to the store file (the snapshot step opens one) holding
// the write lock.
class SecondConnection : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto holder = platform::sqlite::Connection::open(path_.string(), store_open_options());
    ASSERT_TRUE(holder);
    holder_ = std::move(*holder);
    // BEGIN IMMEDIATE takes the write lock at once. The row stays uncommitted, so it counts only
    // in a test that commits it.
    exec(holder_, "BEGIN IMMEDIATE; INSERT INTO tracked_collections (path, created_at) VALUES ('/held', 'now')");
  }
  void TearDown() override {
    // ROLLBACK outside a transaction is an error, and a test may have committed already.
    if (holder_.in_transaction()) (void)holder_.execute_batch("ROLLBACK");
  }
  platform::sqlite::Connection holder_;
};

TEST_F(SecondConnection, WriterWaitsForTheLockThenFailsWithTheStoreText) {
  auto impatient = test::migrated_store(path_, SIZE_MAX, StoreOptions{.busy_timeout = 100ms});
  const auto started = std::chrono::steady_clock::now();
  auto refused = TrackedCollectionRepository(impatient).add("/b", "2026-01-01T00:00:00+00:00");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Database error: database is locked");
  // The bound lies 10 ms under the 100 ms time-out as slack for timing; a write refused at once
  // would show almost no wait.
  EXPECT_GE(waited, 90ms);
}

TEST_F(SecondConnection, WritersOfThisConnectionProceedOnceTheLockIsReleased) {
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    (void)holder_.execute_batch("COMMIT");
  });
  // Reads before it writes: only a transaction that takes the write lock at its
  // start can wait for it.
  const FilterPathObservationRecord run[] = {{"a", {"string"}, 1}};
  auto learned = TableFilterPathRepository(db_).upsert_observations("arn:t", run, "2026-01-01T00:00:00+00:00");
  // The join comes before the assertions because a failed ASSERT returns from the test, and
  // destroying a joinable std::thread ends the process.
  release.join();
  auto added = TrackedCollectionRepository(db_).add("/b", "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(added) << added.error().message();
  ASSERT_TRUE(learned) << learned.error().message();
  // The two rows are '/held', committed by the holder, and '/b'.
  EXPECT_EQ(one(db_, "SELECT count(*) FROM tracked_collections"), "2");
}

}  // namespace
}  // namespace corvabel::local_store
