#pragma once

#include <expected>
#include <mutex>
#include <string>

#include "platform/sqlite/connection.hpp"

namespace corvabel::local_store {

// The fixed texts callers report for the shared store state.
inline constexpr const char* kDbStateLockFailed = "Failed to lock DB state";
inline constexpr const char* kDatabaseStateLockFailed = "Failed to lock database state";
inline constexpr const char* kDatabaseStateMissing = "Failed to get database state";

// Locking the store failed: an earlier holder left by an exception, so the
// connection may be in the middle of something (an open transaction, a half
// written record) and nobody may use it any more.
class DbStateError {
 public:
  // "Failed to lock DB state".
  std::string message() const { return kDbStateLockFailed; }
};

// The store's one open connection behind one mutex, shared by every subsystem
// that reads or writes the store. A user locks it around one repository
// operation (or a short series of them), never across an AWS request or an
// await, and never together with the application-state lock.
class DbState {
 public:
  // Exclusive use of the connection while it lives.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    platform::sqlite::Connection& connection() noexcept { return *connection_; }
    platform::sqlite::Connection* operator->() noexcept { return connection_; }

   private:
    friend class DbState;
    Guard(DbState& state, std::unique_lock<std::mutex> lock);

    DbState* state_;
    std::unique_lock<std::mutex> lock_;
    platform::sqlite::Connection* connection_;
    int exceptions_at_entry_;
  };

  explicit DbState(platform::sqlite::Connection connection) : connection_(std::move(connection)) {}
  DbState(const DbState&) = delete;
  DbState& operator=(const DbState&) = delete;

  // Waits for the connection; fails when a holder left it while unwinding an
  // exception (the state is then poisoned for good).
  std::expected<Guard, DbStateError> lock();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  platform::sqlite::Connection connection_;
};

}  // namespace corvabel::local_store
