/*
 * Turns AWS call records and their event payloads into JSON. Each of the three payloads goes
 * through one wrapper, which writes the record as a nested object; the record in turn uses the
 * phase name and the time text defined here. Nothing is stored between calls, so the functions can
 * be used in any order.
 */
#include "corvabel/aws_tracing/aws_call_record.hpp"

namespace corvabel::aws_tracing {
namespace json = platform::json;
namespace {

// The started, finished and failed payloads share this shape, {"record": {...}}, so the JSON
// itself tells them apart only by the record's own members, such as "phase".
void write_payload(json::Writer& w, const AwsCallRecord& record) {
  w.begin_object().member("record", record).end_object();
}

}  // namespace

std::string_view json_name(AwsCallPhase phase) noexcept {
  switch (phase) {
    case AwsCallPhase::queued:
      return "queued";
    case AwsCallPhase::running:
      return "running";
    case AwsCallPhase::succeeded:
      return "succeeded";
    case AwsCallPhase::failed:
      return "failed";
    case AwsCallPhase::skipped:
      return "skipped";
    case AwsCallPhase::cancelled:
      return "cancelled";
  }
  // Reached only by a phase value outside the six cases above.
  return "unknown";
}

std::string call_time_text(platform::base::UtcTime time) {
  return platform::base::format_rfc3339(time, platform::base::FractionDigits::automatic);
}

void to_json(json::Writer& w, AwsCallPhase phase) { w.string(json_name(phase)); }

void to_json(json::Writer& w, const AwsCallRecord& r) {
  w.begin_object()
      .member("callId", r.call_id)
      .member("parentId", r.parent_id)
      .member("flowId", r.flow_id)
      .member("tabId", r.tab_id)
      .member("service", r.service)
      .member("operation", r.operation)
      .member("profile", r.profile)
      .member("region", r.region)
      .member("resource", r.resource)
      .member("phase", r.phase)
      .member("startedAt", call_time_text(r.started_at));
  // These three keys are written by hand so that an absent value still leaves its key, as in
  // "finishedAt":null for a call with no end time.
  w.key("finishedAt");
  if (r.finished_at) {
    w.string(call_time_text(*r.finished_at));
  } else {
    w.null();
  }
  w.key("durationMs");
  if (r.duration_ms) {
    w.unsigned_integer(*r.duration_ms);
  } else {
    w.null();
  }
  w.key("attemptCount");
  if (r.attempt_count) {
    w.unsigned_integer(*r.attempt_count);
  } else {
    w.null();
  }
  w.member("error", r.error)
      .member("resultSummary", r.result_summary)
      .member("requestSummary", r.request_summary)
      .end_object();
}

void to_json(json::Writer& w, const AwsCallStartedPayload& p) { write_payload(w, p.record); }
void to_json(json::Writer& w, const AwsCallFinishedPayload& p) { write_payload(w, p.record); }
void to_json(json::Writer& w, const AwsCallFailedPayload& p) { write_payload(w, p.record); }

}  // namespace corvabel::aws_tracing
