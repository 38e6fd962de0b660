#pragma once

// The snapshot of a document export: when a "dynamodb.export" asks for one
// ("snapshot" = true), its finished file becomes a table snapshot like those
// of full-table export jobs. The rows are copied by an in-memory DuckDB into
// "part-0.parquet" of a folder built inside a private staging folder of the
// application data folder, published by one no-replace rename into
// sql-snapshots/v1/{table key}/snapshot_id={job id}, and recorded in the
// store's `table_snapshots` through a connection of its own. Only a recorded
// snapshot survives: a failure removes what was published and the staging
// folder always goes. The export file itself is never touched.
//
// The async half (`snapshot_export`) runs inside the export operation and
// waits for the blocking half (`register_with_builder`) on the blocking
// pool. A monitor thread interrupts DuckDB within about 10 ms of a cancel or
// deadline, so a long copy stops at once.

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <platform/async/task.hpp>
#include <platform/duckdb/database.hpp>
#include <platform/json/value.hpp>

#include <corvabel/core/wexl/control/records.hpp>
#include <corvabel/core/wexl/control/run_control.hpp>
#include <corvabel/core/wexl/operation.hpp>
#include <corvabel/dynamodb/wexl/error.hpp>
#include <corvabel/dynamodb/wexl_export/export.hpp>
#include <corvabel/snapshots/artifact.hpp>

namespace corvabel::wexl::snapshot {

using core::wexl::Operation;
using core::wexl::control::OperationControl;
using core::wexl::control::Termination;
using core::wexl::value::Value;
using dynamodb::wexl::Failure;
template <class T>
using Outcome = std::expected<T, Failure>;

// What the async half hands to the blocking half.
struct SnapshotRequest {
  std::filesystem::path export_file;
  std::string format;       // the export's format text
  std::string snapshot_id;  // the export's job id
  std::string table_name;
  std::string table_arn;
  Value export_result;  // the export's result map
  std::filesystem::path app_data_dir;
  OperationControl control;
  // The kinds of value the items of a CSV export held, noted as its file
  // took them; without them every column of a CSV snapshot is text.
  std::shared_ptr<const snapshots::ExportKinds> csv_kinds = nullptr;
};

// The builder of the artifact: in this system always build_artifact.
using ArtifactBuilder = std::function<std::expected<snapshots::SnapshotArtifact, std::string>(
    platform::duckdb::Connection& connection, const std::filesystem::path& source, bool is_csv,
    const snapshots::ExportKinds* csv_kinds, std::string_view snapshot_id, std::string_view table_name,
    std::string_view table_arn, const std::filesystem::path& base_dir)>;

// A CSV source with the kinds of its items: columns typed by them, as a JSON
// export's are; any other source as snapshots'
// build_snapshot_artifact_from_export_with_connection builds it.
[[nodiscard]] std::expected<snapshots::SnapshotArtifact, std::string> build_artifact(
    platform::duckdb::Connection& connection, const std::filesystem::path& source, bool is_csv,
    const snapshots::ExportKinds* csv_kinds, std::string_view snapshot_id, std::string_view table_name,
    std::string_view table_arn, const std::filesystem::path& base_dir);

inline constexpr std::string_view kStagingPrefix = ".wexl-snapshot-";

// WEXL_IO with `message`, made now, without result.
[[nodiscard]] Failure failure(std::string message);
// WEXL_TIMEOUT "The deadline expired." or WEXL_CANCELLED "Execution was
// cancelled.", at the termination's instant.
[[nodiscard]] Failure terminated(const Termination& termination);
// Nothing while the operation runs, else its termination's failure.
[[nodiscard]] Outcome<void> checkpoint(const OperationControl& control);
// A failure made at or after the operation's termination is reported as that
// termination; one made strictly before it stays as it is.
[[nodiscard]] Failure after_termination(Failure failed, const OperationControl& control);

// One row of a "dynamodb-jsonl" export (DynamoDB's typed notation) as an
// item: "Snapshot source row is not a valid typed item" when the notation is
// wrong, "Snapshot source row must be an item" when it is no map.
[[nodiscard]] Outcome<Value> normalized_item(const platform::json::Value& row);

// The blocking half: builds, publishes and records the snapshot. On success
// the operation's partial result is the export result with "snapshotId".
[[nodiscard]] Outcome<void> register_with_builder(const SnapshotRequest& request, const ArtifactBuilder& builder);

// Interrupts DuckDB once the operation ends: a thread polling the control
// every 10 ms until the monitor is dropped (which joins it).
class InterruptOnCancellation {
 public:
  // Fails with "Could not start snapshot cancellation monitoring".
  [[nodiscard]] static Outcome<InterruptOnCancellation> start(OperationControl control,
                                                             std::function<void()> interrupt);
  InterruptOnCancellation(InterruptOnCancellation&&) noexcept = default;
  InterruptOnCancellation& operator=(InterruptOnCancellation&&) = delete;
  InterruptOnCancellation(const InterruptOnCancellation&) = delete;
  InterruptOnCancellation& operator=(const InterruptOnCancellation&) = delete;
  ~InterruptOnCancellation();

 private:
  struct Stop {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
  };
  InterruptOnCancellation(std::shared_ptr<Stop> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  std::shared_ptr<Stop> stop_;
  std::thread thread_;
};

// Cancels the operation when dropped while armed: a blocking half nobody
// waits for any more stops at its next check.
class CancelIfDropped {
 public:
  explicit CancelIfDropped(std::optional<OperationControl> control) : control_(std::move(control)) {}
  CancelIfDropped(const CancelIfDropped&) = delete;
  CancelIfDropped& operator=(const CancelIfDropped&) = delete;
  ~CancelIfDropped() {
    if (control_) control_->cancel();
  }
  void disarm() noexcept { control_.reset(); }

 private:
  std::optional<OperationControl> control_;
};

// Removes a published snapshot folder when dropped while armed (the record
// could not be written); errors are ignored.
class PublishedArtifact {
 public:
  explicit PublishedArtifact(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}
  PublishedArtifact(const PublishedArtifact&) = delete;
  PublishedArtifact& operator=(const PublishedArtifact&) = delete;
  ~PublishedArtifact();
  void arm(std::filesystem::path dir) { dir_ = std::move(dir); }
  void disarm() noexcept { dir_.reset(); }

 private:
  std::optional<std::filesystem::path> dir_;
};

// The async half: the export result plus "snapshotId", or the failure with
// the export result as partial result.
[[nodiscard]] platform::async::Task<Outcome<Value>> snapshot_export(
    Value export_result, const Operation& operation, OperationControl control, std::filesystem::path app_data_dir,
    std::shared_ptr<const snapshots::ExportKinds> csv_kinds = nullptr);

// The target handed to the export operation: each export's snapshot notes
// the kinds of the items a CSV export writes and builds from them.
[[nodiscard]] dynamodb::wexl_export::SnapshotTarget target(std::filesystem::path app_data_dir);

}  // namespace corvabel::wexl::snapshot
