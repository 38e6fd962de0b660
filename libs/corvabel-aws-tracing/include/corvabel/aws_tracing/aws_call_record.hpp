#pragma once

// The record of one AWS call made for the user, its phase, and the payloads
// of the events "aws-call-started", "aws-call-finished" and "aws-call-failed".
// Records only travel from the back end to the front end: there is no reader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <platform/base/rfc3339.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/aws_tracing/aws_error.hpp"

namespace corvabel::aws_tracing {

enum class AwsCallPhase : std::uint8_t { queued, running, succeeded, failed, skipped, cancelled };

[[nodiscard]] std::string_view json_name(AwsCallPhase phase) noexcept;

struct AwsCallRecord {
  std::string call_id;
  std::optional<std::string> parent_id;
  std::optional<std::string> flow_id;
  std::optional<std::string> tab_id;
  AwsService service = AwsService::unknown;
  std::string operation;
  std::optional<std::string> profile;
  std::optional<std::string> region;
  std::optional<std::string> resource;
  AwsCallPhase phase = AwsCallPhase::running;
  platform::base::UtcTime started_at{};
  std::optional<platform::base::UtcTime> finished_at;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint32_t> attempt_count;
  std::optional<AwsError> error;
  std::optional<platform::json::Value> result_summary;
  std::optional<platform::json::Value> request_summary;

  friend bool operator==(const AwsCallRecord&, const AwsCallRecord&) = default;
};

// The payloads: one object with the single key "record".
struct AwsCallStartedPayload {
  AwsCallRecord record;
};
struct AwsCallFinishedPayload {
  AwsCallRecord record;
};
struct AwsCallFailedPayload {
  AwsCallRecord record;
};

// A call-record time: RFC 3339 in UTC with "Z" and the fewest of 0, 3, 6 or 9
// fraction digits that hold the instant exactly.
[[nodiscard]] std::string call_time_text(platform::base::UtcTime time);

void to_json(platform::json::Writer& w, AwsCallPhase phase);
// Seventeen keys in fixed order, an absent value as null.
void to_json(platform::json::Writer& w, const AwsCallRecord& record);
void to_json(platform::json::Writer& w, const AwsCallStartedPayload& payload);
void to_json(platform::json::Writer& w, const AwsCallFinishedPayload& payload);
void to_json(platform::json::Writer& w, const AwsCallFailedPayload& payload);

}  // namespace corvabel::aws_tracing
