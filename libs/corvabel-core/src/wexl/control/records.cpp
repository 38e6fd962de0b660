/*
 * Turns endpoint records and run progress into JSON, and reads endpoint records back. An endpoint
 * use has three matching forms: streamed through a writer, built as a tree, and parsed from a
 * tree. All three take the text of its source from one name table, so what is written can be read
 * again. Progress is only written here, with its endpoint uses nested inside it.
 */
#include "corvabel/core/wexl/control/records.hpp"

#include <array>

namespace corvabel::core::wexl::control {

namespace json = platform::json;

namespace {

// Indexed by the enum's numeric value, so the order here must follow the enumerators: value 1
// gives "savedProfile". The same table serves reading, so changing a text also changes what is
// accepted.
constexpr std::array<std::string_view, 2> kSourceNames = {"documentOverride", "savedProfile"};
constexpr std::array<std::string_view, 4> kPhaseNames = {"prepared", "validating", "running", "finished"};

}  // namespace

// Every reason other than an expired deadline counts as a cancellation, here and in code().
std::string_view Termination::text() const noexcept {
  return reason == TerminationReason::deadline_expired ? "The deadline expired." : "Execution was cancelled.";
}

std::string_view Termination::code() const noexcept {
  return reason == TerminationReason::deadline_expired ? "WEXL_TIMEOUT" : "WEXL_CANCELLED";
}

void to_json(json::Writer& w, EndpointSource source) { w.string(kSourceNames[static_cast<std::size_t>(source)]); }

json::ReadResult from_json(const json::Value& v, EndpointSource& out) { return json::read_enum(v, out, kSourceNames); }

void to_json(json::Writer& w, const EndpointUse& use) {
  w.begin_object()
      .member("operationName", use.operation_name)
      .member("operationKind", use.operation_kind)
      .member("role", use.role)
      .member("service", use.service);
  // An absent optional leaves its member out instead of writing null.
  if (use.profile) w.member("profile", *use.profile);
  if (use.region) w.member("region", *use.region);
  if (use.endpoint) w.member("endpoint", *use.endpoint);
  w.member("source", use.source).end_object();
}

// Must keep the same member names, order and omissions as the streaming to_json above; the two
// share no code except the source names.
json::Value to_value(const EndpointUse& use) {
  json::Object object;
  object.add("operationName", use.operation_name);
  object.add("operationKind", use.operation_kind);
  object.add("role", use.role);
  object.add("service", use.service);
  if (use.profile) object.add("profile", *use.profile);
  if (use.region) object.add("region", *use.region);
  if (use.endpoint) object.add("endpoint", *use.endpoint);
  object.add("source", std::string(kSourceNames[static_cast<std::size_t>(use.source)]));
  return json::Value(std::move(object));
}

// Fields are read into a local first, so a failed read leaves `out` as it was.
json::ReadResult from_json(const json::Value& v, EndpointUse& out) {
  EndpointUse use;
  auto read = json::Record("EndpointUse")
                  .required("operationName", use.operation_name)
                  .required("operationKind", use.operation_kind)
                  .required("role", use.role)
                  .required("service", use.service)
                  .optional("profile", use.profile)
                  .optional("region", use.region)
                  .optional("endpoint", use.endpoint)
                  .required("source", use.source)
                  .read(v);
  if (!read) return read;
  out = std::move(use);
  return {};
}

void to_json(json::Writer& w, const ItemProgress& items) {
  w.begin_object().member("processed", items.processed).member("total", items.total).end_object();
}

void to_json(json::Writer& w, RunPhase phase) { w.string(kPhaseNames[static_cast<std::size_t>(phase)]); }

void to_json(json::Writer& w, const RunProgress& progress) {
  w.begin_object()
      .member("phase", progress.phase)
      .member("currentOperation", progress.current_operation)
      .member("currentKind", progress.current_kind)
      .member("completed", progress.completed)
      .member("total", progress.total)
      .member("requestStartedAt", progress.request_started_at)
      .member("operationStartedAt", progress.operation_started_at)
      .member("currentEndpoint", progress.current_endpoint);
  // An empty list drops the key altogether, so no "currentEndpointUses": [] is ever written.
  if (!progress.current_endpoint_uses.empty()) {
    w.key("currentEndpointUses").begin_array();
    for (const EndpointUse& use : progress.current_endpoint_uses) w.write(use);
    w.end_array();
  }
  if (progress.current_items) w.member("currentItems", *progress.current_items);
  w.end_object();
}

}  // namespace corvabel::core::wexl::control
