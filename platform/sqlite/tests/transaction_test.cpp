/*
 * Checks how a transaction guard ends: by commit, by rollback or by leaving its scope. Each test
 * works on a one-column table in memory and counts the rows that remain. A begin() inside an open
 * transaction makes a savepoint, so its changes last only if the outer transaction commits as
 * well.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/transaction.hpp"

namespace platform::sqlite {
namespace {

// UNIQUE gives the tests an easy way to make a statement fail: insert the same number twice.
Connection table_x() {
  auto c = Connection::open(":memory:");
  EXPECT_TRUE(c && c->execute_batch("CREATE TABLE t (x INTEGER UNIQUE)"));
  return std::move(*c);
}

std::int64_t count(Connection& c) {
  auto st = c.prepare("SELECT count(*) FROM t");
  EXPECT_EQ(st->step(), true);
  return st->column_int64(0);
}

TEST(SqliteTransaction, CommitKeepsAndAnAbandonedGuardRollsBack) {
  Connection c = table_x();
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
  }
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES (2)"));
  }
  // The second guard was never committed, so its destructor rolled back the 2.
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(c), 1);
}

TEST(SqliteTransaction, NestedTransactionIsASavepoint) {
  Connection c = table_x();
  auto outer = Transaction::begin(c);
  ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES (1)"));
  {
    auto inner = Transaction::begin(c);
    ASSERT_TRUE(inner);
    EXPECT_TRUE(inner->is_savepoint());
    ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES (2)"));
    // Undoes only the 2; the outer transaction and its 1 stay open.
    ASSERT_TRUE(inner->rollback());
  }
  {
    auto inner = Transaction::begin(c);
    ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(inner->commit());
  }
  ASSERT_TRUE(outer->commit());
  // Rows 1 and 3 remain.
  EXPECT_EQ(count(c), 2);
}

TEST(SqliteTransaction, WithTransactionReturnsTheBodysFailureAfterRollingBack) {
  Connection c = table_x();
  // The repeated 1 violates UNIQUE, and the rollback also removes the first insert, leaving no
  // rows.
  auto failed = with_transaction(c, [&]() -> std::expected<int, Error> {
    if (auto r = c.execute_batch("INSERT INTO t VALUES (1)"); !r) return std::unexpected(r.error());
    if (auto r = c.execute_batch("INSERT INTO t VALUES (1)"); !r) return std::unexpected(r.error());
    return 1;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "UNIQUE constraint failed: t.x");
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(c), 0);

  auto done = with_transaction(c, [&]() -> std::expected<int, Error> {
    if (auto r = c.execute_batch("INSERT INTO t VALUES (5)"); !r) return std::unexpected(r.error());
    return 5;
  });
  EXPECT_EQ(done, 5);
  EXPECT_EQ(count(c), 1);
}

}  // namespace
}  // namespace platform::sqlite
