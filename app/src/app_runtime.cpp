#include "corvabel_lib/app_runtime.hpp"

#include <functional>

#include <platform/async/runtime.hpp>
#include <platform/base/allocator.hpp>

#include "corvabel_lib/host/events.hpp"
#include "corvabel_lib/service/collection_watcher.hpp"

namespace corvabel_lib::app_runtime {
namespace payload = corvabel::protocol::app;

void register_app_state(const host::AppHandle& app) { app.manage(std::make_shared<SharedAppState>()); }

std::expected<payload::AppStatePayload, std::string> current_app_state_payload(const host::AppHandle& app) {
  auto shared = app.try_state<SharedAppState>();
  if (!shared) return std::unexpected(std::string(kFailedToLockAppState));
  std::lock_guard lock(shared->mutex);
  return store::app_state::to_payload(shared->state);
}

std::expected<void, std::string> replace_app_state_payload(const host::AppHandle& app,
                                                           payload::AppStatePayload payload) {
  auto shared = app.try_state<SharedAppState>();
  if (!shared) return std::unexpected(std::string(kFailedToLockAppState));
  // Convert before locking: the lock is held only for the swap.
  store::app_state::AppState next = store::app_state::from_payload(payload);
  std::vector<std::string> folders;
  folders.reserve(next.request_collections.size());
  for (const auto& collection : next.request_collections) folders.push_back(collection.folder_path);
  {
    std::lock_guard lock(shared->mutex);
    std::swap(shared->state, next);
  }
  // `next` now holds the old state; it is released here, outside the lock.
  next = {};
  if (auto emitted = host::emit_app_state_updated(app, payload); !emitted) return emitted;
  // The watchers follow the folders of the state just stored.
  return service::collection_watcher::sync_registered_watcher(app, folders);
}

AppStateEdit::AppStateEdit(host::AppHandle app, platform::async::MutexGuard guard, payload::AppStatePayload snapshot)
    : app_(std::move(app)), guard_(std::move(guard)), payload_(std::move(snapshot)) {}

std::expected<void, std::string> AppStateEdit::commit() && {
  auto result = replace_app_state_payload(app_, std::move(payload_));
  guard_.unlock();
  return result;
}

platform::async::Task<std::expected<AppStateEdit, std::string>> begin_app_state_edit(host::AppHandle app) {
  auto shared = app.try_state<SharedAppState>();
  if (!shared) co_return std::unexpected(std::string(kFailedToLockAppState));
  platform::async::MutexGuard guard = co_await shared->edit_lock.lock();
  auto snapshot = current_app_state_payload(app);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  co_return AppStateEdit(std::move(app), std::move(guard), std::move(*snapshot));
}

platform::async::Task<std::expected<AppStateEdit, std::string>> begin_app_state_replacement(host::AppHandle app) {
  auto shared = app.try_state<SharedAppState>();
  if (!shared) co_return std::unexpected(std::string(kFailedToLockAppState));
  platform::async::MutexGuard guard = co_await shared->edit_lock.lock();
  payload::AppStatePayload kept;
  {
    std::lock_guard lock(shared->mutex);
    kept.athena = shared->state.athena;
    kept.request_collections = store::app_state::to_payload(shared->state.request_collections);
  }
  co_return AppStateEdit(std::move(app), std::move(guard), std::move(kept));
}

namespace {

// Changes the state where it is held, under the edit lock and the state
// lock, writes its event from the state, then emits it and re-synchronises
// the watchers with the state lock released: what a snapshot, an edit and a
// commit would do, without a copy of the whole state or a conversion back.
platform::async::Task<std::expected<void, std::string>> change_in_place(
    host::AppHandle app, std::function<void(store::app_state::AppState&)> change) {
  auto shared = app.try_state<SharedAppState>();
  if (!shared) co_return std::unexpected(std::string(kFailedToLockAppState));
  platform::async::MutexGuard guard = co_await shared->edit_lock.lock();
  std::string event;
  std::vector<std::string> folders;
  {
    std::lock_guard lock(shared->mutex);
    change(shared->state);
    event = store::app_state::to_event_json(shared->state);
    folders.reserve(shared->state.request_collections.size());
    for (const auto& collection : shared->state.request_collections) folders.push_back(collection.folder_path);
  }
  if (auto emitted = host::emit_app_state_updated_text(app, std::move(event)); !emitted) co_return emitted;
  co_return service::collection_watcher::sync_registered_watcher(app, folders);
}

}  // namespace

platform::async::Task<std::expected<void, std::string>> merge_table_listing(
    host::AppHandle app, const store::app_state::TableListing& listing) {
  // Listing a large region dropped its pages, names and store rows on
  // whichever threads ran it; handed back before the state's event is
  // written, they do not stay beside it in those threads' pools.
  constexpr std::size_t kManyTables = 10'000;
  if (listing.names.size() >= kManyTables) platform::base::release_free_memory();
  // In place, each table replacing the one of its ARN: a known table's
  // record is rewritten where it is held, so listing a region again
  // allocates nothing for its known tables.
  co_return co_await change_in_place(
      std::move(app), [&listing](store::app_state::AppState& state) { state.tables.set_listing(listing); });
}

platform::async::Task<std::expected<void, std::string>> replace_dsql_lists(
    host::AppHandle app, std::vector<corvabel::protocol::dsql::DsqlCluster> clusters,
    std::vector<corvabel::protocol::dsql::DsqlConnection> connections) {
  // The lists replaced come back into the arguments and are released once
  // the state lock is no longer held.
  co_return co_await change_in_place(std::move(app), [&](store::app_state::AppState& state) {
    std::swap(state.dsql_clusters, clusters);
    std::swap(state.dsql_connections, connections);
  });
}

std::expected<AppStateEdit, std::string> begin_app_state_edit_blocking(const host::AppHandle& app) {
  auto result = app.runtime().block_on(begin_app_state_edit(app));
  if (!result) return std::unexpected(result.error().message());
  return std::move(*result);
}

}  // namespace corvabel_lib::app_runtime
