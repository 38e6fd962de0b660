// The state refresh, the global environments and the tracked folders over a
// real local store, with AWS files in a scratch folder.

#include "corvabel_lib/host/state_refresh.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/environment_repository.hpp>
#include <corvabel/local_store/environment_variable_repository.hpp>
#include <corvabel/local_store/store.hpp>
#include <corvabel/local_store/tracked_collections.hpp>
#include <platform/async/runtime.hpp>
#include <platform/base/log.hpp>
#include <platform/secrets/memory_secret_store.hpp>

#include "corvabel_lib/app_runtime.hpp"
#include "corvabel_lib/commands/command_table.hpp"
#include "corvabel_lib/host/secrets.hpp"
#include "corvabel_lib/ipc/dispatcher.hpp"
#include "shell_test_support.hpp"
#include "support/athena_seed.hpp"
#include "test_dir.hpp"

namespace corvabel_lib::host {
namespace {

namespace fs = std::filesystem;
namespace payload = corvabel::protocol::app;
namespace store = corvabel::local_store;

// Keeps error messages for a test to count and read. It accepts every level in enabled and does
// the filtering in log, so lower levels are dropped there.
class ErrorLines final : public platform::base::log::Sink {
 public:
  bool enabled(platform::base::log::Level, std::string_view) const noexcept override { return true; }
  void log(platform::base::log::Level level, std::string_view, std::string message) override {
    // The runtime has worker threads of its own, so a message may arrive on a thread other than
    // the test's.
    std::lock_guard lock(mutex);
    if (level == platform::base::log::Level::error) lines.push_back(std::move(message));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Gives each test its own folder, store, secret store and app. The refresh and the commands work
// on the same app_, so what one changes the other sees, and tests can also reach the store
// directly through db_ and the secrets through secrets_.
class StateRefreshTest : public ::testing::Test {
 protected:
  // The two variables name files that do not exist yet, so a test starts without AWS profiles and
  // writes the config itself when it needs some.
  void SetUp() override {
    ::setenv("AWS_CONFIG_FILE", (dir_.path() / "config").c_str(), 1);
    ::setenv("AWS_SHARED_CREDENTIALS_FILE", (dir_.path() / "credentials").c_str(), 1);
    open_store();
    app_runtime::register_app_state(app_);
  }
  // Environment variables belong to the whole process, so they are removed before another test can
  // pick up a path into this test's folder.
  void TearDown() override {
    ::unsetenv("AWS_CONFIG_FILE");
    ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
  }
  // The fixture and the app share one DbState, so a test that writes through db_ changes the very
  // store the refresh reads.
  void open_store() {
    auto connection = store::setup_db_at(dir_.path() / "corvabel.db");
    ASSERT_TRUE(connection.has_value());
    db_ = std::make_shared<store::DbState>(std::move(*connection));
    app_.manage(db_);
    // Secret values are kept in memory, never in the keyring of whoever runs the tests.
    app_.manage(std::make_shared<corvabel_lib::host::SecretStoreState>(secrets_));
  }

  // Blocks until the task ends and folds two layers of failure into one: an error of the run
  // itself becomes its message, and an error of the task's own result is passed on as it is.
  std::expected<void, std::string> run(platform::async::Task<std::expected<void, std::string>> task) {
    auto result = runtime_.block_on(std::move(task));
    if (!result) return std::unexpected(result.error().message());
    return *result;
  }
  // Returns a payload of its own, so one taken before a refresh can be compared with one taken
  // after it.
  payload::AppStatePayload state() { return app_runtime::current_app_state_payload(app_).value(); }
  // Builds a new dispatcher for each call, so anything that carries over from one command to the
  // next does so through app_. On failure, json holds the error as a quoted JSON string.
  ipc::CommandReply invoke(std::string_view name, std::string_view args) {
    ipc::Dispatcher dispatcher(app_, commands::command_table());
    return dispatcher.dispatch(name, args);
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives the app and
  // the store whose database file lies in it.
  TestDir dir_;
  platform::async::Runtime runtime_{{.worker_threads = 2}};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  // Takes the sink and the address of the runtime, so both must be declared above it.
  AppHandle app_{sink_, &runtime_};
  std::shared_ptr<store::DbState> db_;
  std::shared_ptr<platform::secrets::MemorySecretStore> secrets_ = std::make_shared<platform::secrets::MemorySecretStore>();
};

TEST_F(StateRefreshTest, EmptySourcesRefreshToTheEmptyState) {
  ASSERT_TRUE(run(refresh_app_state(app_)).has_value());
  payload::AppStatePayload refreshed = state();
  // The empty store's metadata still has its revision.
  EXPECT_NE(refreshed.athena->revision, 0U);
  // A revision other than zero would make the payload differ from a default one, so the metadata
  // is reset and the comparison covers all the other fields.
  refreshed.athena = {};
  EXPECT_EQ(refreshed, payload::AppStatePayload{});
  EXPECT_EQ(sink_->named("app_state_updated").size(), 1U);
}

TEST_F(StateRefreshTest, UnchangedAthenaMetadataIsKeptAndAnyWriteIsReadByTheNextRefresh) {
  {
    // The block gives up the store lock before the refresh starts; the later writes do the same.
    auto guard = db_->lock();
    corvabel_test::seed_athena_tables(guard->connection(), {"dev", "111122223333", "us-east-1", "cat", "db"},
                                      {{"orders", {{"id", "bigint", std::nullopt}}, {}}});
  }
  ASSERT_TRUE(run(refresh_app_state(app_)).has_value());
  // Holding this payload keeps its metadata object alive, so no new object can take its address
  // and make the pointer comparison below pass by chance.
  const payload::AppStatePayload first = state();
  ASSERT_EQ(first.athena->tables.size(), 1U);
  const std::string id = first.athena->tables.begin()->first;

  // Nothing written: the same metadata, not even copied.
  ASSERT_TRUE(run(refresh_app_state(app_)).has_value());
  EXPECT_EQ(&state().athena.get(), &first.athena.get());

  // Any write, from whatever writer, is read by the next refresh.
  {
    auto guard = db_->lock();
    // Plain SQL goes round the metadata repository, so the new revision shows that a write is
    // noticed without its writer reporting it.
    ASSERT_TRUE(guard->connection().execute_batch("UPDATE athena_table SET table_type = 'VIRTUAL_VIEW'").has_value());
  }
  ASSERT_TRUE(run(refresh_app_state(app_)).has_value());
  const payload::AppStatePayload second = state();
  EXPECT_NE(second.athena->revision, first.athena->revision);
  EXPECT_EQ(second.athena->tables.at(id).table_type, std::optional<std::string>("VIRTUAL_VIEW"));
  {
    auto guard = db_->lock();
    // Only the catalogue is marked stale and the table row stays in the store, yet the next
    // refresh leaves out both the catalogue and the table under it.
    ASSERT_TRUE(guard->connection().execute_batch("UPDATE athena_catalog SET is_stale = 1").has_value());
  }
  ASSERT_TRUE(run(refresh_app_state(app_)).has_value());
  EXPECT_TRUE(state().athena->tables.empty());
  EXPECT_TRUE(state().athena->catalogs.empty());

  // The window names the revision it holds: the maps come only when it is not the state's.
  const std::string current = std::to_string(state().athena->revision);
  // The closing brace in the last check makes the number exact: with revision 7, the text searched
  // for ends in 7} and does not match 71.
  const auto held = invoke("get_app_state", R"({"athenaRevision":)" + current + "}");
  ASSERT_TRUE(held.ok) << held.json;
  EXPECT_EQ(held.json.find("athenaCatalogs"), std::string::npos);
  EXPECT_NE(held.json.find(R"("athenaRevision":)" + current + "}"), std::string::npos);
  // An outdated revision gets the same reply as no revision at all. The table map is then present
  // although it is empty, which sets it apart from the reply above, where the maps are left out.
  const auto older = invoke("get_app_state", R"({"athenaRevision":)" + std::to_string(second.athena->revision) + "}");
  ASSERT_TRUE(older.ok) << older.json;
  EXPECT_EQ(older.json, invoke("get_app_state", "{}").json);
  EXPECT_NE(older.json.find(R"("athenaTables":{})"), std::string::npos);
}

TEST_F(StateRefreshTest, RefreshMirrorsProfilesAndFailsWithoutTouchingTheState) {
  // The temporary stream is closed at the end of the statement, so the whole file is on disk
  // before the refresh reads it.
  std::ofstream(dir_.path() / "config") << "[profile b]\nendpoint_url = http://localhost:8000\n[default]\n";
  ASSERT_TRUE(run(refresh_app_state(app_)).has_value());
  auto profiles = state().profiles;
  ASSERT_EQ(profiles.size(), 2U);
  EXPECT_EQ(profiles[1].name, "default");
  EXPECT_EQ(profiles[0].endpoint_url, std::optional<std::string>("http://localhost:8000"));

  // Opening the file again empties it, so both earlier profiles are gone from disk and the two
  // still found below can only be the ones kept in the state. The event count stays at 1 because
  // the failed refresh emits none.
  std::ofstream(dir_.path() / "config") << "[profile broken\n";
  auto failed = run(refresh_app_state(app_));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Failed to parse AWS config: ")) << failed.error();
  EXPECT_EQ(state().profiles.size(), 2U);
  EXPECT_EQ(sink_->named("app_state_updated").size(), 1U);
}

TEST_F(StateRefreshTest, BrokenDsqlStoreLogsAndRefreshesWithEmptyLists) {
  {
    // The table still exists but has none of its usual columns, so reading the connections fails
    // while the rest of the store stays readable.
    auto guard = db_->lock();
    ASSERT_TRUE(guard->connection()
                    .execute_batch("DROP TABLE dsql_connection; CREATE TABLE dsql_connection (unreadable INTEGER);")
                    .has_value());
  }
  auto lines = std::make_shared<ErrorLines>();
  auto previous = platform::base::log::install_sink(lines);
  auto refreshed = run(refresh_app_state(app_));
  // The former sink is put back before the first assertion, because a failing ASSERT leaves the
  // test at once and would leave this sink installed for later tests.
  platform::base::log::install_sink(previous);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
  EXPECT_TRUE(state().dsql_clusters.empty());
  ASSERT_EQ(lines->lines.size(), 1U);
  EXPECT_TRUE(lines->lines[0].starts_with("Failed to load Aurora DSQL clusters and connections: Database error: "))
      << lines->lines[0];
}

TEST_F(StateRefreshTest, GlobalEnvironmentsKeepStoreAndStateInStep) {
  // The variables are given as b, then a, against name order, so the checks below can tell the
  // order of the command from the order of the store. Only a is secret.
  auto add =
      invoke("add_global_environment_command",
             R"({"environment":{"name":"dev","variables":[{"name":"b","value":"2","enabled":true,"isSecret":false},)"
             R"({"name":"a","value":"1","enabled":false,"isSecret":true}]}})");
  ASSERT_TRUE(add.ok) << add.json;
  // Right after the command the state keeps the order given, so b comes first; the rows read below
  // are ordered by name and start with a.
  EXPECT_EQ(state().environments.at("dev").variables[0].name, "b");
  // The store row keeps the secret variable without its value, which is in the secret store.
  {
    auto guard = db_->lock();
    ASSERT_TRUE(guard.has_value());
    auto dev = store::EnvironmentRepository(guard->connection()).get_by_name("dev");
    ASSERT_TRUE(dev.has_value());
    auto rows = store::EnvironmentVariableRepository(guard->connection()).get_all_variables(dev->id);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2U);
    EXPECT_EQ((*rows)[0].name, "a");
    EXPECT_EQ((*rows)[0].value, "");
    EXPECT_EQ((*rows)[1].value, "2");
  }
  EXPECT_EQ(secrets_->search({{"scope", "global"}, {"environment", "dev"}})->size(), 1U);
  // The two-element array form.
  ASSERT_TRUE(invoke("add_global_environment_command", R"({"environment":["prod",[]]})").ok);
  // The same request a second time is refused, as names are unique.
  EXPECT_EQ(invoke("add_global_environment_command", R"({"environment":["prod",[]]})").json,
            R"("Environment already exists: prod")");

  // Stored with the environment: a reload (as after a restart) has them, ordered by name.
  ASSERT_TRUE(run(refresh_app_state(app_)).has_value());
  const auto reloaded = state();
  const auto& dev = reloaded.environments.at("dev");
  ASSERT_EQ(dev.variables.size(), 2U);
  // The fields are name, value, enabled and secret. The row holds an empty value for a, so the "1"
  // here was put back from the secret store.
  EXPECT_EQ(dev.variables[0], (payload::AppEnvVarState{"a", "1", false, true}));

  // Each variable may also be a four-element array in the order name, value, enabled, secret. Here
  // z comes first until the refresh reads the rows by name and puts y first.
  auto update = invoke("update_global_environment_command",
                       R"({"envName":"prod","variables":[["z","26",true,false],["y","25",true,true]]})");
  ASSERT_TRUE(update.ok) << update.json;
  EXPECT_EQ(state().environments.at("prod").variables[0].name, "z");
  ASSERT_TRUE(run(refresh_app_state(app_)).has_value());
  EXPECT_EQ(state().environments.at("prod").variables[0].name, "y");
  // An empty list removes all the variables but keeps the environment itself.
  ASSERT_TRUE(invoke("update_global_environment_command", R"({"envName":"prod","variables":[]})").ok);
  EXPECT_TRUE(state().environments.at("prod").variables.empty());

  // The count is taken before the two refused commands, to show that a refusal emits no event.
  const std::size_t emitted = sink_->named("app_state_updated").size();
  EXPECT_EQ(invoke("update_global_environment_command", R"({"envName":"qa","variables":[]})").json,
            R"("Environment not found: qa")");
  EXPECT_EQ(invoke("delete_global_environment_command", R"({"envName":"qa"})").json, R"("Environment not found: qa")");
  EXPECT_EQ(sink_->named("app_state_updated").size(), emitted);
  ASSERT_TRUE(invoke("delete_global_environment_command", R"({"envName":"dev"})").ok);
  EXPECT_FALSE(state().environments.contains("dev"));
  // Searching by scope alone covers both environments: the delete removed the secret of dev, and
  // the update to an empty list had already removed that of prod.
  EXPECT_TRUE(secrets_->search({{"scope", "global"}})->empty());
  ASSERT_TRUE(run(refresh_app_state(app_)).has_value());
  EXPECT_EQ(state().environments.size(), 1U);
}

TEST_F(StateRefreshTest, EnvironmentArgumentsAreRefusedWithTheReaderTexts) {
  // One refused call; reply is the exact JSON text expected, quotes included.
  struct Case {
    std::string_view command;
    std::string_view args;
    std::string_view reply;
  };
  // The cases are an object without a required field, an array with three of its four elements,
  // and an argument left out altogether. Each reply names the argument and the command.
  const std::vector<Case> cases = {
      {"add_global_environment_command", R"({"environment":{"variables":[]}})",
       R"("invalid args `environment` for command `add_global_environment_command`: missing field `name`")"},
      {"update_global_environment_command", R"({"envName":"dev","variables":[["a","1",true]]})",
       R"("invalid args `variables` for command `update_global_environment_command`: invalid length 3, expected struct AppEnvVarState with 4 elements")"},
      {"delete_global_environment_command", R"({})",
       R"("invalid args `envName` for command `delete_global_environment_command`: command delete_global_environment_command missing required key envName")"},
  };
  for (const Case& c : cases) EXPECT_EQ(invoke(c.command, c.args).json, c.reply) << c.command;
  EXPECT_TRUE(state().environments.empty());
}

TEST_F(StateRefreshTest, UnreadableCollectionsKeepThePreviousOnesWhileTheRestRefreshes) {
  const fs::path base = dir_.path() / "requests";
  fs::create_directories(base / "orders");
  std::ofstream(base / "orders" / "collection.toml") << "not = [toml";  // unreadable, still a collection
  ASSERT_TRUE(track_collection_base_path(app_, base).has_value());
  ASSERT_TRUE(run(refresh_app_state(app_)).has_value());
  const auto before = state().request_collections;
  ASSERT_EQ(before.size(), 1U);
  EXPECT_EQ(before[0].folder_name, "orders");

  // A collection folder whose name is not UTF-8 fails the collections alone.
  fs::create_directories(base / std::string("caf\xE9"));
  // The byte E9 starts a multi-byte sequence in UTF-8 and nothing follows it, so the name is
  // invalid.
  std::ofstream(base / std::string("caf\xE9") / "collection.toml") << "";
  // A new profile gives this refresh something to change, which proves that the rest was read even
  // though the collections failed.
  std::ofstream(dir_.path() / "config") << "[profile later]\nregion = eu-west-1\n";
  ASSERT_TRUE(run(refresh_app_state(app_)).has_value());
  const payload::AppStatePayload after = state();
  EXPECT_EQ(after.request_collections, before);
  ASSERT_EQ(after.profiles.size(), 1U);
  EXPECT_EQ(after.profiles[0].name, "later");
  // One event for each refresh, the partly failed one included; tracking the folder adds none.
  EXPECT_EQ(sink_->named("app_state_updated").size(), 2U);
}

TEST_F(StateRefreshTest, TrackedFoldersAreKeptOnceAndMustBeUtf8) {
  ASSERT_TRUE(track_collection_base_path(app_, "/data/requests").has_value());
  ASSERT_TRUE(track_collection_base_path(app_, "/data/requests").has_value());
  ASSERT_TRUE(track_collection_base_path(app_, "/data/more").has_value());
  auto refused = track_collection_base_path(app_, fs::path(std::string("/data/caf\xE9")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Path is not valid UTF-8: ")) << refused.error();
  auto paths = tracked_collection_paths(app_);
  ASSERT_TRUE(paths.has_value());
  // The folders come back in the order they were tracked, not by name, which would put /data/more
  // first. The repeat added no second entry and the refused path left none.
  EXPECT_EQ(*paths, (std::vector<fs::path>{"/data/requests", "/data/more"}));
}

}  // namespace
}  // namespace corvabel_lib::host
