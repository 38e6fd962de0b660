/*
 * Runs the DuckDB wrapper against a real DuckDB and checks what comes back. Rows go in through SQL
 * or an appender and come out through a prepared statement's stream, read chunk by chunk until
 * next() succeeds without a chunk. Other tests check what is refused once the configuration is
 * locked or an access policy is set, how missing tables are asked about, and which limits take
 * effect. The order is open, connect, settings, lock, then ordinary statements, since a locked
 * configuration takes no more settings. Tests that touch the disk work in the fixture's folder
 * `dir_`.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/duckdb/appender.hpp"
#include "platform/duckdb/database.hpp"
#include "platform/duckdb/prepared_statement.hpp"

namespace fs = std::filesystem;
using namespace platform::duckdb;

namespace {

// Gives a test its own folder, named after the seed and the test, so that tests do not meet each
// other's database files.
class DuckDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("duckdb-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The same name can come up again in a later run. Leftovers of an interrupted run go first,
    // since an old t.duckdb would make CREATE TABLE fail.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Rows go in with `a` falling from 4999 to 0 and are read back sorted by `a`, so the order seen
// comes from the query and not from insertion. 5000 rows are more than DuckDB's usual vector of
// 2048, so the stream spans several chunks.
TEST_F(DuckDbTest, AppendsRowsAndStreamsThemBackInOrder) {
  auto db = Database::open(dir_ / "t.duckdb");
  ASSERT_TRUE(db) << db.error().message;
  auto con = db->connect();
  ASSERT_TRUE(con);
  ASSERT_TRUE(con->execute("CREATE TABLE t (a BIGINT, b VARCHAR, c BLOB, d DOUBLE, e BOOLEAN, f SMALLINT);"));
  {
    // The block ends the appender's life before the table is read.
    auto app = con->appender("t");
    ASSERT_TRUE(app) << app.error().message;
    for (int i = 0; i < 5000; ++i) {
      // Values are appended in the order of the table's columns, and end_row() closes the row
      // after the sixth.
      ASSERT_TRUE(app->append_int64(4999 - i));
      if (i % 7 == 0) {
        ASSERT_TRUE(app->append_null());
      } else {
        // DuckDB keeps strings of up to 12 bytes inside the string value and longer ones behind a
        // pointer. This text takes the second path, the two-byte blob below the first.
        ASSERT_TRUE(app->append_varchar("a longer text than twelve bytes " + std::to_string(i)));
      }
      // The length is given because the text starts with a zero byte, which would otherwise end it
      // at once.
      ASSERT_TRUE(app->append_blob(std::string("\0\xff", 2)));
      ASSERT_TRUE(app->append_double(i / 2.0));
      ASSERT_TRUE(app->append_bool(i % 2 == 0));
      ASSERT_TRUE(app->append_int16(static_cast<std::int16_t>(-i)));
      ASSERT_TRUE(app->end_row());
    }
    // Appended rows are buffered, so an error may surface only here; the explicit call lets the
    // test see it.
    ASSERT_TRUE(app->flush());
  }
  auto stmt = con->prepare("SELECT a, b, c, d, e, f FROM t ORDER BY a");
  ASSERT_TRUE(stmt) << stmt.error().message;
  auto reader = stmt->stream();
  ASSERT_TRUE(reader) << reader.error().message;
  // Counts rows over all chunks, while `r` starts again at 0 in each one.
  std::int64_t expected = 0;
  while (true) {
    auto chunk = reader->next();
    ASSERT_TRUE(chunk) << chunk.error().message;
    if (!*chunk) break;
    const auto& c = **chunk;
    ASSERT_EQ(c.column_count(), 6u);
    for (std::size_t r = 0; r < c.size(); ++r, ++expected) {
      // Undoes the reversal of the insert loop: the first row read, 0, was written with i = 4999,
      // and the last, 4999, with i = 0, whose text is null.
      const int i = static_cast<int>(4999 - expected);
      // The last argument is the width of the column's values in bytes: 8 for BIGINT and DOUBLE, 2
      // for SMALLINT.
      ASSERT_EQ(c.int_at(0, r, 8), expected);
      if (i % 7 == 0) {
        EXPECT_FALSE(c.is_valid(1, r));
      } else {
        EXPECT_EQ(c.bytes_at(1, r), "a longer text than twelve bytes " + std::to_string(i));
      }
      EXPECT_EQ(c.bytes_at(2, r), std::string_view("\0\xff", 2));
      EXPECT_EQ(c.float_at(3, r, 8), i / 2.0);
      EXPECT_EQ(c.bool_at(4, r), i % 2 == 0);
      EXPECT_EQ(c.int_at(5, r, 2), -i);
    }
  }
  // Without this count a stream that ended early, or gave no rows at all, would pass.
  EXPECT_EQ(expected, 5000);
}

TEST_F(DuckDbTest, RefusesExtensionsFilesAndConfigurationChangesOnceLocked) {
  { std::ofstream(dir_ / "outside.csv") << "a\n1\n"; }
  auto db = Database::open(dir_ / "t.duckdb");
  ASSERT_TRUE(db) << db.error().message;
  auto con = db->connect();
  ASSERT_TRUE(con);
  // Accepted here, before the lock; the same setting is among the refused statements below.
  ASSERT_TRUE(con->execute("SET memory_limit = '1GB';"));
  ASSERT_TRUE(con->lock_configuration());
  // The lock stops settings, not ordinary work on the database's own tables.
  ASSERT_TRUE(con->execute("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1);"));
  const std::string csv = (dir_ / "outside.csv").string();
  // outside.csv exists and t has a row, so these statements are not refused for want of a file or
  // a table.
  const std::vector<std::string> refused = {
      "INSTALL httpfs;",
      "LOAD httpfs;",
      "SELECT * FROM read_csv('" + csv + "');",
      "COPY t TO '" + (dir_ / "out.csv").string() + "';",
      "SET enable_external_access = true;",
      "SET memory_limit = '8GB';",
      "SET autoload_known_extensions = true;",
  };
  for (const auto& sql : refused) {
    auto r = con->execute(sql);
    EXPECT_FALSE(r) << sql;
  }
  // An error alone would not show that COPY stopped before creating its target.
  EXPECT_FALSE(fs::exists(dir_ / "out.csv"));
}

TEST_F(DuckDbTest, ErrorsCarryDuckDbsText) {
  auto db = Database::open(dir_ / "t.duckdb");
  ASSERT_TRUE(db);
  auto con = db->connect();
  ASSERT_TRUE(con);
  auto r = con->execute("SELECT * FROM missing_table");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("missing_table"), std::string::npos) << r.error().message;
  // A syntax error comes out of prepare(), before anything is executed.
  EXPECT_FALSE(con->prepare("SELEC 1"));
  // A missing table is reported when the appender is made, not at the first value.
  EXPECT_FALSE(con->appender("missing_table"));
  // Opening creates a database file but not the folders above it.
  EXPECT_FALSE(Database::open(dir_ / "no" / "such" / "dir" / "t.duckdb"));
}

}  // namespace

namespace {

// Beyond its memory limit DuckDB spills beside the database file, which the
// locked-down options must still allow.
TEST_F(DuckDbTest, SpillsBesideTheDatabaseFileUnderItsMemoryLimit) {
  auto db = Database::open(dir_ / "t.duckdb");
  ASSERT_TRUE(db);
  auto con = db->connect();
  ASSERT_TRUE(con);
  // Has to come before the lock, which refuses further settings.
  ASSERT_TRUE(con->execute("SET memory_limit = '64MB'; SET threads = 2;"));
  ASSERT_TRUE(con->lock_configuration());
  // `s` is two MD5 digests in hex, 64 characters, so 800000 rows hold 51.2 MB of text before `i`
  // and the string headers are counted. Sorting them cannot stay within 64 MB.
  ASSERT_TRUE(
      con->execute("CREATE TABLE t AS SELECT i, md5(i::VARCHAR) || md5((i * 7)::VARCHAR) AS s "
                   "FROM range(800000) r(i);"));
  auto stmt = con->prepare("SELECT i, s FROM t ORDER BY s");
  ASSERT_TRUE(stmt) << stmt.error().message;
  auto reader = stmt->stream();
  ASSERT_TRUE(reader) << reader.error().message;
  std::size_t rows = 0;
  bool spilled = false;
  std::string last;
  while (true) {
    auto chunk = reader->next();
    ASSERT_TRUE(chunk) << chunk.error().message;
    if (!*chunk) break;
    // Looked at while the stream is still open, since DuckDB may remove its temporary files once
    // the query is done. The folder must hold something, as an empty one would not prove a spill,
    // and one sighting is enough.
    if (!spilled && fs::exists(dir_ / "t.duckdb.tmp") && !fs::is_empty(dir_ / "t.duckdb.tmp")) spilled = true;
    for (std::size_t r = 0; r < (*chunk)->size(); ++r) {
      const std::string s((*chunk)->bytes_at(1, r));
      // `last` keeps its own copy of the text, so the order is also checked from the end of one
      // chunk to the start of the next. It starts empty, which sorts before any digest.
      ASSERT_LE(last, s);
      last = s;
    }
    rows += (*chunk)->size();
  }
  EXPECT_EQ(rows, 800000u);
  EXPECT_TRUE(spilled);
}

}  // namespace

namespace {

// Runs a query and reads the first column of its first row as an 8-byte integer, the width of
// count(*). The query must give at least one row. Failures come back as -1, which no count can
// equal, so the caller's comparison fails.
std::int64_t count_of(Connection& con, const std::string& sql) {
  auto stmt = con.prepare(sql);
  if (!stmt) return -1;
  auto reader = stmt->stream();
  if (!reader) return -1;
  auto chunk = reader->next();
  if (!chunk || !*chunk) return -1;
  return (*chunk)->int_at(0, 0, 8);
}

TEST(StringLiteral, DoublesSingleQuotesOnly) {
  EXPECT_EQ(string_literal(""), "''");
  // The backslash stays as it is, because it has no special meaning in a plain SQL string.
  EXPECT_EQ(string_literal("/home/o'brien/a\\b"), "'/home/o''brien/a\\b'");
  // Two quotes are doubled to four, and the enclosing pair makes six.
  EXPECT_EQ(string_literal("''"), "''''''");
}

TEST(QuotedIdentifier, DoublesDoubleQuotesOnly) {
  // An identifier is quoted even where it would not need it, and keeps its upper and lower case.
  EXPECT_EQ(quoted_identifier("Name_1"), R"("Name_1")");
  EXPECT_EQ(quoted_identifier(R"(a "b" 'c')"), R"("a ""b"" 'c'")");
}

// An in-memory database reaches only the folders of its policy, whatever a
// statement asks, and hive-partitioned views over them still resolve.
TEST_F(DuckDbTest, InMemoryPolicyAllowsOnlyItsFolders) {
  fs::create_directories(dir_ / "in");
  // The quote in the folder name tests escaping in the policy as well as in the statements. The
  // inner folder is named the way hive partitions are, as column=value.
  fs::create_directories(dir_ / "o'ut" / "snapshot_id=a");
  // "inner" begins with the name of the allowed folder "in", so a check that compared bare
  // prefixes would let it through.
  fs::create_directories(dir_ / "inner");
  { std::ofstream(dir_ / "in" / "a.csv") << "a,b\n1,x\n2,y\n"; }
  { std::ofstream(dir_ / "inner" / "b.csv") << "a\n1\n"; }
  auto db = Database::open_in_memory(AccessPolicy{{dir_ / "in", dir_ / "o'ut"}, {}, {}});
  ASSERT_TRUE(db) << db.error().message;
  auto con = db->connect();
  ASSERT_TRUE(con);
  const std::string in = string_literal((dir_ / "in" / "a.csv").string());
  const std::string out = string_literal((dir_ / "o'ut" / "snapshot_id=a" / "part-0.parquet").string());
  // Reads from one allowed folder and writes to the other, in a single statement.
  auto copy = con->prepare("COPY (SELECT * FROM read_csv_auto(" + in + ")) TO " + out + " (FORMAT PARQUET)");
  ASSERT_TRUE(copy) << copy.error().message;
  ASSERT_TRUE(copy->execute());
  // The first star matches the partition folder, from whose name the view gets its column
  // snapshot_id; a.csv has no such column.
  const std::string pattern = string_literal((dir_ / "o'ut" / "*" / "*.parquet").string());
  ASSERT_TRUE(con->execute("CREATE TEMP VIEW history AS SELECT * FROM read_parquet(" + pattern +
                           ", hive_partitioning = true);"));
  // a.csv has two rows under its header, and both lie in partition 'a'.
  EXPECT_EQ(count_of(*con, "SELECT count(*) FROM history WHERE snapshot_id = 'a'"), 2);

  // Covers a sibling folder, the same folder reached through "..", the parent of the allowed
  // folders, a system file, extensions, and attempts to widen the policy itself.
  const std::vector<std::string> refused = {
      "SELECT * FROM read_csv_auto(" + string_literal((dir_ / "inner" / "b.csv").string()) + ")",
      "SELECT * FROM read_csv_auto(" + string_literal((dir_ / "in" / ".." / "inner" / "b.csv").string()) + ")",
      "COPY (SELECT 1) TO " + string_literal((dir_ / "x.csv").string()),
      "SELECT * FROM read_text('/etc/hostname')",
      "INSTALL httpfs",
      "LOAD httpfs",
      "SET enable_external_access = true",
      "SET allowed_directories = ['/']",
  };
  for (const auto& sql : refused) EXPECT_FALSE(con->execute(sql)) << sql;
  // A second connection is held to the same policy.
  auto other = db->connect();
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->execute("SET enable_external_access = true"));
  // The refused COPY must not leave an empty file behind either.
  EXPECT_FALSE(fs::exists(dir_ / "x.csv"));
}

// Spill files go where the policy says, or nowhere: never into ".tmp" in the
// working directory, DuckDB's own default.
// The tables a statement reads that the database lacks, as DuckDB's binder
// meets them (never a column, a text or a common table expression of that
// name), read from a table macro once one is named in their place.
TEST_F(DuckDbTest, AsksAboutTheMissingTablesAStatementReads) {
  auto db = Database::open_in_memory(AccessPolicy{});
  ASSERT_TRUE(db);
  // The callback fills `seen` with the names it is asked about and gives one of three answers: a
  // table macro with its arguments to read instead, an error text of its own, or nothing, which
  // leaves the table missing.
  std::vector<std::string> seen;
  bool made = false;
  db->on_missing_table([&](std::string_view name) -> std::expected<std::optional<Database::TableInstead>, std::string> {
    seen.emplace_back(name);
    if (made) return Database::TableInstead{"rows_of_history", {{"a", "it's"}, {"b"}}};
    if (name == "wanted") return std::unexpected(std::string("wanted is made on demand"));
    return std::nullopt;
  });
  auto con = db->connect();
  ASSERT_TRUE(con);
  ASSERT_TRUE(con->execute("CREATE TEMP VIEW snapshot AS SELECT 1 AS \"statusHistory\""));
  // Each statement is paired with the names the callback should be asked about. Names arrive in
  // the case they were written in, and a table inside the text given to query() counts too.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"SELECT \"statusHistory\", 'history' FROM snapshot", {}},
      {"WITH history AS (SELECT 1) SELECT * FROM history", {}},
      {"SELECT * FROM HISTORY h JOIN snapshot ON true", {"HISTORY"}},
      {"SELECT * FROM snapshot WHERE EXISTS (SELECT 1 FROM \"History\")", {"History"}},
      {"SELECT * FROM query('SELECT * FROM history')", {"history"}},
  };
  for (const auto& [sql, expected] : cases) {
    seen.clear();
    // While `made` is false no table is put in place of a missing one, so preparing succeeds
    // exactly when nothing was missing.
    EXPECT_EQ(con->prepare(sql).has_value(), expected.empty()) << sql;
    EXPECT_EQ(seen, expected) << sql;
  }
  auto refused = con->prepare("SELECT * FROM snapshot, wanted");
  ASSERT_FALSE(refused);
  // The callback's own text must reach the caller through the error of prepare().
  EXPECT_NE(refused.error().message.find("wanted is made on demand"), std::string::npos) << refused.error().message;
  // The macro gives one row per element of its first list, and in `n` the length of its second.
  ASSERT_TRUE(con->execute(
      "CREATE TEMP MACRO rows_of_history(first, second) AS TABLE SELECT unnest(first) AS x, len(second) AS n"));
  // Set once the macro exists, because from here on the callback answers with its name.
  made = true;
  // Both reads of history become the macro's rows 'a' and 'it's'. The filter keeps one row of `h`,
  // where `n` is 1 as the second list has one element, and joined with the two unfiltered rows
  // that gives 2. The apostrophe shows that arguments survive quoting.
  EXPECT_EQ(count_of(*con, "SELECT count(*) FROM history h, history WHERE h.x = 'it''s' AND h.n = 1"), 2);
}

TEST_F(DuckDbTest, InMemorySpillFolderIsThePolicysOrNone) {
  // Opens a database under the policy and asks DuckDB for the setting in force. The checks are
  // EXPECT because ASSERT returns without a value, which a function with a result cannot do.
  auto setting = [](const AccessPolicy& policy) {
    auto db = Database::open_in_memory(policy);
    EXPECT_TRUE(db);
    auto con = db->connect();
    EXPECT_TRUE(con);
    auto statement = con->prepare("SELECT current_setting('temp_directory')");
    EXPECT_TRUE(statement);
    auto reader = statement->stream();
    EXPECT_TRUE(reader);
    auto chunk = reader->next();
    EXPECT_TRUE(chunk && *chunk);
    return (*chunk)->cell(0, 0).text;
  };
  // The spill folder does not exist yet; naming it in the policy is enough for the setting.
  EXPECT_EQ(setting(AccessPolicy{{dir_}, {}, dir_ / "spill"}), (dir_ / "spill").string());
  EXPECT_EQ(setting(AccessPolicy{{dir_}, {}, {}}), "");
}

TEST_F(DuckDbTest, InMemoryMemoryLimitIsTheOneGiven) {
  auto limit = [](std::string_view memory_limit) {
    auto db = Database::open_in_memory(AccessPolicy{{}, {}, {}}, memory_limit);
    EXPECT_TRUE(db);
    auto con = db->connect();
    EXPECT_TRUE(con);
    return count_of(*con, "SELECT current_setting('memory_limit') = '953.6 MiB'");
  };
  // 1GB is decimal, 1000000000 bytes, and divided by 1048576 that is 953.67, which DuckDB shows
  // cut to 953.6 MiB.
  EXPECT_EQ(limit("1GB"), 1);
  EXPECT_EQ(limit(""), 0);
}

// The columns whose values DuckDB's Arrow form does not carry as they are,
// at the top of a result and inside containers.
TEST_F(DuckDbTest, TellsTheColumnsArrowDoesNotCarryExactly) {
  auto db = Database::open_in_memory(AccessPolicy{{}, {}, {}});
  ASSERT_TRUE(db);
  auto con = db->connect();
  ASSERT_TRUE(con);
  // Each expression is paired with whether its column is inexact. An interval counts as inexact at
  // the top of a result but not inside a list, while the other inexact types count at any depth
  // tried here: list, nested struct, map key and union member.
  const std::pair<std::string, bool> cases[] = {
      {"1.5::DOUBLE", false},
      {"DATE '2024-01-01'", false},
      {"TIMESTAMPTZ '2024-01-01 00:00:00+00'", false},
      {"'12:00:00+05:30'::TIMETZ", true},
      {"'12:00:00'::TIME_NS", true},
      {"1::BIGNUM", true},
      {"'101'::BIT", true},
      {"INTERVAL 1 DAY", true},
      {"[INTERVAL 1 DAY]", false},
      {"['12:00:00+05:30'::TIMETZ]", true},
      {"{'a': {'b': '1'::BIT}}", true},
      {"MAP {1::BIGNUM: 'x'}", true},
      {"union_value(t := '12:00:00'::TIME_NS)", true},
  };
  for (const auto& [expression, inexact] : cases) {
    // The plain integer in front shows that the answer is given per column and in column order.
    auto statement = con->prepare("SELECT 1 AS n, " + expression + " AS v");
    ASSERT_TRUE(statement) << expression << ": " << statement.error().message;
    EXPECT_EQ(statement->columns_inexact_in_arrow(), (std::vector<bool>{false, inexact})) << expression;
  }
}

// Memory, spill space and threads held to what the caller sized them to.
TEST_F(DuckDbTest, InMemoryResourceLimitsAreTheOnesGiven) {
  auto settings = [this](const ResourceLimits& limits) -> std::string {
    auto db = Database::open_in_memory(AccessPolicy{{}, {}, dir_ / "spill"}, limits);
    EXPECT_TRUE(db) << db.error().message;
    auto con = db->connect();
    EXPECT_TRUE(con);
    auto statement = con->prepare(
        "SELECT current_setting('memory_limit') || ' ' || current_setting('max_temp_directory_size') || ' ' || "
        "current_setting('threads')");
    EXPECT_TRUE(statement);
    auto reader = statement->stream();
    EXPECT_TRUE(reader);
    auto chunk = reader->next();
    EXPECT_TRUE(chunk && *chunk);
    return (*chunk)->cell(0, 0).text;
  };
  // The limits are given in decimal units and shown in binary ones: 2GB is 2000000000 / 1073741824
  // = 1.86, cut to 1.8 GiB.
  EXPECT_EQ(settings(ResourceLimits{"1GB", "2GB", 2}), "953.6 MiB 1.8 GiB 2");
}

// Whole chunks through one reused AppendChunk: every type, nulls in the
// first chunk only (so a row left null by the last use would show), a
// short last chunk.
TEST_F(DuckDbTest, AppendsWholeChunksAndReusesTheChunk) {
  auto db = Database::open_in_memory(AccessPolicy{{}, {}, {}});
  ASSERT_TRUE(db) << db.error().message;
  auto con = db->connect();
  ASSERT_TRUE(con);
  ASSERT_TRUE(
      con->execute("CREATE TABLE t (a BIGINT, b VARCHAR, c BLOB, d DOUBLE, e BOOLEAN, f SMALLINT, "
                   "g INTEGER, h FLOAT);"));
  const std::size_t capacity = AppendChunk::capacity();
  // Two full chunks and a rest of three rows. With a capacity of 2048 that is 4099 rows, appended
  // from 0, 2048 and 4096.
  const std::size_t total = 2 * capacity + 3;
  {
    auto app = con->appender("t");
    ASSERT_TRUE(app) << app.error().message;
    // Made once and filled again in each round; append() takes the rows before the next round
    // overwrites them.
    auto chunk = app->chunk();
    ASSERT_TRUE(chunk) << chunk.error().message;
    for (std::size_t start = 0; start < total; start += capacity) {
      const std::size_t rows = std::min(capacity, total - start);
      for (std::size_t r = 0; r < rows; ++r) {
        const auto i = static_cast<int>(start + r);
        // Column 0 is set in all rows, null ones included, as the read below sorts by it.
        chunk->set_int64(0, r, i);
        if (start == 0 && r % 5 == 0) {
          for (std::size_t c = 1; c < 8; ++c) chunk->set_null(c, r);
          continue;
        }
        chunk->set_bytes(1, r, "a longer text than twelve bytes " + std::to_string(i));
        chunk->set_bytes(2, r, std::string("\0\xff", 2));
        chunk->set_double(3, r, i / 2.0);
        chunk->set_bool(4, r, i % 2 == 0);
        // The remainder keeps the value within SMALLINT, whatever the capacity is.
        chunk->set_int16(5, r, static_cast<std::int16_t>(-(i % 30000)));
        chunk->set_int32(6, r, -i);
        // Quarters and halves of such small integers are exact in binary, so the read below can
        // compare them for equality.
        chunk->set_float(7, r, static_cast<float>(i) / 4.0f);
      }
      // `rows` limits what is taken, so in the last round the old values beyond the third row stay
      // out of the table.
      ASSERT_TRUE(app->append(*chunk, rows));
    }
    ASSERT_TRUE(app->flush());
  }
  auto stmt = con->prepare("SELECT a, b, c, d, e, f, g, h FROM t ORDER BY a");
  ASSERT_TRUE(stmt) << stmt.error().message;
  auto reader = stmt->stream();
  ASSERT_TRUE(reader) << reader.error().message;
  std::size_t seen = 0;
  while (true) {
    auto chunk = reader->next();
    ASSERT_TRUE(chunk) << chunk.error().message;
    if (!*chunk) break;
    const auto& c = **chunk;
    for (std::size_t r = 0; r < c.size(); ++r, ++seen) {
      const auto i = static_cast<int>(seen);
      ASSERT_EQ(c.int_at(0, r, 8), i);
      // The same rows that were left null when writing: every fifth one of the first chunk.
      if (seen < capacity && seen % 5 == 0) {
        for (std::size_t col = 1; col < 8; ++col) EXPECT_FALSE(c.is_valid(col, r)) << seen;
        continue;
      }
      // The first row of the second chunk reuses a slot that was null in the first, so a null mark
      // left over would fail here.
      for (std::size_t col = 1; col < 8; ++col) ASSERT_TRUE(c.is_valid(col, r)) << seen;
      EXPECT_EQ(c.bytes_at(1, r), "a longer text than twelve bytes " + std::to_string(i));
      EXPECT_EQ(c.bytes_at(2, r), std::string_view("\0\xff", 2));
      EXPECT_EQ(c.float_at(3, r, 8), i / 2.0);
      EXPECT_EQ(c.bool_at(4, r), i % 2 == 0);
      EXPECT_EQ(c.int_at(5, r, 2), -(i % 30000));
      EXPECT_EQ(c.int_at(6, r, 4), -i);
      EXPECT_EQ(c.float_at(7, r, 4), static_cast<float>(i) / 4.0f);
    }
  }
  EXPECT_EQ(seen, total);
}

// Text that is not UTF-8 is refused whether it comes a value or a chunk at a time.
TEST_F(DuckDbTest, AppendRefusesTextThatIsNotUtf8) {
  auto db = Database::open_in_memory(AccessPolicy{{}, {}, {}});
  ASSERT_TRUE(db);
  auto con = db->connect();
  ASSERT_TRUE(con);
  ASSERT_TRUE(con->execute("CREATE TABLE t (b VARCHAR);"));
  // The bytes ff and fe occur nowhere in valid UTF-8.
  const std::string bad = "ab\xff\xfe";
  {
    auto app = con->appender("t");
    ASSERT_TRUE(app);
    // The value is taken without complaint, and the refusal comes at flush().
    ASSERT_TRUE(app->append_varchar(bad));
    ASSERT_TRUE(app->end_row());
    auto flushed = app->flush();
    ASSERT_FALSE(flushed);
    EXPECT_NE(flushed.error().message.find("Invalid unicode"), std::string::npos) << flushed.error().message;
  }
  {
    auto app = con->appender("t");
    ASSERT_TRUE(app);
    auto chunk = app->chunk();
    ASSERT_TRUE(chunk);
    chunk->set_bytes(0, 0, bad);
    auto appended = app->append(*chunk, 1);
    // A whole chunk may be refused by append() or by flush(); `flushed` holds whichever error came
    // first.
    auto flushed = appended ? app->flush() : appended;
    ASSERT_FALSE(flushed);
    EXPECT_NE(flushed.error().message.find("Invalid unicode"), std::string::npos) << flushed.error().message;
  }
  // Checked after both appenders are gone, so nothing they buffered was written late. A result of
  // 0, not -1, also shows that the query ran.
  EXPECT_EQ(count_of(*con, "SELECT count(*) FROM t"), 0);
}

}  // namespace
