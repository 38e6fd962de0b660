/*
 * Wraps one compiled SQLite statement: values are bound, step() walks the rows, and the column
 * readers copy data out of the current row. Bind calls return the statement for chaining and leave
 * a failure in bind_error_, which blocks step() until clear_bindings() removes it. The usual cycle
 * is bind, step, reset(), bind again, because SQLite refuses new bindings on a statement that was
 * stepped and not reset. The statement handle is owned here, while the connection is only pointed
 * to, for its error text.
 */
#include "platform/sqlite/statement.hpp"

#include <sqlite3.h>

#include <utility>

namespace platform::sqlite {

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this check a self-assignment would finalise the very handle it is about to keep. An
  // empty target needs no check, as sqlite3_finalize ignores null.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::note_bind_result(int rc) {
  // The first failure wins, and its text is copied now because the next call on the connection may
  // overwrite it.
  if (rc != SQLITE_OK && !bind_error_) bind_error_.emplace(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

Statement& Statement::bind_null(int index) {
  note_bind_result(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
  note_bind_result(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_double(int index, double value) {
  note_bind_result(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_bool(int index, bool value) { return bind_int64(index, value ? 1 : 0); }

Statement& Statement::bind_text(int index, std::string_view value) {
  // An empty view may have a null data pointer, which SQLite would bind as NULL.
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive it.
  // The length is passed, so no terminating zero is needed.
  note_bind_result(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::byte> value) {
  static const std::byte empty{};
  // A zero-length blob still needs a non-null pointer, or SQLite would bind NULL.
  const void* data = value.data() != nullptr ? static_cast<const void*>(value.data()) : &empty;
  note_bind_result(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_optional_int64(int index, const std::optional<std::int64_t>& value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

Statement& Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

int Statement::parameter_count() const noexcept { return sqlite3_bind_parameter_count(stmt_); }

std::expected<bool, Error> Statement::step() {
  // reset() does not clear this error, so a retry after a bad bind also needs clear_bindings().
  if (bind_error_) return std::unexpected(*bind_error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(Error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)));
}

std::expected<void, Error> Statement::execute() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

// sqlite3_reset repeats the error of the last step, which step() has already returned, so its
// result is dropped.
void Statement::reset() noexcept { sqlite3_reset(stmt_); }

void Statement::clear_bindings() noexcept {
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

int Statement::column_count() const noexcept { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : "";
}

// Ask for the type before the value: column_text() on a number may convert it, after which SQLite
// leaves the reported type undefined.
ValueType Statement::column_type(int column) const noexcept {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ValueType::integer;
    case SQLITE_FLOAT:
      return ValueType::real;
    case SQLITE_TEXT:
      return ValueType::text;
    case SQLITE_BLOB:
      return ValueType::blob;
    default:
      return ValueType::null;
  }
}

std::int64_t Statement::column_int64(int column) const noexcept { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const noexcept { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked for after the text, because sqlite3_column_text may convert the value and the size must
  // be that of the converted form. Building from the size keeps embedded zero bytes.
  const int size = sqlite3_column_bytes(stmt_, column);
  return text != nullptr ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

std::vector<std::byte> Statement::column_blob(int column) const {
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  // SQLite returns null for a zero-length blob as well as for NULL, so both give an empty vector;
  // column_type() tells them apart.
  if (data == nullptr) return {};
  return std::vector<std::byte>(data, data + size);
}

std::string Statement::sql() const {
  const char* text = sqlite3_sql(stmt_);
  return text != nullptr ? text : "";
}

}  // namespace platform::sqlite
