/*
 * Watches the folders of the AWS config and credentials files and tells the application when the
 * profiles may have changed. A callback on the watcher's thread sends each outcome through a
 * channel to the debounce task, which owns the set of watched folders. The task updates that set
 * after every outcome and waits for a quiet period before it announces anything. An announcement
 * goes to the credentials hub first, then refreshes the application state, then emits an event.
 */
#include "corvabel_lib/host/aws_config_watcher.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <corvabel/aws_auth/aws_profile_manager.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/sleep.hpp>
#include <platform/async/timeout.hpp>
#include <platform/base/log.hpp>

#include "corvabel_lib/host/credentials.hpp"
#include "corvabel_lib/host/state_refresh.hpp"

namespace corvabel_lib::host::aws_config_watcher {
namespace aws_config_watcher_detail {

namespace fs = std::filesystem;
namespace log = platform::base::log;
constexpr std::string_view kTarget = "corvabel_lib::host::aws_config_watcher";

// The folder watch of the running application, over inotify.
class InotifyFolderWatch final : public FolderWatch {
 public:
  explicit InotifyFolderWatch(std::unique_ptr<platform::base::FolderWatcher> watcher) : watcher_(std::move(watcher)) {}
  std::expected<void, std::string> watch(const fs::path& folder) override { return watcher_->watch(folder); }
  void unwatch(const fs::path& folder) override { (void)watcher_->unwatch(folder); }

 private:
  std::unique_ptr<platform::base::FolderWatcher> watcher_;
};

bool is_directory(const fs::path& folder) {
  std::error_code ignored;
  return fs::is_directory(folder, ignored);
}

// After the quiet period: every profile may have changed.
platform::async::Task<void> announce_profiles_changed(AppHandle app) {
  // With all_profiles set the name is not used to pick a profile, so it stays empty. Publishing
  // first empties the cached clients before the state is refreshed.
  credentials_change_hub(app)->publish({std::string(), true});
  auto refresh = refresh_app_state(app);
  auto refreshed = co_await std::move(refresh);
  // A failed refresh is only logged; the event below is still emitted.
  if (!refreshed) log::error(kTarget, "Failed to refresh after an AWS config change: {}", refreshed.error());
  if (auto emitted = app.emit(kAwsProfilesChanged, "null"); !emitted) {
    log::error(kTarget, "Failed to emit aws_profiles_changed: {}", emitted.error());
  }
}

}  // namespace aws_config_watcher_detail

namespace detail = aws_config_watcher_detail;
namespace fs = std::filesystem;
using platform::base::FolderEvent;
using platform::base::FolderEventKind;

// Lists each file together with every link target on the way to the real one, without duplicates.
// If config links to /dots/aws, both paths are listed, so replacing the link and editing its
// target are both noticed.
std::vector<fs::path> followed_files(std::span<const fs::path> files) {
  // Bounds a chain of links, as the system's own resolution does.
  constexpr int kMaxLinks = 40;
  std::vector<fs::path> out;
  for (const fs::path& file : files) {
    fs::path at = file;
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
      if (std::find(out.begin(), out.end(), at) == out.end()) out.push_back(at);
      std::error_code error;
      if (!fs::is_symlink(at, error)) break;
      const fs::path target = fs::read_symlink(at, error);
      if (error || target.empty()) break;
      // A relative target counts from the link's real folder, which may
      // itself be reached through a link.
      const fs::path folder = fs::weakly_canonical(at.parent_path(), error);
      at = (target.is_absolute() ? target : (error ? at.parent_path() : folder) / target).lexically_normal();
    }
  }
  return out;
}

// For each file, climbs from its folder to the nearest directory that can be watched, then drops
// watches no longer needed. If ~/.aws does not exist, the home directory is watched instead, and
// the creation of ~/.aws leads to a later sync that moves the watch down. Returns whether the set
// changed.
bool sync(WatchedFolders& folders) {
  std::set<fs::path> desired;
  for (const fs::path& file : followed_files(folders.files)) {
    for (fs::path folder = file.parent_path(); !folder.empty(); folder = folder.parent_path()) {
      if (detail::is_directory(folder)) {
        if (desired.contains(folder) || folders.watched.contains(folder)) {
          desired.insert(folder);
          break;
        }
        auto watched = folders.watcher->watch(folder);
        if (watched) {
          folders.failed.erase(folder);
          desired.insert(folder);
          break;
        }
        // Warns once per folder; a later successful watch clears the record, so a new failure is
        // logged again.
        if (folders.failed.insert(folder).second) {
          detail::log::warn(detail::kTarget, "Cannot watch {} for AWS profile changes: {}", folder.string(),
                            watched.error());
        }
      }
      if (folder == folder.parent_path()) break;  // the root has no parent
    }
  }
  for (const fs::path& folder : folders.watched) {
    if (!desired.contains(folder)) folders.watcher->unwatch(folder);
  }
  const bool changed = desired != folders.watched;
  folders.watched = std::move(desired);
  return changed;
}

