// Filter-path learning: the walk, the sample, the store merge and listing,
// and one learning task per table, with a real local store.

#include "corvabel_lib/service/table_filter_path_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/async/run_blocking.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parser.hpp>

#include "shell_test_support.hpp"
#include "test_dir.hpp"

namespace corvabel_lib::service::table_filter_path_service {
namespace {

namespace json = platform::json;

// On bad input the failure is recorded and an empty object returned, so the caller carries on
// without dereferencing a failed parse.
json::Object item_of(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed && parsed->is_object()) << text;
  return parsed && parsed->is_object() ? parsed->as_object() : json::Object{};
}

// path -> "types/count", e.g. "number,string/3".
std::map<std::string, std::string> walked(std::string_view item_text) {
  PathObservations observations;
  // Each top-level member starts at level 1 with its bare name as the path, and all of them add to
  // the same observations.
  for (const auto& member : item_of(item_text)) walk_value(member.value, member.key, 1, observations);
  std::map<std::string, std::string> out;
  for (const auto& [path, accumulator] : observations) {
    std::string types;
    // The separator goes in before every type but the first. The types keep the container's order,
    // which the expected strings have as alphabetical.
    for (const auto& type : accumulator.types) types += (types.empty() ? "" : ",") + type;
    out[path] = types + "/" + std::to_string(accumulator.count);
  }
  return out;
}

TEST(FilterPathWalkTest, PathsTypesAndCountsDownToFourLevels) {
  using Paths = std::map<std::string, std::string>;
  // The three elements of b share the path a.b[], hence one entry with a count of 3 and the three
  // types seen. A null member still counts as an observation.
  EXPECT_EQ(walked(R"({"a":{"b":[1,"x",{"c":null}]}})"),
            (Paths{{"a", "object/1"}, {"a.b", "array/1"}, {"a.b[]", "number,object,string/3"}, {"a.b[].c", "null/1"}}));
  // The member d is at level 4 and is recorded as an object, but e inside it would be level 5 and
  // leaves no path.
  EXPECT_EQ(walked(R"({"a":{"b":{"c":{"d":{"e":1}}}}})"),
            (Paths{{"a", "object/1"}, {"a.b", "object/1"}, {"a.b.c", "object/1"}, {"a.b.c.d", "object/1"}}));
  EXPECT_EQ(walked(R"({"l":[{"x":1},{"x":2},{"x":"3"}],"t":true})"),
            (Paths{{"l", "array/1"}, {"l[]", "object/3"}, {"l[].x", "number,string/3"}, {"t", "boolean/1"}}));
  // Names are not escaped: a dotted member name reads as a deeper path.
  EXPECT_EQ(walked(R"({"a.b":{"c[]":1}})"), (Paths{{"a.b", "object/1"}, {"a.b.c[]", "number/1"}}));
}

TEST(FilterPathSampleTest, KnownTablesAreSampledUnknownOnesTakenWhole) {
  // The second argument tells whether the page is taken whole: with false, 100 of the 150 small
  // items are kept, with true all of them.
  std::vector<json::Object> small(150, item_of(R"({"pk":"a"})"));
  EXPECT_EQ(select_items_for_learning(small, false).size(), 100u);
  EXPECT_EQ(select_items_for_learning(small, true).size(), 150u);

  // {"p":"…"} is 8 bytes of JSON around the text.
  const auto sized = [](std::size_t bytes) {
    json::Object item;
    // The subtraction is unsigned, so a size below 8 would wrap round to a huge string.
    item.add("p", std::string(bytes - 8, 'x'));
    return item;
  };
  // The first item is taken even when it alone is past the byte limit, so a table of very large
  // items still teaches something; the 100-byte one after it is left out.
  const std::vector<json::Object> huge_first{sized(kKnownTableSampleBytes + 1), sized(100)};
  EXPECT_EQ(select_items_for_learning(huge_first, false).size(), 1u);
  // The first two add up to the limit exactly, (limit - 100) + 100, and both stay; the third, of 9
  // bytes, would go past it.
  const std::vector<json::Object> exact{sized(kKnownTableSampleBytes - 100), sized(100), sized(1 + 8)};
  EXPECT_EQ(select_items_for_learning(exact, false).size(), 2u) << "exactly 512 KiB is still taken";
  // One byte more than above: (limit - 100) + 101 is limit + 1, so the second item is dropped.
  // Taken whole, as in the last check, the same two items both stay.
  const std::vector<json::Object> past{sized(kKnownTableSampleBytes - 100), sized(101)};
  EXPECT_EQ(select_items_for_learning(past, false).size(), 1u);
  EXPECT_EQ(select_items_for_learning(past, true).size(), 2u);
}

// Gives each test a store file of its own behind an app handle. The handle is built from the sink
// and the runtime, so it is declared after them and destroyed before them.
class FilterPathServiceTest : public ::testing::Test {
 protected:
  TestDir dir;
  // A single blocking thread lets a test stop all blocking work by occupying that one thread.
  platform::async::Runtime runtime{{.worker_threads = 2, .max_blocking_threads = 1}};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  host::AppHandle app{sink, &runtime};
  const std::string arn = "arn:aws:dynamodb:eu-west-1:123456789012:table/t";

