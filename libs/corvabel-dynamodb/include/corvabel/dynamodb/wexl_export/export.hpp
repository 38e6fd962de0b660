#pragma once

// "dynamodb.export": copies every item of one table (or those its filter
// keeps) into one file. Up to eight segment workers claim segment numbers
// from a shared counter and scan them page by page; the pages travel
// through a channel of eight places to the export's own task, which appends
// them to the output; a thread of the blocking pool finishes and publishes
// the file. Memory stays bounded whatever the table's size; a cancel or a
// deadline stops the export at once and leaves nothing of it on disk; the
// last progress record says how many items were written.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <corvabel/core/wexl/control/run_control.hpp>
#include <platform/async/channel.hpp>
#include <platform/async/task.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>

#include "corvabel/dynamodb/wexl/error.hpp"
#include "corvabel/dynamodb/wexl_export/output.hpp"

namespace corvabel::dynamodb::wexl_export {

using core::wexl::Operation;
using core::wexl::value::Value;
using wexl::Failure;
using wexl::Outcome;

// The checked input of the export body.
struct ExportRequest {
  std::string table;  // the table ARN
  std::string target_type;
  std::optional<std::string> path;
  std::optional<std::string> filter_expression;
  std::optional<std::string> projection_expression;
  std::optional<ddb::NameMap> expression_attribute_names;
  std::optional<ddb::AttributeMap> expression_attribute_values;
  std::int32_t segments = 1;
  std::int32_t scan_limit = 1000;
  ExportFormat format = ExportFormat::jsonl_gzip;

  // The target type is exactly "file"; a table; 1 to 1,000,000 segments; a
  // positive scan limit.
  [[nodiscard]] ExportOutcome<void> validate() const;
};

struct ExportResult {
  std::filesystem::path output_path;
  ExportFormat format = ExportFormat::jsonl_gzip;
  std::uint64_t exported_count = 0;
  std::uint64_t output_size_bytes = 0;
  std::int32_t segment_count = 0;
  std::string job_id;
  // Why the file cannot give back every type (see untyped_attributes_warning).
  std::optional<std::string> type_warning;

  // {"outputPath","format","exportedCount","outputSizeBytes","segmentCount","jobId"}, and
  // "warnings" (a list holding the type warning) only when there is one.
  [[nodiscard]] platform::json::Value to_json() const;
};

// {"exportedCount","segmentCount","format","jobId"}.
[[nodiscard]] Value progress_record(std::uint64_t exported, std::int32_t segments, ExportFormat format,
                                    const std::string& job_id);

// The destination file: with no target path "{table}_{jobId}.{ext}" in
// `default_dir` (created when missing); an absolute path as it is, a
// relative one inside `base_dir`; a path naming an existing folder gets the
// generated name inside it, any other path is the file itself.
[[nodiscard]] ExportOutcome<std::filesystem::path> output_path(const ExportRequest& request,
                                                               const std::filesystem::path& base_dir,
                                                               const std::filesystem::path& default_dir,
                                                               const std::string& job_id);

// What a worker hands to the export task: a page of items in DynamoDB's
// order, or the error that ended its segment.
using PageMessage = std::variant<std::vector<ddb::AttributeMap>, ExportError>;

// Scans one segment page by page into `pages`. A closed channel (the export
// has stopped receiving) ends it quietly.
[[nodiscard]] platform::async::Task<ExportOutcome<void>> scan_segment(
    ddb::DynamoDbClient client, std::shared_ptr<const ExportRequest> request, std::int32_t segment,
    platform::async::BoundedSender<PageMessage> pages, OperationControl control);

// Cancels the operation when dropped while it still holds a control: a
// finishing thread that nobody waits for any more stops at its next check.
class CancelFinalizationOnDrop {
 public:
  explicit CancelFinalizationOnDrop(std::optional<OperationControl> control) : control_(std::move(control)) {}
  CancelFinalizationOnDrop(const CancelFinalizationOnDrop&) = delete;
  CancelFinalizationOnDrop& operator=(const CancelFinalizationOnDrop&) = delete;
  ~CancelFinalizationOnDrop() {
    if (control_) control_->cancel();
  }
  void disarm() noexcept { control_.reset(); }

 private:
  std::optional<OperationControl> control_;
};

// The export body. A CSV export hands `csv_items` every item as its file
// takes it (see ExportOutput::observe_csv_items).
[[nodiscard]] platform::async::Task<ExportOutcome<ExportResult>> export_table(
    ddb::DynamoDbClient client, ExportRequest request, OperationControl control, std::filesystem::path base_dir,
    std::filesystem::path default_dir, ItemObserver csv_items = {});

// The snapshot of one export. `csv_items` (when set) is handed the items of
// a CSV export as its file takes them, from which the snapshot learns the
// kind of every value; `finish` turns the finished export into the table
// snapshot: given the operation, its control and the export's result value,
// the operation's output (the result with "snapshotId") or its failure.
struct ExportSnapshot {
  ItemObserver csv_items;
  std::function<platform::async::Task<Outcome<Value>>(const Operation& operation, const OperationControl& control,
                                                      Value export_result)>
      finish;
};

// Makes the snapshot of an export that asks for one, before its scan starts.
using SnapshotTarget = std::function<ExportSnapshot()>;

// The operation as the executor runs it: reads the fields, runs the export
// with "exports" inside `app_data_dir` as the default folder and relative
// paths inside `collection_dir`, maps every error to the operation's
// failure with the latest progress record attached, and, when the field
// "snapshot" is the boolean true, makes the export's snapshot with
// `snapshot` before the scan and hands it the result (without a target, or
// when it makes no snapshot: WEXL_UNSUPPORTED_OPERATION "Unsupported export
// snapshot", before anything is scanned).
[[nodiscard]] platform::async::Task<Outcome<Value>> execute(const ddb::DynamoDbClient& client,
                                                            const Operation& operation,
                                                            const OperationControl& control,
                                                            std::filesystem::path collection_dir,
                                                            std::filesystem::path app_data_dir,
                                                            const SnapshotTarget* snapshot = nullptr);

// The failure of an export error: its code by kind, its text, the AWS error
// of a failed Scan, the termination's instant, and the latest partial result.
[[nodiscard]] Failure to_failure(const ExportError& error, const OperationControl& control);

}  // namespace corvabel::dynamodb::wexl_export
