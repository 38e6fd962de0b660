/*
 * Tests the path from a folder event to a refresh of the AWS profiles. sync chooses which folders
 * to watch for a list of files, following links and falling back to a parent folder, and
 * needs_refresh takes one outcome, keeps the watched set up to date and says whether the files may
 * have changed. The first tests call these directly with a FakeFolderWatch and hand-made events.
 * DebounceTest runs the whole task instead, feeding it outcomes through a channel and moving a
 * manual clock, so that the quiet period can be checked to the millisecond.
 */
#include "corvabel_lib/host/aws_config_watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/async/manual_clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/base/log.hpp>

#include "corvabel_lib/app_runtime.hpp"
#include "corvabel_lib/host/credentials.hpp"
#include "shell_test_support.hpp"
#include "test_dir.hpp"

namespace corvabel_lib::host::aws_config_watcher {
namespace {

namespace fs = std::filesystem;
using platform::base::FolderEvent;
using platform::base::FolderEventKind;

// Watches real folders only (as inotify would); folders listed in `refused` fail.
class FakeFolderWatch final : public FolderWatch {
 public:
  explicit FakeFolderWatch(std::set<fs::path> refused = {}) : refused_(std::move(refused)) {}
  std::expected<void, std::string> watch(const fs::path& folder) override {
    ++attempts;
    // Refusal is checked before existence, so a folder that is really there can still be made to
    // fail.
    if (refused_.contains(folder)) return std::unexpected(std::string("Permission denied (os error 13)"));
    if (!fs::is_directory(folder)) return std::unexpected(std::string("No such file or directory (os error 2)"));
    return {};
  }
  void unwatch(const fs::path& folder) override { unwatched.push_back(folder); }

  // Atomic because the debounce task raises it on a runtime thread while the test polls it. The
  // unwatched list has no such protection and is read only by tests that stay on one thread.
  std::atomic<int> attempts{0};
  std::vector<fs::path> unwatched;

