#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/error.hpp"

namespace platform::sqlite {

// A transaction on one connection: BEGIN at the outermost level, a savepoint
// when a transaction is already open. commit() ends it (COMMIT or RELEASE); a
// guard still open at destruction rolls back and drops the failure.
class Transaction {
 public:
  enum class Behavior {
    // SQLite's default: locks are taken by the first read or write.
    deferred,
    // Takes the write lock at BEGIN. A deferred transaction that reads before it
    // writes cannot wait out another connection's write lock (SQLite returns
    // "database is locked" at once to avoid a deadlock); an immediate one waits
    // for it with the busy timeout.
    immediate,
  };

  static std::expected<Transaction, Error> begin(Connection& connection, Behavior behavior = Behavior::deferred);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  bool is_savepoint() const noexcept { return !savepoint_.empty(); }

  // Makes the changes permanent (or folds a savepoint into its parent). When
  // COMMIT fails the transaction is rolled back and COMMIT's failure returned.
  std::expected<void, Error> commit();

  // Undoes the changes; the failure of the rollback itself is returned. Nothing
  // happens when SQLite already ended the transaction on its own.
  std::expected<void, Error> rollback();

 private:
  Transaction(Connection& connection, std::string savepoint) noexcept
      : connection_(&connection), savepoint_(std::move(savepoint)) {}

  Connection* connection_;
  std::string savepoint_;  // empty for an outermost transaction
  bool open_ = true;
};

// Runs `body` inside a transaction of `connection` (a savepoint when one is
// open) and commits when it succeeds. When it fails, rolls back and returns its
// failure, or the rollback's own failure when that fails too; when SQLite had
// already ended the transaction itself (after some I/O or full-disk errors)
// there is nothing to roll back and the body's failure stands. A failing BEGIN
// or COMMIT returns its failure. `body` returns std::expected<T, E> where E is
// constructible from Error.
template <typename Body>
auto with_transaction(Connection& connection, Body&& body,
                      Transaction::Behavior behavior = Transaction::Behavior::deferred) -> std::invoke_result_t<Body&> {
  using Result = std::invoke_result_t<Body&>;
  using ErrorType = typename Result::error_type;
  auto transaction = Transaction::begin(connection, behavior);
  if (!transaction) return std::unexpected(ErrorType(std::move(transaction.error())));
  Result result = body();
  if (!result) {
    auto rolled_back = transaction->rollback();
    if (!rolled_back) return std::unexpected(ErrorType(std::move(rolled_back.error())));
    return result;
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(ErrorType(std::move(committed.error())));
  }
  return result;
}

}  // namespace platform::sqlite
