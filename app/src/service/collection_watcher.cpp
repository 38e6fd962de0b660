/*
 * Keeps one recursive folder watcher per collection folder and reloads the collections when
 * something in them changes. Each watcher's callback puts its event into a channel, and a single
 * task started by the constructor takes the events out and runs the reloads one after another. The
 * set of watchers is brought in line with a folder list by update_watchers, which both the start
 * and later state changes reach with the watcher's mutex held.
 */
#include "corvabel_lib/service/collection_watcher.hpp"

#include <set>
#include <utility>
#include <vector>

#include <platform/async/runtime.hpp>
#include <platform/base/log.hpp>

#include "corvabel_lib/app_runtime.hpp"
#include "corvabel_lib/host/state_refresh.hpp"

namespace corvabel_lib::service::collection_watcher {
namespace collection_watcher_detail {

namespace log = platform::base::log;
constexpr std::string_view kTarget = "corvabel_lib::service::collection_watcher";

// Runs the reloads in the order the events came, one per qualifying event.
platform::async::Task<void> reload_on_events(host::WeakAppHandle app,
                                             platform::async::Receiver<FolderOutcome> receiver) {
  for (;;) {
    auto next = receiver.recv();
    std::optional<FolderOutcome> event = co_await std::move(next);
    if (!event) co_return;  // the watcher is gone
    if (!event->outcome) {
      log::error(kTarget, "Watch error in {}: {}", event->folder, event->outcome.error());
      continue;
    }
    if (!needs_reload(event->outcome)) continue;
    // The app is held strongly only for a reload, not while waiting for the next event, so this
    // task does not keep a closing app alive.
    std::optional<host::AppHandle> live = app.lock();
    if (!live) co_return;
    auto reload = host::reload_collections(std::move(*live));
    auto reloaded = co_await std::move(reload);
    // A failed reload is only logged, and the loop goes on with the next event.
    if (!reloaded) log::error(kTarget, "Error reloading collections in {}: {}", event->folder, reloaded.error());
  }
}

}  // namespace collection_watcher_detail

namespace detail = collection_watcher_detail;
using platform::base::FolderEventKind;

bool needs_reload(const platform::base::FolderWatchOutcome& outcome) noexcept {
  if (!outcome) return false;
  switch (outcome->kind) {
    case FolderEventKind::any:
    case FolderEventKind::create:
    case FolderEventKind::modify:
    case FolderEventKind::remove:
      return true;
    default:
      return false;
  }
}

CollectionWatcher::CollectionWatcher(const host::AppHandle& app) {
  auto [sender, receiver] = platform::async::channel<FolderOutcome>();
  sender_.emplace(std::move(sender));
  // The task is running before the first folder is watched, so the channel has a reader from the
  // start.
  task_.emplace(app.runtime().spawn(detail::reload_on_events(host::WeakAppHandle(app), std::move(receiver))));
}

std::expected<void, std::string> CollectionWatcher::update_watchers(std::span<const std::string> folders) {
  const std::set<std::string, std::less<>> wanted(folders.begin(), folders.end());
  // Watchers of dropped folders go first, and the rest are kept as they are. With A and B watched
  // and B and C wanted, A is erased, B is untouched and C is created below.
  std::erase_if(watchers_, [&](const auto& entry) { return !wanted.contains(entry.first); });
  for (const std::string& folder : folders) {
    // This also covers a folder listed twice, since the first pass has already stored its watcher.
    if (watchers_.contains(folder)) continue;
    // Runs on the watcher's thread: only hands the event over.
    auto created =
        platform::base::FolderWatcher::create([sender = *sender_, folder](platform::base::FolderWatchOutcome outcome) {
          (void)sender.send(FolderOutcome{folder, std::move(outcome)});
        });
    if (!created) return std::unexpected("Failed to create watcher for " + folder + ": " + created.error());
    // A watcher is stored only once it is watching, so a folder that fails here is tried again by
    // the next call. Folders handled before it stay watched.
    if (auto watched = (*created)->watch_recursive(folder); !watched) {
      return std::unexpected("Cannot watch '" + folder + "': " + watched.error());
    }
    watchers_.emplace(folder, std::move(*created));
  }
  return {};
}

// The caller must hold watcher.mutex, as update_watchers changes the map without locking.
std::expected<void, std::string> initialize_watchers(CollectionWatcher& watcher, const host::AppHandle& app) {
  auto state = app_runtime::current_app_state_payload(app);
  if (!state) return std::unexpected("Failed to lock AppState when initializing watchers");
  std::vector<std::string> folders;
  folders.reserve(state->request_collections.size());
  for (const auto& collection : state->request_collections) folders.push_back(collection.folder_path);
  return watcher.update_watchers(folders);
}

std::expected<void, std::string> start_watching_collections(const host::AppHandle& app) {
  // Registered before it is filled, so that a state stored meanwhile
  // already re-syncs it; a watcher registered earlier stays.
  if (!app.try_state<CollectionWatcher>()) app.manage(std::make_shared<CollectionWatcher>(app));
  auto watcher = app.try_state<CollectionWatcher>();
  if (!watcher) return std::unexpected("Failed to lock CollectionWatcher");
  // Held over both reading the state and applying it, so a sync that comes meanwhile waits and its
  // folder list is applied last.
  std::lock_guard lock(watcher->mutex);
  return initialize_watchers(*watcher, app);
}

std::expected<void, std::string> sync_registered_watcher(const host::AppHandle& app,
                                                         std::span<const std::string> folders) {
  auto watcher = app.try_state<CollectionWatcher>();
  // Before the watcher is registered there is nothing to sync, and that counts as success.
  if (!watcher) return {};
  std::lock_guard lock(watcher->mutex);
  return watcher->update_watchers(folders);
}

}  // namespace corvabel_lib::service::collection_watcher
