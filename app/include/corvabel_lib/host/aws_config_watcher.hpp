#pragma once

// Notices edits of the AWS shared configuration and credentials files (by
// hand, an editor or the AWS CLI) and, once the file events have been quiet
// for 500 ms, tells the credentials change hub that every profile changed,
// refreshes the application state and emits `aws_profiles_changed`.
//
// The folders holding the two files are watched, not the files: editors
// replace files by renaming. A file that is a symbolic link (dotfile
// managers) is followed: the folders of the link and of every target on its
// chain are watched, so an edit of the target and a re-pointed link are
// both seen. A missing folder is covered by its nearest existing ancestor
// until it appears. Everything but the watcher's event
// handler runs inside the one debounce task, which owns WatchedFolders alone.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <platform/async/channel.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/join_handle.hpp>
#include <platform/async/task.hpp>
#include <platform/base/folder_watcher.hpp>

#include "corvabel_lib/host/app_handle.hpp"

namespace corvabel_lib::host::aws_config_watcher {

inline constexpr std::string_view kAwsProfilesChanged = "aws_profiles_changed";
inline constexpr std::chrono::milliseconds kQuietPeriod{500};

using Outcome = platform::base::FolderWatchOutcome;

// The watch calls WatchedFolders makes; the inotify watcher in the
// application, a recording fake in tests.
class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
  [[nodiscard]] virtual std::expected<void, std::string> watch(const std::filesystem::path& folder) = 0;
  virtual void unwatch(const std::filesystem::path& folder) = 0;
};

struct WatchedFolders {
  std::unique_ptr<FolderWatch> watcher;
  std::vector<std::filesystem::path> files;  // the configuration file, then the credentials file
  std::set<std::filesystem::path> watched;
  std::set<std::filesystem::path> failed;  // warned once until a watch succeeds again
};

// The files, each followed by the targets of its chain of symbolic links
// (relative targets resolved from the link's folder), without repeats.
[[nodiscard]] std::vector<std::filesystem::path> followed_files(std::span<const std::filesystem::path> files);

// Watches the folder of each file and link target (followed_files), or its
// nearest existing ancestor; stops watching folders no longer needed. True
// when the watched set changed.
bool sync(WatchedFolders& folders);

// Whether a create, modify, remove or unknown event names one of the files
// (by file name only).
[[nodiscard]] bool touches_file(const platform::base::FolderEvent& event, std::span<const std::filesystem::path> files);

// Whether the outcome calls for a refresh: it touched a file or link target
// whose folder is watched, or the watched folders changed. Forgets removed or moved folders.
bool needs_refresh(WatchedFolders& folders, const Outcome& outcome);

// The task: waits for outcomes; once none relevant arrived for `quiet`,
// publishes the all-profiles notice, refreshes and emits. Ends when the
// channel closes, or once the application is gone: the task holds it
// weakly, being kept in the application's own registry.
platform::async::Task<void> debounce(AppHandle app, WatchedFolders folders, platform::async::Receiver<Outcome> receiver,
                                     platform::async::Duration quiet);

// The running debounce task, kept in the managed state for the process's life.
struct AwsConfigWatcher {
  platform::async::JoinHandle<void> task;
};

// Learns the two files, starts the inotify watcher and the debounce task.
// "Cannot watch the AWS config files: {}", or the profile reader's text.
[[nodiscard]] std::expected<std::shared_ptr<AwsConfigWatcher>, std::string> start(const AppHandle& app);

}  // namespace corvabel_lib::host::aws_config_watcher
