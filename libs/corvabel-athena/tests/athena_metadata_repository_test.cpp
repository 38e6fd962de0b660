// The repository against a real store file with every migration applied and
// the store's own connection settings (foreign keys enforced).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <corvabel/local_store/migrations.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/sqlite/connection.hpp>
#include <platform/sqlite/migration_runner.hpp>

#include "corvabel/athena/athena_metadata_repository.hpp"

namespace corvabel::athena {
namespace {

namespace fs = std::filesystem;

// The builders and scopes below share this profile, account and region, so their records and ids
// agree.
constexpr std::string_view kProfile = "dev";
constexpr std::string_view kAccount = "111122223333";
constexpr std::string_view kRegion = "us-east-1";
// kT1 is the earlier. In this form the order of the texts is also the order of the times.
constexpr std::string_view kT1 = "2026-03-01T10:00:00Z";
constexpr std::string_view kT2 = "2026-03-02T10:00:00Z";

// The id is computed from the same parts as the fields, so a record built twice has the same id
// and meets its stored row.
AthenaCatalog catalog(std::string_view name, std::string_view at, std::optional<std::string> type = "GLUE") {
  AthenaCatalog c;
  c.id = athena_catalog_id(kProfile, kAccount, kRegion, name);
  c.profile = kProfile;
  c.account_id = kAccount;
  c.region = kRegion;
  c.name = name;
  c.type = std::move(type);
  c.discovered_at = at;
  return c;
}

// catalog_id is computed, not looked up. The record can be stored once a catalog of that name is
// in the store; a name that is not there breaks the foreign key, which a test below uses on
// purpose.
AthenaDatabase database(std::string_view catalog_name, std::string_view name, std::string_view at,
                        std::optional<std::string> description = std::nullopt) {
  AthenaDatabase d;
  d.id = athena_database_id(kProfile, kAccount, kRegion, catalog_name, name);
  d.catalog_id = athena_catalog_id(kProfile, kAccount, kRegion, catalog_name);
  d.profile = kProfile;
  d.account_id = kAccount;
  d.region = kRegion;
  d.catalog_name = catalog_name;
  d.name = name;
  d.description = std::move(description);
  d.discovered_at = at;
  return d;
}

// The link to the database is computed in the same way. The default is a single bigint column;
// pass {} for a table without columns.
AthenaTable table(std::string_view catalog_name, std::string_view database_name, std::string_view name,
                  std::string_view at, std::vector<AthenaColumn> columns = {{"id", "bigint", std::nullopt}}) {
  AthenaTable t;
  t.id = athena_table_id(kProfile, kAccount, kRegion, catalog_name, database_name, name);
  t.database_id = athena_database_id(kProfile, kAccount, kRegion, catalog_name, database_name);
  t.profile = kProfile;
  t.account_id = kAccount;
  t.region = kRegion;
  t.catalog_name = catalog_name;
  t.database_name = database_name;
  t.name = name;
  t.columns = std::move(columns);
  t.discovered_at = at;
  return t;
}

// The region can be chosen here, so that a test can place a workgroup outside kRegionScope.
AthenaWorkgroup workgroup(std::string_view name, std::string_view at,
                          std::optional<std::string> description = std::nullopt, std::string_view region = kRegion) {
  AthenaWorkgroup w;
  w.id = athena_workgroup_id(kProfile, kAccount, region, name);
  w.profile = kProfile;
  w.account_id = kAccount;
  w.region = region;
  w.name = name;
  w.state = "ENABLED";
  w.description = std::move(description);
  w.has_output_location = true;
  w.is_query_ready = true;
  w.discovered_at = at;
  return w;
}

// A scope names the part of the store that one listing covers. Rows inside it that the listing
// leaves out may be marked stale; rows outside it are left alone.
const AthenaCatalogScope kRegionScope{std::string(kProfile), std::string(kAccount), std::string(kRegion)};
AthenaDatabaseScope database_scope(std::string_view c) {
  return {std::string(kProfile), std::string(kAccount), std::string(kRegion), std::string(c)};
}
AthenaTableScope table_scope(std::string_view c, std::string_view d) {
  return {std::string(kProfile), std::string(kAccount), std::string(kRegion), std::string(c), std::string(d)};
}

// The maps are keyed by id, so the names come in id order; sorting lets a test compare them with a
// fixed list.
template <class Map>
std::vector<std::string> names_of(const Map& map) {
  std::vector<std::string> out;
  for (const auto& [id, record] : map) out.push_back(record.name);
  std::sort(out.begin(), out.end());
  return out;
}

// Gives a test an empty, migrated database file and helpers to read it raw. The raw reads matter,
// since the load calls leave out stale rows and turn stored JSON into records.
class AthenaRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / "corvabel_athena_repository";
    // The folder name is fixed, so what an earlier test left is cleared first. For the same
    // reason, tests of this fixture must not run at the same time.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto connection =
        platform::sqlite::Connection::open((dir_ / "corvabel.db").string(), local_store::store_open_options());
    // A failed ASSERT in SetUp makes gtest skip the test body, so the tests can rely on an open
    // database.
    ASSERT_TRUE(connection) << connection.error().message();
    db = std::move(*connection);
    // Commits do not wait for the disk. This saves time, and the tests need no protection against
    // a power cut.
    ASSERT_TRUE(db.execute_batch("PRAGMA synchronous = OFF"));
    auto applied = platform::sqlite::MigrationRunner(local_store::store_migrations()).run_pending(db);
    ASSERT_TRUE(applied) << applied.error().message();
  }

