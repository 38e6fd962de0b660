/*
 * Runs an import from a file, an S3 object, an inline list or another DynamoDB table into a
 * destination table. execute_import checks the options, describes the destination for its key
 * schema, lets one stage turn the source into a PreparedImport, and starts writing once that stage
 * has succeeded. File and S3 stages parse on the blocking pool through await_preflight; inline and
 * table stages push items into a Preflight themselves. One OperationControl goes through all
 * steps, and a wait or checkpoint that finds it ended returns the termination as the failure.
 */
#include "corvabel/import/wexl_import.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unistd.h>

#include <corvabel/aws_tracing/sdk_failure.hpp>
#include <corvabel/dynamodb/wexl/native.hpp>
#include <fmt/format.h>
#include <platform/async/join_set.hpp>
#include <platform/async/run_blocking.hpp>
#include <platform/base/gzip.hpp>

#include "corvabel/import/wexl_writer.hpp"

namespace corvabel::import::wexl {

namespace dw = dynamodb::wexl;
namespace value = core::wexl::value;
using core::wexl::control::Termination;
using platform::async::Task;

namespace {
namespace wexl_import_detail {

// Scan segments of a table source read at once, whatever the concurrency.
constexpr std::uint64_t kMaxSegmentsAtOnce = 64;
// Keeps a segment count well inside the int32 that the scan request fields are cast to.
constexpr std::int64_t kMaxSegments = 1'000'000;

const Value* field_of(const value::Map& map, std::string_view key) {
  auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

// Takes null so that it can wrap field_of directly: a missing field and a value that is no map
// both come back as null.
const value::Map* map_of(const Value* v) {
  if (v == nullptr) return nullptr;
  if (const value::Map* m = v->if_map()) return m;
  return v->if_native_map();
}

// A field that is absent and one that holds something other than a string look the same to the
// caller. A numeric "format", for example, is treated as if no format was named.
const std::string* string_of(const value::Map& map, std::string_view key) {
  const Value* v = field_of(map, key);
  return v == nullptr ? nullptr : v->if_string();
}

// A reader's or the preflight's text: the termination when the operation
// already ended (the text is then only the reader's stop), else the text.
Failure preflight_text(const OperationControl& control, std::string text) {
  if (std::optional<Termination> stop = control.termination()) return dw::terminated(*stop);
  return preflight_failure(std::move(text));
}

// The outcome of preflight work on the blocking pool.
struct BlockingPreflight {
  // Three outcomes are told apart: prepared is set on success, text alone holds an ordinary
  // refusal, and text with crashed set holds what an exception said.
  std::optional<PreparedImport> prepared;
  std::string text;
  bool crashed = false;
};

// Exceptions from the job end here and become a crashed result, so await_preflight reads one plain
// struct instead of handling both errors and throws.
Task<BlockingPreflight> run_preflight_job(PreflightJob job) {
  BlockingPreflight out;
  try {
    auto running = platform::async::run_blocking(std::move(job));
    std::expected<PreparedImport, std::string> done = co_await std::move(running);
    if (done) {
      out.prepared.emplace(std::move(*done));
    } else {
      out.text = std::move(done.error());
    }
  } catch (const std::exception& error) {
    out.crashed = true;
    out.text = error.what();
  } catch (...) {
    out.crashed = true;
    out.text = "unknown failure";
  }
  co_return out;
}

// Cancels the operation when the wait for its blocking job goes before the
// job answered: nobody is left to take the answer, and the job, which looks
// only at the control, would otherwise read its source to the end.
class CancelUnlessAnswered {
 public:
  explicit CancelUnlessAnswered(OperationControl control) : control_(std::move(control)) {}
  CancelUnlessAnswered(const CancelUnlessAnswered&) = delete;
  CancelUnlessAnswered& operator=(const CancelUnlessAnswered&) = delete;
  ~CancelUnlessAnswered() {
    if (!answered_) control_.cancel();
  }
  void answered() noexcept { answered_ = true; }

 private:
  OperationControl control_;
  bool answered_ = false;
};

// The two layers differ in meaning: an unexpected is a format name that was not recognised, while
// an empty optional means no format was named and leaves the choice to the caller.
std::expected<std::optional<ImportFileFormat>, Failure> named_format(const value::Map& source) {
  const std::string* name = string_of(source, "format");
  if (name == nullptr) return std::optional<ImportFileFormat>{};
  auto format = ImportFileFormat::from_name(*name);
  if (!format) return std::unexpected(preflight_failure(std::move(format.error())));
  return std::optional<ImportFileFormat>{*format};
}

// ---- File ----

Task<Outcome<PreparedImport>> file_stage(value::Map source, std::filesystem::path base_directory,
                                         DestinationKeySchema schema, OperationControl control) {
  const std::string* path_text = string_of(source, "path");
  if (path_text == nullptr) co_return std::unexpected(dw::error(dw::codes::missing_field, "Import source.path is required."));
  std::filesystem::path path(*path_text);
  // A relative path is resolved against the directory handed in with the operation, not against
  // the process's working directory.
  if (path.is_relative()) path = base_directory / path;
  auto format = named_format(source);
  if (!format) co_return std::unexpected(std::move(format.error()));
  // The job runs on a pool thread, so it captures copies instead of references into this
  // coroutine. The address of control is that of the closure's own copy, which lives as long as
  // the job does.
  PreflightJob job = [path, format = *format, schema, control]() {
    return prepare_file_control(path, format, schema, &control);
  };
  co_return co_await await_preflight(control, std::move(job));
}

// ---- S3 ----

// The body as it arrives, written whole piece by piece to a file without a
// name; the transport calls it from its own thread.
struct BodySpool {
  BodySpool(platform::base::FileDescriptor into, OperationControl stop) : file(std::move(into)), control(std::move(stop)) {}
  std::mutex mutex;
  platform::base::FileDescriptor file;
  OperationControl control;
  // The first write error, kept until the fetch is over because the transport's callback has no
  // way to return it.
  std::optional<std::string> error;
  bool stopped = false;
  // Set before the write, so it tells whether the transport delivered anything, not whether the
  // bytes reached the file. The error text after a failed fetch depends on it.
  bool received = false;

  // After an error or a stop, later pieces are dropped without touching the file, so no bytes are
  // written after a gap.
  void take(std::string_view piece) {
    std::lock_guard lock(mutex);
    if (error || stopped) return;
    if (!control.checkpoint()) {
      stopped = true;
      return;
    }
    received = true;
    // write may take less than it was given. If it accepts 4 bytes of a 10-byte piece, the next
    // round offers the remaining 6; an interrupted call is repeated with the same bytes.
    while (!piece.empty()) {
      const ssize_t n = ::write(file.get(), piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        error = platform::base::os_error_text(errno);
        return;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

Task<Outcome<PreparedImport>> s3_stage(platform::aws::s3::S3Client s3, value::Map source, Operation operation,
                                       DestinationKeySchema schema, OperationControl control) {
  auto location = s3_location(source);
  if (!location) co_return std::unexpected(preflight_failure(std::move(location.error())));
  const auto& [bucket, key] = *location;
  auto named = named_format(source);
  if (!named) co_return std::unexpected(std::move(named.error()));
  ImportFileFormat format;
  // A format named in the source wins over the one inferred from the key, so a key with an
  // unhelpful extension can still be imported.
  if (*named) {
    format = **named;
  } else {
    auto inferred = ImportFileFormat::infer(std::filesystem::path(key));
    if (!inferred) co_return std::unexpected(preflight_failure(std::move(inferred.error())));
    format = *inferred;
  }
  if (auto open = control.checkpoint(); !open) co_return std::unexpected(dw::terminated(open.error()));

  auto file = platform::base::create_anonymous_file();
  if (!file) co_return std::unexpected(preflight_failure(std::move(file.error())));
  // Shared with the callback, because control.run can return on a termination while the transport
  // still holds the callback. Its own reference keeps the mutex and file alive for a late piece.
  auto spool = std::make_shared<BodySpool>(std::move(*file), control);
  auto fetching = s3.get_object_to(platform::aws::s3::GetObjectRequest{bucket, key},
                                   [spool](std::string_view piece) { spool->take(piece); });
  auto racing = control.run(std::move(fetching));
  auto fetched = co_await std::move(racing);
  // The outer result says whether the operation ended during the wait; the inner one, looked at
  // next, says whether S3 answered with an error.
  if (!fetched) co_return std::unexpected(dw::terminated(fetched.error()));

  std::lock_guard lock(spool->mutex);
  if (!*fetched) {
    // The source's own profileName goes first, then the operation's. If neither is given, the
    // error context carries no profile.
    std::optional<std::string> profile;
    if (const std::string* named_profile = string_of(source, "profileName")) {
      profile = *named_profile;
    } else if (auto op_profile = operation.string("profileName")) {
      profile = std::string(*op_profile);
    }
    std::optional<std::string> region;
    if (!s3.config().region.empty()) region = s3.config().region;
    aws_tracing::AwsErrorContext context;
    context.service = aws_tracing::AwsService::s3;
    context.operation = "GetObject";
    context.profile = std::move(profile);
    context.region = std::move(region);
    context.resource = fmt::format("s3://{}/{}", bucket, key);
    aws_tracing::AwsError aws = aws_tracing::map_aws_sdk_error(context, fetched->error());
    // Tells a download that broke off part way from a request that failed before any body arrived.
    std::string message = spool->received ? fmt::format("S3 source stream could not be read: {}", aws.message)
                                          : aws.message;
    Failure failure = preflight_failure(std::move(message));
    failure.error.aws = std::move(aws);
    co_return std::unexpected(std::move(failure));
  }
  if (spool->stopped) {
    if (std::optional<Termination> stop = control.termination()) co_return std::unexpected(dw::terminated(*stop));
  }
  if (spool->error) co_return std::unexpected(preflight_failure(*spool->error));
  // Writing left the file offset at the end of the body. Without going back to the start, the
  // reader would find nothing to read.
  if (auto rewound = spool->file.rewind(); !rewound) co_return std::unexpected(preflight_failure(rewound.error()));

  std::unique_ptr<platform::base::ByteReader> reader =
      std::make_unique<platform::base::FileReader>(std::move(spool->file));
  // Decompression is chosen by the key's ending alone, also when the format was named explicitly.
  // The gzip reader takes ownership of the file reader and pulls its bytes through it.
  if (key.ends_with(".gz")) reader = std::make_unique<platform::base::GzipReader>(std::move(reader));
  // The reader is move-only and is moved out when the job runs, hence the mutable lambda. The job
  // can therefore run just once.
  PreflightJob job = [reader = std::move(reader), format, schema, control]() mutable {
    return prepare_reader_control(std::move(reader), format, schema, &control);
  };
  co_return co_await await_preflight(control, std::move(job));
}

// ---- Inline ----

Outcome<PreparedImport> inline_stage(const value::Map& source, const DestinationKeySchema& schema,
                                     const OperationControl& control) {
  // A missing items field and one that is no list give the same error. The items are already in
  // memory, so they are pushed right here and not through the blocking pool.
  const Value* items = field_of(source, "items");
  const value::List* list = items == nullptr ? nullptr : items->if_list();
  if (list == nullptr) return std::unexpected(preflight_failure("Inline source.items must be an array of item maps."));
  auto preflight = Preflight::create(schema, &control);
  if (!preflight) return std::unexpected(preflight_text(control, std::move(preflight.error())));
  preflight->skip_typed_value_note();
  for (const Value& item : *list) {
    if (auto pushed = preflight->push(item); !pushed) {
      return std::unexpected(preflight_text(control, std::move(pushed.error())));
    }
  }
  // finish is called on an rvalue and uses the preflight up, so every push has to come before it.
  auto prepared = std::move(*preflight).finish();
  if (!prepared) return std::unexpected(preflight_text(control, std::move(prepared.error())));
  return std::move(*prepared);
}

// ---- DynamoDB table ----

struct ScannedPage {
  // Pages come back in the order they complete, so each one carries its segment number;
  // table_stage needs it to ask for that segment's next page.
  std::uint32_t segment = 0;
  ddb::Outcome<ddb::ScanResponse> reply;
};

Task<ScannedPage> fetch_page(ddb::DynamoDbClient client, ddb::ScanRequest request, std::uint32_t segment) {
  auto scanning = client.scan(std::move(request));
  ddb::Outcome<ddb::ScanResponse> reply = co_await std::move(scanning);
  co_return ScannedPage{segment, std::move(reply)};
}

// The next page of any segment; none when no segment is being read.
Task<std::optional<platform::async::JoinResult<ScannedPage>>> next_page(platform::async::JoinSet<ScannedPage>* pages) {
  auto joining = pages->join_next();
  co_return co_await joining;
}

Task<Outcome<PreparedImport>> table_stage(DynamoSourceClient source_client, value::Map source, Operation operation,
                                          ddb::TableDescription destination, DestinationKeySchema schema,
                                          std::uint64_t concurrency, OperationControl control) {
  // Describes the source table in the operation's form, so the helpers for table references and
  // AWS errors can be reused. The destination's tableArn and tableName are erased first, or a
  // source giving just one of them would be mixed with the destination's other one. profileName is
  // not erased and stays as the fallback when the source has none.
  Operation source_operation = operation;
  source_operation.fields.erase("tableArn");
  source_operation.fields.erase("tableName");
  for (std::string_view key : {"tableArn", "tableName", "profileName"}) {
    if (const Value* v = field_of(source, key)) source_operation.fields.insert_or_assign(std::string(key), *v);
  }
  auto source_arn = dw::table_reference(source_operation);
  if (!source_arn) co_return std::unexpected(std::move(source_arn.error()));
  const ddb::DynamoDbClient& client = source_client.client;

  auto describing =
      control.run(client.describe_table(ddb::DescribeTableRequest{dw::table_to_send(client, *source_arn)}));
  auto described = co_await std::move(describing);
  if (!described) co_return std::unexpected(dw::terminated(described.error()));
  if (!*described) co_return std::unexpected(dw::aws_error(client, source_operation, "DescribeTable", described->error()));
  if (!(*described)->table) co_return std::unexpected(preflight_failure("Source table description was missing."));
  // Decided from both descriptions before the first scan request, so an import of a table into
  // itself stops without reading an item.
  if (same_table(destination, *(*described)->table, source_client.same_endpoint)) {
    co_return std::unexpected(
        preflight_failure("same-source-and-destination: source and destination identify the same table."));
  }

  // One segment is the default, and it also stays when the given value does not convert to an
  // integer. A number out of range is refused: 0 and 1000001 both fail.
  std::uint32_t segments = 1;
  if (const Value* given = field_of(source, "segments")) {
    if (std::optional<std::int64_t> n = value::as_i64(*given)) {
      if (*n < 1 || *n > kMaxSegments) {
        co_return std::unexpected(
            dw::error(dw::codes::type_mismatch, "Import source.segments must be between 1 and 1000000."));
      }
      segments = static_cast<std::uint32_t>(*n);
    }
  }

  auto preflight = Preflight::create(schema, &control);
  if (!preflight) co_return std::unexpected(preflight_text(control, std::move(preflight.error())));

  ddb::ScanRequest scan;
  scan.table_name = dw::table_to_send(client, *source_arn);
  if (const std::string* filter = string_of(source, "filterExpression")) scan.filter_expression = *filter;
  if (const Value* names = field_of(source, "expressionAttributeNames")) {
    const value::Map* entries = map_of(names);
    if (entries == nullptr) {
      co_return std::unexpected(dw::error(dw::codes::type_mismatch, "Source expressionAttributeNames must be a map."));
    }
    ddb::NameMap name_map;
    // Each placeholder must map to a string. One bad entry refuses the import before a scan is
    // sent.
    for (const auto& [placeholder, name] : *entries) {
      const std::string* text = name.if_string();
      if (text == nullptr) {
        co_return std::unexpected(dw::error(dw::codes::type_mismatch, "Source expression names must be strings."));
      }
      name_map.insert_or_assign(placeholder, *text);
    }
    scan.expression_attribute_names = std::move(name_map);
  }
  if (const Value* values = field_of(source, "expressionAttributeValues")) {
    auto converted = dw::native::item(*values);
    if (!converted) co_return std::unexpected(std::move(converted.error()));
    scan.expression_attribute_values = std::move(*converted);
  }
  // The segment fields are sent just for two or more segments; with one, the request remains an
  // ordinary sequential scan.
  if (segments >= 2) scan.total_segments = static_cast<std::int32_t>(segments);

  // Segments are read side by side; pages are taken as they complete.
  platform::async::JoinSet<ScannedPage> pages;
  // The smallest of the three limits wins. Concurrency 8 with 100 segments reads 8 at once,
  // concurrency 200 with 100 segments reads 64, and a single segment is read one page at a time.
  const std::uint64_t at_once = std::min({concurrency, kMaxSegmentsAtOnce, static_cast<std::uint64_t>(segments)});
  std::uint32_t next_segment = 0;
  // Copies the shared request and fills in what differs per page. Without a start key the segment
  // is read from its beginning; otherwise the read resumes after the last key evaluated.
  const auto start = [&](std::uint32_t segment, std::optional<ddb::AttributeMap> start_key) {
    ddb::ScanRequest request = scan;
    if (segments >= 2) request.segment = static_cast<std::int32_t>(segment);
    request.exclusive_start_key = std::move(start_key);
    (void)pages.spawn(fetch_page(client, std::move(request), segment));
  };
  while (next_segment < at_once) start(next_segment++, std::nullopt);

  // Handles one finished page per round and ends when the set has no task left. A page starts at
  // most one follow-up, so the number of reads under way never grows beyond at_once. Pushing
  // happens in this coroutine alone, so the preflight needs no lock.
  for (;;) {
    if (auto open = control.checkpoint(); !open) co_return std::unexpected(dw::terminated(open.error()));
    auto waiting = control.run(next_page(&pages));
    auto joined = co_await std::move(waiting);
    if (!joined) co_return std::unexpected(dw::terminated(joined.error()));
    if (!*joined) break;
    if (!(*joined)->result) {
      co_return std::unexpected(preflight_text(control, "The source table scan ended unexpectedly."));
    }
    ScannedPage& page = *(*joined)->result;
    if (!page.reply) co_return std::unexpected(dw::aws_error(client, source_operation, "Scan", page.reply.error()));
    // A page may come without items and still have more behind it, for instance when the filter
    // rejected all it read. The follow-up below is therefore decided by the key and not by the
    // item count.
    if (page.reply->items) {
      for (const ddb::AttributeMap& item : *page.reply->items) {
        if (auto pushed = preflight->push(dw::native::native_item(item)); !pushed) {
          co_return std::unexpected(preflight_text(control, std::move(pushed.error())));
        }
      }
    }
    // A segment with pages left goes on before a new one is opened. With 3 segments and 2 at once,
    // 0 and 1 start first; when 0 has no further key, segment 2 takes its place, and after that
    // finished segments are not replaced.
    if (page.reply->last_evaluated_key && !page.reply->last_evaluated_key->empty()) {
      start(page.segment, std::move(page.reply->last_evaluated_key));
    } else if (next_segment < segments) {
      start(next_segment++, std::nullopt);
    }
  }
  auto prepared = std::move(*preflight).finish();
  if (!prepared) co_return std::unexpected(preflight_text(control, std::move(prepared.error())));
  co_return std::move(*prepared);
}

// Counts for a write that failed part way, so the caller can see how much was done. Unlike
// summary_value, it also reports the items whose outcome is unknown.
platform::json::Value failure_details(const writer::WriteSummary& counts) {
  platform::json::Object details;
  details.add("importedCount", platform::json::Value(counts.imported));
  details.add("skippedCount", platform::json::Value(counts.skipped));
  details.add("failedCount", platform::json::Value(counts.failed));
  details.add("totalItems", platform::json::Value(counts.total));
  details.add("unknownCount", platform::json::Value(counts.unknown));
  return platform::json::Value(std::move(details));
}

}  // namespace wexl_import_detail
}  // namespace

namespace wid = wexl_import_detail;

// The guard is set up before the wait and released right after it, on a termination as well as on
// an answer. It cancels just when this coroutine is destroyed or left by an exception while still
// waiting.
Task<Outcome<PreparedImport>> await_preflight(OperationControl control, PreflightJob job) {
  wid::CancelUnlessAnswered abandoned(control);
  auto waiting = control.run(wid::run_preflight_job(std::move(job)));
  auto waited = co_await std::move(waiting);
  abandoned.answered();
  if (!waited) co_return std::unexpected(dw::terminated(waited.error()));
  wid::BlockingPreflight& done = *waited;
  // A crash is reported with its own text even if the operation has ended meanwhile. An ordinary
  // refusal goes through preflight_text, where a termination takes precedence.
  if (done.crashed) {
    co_return std::unexpected(preflight_failure(fmt::format("Import preflight could not finish: {}", done.text)));
  }
  if (!done.prepared) co_return std::unexpected(wid::preflight_text(control, std::move(done.text)));
  co_return std::move(*done.prepared);
}

// An absent field gives the fallback unchecked; a present one must be a positive integer. With
// bounded set and a maximum of 25, 25 passes while 0, 26 and "10" are refused. Without bounded,
// maximum is ignored.
Outcome<std::uint64_t> positive_option(const Operation& operation, std::string_view field, std::uint64_t fallback,
                                       bool bounded, std::uint64_t maximum) {
  const Value* given = wid::field_of(operation.fields, field);
  if (given == nullptr) return fallback;
  std::optional<std::int64_t> n = value::as_i64(*given);
  // A string of digits is no number here, whatever as_i64 makes of it.
  if (given->if_string() != nullptr) n.reset();
  // The sign is tested before the cast, so a negative number cannot turn into a huge unsigned one.
  if (!n || *n <= 0 || (bounded && static_cast<std::uint64_t>(*n) > maximum)) {
    return std::unexpected(dw::error(dw::codes::type_mismatch, fmt::format("Invalid import {}.", field)));
  }
  return static_cast<std::uint64_t>(*n);
}

// objectArn takes precedence over bucket and key when it is a string.
// "arn:aws:s3:::box/dir/a.json" splits at the colons into six parts, with region and account empty
// and "box/dir/a.json" last. The first slash then gives bucket "box" and key "dir/a.json".
std::expected<std::pair<std::string, std::string>, std::string> s3_location(const value::Map& source) {
  if (const std::string* arn = wid::string_of(source, "objectArn")) {
    std::vector<std::string_view> parts;
    std::string_view rest = *arn;
    for (;;) {
      const std::size_t colon = rest.find(':');
      // For the last part colon is npos, and substr then takes all that remains.
      parts.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (parts.size() != 6 || parts[0] != "arn" || parts[2] != "s3" || !parts[3].empty() || !parts[4].empty()) {
      return std::unexpected(std::string("S3 source.objectArn must identify an S3 object."));
    }
    const std::size_t slash = parts[5].find('/');
    // Refuses "box" for want of a slash, "/a.json" for its empty bucket and "box/" for its empty
    // key.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == parts[5].size()) {
      return std::unexpected(std::string("S3 object ARN must include a bucket and key."));
    }
    return std::pair{std::string(parts[5].substr(0, slash)), std::string(parts[5].substr(slash + 1))};
  }
  const std::string* bucket = wid::string_of(source, "bucket");
  if (bucket == nullptr || bucket->empty()) return std::unexpected(std::string("S3 source.bucket is required."));
  const std::string* key = wid::string_of(source, "key");
  if (key == nullptr || key->empty()) return std::unexpected(std::string("S3 source.key is required."));
  return std::pair{*bucket, *key};
}

// Matching non-empty table ids settle it whatever the endpoints. ARNs are compared only if the
// caller says both clients use the same endpoint, since separate endpoints can report the same ARN
// for different tables.
bool same_table(const ddb::TableDescription& destination, const ddb::TableDescription& source, bool same_endpoint) {
  if (destination.table_id && source.table_id && !destination.table_id->empty() &&
      *destination.table_id == *source.table_id) {
    return true;
  }
  if (!same_endpoint) return false;
  if (destination.table_arn && source.table_arn) return *destination.table_arn == *source.table_arn;
  return destination.table_id && source.table_id && *destination.table_id == *source.table_id;
}

Value summary_value(std::uint64_t imported, std::uint64_t skipped, std::uint64_t failed, std::uint64_t total,
                    const std::vector<std::string>& warnings) {
  value::List texts;
  texts.reserve(warnings.size());
  for (const std::string& warning : warnings) texts.push_back(Value::string(warning));
  value::Map entries;
  entries.emplace("failedCount", Value::integer(static_cast<std::int64_t>(failed)));
  entries.emplace("importedCount", Value::integer(static_cast<std::int64_t>(imported)));
  entries.emplace("skippedCount", Value::integer(static_cast<std::int64_t>(skipped)));
  entries.emplace("totalItems", Value::integer(static_cast<std::int64_t>(total)));
  entries.emplace("warnings", Value::list(std::move(texts)));
  return Value::map(std::move(entries));
}

Task<Outcome<Value>> execute_import(ImportSourceClient source_client, ddb::DynamoDbClient destination,
                                    Operation operation, std::filesystem::path base_directory,
                                    OperationControl control) {
  if (auto open = control.checkpoint(); !open) co_return std::unexpected(dw::terminated(open.error()));
  auto table_arn = dw::table_reference(operation);
  if (!table_arn) co_return std::unexpected(std::move(table_arn.error()));

  const value::Map* source_map = wid::map_of(wid::field_of(operation.fields, "source"));
  if (source_map == nullptr) {
    co_return std::unexpected(dw::error(dw::codes::type_mismatch, "Import source must be a map"));
  }
  const value::Map source = *source_map;
  const std::string* source_type_text = wid::string_of(source, "type");
  if (source_type_text == nullptr) {
    co_return std::unexpected(dw::error(dw::codes::missing_field, "Import source.type is required."));
  }
  const std::string source_type = *source_type_text;

  writer::WriteOptions options;
  // Both numbers and the conflict mode are checked before the first request, so a bad option costs
  // no call to AWS. An absent chunkSize gives 25, an absent concurrency 8.
  auto chunk_size = positive_option(operation, "chunkSize", 25, true, 25);
  if (!chunk_size) co_return std::unexpected(std::move(chunk_size.error()));
  options.chunk_size = *chunk_size;
  auto concurrency = positive_option(operation, "concurrency", 8, false, 0);
  if (!concurrency) co_return std::unexpected(std::move(concurrency.error()));
  options.concurrency = *concurrency;
  // Without a conflictMode the options keep their default. "overwrite" is accepted and changes
  // nothing, and other words are refused.
  if (auto mode = operation.string("conflictMode")) {
    if (*mode == "skip-existing") {
      options.skip_existing = true;
    } else if (*mode != "overwrite") {
      co_return std::unexpected(dw::error(dw::codes::type_mismatch, "Invalid import conflictMode."));
    }
  }
  // A value that is no boolean counts as false here and is not reported as an error.
  if (const Value* flag = wid::field_of(operation.fields, "continueOnItemError")) {
    options.continue_on_item_error = flag->if_bool() != nullptr && *flag->if_bool();
  }

  auto describing =
      control.run(destination.describe_table(ddb::DescribeTableRequest{dw::table_to_send(destination, *table_arn)}));
  auto described = co_await std::move(describing);
  if (!described) co_return std::unexpected(dw::terminated(described.error()));
  if (!*described) co_return std::unexpected(dw::aws_error(destination, operation, "DescribeTable", described->error()));
  if (!(*described)->table) co_return std::unexpected(preflight_failure("Destination table description was missing."));
  const ddb::TableDescription destination_description = *(*described)->table;
  auto schema = DestinationKeySchema::from_table_description(destination_description, "Destination");
  if (!schema) co_return std::unexpected(preflight_failure(std::move(schema.error())));

  // Starts out as the error for an unknown type. If no branch below matches, that error is still
  // in place and the check after the branches returns it.
  Outcome<PreparedImport> prepared = std::unexpected(dw::error(dw::codes::type_mismatch, "Unsupported import source.type."));
  if (source_type == "file") {
    prepared = co_await wid::file_stage(source, base_directory, *schema, control);
  } else if (source_type == "s3") {
    // The caller must have built the client that fits source.type. The variant holding another
    // alternative is reported as a missing connection.
    auto* s3 = std::get_if<platform::aws::s3::S3Client>(&source_client);
    if (s3 == nullptr) {
      co_return std::unexpected(dw::error(dw::codes::missing_field, "The import source connection was not configured."));
    }
    prepared = co_await wid::s3_stage(*s3, source, operation, *schema, control);
  } else if (source_type == "inline") {
    prepared = wid::inline_stage(source, *schema, control);
  } else if (source_type == "dynamodb-table") {
    auto* table = std::get_if<DynamoSourceClient>(&source_client);
    if (table == nullptr) {
      co_return std::unexpected(dw::error(dw::codes::missing_field, "The import source connection was not configured."));
    }
    prepared = co_await wid::table_stage(*table, source, operation, destination_description, *schema,
                                         options.concurrency, control);
  }
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  // The last look at the control before writing begins; an operation that ended during the
  // preflight leaves the destination untouched.
  if (auto open = control.checkpoint(); !open) co_return std::unexpected(dw::terminated(open.error()));
  // Copied out early because both endings need them: the summary lists them on success, and the
  // failure carries them too.
  std::vector<std::string> warnings = prepared->warnings();
  auto lines = prepared->items();
  if (!lines) co_return std::unexpected(preflight_failure(std::move(lines.error())));
  auto writing = writer::write_items(destination, dw::table_to_send(destination, *table_arn), *schema,
                                     writer::spool_items(std::move(*lines)), prepared->total(), options, control);
  auto written = co_await std::move(writing);
  if (written) {
    co_return summary_value(written->imported, written->skipped, written->failed, written->total, warnings);
  }
  // The parts are moved out one by one, while the summary and failure.at are read from the same
  // object. The counts go into the error as its details and the warnings go beside it, so a
  // partial write still reports both.
  writer::WriteFailure& failure = written.error();
  dw::WexlDynamoError error{std::move(failure.code), std::move(failure.message), std::move(failure.aws_error),
                            wid::failure_details(failure.summary)};
  co_return std::unexpected(Failure{std::move(error), std::move(warnings), failure.at, std::nullopt});
}

}  // namespace corvabel::import::wexl
