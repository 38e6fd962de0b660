#include "corvabel_lib/app_runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <platform/async/notify.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/writer.hpp>

#include "shell_test_support.hpp"

namespace corvabel_lib::app_runtime {
namespace {
namespace json = platform::json;
namespace payload = corvabel::protocol::app;
namespace async = platform::async;

class AppStateRuntimeTest : public ::testing::Test {
 protected:
  async::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  host::AppHandle app{sink, &runtime};

  void SetUp() override { register_app_state(app); }
};

payload::AppStatePayload sample() {
  payload::AppStatePayload p;
  p.profiles = {{"dev", std::nullopt, "standard"}};
  // A key that differs from the record's ARN stays the key.
  p.databases.emplace("arn:key", payload::AppDynamoTable{"orders", "arn:record", "eu-west-1", "dev"});
  p.environments.emplace("dev", payload::AppEnvironment{"dev", {{"A", "1", true, false}}});
  p.request_collections.push_back({"c", "/c", {}, {{"local", payload::AppEnvironment{"local", {}}}}});
  return p;
}

TEST_F(AppStateRuntimeTest, ReplaceStoresThenEmitsTheSamePayloadThatGetAnswers) {
  auto before = current_app_state_payload(app);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(*before, payload::AppStatePayload{});

  ASSERT_TRUE(replace_app_state_payload(app, sample()).has_value());
  auto events = sink->named("app_state_updated");
  ASSERT_EQ(events.size(), 1U);
  auto after = current_app_state_payload(app);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, sample());
  // The event is a signal: it carries the Athena revision, never the metadata.
  EXPECT_EQ(events[0].payload, json::to_json_text(payload::AppStateWithoutAthenaMetadata{*after}));
  EXPECT_EQ(events[0].payload.find("athenaTables"), std::string::npos);

  // A snapshot handed back unchanged emits the same document again.
  ASSERT_TRUE(replace_app_state_payload(app, *after).has_value());
  EXPECT_EQ(sink->named("app_state_updated").back().payload, events[0].payload);
}

// A listing replaces the entries of its ARNs (here one of another profile,
// one as listed, one whose stored record differs from its key) and adds the
// others; every other entry stays. The event, written from the state, is
// the document the payload writes.
TEST_F(AppStateRuntimeTest, AListingMergesIntoTheStateAndEmitsItWhole) {
  const std::string prefix = "arn:aws:dynamodb:eu-west-1:000000000000:table/";
  payload::AppStatePayload before = sample();
  before.databases.emplace(prefix + "b", payload::AppDynamoTable{"b", prefix + "b", "eu-west-1", "other"});
  before.databases.emplace(prefix + "c", payload::AppDynamoTable{"c", prefix + "c", "eu-west-1", "dev"});
  before.databases.emplace(prefix + "d", payload::AppDynamoTable{"old-d", "arn:record-d", "eu-west-1", "dev"});
  before.databases.emplace(prefix + "z", payload::AppDynamoTable{"z", prefix + "z", "eu-west-1", "dev"});
  ASSERT_TRUE(replace_app_state_payload(app, before).has_value());

  const store::app_state::TableListing listing{"eu-west-1", "dev", prefix, {"a", "b", "c", "d", "e\"quoted"}};
  ASSERT_TRUE(runtime.block_on(merge_table_listing(app, listing)).value().has_value());

  payload::AppStatePayload expected = before;
  for (const auto& name : listing.names) {
    expected.databases.insert_or_assign(prefix + name,
                                        payload::AppDynamoTable{name, prefix + name, "eu-west-1", "dev"});
  }
  const auto after = current_app_state_payload(app);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, expected);
  const auto events = sink->named("app_state_updated");
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[1].payload, json::to_json_text(payload::AppStateWithoutAthenaMetadata{expected}));
}

// The first listing fills a state without tables; a later one merges its
// names between, before and after those, and one of another region (another
// ARN prefix, ordered before) goes in front of them all.
TEST_F(AppStateRuntimeTest, AFirstListingFillsAnEmptyStateAndALaterOneMergesAroundIt) {
  const std::string prefix = "arn:aws:dynamodb:eu-west-1:000000000000:table/";
  payload::AppStatePayload expected = sample();
  expected.databases.clear();
  ASSERT_TRUE(replace_app_state_payload(app, expected).has_value());

  const store::app_state::TableListing first{"eu-west-1", "dev", prefix, {"b", "d"}};
  const store::app_state::TableListing later{"eu-west-1", "dev", prefix, {"a", "c", "e"}};
  const store::app_state::TableListing other{
      "ap-south-1", "dev", "arn:aws:dynamodb:ap-south-1:000000000000:table/", {"a", "zz"}};
  for (const auto* listing : {&first, &later, &other}) {
    ASSERT_TRUE(runtime.block_on(merge_table_listing(app, *listing)).value().has_value());
    for (const auto& name : listing->names) {
      const std::string arn = listing->arn_prefix + name;
      expected.databases.emplace(arn, payload::AppDynamoTable{name, arn, listing->region, "dev"});
    }
    EXPECT_EQ(*current_app_state_payload(app), expected);
    EXPECT_EQ(sink->named("app_state_updated").back().payload,
              json::to_json_text(payload::AppStateWithoutAthenaMetadata{expected}));
  }
}

