#pragma once

// One read-only SELECT over a snapshot, and over every Parquet snapshot of
// the same table through the view "history", in an in-memory DuckDB database
// of its own that may read only the snapshot files opened for it
// (SnapshotFiles): the snapshot's own before it starts, the table's other
// snapshots only once DuckDB, binding the statement, asks for a table named
// "history". Every failure is a message text.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <corvabel/protocol/snapshots.hpp>
#include <platform/duckdb/cell.hpp>
#include <platform/json/value.hpp>

namespace platform::json {
class Writer;
}
namespace platform::duckdb {
class Connection;
}

namespace corvabel_lib::service::snapshot_query_service {

using corvabel::protocol::snapshots::SnapshotSummary;

// How long a query may run when its caller names no limit.
inline constexpr std::chrono::milliseconds kDefaultSnapshotQueryTimeLimit{std::chrono::minutes(5)};

// Why a query was stopped before it ended.
enum class SnapshotQueryStop { cancelled, timed_out, closing };

// What a query stopped for `reason` answers; `time_limit` is the limit a
// timed-out query ran into.
[[nodiscard]] std::string snapshot_query_stop_message(SnapshotQueryStop reason,
                                                      std::chrono::milliseconds time_limit);

class SnapshotQueryWatch;
class SnapshotFiles;

// The stop of one query, shared by the worker that runs it and whoever may
// stop it: its tab (cancel, closing), the application's exit, and its own
// time limit, counted from the start of run_snapshot_query. Any thread may
// call stop.
class SnapshotQueryControl {
 public:
  // No time limit when none is given.
  explicit SnapshotQueryControl(std::optional<std::chrono::milliseconds> time_limit = std::nullopt)
      : time_limit_(time_limit) {}
  SnapshotQueryControl(const SnapshotQueryControl&) = delete;
  SnapshotQueryControl& operator=(const SnapshotQueryControl&) = delete;

  // Stops the query; the first reason given is the one it answers with.
  // The statement it runs is interrupted, and so is any it starts later.
  void stop(SnapshotQueryStop reason);
  [[nodiscard]] std::optional<SnapshotQueryStop> stopped() const;
  [[nodiscard]] std::optional<std::chrono::milliseconds> time_limit() const noexcept { return time_limit_; }

 private:
  friend class SnapshotQueryWatch;
  const std::optional<std::chrono::milliseconds> time_limit_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::optional<SnapshotQueryStop> reason_;
  platform::duckdb::Connection* connection_ = nullptr;  // the query's connection while it has one open
  bool ended_ = false;                                  // the query has returned
};

// A column as the front end lists it; a snapshot built from an export also
// names the attribute whose values the column holds ("attribute", left out
// when unknown), and where the table's snapshots typed that attribute
// differently, the type "history" gives its column ("historyDataType", left
// out when it is the column's own).
struct SnapshotColumnInfo {
  std::string name;
  std::string data_type;
  std::optional<std::string> attribute = std::nullopt;
  std::optional<std::string> history_data_type = std::nullopt;
  friend bool operator==(const SnapshotColumnInfo&, const SnapshotColumnInfo&) = default;
};
void to_json(platform::json::Writer& w, const SnapshotColumnInfo& column);

// Exactly one of `rows` and `arrow_ipc_path` is set; absent keys are left out.
struct SnapshotQueryResult {
  std::vector<std::string> columns;
  std::optional<std::vector<std::vector<platform::json::Value>>> rows;
  std::optional<std::string> arrow_ipc_base64;
  std::optional<std::string> arrow_ipc_path;
  std::uint64_t row_count = 0;
  bool truncated = false;
  std::uint64_t elapsed_ms = 0;
};
void to_json(platform::json::Writer& w, const SnapshotQueryResult& result);

// The statement to run: one SELECT (or WITH) statement, trimmed, trailing
// semicolons removed, leading comments kept.
[[nodiscard]] std::expected<std::string, std::string> check_snapshot_statement(std::string_view sql);
// `max_rows` raised to 1 when 0; 1000 when absent.
[[nodiscard]] std::uint64_t effective_limit(std::optional<std::uint64_t> max_rows) noexcept;
// The statement wrapped so that DuckDB stops after limit + 1 rows; not
// wrapped when limit + 1 is beyond the largest LIMIT DuckDB takes (2^63 - 1),
// which no result reaches.
[[nodiscard]] std::string limited_sql(std::string_view statement, std::uint64_t limit);
// DuckDB's error about the `limited` query with the lines it quotes as they
// read in `statement`, the user's text: never the wrapper's text, however
// DuckDB cut the line, the caret under the character DuckDB put it under,
// and the lines numbered as in `written`, the text as the user wrote it
// (the blank lines trimmed from its start count). A quote of the wrapper's
// text alone is left out.
[[nodiscard]] std::string error_in_statement(std::string_view message, std::string_view limited,
                                             std::string_view statement, std::string_view written = {});

// Runs one query. With a control, the query answers its stop's message once
// stopped (or timed out), and leaves no result file behind.
[[nodiscard]] std::expected<SnapshotQueryResult, std::string> run_snapshot_query(
    const SnapshotSummary& record, std::string_view sql, std::optional<std::uint64_t> max_rows,
    const std::filesystem::path& data_dir, SnapshotQueryControl* control = nullptr);

// The view "snapshot" over the files opened for the query (SnapshotFiles),
// nothing that the snapshot folder holds by then; "history" is made only
// once a statement reads it (see run_snapshot_query).
[[nodiscard]] std::expected<void, std::string> prepare_snapshot_views(platform::duckdb::Connection& connection,
                                                                      const SnapshotSummary& record,
                                                                      const SnapshotFiles& files);
[[nodiscard]] std::expected<void, std::string> create_snapshot_view(platform::duckdb::Connection& connection,
                                                                    const SnapshotSummary& record,
                                                                    const SnapshotFiles& files);
[[nodiscard]] std::expected<std::vector<SnapshotColumnInfo>, std::string> describe_snapshot_view(
    platform::duckdb::Connection& connection);
[[nodiscard]] std::expected<std::vector<SnapshotColumnInfo>, std::string> list_snapshot_columns(
    const SnapshotSummary& record, const std::filesystem::path& data_dir);

[[nodiscard]] platform::json::Value value_to_json(const platform::duckdb::Cell& cell);

// data_dir / "snapshot_queries" / "dynamo-snapshot" / snapshot_id.
[[nodiscard]] std::filesystem::path snapshot_query_base_dir(const std::filesystem::path& data_dir,
                                                            std::string_view snapshot_id);
[[nodiscard]] std::expected<void, std::string> validate_snapshot_query_result_path(const std::filesystem::path& base,
                                                                                   std::string_view path);
// Deletes a result file; one already gone counts as released.
[[nodiscard]] std::expected<void, std::string> ack_snapshot_query_result(const std::filesystem::path& data_dir,
                                                                         std::string_view source_type,
                                                                         std::string_view snapshot_id,
                                                                         std::string_view path);
// QOVA_SNAPSHOT_QUERY_TRACE is "1", "yes" or "true" (ASCII case ignored, nothing trimmed).
[[nodiscard]] bool snapshot_query_trace_enabled();

}  // namespace corvabel_lib::service::snapshot_query_service
