#pragma once

// Reading and changing the application state. The state changes by
// snapshot -> edit -> replace (or, for tables added to the list and for the
// DSQL lists reloaded from the store, in place with the same effect);
// replacing stores the new state, emits `app_state_updated` and
// re-synchronises the collection folder watchers.
//
// Edits are serialised: begin_app_state_edit() takes the state-edit lock and
// the snapshot, AppStateEdit::commit() replaces and releases it. Two editors
// therefore never lose each other's change.
//
// Lock order: the state-edit lock (async, held across the edit) may be held
// while the state lock (a short mutex around the copy and the swap) is
// taken. The database lock is never held together with either: read the
// store before beginning an edit or after committing it. Events are emitted
// with the state lock released; emitting never waits for the window.

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <corvabel/protocol/app_state.hpp>
#include <platform/async/mutex.hpp>
#include <platform/async/task.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/store/app_state.hpp"

namespace corvabel_lib::app_runtime {

inline constexpr std::string_view kFailedToLockAppState = "Failed to lock app state";

// The registered shared state: the state behind its mutex, and the edit lock.
struct SharedAppState {
  std::mutex mutex;                  // guards state; held only to copy or swap
  store::app_state::AppState state;  // guarded by mutex
  platform::async::Mutex edit_lock;  // held from snapshot to replace
};

// Registers the empty state (the first registration wins).
void register_app_state(const host::AppHandle& app);

// A copy of the state as its payload; "Failed to lock app state" when the
// state is not available.
[[nodiscard]] std::expected<corvabel::protocol::app::AppStatePayload, std::string> current_app_state_payload(
    const host::AppHandle& app);

// Stores `payload` as the new state, emits it, then re-synchronises the
// collection watchers. An emit failure fails with the shell's text (the state
// stays stored). Call it through AppStateEdit::commit, or while holding the
// edit lock, so no concurrent edit is lost.
[[nodiscard]] std::expected<void, std::string> replace_app_state_payload(
    const host::AppHandle& app, corvabel::protocol::app::AppStatePayload payload);

// One edit of the state, holding the edit lock until it is committed or dropped.
class AppStateEdit {
 public:
  AppStateEdit(host::AppHandle app, platform::async::MutexGuard guard,
               corvabel::protocol::app::AppStatePayload snapshot);
  AppStateEdit(AppStateEdit&&) noexcept = default;
  AppStateEdit& operator=(AppStateEdit&&) noexcept = default;

  [[nodiscard]] corvabel::protocol::app::AppStatePayload& payload() noexcept { return payload_; }

  // replace_app_state_payload with the edited snapshot; the lock is released
  // afterwards, whatever the result. Dropping the edit without commit
  // discards it.
  [[nodiscard]] std::expected<void, std::string> commit() &&;

 private:
  host::AppHandle app_;
  platform::async::MutexGuard guard_;
  corvabel::protocol::app::AppStatePayload payload_;
};

// Waits for the edit lock, then takes the snapshot.
[[nodiscard]] platform::async::Task<std::expected<AppStateEdit, std::string>> begin_app_state_edit(host::AppHandle app);

// The same lock for an edit that replaces the state as a whole: the snapshot
// holds only the Athena metadata (shared, never copied) and the request
// collections of the current state, the rest left empty, so a large table
// list is not copied only to be replaced.
[[nodiscard]] platform::async::Task<std::expected<AppStateEdit, std::string>> begin_app_state_replacement(
    host::AppHandle app);

// Adds the listing's tables to the state's table list, each replacing the
// table of its ARN, then emits the state and re-synchronises the watchers: the
// state and the event of begin_app_state_edit, insert_or_assign into the
// snapshot's databases, and commit, under the same edit lock. The change is
// made in the state itself, so a large list costs no snapshot of the whole
// state and no conversion back, and the event is written from the state.
[[nodiscard]] platform::async::Task<std::expected<void, std::string>> merge_table_listing(
    host::AppHandle app, const store::app_state::TableListing& listing);

// Replaces the state's DSQL clusters and connections with the given lists,
// then emits the state and re-synchronises the watchers: the state and the
// event of begin_app_state_edit, the two lists set in the snapshot, and
// commit, under the same edit lock, made in the state itself (no snapshot of
// the whole state, no conversion back, the event written from the state).
[[nodiscard]] platform::async::Task<std::expected<void, std::string>> replace_dsql_lists(
    host::AppHandle app, std::vector<corvabel::protocol::dsql::DsqlCluster> clusters,
    std::vector<corvabel::protocol::dsql::DsqlConnection> connections);

// The same for synchronous commands: blocks the calling thread (the IPC
// thread, never a task or the window's thread) until the lock is free.
[[nodiscard]] std::expected<AppStateEdit, std::string> begin_app_state_edit_blocking(const host::AppHandle& app);

}  // namespace corvabel_lib::app_runtime
