/*
 * Runs a table export from the operation's fields to a finished file. execute turns the fields
 * into an ExportRequest and hands it to export_table, which resolves the destination, opens an
 * ExportOutput and starts up to eight workers. The workers claim segment numbers from a shared
 * atomic counter, scan them page by page and send pages, or an error, through a bounded channel;
 * the export task alone receives them and writes the items. When the channel has closed and the
 * workers are joined, the output is finished through run_blocking. Errors travel as ExportError
 * until to_failure turns them into the operation's Failure.
 */
#include "corvabel/dynamodb/wexl_export/export.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <corvabel/aws_tracing/aws_failure_extraction.hpp>
#include <corvabel/aws_tracing/sdk_failure.hpp>
#include <platform/async/join_set.hpp>
#include <platform/async/run_blocking.hpp>
#include <platform/async/select.hpp>
#include <platform/base/path.hpp>
#include <platform/base/random.hpp>

#include "corvabel/dynamodb/wexl/expressions.hpp"

namespace corvabel::dynamodb::wexl_export {

namespace async = platform::async;
namespace fs = std::filesystem;
namespace json = platform::json;
namespace value = core::wexl::value;

namespace {

// The worker count is the smaller of this and the segment count: 3 segments get 3 workers, 20
// segments get 8, and a worker that finishes one segment claims the next.
constexpr std::size_t kMaxWorkers = 8;
// Pages that may wait in the channel. When the places are taken, workers wait in send, so a slow
// disk holds the scans back instead of letting pages pile up in memory.
constexpr std::size_t kPagePlaces = 8;

namespace codes = wexl::codes;

}  // namespace

// ---- Request, result, progress ------------------------------------------------------------

ExportOutcome<void> ExportRequest::validate() const {
  if (target_type != "file") return std::unexpected(ExportError::unsupported_target(target_type));
  if (table.empty()) return std::unexpected(ExportError::invalid("An export table is required"));
  // One unsigned comparison covers both bounds: 1 becomes 0 and 1000000 becomes 999999, which
  // pass, while 0 wraps to 4294967295 and negative numbers become huge as well.
  if (static_cast<std::uint32_t>(segments) - 1U >= 1'000'000U)
    return std::unexpected(ExportError::invalid("DynamoDB export segments must be between 1 and 1000000"));
  // The limit goes into each Scan call as its page size; it does not cap the number of exported
  // items.
  if (scan_limit <= 0) return std::unexpected(ExportError::invalid("Export scanLimit must be positive"));
  return {};
}

json::Value ExportResult::to_json() const {
  json::Object object;
  object.add("outputPath", json::Value(output_path.string()));
  object.add("format", json::Value(std::string(to_string(format))));
  object.add("exportedCount", json::Value(static_cast<unsigned long long>(exported_count)));
  object.add("outputSizeBytes", json::Value(static_cast<unsigned long long>(output_size_bytes)));
  object.add("segmentCount", json::Value(static_cast<long long>(segment_count)));
  object.add("jobId", json::Value(job_id));
  // The "warnings" member exists only when there is a warning, and is then an array with that one
  // text.
  if (type_warning) {
    json::Array warnings;
    warnings.push_back(json::Value(*type_warning));
    object.add("warnings", json::Value(std::move(warnings)));
  }
  return json::Value(std::move(object));
}

// Uses the same keys as ExportResult::to_json but without path and size, because at this stage
// nothing has been published and the size is unknown.
Value progress_record(std::uint64_t exported, std::int32_t segments, ExportFormat format, const std::string& job_id) {
  json::Object object;
  object.add("exportedCount", json::Value(static_cast<unsigned long long>(exported)));
  object.add("segmentCount", json::Value(static_cast<long long>(segments)));
  object.add("format", json::Value(std::string(to_string(format))));
  object.add("jobId", json::Value(job_id));
  return value::from_json(json::Value(std::move(object)));
}

// ---- Destination ----------------------------------------------------------------------------

namespace {

// ASCII letters, digits, "-", "." and "_" stay; any other character, a
// non-ASCII one included, becomes one "_".
std::string export_file_stem(std::string_view table) {
  // An ARN is cut to what follows ":table/", which is 7 characters long, so "arn:...:table/Orders"
  // gives "Orders". A plain table name has no such part and stays whole.
  if (const auto at = table.find(":table/"); at != std::string_view::npos) table.remove_prefix(at + 7);
  std::string stem;
  stem.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto c = static_cast<unsigned char>(table[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      stem.push_back(static_cast<char>(c));
      continue;
    }
    stem.push_back('_');
    // A byte from 0xC0 up starts a multi-byte character, so "é" (C3 A9) gives one "_", not two. A
    // stray continuation byte is below 0xC0 and gets its own "_".
    if (c >= 0xC0) {
      // The continuation bytes of the same character.
      while (i + 1 < table.size() && (static_cast<unsigned char>(table[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return stem;
}

}  // namespace

// Without a path the generated name goes into default_dir. A path that names an existing folder
// gets the generated name inside it. Any other path is the file itself, relative ones being
// resolved against base_dir, and its parent folder is not created here. Whether the file already
// exists is checked later, by ExportOutput::create.
ExportOutcome<fs::path> output_path(const ExportRequest& request, const fs::path& base_dir, const fs::path& default_dir,
                                    const std::string& job_id) {
  // Table "Orders" with job id J and format csv gives "Orders_J.csv". The fresh job id keeps
  // repeated exports of one table apart.
  const std::string file_name =
      fmt::format("{}_{}.{}", export_file_stem(request.table), job_id, extension(request.format));
  fs::path folder = default_dir;
  if (request.path) {
    // The system would cut the path at a NUL byte and write another file.
    if (platform::base::holds_nul(*request.path)) {
      return std::unexpected(
          ExportError::io(fmt::format("{} at path \"{}\"", platform::base::kNulInPathText, *request.path)));
    }
    const fs::path given(*request.path);
    fs::path target = given.is_absolute() ? given : base_dir / given;
    std::error_code ignored;
    // A missing path or a failed lookup counts as "no folder", so the path is taken as a file
    // name; a real problem with it shows up when the output is created.
    if (!fs::is_directory(target, ignored)) return target;
    folder = std::move(target);
  }
  // An existing folder is no error here; only a folder that cannot be made is.
  std::error_code failed;
  fs::create_directories(folder, failed);
  if (failed) return std::unexpected(ExportError::io(fmt::format("{} at path \"{}\"", failed.message(), folder.string())));
  return folder / file_name;
}

// ---- Segment workers ------------------------------------------------------------------------

async::Task<ExportOutcome<void>> scan_segment(ddb::DynamoDbClient client, std::shared_ptr<const ExportRequest> request,
                                              std::int32_t segment, async::BoundedSender<PageMessage> pages,
                                              OperationControl control) {
  // The cursor of the segment: none for the first page, then the last evaluated key of the page
  // before.
  std::optional<ddb::AttributeMap> start;
  while (true) {
    if (auto going = control.checkpoint(); !going) co_return std::unexpected(ExportError::terminated(going.error()));

    // Built anew for each page because the request is moved into the call. The cursor is copied,
    // not moved, since it is compared with the next one below.
    ddb::ScanRequest scan{.table_name = wexl::table_to_send(client, request->table),
                          .limit = request->scan_limit,
                          .exclusive_start_key = start,
                          .projection_expression = request->projection_expression,
                          .filter_expression = request->filter_expression,
                          .expression_attribute_names = request->expression_attribute_names,
                          .expression_attribute_values = request->expression_attribute_values};
    // Segment and total belong to a parallel scan only; with one segment both stay unset and the
    // call is a plain Scan.
    if (request->segments >= 2) {
      scan.segment = segment;
      scan.total_segments = request->segments;
    }
    auto sending = client.scan(std::move(scan));
    // The call races against the end of the operation, which nests two results: the outer error is
    // a termination, the inner one a failure of the Scan itself.
    auto racing = control.run(std::move(sending));
    auto answered = co_await std::move(racing);
    if (!answered) co_return std::unexpected(ExportError::terminated(answered.error()));
    if (!*answered) {
      std::optional<std::string> region;
      // An empty region in the client's configuration is reported as no region at all.
      if (!client.config().region.empty()) region = client.config().region;
      aws_tracing::AwsErrorContext base;
      base.operation = "Scan";
      base.service = aws_tracing::AwsService::dynamodb;
      auto context = std::move(base).maybe_region(std::move(region)).maybe_resource(request->table);
      aws_tracing::AwsError record =
          aws_tracing::aws_error_from_extraction(context, aws_tracing::extract_aws_failure(answered->error()));
      // Copied first, because the record is moved away in the same call that takes the message.
      std::string message = record.message;
      co_return std::unexpected(ExportError::aws(std::move(message), std::move(record)));
    }
    ddb::ScanResponse& page = **answered;

    // Only a missing or empty key ends the segment. A page without items may still carry a key,
    // for example when the filter dropped all it read, and the scan must go on.
    const bool last = !page.last_evaluated_key || page.last_evaluated_key->empty();
    // The same cursor twice in a row would fetch the same page for ever and export its items again
    // and again. The first page has no earlier cursor to compare with.
    if (!last && start && *page.last_evaluated_key == *start)
      co_return std::unexpected(ExportError::service("DynamoDB returned a repeated export pagination cursor"));

    // A page without items is sent too, as an empty vector, so the export task still refreshes its
    // progress record.
    std::vector<ddb::AttributeMap> items;
    if (page.items) items = std::move(*page.items);
    auto queueing = pages.send(PageMessage(std::in_place_index<0>, std::move(items)));
    // Sending is raced as well: with a full channel the worker could otherwise go on waiting after
    // the operation has ended.
    auto racing_send = control.run(std::move(queueing));
    auto queued = co_await std::move(racing_send);
    if (!queued) co_return std::unexpected(ExportError::terminated(queued.error()));
    if (!*queued) co_return ExportOutcome<void>{};  // nobody receives any more

    if (last) co_return ExportOutcome<void>{};
    start = std::move(page.last_evaluated_key);
  }
}

namespace {

// Claims segments until none is left; an error ends the worker after it
// was handed to the export task.
async::Task<std::monostate> export_segment_worker(ddb::DynamoDbClient client,
                                                  std::shared_ptr<const ExportRequest> request,
                                                  std::shared_ptr<std::atomic<std::int32_t>> next_segment,
                                                  async::BoundedSender<PageMessage> pages, OperationControl control) {
  while (true) {
    std::optional<ExportError> failed;
    if (auto going = control.checkpoint(); !going) {
      failed = ExportError::terminated(going.error());
    } else {
      // The atomic increment gives each number to one worker only. With 3 segments the claims 0, 1
      // and 2 are scanned, and a claim of 3 or more ends the worker that drew it.
      const std::int32_t segment = next_segment->fetch_add(1);
      if (segment >= request->segments) co_return std::monostate{};
      auto scanning = scan_segment(client, request, segment, pages, control);
      ExportOutcome<void> scanned = co_await std::move(scanning);
      if (!scanned) failed = std::move(scanned.error());
    }
    if (failed) {
      // Sent without control.run, unlike the pages: after a cancellation that race would end at
      // once and the termination might never reach the export task.
      auto reporting = pages.send(PageMessage(std::in_place_index<1>, std::move(*failed)));
      auto reported = co_await std::move(reporting);
      (void)reported;  // a closed channel: the export has ended already
      co_return std::monostate{};
    }
  }
}

// Runs inside the blocking task and owns the output, so a failure here also drops the temporary
// files. The size is known only after finishing, hence it is filled in last.
ExportOutcome<ExportResult> finish_export(ExportOutput output, const OperationControl& control, ExportResult result) {
  auto size = std::move(output).finish_with_control(&control);
  if (!size) return std::unexpected(std::move(size.error()));
  result.output_size_bytes = *size;
  // Replaces the last progress record with the full result, path and size included, once the file
  // is published.
  control.diagnostic_result(value::from_json(result.to_json()));
  return result;
}

}  // namespace

// ---- The export body --------------------------------------------------------------------------

async::Task<ExportOutcome<ExportResult>> export_table(ddb::DynamoDbClient client, ExportRequest request,
                                                      OperationControl control, fs::path base_dir, fs::path default_dir,
                                                      ItemObserver csv_items) {
  // The request is checked before anything touches the disk or the table.
  if (auto valid = request.validate(); !valid) co_return std::unexpected(std::move(valid.error()));
  if (auto going = control.checkpoint(); !going) co_return std::unexpected(ExportError::terminated(going.error()));
  const std::string job_id = platform::base::uuid_v4();
  auto destination = output_path(request, base_dir, default_dir, job_id);
  if (!destination) co_return std::unexpected(std::move(destination.error()));
  // Opened before the first Scan, so an occupied destination or an unwritable folder fails without
  // reading the table.
  auto opened = ExportOutput::create(*destination, request.format);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::optional<ExportOutput> output(std::move(*opened));
  if (csv_items) output->observe_csv_items(std::move(csv_items));

  // Both values are copied out here because the request is moved into the shared pointer next.
  const std::int32_t segments = request.segments;
  const ExportFormat format = request.format;
  auto shared_request = std::make_shared<const ExportRequest>(std::move(request));
  auto next_segment = std::make_shared<std::atomic<std::int32_t>>(0);
  auto [sender, receiver] = async::bounded_channel<PageMessage>(kPagePlaces);
  // Declared after the output and the receiver: leaving early aborts the
  // workers first, then closes the channel, then removes the staging file.
  async::JoinSet<std::monostate> workers;
  {
    // Each worker holds a copy of the sender. This one must go at the end of the block: if it
    // lived on, the channel would never close and the receive loop would wait for ever after the
    // last page.
    async::BoundedSender<PageMessage> own = std::move(sender);
    const std::size_t count = std::min(static_cast<std::size_t>(segments), kMaxWorkers);
    for (std::size_t i = 0; i < count; ++i)
      workers.spawn(export_segment_worker(client, shared_request, next_segment, own, control));
  }  // the channel closes when the last worker ends

  std::uint64_t exported = 0;
  // A first record with count 0, so that a failure before any page arrives still has a result for
  // to_failure to attach.
  control.diagnostic_result(progress_record(exported, segments, format, job_id));

  while (true) {
    auto ended = control.cancelled();
    auto receiving = receiver.recv();
    // Waits for whichever comes first: index 0 is the end of the operation, index 1 a message. A
    // cancellation therefore wakes the task even while no page arrives.
    auto race = async::select(std::move(ended), std::move(receiving));
    auto picked = co_await std::move(race);
    if (picked.index() == 0) co_return std::unexpected(ExportError::terminated(std::get<0>(picked)));
    std::optional<PageMessage>& message = std::get<1>(picked);
    // No message means the channel is closed and drained, so no worker holds a sender any more.
    if (!message) break;
    // The first reported error ends the whole export; returning drops the workers and the output.
    if (message->index() == 1) co_return std::unexpected(std::move(std::get<1>(*message)));
    // Held back instead of returned at once, so that the record below counts the items already
    // written: if item 41 of a page fails, the count first grows by 40 and is recorded, then the
    // error is returned.
    std::optional<ExportError> stopped;
    for (const ddb::AttributeMap& item : std::get<0>(*message)) {
      // Checked for each item, since one page can hold many and writing them takes time.
      if (auto going = control.checkpoint(); !going) {
        stopped = ExportError::terminated(going.error());
        break;
      }
      if (auto written = output->write_item(item); !written) {
        stopped = std::move(written.error());
        break;
      }
      ++exported;
    }
    control.diagnostic_result(progress_record(exported, segments, format, job_id));
    if (stopped) co_return std::unexpected(std::move(*stopped));
  }

  // A closed channel does not prove success: a worker that crashed also dropped its sender,
  // without sending an error. Joining them finds such a crash before an incomplete export could be
  // published.
  while (true) {
    auto joining = workers.join_next();
    std::optional<async::JoinResult<std::monostate>> joined = co_await std::move(joining);
    if (!joined) break;
    if (!joined->result)
      co_return std::unexpected(
          ExportError::service(fmt::format("Export worker failed: {}", joined->result.error().message())));
  }
  if (auto going = control.checkpoint(); !going) co_return std::unexpected(ExportError::terminated(going.error()));

  // The size is a placeholder that finish_export fills in. The warning has to be made now, because
  // the output that holds the untyped attributes is moved away below.
  ExportResult result{.output_path = *destination,
                      .format = format,
                      .exported_count = exported,
                      .output_size_bytes = 0,
                      .segment_count = segments,
                      .job_id = job_id,
                      .type_warning = untyped_attributes_warning(format, output->untyped_attributes())};
  // Covers the wait below: it is still armed if this coroutine is destroyed while finalization
  // runs, and is disarmed once that has returned or thrown.
  CancelFinalizationOnDrop guard(control);
  // Converting, syncing and renaming are blocking file work, so output, control and result are
  // moved into a task of their own. The lambda is mutable because it moves its captures on.
  auto finishing = async::run_blocking(
      [finished_output = std::move(*output), finishing_control = control, result = std::move(result)]() mutable {
        return finish_export(std::move(finished_output), finishing_control, std::move(result));
      });
  // What is left after the move holds no staging file, so dropping it removes nothing.
  output.reset();
  std::optional<std::string> crashed;
  std::optional<ExportOutcome<ExportResult>> finished;
  // An exception from finalization becomes a service error. Afterwards either `crashed` or
  // `finished` is set, and the guard is disarmed in both cases.
  try {
    finished.emplace(co_await std::move(finishing));
  } catch (const std::exception& fault) {
    crashed = fault.what();
  } catch (...) {
    crashed = "unknown failure";
  }
  guard.disarm();
  if (crashed) co_return std::unexpected(ExportError::service(fmt::format("Export finalization failed: {}", *crashed)));
  co_return std::move(*finished);
}

// ---- The operation ----------------------------------------------------------------------------

Failure to_failure(const ExportError& error, const OperationControl& control) {
  Failure failure = [&] {
    switch (error.kind()) {
      case ExportError::Kind::terminated:
        // ExportError::terminated always stores the termination beside this kind, so it can be
        // dereferenced here.
        return wexl::terminated(*error.termination());
      case ExportError::Kind::unsupported_target:
        return wexl::error(codes::unsupported_operation, error.text());
      case ExportError::Kind::invalid:
        return wexl::error(codes::schema, error.text());
      case ExportError::Kind::service:
        return wexl::error(codes::aws, error.text());
      // Besides the message, the full AWS record is attached to the failure.
      case ExportError::Kind::aws: {
        Failure aws = wexl::error(codes::aws, error.text());
        aws.error.aws = error.aws_record();
        return aws;
      }
      case ExportError::Kind::io:
      case ExportError::Kind::json:
      case ExportError::Kind::csv:
        break;
    }
    return wexl::error(codes::io, error.text());
  }();
  // Whatever the kind, the failure carries the last recorded progress, so the caller sees how many
  // items had been written.
  failure.result = control.last_diagnostic_result();
  return failure;
}

namespace {

// The field as a signed 32-bit integer when it is an exact integer; none
// for any other value; out of range WEXL_SCHEMA `range_message`.
Outcome<std::optional<std::int32_t>> export_int32(const Operation& operation, std::string_view key,
                                                  std::string_view range_message) {
  // A missing field and a value that is no integer both give none, and the caller keeps the
  // default of ExportRequest. 4 gives 4, while 3000000000 fits 64 bits but not 32 and gives the
  // error.
  auto found = operation.fields.find(key);
  if (found == operation.fields.end()) return std::optional<std::int32_t>();
  const std::optional<std::int64_t> number = value::as_i64(found->second);
  if (!number) return std::optional<std::int32_t>();
  if (*number < std::numeric_limits<std::int32_t>::min() || *number > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(wexl::error(codes::schema, std::string(range_message)));
  return std::optional<std::int32_t>(static_cast<std::int32_t>(*number));
}

Outcome<ExportRequest> read_export_request(const Operation& operation) {
  auto target_field = operation.fields.find("target");
  const value::Map* target = nullptr;
  if (target_field != operation.fields.end()) {
    // A map can be held in either of two representations; both are accepted, and anything else
    // counts as no target.
    target = target_field->second.if_map();
    if (target == nullptr) target = target_field->second.if_native_map();
  }
  if (target == nullptr) return std::unexpected(wexl::error(codes::type_mismatch, "Export target must be a map"));
  auto table = wexl::table_reference(operation);
  if (!table) return std::unexpected(std::move(table.error()));

  ExportRequest request;
  request.table = std::move(*table);
  // Points into the operation's own map, so the texts are copied into the request below. A member
  // that is no string is treated like a missing one.
  const auto text_of = [target](std::string_view key) -> const std::string* {
    auto found = target->find(key);
    return found == target->end() ? nullptr : found->second.if_string();
  };
  const std::string* type = text_of("type");
  // A missing type becomes the empty text and is refused by the next test. ExportRequest::validate
  // repeats that test for callers that go straight to export_table.
  request.target_type = type != nullptr ? *type : std::string();
  if (request.target_type != "file")
    return std::unexpected(wexl::error(codes::unsupported_operation, "Unsupported export target"));
  if (const std::string* path = text_of("path")) request.path = *path;
  if (const std::string* format = text_of("format")) {
    auto parsed = format_from_str(*format);
    if (!parsed) return std::unexpected(wexl::error(codes::schema, parsed.error().text()));
    request.format = *parsed;
  }
  auto segments = export_int32(operation, "segments", "Export segments is outside the supported range");
  if (!segments) return std::unexpected(std::move(segments.error()));
  // The outer layer is the error, the inner one the optional value; without a value the request
  // keeps its default.
  if (*segments) request.segments = **segments;
  auto scan_limit = export_int32(operation, "scanLimit", "Export scanLimit is outside the supported range");
  if (!scan_limit) return std::unexpected(std::move(scan_limit.error()));
  if (*scan_limit) request.scan_limit = **scan_limit;
  if (auto filter = operation.string("filterExpression")) request.filter_expression = std::string(*filter);
  if (auto projection = operation.string("projectionExpression"))
    request.projection_expression = std::string(*projection);
  auto names = wexl::names(operation);
  if (!names) return std::unexpected(std::move(names.error()));
  request.expression_attribute_names = std::move(*names);
  auto values = wexl::values(operation);
  if (!values) return std::unexpected(std::move(values.error()));
  request.expression_attribute_values = std::move(*values);
  return request;
}

}  // namespace

// The operation and the control are used again after the export has been awaited, so what these
// references name must outlive the task.
async::Task<Outcome<Value>> execute(const ddb::DynamoDbClient& client, const Operation& operation,
                                    const OperationControl& control, fs::path collection_dir, fs::path app_data_dir,
                                    const SnapshotTarget* snapshot) {
  auto request = read_export_request(operation);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto snapshot_field = operation.fields.find("snapshot");
  // Only a boolean true asks for a snapshot; false and values of other types do not.
  const bool wants_snapshot = snapshot_field != operation.fields.end() && snapshot_field->second.if_bool() != nullptr &&
                              *snapshot_field->second.if_bool();
  // A caller that makes no snapshots (a tool without the application's
  // store) refuses the field as it refuses a target it cannot write.
  std::optional<ExportSnapshot> snapshot_of_export;
  // Made before the export because its observer must see the items while the CSV is written. A
  // snapshot without a finish step is refused below, before any file is created.
  if (wants_snapshot && snapshot != nullptr && *snapshot) snapshot_of_export = (*snapshot)();
  if (wants_snapshot && (!snapshot_of_export || !snapshot_of_export->finish))
    co_return std::unexpected(wexl::error(codes::unsupported_operation, "Unsupported export snapshot"));

  fs::path default_dir = app_data_dir / "exports";
  // The observer is copied, so the snapshot stays whole for its finish step after the export.
  auto exporting = export_table(client, std::move(*request), control, std::move(collection_dir), std::move(default_dir),
                                snapshot_of_export ? snapshot_of_export->csv_items : ItemObserver{});
  ExportOutcome<ExportResult> exported = co_await std::move(exporting);
  if (!exported) co_return std::unexpected(to_failure(exported.error(), control));

  Value result = value::from_json(exported->to_json());
  // With a snapshot, finish receives the result and what it returns is the operation's outcome; by
  // then the export file is already published.
  if (!snapshot_of_export) co_return result;
  auto snapshotting = snapshot_of_export->finish(operation, control, std::move(result));
  co_return co_await std::move(snapshotting);
}

}  // namespace corvabel::dynamodb::wexl_export
