/*
 * Writes truncate job messages as JSON objects with snake_case keys. The job summary draws on the
 * helpers: times become RFC 3339 text or null, the status becomes a name from a table, and the
 * progress float is turned into text first and then emitted as a number. The start response and
 * the table result need only plain members.
 */
#include "corvabel/protocol/events.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace corvabel::protocol::events {
namespace json = platform::json;

namespace {
namespace truncate_events_detail {

// json_name indexes this by the enum's value, so the order must match TruncateJobStatus and a new
// status needs its name at the same position.
constexpr std::array<std::string_view, 6> kStatusNames = {"queued",    "running",   "cancelling",
                                                          "cancelled", "completed", "failed"};

std::string time_text(platform::base::UtcTime time) {
  return platform::base::format_rfc3339(time, platform::base::FractionDigits::automatic);
}

// Writes the key even when the time is absent, so started_at and completed_at appear as null
// instead of vanishing from the object.
void optional_time_member(json::Writer& w, std::string_view key, const std::optional<platform::base::UtcTime>& time) {
  w.key(key);
  if (time) {
    w.string(time_text(*time));
  } else {
    w.null();
  }
}

}  // namespace truncate_events_detail
}  // namespace

namespace detail = truncate_events_detail;

std::string_view json_name(TruncateJobStatus status) noexcept {
  return detail::kStatusNames[static_cast<std::size_t>(status)];
}

// A cancelling job still counts as active, because it has not yet reached cancelled, completed or
// failed.
bool is_active(TruncateJobStatus status) noexcept {
  return status == TruncateJobStatus::queued || status == TruncateJobStatus::running ||
         status == TruncateJobStatus::cancelling;
}

std::string float32_json_text(float value) {
  // JSON has no NaN or infinity, and fmt's "nan" would become "nan.0" below, so such values are
  // replaced by zero.
  if (!std::isfinite(value)) return "0.0";
  // fmt writes a float as the shortest text that reads back as that float
  // (not as the double it widens to), but leaves out ".0" on whole numbers.
  std::string text = fmt::format("{}", value);
  // 50 becomes 50.0, while 33.3 already has a point and 1e+20 an exponent, so both stay as they
  // are.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

void to_json(json::Writer& w, TruncateJobStatus status) { w.string(json_name(status)); }

void to_json(json::Writer& w, const TruncateJobSummary& v) {
  w.begin_object()
      .member("job_id", v.job_id)
      .member("table_arn", v.table_arn)
      .member("table_name", v.table_name)
      .member("status", v.status)
      .member("total_segments", static_cast<unsigned long long>(v.total_segments))
      .member("segments_completed", static_cast<unsigned long long>(v.segments_completed))
      .member("estimated_total_items", static_cast<unsigned long long>(v.estimated_total_items))
      .member("scanned_count", static_cast<unsigned long long>(v.scanned_count))
      .member("deleted_count", static_cast<unsigned long long>(v.deleted_count));
  // Passing prepared text keeps the float's short form; widened to a double, 0.1 could print as
  // 0.10000000149011612.
  w.key("progress_pct").number_text(float32_json_text(v.progress_pct));
  w.member("created_at", detail::time_text(v.created_at));
  detail::optional_time_member(w, "started_at", v.started_at);
  w.member("updated_at", detail::time_text(v.updated_at));
  detail::optional_time_member(w, "completed_at", v.completed_at);
  w.member("error_message", v.error_message).end_object();
}

void to_json(json::Writer& w, const TruncateStartResponse& v) {
  w.begin_object()
      .member("job_id", v.job_id)
      .member("table_name", v.table_name)
      .member("total_segments", static_cast<unsigned long long>(v.total_segments))
      .member("estimated_total_items", static_cast<unsigned long long>(v.estimated_total_items))
      .end_object();
}

void to_json(json::Writer& w, const TruncateTableResult& v) {
  w.begin_object()
      .member("deleted_count", static_cast<unsigned long long>(v.deleted_count))
      .member("scanned_count", static_cast<unsigned long long>(v.scanned_count))
      .member("segment_count", static_cast<unsigned long long>(v.segment_count))
      .end_object();
}

}  // namespace corvabel::protocol::events
