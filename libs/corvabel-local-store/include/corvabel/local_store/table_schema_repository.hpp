#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "corvabel/local_store/store_error.hpp"
#include "corvabel/local_store/table_schema.hpp"
#include "platform/sqlite/connection.hpp"

namespace corvabel::local_store {

class SchemaError : public StoreErrorBase {
 public:
  enum class Kind { database, not_found };

  // "Database error: {}".
  SchemaError(platform::sqlite::Error cause) : StoreErrorBase(std::move(cause), {}), kind_(Kind::database) {}
  // "Schema not found for table: {arn}".
  static SchemaError not_found(std::string table_arn) { return SchemaError(Kind::not_found, std::move(table_arn)); }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

 private:
  SchemaError(Kind kind, std::string subject) : StoreErrorBase(std::nullopt, std::move(subject)), kind_(kind) {}
  Kind kind_;
};

// The key-schema cache (`table_schema` and `index_schema`): one schema per table
// ARN, stored once and never replaced.
class TableSchemaRepository {
 public:
  explicit TableSchemaRepository(platform::sqlite::Connection& connection) : connection_(connection) {}

  // The cached schema; indexes in the order they were saved, absent when none.
  // A stored key type, index type or billing mode outside the known texts is
  // reported as a database error naming the text.
  std::expected<TableSchema, SchemaError> get_schema(std::string_view table_arn);

  // Stores the schema and its indexes in one transaction. A second save for one
  // ARN fails on the UNIQUE constraint and leaves the first schema unchanged.
  std::expected<void, SchemaError> save_schema(std::string_view table_arn, const TableSchema& schema);

 private:
  platform::sqlite::Connection& connection_;
};

}  // namespace corvabel::local_store
