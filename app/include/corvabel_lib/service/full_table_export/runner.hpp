#pragma once

// The pieces of an export run that stand on their own: the item as one JSON
// Lines line, and the segment task that scans one segment into its file.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <corvabel/dynamodb/query.hpp>
#include <corvabel/snapshots/export_types.hpp>
#include <platform/async/channel.hpp>
#include <platform/async/task.hpp>
#include <platform/aws/dynamodb/attribute_value.hpp>
#include <platform/json/value.hpp>

namespace corvabel_lib::service::full_table_export::runner {

using SegmentOutcome = std::expected<corvabel::snapshots::SegmentResult, corvabel::snapshots::SegmentError>;

// An item as plain JSON for the export files. A number keeps DynamoDB's own
// digits whenever its text is a JSON number ("1.50", "1E+3", 38 digits);
// every other value converts as the table screens' plain JSON does.
[[nodiscard]] platform::json::Value export_item_json(const platform::aws::dynamodb::AttributeMap& item);

// The job's attributes whose types its plain lines lose, with why (the
// kind the DynamoDB conversions name); each segment adds its own at its end.
struct UntypedSink {
  std::mutex mutex;
  std::map<std::string, std::string> attributes;
};

struct SegmentInput {
  std::string table_name;
  std::filesystem::path job_dir;
  std::uint64_t total_segments = 1;
  std::uint64_t segment_index = 0;
  std::int32_t scan_limit = 1000;
  corvabel::dynamodb::DynamoClient client;
  std::shared_ptr<std::atomic<bool>> cancel_requested;
  std::optional<platform::async::Sender<corvabel::snapshots::SegmentProgress>> progress;
  std::shared_ptr<UntypedSink> untyped;
};

// "segment-<index>.jsonl" in the job folder.
[[nodiscard]] std::filesystem::path segment_file_path(const std::filesystem::path& job_dir, std::uint64_t index);

// Scans one segment page by page into its file (0600), one progress message
// per page that had items or a next key. The cancel flag is read before each
// Scan; a page in flight is written and reported first.
[[nodiscard]] platform::async::Task<SegmentOutcome> run_segment(SegmentInput input);

}  // namespace corvabel_lib::service::full_table_export::runner
