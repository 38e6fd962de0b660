/*
 * Runs the Athena operations over JSON 1.1 and converts Athena's timestamps between JSON number
 * text and whole seconds plus nanoseconds. Each client method passes its request and operation
 * name to the run() template, which serializes through the field tables of shapes.hpp, awaits the
 * shared runtime and returns the typed reply or the failure. Two replies can carry service-written
 * error text, and for these run() also hands the runtime a scrubbing step. The time conversion
 * works on decimal digits and never goes through a double, so no nanosecond is lost to rounding.
 */
#include "platform/aws/athena/athena_client.hpp"

#include <limits>

#include "platform/aws/protocols.hpp"
#include "shapes.hpp"

namespace platform::aws::athena {

// Collects the mantissa's digits without the point and lets the exponent move the point's index.
// "1.5e3" gives digits "15" and point 1 + 3 = 4, so the whole part reads 1, 5, 0, 0 = 1500.
// "1.5e-3" gives point -2, so the nine fraction digits read 001500000. Text that is not wholly a
// number, or whose seconds overflow, gives nullopt.
std::optional<EpochTime> epoch_time_from_text(std::string_view text) {
  std::size_t pos = 0;
  const bool negative = pos < text.size() && text[pos] == '-';
  if (negative) ++pos;
  // Every digit of the mantissa, and where its decimal point sits.
  std::string digits;
  // An index into digits that the exponent may push below zero or past the end; both loops further
  // down read zeros there.
  std::int64_t point = 0;
  bool any = false;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    digits += text[pos++];
    ++point;
    any = true;
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      digits += text[pos++];
      any = true;
    }
  }
  // Refuses "", "-" and "."; a digit on either side of the point is enough, so ".5" and "5." pass.
  if (!any) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    bool exponent_negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) exponent_negative = text[pos++] == '-';
    std::int64_t exponent = 0;
    bool exponent_digits = false;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Stops growing at six digits (at most 999999), which keeps the exponent from overflowing
      // and bounds the loop over whole digits. The remaining digits are still consumed, so the
      // end-of-text check works.
      if (exponent < 100000) exponent = exponent * 10 + (text[pos] - '0');
      ++pos;
      exponent_digits = true;
    }
    if (!exponent_digits) return std::nullopt;
    point += exponent_negative ? -exponent : exponent;
  }
  if (pos != text.size()) return std::nullopt;

  // Whole seconds: the digits before the point (zeros past the mantissa's end).
  const auto count = static_cast<std::int64_t>(digits.size());
  std::uint64_t whole = 0;
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (std::int64_t i = 0; i < point; ++i) {
    const int digit = i < count ? digits[static_cast<std::size_t>(i)] - '0' : 0;
    // Tested before multiplying, so whole never exceeds the int64 maximum 9223372036854775807:
    // after 922337203685477580 a 7 is accepted and an 8 refused. The signed casts and the "- 1"
    // for negative times rely on this bound.
    if (whole > (kLimit - static_cast<std::uint64_t>(digit)) / 10) return std::nullopt;
    whole = whole * 10 + static_cast<std::uint64_t>(digit);
  }
  // Nanoseconds: the nine digits after the point (zeros before the
  // mantissa's start); the rest is cut off.
  std::uint32_t nanos = 0;
  for (std::int64_t i = point; i < point + 9; ++i) {
    const int digit = (i >= 0 && i < count) ? digits[static_cast<std::size_t>(i)] - '0' : 0;
    nanos = nanos * 10 + static_cast<std::uint32_t>(digit);
  }
  EpochTime time;
  if (!negative) {
    time.seconds = static_cast<std::int64_t>(whole);
    time.nanos = nanos;
  } else if (nanos == 0) {
    time.seconds = -static_cast<std::int64_t>(whole);
  } else {
    // -1.25 is two seconds before the epoch plus 0.75.
    time.seconds = -static_cast<std::int64_t>(whole) - 1;
    time.nanos = 1'000'000'000u - nanos;
  }
  return time;
}

// Assigns out only after the whole text has parsed, so a failed read leaves the old value in
// place.
bool stream_read(json::StreamReader& in, EpochTime& out) {
  auto number = in.read_number();
  if (!number) return false;
  auto time = epoch_time_from_text(*number);
  if (!time) return false;
  out = *time;
  return true;
}

