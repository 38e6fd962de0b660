/*
 * Reads and writes the dynamo_table rows of a local SQLite database through one shared connection.
 * Single-row queries and the full listing turn rows into models::DynamoTable with one decoder,
 * while the range scan hands ARNs to a callback without building models. Failures come back as a
 * TableError inside std::expected, and add_table relies on its not_found kind to tell a free ARN
 * from a failed lookup. Two write policies exist: add_table refuses an ARN that is already stored,
 * whereas put_table and put_tables overwrite the row with the same name, region and profile.
 */
#include "corvabel/local_store/dynamo_table_repository.hpp"

#include <fmt/format.h>
#include <platform/base/utf.hpp>

#include "query.hpp"

namespace corvabel::local_store {

namespace {

// Columns are read by position, so every SELECT or RETURNING list used with this must keep the
// order id, name, arn, region, profile, account_id. Swapping two text columns would still compile
// and silently fill the wrong fields.
models::DynamoTable decode(platform::sqlite::RowReader& row) {
  models::DynamoTable table;
  table.id = row.int32();
  table.name = row.text();
  table.arn = row.text();
  table.region = row.text();
  table.profile = row.text();
  table.account_id = row.text();
  return table;
}

}  // namespace

std::string TableError::message() const {
  switch (kind_) {
    case Kind::not_found:
      return fmt::format("Table not found: {}", platform::base::echo_text(subject()));
    case Kind::already_exists:
      return fmt::format("Table already exists: {}", platform::base::echo_text(subject()));
    // Leaves the switch for the return below, because the text comes from the database error and
    // not from a subject.
    case Kind::database:
      break;
  }
  return database_message();
}

std::expected<models::DynamoTable, TableError> DynamoTableRepository::get_by_arn(std::string_view arn) {
  auto statement = connection_.prepare_cached(
      "SELECT id, name, arn, region, profile, account_id FROM dynamo_table WHERE arn = ? LIMIT ?");
  if (!statement) return std::unexpected(statement.error());
  (*statement)->bind_text(1, arn).bind_int64(2, 1);
  // The result has two layers: the outer one fails on a database error, the inner one is empty
  // when no row matched. They must be tested in that order.
  auto row = detail::first(**statement, decode);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(TableError::not_found(std::string(arn)));
  return std::move(**row);
}

// Walks the ARNs from first to last, both ends included, in ascending order. Only the length of
// prefix is used: SQLite's substr counts from 1, so a 4-byte prefix compares the ARN from byte 5
// onward with the name. Nothing here checks that an ARN really starts with prefix.
std::expected<void, TableError> DynamoTableRepository::visit_arns_between(
    std::string_view first, std::string_view last, std::string_view prefix,
    const std::function<bool(std::string_view arn, bool names_its_table)>& visit) {
  // Bytes, not characters: the prefix is cut by its length in bytes.
  auto statement = connection_.prepare_cached(
      "SELECT arn, substr(CAST(arn AS BLOB), ?) = CAST(name AS BLOB) FROM dynamo_table "
      "WHERE arn BETWEEN ? AND ? ORDER BY arn ASC");
  if (!statement) return std::unexpected(statement.error());
  (*statement)->bind_int64(1, static_cast<std::int64_t>(prefix.size()) + 1).bind_text(2, first).bind_text(3, last);
  std::string arn;
  for (;;) {
    auto more = (*statement)->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    platform::sqlite::RowReader row(**statement);
    // The view given to visit points into this string, which the next row overwrites, so a visitor
    // that keeps an ARN must copy it.
    arn = row.text();
    const bool names_its_table = row.boolean();
    // Checked before the visit so that a row that failed to read never reaches the callback.
    if (auto done = row.finish(); !done) return std::unexpected(done.error());
    // A visitor returning false ends the scan as a success, which the caller cannot tell from
    // reaching the last row.
    if (!visit(arn, names_its_table)) return {};
  }
}

// Sorted by name alone, so tables that share a name across regions or profiles have no guaranteed
// order among themselves.
std::expected<std::vector<models::DynamoTable>, TableError> DynamoTableRepository::get_all() {
  auto statement =
      connection_.prepare("SELECT id, name, arn, region, profile, account_id FROM dynamo_table ORDER BY name ASC");
  if (!statement) return std::unexpected(statement.error());
  auto rows = detail::collect(*statement, decode);
  if (!rows) return std::unexpected(rows.error());
  return std::move(*rows);
}

std::expected<models::DynamoTable, TableError> DynamoTableRepository::add_table(std::string_view name,
                                                                                std::string_view arn,
                                                                                std::string_view region,
                                                                                std::string_view profile,
                                                                                std::string_view account_id) {
  auto existing = get_by_arn(arn);
  if (existing) return std::unexpected(TableError::already_exists(std::string(arn)));
  // Only not_found means the ARN is free; after any other error the lookup proved nothing, so the
  // insert is not tried.
  if (existing.error().kind() != TableError::Kind::not_found) return std::unexpected(existing.error());

  // There is no ON CONFLICT clause here, so a clash on name, region and profile under a new ARN
  // surfaces as the insert's own error, not as already_exists.
  auto statement = connection_.prepare(
      "INSERT INTO dynamo_table (name, arn, region, profile, account_id) VALUES (?, ?, ?, ?, ?) "
      "RETURNING id, name, arn, region, profile, account_id");
  if (!statement) return std::unexpected(statement.error());
  statement->bind_text(1, name).bind_text(2, arn).bind_text(3, region).bind_text(4, profile).bind_text(5, account_id);
  auto row = detail::first(*statement, decode);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(platform::sqlite::Error::not_found());
  // The row is already decoded, but an error here is returned in its place, so success is reported
  // only once the statement has run without one.
  if (auto rest = statement->execute(); !rest) return std::unexpected(rest.error());
  return std::move(**row);
}

// On a conflict the existing row keeps its id and takes the new arn and account_id; RETURNING then
// yields that stored row, old id included.
std::expected<models::DynamoTable, TableError> DynamoTableRepository::put_table(std::string_view name,
                                                                                std::string_view arn,
                                                                                std::string_view region,
                                                                                std::string_view profile,
                                                                                std::string_view account_id) {
  auto statement = connection_.prepare_cached(
      "INSERT INTO dynamo_table (name, arn, region, profile, account_id) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (name, region, profile) DO UPDATE SET arn = excluded.arn, account_id = excluded.account_id "
      "RETURNING id, name, arn, region, profile, account_id");
  if (!statement) return std::unexpected(statement.error());
  (*statement)
      ->bind_text(1, name)
      .bind_text(2, arn)
      .bind_text(3, region)
      .bind_text(4, profile)
      .bind_text(5, account_id);
  auto row = detail::first(**statement, decode);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(platform::sqlite::Error::not_found());
  if (auto rest = (*statement)->execute(); !rest) return std::unexpected(rest.error());
  return std::move(**row);
}

// Upserts all rows in one statement, so a constraint failure undoes the whole batch. If two rows
// share name, region and profile, the later one wins. The span is not split here, and each row
// uses five parameters, so callers must stay within SQLite's parameter limit.
std::expected<void, TableError> DynamoTableRepository::put_tables(std::span<const TableRow> rows) {
  // With no rows the VALUES list would be empty, which is a syntax error.
  if (rows.empty()) return {};
  std::string sql = "INSERT INTO dynamo_table (name, arn, region, profile, account_id) VALUES ";
  // Each group after the first adds 17 characters, so 18 per row covers them. This is only a size
  // hint; the string can still grow.
  sql.reserve(sql.size() + rows.size() * 18 + 96);
  for (std::size_t i = 0; i < rows.size(); ++i) sql += i == 0 ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)";
  sql += " ON CONFLICT (name, region, profile) DO UPDATE SET arn = excluded.arn, account_id = excluded.account_id";
  auto bind_and_run = [&](platform::sqlite::Statement& statement) -> std::expected<void, TableError> {
    // SQLite numbers parameters from 1, so the first row binds 1 to 5 and the second 6 to 10.
    int at = 1;
    for (const TableRow& row : rows) {
      statement.bind_text(at, row.name)
          .bind_text(at + 1, row.arn)
          .bind_text(at + 2, row.region)
          .bind_text(at + 3, row.profile)
          .bind_text(at + 4, row.account_id);
      at += 5;
    }
    if (auto done = statement.execute(); !done) return std::unexpected(done.error());
    return {};
  };
  // Only the full batch is kept compiled: a shorter one (a listing's last
  // page) is compiled once for its call.
  if (rows.size() == kRowsPerStatement) {
    // The SQL text depends only on the row count, so every full batch produces the same string.
    auto statement = connection_.prepare_cached(sql);
    if (!statement) return std::unexpected(statement.error());
    return bind_and_run(**statement);
  }
  auto statement = connection_.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  return bind_and_run(*statement);
}

}  // namespace corvabel::local_store
