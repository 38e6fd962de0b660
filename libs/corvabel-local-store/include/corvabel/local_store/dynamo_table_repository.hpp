#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvabel/local_store/models.hpp"
#include "corvabel/local_store/store_error.hpp"
#include "platform/sqlite/connection.hpp"

namespace corvabel::local_store {

class TableError : public StoreErrorBase {
 public:
  enum class Kind { database, not_found, already_exists };

  // "Database error: {}".
  TableError(platform::sqlite::Error cause) : StoreErrorBase(std::move(cause), {}), kind_(Kind::database) {}
  // "Table not found: {arn}".
  static TableError not_found(std::string arn) { return TableError(Kind::not_found, std::move(arn)); }
  // "Table already exists: {arn}".
  static TableError already_exists(std::string arn) { return TableError(Kind::already_exists, std::move(arn)); }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

 private:
  TableError(Kind kind, std::string subject) : StoreErrorBase(std::nullopt, std::move(subject)), kind_(kind) {}
  Kind kind_;
};

// The cached list of DynamoDB tables (`dynamo_table`), one row per ARN and
// one per name, region and profile, never deleted. A table's profile must be
// a stored profile: the store enforces the reference, so adding a table of an
// unknown profile fails as a database error ("FOREIGN KEY constraint failed").
class DynamoTableRepository {
 public:
  // One table for put_tables.
  struct TableRow {
    std::string_view name;
    std::string_view arn;
    std::string_view region;
    std::string_view profile;
    std::string_view account_id;
  };
  // The rows of put_tables' compiled statement: a listing page's worth.
  static constexpr std::size_t kRowsPerStatement = 100;

  explicit DynamoTableRepository(platform::sqlite::Connection& connection) : connection_(connection) {}

  std::expected<models::DynamoTable, TableError> get_by_arn(std::string_view arn);
  // Calls `visit(arn, names_its_table)` for every stored ARN from `first` to
  // `last`, both included, in byte order (the tables of a listing already
  // stored, in one read of the ARN index), with whether its row's name is the
  // ARN's text after `prefix`; all of them start with `prefix` when both
  // bounds do. The read stops where `visit` answers false. Rows are read one
  // at a time: a region of many thousands is never held whole.
  std::expected<void, TableError> visit_arns_between(
      std::string_view first, std::string_view last, std::string_view prefix,
      const std::function<bool(std::string_view arn, bool names_its_table)>& visit);
  // Every table, ordered by name in byte order.
  std::expected<std::vector<models::DynamoTable>, TableError> get_all();
  // Stores a new table; an ARN already stored is refused and nothing changes.
  std::expected<models::DynamoTable, TableError> add_table(std::string_view name, std::string_view arn,
                                                           std::string_view region, std::string_view profile,
                                                           std::string_view account_id);
  // Stores the table as the newest word on its name, region and profile: a
  // row of those under another ARN (the profile now points at another
  // endpoint or account) takes the new ARN and account, in one statement.
  // An ARN stored under another name, region or profile is refused by the
  // store ("UNIQUE constraint failed: dynamo_table.arn").
  std::expected<models::DynamoTable, TableError> put_table(std::string_view name, std::string_view arn,
                                                           std::string_view region, std::string_view profile,
                                                           std::string_view account_id);
  // Stores the tables as put_table would, one after the other, but in one
  // statement that reads nothing back: all of them are stored, or none when
  // one is refused (the failure is that table's). A batch of
  // kRowsPerStatement rows reuses one compiled statement.
  std::expected<void, TableError> put_tables(std::span<const TableRow> rows);

 private:
  platform::sqlite::Connection& connection_;
};

}  // namespace corvabel::local_store