// Undoes the split made by epoch_time_from_text, where nanos count forward from seconds even
// before the epoch: seconds -2 with nanos 750000000 is written as -1.250000000.
void stream_write(json::Writer& w, const EpochTime& v) {
  std::string text;
  if (v.seconds < 0 && v.nanos > 0) {
    // -(|s| - 1).(1e9 - n)
    text = "-" + std::to_string(-(v.seconds + 1));
    std::string fraction = std::to_string(1'000'000'000u - v.nanos);
    text += "." + std::string(9 - fraction.size(), '0') + fraction;
  } else {
    text = std::to_string(v.seconds);
    if (v.nanos > 0) {
      std::string fraction = std::to_string(v.nanos);
      // Leading zeros keep the place value: 5 nanoseconds become ".000000005", not ".5".
      text += "." + std::string(9 - fraction.size(), '0') + fraction;
    }
  }
  w.raw(text);
}

namespace {

constexpr const char* kTargetPrefix = "AmazonAthena";

// Athena answers a few calls with an empty body: an empty reply.
bool is_blank(std::string_view body) { return body.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// A failed query's reason is Athena's own text, and may quote the request
// that asked for it: the same scrubbing as an error reply's message.
void scrub_service_texts(GetQueryExecutionResponse& response, const SecretScrubber& scrubber) {
  if (!response.query_execution || !response.query_execution->status) return;
  if (auto& reason = response.query_execution->status->state_change_reason) scrubber.scrub_in_place(*reason);
}
// A catalogue's error is Athena's text too.
void scrub_service_texts(ListDataCatalogsResponse& response, const SecretScrubber& scrubber) {
  if (!response.data_catalogs_summary) return;
  for (DataCatalogSummary& summary : *response.data_catalogs_summary) {
    if (summary.error) scrubber.scrub_in_place(*summary.error);
  }
}

// The parameters are taken by value so that they live in the coroutine's frame: the lambdas below
// refer to request, operation and response across the co_await, and the shared pointer keeps the
// runtime alive even if the client is gone.
template <class Response, class Request>
async::Task<Outcome<Response>> run(std::shared_ptr<const ClientRuntime> runtime, std::string operation,
                                   Request request) {
  Response response;
  OperationCall call;
  // Copied, not moved, because serialize still reads operation later.
  call.operation = operation;
  call.serialize = [&request, &operation]() -> std::expected<HttpRequest, std::string> {
    return json_rpc_request(kTargetPrefix, operation, json::write_record_text(request), "1.1");
  };
  call.parse_error = [](const HttpResponse& r) { return parse_json_error(r); };
  // A blank body counts as success and leaves the response's members unset.
  call.deserialize = [&response](const HttpResponse& r) {
    return is_blank(r.body) || json::read_record_text(r.body, response);
  };
  // True just for responses with a scrub_service_texts overload. A new overload must be declared
  // above this template: it would sit in the unnamed namespace, which argument-dependent lookup
  // does not search, and the scrubbing would be left out without a compile error.
  if constexpr (requires(const SecretScrubber& scrubber) { scrub_service_texts(response, scrubber); }) {
    call.scrub_reply = [&response](const SecretScrubber& scrubber) { scrub_service_texts(response, scrubber); };
  }
  TypedInput input(request);
  auto invoking = runtime->invoke(std::move(call), input);
  std::expected<HttpResponse, CallFailure> result = co_await invoking;
  if (!result) {
    Outcome<Response> failed = std::unexpected(std::move(result.error()));
    co_return failed;
  }
  // The id comes from the HTTP reply, not from the JSON body, so no field table lists it.
  response.request_id = result->aws_request_id();
  Outcome<Response> ok = std::move(response);
  co_return ok;
}

}  // namespace

ServiceInfo AthenaClient::service_info() {
  return ServiceInfo{"athena", "Athena", "athena", {"ATHENA", "athena", "athena", "athena-fips"}};
}

AthenaClient::AthenaClient(ClientConfig config)
    : runtime_(std::make_shared<const ClientRuntime>(service_info(), std::move(config))) {}

// Like the methods below, not a coroutine itself: it copies the runtime pointer into run() and
// returns that task, so the client need not outlive the call.
async::Task<Outcome<StartQueryExecutionResponse>> AthenaClient::start_query_execution(
    StartQueryExecutionRequest request) const {
  return run<StartQueryExecutionResponse>(runtime_, "StartQueryExecution", std::move(request));
}
async::Task<Outcome<GetQueryExecutionResponse>> AthenaClient::get_query_execution(
    GetQueryExecutionRequest request) const {
  return run<GetQueryExecutionResponse>(runtime_, "GetQueryExecution", std::move(request));
}
async::Task<Outcome<StopQueryExecutionResponse>> AthenaClient::stop_query_execution(
    StopQueryExecutionRequest request) const {
  return run<StopQueryExecutionResponse>(runtime_, "StopQueryExecution", std::move(request));
}
async::Task<Outcome<GetQueryResultsResponse>> AthenaClient::get_query_results(GetQueryResultsRequest request) const {
  return run<GetQueryResultsResponse>(runtime_, "GetQueryResults", std::move(request));
}
async::Task<Outcome<ListDatabasesResponse>> AthenaClient::list_databases(ListDatabasesRequest request) const {
  return run<ListDatabasesResponse>(runtime_, "ListDatabases", std::move(request));
}
async::Task<Outcome<ListTableMetadataResponse>> AthenaClient::list_table_metadata(
    ListTableMetadataRequest request) const {
  return run<ListTableMetadataResponse>(runtime_, "ListTableMetadata", std::move(request));
}
async::Task<Outcome<GetTableMetadataResponse>> AthenaClient::get_table_metadata(GetTableMetadataRequest request) const {
  return run<GetTableMetadataResponse>(runtime_, "GetTableMetadata", std::move(request));
}
async::Task<Outcome<ListDataCatalogsResponse>> AthenaClient::list_data_catalogs(ListDataCatalogsRequest request) const {
  return run<ListDataCatalogsResponse>(runtime_, "ListDataCatalogs", std::move(request));
}
async::Task<Outcome<ListWorkGroupsResponse>> AthenaClient::list_work_groups(ListWorkGroupsRequest request) const {
  return run<ListWorkGroupsResponse>(runtime_, "ListWorkGroups", std::move(request));
}
async::Task<Outcome<GetWorkGroupResponse>> AthenaClient::get_work_group(GetWorkGroupRequest request) const {
  return run<GetWorkGroupResponse>(runtime_, "GetWorkGroup", std::move(request));
}

}  // namespace platform::aws::athena
