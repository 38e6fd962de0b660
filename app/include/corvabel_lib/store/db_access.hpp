#pragma once

// The local store's one connection, as the application's services take it.

#include <expected>
#include <string>

#include <corvabel/local_store/db_state.hpp>

#include "corvabel_lib/host/app_handle.hpp"

namespace corvabel_lib::store {

// The store's connection, locked for as long as the guard lives; otherwise
// the fixed text of what failed: no store registered, or a poisoned lock.
[[nodiscard]] inline std::expected<corvabel::local_store::DbState::Guard, std::string> lock_store(
    const host::AppHandle& app) {
  auto state = app.try_state<corvabel::local_store::DbState>();
  if (!state) return std::unexpected(std::string(corvabel::local_store::kDatabaseStateMissing));
  auto guard = state->lock();
  if (!guard) return std::unexpected(std::string(corvabel::local_store::kDatabaseStateLockFailed));
  return std::move(*guard);
}

}  // namespace corvabel_lib::store
