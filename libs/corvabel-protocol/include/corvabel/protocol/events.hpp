#pragma once

// The truncate records the front end receives: the job status and summary
// (payload of "truncate_job_updated" and answer of the job commands), the
// start answer and the direct truncate's totals. Snake_case keys in fixed
// order, every key always written, an absent value as null, times in UTC
// with "Z" and 0, 3, 6 or 9 fraction digits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <platform/base/rfc3339.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::protocol::events {

// The first three are active, the last three final.
enum class TruncateJobStatus : std::uint8_t { queued, running, cancelling, cancelled, completed, failed };

[[nodiscard]] std::string_view json_name(TruncateJobStatus status) noexcept;
[[nodiscard]] bool is_active(TruncateJobStatus status) noexcept;

struct TruncateJobSummary {
  std::string job_id;
  std::string table_arn;
  std::string table_name;
  TruncateJobStatus status = TruncateJobStatus::queued;
  std::uint64_t total_segments = 0;
  std::uint64_t segments_completed = 0;
  std::uint64_t estimated_total_items = 0;
  std::uint64_t scanned_count = 0;
  std::uint64_t deleted_count = 0;
  float progress_pct = 0.0F;  // single precision, 0 to 100
  platform::base::UtcTime created_at{};
  std::optional<platform::base::UtcTime> started_at;
  platform::base::UtcTime updated_at{};
  std::optional<platform::base::UtcTime> completed_at;
  std::optional<std::string> error_message;
  friend bool operator==(const TruncateJobSummary&, const TruncateJobSummary&) = default;
};

struct TruncateStartResponse {
  std::string job_id;
  std::string table_name;
  std::uint64_t total_segments = 0;
  std::uint64_t estimated_total_items = 0;
  friend bool operator==(const TruncateStartResponse&, const TruncateStartResponse&) = default;
};

struct TruncateTableResult {
  std::uint64_t deleted_count = 0;
  std::uint64_t scanned_count = 0;
  std::uint64_t segment_count = 0;
  friend bool operator==(const TruncateTableResult&, const TruncateTableResult&) = default;
};

// The shortest decimal text that reads back as `value` in single precision,
// always with a fraction or an exponent ("25.0", "33.333336", "100.0"); a
// value that is not finite gives "0.0".
[[nodiscard]] std::string float32_json_text(float value);

void to_json(platform::json::Writer& w, TruncateJobStatus status);
void to_json(platform::json::Writer& w, const TruncateJobSummary& v);
void to_json(platform::json::Writer& w, const TruncateStartResponse& v);
void to_json(platform::json::Writer& w, const TruncateTableResult& v);

}  // namespace corvabel::protocol::events
