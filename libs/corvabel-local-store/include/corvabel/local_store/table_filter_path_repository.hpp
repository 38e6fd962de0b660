#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvabel/local_store/store_error.hpp"
#include "platform/sqlite/connection.hpp"

namespace corvabel::local_store {

// One path observed by a learning run.
struct FilterPathObservationRecord {
  std::string normalized_path;
  std::set<std::string> types;  // ascending, no repeats
  std::int64_t count = 0;
};

// One stored path as listed.
struct FilterPathSummaryRecord {
  std::string normalized_path;
  std::vector<std::string> types;  // ascending, no repeats
  std::string last_seen_at;
  std::int64_t seen_count = 0;
  bool operator==(const FilterPathSummaryRecord&) const = default;
};

class TableFilterPathRepositoryError : public StoreErrorBase {
 public:
  enum class Kind { database, serialization };

  // "Database error: {}".
  TableFilterPathRepositoryError(platform::sqlite::Error cause)
      : StoreErrorBase(std::move(cause), {}), kind_(Kind::database) {}
  // "Serialization error: {json error}".
  static TableFilterPathRepositoryError serialization(std::string json_error) {
    return TableFilterPathRepositoryError(Kind::serialization, std::move(json_error));
  }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

 private:
  TableFilterPathRepositoryError(Kind kind, std::string subject)
      : StoreErrorBase(std::nullopt, std::move(subject)), kind_(kind) {}
  Kind kind_;
};

// The attribute paths learned from each table's items (`table_filter_paths`).
class TableFilterPathRepository {
 public:
  explicit TableFilterPathRepository(platform::sqlite::Connection& connection) : connection_(connection) {}

  // Every stored path of the table, most seen first, ties by path in byte order.
  // A stored type list that is not a JSON array of texts fails the whole call.
  std::expected<std::vector<FilterPathSummaryRecord>, TableFilterPathRepositoryError> list_for_table(
      std::string_view table_arn);

  // Merges one learning run into the stored paths in one transaction: a stored
  // path takes the union of the types, its count raised and `seen_at` as its last
  // time; a new path is inserted with `seen_at` as first and last time. Any
  // failure rolls the whole run back.
  std::expected<void, TableFilterPathRepositoryError> upsert_observations(
      std::string_view table_arn, std::span<const FilterPathObservationRecord> observations, std::string_view seen_at);

 private:
  platform::sqlite::Connection& connection_;
};

// The type names as a compact JSON array of strings, ascending.
std::string serialize_types(const std::set<std::string>& types);

}  // namespace corvabel::local_store