  // Makes another repository over the same connection at each call, so data passes from one to the
  // next through the database.
  AthenaMetadataRepository repo() { return AthenaMetadataRepository(db); }

  // Every row of a table, ordered by id, columns as text joined by "|".
  std::vector<std::string> dump(std::string_view table_name) {
    auto statement = db.prepare("SELECT * FROM " + std::string(table_name) + " ORDER BY id");
    EXPECT_TRUE(statement);
    std::vector<std::string> out;
    while (statement->step().value_or(false)) {
      std::string line;
      for (int i = 0; i < statement->column_count(); ++i) {
        if (i > 0) line += "|";
        // NULL is spelled out, so that a dump shows it apart from an empty text.
        line += statement->column_type(i) == platform::sqlite::ValueType::null ? "NULL" : statement->column_text(i);
      }
      out.push_back(line);
    }
    return out;
  }

  // For queries that give at least one row: returns the first column of the first row as text.
  std::string one(std::string_view sql) {
    auto statement = db.prepare(sql);
    EXPECT_TRUE(statement) << statement.error().message();
    EXPECT_EQ(statement->step(), true);
    return statement->column_type(0) == platform::sqlite::ValueType::null ? "NULL" : statement->column_text(0);
  }

  // One whole discovery of the region: catalogue, database and table scopes.
  void discover(std::string_view id, std::string_view at, const std::vector<AthenaCatalog>& catalogs,
                const std::vector<AthenaDatabase>& databases, const std::vector<AthenaTable>& tables) {
    // Parents go first, because a database row needs its catalog and a table row its database. The
    // lower scopes are fixed, so databases must belong to cat and tables to cat and db.
    auto r = repo();
    // A failing ASSERT leaves this helper but not the calling test, which goes on and reports its
    // own failures as well.
    ASSERT_TRUE(r.upsert_catalog_scope_at(kRegionScope, catalogs, id, at));
    ASSERT_TRUE(r.upsert_database_scope_at(database_scope("cat"), databases, id, at));
    ASSERT_TRUE(r.upsert_table_scope_at(table_scope("cat", "db"), tables, id, at));
  }

  fs::path dir_;
  platform::sqlite::Connection db;
};

// An unknown table id is a successful lookup with an empty answer, not an error.
TEST_F(AthenaRepositoryTest, EmptyStoreHasNothingActive) {
  auto r = repo();
  EXPECT_TRUE(r.load_active_catalogs()->empty());
  EXPECT_TRUE(r.load_active_databases()->empty());
  EXPECT_TRUE(r.load_active_tables()->empty());
  EXPECT_TRUE(r.load_active_workgroups()->empty());
  EXPECT_EQ(r.get_active_table_by_id("athena-table-x").value(), std::nullopt);
}

