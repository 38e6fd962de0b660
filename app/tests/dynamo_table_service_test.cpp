// The table service's client cache and its keys, its store helpers and its
// operation log, with a real local store.

#include "corvabel_lib/service/dynamo_table_service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/dynamo_table_repository.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/timeout.hpp>
#include <platform/aws/credentials_provider.hpp>
#include <platform/base/log.hpp>

#include "corvabel_lib/app_runtime.hpp"
#include "corvabel_lib/commands/command_table.hpp"
#include "corvabel_lib/commands/tables.hpp"
#include "corvabel_lib/host/credentials.hpp"
#include "corvabel_lib/ipc/dispatcher.hpp"
#include "corvabel_lib/service/aws_profile_service.hpp"
#include "shell_test_support.hpp"
#include "support/silent_listener.hpp"
#include "test_dir.hpp"

namespace corvabel_lib::service::dynamo_table_service {
namespace {

// Sets an environment variable for the scope and removes it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

class DynamoTableServiceTest : public ::testing::Test {
 protected:
  TestDir dir;
  platform::async::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  host::AppHandle app{sink, &runtime};

  void open_store() {
    auto connection = corvabel::local_store::setup_db_at(dir.path() / "store.db");
    ASSERT_TRUE(connection);
    app.manage(std::make_shared<corvabel::local_store::DbState>(std::move(*connection)));
  }

  template <class T>
  T await(platform::async::Task<T> task) {
    auto done = runtime.block_on(std::move(task));
    EXPECT_TRUE(done);
    return std::move(*done);
  }

  DynamoClient client_for(const std::string& profile, const std::string& region) {
    auto client = await(create_dynamodb_client(app, profile, region));
    EXPECT_TRUE(client) << client.error();
    return client ? *client : nullptr;
  }
};

DynamoClient dummy_client() {
  platform::aws::ClientConfig config;
  config.region = "us-east-1";
  return std::make_shared<const platform::aws::dynamodb::DynamoDbClient>(config);
}

TEST(DynamoClientCacheKeyTest, EndpointIsTrimmedAndOtherwiseExact) {
  EXPECT_EQ(client_cache_key("dev", "eu", std::string("  ")), client_cache_key("dev", "eu", std::nullopt));
  EXPECT_EQ(client_cache_key("dev", "eu", std::string(" http://h:1 ")).endpoint, "http://h:1");
  EXPECT_NE(client_cache_key("dev", "eu", std::string("http://h/")),
            client_cache_key("dev", "eu", std::string("http://h")));
  EXPECT_NE(client_cache_key("dev", "eu", std::string("")), client_cache_key("dev", "EU", std::string("")));
  EXPECT_EQ(client_cache_key("dev", "", std::nullopt).region, "");
}

TEST(DynamoClientCacheTest, ClearProfileKeepsProfilesThatOnlyShareAPrefix) {
  DynamoClientCache cache;
  const auto old_client = dummy_client();
  cache.insert(client_cache_key("dev", "eu", std::nullopt), old_client);
  const auto replacement = dummy_client();
  cache.insert(client_cache_key("dev", "eu", std::nullopt), replacement);
  cache.insert(client_cache_key("dev", "us", std::string("http://localhost:8000")), dummy_client());
  cache.insert(client_cache_key("devX", "eu", std::nullopt), dummy_client());
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.get(client_cache_key("dev", "eu", std::nullopt)), replacement);
  cache.clear_profile("dev");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.get(client_cache_key("devX", "eu", std::nullopt)));
  cache.clear_all();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(old_client->config().region, "us-east-1") << "a handle taken out stays usable";
}

