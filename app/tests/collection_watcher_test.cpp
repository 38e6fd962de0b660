/*
 * Checks which folders the collection watcher follows, both when it is given a list directly and
 * when it is started on the app and follows the state. Each update replaces the wanted set, and
 * watched_count shows the outcome. The started watcher is held as app state, so replacing the
 * app's payload is enough to change what it follows. Which folder events call for a reload is
 * tested without any real folder.
 */
#include "corvabel_lib/service/collection_watcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <platform/async/runtime.hpp>

#include "corvabel_lib/app_runtime.hpp"
#include "shell_test_support.hpp"
#include "test_dir.hpp"

namespace corvabel_lib::service::collection_watcher {
namespace {

namespace fs = std::filesystem;
using platform::base::FolderEvent;
using platform::base::FolderEventKind;

class CollectionWatcherTest : public ::testing::Test {
 protected:
  platform::async::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // The handle points at the runtime, so runtime is declared first and destroyed last.
  host::AppHandle app{sink, &runtime};
  TestDir dir;

  void SetUp() override { app_runtime::register_app_state(app); }
};

TEST_F(CollectionWatcherTest, FollowsTheFoldersGivenAndStopsAtTheFirstThatCannotBeWatched) {
  const std::string a = (dir.path() / "a").string();
  const std::string b = (dir.path() / "b").string();
  const std::string gone = (dir.path() / "gone").string();
  fs::create_directories(a);
  fs::create_directories(b);
  CollectionWatcher watcher(app);
  // The repeated folder counts once: {a, a, b} gives 2 watches.
  ASSERT_TRUE(watcher.update_watchers(std::vector<std::string>{a, a, b}).has_value());
  EXPECT_EQ(watcher.watched_count(), 2U);

  // gone was never created. It stands between the two watched folders to show that an update
  // failing halfway does not drop b.
  auto failed = watcher.update_watchers(std::vector<std::string>{a, gone, b});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Cannot watch '" + gone + "': ")) << failed.error();
  // a and b stay watched; the folders after the failure are not looked at.
  EXPECT_EQ(watcher.watched_count(), 2U);

  // The list is the whole wanted set and not an addition, so a is let go.
  ASSERT_TRUE(watcher.update_watchers(std::vector<std::string>{b}).has_value());
  EXPECT_EQ(watcher.watched_count(), 1U);
}

TEST(CollectionWatcherEvents, OnlyChangesCallForAReload) {
  const struct {
    FolderEventKind kind;
    bool reload;
  } cases[] = {{FolderEventKind::any, true},    {FolderEventKind::create, true},  {FolderEventKind::modify, true},
               {FolderEventKind::remove, true}, {FolderEventKind::access, false}, {FolderEventKind::other, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(needs_reload(FolderEvent{c.kind, false, {}}), c.reload) << static_cast<int>(c.kind);
  }
  // A watch error carries no change and must not cause a reload.
  EXPECT_FALSE(needs_reload(std::unexpected(std::string("queue read failed"))));
}

TEST_F(CollectionWatcherTest, AStartedWatcherFollowsTheStateAndASecondStartKeepsIt) {
  const std::string a = (dir.path() / "a").string();
  fs::create_directories(a);
  ASSERT_TRUE(start_watching_collections(app).has_value());
  auto first = app.try_state<CollectionWatcher>();
  ASSERT_NE(first, nullptr);
  // The state has no collections yet, so the watcher runs with nothing to follow.
  EXPECT_EQ(first->watched_count(), 0U);

  corvabel::protocol::app::AppStatePayload state;
  state.request_collections.push_back({"a", a, {}, {}});
  // No call is made to the watcher itself; the count has already changed when the replacement
  // returns.
  ASSERT_TRUE(app_runtime::replace_app_state_payload(app, state).has_value());
  EXPECT_EQ(first->watched_count(), 1U);

  ASSERT_TRUE(start_watching_collections(app).has_value());
  // Comparing the pointers shows that the running watcher was kept and not replaced by an equal
  // one.
  EXPECT_EQ(app.try_state<CollectionWatcher>(), first);
  // An empty payload takes away the last collection and its watch with it.
  ASSERT_TRUE(app_runtime::replace_app_state_payload(app, {}).has_value());
  EXPECT_EQ(first->watched_count(), 0U);
}

}  // namespace
}  // namespace corvabel_lib::service::collection_watcher
