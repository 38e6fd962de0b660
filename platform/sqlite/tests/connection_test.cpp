/*
 * Exercises connections, statements, row reading, locking and statement reuse against real SQLite
 * databases. Tests with one connection use ":memory:"; the locking tests open several connections
 * to one file, because each ":memory:" open yields a database of its own. Error messages are
 * compared word for word, SQLite's own wording included.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/row_reader.hpp"
#include "platform/sqlite/transaction.hpp"

namespace platform::sqlite {
namespace {

using namespace std::chrono_literals;

// Clears what an earlier run left behind: a database file still in place would make the CREATE
// TABLE in the locking tests fail.
std::filesystem::path fresh_dir(const std::string& name) {
  auto dir = std::filesystem::path(testing::TempDir()) / ("platform_sqlite_" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

Connection memory() {
  auto c = Connection::open(":memory:");
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(SqliteConnection, BoundValuesReadBackWithTheirTypes) {
  Connection c = memory();
  auto st = c.prepare("SELECT ?, ?, ?, ?, ?, ?, ?");
  ASSERT_TRUE(st) << st.error().message();
  // The explicit length of 3 keeps the NUL and the "b"; built from the pointer alone, the string
  // would end after "a".
  const std::string with_nul("a\0b", 3);
  // Parameters are numbered from 1, while the column numbers in the decode messages below start at
  // 0.
  st->bind_int64(1, INT64_MIN).bind_double(2, 1.5).bind_text(3, with_nul).bind_bool(4, true).bind_null(5);
  st->bind_optional_text(6, std::nullopt).bind_optional_int64(7, 7);
  ASSERT_EQ(st->step(), true);
  RowReader row(*st);
  // Each read takes the next column, so the order of these lines must follow the SELECT. Columns 5
  // and 6 both read as NULL: one was bound as NULL, the other as an empty optional.
  EXPECT_EQ(row.int64(), INT64_MIN);
  EXPECT_EQ(row.real(), 1.5);
  EXPECT_EQ(row.text(), with_nul);
  EXPECT_TRUE(row.boolean());
  EXPECT_EQ(row.optional_text(), std::nullopt);
  EXPECT_EQ(row.optional_text(), std::nullopt);
  // Bound through the 64-bit call but read as 32 bits, which works because 7 fits.
  EXPECT_EQ(row.optional_int32(), 7);
  EXPECT_TRUE(row.finish());
  EXPECT_EQ(st->step(), false);
}

TEST(SqliteConnection, RowReaderRefusesWhatTheRecordCannotHold) {
  struct Case {
    const char* sql;
    void (*read)(RowReader&);
    const char* message;
  };
  // Each case makes one read that must fail. optional_text() accepts NULL but still refuses an
  // INTEGER; 2147483648 is one more than the largest 32-bit integer; the last case reads twice
  // from a row with one column.
  const Case cases[] = {
      {"SELECT NULL AS name", [](RowReader& r) { (void)r.text(); }, "Unexpected NULL in column 0 (`name`)"},
      {"SELECT 'x' AS n", [](RowReader& r) { (void)r.int64(); }, "Column 0 (`n`) holds TEXT, expected INTEGER"},
      {"SELECT 1 AS t", [](RowReader& r) { (void)r.optional_text(); }, "Column 0 (`t`) holds INTEGER, expected TEXT"},
      {"SELECT 2147483648 AS id", [](RowReader& r) { (void)r.int32(); },
       "Column 0 (`id`) value 2147483648 does not fit a 32-bit integer"},
      {"SELECT 1", [](RowReader& r) { (void)r.int64(), (void)r.int64(); }, "Row has no column 1"},
  };
  Connection c = memory();
  for (const Case& tc : cases) {
    auto st = c.prepare(tc.sql);
    ASSERT_TRUE(st);
    ASSERT_EQ(st->step(), true);
    RowReader row(*st);
    // The read's result is thrown away on purpose: the failure is kept in the reader and comes out
    // of finish().
    tc.read(row);
    auto done = row.finish();
    ASSERT_FALSE(done) << tc.sql;
    EXPECT_EQ(done.error().message(), tc.message);
    EXPECT_EQ(done.error().code(), Error::kDecodeCode);
  }
}

TEST(SqliteConnection, PrepareTakesOneStatementAndBatchStopsAtFirstFailure) {
  Connection c = memory();
  auto two = c.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "more than one statement in SQL text");
  // A comment or blank text after the first statement does not count as a second one.
  EXPECT_TRUE(c.prepare("SELECT 1; -- trailing comment\n"));

  // With no transaction around the batch, each statement commits by itself. The row 1 therefore
  // stays, the NULL is refused, and the insert of 3 is not reached, which leaves a count of 1.
  auto batch = c.execute_batch(
      "CREATE TABLE t (x INTEGER NOT NULL); INSERT INTO t VALUES (1);"
      "INSERT INTO t VALUES (NULL); INSERT INTO t VALUES (3);");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), "NOT NULL constraint failed: t.x");
  EXPECT_TRUE(batch.error().is_constraint());
  auto count = c.prepare("SELECT count(*) FROM t");
  ASSERT_EQ(count->step(), true);
  EXPECT_EQ(count->column_int64(0), 1);
}

TEST(SqliteConnection, BindFailureIsReportedByStep) {
  Connection c = memory();
  auto st = c.prepare("SELECT ?");
  // The SQL has a single parameter, so index 2 is out of range. Bind calls return the statement
  // for chaining and cannot report this themselves, so the error waits for step().
  st->bind_int64(2, 1);
  auto r = st->step();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "column index out of range");
}

TEST(SqliteConnection, OpenFailureCarriesSqliteMessage) {
  const auto dir = fresh_dir("open_failure");
  // The path names an existing directory, which SQLite cannot open as a database file.
  auto c = Connection::open(dir.string());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "unable to open database file");
}

TEST(SqliteConnection, ForeignKeysAreEnforcedOnlyWhenAsked) {
  const char* schema =
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id));";
  for (bool enforce : {false, true}) {
    auto c = Connection::open(":memory:", OpenOptions{.enforce_foreign_keys = enforce});
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute_batch(schema));
    // The parent table is empty, so 42 refers to nothing: accepted when enforcement is off,
    // refused when it is on.
    auto r = c->execute_batch("INSERT INTO child VALUES (42)");
    EXPECT_EQ(r.has_value(), !enforce);
    if (!r) {
      EXPECT_EQ(r.error().message(), "FOREIGN KEY constraint failed");
    }
  }
}

TEST(SqliteConnection, BusyTimeoutWaitsForAnotherConnectionsWriteLock) {
  const auto path = (fresh_dir("busy") / "db.sqlite").string();
  auto holder = Connection::open(path);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->execute_batch("CREATE TABLE t (x INTEGER)"));

  // Opened with the default options, this connection gives up on a held lock; the next one keeps
  // trying for up to 10 seconds.
  auto impatient = Connection::open(path);
  auto patient = Connection::open(path, OpenOptions{.busy_timeout = 10s});
  ASSERT_TRUE(impatient && patient);

  // BEGIN IMMEDIATE takes the write lock at once, and the lock outlives this call because the
  // batch does not commit.
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
  auto refused = impatient->execute_batch("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "database is locked");
  EXPECT_TRUE(refused.error().is_busy());

  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    (void)holder->execute_batch("COMMIT");
  });
  // Waits until the other thread commits, about 100 ms from its start and well inside the 10
  // second limit.
  auto waited = patient->execute_batch("INSERT INTO t VALUES (3)");
  // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  release.join();
  ASSERT_TRUE(waited) << waited.error().message();
  auto count = patient->prepare("SELECT count(*) FROM t");
  ASSERT_EQ(count->step(), true);
  // The holder's 1 and the patient connection's 3; the refused 2 left no row.
  EXPECT_EQ(count->column_int64(0), 2);
}

TEST(SqliteConnection, ImmediateTransactionWaitsWhereADeferredOneCannot) {
  // A deferred transaction that reads first holds a read lock it cannot
  // upgrade while another connection writes: SQLite refuses at once.
  const auto path = (fresh_dir("immediate") / "db.sqlite").string();
  auto holder = Connection::open(path);
  ASSERT_TRUE(holder->execute_batch("CREATE TABLE t (x INTEGER)"));
  auto other = Connection::open(path, OpenOptions{.busy_timeout = 10s});
  ASSERT_TRUE(other);

  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
  {
    // The guard must go out of scope before the next attempt. It rolls back and gives up the read
    // lock; were this transaction still open, the later begin() would make a savepoint instead of
    // running BEGIN IMMEDIATE.
    auto tx = Transaction::begin(*other);
    ASSERT_TRUE(other->execute_batch("SELECT count(*) FROM t"));
    auto write = other->execute_batch("INSERT INTO t VALUES (2)");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message(), "database is locked");
  }
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    (void)holder->execute_batch("COMMIT");
  });
  // Asks for the write lock while holding no read lock, so the busy timeout applies and the call
  // waits for the holder's COMMIT.
  auto tx = Transaction::begin(*other, Transaction::Behavior::immediate);
  release.join();
  ASSERT_TRUE(tx) << tx.error().message();
  // The same read followed by a write now succeeds, since the write lock was already taken at
  // BEGIN.
  ASSERT_TRUE(other->execute_batch("SELECT count(*) FROM t; INSERT INTO t VALUES (2)"));
  ASSERT_TRUE(tx->commit());
}

TEST(SqliteConnection, CachedStatementsAreReusedResetAndKeptApartWhenNested) {
  Connection c = memory();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  const Statement* first_address = nullptr;
  {
    auto outer = c.prepare_cached("SELECT v FROM t WHERE v >= ? ORDER BY v");
    ASSERT_TRUE(outer) << outer.error().message();
    // Address of the statement itself, not of the handle, so that later borrows can be compared
    // with this one.
    first_address = &**outer;
    (*outer)->bind_int64(1, 2);
    ASSERT_EQ((*outer)->step(), true);  // left half-read on purpose
    // The same text while the first borrow is open: a separate statement.
    auto inner = c.prepare_cached("SELECT v FROM t WHERE v >= ? ORDER BY v");
    ASSERT_TRUE(inner);
    // Both handles are alive here, so different addresses prove there are two statements.
    EXPECT_NE(&**inner, first_address);
    (*inner)->bind_int64(1, 3);
    ASSERT_EQ((*inner)->step(), true);
    EXPECT_EQ((*inner)->column_int64(0), 3);
  }
  // The borrow ended: the kept statement comes back reset and unbound, and the
  // half-read SELECT no longer holds the read lock that would block a write.
  auto again = c.prepare_cached("SELECT v FROM t WHERE v >= ? ORDER BY v");
  ASSERT_TRUE(again);
  // The first statement stayed in the cache, while the inner one was destroyed with its handle.
  EXPECT_EQ(&**again, first_address);
  ASSERT_EQ((*again)->step(), false);  // NULL bound: no row compares
  ASSERT_TRUE(c.execute_batch("BEGIN; DELETE FROM t; COMMIT"));
  auto broken = c.prepare_cached("SELECT nope FROM t");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "no such column: nope");
}

}  // namespace
}  // namespace platform::sqlite
