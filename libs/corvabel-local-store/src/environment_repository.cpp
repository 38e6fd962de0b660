/*
 * Stores named environments in SQLite and tells a missing name, a taken name and a database
 * failure apart as kinds of EnvironmentError. Lookups by name go through one shared helper in
 * which absence is an empty optional, and each caller decides whether absence is a failure.
 * Creating an environment together with its variables, and deleting one by name, each run in a
 * transaction because they touch two tables. The variable rows are written through
 * EnvironmentVariableRepository on the same connection, so they belong to the same transaction as
 * the environment row.
 */
#include "corvabel/local_store/environment_repository.hpp"

#include <fmt/format.h>
#include <platform/base/utf.hpp>

#include "corvabel/local_store/environment_variable_repository.hpp"
#include "platform/sqlite/transaction.hpp"
#include "query.hpp"

namespace corvabel::local_store {

namespace {

// Columns are read by position, so a SELECT used with this must list id, name, created_at and
// updated_at in exactly this order.
models::Environment decode(platform::sqlite::RowReader& row) {
  models::Environment e;
  e.id = row.int32();
  e.name = row.text();
  e.created_at = row.text();
  e.updated_at = row.text();
  return e;
}

// Has three outcomes: an SQLite error, an empty optional when no row has the name, or the row. The
// name is UNIQUE in the schema, so LIMIT 1 never hides a second match.
std::expected<std::optional<models::Environment>, platform::sqlite::Error> find(platform::sqlite::Connection& c,
                                                                                std::string_view name) {
  auto statement = c.prepare("SELECT id, name, created_at, updated_at FROM environments WHERE name = ? LIMIT 1");
  if (!statement) return std::unexpected(statement.error());
  statement->bind_text(1, name);
  return detail::first(*statement, decode);
}

// A variable error may have no SQLite cause; its message text is then wrapped in a new SQLite
// error so that it still reaches the caller.
EnvironmentError from_variable_error(const EnvironmentVariableError& error) {
  return EnvironmentError(error.cause().value_or(platform::sqlite::Error(1, error.message())));
}

}  // namespace

// Only the database kind leaves the switch; its text comes from the underlying error and not from
// the subject.
std::string EnvironmentError::message() const {
  switch (kind_) {
    case Kind::not_found:
      return fmt::format("Environment not found: {}", platform::base::echo_text(subject()));
    case Kind::already_exists:
      return fmt::format("Environment already exists: {}", platform::base::echo_text(subject()));
    case Kind::database:
      break;
  }
  return database_message();
}

// The result is unpacked in two steps: the outer expected says whether the query ran, the inner
// optional whether the name exists.
std::expected<models::Environment, EnvironmentError> EnvironmentRepository::get_by_name(std::string_view name) {
  auto found = find(connection_, name);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(EnvironmentError::not_found(std::string(name)));
  return std::move(**found);
}

// Looks for the name first so that a duplicate comes back as already_exists and not as a UNIQUE
// constraint failure. It opens no transaction of its own.
std::expected<models::Environment, EnvironmentError> EnvironmentRepository::add_environment(
    std::string_view name, std::string_view created_at, std::string_view updated_at) {
  auto existing = find(connection_, name);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::unexpected(EnvironmentError::already_exists(std::string(name)));

  auto insert = connection_.prepare("INSERT INTO environments (name, created_at, updated_at) VALUES (?, ?, ?)");
  if (!insert) return std::unexpected(insert.error());
  insert->bind_text(1, name).bind_text(2, created_at).bind_text(3, updated_at);
  if (auto done = insert->execute(); !done) return std::unexpected(done.error());

  // The id is assigned by the database, so the row is read back by its unique name to return it
  // complete.
  auto stored = find(connection_, name);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(platform::sqlite::Error::not_found());
  return std::move(**stored);
}

std::expected<EnvironmentWithVariables, EnvironmentError> EnvironmentRepository::add_environment_with_variables(
    std::string_view name, std::string_view created_at, std::string_view updated_at,
    std::span<const EnvironmentVariableInput> variables) {
  using Result = std::expected<EnvironmentWithVariables, EnvironmentError>;
  return platform::sqlite::with_transaction(connection_, [&]() -> Result {
    auto environment = add_environment(name, created_at, updated_at);
    if (!environment) return std::unexpected(environment.error());

    // The inputs carry no environment id, since it exists only after the insert above. If the new
    // environment got id 7, two inputs become two rows with environment_id 7.
    std::vector<models::NewEnvironmentVariable> rows;
    rows.reserve(variables.size());
    for (const auto& v : variables) {
      rows.push_back({environment->id, v.name, v.value, v.enabled, v.is_secret, v.created_at, v.updated_at});
    }
    // This call opens its own transaction inside the current one. The variables it returns are
    // ordered by name, which may differ from the order of the input.
    auto stored = EnvironmentVariableRepository(connection_).bulk_update_variables(environment->id, rows);
    if (!stored) return std::unexpected(from_variable_error(stored.error()));
    return EnvironmentWithVariables{std::move(*environment), std::move(*stored)};
  });
}

std::expected<void, EnvironmentError> EnvironmentRepository::delete_by_name(std::string_view name) {
  return platform::sqlite::with_transaction(connection_, [&]() -> std::expected<void, EnvironmentError> {
    // Variables first: they reference the environment, and nothing may keep a
    // deleted environment's values (secrets included) in the file.
    auto variables = connection_.prepare(
        "DELETE FROM environment_variables WHERE environment_id IN (SELECT id FROM environments WHERE name = ?)");
    if (!variables) return std::unexpected(variables.error());
    variables->bind_text(1, name);
    if (auto done = variables->execute(); !done) return std::unexpected(done.error());

    auto environment = connection_.prepare("DELETE FROM environments WHERE name = ?");
    if (!environment) return std::unexpected(environment.error());
    environment->bind_text(1, name);
    if (auto done = environment->execute(); !done) return std::unexpected(done.error());
    // The count covers only the latest DELETE, so it must be read before another statement changes
    // rows. For an environment with three variables the first DELETE removes 3 rows and this one
    // 1; for an unknown name both remove 0 and the result is not_found.
    if (connection_.changes() == 0) return std::unexpected(EnvironmentError::not_found(std::string(name)));
    return {};
  });
}

// SQLite compares text bytewise by default, so upper case sorts before lower case: "Zeta" comes
// before "alpha".
std::expected<std::vector<models::Environment>, EnvironmentError> EnvironmentRepository::get_all() {
  auto statement = connection_.prepare("SELECT id, name, created_at, updated_at FROM environments ORDER BY name ASC");
  if (!statement) return std::unexpected(statement.error());
  auto rows = detail::collect(*statement, decode);
  if (!rows) return std::unexpected(rows.error());
  return std::move(*rows);
}

}  // namespace corvabel::local_store