 private:
  std::set<fs::path> refused_;
};

class WarningCounter final : public platform::base::log::Sink {
 public:
  // Accepts all levels so that log sees each message; the choice of what to count is made there,
  // by level and by the start of the text.
  bool enabled(platform::base::log::Level, std::string_view) const noexcept override { return true; }
  void log(platform::base::log::Level level, std::string_view, std::string message) override {
    if (level == platform::base::log::Level::warn && message.starts_with("Cannot watch ")) ++warnings;
  }
  std::atomic<int> warnings{0};
};

FolderEvent event(FolderEventKind kind, std::vector<fs::path> paths, bool rename = false) {
  return FolderEvent{kind, rename, std::move(paths)};
}

TEST(AwsConfigWatcherTest, TouchesFileByNameForChangingKindsOnly) {
  const std::vector<fs::path> files = {"/home/u/.aws/config", "/home/u/.aws/credentials"};
  struct Case {
    FolderEvent event;
    bool touches;
  };
  // The match is on the exact file name, case included, and one matching path among several is
  // enough, as when a temporary file is renamed over config. Access and other never count, while
  // the unspecific kind any does, provided the event names a file.
  const std::vector<Case> cases = {
      {event(FolderEventKind::modify, {"/home/u/.aws/config"}), true},
      {event(FolderEventKind::create, {"/elsewhere/credentials"}), true},  // the folder is not compared
      {event(FolderEventKind::remove, {"/home/u/.aws/config"}), true},
      {event(FolderEventKind::any, {"/home/u/.aws/config"}), true},
      {event(FolderEventKind::modify, {"/home/u/.aws/config.tmp", "/home/u/.aws/config"}, true), true},
      {event(FolderEventKind::access, {"/home/u/.aws/config"}), false},
      {event(FolderEventKind::other, {"/home/u/.aws/config"}), false},
      {event(FolderEventKind::modify, {"/home/u/.aws/sso-cache.json"}), false},
      {event(FolderEventKind::modify, {"/home/u/.aws/Config"}), false},
      {event(FolderEventKind::any, {}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(touches_file(c.event, files), c.touches) << (c.event.paths.empty() ? "" : c.event.paths[0].string());
  }
}

TEST(AwsConfigWatcherTest, MissingFolderFallsBackToItsParentAndBack) {
  TestDir dir;
  WatchedFolders folders;
  // folders.watcher takes ownership on reset. The raw pointer is kept for looking at the fake and
  // is valid only as long as that watcher lives.
  auto* fake = new FakeFolderWatch();
  folders.watcher.reset(fake);
  folders.files = {dir.path() / ".aws" / "config", dir.path() / ".aws" / "credentials"};

  // The .aws folder does not exist yet, so watching it fails and its parent is watched in its
  // place. The second sync arrives at the same set and reports no change.
  EXPECT_TRUE(sync(folders));
  EXPECT_EQ(folders.watched, std::set<fs::path>{dir.path()});
  EXPECT_FALSE(sync(folders));

  // Something beside the folder is not a reason to refresh.
  EXPECT_FALSE(needs_refresh(folders, event(FolderEventKind::create, {dir.path() / "notes.txt"})));
  // Neither is a file of the right name while only the ancestor is watched.
  EXPECT_FALSE(needs_refresh(folders, event(FolderEventKind::create, {dir.path() / "config"})));

  fs::create_directory(dir.path() / ".aws");
  // The event names neither file, yet a refresh is due: the folder has appeared, the watch moves
  // down to it, and files may already have been written there before the watch began. The parent
  // is released.
  EXPECT_TRUE(needs_refresh(folders, event(FolderEventKind::create, {dir.path() / ".aws"})));
  EXPECT_EQ(folders.watched, std::set<fs::path>{dir.path() / ".aws"});
  EXPECT_EQ(fake->unwatched, std::vector<fs::path>{dir.path()});

  EXPECT_TRUE(needs_refresh(folders, event(FolderEventKind::modify, {dir.path() / ".aws" / "config"})));
  EXPECT_FALSE(needs_refresh(folders, event(FolderEventKind::access, {dir.path() / ".aws" / "config"})));

  // The folder goes: back to the parent, and a refresh is due.
  fs::remove(dir.path() / ".aws");
  // The fallback works in both directions, so a later re-creation of the folder will be noticed
  // through the parent again.
  EXPECT_TRUE(needs_refresh(folders, event(FolderEventKind::remove, {dir.path() / ".aws"})));
  EXPECT_EQ(folders.watched, std::set<fs::path>{dir.path()});

  // A watcher error alone changes nothing.
  EXPECT_FALSE(needs_refresh(folders, Outcome(std::unexpected(std::string("read failed")))));
}

TEST(AwsConfigWatcherTest, FolderThatCannotBeWatchedWarnsOnceAndItsParentStandsIn) {
  TestDir dir;
  fs::create_directory(dir.path() / "locked");
  auto counter = std::make_shared<WarningCounter>();
  // The sink is global to the process, so the one it replaces is kept and put back before the
  // results are checked.
  auto previous = platform::base::log::install_sink(counter);
  WatchedFolders folders;
  auto* fake = new FakeFolderWatch({dir.path() / "locked"});
  folders.watcher.reset(fake);
  folders.files = {dir.path() / "locked" / "config", dir.path() / "locked" / "credentials"};
  EXPECT_TRUE(sync(folders));
  // The event is irrelevant in itself; each call makes the watcher try the locked folder again.
  // With the first sync that is at least four attempts but a single warning, as the folder is
  // remembered in failed.
  for (int i = 0; i < 3; ++i) (void)needs_refresh(folders, event(FolderEventKind::modify, {dir.path() / "x"}));
  platform::base::log::install_sink(previous);
  EXPECT_EQ(folders.watched, std::set<fs::path>{dir.path()});
  EXPECT_EQ(folders.failed, std::set<fs::path>{dir.path() / "locked"});
  EXPECT_EQ(counter->warnings.load(), 1);
  EXPECT_GE(fake->attempts.load(), 4);  // tried again on every sync
}

TEST(AwsConfigWatcherTest, LinkedFilesAreFollowedToTheirTargetsAndARepointedLinkMovesTheWatch) {
  TestDir dir;
  const fs::path aws = dir.path() / "home" / ".aws";
  const fs::path dotfiles = dir.path() / "dotfiles";
  const fs::path other = dir.path() / "other";
  for (const auto& folder : {aws, dotfiles / "aws", other}) fs::create_directories(folder);
  std::ofstream(dotfiles / "aws" / "aws-config") << "[default]\n";
  std::ofstream(other / "cfg") << "[default]\n";
  // A relative link, then a link to a link.
  fs::create_symlink("../../dotfiles/aws/aws-config", aws / "config");
  fs::create_symlink(dotfiles / "creds-link", aws / "credentials");
  fs::create_symlink(dotfiles / "aws" / "aws-credentials", dotfiles / "creds-link");

  WatchedFolders folders;
  auto* fake = new FakeFolderWatch();
  folders.watcher.reset(fake);
  folders.files = {aws / "config", aws / "credentials"};
  // Each file is followed by the links and targets of its chain, in order. aws-credentials is
  // listed although it does not exist, so that its creation can be noticed.
  EXPECT_EQ(followed_files(folders.files),
            (std::vector<fs::path>{aws / "config", dotfiles / "aws" / "aws-config", aws / "credentials",
                                   dotfiles / "creds-link", dotfiles / "aws" / "aws-credentials"}));
  EXPECT_TRUE(sync(folders));
  // Five paths lie in three folders. The middle folder of the chain is needed too, since
  // creds-link itself may be repointed.
  EXPECT_EQ(folders.watched, (std::set<fs::path>{aws, dotfiles, dotfiles / "aws"}));

  // Events carry the name of the target, aws-config, which differs from the configured name
  // config. Comparing with the configured files alone would miss them.
  EXPECT_TRUE(needs_refresh(folders, event(FolderEventKind::modify, {dotfiles / "aws" / "aws-config"})));
  EXPECT_TRUE(needs_refresh(folders, event(FolderEventKind::create, {dotfiles / "aws" / "aws-credentials"})));
  EXPECT_FALSE(needs_refresh(folders, event(FolderEventKind::modify, {dotfiles / "aws" / "notes"})));

  // The link is pointed elsewhere: its new target's folder is watched instead.
  fs::remove(aws / "config");
  fs::create_symlink(other / "cfg", aws / "config");
  EXPECT_TRUE(needs_refresh(folders, event(FolderEventKind::create, {aws / "config"})));
  // dotfiles/aws stays in the set because the credentials chain still ends there; only the config
  // chain has moved to other.
  EXPECT_EQ(folders.watched, (std::set<fs::path>{aws, dotfiles, dotfiles / "aws", other}));
  EXPECT_TRUE(needs_refresh(folders, event(FolderEventKind::modify, {other / "cfg"})));

  // A loop of links ends the chain instead of the watcher.
  fs::remove(dotfiles / "aws" / "aws-credentials");
  fs::create_symlink(dotfiles / "creds-link", dotfiles / "aws" / "aws-credentials");
  // The chain goes credentials, creds-link, aws-credentials and then back to creds-link, which is
  // already listed, so it stops at three entries.
  EXPECT_EQ(followed_files(std::vector<fs::path>{aws / "credentials"}).size(), 3u);
}

// The debounce task on a runtime with a manual clock, a real local store and
// AWS files in a scratch folder.
class DebounceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_.path() / "aws");
    std::ofstream(dir_.path() / "aws" / "config") << "[profile dev]\nregion = eu-west-1\n";
    ::setenv("AWS_CONFIG_FILE", (dir_.path() / "aws" / "config").c_str(), 1);
    // The credentials folder cannot be watched, so every sync asks for it:
    // the test counts those attempts to know the task handled an outcome.
    ::setenv("AWS_SHARED_CREDENTIALS_FILE", (dir_.path() / "creds" / "credentials").c_str(), 1);
    fs::create_directory(dir_.path() / "creds");
    auto connection = corvabel::local_store::setup_db_at(dir_.path() / "corvabel.db");
    ASSERT_TRUE(connection.has_value());
    app_.manage(std::make_shared<corvabel::local_store::DbState>(std::move(*connection)));
    app_runtime::register_app_state(app_);
    // The hub notice is written to the same sink as the app's events, so one list shows the order
    // of all of them. The sink is captured by shared pointer and stays alive as long as the
    // subscription.
    credentials_change_hub(app_)->subscribe([sink = sink_](const credentials::ProfileCredentialsChanged& notice) {
      (void)sink->emit(notice.all_profiles && notice.profile_name.empty() ? "hub:all" : "hub:one", "null");
    });

    WatchedFolders folders;
    // The creds folder exists but is refused. That keeps it a candidate on each sync, which is
    // what makes attempts a usable progress counter.
    fake_ = new FakeFolderWatch({dir_.path() / "creds"});
    folders.watcher.reset(fake_);
    folders.files = {dir_.path() / "aws" / "config", dir_.path() / "creds" / "credentials"};
    (void)sync(folders);
    auto [sender, receiver] = platform::async::channel<Outcome>();
    sender_.emplace(std::move(sender));
    // The folders move into the task, watcher included. The fake itself stays where it is, so
    // fake_ is still valid, but only while the task keeps the folders.
    task_ = runtime_.spawn(debounce(app_, std::move(folders), std::move(receiver), kQuietPeriod));
  }
  void TearDown() override {
    sender_.reset();
    task_.abort();
    ::unsetenv("AWS_CONFIG_FILE");
    ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
  }