// Reloaded DSQL lists replace the state's, everything else stays; the event,
// written from the state, is the document the payload writes, and the lists
// written for it stay in the state (a later listing's event still has them).
TEST_F(AppStateRuntimeTest, DsqlListsReplaceTheStatesAndAreEmittedWithIt) {
  namespace dsql = corvabel::protocol::dsql;
  payload::AppStatePayload expected = sample();
  expected.dsql_connections = {{"old", "dev", "arn:c", "admin", true, dsql::DsqlTitleColour::blue, std::nullopt}};
  ASSERT_TRUE(replace_app_state_payload(app, expected).has_value());

  dsql::DsqlCluster cluster;
  cluster.id = "k1";
  cluster.arn = "arn:c";
  cluster.profile = "dev";
  const std::vector<dsql::DsqlConnection> connections = {
      {"a", "dev", "arn:c", "reader", false, dsql::DsqlTitleColour::teal, "2026-01-01T00:00:00+00:00"},
      {"b", "dev", "arn:c", "r\"q", false, dsql::DsqlTitleColour::neutral, std::nullopt}};
  ASSERT_TRUE(runtime.block_on(replace_dsql_lists(app, {cluster}, connections)).value().has_value());
  expected.dsql_clusters = {cluster};
  expected.dsql_connections = connections;
  EXPECT_EQ(*current_app_state_payload(app), expected);
  EXPECT_EQ(sink->named("app_state_updated").back().payload,
            json::to_json_text(payload::AppStateWithoutAthenaMetadata{expected}));

  const std::string prefix = "arn:aws:dynamodb:eu-west-1:000000000000:table/";
  ASSERT_TRUE(runtime.block_on(merge_table_listing(app, {"eu-west-1", "dev", prefix, {"t"}})).value().has_value());
  expected.databases.emplace(prefix + "t", payload::AppDynamoTable{"t", prefix + "t", "eu-west-1", "dev"});
  EXPECT_EQ(*current_app_state_payload(app), expected);
  EXPECT_EQ(sink->named("app_state_updated").back().payload,
            json::to_json_text(payload::AppStateWithoutAthenaMetadata{expected}));
}

TEST_F(AppStateRuntimeTest, AFailedEmitIsReportedButTheStateStaysStored) {
  sink->refuse(true);
  auto replaced = replace_app_state_payload(app, sample());
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error(), "window is gone");
  EXPECT_EQ(*current_app_state_payload(app), sample());
}

TEST_F(AppStateRuntimeTest, UnregisteredStateFailsWithTheLockText) {
  host::AppHandle bare(sink, &runtime);
  EXPECT_EQ(current_app_state_payload(bare).error(), "Failed to lock app state");
  EXPECT_EQ(replace_app_state_payload(bare, sample()).error(), "Failed to lock app state");
}

// Two editors: the first holds its snapshot until told to go on; the second
// starts meanwhile. Without the edit lock the second edit would be lost.
async::Task<void> add_profile(host::AppHandle app, std::string name, std::shared_ptr<async::Notify> hold,
                              std::shared_ptr<async::Notify> holding) {
  auto edit = co_await begin_app_state_edit(app);
  if (!edit) co_return;
  if (hold) {
    holding->notify_one();
    co_await hold->notified();
  }
  edit->payload().profiles.push_back({name, std::nullopt, std::nullopt});
  (void)std::move(*edit).commit();
}

async::Task<void> wait_for(std::shared_ptr<async::Notify> notify) { co_await notify->notified(); }

async::Task<bool> join(async::JoinHandle<void> handle) {
  auto result = co_await handle;
  co_return result.has_value();
}

TEST_F(AppStateRuntimeTest, ConcurrentEditsAreSerialisedAndNoneIsLost) {
  auto hold = std::make_shared<async::Notify>();
  auto holding = std::make_shared<async::Notify>();
  auto first = runtime.spawn(add_profile(app, "first", hold, holding));
  ASSERT_TRUE(runtime.block_on(wait_for(holding)).has_value());
  auto second = runtime.spawn(add_profile(app, "second", nullptr, nullptr));
  // A synchronous command's edit waits its turn too.
  std::thread blocking([this] {
    auto edit = begin_app_state_edit_blocking(app);
    ASSERT_TRUE(edit.has_value());
    edit->payload().profiles.push_back({"third", std::nullopt, std::nullopt});
    ASSERT_TRUE(std::move(*edit).commit().has_value());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(current_app_state_payload(app)->profiles.empty());  // the first still holds its snapshot
  hold->notify_one();
  EXPECT_TRUE(runtime.block_on(join(std::move(first))).value_or(false));
  blocking.join();
  EXPECT_TRUE(runtime.block_on(join(std::move(second))).value_or(false));

  std::vector<std::string> names;
  const auto final_state = current_app_state_payload(app);
  ASSERT_TRUE(final_state.has_value());
  for (const auto& p : final_state->profiles) names.push_back(p.name);
  ASSERT_EQ(names.size(), 3U);
  EXPECT_EQ(names[0], "first");
  EXPECT_EQ(sink->named("app_state_updated").size(), 3U);
}

}  // namespace
}  // namespace corvabel_lib::app_runtime
