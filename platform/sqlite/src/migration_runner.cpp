/*
 * Brings a database's schema up to date from a set of SQL scripts. run_pending() makes sure the
 * bookkeeping table exists, reads the recorded versions, picks the migrations whose version is
 * absent and hands them one by one to apply(), which runs the script and records the version. The
 * table is read once, before the first script runs. Migrations are reached through a span and
 * pointers into it, so the array must outlive the runner.
 */
#include "platform/sqlite/migration_runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "platform/sqlite/row_reader.hpp"
#include "platform/sqlite/transaction.hpp"

namespace platform::sqlite {

namespace {

// The table name is fixed by the program, never taken from outside; it is
// still quoted so any name is a valid identifier.
std::string quote_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    // A quote inside the name is doubled: a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

MigrationError plain(const Error& error) { return MigrationError(error.message(), error); }

}  // namespace

std::string Migration::version() const {
  // Without an underscore find() gives npos and the whole name is taken.
  const std::string_view head = name.substr(0, name.find('_'));
  std::string version;
  version.reserve(head.size());
  for (char c : head) {
    if (c != '-') version += c;
  }
  return version;
}

MigrationRunner::MigrationRunner(std::span<const Migration> migrations, std::string bookkeeping_table)
    : migrations_(migrations), table_(std::move(bookkeeping_table)) {}

std::expected<void, MigrationError> MigrationRunner::ensure_bookkeeping_table(Connection& connection) const {
  const std::string sql = fmt::format(
      "CREATE TABLE IF NOT EXISTS {} ("
      "version VARCHAR(50) PRIMARY KEY NOT NULL, "
      "run_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)",
      quote_identifier(table_));
  if (auto r = connection.execute_batch(sql); !r) return std::unexpected(plain(r.error()));
  return {};
}

std::expected<std::vector<std::string>, MigrationError> MigrationRunner::applied_versions(
    Connection& connection) const {
  auto statement = connection.prepare(fmt::format("SELECT version FROM {} ORDER BY version", quote_identifier(table_)));
  if (!statement) return std::unexpected(plain(statement.error()));
  std::vector<std::string> versions;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(plain(row.error()));
    if (!*row) break;
    // Each row gets a new reader, since a reader's column position is not rewound for the next
    // row. The column's VARCHAR type has text affinity, so an all-digit version is still stored as
    // TEXT, which text() requires.
    RowReader reader(*statement);
    std::string version = reader.text();
    if (auto done = reader.finish(); !done) return std::unexpected(plain(done.error()));
    versions.push_back(std::move(version));
  }
  return versions;
}

std::expected<void, Error> MigrationRunner::apply(Connection& connection, const Migration& migration) const {
  // The insert follows the script inside the same transaction, so schema change and record are
  // kept or undone together.
  auto record = [&]() -> std::expected<void, Error> {
    if (auto r = connection.execute_batch(migration.up); !r) return r;
    auto insert = connection.prepare(fmt::format("INSERT INTO {} (version) VALUES (?)", quote_identifier(table_)));
    if (!insert) return std::unexpected(insert.error());
    insert->bind_text(1, migration.version());
    return insert->execute();
  };
  // Here each statement commits on its own unless a transaction is already open. After a failure
  // the version is unrecorded, so the next run starts this script from its first statement again.
  if (!migration.run_in_transaction) return record();
  return with_transaction(connection, record);
}

std::expected<std::vector<std::string>, MigrationError> MigrationRunner::run_pending(Connection& connection) const {
  if (auto r = ensure_bookkeeping_table(connection); !r) return std::unexpected(r.error());
  auto recorded = applied_versions(connection);
  if (!recorded) return std::unexpected(recorded.error());
  const std::set<std::string> done(recorded->begin(), recorded->end());

  std::vector<const Migration*> pending;
  for (const Migration& migration : migrations_) {
    if (!done.contains(migration.version())) pending.push_back(&migration);
  }
  // Text order matches date order only while versions share one width: "9" sorts after "10". Of
  // two pending migrations with equal versions, the second fails on the table's primary key.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const Migration* a, const Migration* b) { return a->version() < b->version(); });

  std::vector<std::string> applied;
  for (const Migration* migration : pending) {
    if (auto r = apply(connection, *migration); !r) {
      return std::unexpected(
          MigrationError(fmt::format("Failed to run {} with: {}", migration->name, r.error().message()), r.error()));
    }
    applied.push_back(migration->version());
  }
  return applied;
}

}  // namespace platform::sqlite
