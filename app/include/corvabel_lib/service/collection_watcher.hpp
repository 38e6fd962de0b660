#pragma once

// Follows the older collection folders on disk: one recursive folder
// watcher per collection folder of the application state, and on every
// create, modify, remove or unknown event one reload of the collections
// into the state (which tells the front end). No debounce: each qualifying
// event gives one reload, in the order the events came.
//
// The watchers' threads only hand their events to one task on the async
// runtime, which runs the reloads one after another; a reload stores the
// state, which re-synchronises the watchers under the watcher's mutex.
// Lock order: the state-edit lock, then this mutex; the mutex is never held
// while waiting for the state.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <platform/async/channel.hpp>
#include <platform/async/join_handle.hpp>
#include <platform/base/folder_watcher.hpp>

#include "corvabel_lib/host/app_handle.hpp"

namespace corvabel_lib::service::collection_watcher {

struct FolderOutcome {
  std::string folder;
  platform::base::FolderWatchOutcome outcome;
};

// Whether an event asks for a reload: create, modify, remove or unknown.
[[nodiscard]] bool needs_reload(const platform::base::FolderWatchOutcome& outcome) noexcept;

class CollectionWatcher {
 public:
  // The reload task starts at once; it holds the application weakly.
  explicit CollectionWatcher(const host::AppHandle& app);
  CollectionWatcher(const CollectionWatcher&) = delete;
  CollectionWatcher& operator=(const CollectionWatcher&) = delete;

  // Held around update_watchers.
  std::mutex mutex;

  // Stops the watchers of folders not given, starts one for each new folder
  // (duplicates collapse). The first failure ends the call: "Failed to
  // create watcher for {}: {}" or "Cannot watch '{}': {}".
  [[nodiscard]] std::expected<void, std::string> update_watchers(std::span<const std::string> folders);
  [[nodiscard]] std::size_t watched_count() const noexcept { return watchers_.size(); }

 private:
  std::map<std::string, std::unique_ptr<platform::base::FolderWatcher>, std::less<>> watchers_;  // guarded by mutex
  std::optional<platform::async::Sender<FolderOutcome>> sender_;
  std::optional<platform::async::JoinHandle<void>> task_;
};

// Copies the state's collection folders (under the state lock only) and
// syncs the watchers with them.
[[nodiscard]] std::expected<void, std::string> initialize_watchers(CollectionWatcher& watcher,
                                                                   const host::AppHandle& app);

// Registers the one CollectionWatcher (a second call keeps the first) and
// initialises it. "Failed to lock CollectionWatcher" when it cannot be had.
[[nodiscard]] std::expected<void, std::string> start_watching_collections(const host::AppHandle& app);

// The registered watcher synced with these folders; nothing when none is
// registered. Called by every replacement of the state.
[[nodiscard]] std::expected<void, std::string> sync_registered_watcher(const host::AppHandle& app,
                                                                       std::span<const std::string> folders);

}  // namespace corvabel_lib::service::collection_watcher