// Compares filenames only, so a folder spelled differently in the event does not hide a match.
// Access events are left out, since reading the files changes nothing.
bool touches_file(const FolderEvent& event, std::span<const fs::path> files) {
  if (event.kind == FolderEventKind::access || event.kind == FolderEventKind::other) return false;
  for (const fs::path& path : event.paths) {
    for (const fs::path& file : files) {
      if (path.filename().native() == file.filename().native()) return true;
    }
  }
  return false;
}

bool needs_refresh(WatchedFolders& folders, const Outcome& outcome) {
  bool touched = false;
  if (outcome) {
    std::vector<fs::path> covered;
    for (const fs::path& file : followed_files(folders.files)) {
      // A file whose own folder is missing is watched through an ancestor; without this test, an
      // unrelated file named config in that ancestor would count as a change.
      if (folders.watched.contains(file.parent_path())) covered.push_back(file);
    }
    touched = touches_file(*outcome, covered);
    const bool gone =
        outcome->kind == FolderEventKind::remove || (outcome->kind == FolderEventKind::modify && outcome->rename);
    if (gone) {
      for (const fs::path& path : outcome->paths) {
        // The watch of a removed or renamed folder no longer serves its path. Forgetting it before
        // sync makes sync watch the path anew if it exists again, or climb to a parent.
        if (folders.watched.erase(path) > 0) folders.watcher->unwatch(path);
      }
    }
  }
  const bool changed = sync(folders);
  return touched || changed;
}

// Merges bursts of changes into one announcement. With a quiet period of 500 ms, changes at 0 and
// 300 ms are announced once, at 800 ms.
platform::async::Task<void> debounce(AppHandle app, WatchedFolders folders, platform::async::Receiver<Outcome> receiver,
                                     platform::async::Duration quiet) {
  // The task is kept in the application's own registry: holding the
  // application strongly would keep both alive for good.
  const WeakAppHandle weak_app(app);
  { AppHandle released = std::move(app); }
  // Empty while nothing is pending, in which case the task waits without a time limit.
  std::optional<platform::async::TimePoint> deadline;
  for (;;) {
    std::optional<Outcome> outcome;
    if (!deadline) {
      auto next = receiver.recv();
      outcome = co_await std::move(next);
      if (!outcome) co_return;  // the watcher is gone
    } else {
      // The deadline is a fixed point in time, so outcomes that need no refresh do not postpone
      // the announcement.
      auto limited = platform::async::timeout_at(*deadline, receiver.recv());
      auto next = co_await std::move(limited);
      if (!next) {
        if (next.error().code != platform::async::ErrorCode::timed_out) co_return;
        deadline.reset();
        // Locked only for the announcement; if the application is gone, the task ends.
        std::optional<AppHandle> live = weak_app.lock();
        if (!live) co_return;
        auto announce = detail::announce_profiles_changed(std::move(*live));
        co_await std::move(announce);
        continue;
      }
      if (!*next) co_return;
      outcome = std::move(*next);
    }
    // Every relevant outcome restarts the quiet period.
    if (needs_refresh(folders, *outcome)) deadline = platform::async::now() + quiet;
  }
}

std::expected<std::shared_ptr<AwsConfigWatcher>, std::string> start(const AppHandle& app) {
  auto manager = corvabel::aws_auth::AwsProfileManager::create();
  if (!manager) return std::unexpected(manager.error().text());
  auto [sender, receiver] = platform::async::channel<Outcome>();
  // Runs on the watcher's thread: only hands the outcome over; once the
  // task has ended the send fails and the outcome is dropped.
  auto watcher = platform::base::FolderWatcher::create(
      [sender = std::move(sender)](Outcome outcome) { (void)sender.send(std::move(outcome)); });
  if (!watcher) return std::unexpected("Cannot watch the AWS config files: " + watcher.error());

  WatchedFolders folders;
  folders.watcher = std::make_unique<detail::InotifyFolderWatch>(std::move(*watcher));
  // Absolute, so that a relative AWS_CONFIG_FILE still has folders to walk.
  std::error_code ignored;
  folders.files = {fs::absolute(manager->config_path(), ignored), fs::absolute(manager->credentials_path(), ignored)};
  (void)sync(folders);

  auto body = debounce(app, std::move(folders), std::move(receiver), kQuietPeriod);
  return std::make_shared<AwsConfigWatcher>(AwsConfigWatcher{app.runtime().spawn(std::move(body))});
}

}  // namespace corvabel_lib::host::aws_config_watcher
