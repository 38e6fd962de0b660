#pragma once

// "history": every row of every finished snapshot of a table, with
// "snapshot_id" from the snapshot's folder name, one column per attribute.
//
// Each snapshot's file says which attribute each of its columns holds and
// of what type. A column takes the SQL name the table's snapshots gave its
// attribute (the oldest first, as a build names a new snapshot's columns),
// and, where the snapshots typed it differently, one type that holds every
// value exactly (common_column_type): DuckDB left to join such files would
// cut decimals and turn booleans into numbers. Files that agree on every
// column are read by one read_parquet over their list, where they lie, as
// long as the query may hold them all open; a table with more snapshots
// than that is read a batch at a time into temporary tables of the query's
// database first.

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corvabel_lib/service/snapshot_files.hpp"

namespace platform::duckdb {
class Connection;
}

namespace corvabel_lib::service::snapshot_query_service {

// The table macro that reads the history's rows: the database reads it
// where a statement names "history" (see Database::on_missing_table), so
// that the rows are bound once, by the statement itself.
inline constexpr std::string_view kHistoryRows = "snapshot_history_rows";

// Creates the temporary table macro kHistoryRows on `connection`, whose
// database may read the folders of `files`, and answers the lists of paths
// it is called with, one per parameter (none when it reads what was copied).
[[nodiscard]] std::expected<std::vector<std::vector<std::string>>, HistoryError> create_history_rows(
    platform::duckdb::Connection& connection, SnapshotFiles& files);

// What "history" makes of a table's columns, without reading its rows.
struct HistoryColumns {
  // The SQL name of each attribute's column.
  std::map<std::string, std::string, std::less<>> name_of_attribute;
  // The type of each column, by its SQL name with ASCII letters lower-cased
  // (DuckDB matches names so).
  std::map<std::string, std::string, std::less<>> type_of_column;
};

// `connection` is asked for (once, and only when needed) a connection whose
// database may read the private folder of `files`: a file that does not
// say what it holds is described by DuckDB.
[[nodiscard]] std::expected<HistoryColumns, HistoryError> describe_history(
    SnapshotFiles& files, const std::function<std::expected<platform::duckdb::Connection*, std::string>()>& connection);

}  // namespace corvabel_lib::service::snapshot_query_service