// One store is taken through a series of discoveries. Each step builds on the rows left by the one
// before, so the steps cannot be reordered.
TEST_F(AthenaRepositoryTest, DiscoveriesAtTwoTimes) {
  // A newer discovery (t2) lands first; an older one (t1) that finishes later
  // must neither overwrite nor mark what the newer one stored.
  discover("d2", kT2, {catalog("cat", kT2)}, {database("cat", "db", kT2, "new")},
           {table("cat", "db", "orders", kT2), table("cat", "db", "items", kT2)});
  // Whole rows are kept, so that a changed flag, time or discovery id shows up even where the load
  // calls would hide it.
  const auto catalogs_before = dump("athena_catalog");
  const auto databases_before = dump("athena_database");
  const auto tables_before = dump("athena_table");
  // The older run differs on purpose: another catalog type, another description, no columns, and
  // no items table. If one of these came through, or items turned stale, a dump would differ.
  discover("d1", kT1, {catalog("cat", kT1, "HIVE")}, {database("cat", "db", kT1, "old")},
           {table("cat", "db", "orders", kT1, {})});
  EXPECT_EQ(dump("athena_catalog"), catalogs_before);
  EXPECT_EQ(dump("athena_database"), databases_before);
  EXPECT_EQ(dump("athena_table"), tables_before);

  auto r = repo();
  EXPECT_EQ(names_of(*r.load_active_tables()), (std::vector<std::string>{"items", "orders"}));

  // The same discovery again at once changes nothing.
  discover("d2", kT2, {catalog("cat", kT2)}, {database("cat", "db", kT2, "new")},
           {table("cat", "db", "orders", kT2), table("cat", "db", "items", kT2)});
  EXPECT_EQ(dump("athena_catalog"), catalogs_before);
  EXPECT_EQ(dump("athena_database"), databases_before);
  EXPECT_EQ(dump("athena_table"), tables_before);

  // A later discovery that lists no tables marks them stale, values kept.
  const std::string t3 = "2026-03-03T10:00:00Z";
  // The database is listed again and just the table list is empty, so the tables go stale while db
  // stays active.
  discover("d3", t3, {catalog("cat", t3)}, {database("cat", "db", t3)}, {});
  EXPECT_TRUE(r.load_active_tables()->empty());
  // Each row reads flag, discovery id, time. Both give 1, d2 and kT2: marking a row stale keeps
  // the discovery and time that last saw it.
  EXPECT_EQ(one("SELECT group_concat(is_stale || last_seen_discovery_id || discovered_at) FROM athena_table"),
            std::string("1d2") + std::string(kT2) + ",1d2" + std::string(kT2));
  EXPECT_EQ(names_of(*r.load_active_databases()), std::vector<std::string>{"db"});

  // An empty catalogue list makes the catalogue, its databases and tables stale.
  const std::string t4 = "2026-03-04T10:00:00Z";
  // Nothing is sent for the database scope, so the flag found on the database row below comes from
  // the catalog call itself.
  ASSERT_TRUE(r.upsert_catalog_scope_at(kRegionScope, {}, "d4", t4));
  EXPECT_TRUE(r.load_active_catalogs()->empty());
  EXPECT_TRUE(r.load_active_databases()->empty());
  EXPECT_EQ(one("SELECT count(*) FROM athena_catalog WHERE is_stale = 1"), "1");
  EXPECT_EQ(one("SELECT count(*) FROM athena_database WHERE is_stale = 1"), "1");

  // A stale table listed again comes back with the new values.
  const std::string t5 = "2026-03-05T10:00:00Z";
  // items is not listed again, so it stays stale and one table is active.
  discover("d5", t5, {catalog("cat", t5)}, {database("cat", "db", t5)},
           {table("cat", "db", "orders", t5, {{"amount", "decimal(10,2)", "in cents"}})});
  auto tables = r.load_active_tables();
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->size(), 1u);
  const auto& orders = tables->begin()->second;
  EXPECT_EQ(orders.name, "orders");
  EXPECT_EQ(orders.discovered_at, t5);
  EXPECT_EQ(orders.columns, (std::vector<AthenaColumn>{{"amount", "decimal(10,2)", "in cents"}}));
  // The lookup by id and the load of all tables must give the same record.
  EXPECT_EQ(r.get_active_table_by_id(orders.id).value(), orders);
}

