#include "platform/sqlite/transaction.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace platform::sqlite {

std::expected<Transaction, Error> Transaction::begin(Connection& connection, Behavior behavior) {
  if (connection.in_transaction()) {
    std::string name = fmt::format("corvabel_sp_{}", connection.next_savepoint_id());
    if (auto r = connection.execute_batch(fmt::format("SAVEPOINT {}", name)); !r) return std::unexpected(r.error());
    return Transaction(connection, std::move(name));
  }
  const char* sql = behavior == Behavior::immediate ? "BEGIN IMMEDIATE" : "BEGIN";
  if (auto r = connection.execute_batch(sql); !r) return std::unexpected(r.error());
  return Transaction(connection, std::string());
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(other.connection_), savepoint_(std::move(other.savepoint_)), open_(other.open_) {
  other.open_ = false;
}

Transaction::~Transaction() {
  if (open_) (void)rollback();
}

std::expected<void, Error> Transaction::commit() {
  if (!open_) return std::unexpected(Error(SQLITE_MISUSE, "transaction already ended"));
  const std::string sql = is_savepoint() ? fmt::format("RELEASE {}", savepoint_) : std::string("COMMIT");
  if (auto r = connection_->execute_batch(sql); !r) {
    // A COMMIT refused (a reader still holds the file, say) leaves the
    // transaction open; end it so the connection is usable again.
    (void)rollback();
    return std::unexpected(r.error());
  }
  open_ = false;
  return {};
}

std::expected<void, Error> Transaction::rollback() {
  if (!open_) return {};
  open_ = false;
  if (!connection_->in_transaction()) return {};  // SQLite already rolled back
  if (is_savepoint()) {
    // ROLLBACK TO keeps the savepoint on the stack; RELEASE removes it.
    auto r = connection_->execute_batch(fmt::format("ROLLBACK TO {0}; RELEASE {0}", savepoint_));
    if (!r) return std::unexpected(r.error());
    return {};
  }
  auto r = connection_->execute_batch("ROLLBACK");
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace platform::sqlite
