/*
 * Reads and replaces the variables of one environment in SQLite. An update is a full replacement:
 * the old rows are deleted, the given ones inserted and the stored result read back, all in one
 * transaction. Both the update and the plain read return the rows through the same query, ordered
 * by name.
 */
#include "corvabel/local_store/environment_variable_repository.hpp"

#include "platform/sqlite/transaction.hpp"
#include "query.hpp"

namespace corvabel::local_store {

namespace {

// Reads by position, in the column order of the SELECT in get_all_variables.
models::EnvironmentVariable decode(platform::sqlite::RowReader& row) {
  models::EnvironmentVariable v;
  v.id = row.int32();
  v.environment_id = row.int32();
  v.name = row.text();
  v.value = row.text();
  v.enabled = row.boolean();
  v.is_secret = row.boolean();
  v.created_at = row.text();
  v.updated_at = row.text();
  return v;
}

}  // namespace

// An id without an environment is not reported as an error; the query simply matches no rows.
std::expected<std::vector<models::EnvironmentVariable>, EnvironmentVariableError>
EnvironmentVariableRepository::get_all_variables(std::int32_t environment_id) {
  auto statement = connection_.prepare(
      "SELECT id, environment_id, name, value, enabled, is_secret, created_at, updated_at "
      "FROM environment_variables WHERE environment_id = ? ORDER BY name ASC");
  if (!statement) return std::unexpected(statement.error());
  statement->bind_int64(1, environment_id);
  auto rows = detail::collect(*statement, decode);
  if (!rows) return std::unexpected(rows.error());
  return std::move(*rows);
}

// Variables that keep their name still get a new row and a new id, so ids read earlier are stale
// afterwards. An empty span leaves the environment with no variables.
std::expected<std::vector<models::EnvironmentVariable>, EnvironmentVariableError>
EnvironmentVariableRepository::bulk_update_variables(std::int32_t environment_id,
                                                     std::span<const models::NewEnvironmentVariable> variables) {
  using Result = std::expected<std::vector<models::EnvironmentVariable>, EnvironmentVariableError>;
  return platform::sqlite::with_transaction(connection_, [&]() -> Result {
    // The old rows must go first, because UNIQUE(environment_id, name) would reject any new row
    // that reuses a name.
    auto remove = connection_.prepare("DELETE FROM environment_variables WHERE environment_id = ?");
    if (!remove) return std::unexpected(remove.error());
    remove->bind_int64(1, environment_id);
    if (auto done = remove->execute(); !done) return std::unexpected(done.error());

    auto inserted =
        platform::sqlite::with_transaction(connection_, [&]() -> std::expected<void, platform::sqlite::Error> {
          auto insert = connection_.prepare(
              "INSERT INTO environment_variables (environment_id, name, value, enabled, is_secret, created_at, "
              "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
          if (!insert) return std::unexpected(insert.error());
          for (const auto& v : variables) {
            // One prepared statement serves every row. SQLite does not accept new bindings on a
            // statement that has run until it is reset.
            insert->reset();
            // The id comes from the row, while the DELETE and the final read use the parameter.
            // Callers must pass rows whose environment_id equals it.
            insert->bind_int64(1, v.environment_id).bind_text(2, v.name).bind_text(3, v.value);
            insert->bind_bool(4, v.enabled).bind_bool(5, v.is_secret).bind_text(6, v.created_at);
            insert->bind_text(7, v.updated_at);
            if (auto done = insert->execute(); !done) return done;
          }
          return {};
        });
    if (!inserted) return std::unexpected(inserted.error());
    return get_all_variables(environment_id);
  });
}

}  // namespace corvabel::local_store