// A scope call is all or nothing: records written before the failing one have to disappear with
// it.
TEST_F(AthenaRepositoryTest, AFailingRecordRollsTheWholeCallBack) {
  discover("d1", kT1, {catalog("cat", kT1)}, {database("cat", "db", kT1)}, {table("cat", "db", "orders", kT1)});
  const auto databases_before = dump("athena_database");
  const auto tables_before = dump("athena_table");
  auto r = repo();
  // The third database names a catalogue that is not stored.
  auto failed = r.upsert_database_scope_at(
      database_scope("cat"),
      std::vector{database("cat", "a", kT2), database("cat", "b", kT2), database("nope", "c", kT2)}, "d2", kT2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Database error: FOREIGN KEY constraint failed");
  // a and b came before the failing record and db was not in the list. Without the rollback the
  // first two would be here, and db could have turned stale.
  EXPECT_EQ(dump("athena_database"), databases_before);
  EXPECT_EQ(dump("athena_table"), tables_before);
  // A transaction left open would make the next BEGIN on this connection fail.
  EXPECT_FALSE(db.in_transaction());

  // A record whose JSON cannot be written stops the call before any statement.
  AthenaTable bad = table("cat", "db", "bad", kT2);
  // The byte 0xc3 opens a two-byte sequence that is not completed, so the text is not UTF-8. The
  // good table x stands before this one in the list and must not be stored either.
  bad.parameters = AthenaParameters{{"k", "\xc3"}};
  auto refused =
      r.upsert_table_scope_at(table_scope("cat", "db"), std::vector{table("cat", "db", "x", kT2), bad}, "d2", kT2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AthenaMetadataError::Kind::json);
  EXPECT_EQ(dump("athena_table"), tables_before);
}

// A reader can keep the revision next to what it loaded and compare later: the same number means
// that the Athena tables have not been written through this connection since.
TEST_F(AthenaRepositoryTest, TheRevisionMovesWithEveryWriteAndWithNothingElse) {
  auto r = repo();
  const auto revision = [&] {
    auto current = r.revision();
    EXPECT_TRUE(current) << current.error().message();
    // Zero stands for a failed read here; the check below makes sure that a real revision is not
    // zero.
    return current.value_or(0);
  };
  std::uint64_t seen = revision();
  EXPECT_NE(seen, 0U);
  EXPECT_EQ(revision(), seen);
  // Compares with the last number seen and then takes over the new one, so each step is judged by
  // its own write. How far the number moves is left open.
  const auto moved = [&](std::string_view what) {
    const std::uint64_t now = revision();
    EXPECT_NE(now, seen) << what;
    seen = now;
  };

  discover("d1", kT1, {catalog("cat", kT1)}, {database("cat", "db", kT1)}, {table("cat", "db", "orders", kT1)});
  moved("a discovery");
  ASSERT_TRUE(r.load_active_catalogs() && r.load_active_databases() && r.load_active_tables() &&
              r.load_active_workgroups());
  EXPECT_EQ(revision(), seen) << "reads";
  // The catalog nope is not stored, so the foreign key fails and the call leaves nothing behind;
  // the revision must not count it.
  ASSERT_FALSE(r.upsert_database_scope_at(database_scope("cat"), std::vector{database("nope", "c", kT2)}, "d2", kT2));
  EXPECT_EQ(revision(), seen) << "a call rolled back";
  ASSERT_TRUE(r.upsert_workgroups(std::vector{workgroup("primary", kT1)}, "d1"));
  moved("a workgroup");
  // Sent straight to the connection, past the repository. The triggers on the tables do the
  // counting, so such writes are seen too.
  ASSERT_TRUE(db.execute_batch("UPDATE athena_catalog SET is_stale = 1"));
  moved("a write from outside the repository");
  ASSERT_TRUE(db.execute_batch("DELETE FROM athena_catalog"));
  moved("a delete (cascading to databases and tables)");
  // Writes to tables outside the Athena metadata must not make a reader load everything again.
  ASSERT_TRUE(db.execute_batch("INSERT INTO aws_profiles (name) VALUES ('dev')"));
  EXPECT_EQ(revision(), seen) << "other tables";
  // A trigger gone (as with a table dropped and made again) is put back, and
  // what was written meanwhile counts.
  ASSERT_TRUE(db.execute_batch("DROP TRIGGER temp.athena_workgroup_revision_UPDATE; "
                               "UPDATE athena_workgroup SET description = 'x'"));
  // The update ran without its trigger and could not be counted. The revision has to move because
  // a trigger was found missing, since there is no telling what was written in between.
  moved("a write while a trigger was missing");
  // Counted by the trigger that the revision call above has put back.
  ASSERT_TRUE(db.execute_batch("UPDATE athena_workgroup SET description = 'y'"));
  moved("a write after the trigger came back");

  // Another connection to the same file counts apart, from another start.
  auto other = platform::sqlite::Connection::open((dir_ / "corvabel.db").string(), local_store::store_open_options());
  // Temp triggers belong to one connection, and so does the count they keep. Different starting
  // numbers prevent a revision taken on one connection from passing as current on another.
  ASSERT_TRUE(other);
  auto theirs = AthenaMetadataRepository(*other).revision();
  ASSERT_TRUE(theirs);
  EXPECT_NE(*theirs, seen);
}

// A record is active when neither it nor a parent above it is stale. The flags are set here by
// SQL, one level at a time, to show that the loads look at the parents as well.
TEST_F(AthenaRepositoryTest, StaleParentsHideTheirChildrenEverywhere) {
  auto r = repo();
  // other shows that a stale cat does not hide the catalog beside it.
  ASSERT_TRUE(
      r.upsert_catalog_scope_at(kRegionScope, std::vector{catalog("cat", kT1), catalog("other", kT1)}, "d1", kT1));
  ASSERT_TRUE(r.upsert_database_scope_at(database_scope("cat"), std::vector{database("cat", "db", kT1)}, "d1", kT1));
  ASSERT_TRUE(
      r.upsert_table_scope_at(table_scope("cat", "db"), std::vector{table("cat", "db", "orders", kT1)}, "d1", kT1));
  const std::string orders_id = athena_table_id(kProfile, kAccount, kRegion, "cat", "db", "orders");
  ASSERT_TRUE(r.get_active_table_by_id(orders_id).value());

  // Touches the database row alone. The catalogs above it stay active, while the table below
  // disappears although its own row is unchanged.
  ASSERT_TRUE(db.execute_batch("UPDATE athena_database SET is_stale = 1"));
  EXPECT_EQ(names_of(*r.load_active_catalogs()), (std::vector<std::string>{"cat", "other"}));
  EXPECT_TRUE(r.load_active_tables()->empty());
  // A hidden table gives the same empty answer as an unknown id.
  EXPECT_EQ(r.get_active_table_by_id(orders_id).value(), std::nullopt);

  // Now the database is fresh and the catalog stale, so the table is hidden from two levels up.
  ASSERT_TRUE(
      db.execute_batch("UPDATE athena_database SET is_stale = 0; UPDATE athena_catalog SET is_stale = 1 "
                       "WHERE name = 'cat'"));
  EXPECT_EQ(names_of(*r.load_active_catalogs()), std::vector<std::string>{"other"});
  EXPECT_TRUE(r.load_active_databases()->empty());
  EXPECT_TRUE(r.load_active_tables()->empty());
  EXPECT_EQ(r.get_active_table_by_id(orders_id).value(), std::nullopt);
  // The table's own flag has not moved, which shows that the parents alone hid it.
  EXPECT_EQ(one("SELECT is_stale FROM athena_table"), "0");
}

// First compares the stored text with the records, then damages values by SQL to see which loads
// fail and which go on.
TEST_F(AthenaRepositoryTest, JsonColumnsNullsAndFlagsAsStored) {
  auto r = repo();
  ASSERT_TRUE(r.upsert_catalog_scope_at(kRegionScope, std::vector{catalog("cat", kT1, std::nullopt)}, "d1", kT1));
  // Its parameters are present but empty, unlike those of db, so the rows must show {} for one and
  // NULL for the other.
  AthenaDatabase with_empty = database("cat", "empty", kT1);
  with_empty.parameters = AthenaParameters{};
  ASSERT_TRUE(r.upsert_database_scope_at(database_scope("cat"), std::vector{database("cat", "db", kT1), with_empty},
                                         "d1", kT1));
  // bare leaves out what can be left out and full sets it, so both states of the optional columns
  // are stored.
  AthenaTable bare = table("cat", "db", "bare", kT1, {});
  AthenaTable full = table("cat", "db", "full", kT1, {{"a", "int", std::nullopt}, {"b", "string", "c"}});
  full.partition_keys = {{"dt", "string", std::nullopt}};
  full.parameters = AthenaParameters{{"classification", "parquet"}, {"x", "1"}};
  full.table_type = "EXTERNAL_TABLE";
  ASSERT_TRUE(r.upsert_table_scope_at(table_scope("cat", "db"), std::vector{bare, full}, "d1", kT1));

  EXPECT_EQ(one("SELECT catalog_type IS NULL FROM athena_catalog"), "1");
  // The inner query sorts by name, which puts db before empty and gives NULL before {}.
  EXPECT_EQ(one("SELECT group_concat(coalesce(parameters_json, 'NULL'), ' ') FROM "
                "(SELECT parameters_json FROM athena_database ORDER BY name)"),
            "NULL {}");
  // The two lists are stored as [] even when empty, while missing parameters and type are NULL,
  // hence two pairs of brackets and then NULL twice.
  EXPECT_EQ(one("SELECT columns_json || partition_keys_json || coalesce(parameters_json, 'NULL') || "
                "coalesce(table_type, 'NULL') FROM athena_table WHERE name = 'bare'"),
            "[][]NULLNULL");
  EXPECT_EQ(one("SELECT columns_json || partition_keys_json || parameters_json FROM athena_table WHERE name = 'full'"),
            R"([{"name":"a","type":"int","comment":null},{"name":"b","type":"string","comment":"c"}])"
            R"([{"name":"dt","type":"string","comment":null}]{"classification":"parquet","x":"1"})");
  // The rows converted apart (after the store lock) give the same tables.
  auto rows = r.load_active_table_rows();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2U);
  EXPECT_EQ(active_tables_from_rows(std::move(*rows)).value(), r.load_active_tables().value());

  // A value the record no longer has is cleared by the row update.
  AthenaTable cleared = table("cat", "db", "full", kT2, {});
  ASSERT_TRUE(r.upsert_table_scope_at(table_scope("cat", "db"), std::vector{bare, cleared}, "d2", kT2));
  EXPECT_EQ(one("SELECT coalesce(parameters_json, 'NULL') || coalesce(table_type, 'NULL') FROM athena_table "
                "WHERE name = 'full'"),
            "NULLNULL");

  // A broken columns_json fails the table load and that table's lookup only.
  ASSERT_TRUE(db.execute_batch("UPDATE athena_table SET columns_json = '[{\"name\":\"a\"}]' WHERE name = 'bare'"));
  auto tables = r.load_active_tables();
  // One unreadable row fails the whole load instead of being left out.
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().message(), "JSON error: missing field `type` at line 1 column 13");
  // Fetching the rows does not parse their JSON, so that step succeeds and the conversion reports
  // the error, the same one as the direct load gives.
  EXPECT_EQ(active_tables_from_rows(r.load_active_table_rows().value()).error(), tables.error());
  EXPECT_FALSE(r.get_active_table_by_id(bare.id));
  EXPECT_TRUE(r.get_active_table_by_id(cleared.id).value());
  EXPECT_TRUE(r.load_active_catalogs());
  EXPECT_EQ(r.load_active_databases()->size(), 2u);

  // Flags read any non-zero value as true; a value that is no integer fails.
  ASSERT_TRUE(r.upsert_workgroups(std::vector{workgroup("primary", kT1)}, "d1"));
  // A bool is not stored as 2, so SQL has to put it there; it must still read as true, and 0 as
  // false.
  ASSERT_TRUE(db.execute_batch("UPDATE athena_workgroup SET is_spark = 2, has_output_location = 0"));
  auto workgroups = r.load_active_workgroups();
  ASSERT_TRUE(workgroups);
  EXPECT_TRUE(workgroups->begin()->second.is_spark);
  EXPECT_FALSE(workgroups->begin()->second.has_output_location);
  // SQLite lets a text into an integer column of an ordinary table, so the wrong type is found
  // when the row is read.
  ASSERT_TRUE(db.execute_batch("UPDATE athena_workgroup SET is_spark = 'yes'"));
  auto broken = r.load_active_workgroups();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), AthenaMetadataError::Kind::database);
}