  void SetUp() override {
    auto connection = corvabel::local_store::setup_db_at(dir.path() / "store.db");
    ASSERT_TRUE(connection);
    app.manage(std::make_shared<corvabel::local_store::DbState>(std::move(*connection)));
  }

  // Gives the listing as JSON text. A failed listing records a failure and yields an empty string,
  // which cannot pass for the "[]" of a table without paths.
  std::string listed(std::string_view table_arn) {
    auto paths = list_filter_paths(app, table_arn);
    EXPECT_TRUE(paths) << paths.error();
    return paths ? json::to_json_text(*paths) : std::string();
  }
};

TEST_F(FilterPathServiceTest, RunsMergeIntoTheStoreAndListMostSeenFirst) {
  std::vector<json::Object> first{item_of(R"({"pk":"a","v":"x"})"), item_of(R"({"pk":"b"})")};
  // The result counts distinct paths, not sightings: pk is seen twice and v once, which makes 2.
  ASSERT_EQ(learn_filter_paths(app, arn, first), 2u);
  std::vector<json::Object> second{item_of(R"({"v":5})")};
  ASSERT_EQ(learn_filter_paths(app, arn, second), 1u);

  auto paths = list_filter_paths(app, arn);
  ASSERT_TRUE(paths) << paths.error();
  ASSERT_EQ(paths->size(), 2u);
  EXPECT_EQ((*paths)[0].path, "pk");  // 2 seen; "v" also 2, after it by path
  EXPECT_EQ((*paths)[1].path, "v");
  // The string came from the first run and the number from the second: a merge adds to the stored
  // types instead of replacing them.
  EXPECT_EQ((*paths)[1].types, (std::vector<std::string>{"number", "string"}));
  // One sighting from each run, 1 + 1.
  EXPECT_EQ((*paths)[1].seen_count, 2);
  EXPECT_TRUE((*paths)[1].last_seen_at.ends_with("+00:00")) << (*paths)[1].last_seen_at;

  // Empty items store nothing; a table without paths lists [] and stays
  // unknown, as no catalogue is registered yet for the lister to mark.
  std::vector<json::Object> empty{json::Object{}, json::Object{}};
  EXPECT_EQ(learn_filter_paths(app, "other", empty), 0u);
  EXPECT_EQ(listed("other"), "[]");
}

TEST_F(FilterPathServiceTest, ListingMarksOnlyTablesWithPathsKnown) {
  register_catalog_manager(app);
  auto catalog = app.try_state<FilterPathCatalogManager>();
  std::vector<json::Object> items{item_of(R"({"pk":"a"})")};
  ASSERT_EQ(learn_filter_paths(app, arn, items), 1u);
  EXPECT_EQ(listed("empty-table"), "[]");
  EXPECT_FALSE(catalog->has_known_catalog("empty-table"));
  // Learning by a direct call has stored a path for this table, yet it does not mark the table as
  // known; the listing below does.
  EXPECT_FALSE(catalog->has_known_catalog(arn));
  (void)listed(arn);
  EXPECT_TRUE(catalog->has_known_catalog(arn));
}

TEST_F(FilterPathServiceTest, OneLearningTaskPerTableWhileThePoolIsHeld) {
  // Two members, so two paths, each seen once; the counts at the end rest on this.
  const std::vector<json::Object> page{item_of(R"({"pk":"a","n":1})")};
  EXPECT_FALSE(schedule_learning(app, arn, page)) << "no catalogue registered";
  register_catalog_manager(app);
  auto catalog = app.try_state<FilterPathCatalogManager>();
  EXPECT_FALSE(schedule_learning(app, arn, {})) << "an empty page";

  // The one blocking thread is held, so the learning job cannot start.
  std::promise<void> release;
  auto released = release.get_future().share();
  // The gate is passed as an argument because a coroutine keeps its parameters in its own frame,
  // while captures would be gone with the temporary lambda. The blocking job then takes its own
  // copy of the shared future.
  auto hold = runtime.spawn([](std::shared_future<void> gate) -> platform::async::Task<void> {
    auto waiting = platform::async::run_blocking([gate] { gate.wait(); });
    co_await std::move(waiting);
  }(released));
  // Gives the runtime time to put the waiting job on the blocking thread; otherwise the learning
  // job might get there first and finish before the second call below.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // True means the page was accepted, not that it has been learned: the job still waits for the
  // held thread.
  EXPECT_TRUE(schedule_learning(app, arn, page));
  EXPECT_FALSE(schedule_learning(app, arn, page)) << "the table is still learning";
  EXPECT_TRUE(schedule_learning(app, "another-table", page)) << "other tables learn beside it";
  // Must come before the polling below, as no learning job can run until the thread is free.
  release.set_value();

  // Polls for about 5 seconds at most (500 times 10 ms) and leaves the verdict to the check after
  // it.
  for (int i = 0; i < 500 && !catalog->has_known_catalog(arn); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(catalog->has_known_catalog(arn));
  auto listed_paths = list_filter_paths(app, arn);
  ASSERT_TRUE(listed_paths);
  EXPECT_EQ(listed_paths->size(), 2u) << "the skipped page added nothing";
  EXPECT_EQ((*listed_paths)[0].seen_count, 1);
  // The task has left the in-flight set: the next page learns again.
  for (int i = 0; i < 500 && !catalog->try_start_learning(arn); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop above ended by taking the table's learning slot itself, so the slot has to be given
  // back or the next call would be refused.
  catalog->finish_learning(arn);
  EXPECT_TRUE(schedule_learning(app, arn, page));
}

TEST_F(FilterPathServiceTest, AFailedJobLeavesTheTableFreeAndUnknown) {
  // This handle shares the sink and the runtime but is never given a DbState, so the job fails for
  // want of a store.
  host::AppHandle storeless{sink, &runtime};
  register_catalog_manager(storeless);
  auto catalog = storeless.try_state<FilterPathCatalogManager>();
  const std::vector<json::Object> page{item_of(R"({"pk":"a"})")};
  EXPECT_EQ(learn_filter_paths(storeless, arn, page), std::unexpected(std::string("Failed to get database state")));
  ASSERT_TRUE(schedule_learning(storeless, arn, page));
  bool free = false;
  for (int i = 0; i < 500 && !free; ++i) {
    // A successful try takes the slot, so the loop must stop at the first one; a second try would
    // be refused by this test's own hold.
    free = catalog->try_start_learning(arn);
    if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(free);
  // A failed job must free the slot without marking the table, or its paths would be taken as
  // known when none were stored.
  EXPECT_FALSE(catalog->has_known_catalog(arn));
}

}  // namespace
}  // namespace corvabel_lib::service::table_filter_path_service