  // Sends an outcome and waits until the task has handled it.
  void send(FolderEvent e) {
    // Read before sending, since the task may handle the outcome at once and the wait below would
    // then look for a second attempt.
    const int before = fake_->attempts.load();
    ASSERT_TRUE(sender_->send(Outcome(std::move(e))).has_value());
    // Waits in real time, for at least 20 seconds before giving up, because the manual clock does
    // not drive the worker threads.
    for (int i = 0; i < 20000 && fake_->attempts.load() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(fake_->attempts.load(), before);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events()) out.push_back(e.name);
    return out;
  }

  // Members are destroyed in reverse order, so app_ goes before the runtime it points to, and the
  // scratch folder goes last.
  TestDir dir_;
  std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
  platform::async::Runtime runtime_{{.worker_threads = 2, .clock = clock_}};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  AppHandle app_{sink_, &runtime_};
  FakeFolderWatch* fake_ = nullptr;
  std::optional<platform::async::Sender<Outcome>> sender_;
  platform::async::JoinHandle<void> task_;
};

TEST_F(DebounceTest, ThreeQuickSavesGiveOneRefreshHalfASecondAfterTheLast) {
  const fs::path config = dir_.path() / "aws" / "config";
  send(event(FolderEventKind::modify, {config}));
  // The task must have set its timer before the clock moves. Otherwise the period would be counted
  // from the later time and the sums below would not hold.
  ASSERT_TRUE(clock_->wait_for_timers(1));
  clock_->advance(std::chrono::milliseconds(150));
  send(event(FolderEventKind::modify, {config}));
  ASSERT_TRUE(clock_->wait_for_timers(1));
  clock_->advance(std::chrono::milliseconds(150));
  std::ofstream(config, std::ios::app) << "[profile added]\n";
  send(event(FolderEventKind::modify, {config}));
  ASSERT_TRUE(clock_->wait_for_timers(1));
  // Unrelated names and reads do not restart the period.
  send(event(FolderEventKind::create, {dir_.path() / "aws" / "cli-cache.json"}));
  send(event(FolderEventKind::access, {config}));
  // The saves come at 0, 150 and 300 ms, so the refresh is due at 800. This step reaches 799, well
  // past the 500 at which the first save alone would have fired.
  clock_->advance(std::chrono::milliseconds(499));
  EXPECT_TRUE(names().empty());

  clock_->advance(std::chrono::milliseconds(1));
  for (int i = 0; i < 20000 && names().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Credentials subscribers are told first, then the new state goes out, then the notice that
  // profiles changed.
  EXPECT_EQ(names(), (std::vector<std::string>{"hub:all", "app_state_updated", "aws_profiles_changed"}));
  auto state = app_runtime::current_app_state_payload(app_);
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->profiles.size(), 2U);
  // The state was read after the quiet period, so it has the profile appended before the last
  // save, listed ahead of dev although the file has it second.
  EXPECT_EQ(state->profiles[0].name, "added");
  EXPECT_EQ(sink_->named("aws_profiles_changed")[0].payload, "null");
}

TEST_F(DebounceTest, IrrelevantOutcomesScheduleNothing) {
  send(event(FolderEventKind::modify, {dir_.path() / "aws" / "credentials.bak"}));
  send(event(FolderEventKind::access, {dir_.path() / "aws" / "config"}));
  send(event(FolderEventKind::other, {dir_.path() / "aws" / "config"}));
  // send returns only once the task has taken up the outcome, so a count of zero is not simply a
  // check made too early.
  EXPECT_EQ(clock_->pending_timers(), 0U);
  EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace corvabel_lib::host::aws_config_watcher
