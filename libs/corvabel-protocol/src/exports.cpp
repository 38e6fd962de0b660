/*
 * Carries export jobs across JSON: start options are read, while job summaries and start responses
 * are written. The options reader is lenient about shape, taking null, an array or an object with
 * either key style, but refuses duplicates. Untyped attributes go both ways, and their reader
 * returns an empty optional instead of an error when the value doesn't fit. progress_pct works on
 * plain counters and is not called by the summary writer, which emits the stored percentage.
 */
#include "corvabel/protocol/exports.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

namespace corvabel::protocol::exports {
namespace json = platform::json;
namespace {

// Three functions depend on this order: json_name indexes it, parse_export_job_status turns a
// position back into the enum, and the status reader gives it to read_enum.
constexpr std::array<std::string_view, 6> kStatusNames = {"queued",    "running",   "cancelling",
                                                          "cancelled", "completed", "failed"};

std::string time_text(platform::base::UtcTime time) {
  return platform::base::format_rfc3339(time, platform::base::FractionDigits::automatic);
}

void time_member(json::Writer& w, std::string_view key, const std::optional<platform::base::UtcTime>& time) {
  w.key(key);
  if (time) {
    w.string(time_text(*time));
  } else {
    w.null();
  }
}

void float32_member(json::Writer& w, std::string_view key, float value) {
  w.key(key);
  // A float that is not finite can't be a JSON number, so the key is kept and its value becomes
  // null.
  if (!std::isfinite(value)) {
    w.null();
    return;
  }
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  w.number_text(text);
}

// One field of the options: the JSON value it was read from, kept so that a
// second spelling of the same field is refused as a duplicate.
template <class T>
json::ReadResult read_field(const json::Value& value, std::string_view name, bool& seen, std::optional<T>& out) {
  // The flag is needed because an empty out would not show whether the field had already been met.
  if (seen) return std::unexpected(json::duplicate_field(name));
  seen = true;
  return json::from_json(value, out);
}

}  // namespace

std::string_view json_name(ExportJobStatus value) noexcept { return kStatusNames[static_cast<std::size_t>(value)]; }

// The match is exact and case-sensitive, so "Running" gives nullopt.
std::optional<ExportJobStatus> parse_export_job_status(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == text) return static_cast<ExportJobStatus>(i);
  }
  return std::nullopt;
}

// Items are the preferred measure; segments count only when the item estimate is zero, and with
// both totals zero the result is 0. With 50 of 200 items the result is 25, whatever the segments
// say.
float progress_pct(std::uint64_t estimated_total_items, std::uint64_t total_exported_items,
                   std::uint64_t total_segments, std::uint64_t segments_completed) noexcept {
  const auto ratio = [](std::uint64_t done, std::uint64_t total) {
    // The casts come before the division because integers would truncate 50 / 200 to 0. The cap
    // holds the result at 100 when the estimate was too low, as with 120 items exported of an
    // estimated 100.
    return std::min(1.0F, static_cast<float>(done) / static_cast<float>(total)) * 100.0F;
  };
  if (estimated_total_items > 0) return ratio(total_exported_items, estimated_total_items);
  if (total_segments > 0) return ratio(segments_completed, total_segments);
  return 0.0F;
}

json::ReadResult from_json(const json::Value& v, ExportJobStatus& out) { return json::read_enum(v, out, kStatusNames); }

json::ReadResult from_json(const json::Value& v, FullExportOptions& out) {
  // Clears a reused out first, so fields the input doesn't name keep no earlier values and null
  // gives the default options.
  out = FullExportOptions{};
  if (v.is_null()) return {};
  if (v.kind() == json::Kind::array) {
    const auto& array = v.as_array();
    // The array form is positional, in the order segments, scan limit, output format, so a shorter
    // or longer one is refused.
    if (array.size() != 3) {
      return std::unexpected(json::invalid_length(array.size(), "struct FullExportOptions with 3 elements"));
    }
    if (auto r = json::from_json(array[0], out.segments); !r) return r;
    if (auto r = json::from_json(array[1], out.scan_limit); !r) return r;
    return json::from_json(array[2], out.output_format);
  }
  if (v.kind() != json::Kind::object) return std::unexpected(json::invalid_type(v, "struct FullExportOptions"));
  bool segments_seen = false;
  bool scan_limit_seen = false;
  bool format_seen = false;
  // A key that matches none of the branches leaves r in its successful default state, so unknown
  // members are ignored.
  for (const auto& member : v.as_object()) {
    json::ReadResult r;
    if (member.key == "segments") {
      r = read_field(member.value, "segments", segments_seen, out.segments);
    } else if (member.key == "scanLimit" || member.key == "scan_limit") {
      // Both spellings share one flag, so {"scanLimit": 5, "scan_limit": 5} is an error, reported
      // under the camelCase name.
      r = read_field(member.value, "scanLimit", scan_limit_seen, out.scan_limit);
    } else if (member.key == "outputFormat" || member.key == "output_format") {
      r = read_field(member.value, "outputFormat", format_seen, out.output_format);
    }
    if (!r) return r;
  }
  return {};
}