TEST_F(DynamoTableServiceTest, LocalEndpointsGetTheFixedCredentialsAndNothingOfTheProfile) {
  struct Case {
    std::string endpoint;
    bool local;
  };
  const std::vector<Case> cases = {
      {"http://LOCALHOST:8000", true},    {"https://127.0.0.1.:9", true},          {"http://[::1]:8000", true},
      {"http://user:pw@localhost", true}, {"http://localhost.example.com", false}, {"http://10.0.0.5:8000", false},
  };
  for (const auto& c : cases) {
    auto config = await(dynamodb_config("dev", "eu-west-1", c.endpoint));
    auto fixed = std::dynamic_pointer_cast<platform::aws::StaticCredentialsProvider>(config.credentials);
    EXPECT_EQ(fixed != nullptr, c.local) << c.endpoint;
    EXPECT_EQ(config.region, "eu-west-1");
    EXPECT_FALSE(config.endpoint_url) << "only the DynamoDB client gets the endpoint";
  }
  auto provider = std::dynamic_pointer_cast<platform::aws::StaticCredentialsProvider>(
      await(dynamodb_config("dev", "eu", std::string("http://localhost"))).credentials);
  ASSERT_TRUE(provider);
  auto credentials = await(provider->provide_credentials());
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->access_key_id(), "hollowbrookqz");
  EXPECT_EQ(credentials->secret_access_key(), "hollowbrookqz");
}

TEST_F(DynamoTableServiceTest, ClientsAreSharedPerProfileRegionAndEndpoint) {
  EXPECT_EQ(await(create_dynamodb_client(app, "dev", "eu")).error(), "Failed to get database state");
  open_store();
  register_client_cache(app);
  ASSERT_TRUE(aws_profile_service::add_profiles_to_db(
      app, {{"dev", "http://localhost:8000"}, {"other", "http://localhost:8000"}}));
  const auto first = client_for("dev", "eu");
  EXPECT_EQ(client_for("dev", "eu"), first);
  EXPECT_NE(client_for("dev", "us"), first);
  EXPECT_NE(client_for("other", "eu"), first) << "two profiles on one local endpoint";
  EXPECT_EQ(first->config().endpoint_url, "http://localhost:8000");
  EXPECT_TRUE(client_for("never-stored", "eu")) << "a profile the store lacks has no override";

  ASSERT_TRUE(aws_profile_service::add_profiles_to_db(app, {{"dev", std::nullopt}}));
  const auto without_override = client_for("dev", "eu");
  EXPECT_NE(without_override, first) << "the endpoint is part of the key";
  EXPECT_FALSE(without_override->config().endpoint_url);

  // A changed endpoint empties the cache: the profile's entries, then the
  // refresh that follows every stored change takes the rest.
  const auto cache = app.try_state<DynamoClientCache>();
  ASSERT_GT(cache->size(), 0u);
  app_runtime::register_app_state(app);
  const ScopedEnv config("AWS_CONFIG_FILE", (dir.path() / "config").string());
  const ScopedEnv credentials("AWS_SHARED_CREDENTIALS_FILE", (dir.path() / "credentials").string());
  ipc::Dispatcher dispatcher(app, commands::command_table());
  EXPECT_EQ(dispatcher.dispatch("update_profile_endpoint", R"({"profileName":"other","endpointUrl":"http://h"})"),
            ipc::CommandReply::unit());
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_NE(client_for("other", "eu"), first);
  ASSERT_TRUE(aws_profile_service::add_profiles_to_db(app, {{"dev", "http://localhost:8000"}}));
  client_for("dev", "eu");
  client_for("dev", "us");
  client_for("dev", "ap");

  // A credentials change of one profile empties its entries.
  const std::size_t before = cache->size();
  host::credentials_change_hub(app)->publish({"dev", false});
  EXPECT_EQ(cache->size(), before - 3);
  host::credentials_change_hub(app)->publish({"", true});
  EXPECT_EQ(cache->size(), 0u);
}

TEST_F(DynamoTableServiceTest, StoreHelpers) {
  EXPECT_TRUE(update_table_in_db(app, "t", "arn:1", "eu", "dev", "1")) << "no store: nothing to do";
  EXPECT_EQ(load_tables_from_db(app).error(), "Failed to get database state");
  EXPECT_EQ(get_schema_from_db(app, "arn:1").error(), "Failed to get database state");
  open_store();
  EXPECT_TRUE(update_table_in_db(app, "t", "arn:1", "eu", "dev", "1")) << "a profile not stored yet is no failure";
  EXPECT_TRUE(load_tables_from_db(app)->empty());

  ASSERT_TRUE(aws_profile_service::add_profiles_to_db(app, {{"dev", std::nullopt}, {"ops", std::nullopt}}));
  TableMap tables;
  tables["arn:aws:dynamodb:eu:111:table/b"] = {"b", "arn:aws:dynamodb:eu:111:table/b", "eu", "dev"};
  tables["arn:aws:dynamodb:eu:111:table/a"] = {"a", "arn:aws:dynamodb:eu:111:table/a", "eu", "dev"};
  persist_tables_to_db(app, tables);
  // The profile now reaches another account: the table's row takes the new
  // ARN, and a page of it stores it so again.
  TableMap moved;
  moved["arn:aws:dynamodb:eu:222:table/a"] = {"a", "arn:aws:dynamodb:eu:222:table/a", "eu", "dev"};
  ::testing::internal::CaptureStderr();
  persist_tables_to_db(app, moved);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(update_table_in_db(app, "b", "arn:aws:dynamodb:eu:333:table/b", "eu", "dev", "333"));
  // A stored ARN changes nothing.
  EXPECT_TRUE(update_table_in_db(app, "renamed", "arn:aws:dynamodb:eu:222:table/a", "us", "ops", "9"));
  auto loaded = load_tables_from_db(app);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (std::vector<DynamoTable>{{"a", "arn:aws:dynamodb:eu:222:table/a", "eu", "dev"},
                                               {"b", "arn:aws:dynamodb:eu:333:table/b", "eu", "dev"}}));
  auto guard = app.try_state<corvabel::local_store::DbState>()->lock();
  EXPECT_EQ(corvabel::local_store::DynamoTableRepository(guard->connection())
                .get_by_arn("arn:aws:dynamodb:eu:222:table/a")
                ->account_id,
            "222");
}

