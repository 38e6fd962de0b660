// The reload of the stored Athena metadata for the application state, over a
// real local store.

#if __has_include(<corvabel/local_store/db_state.hpp>)

#include "corvabel_lib/service/athena_service.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include <corvabel/athena/athena_metadata_repository.hpp>
#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/async/runtime.hpp>

#include "shell_test_support.hpp"
#include "test_dir.hpp"

namespace corvabel_lib::service::athena_service {
namespace {

namespace athena = corvabel::athena;
namespace store = corvabel::local_store;

// The test shares the store state with the application, so it can write records, damage them and
// break the lock behind the service's back. The runtime is declared before app, which points to
// it.
class AthenaServiceTest : public ::testing::Test {
 protected:
  TestDir dir;
  platform::async::Runtime runtime{{.worker_threads = 1}};
  host::AppHandle app{std::make_shared<RecordingSink>(), &runtime};
  std::shared_ptr<store::DbState> state;

  // Not part of SetUp, because the test first needs an application that has no store yet.
  void open_store() {
    auto connection = store::setup_db_at(dir.path() / "corvabel.db");
    ASSERT_TRUE(connection);
    state = std::make_shared<store::DbState>(std::move(*connection));
    app.manage(state);
  }
};

// The steps build on each other: no store, a good load, a damaged record, and finally a lock that
// can no longer be taken. The last step must stay last, since every load after it fails.
TEST_F(AthenaServiceTest, ReloadsTheActiveRecordsKeyedById) {
  EXPECT_EQ(AthenaService::load_metadata_from_db(app).error(), "Failed to get database state");
  EXPECT_EQ(AthenaService::load_metadata_changed_since(app, 0).error(), "Failed to get database state");
  open_store();
  const std::string at = "2026-03-01T10:00:00Z";
  athena::AthenaCatalog catalog;
  // The id is made from the same values as the fields below. The maps are keyed by it, and the
  // database refers to its catalog through it.
  catalog.id = athena::athena_catalog_id("dev", "1", "r", "cat");
  catalog.profile = "dev";
  catalog.account_id = "1";
  catalog.region = "r";
  catalog.name = "cat";
  catalog.discovered_at = at;
  athena::AthenaDatabase database;
  database.id = athena::athena_database_id("dev", "1", "r", "cat", "db");
  database.catalog_id = catalog.id;
  database.profile = "dev";
  database.account_id = "1";
  database.region = "r";
  database.catalog_name = "cat";
  database.name = "db";
  database.discovered_at = at;
  athena::AthenaWorkgroup workgroup;
  workgroup.id = athena::athena_workgroup_id("dev", "1", "r", "primary");
  workgroup.profile = "dev";
  workgroup.account_id = "1";
  workgroup.region = "r";
  workgroup.name = "primary";
  workgroup.discovered_at = at;
  {
    // The scope hands the guard back before the service reads the same state.
    auto guard = state->lock();
    ASSERT_TRUE(guard);
    athena::AthenaMetadataRepository repository(guard->connection());
    ASSERT_TRUE(repository.upsert_catalog_scope_at({"dev", "1", "r"}, std::vector{catalog}, "d1", at));
    ASSERT_TRUE(repository.upsert_database_scope_at({"dev", "1", "r", "cat"}, std::vector{database}, "d1", at));
    ASSERT_TRUE(repository.upsert_workgroups(std::vector{workgroup}, "d1"));
  }
  auto maps = AthenaService::load_metadata_from_db(app);
  ASSERT_TRUE(maps) << maps.error();
  // Whole records are compared, so a field lost on the way into the store or back out shows up
  // here.
  EXPECT_EQ(maps->catalogs.at(catalog.id), catalog);
  EXPECT_EQ(maps->databases.at(database.id), database);
  EXPECT_TRUE(maps->tables.empty());
  EXPECT_EQ(maps->workgroups.at(workgroup.id), workgroup);
  // The same records at the store's revision; nothing at all while it stays.
  auto changed = AthenaService::load_metadata_changed_since(app, 0);
  ASSERT_TRUE(changed && *changed) << changed.error();
  EXPECT_EQ((*changed)->catalogs, maps->catalogs);
  EXPECT_EQ((*changed)->databases, maps->databases);
  EXPECT_EQ((*changed)->workgroups, maps->workgroups);
  // Handing back the revision just received gives a success holding nothing, which differs from an
  // error and from empty maps.
  EXPECT_EQ(AthenaService::load_metadata_changed_since(app, (*changed)->revision).value(), std::nullopt);

  // A broken JSON column ends the reload with its text.
  {
    auto guard = state->lock();
    // Written with plain SQL to get past the repository. The single brace is an object that ends
    // after one character, hence column 1 in the message. One bad record fails the whole load
    // instead of being skipped.
    ASSERT_TRUE(guard->connection().execute_batch("UPDATE athena_database SET parameters_json = '{'"));
  }
  EXPECT_EQ(AthenaService::load_metadata_from_db(app).error(),
            "JSON error: EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(AthenaService::load_metadata_changed_since(app, 0).error(),
            "JSON error: EOF while parsing an object at line 1 column 1");

  // The exception leaves the scope while the guard is held. From then on the state refuses to be
  // locked, and both loads report that with a different text from the one for a missing store.
  EXPECT_THROW(
      {
        auto guard = state->lock();
        throw std::runtime_error("holder failed half-way");
      },
      std::runtime_error);
  EXPECT_EQ(AthenaService::load_metadata_from_db(app).error(), "Failed to lock database state");
  EXPECT_EQ(AthenaService::load_metadata_changed_since(app, 0).error(), "Failed to lock database state");
}

}  // namespace
}  // namespace corvabel_lib::service::athena_service

#endif
