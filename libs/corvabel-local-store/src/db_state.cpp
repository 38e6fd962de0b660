/*
 * Hands out the connection under a mutex: lock() waits for its turn, then refuses if an earlier
 * holder left through an exception.
 */
#include "corvabel/local_store/db_state.hpp"

#include <exception>
#include <utility>

namespace corvabel::local_store {

DbState::Guard::Guard(DbState& state, std::unique_lock<std::mutex> lock)
    : state_(&state),
      lock_(std::move(lock)),
      connection_(&state.connection_),
      exceptions_at_entry_(std::uncaught_exceptions()) {}

// The moved-from guard gets a null state, so its destructor returns early.
DbState::Guard::Guard(Guard&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      lock_(std::move(other.lock_)),
      connection_(other.connection_),
      exceptions_at_entry_(other.exceptions_at_entry_) {}

DbState::Guard::~Guard() {
  if (state_ == nullptr || !lock_.owns_lock()) return;
  // Released while an exception unwinds through the holder: whatever it was
  // doing on the connection is unfinished.
  if (std::uncaught_exceptions() > exceptions_at_entry_) state_->poisoned_ = true;
}

std::expected<DbState::Guard, DbStateError> DbState::lock() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Read under the mutex; the guard's destructor also writes it before lock_ lets go.
  if (poisoned_) return std::unexpected(DbStateError{});
  return Guard(*this, std::move(lock));
}

}  // namespace corvabel::local_store