// A listing of several pages of new tables: stored ARNs are skipped, a
// statement refused as a whole is stored again table by table with only the
// refused table reported, and a stored row naming another table than its ARN
// does is still moved and re-added in order.
TEST_F(DynamoTableServiceTest, AListingStoresItsNewTablesPageByPage) {
  open_store();
  ASSERT_TRUE(aws_profile_service::add_profiles_to_db(app, {{"dev", std::nullopt}, {"ops", std::nullopt}}));
  auto arn = [](int i) { return fmt::format("arn:aws:dynamodb:eu:111:table/t-{:03}", i); };
  TableMap tables;
  for (int i = 0; i < 250; ++i) tables[arn(i)] = {fmt::format("t-{:03}", i), arn(i), "eu", "dev"};
  ASSERT_TRUE(update_table_in_db(app, "t-010", arn(10), "eu", "dev", "111"));
  ASSERT_TRUE(update_table_in_db(app, "t-200", arn(200), "eu", "ops", "111"));
  {
    auto guard = app.try_state<corvabel::local_store::DbState>()->lock();
    ASSERT_TRUE(guard->connection().execute_batch(
        "CREATE TRIGGER refuse_one BEFORE INSERT ON dynamo_table WHEN NEW.name = 't-150' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  ::testing::internal::CaptureStderr();
  persist_tables_to_db(app, tables);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to persist table t-150 (" + arn(150) + "): Database error: refused\n");
  auto loaded = load_tables_from_db(app);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 249u);
  for (const auto& table : *loaded) {
    EXPECT_NE(table.name, "t-150");
    EXPECT_EQ(table.profile, table.name == "t-200" ? "ops" : "dev") << table.name;
    EXPECT_EQ(table.arn, "arn:aws:dynamodb:eu:111:table/" + table.name);
  }

  // The row of "a" holds the ARN of "b": storing "a" moves it, and "b" is
  // then new.
  ASSERT_TRUE(update_table_in_db(app, "a", "arn:aws:dynamodb:us:1:table/b", "us", "dev", "1"));
  TableMap pair;
  pair["arn:aws:dynamodb:us:1:table/a"] = {"a", "arn:aws:dynamodb:us:1:table/a", "us", "dev"};
  pair["arn:aws:dynamodb:us:1:table/b"] = {"b", "arn:aws:dynamodb:us:1:table/b", "us", "dev"};
  ::testing::internal::CaptureStderr();
  persist_tables_to_db(app, pair);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  auto guard = app.try_state<corvabel::local_store::DbState>()->lock();
  corvabel::local_store::DynamoTableRepository repository(guard->connection());
  EXPECT_EQ(repository.get_by_arn("arn:aws:dynamodb:us:1:table/a")->name, "a");
  EXPECT_EQ(repository.get_by_arn("arn:aws:dynamodb:us:1:table/b")->name, "b");
}

class WarningLines final : public platform::base::log::Sink {
 public:
  bool enabled(platform::base::log::Level, std::string_view) const noexcept override { return true; }
  void log(platform::base::log::Level level, std::string_view, std::string message) override {
    std::lock_guard lock(mutex);
    if (level == platform::base::log::Level::warn) lines.push_back(std::move(message));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(DynamoTableServiceTest, AStoreThatCannotTakeTheTableNeitherFailsThePageNorWritesToStandardOutput) {
  open_store();
  // Nothing listens on port 1: the Scan itself fails, after the store step.
  ASSERT_TRUE(aws_profile_service::add_profiles_to_db(app, {{"dev", "http://127.0.0.1:1"}}));
  {
    auto guard = app.try_state<corvabel::local_store::DbState>()->lock();
    ASSERT_TRUE(guard->connection().execute_batch("DROP TABLE dynamo_table"));
  }
  auto warnings = std::make_shared<WarningLines>();
  auto previous = platform::base::log::install_sink(warnings);
  ::testing::internal::CaptureStdout();
  auto page = await(scan_table_page(app, "dev", "arn:aws:dynamodb:eu-west-1:000000000000:table/t", std::nullopt,
                                    std::nullopt, AwsCallScope{}));
  const std::string out = ::testing::internal::GetCapturedStdout();
  platform::base::log::install_sink(previous);
  EXPECT_EQ(out, "") << "standard output carries only the replies of corvabel-ipc";
  ASSERT_FALSE(page);
  EXPECT_NE(page.error().message, "Could not build AWS request") << "the page went on to its Scan";
  ASSERT_FALSE(warnings->lines.empty());
  EXPECT_TRUE(warnings->lines[0].starts_with("Scan error DB update failed: Database error: no such table"))
      << warnings->lines[0];
}

TEST_F(DynamoTableServiceTest, APeerThatNeverAnswersTimesEachAttemptOutAndTheRetriesToo) {
  corvabel_test::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  open_store();
  register_client_cache(app);
  ASSERT_TRUE(aws_profile_service::add_profiles_to_db(app, {{"dev", silent.endpoint()}}));
  // A second of silence instead of a minute, so the test stays short.
  app.manage(std::make_shared<DynamoReadTimeout>(DynamoReadTimeout{std::chrono::seconds(1)}));
  auto client = client_for("dev", "eu-west-1");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->config().timeouts.read, std::chrono::milliseconds(1000));

  // Without a read time-out the page would wait for good; the watchdog
  // turns that into a failure.
  auto page = runtime.block_on(
      [](host::AppHandle app)
          -> platform::async::Task<std::expected<
              std::expected<corvabel::protocol::tables::DynamoTablePage, ErrorResponse>, platform::async::Error>> {
        co_return co_await platform::async::timeout(
            std::chrono::seconds(60), scan_table_page(app, "dev", "arn:aws:dynamodb:eu-west-1:000000000000:table/t",
                                                      std::nullopt, std::nullopt, AwsCallScope{}));
      }(app));
  ASSERT_TRUE(page);
  ASSERT_TRUE(*page) << "the page never ended";
  ASSERT_FALSE(**page);
  const ErrorResponse& error = (*page)->error();
  ASSERT_TRUE(error.aws_error.has_value());
  EXPECT_EQ(error.aws_error->retryable, std::optional<bool>(true)) << error.message;
  // The listener's own thread takes the connections in: give it time under load.
  for (int i = 0; i < 1000 && silent.accepted() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(silent.accepted(), 3u) << "each timed-out attempt is retried: " << error.message;
  EXPECT_EQ(platform::aws::Timeouts{}.read, std::nullopt) << "only the application's calls get it";
  EXPECT_EQ(with_read_timeout(host::AppHandle{sink, &runtime}, {}).timeouts.read, kDynamoReadTimeout);
}

TEST_F(DynamoTableServiceTest, ClosingATabAbandonsItsReadsInFlightAndNoOtherTabs) {
  corvabel_test::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  open_store();
  register_client_cache(app);
  ASSERT_TRUE(aws_profile_service::add_profiles_to_db(app, {{"dev", silent.endpoint()}}));
  // Far longer than the test waits: only the cancel can end the read.
  app.manage(std::make_shared<DynamoReadTimeout>(DynamoReadTimeout{std::chrono::minutes(10)}));
  ipc::Dispatcher dispatcher(app, commands::command_table());
  const auto scan = [&](const char* tab) {
    return std::async(std::launch::async, [&dispatcher, tab] {
      return dispatcher.dispatch(
          "scan_dynamo_table_page",
          std::string(R"({"profileName":"dev","tableArn":"arn:aws:dynamodb:eu-west-1:000000000000:table/t","tabId":")") +
              tab + "\"}");
    });
  };
  auto closed = scan("tab-1");
  auto kept = scan("tab-2");
  for (int i = 0; i < 3000 && silent.accepted() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(silent.accepted(), 2u) << "both reads reach the peer";

  EXPECT_EQ(dispatcher.dispatch("cancel_table_reads", R"({"tabId":"tab-1"})"), ipc::CommandReply::success(true));
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the read outlived its tab";
  EXPECT_EQ(closed.get(), ipc::CommandReply::failure(commands::tables::kTabReadCancelled));
  EXPECT_EQ(kept.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "another tab's read ended";

  // A tab with nothing in flight, and a missing tab id.
  EXPECT_EQ(dispatcher.dispatch("cancel_table_reads", R"({"tabId":"tab-9"})"), ipc::CommandReply::success(false));
  EXPECT_FALSE(dispatcher.dispatch("cancel_table_reads", "{}").ok);
  EXPECT_EQ(dispatcher.dispatch("cancel_table_reads", R"({"tabId":"tab-2"})"), ipc::CommandReply::success(true));
  ASSERT_EQ(kept.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(kept.get(), ipc::CommandReply::failure(commands::tables::kTabReadCancelled));
}

TEST(EndpointRecordTest, UserInformationIsDropped) {
  EXPECT_EQ(endpoint_without_userinfo("http://user:secret@host:8000/path@x"), "http://host:8000/path@x");
  EXPECT_EQ(endpoint_without_userinfo("https://h.example.com"), "https://h.example.com");
  EXPECT_EQ(endpoint_without_userinfo("a:b@h"), "h");
}

TEST_F(DynamoTableServiceTest, OperationLogDurationAndFailure) {
  OperationLogInput input;
  input.request_id = "rid";
  input.table_arn = "arn:t";
  input.started = std::chrono::system_clock::now() + std::chrono::seconds(1);
  ASSERT_TRUE(emit_operation_log(app, input));
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "backend-log");
  EXPECT_NE(events[0].payload.find(R"("durationMs":0)"), std::string::npos) << events[0].payload;
  EXPECT_NE(events[0].payload.find(R"("arn":"arn:t")"), std::string::npos) << events[0].payload;

  sink->refuse(true);
  auto failed = emit_operation_log(app, input);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("Failed to emit log: window is gone"), std::string::npos)
      << failed.error().display();
}

}  // namespace
}  // namespace corvabel_lib::service::dynamo_table_service
