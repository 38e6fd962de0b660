/*
 * Opens a SQLite handle, configures it, compiles and runs SQL on it and closes it. open() applies
 * its options through the same methods callers use, so a failing option returns its error and the
 * half-configured connection closes itself. prepare() hands back a single statement for the caller
 * to step, prepare_cached() passes the request to a cache created on first use, and
 * execute_batch() compiles and runs the text piece by piece. SQLite's failures are copied into an
 * Error straight after the failing call, as the next call on the handle may replace them.
 */
#include "platform/sqlite/connection.hpp"

#include <sqlite3.h>

#include <climits>
#include <utility>

#include "statement_cache.hpp"

namespace platform::sqlite {

namespace {

// With a live handle `rc` is ignored and the handle's latest error is taken, so this has to run
// before any other call on `db`. Without one, only SQLite's generic text for `rc` is available.
Error error_of(sqlite3* db, int rc) {
  if (db == nullptr) return Error(rc, sqlite3_errstr(rc));
  return Error(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

int clamp_to_int(std::size_t n) { return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

// Decides whether the text after the first statement may be ignored. For "SELECT 1; -- done" the
// rest is " -- done" and passes; for "SELECT 1; SELECT 2" the second SELECT returns false.
bool only_whitespace_or_comments(std::string_view text) {
  // sqlite3_prepare_v2 leaves a null statement for trailing blanks and
  // comments; anything it would compile counts as a second statement.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';') continue;
    if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const auto end = text.find("*/", i + 2);
      // An unclosed block comment runs to the end of the text, as it does for SQLite itself.
      if (end == std::string_view::npos) return true;
      // Lands on the closing slash; the loop's own increment then steps past it.
      i = end + 1;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

std::expected<Connection, Error> Connection::open(const std::string& path, const OpenOptions& options) {
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (!options.read_only && options.create) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  // One connection is never used by two threads at once; the caller's lock
  // serialises it, so SQLite's own per-connection mutex is unnecessary.
  flags |= SQLITE_OPEN_NOMUTEX;

  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the handle, which SQLite usually allocates even for a failed open, so
    // it is copied out before the close.
    Error error = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  Connection connection(db);
  if (options.busy_timeout.count() > 0) {
    if (auto r = connection.set_busy_timeout(options.busy_timeout); !r) return std::unexpected(r.error());
  }
  if (options.enforce_foreign_keys) {
    if (auto r = connection.execute_batch("PRAGMA foreign_keys = ON"); !r) return std::unexpected(r.error());
  }
  if (options.secure_delete) {
    if (auto r = connection.execute_batch("PRAGMA secure_delete = ON"); !r) return std::unexpected(r.error());
  }
  return connection;
}

Connection::Connection() noexcept = default;

Connection::Connection(sqlite3* db) noexcept : db_(db) {}

// The counter goes along so that savepoint names stay unique. A Statement holds the raw handle,
// not the Connection, so those already prepared survive the move.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      savepoint_counter_(other.savepoint_counter_),
      cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    savepoint_counter_ = other.savepoint_counter_;
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  // Cached statements are finalised while their handle is still open. A second close() finds both
  // members null and does nothing.
  cache_.reset();
  if (db_ != nullptr) {
    // v2 defers the close until any forgotten statement is finalised.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(Error(SQLITE_MISUSE, "connection is closed"));
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), clamp_to_int(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  // Takes ownership before the checks below, so each early return finalises the compiled
  // statement.
  Statement statement(db_, stmt);
  if (stmt == nullptr) return std::unexpected(Error(SQLITE_MISUSE, "no statement in SQL text"));
  const auto consumed = static_cast<std::size_t>(tail - sql.data());
  if (!only_whitespace_or_comments(sql.substr(consumed))) {
    return std::unexpected(Error(SQLITE_MISUSE, "more than one statement in SQL text"));
  }
  return statement;
}

std::expected<CachedStatement, Error> Connection::prepare_cached(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(Error(SQLITE_MISUSE, "connection is closed"));
  if (!cache_) cache_ = std::make_unique<detail::StatementCache>();
  return cache_->lend(*this, sql);
}

std::expected<void, Error> Connection::execute_batch(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(Error(SQLITE_MISUSE, "connection is closed"));
  while (!sql.empty()) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // Compiles one statement at a time, after the previous one has run, so a later statement can
    // use a table that an earlier one created.
    const int rc = sqlite3_prepare_v2(db_, sql.data(), clamp_to_int(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    // Advances before the null check; otherwise a trailing comment would be compiled again
    // forever.
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    if (stmt == nullptr) continue;  // blanks or a comment
    Statement statement(db_, stmt);
    if (auto r = statement.execute(); !r) return std::unexpected(r.error());
  }
  return {};
}

std::expected<void, Error> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count());
  const int rc = sqlite3_busy_timeout(db_, ms < 0 ? 0 : ms);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

std::int64_t Connection::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const noexcept { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

Error Connection::last_error() const { return error_of(db_, db_ == nullptr ? SQLITE_MISUSE : sqlite3_errcode(db_)); }

}  // namespace platform::sqlite
