/*
 * Runs migrations on fresh databases and checks what is applied, what is recorded and what
 * survives a failure. The runner gets a fixed list, compares it with the versions in the
 * bookkeeping table and returns those it applied in this run. The tests look at that result, at
 * the recorded versions and at the tables actually present, since these can differ.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/migration_runner.hpp"
#include "platform/sqlite/row_reader.hpp"

namespace platform::sqlite {
namespace {

// Listed out of order on purpose: the runner sorts by version.
const Migration kMigrations[] = {
    {"2024-02-01-000000_second", "CREATE TABLE b (x INTEGER);", "DROP TABLE b;"},
    {"2024-01-01-000000_first", "CREATE TABLE a (x INTEGER);", "DROP TABLE a;"},
    {"2024-03-01-000000_third", "CREATE TABLE c (x INTEGER); INSERT INTO c VALUES (1);", "DROP TABLE c;"},
};

// Copies entries of kMigrations, so it has to be defined after that array. The fourth migration is
// valid and is there to show that nothing runs after a failure.
const Migration kFailingThird[] = {
    kMigrations[1],
    kMigrations[0],
    // The first statement succeeds, the second fails: nothing of it may stay.
    {"2024-03-01-000000_third", "CREATE TABLE c (x INTEGER); INSERT INTO missing VALUES (1);", ""},
    {"2024-04-01-000000_fourth", "CREATE TABLE d (x INTEGER);", ""},
};

// Names of the tables in order, without those that start with two underscores, such as the
// bookkeeping table. An underscore is a wildcard in LIKE, hence the escapes: a plain '__%' would
// drop every name of two or more characters.
std::vector<std::string> tables(Connection& c) {
  auto st = c.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE '\\_\\_%' ESCAPE '\\' ORDER BY name");
  std::vector<std::string> names;
  while (st->step().value_or(false)) names.push_back(st->column_text(0));
  return names;
}

TEST(MigrationRunner, VersionIsTheDatePartWithoutHyphens) {
  // The date part 2024-11-29-101827 becomes 20241129101827. Underscores and words in the rest of
  // the name do not reach the version.
  EXPECT_EQ((Migration{"2024-11-29-101827_create_initial_tables", "", ""}.version()), "20241129101827");
  EXPECT_EQ((Migration{"2026-10-09-000002_add_x_and_y", "", ""}.version()), "20261009000002");
}

TEST(MigrationRunner, AppliesWhatIsPendingInVersionOrder) {
  struct Case {
    const char* name;
    const char* prepare;  // SQL run before the runner, after the bookkeeping table exists
    std::vector<std::string> applied;
    std::vector<std::string> recorded;
  };
  // Versions have a fixed width, so their text order is also their order in time.
  const std::vector<std::string> all = {"20240101000000", "20240201000000", "20240301000000"};
  // In the second case table "a" is made by hand, because its migration is marked as done and will
  // be skipped. In the third, a recorded version that matches no migration neither blocks the run
  // nor gets removed.
  const Case cases[] = {
      {"empty file", "", all, all},
      {"some recorded",
       "CREATE TABLE a (x INTEGER); INSERT INTO __corvabel_schema_migrations (version) VALUES "
       "('20240101000000');",
       {"20240201000000", "20240301000000"},
       all},
      {"unknown version recorded",
       "INSERT INTO __corvabel_schema_migrations (version) VALUES ('20990101000000');",
       all,
       {"20240101000000", "20240201000000", "20240301000000", "20990101000000"}},
  };
  MigrationRunner runner(kMigrations);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Connection::open(":memory:");
    ASSERT_TRUE(c);
    // Created here so that a case can record versions before the first run; the runner has to
    // accept a table that already exists. Tests that skip this step leave its creation to the
    // runner.
    ASSERT_TRUE(
        c->execute_batch("CREATE TABLE __corvabel_schema_migrations (version VARCHAR(50) PRIMARY KEY NOT NULL, "
                         "run_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)"));
    ASSERT_TRUE(c->execute_batch(tc.prepare));
    auto applied = runner.run_pending(*c);
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(*applied, tc.applied);
    EXPECT_EQ(runner.applied_versions(*c), tc.recorded);
    EXPECT_EQ(tables(*c), (std::vector<std::string>{"a", "b", "c"}));

    // Running again is a no-op.
    auto again = runner.run_pending(*c);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    // The third migration inserts one row, and the second run must not have added another.
    auto rows = c->prepare("SELECT count(*) FROM c");
    ASSERT_EQ(rows->step(), true);
    EXPECT_EQ(rows->column_int64(0), 1);
  }
}

TEST(MigrationRunner, RecordsRunOnInSqlitesTimestampForm) {
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(MigrationRunner(kMigrations).run_pending(*c));
  // GLOB must match the whole value, so a "T" separator, fractional seconds or a zone suffix would
  // not count. All three migrations have to match.
  auto st = c->prepare(
      "SELECT count(*) FROM __corvabel_schema_migrations WHERE run_on GLOB "
      "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'");
  ASSERT_EQ(st->step(), true);
  EXPECT_EQ(st->column_int64(0), 3);
}

TEST(MigrationRunner, FailingMigrationRollsBackAndStops) {
  auto c = Connection::open(":memory:");
  MigrationRunner runner(kFailingThird);
  auto r = runner.run_pending(*c);
  ASSERT_FALSE(r);
  // The outer message adds the migration's full name to SQLite's text, and cause() keeps the
  // original error.
  EXPECT_EQ(r.error().message(), "Failed to run 2024-03-01-000000_third with: no such table: missing");
  ASSERT_TRUE(r.error().cause());
  EXPECT_EQ(r.error().cause()->message(), "no such table: missing");
  // The two earlier migrations stay: a failure undoes only the migration it happened in.
  EXPECT_EQ(runner.applied_versions(*c), (std::vector<std::string>{"20240101000000", "20240201000000"}));
  // No "c", although its CREATE TABLE succeeded, because SQLite rolls back schema changes too; no
  // "d", because the run stopped.
  EXPECT_EQ(tables(*c), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(c->in_transaction());

  // The next run tries the failing migration again.
  auto again = runner.run_pending(*c);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), r.error().message());
}

TEST(MigrationRunner, FileThatIsNotADatabaseFailsWithSqlitesMessage) {
  const auto path = std::filesystem::path(testing::TempDir()) / "platform_sqlite_not_a_database";
  std::ofstream(path) << "this is not an SQLite database, only some text that is long enough to have a header......";
  auto c = Connection::open(path.string());
  // Opening succeeds since SQLite does not read the file's header until the first access, which
  // here comes from the runner.
  ASSERT_TRUE(c);
  auto r = MigrationRunner(kMigrations).run_pending(*c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file is not a database");
}

}  // namespace
}  // namespace platform::sqlite
