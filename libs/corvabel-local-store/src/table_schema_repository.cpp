/*
 * Stores the key schema of a table in SQLite as one table_schema row and one index_schema row per
 * secondary index. Reading goes in two stages: the decode functions copy columns into plain
 * models, then the texts for types, kinds and modes are parsed, so a bad text fails the read
 * instead of becoming a default. Saving writes the table row first because the index rows carry
 * its generated id, and runs in one transaction so that a schema is stored whole or not at all.
 */
#include "corvabel/local_store/table_schema_repository.hpp"

#include <fmt/format.h>
#include <platform/base/utf.hpp>

#include "corvabel/local_store/models.hpp"
#include "platform/sqlite/transaction.hpp"
#include "query.hpp"

namespace corvabel::local_store {

namespace {

using platform::sqlite::Error;

// Reads by position, not by name: the order here must match both the SELECT in get_schema and the
// RETURNING list in save_schema. A column added to one of them has to be added to all three in the
// same place.
models::TableSchema decode_table(platform::sqlite::RowReader& row) {
  models::TableSchema t;
  t.id = row.int32();
  t.table_arn = row.text();
  t.region = row.text();
  t.name = row.text();
  t.pk_name = row.text();
  t.pk_type = row.text();
  t.sk_name = row.optional_text();
  t.sk_type = row.optional_text();
  t.billing_mode = row.text();
  t.created_at = row.text();
  t.updated_at = row.text();
  return t;
}

// Positional as well, in the column order of the index SELECT in get_schema.
models::IndexSchema decode_index(platform::sqlite::RowReader& row) {
  models::IndexSchema i;
  i.id = row.int32();
  i.table_schema_id = row.int32();
  i.name = row.text();
  i.index_type = row.text();
  i.pk_name = row.text();
  i.pk_type = row.text();
  i.sk_name = row.optional_text();
  i.sk_type = row.optional_text();
  return i;
}

// Recasts a parse failure as a database decode error, so that a bad stored text travels the same
// error path as a failed query.
std::expected<KeyType, Error> key_type(const std::string& text) {
  auto parsed = parse_key_type(text);
  if (!parsed) return std::unexpected(Error::decode(parsed.error().message));
  return *parsed;
}

// A sort key exists only when both of its columns are set.
std::expected<std::optional<KeyAttribute>, Error> sort_key(const std::optional<std::string>& name,
                                                           const std::optional<std::string>& type) {
  // A half-set pair counts as no sort key rather than an error, and a type without a name is not
  // even parsed. With name "sk" and a NULL type the result is empty.
  if (!name || !type) return std::nullopt;
  auto parsed = key_type(*type);
  if (!parsed) return std::unexpected(parsed.error());
  return KeyAttribute{*name, *parsed};
}

// Checks the index kind, then the partition key type, then the sort key, and stops at the first
// that is invalid. The kind parser has no message of its own, so it is made here.
std::expected<IndexSchema, Error> to_index(const models::IndexSchema& row) {
  const auto kind = parse_index_kind(row.index_type);
  if (!kind) return std::unexpected(Error::decode(fmt::format("Invalid index type: {}", row.index_type)));
  auto pk = key_type(row.pk_type);
  if (!pk) return std::unexpected(pk.error());
  auto sk = sort_key(row.sk_name, row.sk_type);
  if (!sk) return std::unexpected(sk.error());
  return IndexSchema{row.name, *kind, KeyAttribute{row.pk_name, *pk}, std::move(*sk)};
}

// Parameter 6 or 7 of the inserts below goes through here, so an absent sort key is stored as NULL
// and not as an empty text.
void bind_optional(platform::sqlite::Statement& statement, int index, const std::optional<std::string_view>& value) {
  if (value) {
    statement.bind_text(index, *value);
  } else {
    statement.bind_null(index);
  }
}

}  // namespace

std::string SchemaError::message() const {
  if (kind_ == Kind::not_found)
    return fmt::format("Schema not found for table: {}", platform::base::echo_text(subject()));
  return database_message();
}

// Fails as a whole when any part is invalid: one bad index row makes the entire schema unreadable
// instead of dropping that index.
std::expected<TableSchema, SchemaError> TableSchemaRepository::get_schema(std::string_view table_arn) {
  auto table_statement = connection_.prepare(
      "SELECT id, table_arn, region, name, pk_name, pk_type, sk_name, sk_type, billing_mode, created_at, updated_at "
      "FROM table_schema WHERE table_arn = ? LIMIT ?");
  if (!table_statement) return std::unexpected(table_statement.error());
  table_statement->bind_text(1, table_arn).bind_int64(2, 1);
  auto table_row = detail::first(*table_statement, decode_table);
  // The result has two layers: the outer one fails when the query does, the inner one is empty
  // when no row matches. Only the second case becomes not_found.
  if (!table_row) return std::unexpected(table_row.error());
  if (!*table_row) return std::unexpected(SchemaError::not_found(std::string(table_arn)));
  // Refers into table_row, which therefore has to stay alive and unchanged for the rest of the
  // function.
  const models::TableSchema& table = **table_row;

  // No ORDER BY: rows come in insertion order, which is the order saved.
  auto index_statement = connection_.prepare(
      "SELECT id, table_schema_id, name, index_type, pk_name, pk_type, sk_name, sk_type "
      "FROM index_schema WHERE table_schema_id = ?");
  if (!index_statement) return std::unexpected(index_statement.error());
  index_statement->bind_int64(1, table.id);
  auto index_rows = detail::collect(*index_statement, decode_index);
  if (!index_rows) return std::unexpected(index_rows.error());

  TableSchema schema;
  schema.region = table.region;
  schema.name = table.name;
  auto pk = key_type(table.pk_type);
  if (!pk) return std::unexpected(pk.error());
  schema.pk = KeyAttribute{table.pk_name, *pk};
  auto sk = sort_key(table.sk_name, table.sk_type);
  if (!sk) return std::unexpected(sk.error());
  schema.sk = std::move(*sk);
  auto mode = parse_mode(table.billing_mode);
  if (!mode) return std::unexpected(Error::decode(mode.error().message));
  schema.mode = *mode;
  // With no index rows the list stays unset, so a schema saved with an empty list reads back with
  // no list at all.
  if (!index_rows->empty()) {
    std::vector<IndexSchema> indexes;
    for (const auto& row : *index_rows) {
      auto index = to_index(row);
      if (!index) return std::unexpected(index.error());
      indexes.push_back(std::move(*index));
    }
    schema.indexes = std::move(indexes);
  }
  return schema;
}

// A plain insert, not an upsert: a second save for the same ARN violates the unique constraint and
// leaves the stored schema as it was. An error returned from the lambda undoes the table row and
// the index rows written before it.
std::expected<void, SchemaError> TableSchemaRepository::save_schema(std::string_view table_arn,
                                                                    const TableSchema& schema) {
  return platform::sqlite::with_transaction(connection_, [&]() -> std::expected<void, SchemaError> {
    auto insert = connection_.prepare(
        "INSERT INTO table_schema (table_arn, region, name, pk_name, pk_type, sk_name, sk_type, billing_mode) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
        "RETURNING id, table_arn, region, name, pk_name, pk_type, sk_name, sk_type, billing_mode, created_at, "
        "updated_at");
    if (!insert) return std::unexpected(insert.error());
    insert->bind_text(1, table_arn).bind_text(2, schema.region).bind_text(3, schema.name);
    insert->bind_text(4, schema.pk.name).bind_text(5, to_string(schema.pk.type));
    bind_optional(*insert, 6, schema.sk ? std::optional<std::string_view>(schema.sk->name) : std::nullopt);
    bind_optional(*insert, 7, schema.sk ? std::optional(to_string(schema.sk->type)) : std::nullopt);
    insert->bind_text(8, to_string(schema.mode));
    auto stored = detail::first(*insert, decode_table);
    if (!stored) return std::unexpected(stored.error());
    // A successful insert should return its row; without one there is no id for the index rows, so
    // the save stops.
    if (!*stored) return std::unexpected(Error::not_found());
    // Only the first row was read so far. An error from running the statement on also fails the
    // save, before any index is written.
    if (auto rest = insert->execute(); !rest) return std::unexpected(rest.error());
    const std::int32_t table_schema_id = (*stored)->id;

    // An absent list is done here; an empty one goes on, prepares the insert and writes nothing.
    if (!schema.indexes) return {};
    auto index_insert = connection_.prepare(
        "INSERT INTO index_schema (table_schema_id, name, index_type, pk_name, pk_type, sk_name, sk_type) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!index_insert) return std::unexpected(index_insert.error());
    for (const IndexSchema& index : *schema.indexes) {
      // One prepared statement serves all indexes. SQLite refuses new bindings on a statement that
      // has been stepped and not reset, so the reset has to come before the binds; on the first
      // pass it changes nothing.
      index_insert->reset();
      index_insert->bind_int64(1, table_schema_id).bind_text(2, index.name).bind_text(3, to_string(index.kind));
      index_insert->bind_text(4, index.pk.name).bind_text(5, to_string(index.pk.type));
      bind_optional(*index_insert, 6, index.sk ? std::optional<std::string_view>(index.sk->name) : std::nullopt);
      bind_optional(*index_insert, 7, index.sk ? std::optional(to_string(index.sk->type)) : std::nullopt);
      if (auto done = index_insert->execute(); !done) return std::unexpected(done.error());
    }
    return {};
  });
}

}  // namespace corvabel::local_store
