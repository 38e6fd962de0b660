#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "platform/sqlite/error.hpp"
#include "platform/sqlite/migration_runner.hpp"

namespace corvabel::local_store {

// Why the store file could not be opened.
class DbError {
 public:
  enum class Kind {
    connection,  // "Connection error: {}": SQLite could not open the file
    io,          // "IO error: {}": the operating system refused a folder or the file
    path,        // "Path error: {}": the path is not valid UTF-8 ("Invalid path")
    migration,   // "Migration error: {}": the migration runner's message
  };

  static DbError connection(platform::sqlite::Error cause);
  static DbError io(std::error_code cause);
  // The same case with a text of our own where the system's message would not
  // say what is wrong.
  static DbError io(std::error_code cause, std::string detail);
  static DbError invalid_path();
  static DbError migration(platform::sqlite::MigrationError cause);

  Kind kind() const noexcept { return kind_; }
  // The full text, e.g. "Migration error: Failed to run ... with: ...".
  std::string message() const;
  // The text inside the braces: the source's message, or "Invalid path".
  const std::string& detail() const noexcept { return detail_; }

  // The failure carried as the source; none for `path`.
  const std::optional<platform::sqlite::Error>& sqlite_cause() const noexcept { return sqlite_cause_; }
  const std::optional<std::error_code>& io_cause() const noexcept { return io_cause_; }

 private:
  DbError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::optional<platform::sqlite::Error> sqlite_cause_;
  std::optional<std::error_code> io_cause_;
};

}  // namespace corvabel::local_store
