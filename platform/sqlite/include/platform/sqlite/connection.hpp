#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/sqlite/cached_statement.hpp"
#include "platform/sqlite/error.hpp"
#include "platform/sqlite/statement.hpp"

struct sqlite3;

namespace platform::sqlite {

struct OpenOptions {
  // Open read-only instead of read-write.
  bool read_only = false;
  // Create the file when it is missing (ignored when read-only).
  bool create = true;
  // Accept "file:" URI file names; other names are plain paths either way.
  bool uri = true;
  // How long a statement waits for another connection's lock before it fails
  // with "database is locked"; zero fails at once.
  std::chrono::milliseconds busy_timeout{0};
  // Turn foreign-key enforcement on. It is set right after opening, outside any
  // transaction, since SQLite ignores the pragma inside one.
  bool enforce_foreign_keys = false;
  // Overwrite deleted content with zeros, so removed rows (secrets among them)
  // do not linger in free pages of the file.
  bool secure_delete = false;
};

// One open SQLite connection. Move-only; closes on destruction. A connection is
// used by one thread at a time: callers that share one serialise their access.
// Statements and transactions made from it must not outlive it.
class Connection {
 public:
  // Opens `path` (a file name, or a "file:" URI when allowed). A failure carries
  // SQLite's message for the open.
  static std::expected<Connection, Error> open(const std::string& path, const OpenOptions& options = {});

  Connection() noexcept;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const noexcept { return db_ != nullptr; }
  void close() noexcept;

  // Compiles one statement; text after the first statement is refused.
  std::expected<Statement, Error> prepare(std::string_view sql);

  // The statement of `sql` compiled once for this connection and reused by
  // every later call with the same text, for hot statements run per row or per
  // call. Handed out with no bindings; reset when the borrow ends.
  std::expected<CachedStatement, Error> prepare_cached(std::string_view sql);

  // Runs every statement of `sql` in order, stopping at the first failure;
  // rows the statements yield are discarded.
  std::expected<void, Error> execute_batch(std::string_view sql);

  std::expected<void, Error> set_busy_timeout(std::chrono::milliseconds timeout);

  // Rowid of the latest successful INSERT on this connection.
  std::int64_t last_insert_rowid() const noexcept;
  // Rows changed by the latest INSERT, UPDATE or DELETE.
  std::int64_t changes() const noexcept;
  // True while an explicit transaction is open (SQLite's autocommit is off).
  bool in_transaction() const noexcept;

  // A number unique on this connection, for naming savepoints.
  std::uint64_t next_savepoint_id() noexcept { return ++savepoint_counter_; }

  // The raw handle, for the rare call this layer does not wrap.
  sqlite3* handle() const noexcept { return db_; }

  // The connection's current error as an Error (code and message).
  Error last_error() const;

 private:
  explicit Connection(sqlite3* db) noexcept;

  sqlite3* db_ = nullptr;
  std::uint64_t savepoint_counter_ = 0;
  // Finalised before the handle closes.
  std::unique_ptr<detail::StatementCache> cache_;
};

}  // namespace platform::sqlite
