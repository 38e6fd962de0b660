/*
 * Runs a folder watcher on real temporary folders and checks which events arrive. The handler adds
 * each outcome to a list under a mutex, and the test thread waits until one with the wanted kind
 * and path is there. Outcomes stay in the list, so a wait also finds an event that came earlier,
 * and the order of the waits proves nothing about the order of events. To show that something was
 * not reported, a test waits for an event that must come later and then searches the whole list.
 */
#include "platform/base/folder_watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace platform::base {
namespace {

namespace fs = std::filesystem;

// Collects the handler's outcomes so the test thread can wait for one.
struct Collected {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<FolderWatchOutcome> outcomes;

  void add(FolderWatchOutcome outcome) {
    {
      std::lock_guard lock(mutex);
      outcomes.push_back(std::move(outcome));
    }
    // Notifies after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    arrived.notify_all();
  }

  // The first event with this kind and path; fails the test after a generous wait.
  FolderEvent wait_for(FolderEventKind kind, const fs::path& path) {
    std::unique_lock lock(mutex);
    FolderEvent found;
    // The predicate runs before the first sleep and again after each wake, scanning from the
    // start. On a timeout the failure is not fatal: the caller goes on with a default FolderEvent.
    bool ok = arrived.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& outcome : outcomes) {
        if (outcome && outcome->kind == kind && !outcome->paths.empty() && outcome->paths[0] == path) {
          found = *outcome;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ok) << "no event of kind " << static_cast<int>(kind) << " for " << path;
    return found;
  }
};

class FolderWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "folder-watch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The handler captures this, so collected_ must outlive the watcher.
    auto watcher = FolderWatcher::create([this](FolderWatchOutcome outcome) { collected_.add(std::move(outcome)); });
    ASSERT_TRUE(watcher.has_value()) << watcher.error();
    watcher_ = std::move(*watcher);
  }
  void TearDown() override {
    // The watcher goes before the folder does, so the cleanup is not watched and no handler call
    // meets a fixture being destroyed.
    watcher_.reset();
    fs::remove_all(dir_);
  }

  Collected collected_;
  fs::path dir_;
  std::unique_ptr<FolderWatcher> watcher_;
};

TEST_F(FolderWatcherTest, ReportsCreateModifyRenameAndRemoveOfEntries) {
  ASSERT_TRUE(watcher_->watch(dir_).has_value());
  { std::ofstream(dir_ / "config") << "[default]\n"; }
  collected_.wait_for(FolderEventKind::create, dir_ / "config");
  collected_.wait_for(FolderEventKind::modify, dir_ / "config");
  { std::ofstream(dir_ / "config.tmp") << "x"; }
  fs::rename(dir_ / "config.tmp", dir_ / "credentials");
  // A file moved into place counts as modify under its new name, with the rename flag set, not as
  // create.
  EXPECT_TRUE(collected_.wait_for(FolderEventKind::modify, dir_ / "credentials").rename);
  fs::remove(dir_ / "config");
  collected_.wait_for(FolderEventKind::remove, dir_ / "config");
}

TEST_F(FolderWatcherTest, NotRecursiveAndReportsTheFolderItselfGoing) {
  fs::create_directory(dir_ / "aws");
  fs::create_directory(dir_ / "aws" / "cache");
  ASSERT_TRUE(watcher_->watch(dir_ / "aws").has_value());
  { std::ofstream(dir_ / "aws" / "cache" / "token.json") << "{}"; }
  fs::remove_all(dir_ / "aws");
  // The folder can only go after its content, so its removal serves as the end mark for the search
  // below.
  collected_.wait_for(FolderEventKind::remove, dir_ / "aws");
  // The watcher is still running and may add outcomes, so the list is read under the lock.
  std::lock_guard lock(collected_.mutex);
  for (const auto& outcome : collected_.outcomes) {
    ASSERT_TRUE(outcome.has_value());
    for (const auto& path : outcome->paths) EXPECT_NE(path, dir_ / "aws" / "cache" / "token.json");
  }
}

TEST_F(FolderWatcherTest, RecursiveWatchesTheTreeAndFoldersMadeLaterButNoLinks) {
  // Two levels exist before the watch starts, so the event for a.wexl shows that the first walk
  // reaches below direct children.
  fs::create_directories(dir_ / "base" / "c" / "deep");
  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "base" / "link");
  ASSERT_TRUE(watcher_->watch_recursive(dir_ / "base").has_value());
  { std::ofstream(dir_ / "base" / "c" / "deep" / "a.wexl") << "x"; }
  collected_.wait_for(FolderEventKind::create, dir_ / "base" / "c" / "deep" / "a.wexl");

  // A folder made later is watched before its event is handed on.
  fs::create_directory(dir_ / "base" / "later");
  // This wait is needed before b.wexl is written: until the event arrives, the new folder may have
  // no watch yet.
  collected_.wait_for(FolderEventKind::create, dir_ / "base" / "later");
  { std::ofstream(dir_ / "base" / "later" / "b.wexl") << "x"; }
  collected_.wait_for(FolderEventKind::create, dir_ / "base" / "later" / "b.wexl");

  // Behind the link nothing is watched: the file there comes before the
  // sentinel, and inotify keeps the order of one instance's events.
  { std::ofstream(dir_ / "outside" / "hidden.wexl") << "x"; }
  { std::ofstream(dir_ / "base" / "sentinel") << "x"; }
  collected_.wait_for(FolderEventKind::create, dir_ / "base" / "sentinel");
  std::lock_guard lock(collected_.mutex);
  for (const auto& outcome : collected_.outcomes) {
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    for (const auto& path : outcome->paths) {
      // Compares the bare name, since the file could be reported by way of the link or under its
      // real folder.
      EXPECT_NE(path.filename(), "hidden.wexl") << path;
    }
  }
}

TEST_F(FolderWatcherTest, RefusesMissingFoldersAndUnknownUnwatch) {
  EXPECT_FALSE(watcher_->watch_recursive(dir_ / "missing").has_value());
  EXPECT_FALSE(watcher_->watch(dir_ / "missing").has_value());
  // The folder exists but was never watched, which is an error. The calls after it show that the
  // refusals leave the watcher usable.
  EXPECT_FALSE(watcher_->unwatch(dir_).has_value());
  ASSERT_TRUE(watcher_->watch(dir_).has_value());
  EXPECT_TRUE(watcher_->unwatch(dir_).has_value());
}

}  // namespace
}  // namespace platform::base