// Staleness goes by discovery id here: after a scope call, rows of that scope last seen under
// another id are stale. No time is compared, unlike in the catalog, database and table scopes.
TEST_F(AthenaRepositoryTest, Workgroups) {
  auto r = repo();
  // An empty list is accepted and writes nothing.
  ASSERT_TRUE(r.upsert_workgroups({}, "d0"));
  EXPECT_TRUE(dump("athena_workgroup").empty());

  // Two of the scope, one of another region, and a repeated name: the later wins.
  ASSERT_TRUE(r.upsert_workgroup_scope(
      kRegionScope,
      std::vector{workgroup("primary", kT1, "first"), workgroup("etl", kT1, "x"), workgroup("primary", kT1, "second"),
                  workgroup("far", kT1, std::nullopt, "eu-west-1")},
      "d1"));
  auto active = r.load_active_workgroups();
  ASSERT_TRUE(active);
  // Four records make three rows: primary comes twice under one id, and far is stored although its
  // region lies outside the scope.
  ASSERT_EQ(active->size(), 3u);
  EXPECT_EQ(active->at("dev/111122223333/us-east-1/primary").description, "second");

  // Same discovery id, shorter list: nothing becomes stale. A record without a
  // description clears it; an earlier time still overwrites (no time guard).
  ASSERT_TRUE(r.upsert_workgroup_scope(kRegionScope, std::vector{workgroup("etl", "2020-01-01T00:00:00Z")}, "d1"));
  EXPECT_EQ(r.load_active_workgroups()->size(), 3u);
  EXPECT_EQ(one("SELECT coalesce(description, 'NULL') || discovered_at FROM athena_workgroup WHERE name = 'etl'"),
            "NULL2020-01-01T00:00:00Z");

  // A new discovery that lists only etl marks primary stale, not the other region.
  ASSERT_TRUE(r.upsert_workgroup_scope(kRegionScope, std::vector{workgroup("etl", kT2)}, "d2"));
  EXPECT_EQ(names_of(*r.load_active_workgroups()), (std::vector<std::string>{"etl", "far"}));
  // An empty list marks every other-discovery workgroup of the scope.
  ASSERT_TRUE(r.upsert_workgroup_scope(kRegionScope, {}, "d3"));
  EXPECT_EQ(names_of(*r.load_active_workgroups()), std::vector<std::string>{"far"});

  // Read again, a stale workgroup is active under its old id with new values.
  AthenaWorkgroup again = workgroup("primary", kT2, "third");
  // The id is made of profile, account, region and name, so the record meets its old row and no
  // second one is added.
  ASSERT_TRUE(r.upsert_workgroups(std::vector{again}, "d4"));
  EXPECT_EQ(r.load_active_workgroups()->at(again.id).description, "third");

  // The third upsert fails (its id is stored under another name): nothing of
  // the call stays, and nothing is marked stale.
  const auto before = dump("athena_workgroup");
  AthenaWorkgroup clash = workgroup("clash", kT2);
  // Gives clash the id of primary while it keeps its own name. The upsert does not take the two
  // for the same workgroup, so it tries an insert, and the unique id refuses it.
  clash.id = again.id;
  auto failed =
      r.upsert_workgroup_scope(kRegionScope, std::vector{workgroup("new1", kT2), workgroup("new2", kT2), clash}, "d5");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Database error: UNIQUE constraint failed: athena_workgroup.id");
  // new1 and new2 went in before the failure, and primary, last seen under d4, would be due to
  // turn stale under d5. The equal dump shows that none of this stayed.
  EXPECT_EQ(dump("athena_workgroup"), before);
}

}  // namespace
}  // namespace corvabel::athena