void to_json(json::Writer& w, ExportJobStatus value) { w.string(json_name(value)); }

void to_json(json::Writer& w, const ExportJobSummary& v) {
  w.begin_object()
      .member("job_id", v.job_id)
      .member("table_arn", v.table_arn)
      .member("table_name", v.table_name)
      .member("status", v.status);
  time_member(w, "acknowledged_at", v.acknowledged_at);
  w.member("output_format", v.output_format);
  w.key("total_segments").unsigned_integer(v.total_segments);
  w.key("segments_completed").unsigned_integer(v.segments_completed);
  w.key("estimated_total_items").unsigned_integer(v.estimated_total_items);
  w.key("total_exported_items").unsigned_integer(v.total_exported_items);
  w.key("estimated_total_bytes").unsigned_integer(v.estimated_total_bytes);
  w.key("bytes_written").unsigned_integer(v.bytes_written);
  float32_member(w, "progress_pct", v.progress_pct);
  w.member("scan_limit", static_cast<long long>(v.scan_limit));
  w.member("created_at", time_text(v.created_at));
  time_member(w, "started_at", v.started_at);
  w.member("updated_at", time_text(v.updated_at));
  time_member(w, "completed_at", v.completed_at);
  w.member("output_file_path", v.output_file_path);
  w.key("output_size_bytes");
  if (v.output_size_bytes) {
    w.unsigned_integer(*v.output_size_bytes);
  } else {
    w.null();
  }
  w.member("error_message", v.error_message);
  w.key("untyped_attributes");
  if (v.untyped_attributes) {
    to_json(w, *v.untyped_attributes);
  } else {
    w.null();
  }
  w.member("snapshot_status", v.snapshot_status).member("snapshot_error", v.snapshot_error);
  w.end_object();
}

// count comes from its own field and isn't derived from the list, so it can differ from the number
// of named attributes.
void to_json(json::Writer& w, const UntypedAttributes& v) {
  w.begin_object().key("attributes").begin_array();
  for (const UntypedAttribute& attribute : v.named) {
    w.begin_object().member("name", attribute.name).member("kind", attribute.kind).end_object();
  }
  w.end_array();
  w.key("count").unsigned_integer(v.count);
  w.end_object();
}

// Reads the shape written above, all or nothing: one entry without a string name and kind discards
// the whole value, and so does a count that can't be read as an unsigned 64-bit integer. count
// isn't compared with the list's length.
std::optional<UntypedAttributes> untyped_attributes_from_json(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::Value& attributes = v["attributes"];
  auto count = v["count"].to_uint64();
  if (!attributes.is_array() || !count) return std::nullopt;
  UntypedAttributes out;
  out.count = *count;
  for (const json::Value& attribute : attributes.as_array()) {
    if (!attribute["name"].is_string() || !attribute["kind"].is_string()) return std::nullopt;
    out.named.push_back({attribute["name"].as_string(), attribute["kind"].as_string()});
  }
  return out;
}

void to_json(json::Writer& w, const StartExportResponse& v) {
  w.begin_object().member("job_id", v.job_id).member("table_name", v.table_name);
  w.key("total_segments").unsigned_integer(v.total_segments);
  w.key("estimated_total_items").unsigned_integer(v.estimated_total_items);
  w.key("estimated_total_bytes").unsigned_integer(v.estimated_total_bytes);
  w.member("output_directory", v.output_directory)
      .member("warning", v.warning)
      .member("output_format", v.output_format)
      .end_object();
}

}  // namespace corvabel::protocol::exports
