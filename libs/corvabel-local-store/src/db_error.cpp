/*
 * Builds database errors from their causes: most factories copy the cause's text into the detail
 * and keep the cause beside it, and message() puts a prefix chosen by kind in front of that
 * detail.
 */
#include "corvabel/local_store/db_error.hpp"

#include <fmt/format.h>

namespace corvabel::local_store {

DbError DbError::connection(platform::sqlite::Error cause) {
  // The text is read before the cause is moved away below.
  DbError error(Kind::connection, cause.message());
  error.sqlite_cause_ = std::move(cause);
  return error;
}

DbError DbError::io(std::error_code cause) {
  DbError error(Kind::io, cause.message());
  error.io_cause_ = cause;
  return error;
}

DbError DbError::io(std::error_code cause, std::string detail) {
  DbError error(Kind::io, std::move(detail));
  error.io_cause_ = cause;
  return error;
}

DbError DbError::invalid_path() { return DbError(Kind::path, "Invalid path"); }

DbError DbError::migration(platform::sqlite::MigrationError cause) {
  DbError error(Kind::migration, cause.message());
  // Keeps the inner SQLite error, while the detail holds the whole migration text.
  error.sqlite_cause_ = cause.cause();
  return error;
}

std::string DbError::message() const {
  switch (kind_) {
    case Kind::connection:
      return fmt::format("Connection error: {}", detail_);
    case Kind::io:
      return fmt::format("IO error: {}", detail_);
    case Kind::path:
      return fmt::format("Path error: {}", detail_);
    case Kind::migration:
      return fmt::format("Migration error: {}", detail_);
  }
  return detail_;
}

}  // namespace corvabel::local_store
