#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/error.hpp"

namespace platform::sqlite {

// One schema change compiled into the program.
struct Migration {
  // "<date>-<sequence>_<description>", e.g. "2024-11-29-101827_create_initial_tables".
  std::string_view name;
  // SQL that moves the schema forward; one or more statements.
  std::string_view up;
  // SQL that undoes `up`; kept beside it, never run by the runner.
  std::string_view down;
  bool run_in_transaction = true;

  // The part of the name before the first underscore with every hyphen
  // removed ("20241129101827"); versions compare as text.
  std::string version() const;
};

// Why applying migrations stopped.
class MigrationError {
 public:
  MigrationError(std::string message, std::optional<Error> cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  // "Failed to run {name} with: {SQLite message}" for a failing migration;
  // SQLite's own message for a failure of the bookkeeping around it.
  const std::string& message() const noexcept { return message_; }
  const std::optional<Error>& cause() const noexcept { return cause_; }

 private:
  std::string message_;
  std::optional<Error> cause_;
};

// Applies the embedded migrations that a database has not recorded yet. The
// applied versions live in a bookkeeping table of two columns, `version`
// (VARCHAR(50) PRIMARY KEY NOT NULL) and `run_on` (TIMESTAMP NOT NULL DEFAULT
// CURRENT_TIMESTAMP). A recorded version that no embedded migration has is
// left alone, so a file written by a newer build still opens.
class MigrationRunner {
 public:
  static constexpr std::string_view kDefaultBookkeepingTable = "__corvabel_schema_migrations";

  explicit MigrationRunner(std::span<const Migration> migrations,
                           std::string bookkeeping_table = std::string(kDefaultBookkeepingTable));

  // Creates the bookkeeping table when missing (outside any transaction), then
  // applies every pending migration in ascending version order, each in its own
  // transaction with its version recorded inside it. The first failure rolls
  // that migration back and stops: earlier ones stay applied, later ones are not
  // tried. Returns the versions applied by this call.
  std::expected<std::vector<std::string>, MigrationError> run_pending(Connection& connection) const;

  // The versions recorded in the bookkeeping table, ascending.
  std::expected<std::vector<std::string>, MigrationError> applied_versions(Connection& connection) const;

 private:
  std::expected<void, MigrationError> ensure_bookkeeping_table(Connection& connection) const;
  std::expected<void, Error> apply(Connection& connection, const Migration& migration) const;

  std::span<const Migration> migrations_;
  std::string table_;
};

}  // namespace platform::sqlite
