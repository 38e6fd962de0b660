/*
 * Reads import data from editor text, a local file, an S3 object or another DynamoDB table, and
 * turns it into validated items or an error with an issue code. The first three have the complete
 * text in memory and validate it on the blocking pool. The table source can collect the table in
 * one `read`, or stream it page by page from a segmented Scan with retries on throttling. The
 * common preflight is a full read that keeps only the result, while the table source describes the
 * table and samples it instead. Failures are sorted into authentication problems and unreadable
 * sources.
 */
#include "corvabel/import/sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <corvabel/aws_tracing/sdk_failure.hpp>
#include <corvabel/dynamodb/dynamodb_json.hpp>
#include <corvabel/dynamodb/table_arn.hpp>
#include <platform/async/run_blocking.hpp>
#include <platform/async/select.hpp>
#include <platform/base/byte_reader.hpp>
#include <platform/base/utf.hpp>

namespace corvabel::import {

namespace ddb = platform::aws::dynamodb;

namespace {
namespace sources_detail {

using protocol::imports::ImportPreflightIssueCode;

// The operating system's text of an error number, as "… (os error N)".
std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// Why a file source could not be read: the text after "Import file could
// not be read: ", or a refusal of its own.
struct FileReadFailure {
  // When set, this goes to the user as it stands and `text` is ignored.
  std::optional<ImportError> refusal;
  std::string text;
};

// The whole file, when it is a regular one of at most kMaxSourceBytes. The
// type is checked on the file opened without waiting, so a FIFO or a device
// is refused at once.
std::expected<std::string, FileReadFailure> read_file_bytes(const std::string& path) {
  using platform::base::OpenError;
  auto opened = platform::base::open_regular_file(path);
  if (!opened) {
    if (opened.error().kind == OpenError::not_regular) {
      return std::unexpected(FileReadFailure{
          ImportError{"Import path must identify a regular file.", ImportPreflightIssueCode::source_unreadable}, {}});
    }
    return std::unexpected(FileReadFailure{std::nullopt, std::move(opened.error().text)});
  }
  // `opened` keeps ownership of the descriptor, so it must live until the last read, and each
  // early return below can leave without closing anything itself.
  const int fd = opened->get();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(FileReadFailure{std::nullopt, os_error_text(errno)});
  // Refuses an oversized file before a byte of it is read; the loop below repeats the check on
  // what really arrives.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxSourceBytes) {
    return std::unexpected(FileReadFailure{file_too_large_error(), {}});
  }
  std::string out;
  // The size is only a hint for the allocation. A file that reports 0 may still have content, so
  // the loop reads until end of file regardless.
  if (info.st_size > 0) out.reserve(static_cast<std::size_t>(info.st_size));
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the call before any data came, so the same read is simply tried
      // again.
      if (errno == EINTR) continue;
      return std::unexpected(FileReadFailure{std::nullopt, os_error_text(errno)});
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (out.size() + static_cast<std::size_t>(n) > kMaxSourceBytes) {
      return std::unexpected(FileReadFailure{file_too_large_error(), {}});
    }
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// The decoder's words for the first bad sequence, or none when all is UTF-8.
std::optional<std::string> utf8_error(std::string_view bytes) {
  // The index in the message is a byte offset, not a character count: two ASCII letters followed
  // by the byte 0xFF give index 2. ASCII bytes skip the sequence check, which matters as most JSON
  // text consists of them.
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = platform::base::utf8_sequence_length(bytes, i);
    if (n == 0) return fmt::format("invalid utf-8 sequence from index {}", i);
    i += n;
  }
  return std::nullopt;
}

// A gzip stream (RFC 1952), as a table export writes its JSON Lines: no
// JSON or CSV text, whatever format was chosen, and said so rather than as
// bytes that are not UTF-8.
bool is_gzip(std::string_view bytes) { return bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b'; }

// Names the object or the file according to `kind`; both texts point to the request document, and
// both carry the unreadable code.
ImportError gzip_error(ImportSourceKind kind) {
  return ImportError{kind == ImportSourceKind::s3
                         ? "S3 object is gzip-compressed (as a table export's .jsonl.gz is); a table import reads "
                           "uncompressed JSON and CSV objects. Import it with a request document, whose import reads "
                           "gzip objects."
                         : "Import file is gzip-compressed (as a table export's .jsonl.gz is); a table import reads "
                           "uncompressed JSON and CSV files. Import it with a request document, whose import reads "
                           "gzip files.",
                     ImportPreflightIssueCode::source_unreadable};
}

// Validation of bytes by format, as a file or an S3 object is read.
ReadOutcome validate_bytes(const std::string& bytes, ImportFormat format, ImportSourceKind kind,
                           const std::string& description, const DestinationKeySchema& schema,
                           std::string_view utf8_message) {
  // The order matters: gzip data would also fail the UTF-8 check, whose message would hide the
  // real cause.
  if (is_gzip(bytes)) return std::unexpected(gzip_error(kind));
  // CSV goes on as raw bytes with no UTF-8 check at this point, so `utf8_message` plays no part
  // for it.
  if (format == ImportFormat::csv) return validate_csv_bytes(bytes, kind, description, schema);
  if (auto bad = utf8_error(bytes)) {
    // `utf8_message` is a format string that is not checked at compile time. It takes one
    // argument, the decoder's words, so a second {} in it would throw here.
    return std::unexpected(
        ImportError{fmt::format(fmt::runtime(utf8_message), *bad), ImportPreflightIssueCode::malformed_json});
  }
  return validate_json_str(bytes, kind, description, schema);
}

// The needle must already be lower case, since only the haystack is folded by the caller.
bool contains_folded(std::string_view haystack_lower, std::string_view needle) {
  return haystack_lower.find(needle) != std::string_view::npos;
}

// Decides what `scan_with_retries` tries again. A failure without a code is not throttling and
// ends the scan at once.
bool is_scan_throttling(const std::optional<std::string>& code) {
  return code && (*code == "ProvisionedThroughputExceededException" || *code == "ThrottlingException" ||
                  *code == "RequestLimitExceeded");
}

// The service is fixed to DynamoDB, so S3 failures must go through `get_object_error` instead.
aws_tracing::AwsError source_aws_error(std::string_view operation, std::string_view resource,
                                       const platform::aws::CallFailure& failure) {
  aws_tracing::AwsErrorContext context;
  context.service = aws_tracing::AwsService::dynamodb;
  context.operation = std::string(operation);
  context.resource = std::string(resource);
  return aws_tracing::aws_error_from_extraction(context, aws_tracing::extract_aws_failure(failure));
}

// Going through `source_read_error` means that the issue code follows from the wording of the
// converter's text.
ImportError item_unreadable(const std::string& converter_text) {
  return source_read_error(fmt::format("Source table item could not be read: {}", converter_text));
}

// One page of the stream: the table source's Scan of `segment`.
platform::async::Task<std::expected<ddb::ScanResponse, ScanStopped>> fetch_table_page(
    ScanSend send, RetrySleeperPtr sleeper, std::string table_arn, std::string request_table,
    platform::async::CancellationToken token, std::int32_t segment, std::optional<ddb::AttributeMap> start) {
  // In a parallel Scan each segment covers its own share of the table and continues from its own
  // start key. `total_segments` must be the same in all requests of one scan, so it comes from the
  // constant that `stream` also uses. An absent start key begins the segment.
  ddb::ScanRequest request;
  request.table_name = std::move(request_table);
  request.total_segments = kTableSourceSegments;
  request.segment = segment;
  request.exclusive_start_key = std::move(start);
  auto scanning = scan_with_retries(std::move(send), std::move(sleeper), std::move(table_arn), std::move(request),
                                    std::move(token));
  ScanOutcome outcome = co_await std::move(scanning);
  co_return outcome;
}

}  // namespace sources_detail
}  // namespace

namespace sd = sources_detail;
using protocol::imports::ImportPreflightIssueCode;

// The default for sources that are cheap enough to read in full: the items are parsed and
// validated, then dropped, and only the result is kept. A later import reads the source again.
platform::async::Task<PreflightOutcome> ImportSourceAdapter::preflight(DestinationKeySchema schema) const {
  auto reading = read(std::move(schema));
  ReadOutcome read_result = co_await std::move(reading);
  if (!read_result) {
    PreflightOutcome failed = std::unexpected(std::move(read_result.error()));
    co_return failed;
  }
  PreflightOutcome ok = std::move(read_result->result);
  co_return ok;
}

platform::async::Task<ReadOutcome> EditorJsonImportSource::read(DestinationKeySchema schema) const {
  // A large paste is parsed and checked on the blocking pool, off the
  // runtime's workers.
  auto validating = platform::async::run_blocking([json = json_, schema = std::move(schema)]() {
    return validate_json_str(*json, ImportSourceKind::editor, "Editor JSON", schema);
  });
  ReadOutcome result = co_await std::move(validating);
  co_return result;
}

// Only the last path component is shown: "/data/orders.json" becomes "orders.json". A path that
// ends in a slash has no file name, and a name that is not UTF-8 cannot be shown as text; both
// fall back to the general words.
std::string FileImportSource::source_description() const {
  const std::string name = std::filesystem::path(path_).filename().string();
  if (name.empty() || !platform::base::is_valid_utf8(name)) return "Local file";
  return name;
}

platform::async::Task<ReadOutcome> FileImportSource::read(DestinationKeySchema schema) const {
  // The read and the validation both run on the blocking pool.
  auto reading = platform::async::run_blocking([path = path_, format = format_, description = source_description(),
                                                schema = std::move(schema)]() -> ReadOutcome {
    auto bytes = sd::read_file_bytes(path);
    if (!bytes) {
      // A refusal already has its full message. Other failures bring just the system's text and
      // get the common prefix below.
      if (bytes.error().refusal) return std::unexpected(std::move(*bytes.error().refusal));
      return std::unexpected(ImportError{fmt::format("Import file could not be read: {}", bytes.error().text),
                                         ImportPreflightIssueCode::source_unreadable});
    }
    return sd::validate_bytes(*bytes, format, ImportSourceKind::file, description, schema,
                              "JSON file is not valid UTF-8: {}");
  });
  ReadOutcome result = co_await std::move(reading);
  co_return result;
}

platform::async::Task<std::expected<std::string, ImportError>> S3ImportSource::read_object_bytes() const {
  using Result = std::expected<std::string, ImportError>;
  // Parsed before any request, so a malformed ARN fails without network traffic.
  auto location = parse_s3_object_arn(object_arn_);
  if (!location) {
    Result failed = std::unexpected(std::move(location.error()));
    co_return failed;
  }
  // The body is collected as it arrives, and the download is dropped (its
  // transfer stops) once more than kMaxSourceBytes came: an endless body
  // costs no more than that. The sink runs on the transport's thread.
  struct Collected {
    // Guards both fields below, which the transport's thread writes and the coroutine reads once
    // the race is over.
    std::mutex mutex;
    std::string body;
    bool too_large = false;
  };
  auto collected = std::make_shared<Collected>();
  // Copies of a token share one state, so the sink's cancel wakes the select below.
  const platform::async::CancellationToken over_limit;
  auto sink = [collected, over_limit](std::string_view piece) {
    std::lock_guard lock(collected->mutex);
    // Pieces may still arrive between the cancel and the end of the transfer; they are dropped.
    if (collected->too_large) return;
    // Tested before the append, so `body` never grows past the limit. A body of exactly
    // kMaxSourceBytes is accepted.
    if (collected->body.size() + piece.size() > kMaxSourceBytes) {
      collected->too_large = true;
      collected->body = std::string();
      over_limit.cancel();
      return;
    }
    collected->body.append(piece);
  };
  auto getting = client_->get_object_to({location->bucket, location->key}, std::move(sink));
  auto racing = platform::async::select(over_limit.cancelled(), std::move(getting));
  auto raced = co_await std::move(racing);
  // The sink may still be running when the limit ends the race, hence the lock. Nothing is awaited
  // from here on, so it is not held across a suspension.
  std::lock_guard lock(collected->mutex);
  // Both tests are needed: the download can finish and win the race although its last piece went
  // over the limit. Past this check the index is 1, which makes the std::get below valid.
  if (raced.index() == 0 || collected->too_large) {
    Result refused = std::unexpected(object_too_large_error(
        platform::base::echo_text(fmt::format("s3://{}/{}", location->bucket, location->key))));
    co_return refused;
  }
  auto& got = std::get<1>(raced);
  if (!got) {
    Result failed = std::unexpected(get_object_error(got.error(), *location));
    co_return failed;
  }
  // A body cut short and sent again by a retry would reach the sink twice:
  // only a body of the announced length is the object.
  if (got->content_length && *got->content_length != collected->body.size()) {
    Result failed = std::unexpected(source_read_error(fmt::format(
        "S3 object stream could not be read: {} bytes came of the {} announced", collected->body.size(),
        *got->content_length)));
    co_return failed;
  }
  Result ok = std::move(collected->body);
  co_return ok;
}

// The download runs as a coroutine and only the validation moves to the blocking pool. The full
// ARN serves as the description shown for the source.
platform::async::Task<ReadOutcome> S3ImportSource::read(DestinationKeySchema schema) const {
  auto downloading = read_object_bytes();
  auto bytes = co_await std::move(downloading);
  if (!bytes) {
    ReadOutcome failed = std::unexpected(std::move(bytes.error()));
    co_return failed;
  }
  // The body is moved into the closure, not copied, since it can be as large as the limit allows.
  auto validating = platform::async::run_blocking(
      [bytes = std::move(*bytes), format = format_, description = object_arn_, schema = std::move(schema)]() {
        return sd::validate_bytes(bytes, format, ImportSourceKind::s3, description, schema,
                                  "S3 JSON object is not valid UTF-8: {}");
      });
  ReadOutcome result = co_await std::move(validating);
  co_return result;
}

// Splits at the first slash after the prefix, because a key may contain slashes itself:
// "arn:aws:s3:::media/in/a.json" gives bucket "media" and key "in/a.json". An ARN with any other
// prefix is refused.
std::expected<S3ObjectLocation, ImportError> parse_s3_object_arn(std::string_view arn) {
  constexpr std::string_view prefix = "arn:aws:s3:::";
  if (!arn.starts_with(prefix)) {
    return std::unexpected(ImportError{"S3 source must be an object ARN such as arn:aws:s3:::bucket/key.",
                                       ImportPreflightIssueCode::invalid_s3_arn});
  }
  const std::string_view rest = arn.substr(prefix.size());
  const auto slash = rest.find('/');
  // The three tests catch a missing slash, an empty bucket and an empty key, in that order.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
    return std::unexpected(ImportError{"S3 object ARN must include both bucket and object key.",
                                       ImportPreflightIssueCode::invalid_s3_arn});
  }
  return S3ObjectLocation{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

// The text starts with a space so that callers can append it directly to a sentence, as in "
// (request id: A, extended request id: B)". With neither id it is empty and leaves the sentence
// unchanged.
std::string s3_request_id_suffix(const platform::aws::ErrorMetadata& metadata) {
  std::string parts;
  if (const std::string* id = metadata.extra("aws_request_id")) parts = "request id: " + *id;
  if (const std::string* id = metadata.extra("s3_extended_request_id")) {
    if (!parts.empty()) parts += ", ";
    parts += "extended request id: " + *id;
  }
  return parts.empty() ? std::string() : " (" + parts + ")";
}

// Goes from the specific to the general: failures without a service answer, then known error
// codes, then the kind the SDK recognised, and at last a message built from whatever code and text
// came. Only the authentication texts use `auth`; everything else counts as unreadable.
ImportError get_object_error(const platform::aws::CallFailure& failure, const S3ObjectLocation& object) {
  using platform::aws::FailureCase;
  // The bucket and key are the user's own and may be of any length: quoted back cut.
  const std::string location = platform::base::echo_text(fmt::format("s3://{}/{}", object.bucket, object.key));
  auto unreadable = [](std::string message) {
    return ImportError{std::move(message), ImportPreflightIssueCode::source_unreadable};
  };
  auto auth = [](std::string message) {
    return ImportError{std::move(message), ImportPreflightIssueCode::source_auth_failed};
  };
  // Each case but `service` returns here, so the code below can rely on S3 having answered with an
  // error.
  switch (failure.failure_case()) {
    case FailureCase::construction:
      return unreadable(fmt::format("Could not build S3 GetObject request for {}.", location));
    case FailureCase::timeout:
      return unreadable(fmt::format("Timed out reading S3 object {}.", location));
    case FailureCase::dispatch:
      return unreadable(fmt::format("Network error while reading S3 object {}.", location));
    case FailureCase::response:
      return unreadable(fmt::format("S3 returned an unreadable response for {}.", location));
    case FailureCase::service:
      break;
  }
  const platform::aws::ServiceError* error = failure.service_error();
  if (!error) return unreadable(fmt::format("S3 object could not be read for {}.", location));
  // Request ids are added just to the redirect message and the two general ones at the end; the
  // other known codes explain themselves.
  const std::string suffix = s3_request_id_suffix(*error);
  const std::string code = error->code.value_or("");
  if (error->code) {
    if (code == "NoSuchKey") return unreadable(fmt::format("S3 object not found: {}. Check the object key.", location));
    if (code == "NoSuchBucket")
      return unreadable(fmt::format("S3 bucket not found: {}. Check the bucket name and region.",
                                    platform::base::echo_text(object.bucket)));
    if (code == "AccessDenied")
      return auth(fmt::format(
          "S3 access denied for {}. Check s3:GetObject permissions and the selected source profile.", location));
    if (code == "ExpiredToken")
      return auth(fmt::format(
          "S3 credentials expired while reading {}. Please re-authenticate the selected source profile.", location));
    if (code == "TokenRefreshRequired")
      return auth(
          fmt::format("S3 credentials need to be refreshed while reading {}. Please re-authenticate the "
                      "selected source profile.",
                      location));
    if (code == "InvalidAccessKeyId")
      return auth(
          fmt::format("S3 credentials were rejected while reading {}. Check the selected source profile.", location));
    if (code == "SignatureDoesNotMatch")
      return auth(fmt::format(
          "S3 request signing failed while reading {}. Check the selected source profile, credentials, and region.",
          location));
    // S3 sends this code when the bucket must be addressed through another endpoint, so a retry in
    // the same region would fail again.
    if (code == "PermanentRedirect")
      return unreadable(
          fmt::format("S3 bucket is in a different region than the selected S3 source region for {}. "
                      "Choose the bucket region and retry{}.",
                      location, suffix));
    if (code == "InvalidObjectState")
      return unreadable(fmt::format("S3 object is archived and cannot be read until restored: {}.", location));
  }
  // Reached when the code was absent or not in the list above; the recognised kind then still
  // leads to the same words for a missing key or an archived object.
  switch (platform::aws::s3::get_object_error_kind(failure)) {
    case platform::aws::s3::GetObjectErrorKind::no_such_key:
      return unreadable(fmt::format("S3 object not found: {}. Check the object key.", location));
    case platform::aws::s3::GetObjectErrorKind::invalid_object_state:
      return unreadable(fmt::format("S3 object is archived and cannot be read until restored: {}.", location));
    case platform::aws::s3::GetObjectErrorKind::unhandled:
      break;
  }
  // An empty message counts as none, so the detail never ends in a bare colon. With code
  // "SlowDown" and message "Reduce your request rate." it reads "SlowDown: Reduce your request
  // rate."
  const bool has_message = error->message && !error->message->empty();
  std::string detail_text;
  if (error->code && has_message) {
    detail_text = code + ": " + *error->message;
  } else if (error->code) {
    detail_text = code;
  } else if (has_message) {
    detail_text = *error->message;
  }
  if (detail_text.empty()) return unreadable(fmt::format("S3 object could not be read for {}{}.", location, suffix));
  return unreadable(fmt::format("S3 object could not be read for {}: {}{}.", location, detail_text, suffix));
}

// Shared by the check of the reported size and the check during reading, so both give the same
// text. The shift by 20 turns bytes into whole MiB.
ImportError file_too_large_error() {
  return ImportError{fmt::format("Import file is larger than {} MiB, the most a table import reads. Import it with a "
                                 "request document, which reads a source of any size as a stream.",
                                 kMaxSourceBytes >> 20),
                     ImportPreflightIssueCode::source_unreadable};
}

// `location` goes into the message unchanged, so the caller has to shorten it first, as
// `read_object_bytes` does.
ImportError object_too_large_error(std::string_view location) {
  return ImportError{fmt::format("S3 object {} is larger than {} MiB, the most a table import reads. Import it with "
                                 "a request document, which reads a source of any size as a stream.",
                                 location, kMaxSourceBytes >> 20),
                     ImportPreflightIssueCode::source_unreadable};
}

// Judges by the failure kind and the error code, which is firmer than the wording used by
// `source_read_error`. Credentials that failed before a request was answered have no code, so the
// kind is looked at first.
ImportError source_error(const aws_tracing::AwsError& error) {
  static constexpr std::array<std::string_view, 5> kAuthCodes = {
      "AccessDeniedException", "ExpiredTokenException", "InvalidSignatureException", "UnrecognizedClientException",
      "MissingAuthenticationTokenException"};
  bool auth = error.failure_kind == aws_tracing::AwsFailureKind::credentials;
  if (!auth && error.aws_error_code) {
    for (std::string_view code : kAuthCodes) auth = auth || *error.aws_error_code == code;
  }
  return ImportError{error.user_message,
                     auth ? ImportPreflightIssueCode::source_auth_failed : ImportPreflightIssueCode::source_unreadable};
}

// For failures known only by their text. A lowered copy is searched while the message keeps its
// own case: "AccessDenied" matches as "accessdenied", and "Token has expired" matches through
// "expired". Each needle must therefore be written in lower case.
ImportError source_read_error(std::string message) {
  std::string lower = message;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const bool auth = sd::contains_folded(lower, "credential") || sd::contains_folded(lower, "expired") ||
                    sd::contains_folded(lower, "auth") || sd::contains_folded(lower, "accessdenied");
  return ImportError{std::move(message),
                     auth ? ImportPreflightIssueCode::source_auth_failed : ImportPreflightIssueCode::source_unreadable};
}

// DynamoDB refreshes this count only about every six hours, so 0 may stand for a table that was
// filled since. It is reported as unknown and not as an empty table.
std::optional<std::uint64_t> item_count_estimate(const platform::aws::dynamodb::TableDescription& description) {
  if (description.item_count && *description.item_count > 0) return static_cast<std::uint64_t>(*description.item_count);
  return std::nullopt;
}

// ---- Another DynamoDB table --------------------------------------------------

ScanSend scan_send(dynamodb::DynamoClient client) {
  // The closure keeps its own copy of the client handle and so does not depend on the source that
  // made it. Other senders can be passed through the longer constructor of the table source.
  return [client = std::move(client)](ddb::ScanRequest request) { return client->scan(std::move(request)); };
}

// Repeats one Scan page until it succeeds, fails for a reason other than throttling, runs out of
// attempts or is cancelled. Cancellation is reported as a ScanStopped without a failure, which
// tells callers to end quietly instead of showing an error.
platform::async::Task<ScanOutcome> scan_with_retries(ScanSend send, RetrySleeperPtr sleeper, std::string resource,
                                                     ddb::ScanRequest request,
                                                     platform::async::CancellationToken token) {
  std::uint32_t attempt = 0;
  for (;;) {
    if (token.is_cancelled()) co_return ScanOutcome(std::unexpected(ScanStopped{}));
    // `request` is not moved, as a retry has to send the same start key and segment again.
    auto sending = send(request);
    auto reply = co_await std::move(sending);
    if (reply) co_return ScanOutcome(std::move(*reply));
    const aws_tracing::AwsError error = sd::source_aws_error("Scan", resource, reply.error());
    // `attempt` counts the retries so far, so the limit covers all sends: with a limit of 3, the
    // sends at attempt 0, 1 and 2 go out and the third failure is final.
    if (!sd::is_scan_throttling(error.aws_error_code) || attempt + 1 >= kMaxScanAttempts) {
      co_return ScanOutcome(std::unexpected(ScanStopped{source_error(error)}));
    }
    // Raised before the wait, so the first backoff already doubles the base: it lasts between one
    // and two times kBackoffBase, unless the cap is lower.
    ++attempt;
    auto waiting = backoff(sleeper, token, attempt);
    if (co_await std::move(waiting) == BackoffOutcome::cancelled) {
      co_return ScanOutcome(std::unexpected(ScanStopped{}));
    }
  }
}

ImportError dynamo_source_error(std::string_view operation, std::string_view resource,
                                const platform::aws::CallFailure& failure) {
  return source_error(sd::source_aws_error(operation, resource, failure));
}

// Takes what follows ":table/" up to the next slash, so an ARN ending in
// ":table/Orders/index/ByDate" gives "Orders". Text without the marker is taken to be a plain
// table name and comes back whole.
std::string table_name_from_arn(std::string_view text) {
  constexpr std::string_view marker = ":table/";
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return std::string(text);
  std::string_view rest = text.substr(at + marker.size());
  rest = rest.substr(0, rest.find(marker));
  return std::string(rest.substr(0, rest.find('/')));
}

std::string table_source_description(std::string_view table_arn) {
  return fmt::format("Source table {} ({})", table_name_from_arn(table_arn), table_arn);
}

// The state lives on the heap so that its address stays the same when the stream object is moved;
// `next_of` works on that address.
TablePageStream::TablePageStream(scan::SegmentPages<ScanStopped> pages, DestinationKeySchema schema,
                                 platform::async::CancellationToken token)
    : state_(std::make_unique<State>(State{std::move(pages), std::move(schema), std::move(token), 0})) {}

// The stream must outlive the returned task, which holds only a pointer to the state. Calls must
// not overlap, since they advance the same pages and the same item index.
platform::async::Task<std::optional<PageOutcome>> TablePageStream::next() { return next_of(state_.get()); }

// An empty result means the end of the table or cancellation, an error means the scan failed, and
// otherwise a page is returned. The token is raced against the read so that a slow Scan does not
// delay the stop.
platform::async::Task<std::optional<PageOutcome>> TablePageStream::next_of(State* state) {
  using Result = std::optional<PageOutcome>;
  for (;;) {
    if (state->token.is_cancelled()) co_return Result();
    auto reading = state->pages.next();
    auto race = platform::async::select(state->token.cancelled(), std::move(reading));
    auto raced = co_await std::move(race);
    if (raced.index() == 0) co_return Result();
    auto& element = std::get<1>(raced);
    if (!element) co_return Result();
    if (!*element) {
      // A segment that was cancelled has simply ended.
      if (element->error().cancelled()) continue;
      co_return Result(PageOutcome(std::unexpected(std::move(*element->error().failure))));
    }
    // Every item is converted first: one that cannot be fails the page.
    std::vector<platform::json::Object> typed;
    // Conversion is a pass of its own so that a failing item returns before `next_index` moves or
    // a key is normalized.
    typed.reserve((*element)->size());
    for (const ddb::AttributeMap& item : **element) {
      auto converted = dynamodb::attr_map_to_typed_json(item);
      if (!converted) co_return Result(PageOutcome(std::unexpected(sd::item_unreadable(converted.error().message))));
      typed.push_back(std::move(*converted));
    }
    SourcePage page;
    page.items.reserve(typed.size());
    std::vector<ImportPreflightIssue> findings;
    for (platform::json::Object& item : typed) {
      ImportSourcePosition position;
      // The index runs on over all pages in the order they arrive, and invalid items use one up as
      // well: in a first page of three items with a bad second one, the kept items have positions
      // 0 and 2.
      position.item_index = state->next_index++;
      // One vector serves all items, so it must be emptied each time, or one bad item would make
      // all later ones invalid.
      findings.clear();
      normalize_one_key(item, state->schema.partition_key, KeyRole::partition, position, findings);
      if (state->schema.sort_key) {
        normalize_one_key(item, *state->schema.sort_key, KeyRole::sort, position, findings);
      }
      // The findings themselves are not passed on; the stream reports only how many items were
      // invalid.
      if (!findings.empty()) {
        ++page.invalid_items;
        continue;
      }
      page.items.push_back(NormalizedImportItem{position, std::move(item)});
    }
    // A page whose items were all invalid is still returned, with no items, so that its count
    // reaches the totals.
    co_return Result(PageOutcome(std::move(page)));
  }
}

// `client` is copied and not moved because it is used twice and the order in which arguments are
// evaluated is unspecified.
DynamoTableImportSource::DynamoTableImportSource(dynamodb::DynamoClient client, std::string table_arn)
    : DynamoTableImportSource(client, std::move(table_arn), scan_send(client), std::make_shared<TimerSleeper>()) {}

// A null client is accepted, and the ARN then serves as the table name in requests. Scans go
// through `send`, but `preflight` calls the client directly and needs a real one. The table name
// is worked out from the members, since the parameters have been moved from by then.
DynamoTableImportSource::DynamoTableImportSource(dynamodb::DynamoClient client, std::string table_arn, ScanSend send,
                                                 RetrySleeperPtr sleeper)
    : client_(std::move(client)),
      table_arn_(std::move(table_arn)),
      request_table_(client_ ? dynamodb::table_for_endpoint(table_arn_, client_->config().endpoint_url) : table_arn_),
      send_(std::move(send)),
      sleeper_(std::move(sleeper)) {}

TablePageStream DynamoTableImportSource::stream(DestinationKeySchema schema,
                                                platform::async::CancellationToken token) const {
  // The closure copies all it needs and not `this`, so the stream may outlive the source. The
  // token is copied here before the return statement moves it into the stream.
  scan::PageFetch<ScanStopped> fetch = [send = send_, sleeper = sleeper_, arn = table_arn_, named = request_table_,
                                        token](std::int32_t segment, std::optional<ddb::AttributeMap> start) {
    return sd::fetch_table_page(send, sleeper, arn, named, token, segment, std::move(start));
  };
  // The segment count must match the `total_segments` sent with each request; otherwise parts of
  // the table would be missed or requests refused.
  return TablePageStream(scan::segment_pages(std::move(fetch), kTableSourceSegments,
                                             static_cast<std::size_t>(kTableSourceSegments)),
                         std::move(schema), std::move(token));
}

// Collects the complete table in memory with one sequential Scan, not split into segments. It
// calls `send_` without `scan_with_retries`, so a throttling failure that gets here ends the read.
platform::async::Task<std::expected<std::vector<ddb::AttributeMap>, ImportError>> DynamoTableImportSource::scan_items()
    const {
  using Result = std::expected<std::vector<ddb::AttributeMap>, ImportError>;
  std::vector<ddb::AttributeMap> items;
  std::optional<ddb::AttributeMap> start;
  for (;;) {
    ddb::ScanRequest request;
    request.table_name = request_table_;
    request.exclusive_start_key = std::move(start);
    auto sending = send_(std::move(request));
    auto reply = co_await std::move(sending);
    if (!reply) {
      co_return Result(std::unexpected(
          source_read_error(fmt::format("Source table could not be scanned: {}", reply.error().display_text()))));
    }
    // A page may hold no items and still have a key to continue from, so the end is judged by the
    // key alone.
    if (reply->items) {
      for (auto& item : *reply->items) items.push_back(std::move(item));
    }
    start = std::move(reply->last_evaluated_key);
    // An empty key map ends the scan just like an absent one.
    if (!start || start->empty()) break;
  }
  co_return Result(std::move(items));
}

// All or nothing: one item that cannot be converted fails the whole read. Positions are numbered
// in scan order from 0, and key problems are left to `validate_entries`.
platform::async::Task<ReadOutcome> DynamoTableImportSource::read(DestinationKeySchema schema) const {
  auto scanning = scan_items();
  auto items = co_await std::move(scanning);
  if (!items) co_return ReadOutcome(std::unexpected(std::move(items.error())));
  std::vector<ParsedEntry> entries;
  entries.reserve(items->size());
  for (const ddb::AttributeMap& item : *items) {
    auto converted = dynamodb::attr_map_to_typed_json(item);
    if (!converted) co_return ReadOutcome(std::unexpected(sd::item_unreadable(converted.error().message)));
    ImportSourcePosition position;
    position.item_index = entries.size();
    entries.push_back(ParsedEntry{position, std::move(*converted)});
  }
  // Frees the raw items before validation, so that they do not stay in memory beside their
  // converted copies.
  items->clear();
  co_return ReadOutcome(validate_entries(std::move(entries), ImportSourceKind::dynamo_table, source_description(),
                                         schema, {}));
}

// Answers without reading the whole table: one DescribeTable for the keys and the count, then one
// limited Scan for the preview. This replaces the default preflight, which would load every item.
platform::async::Task<PreflightOutcome> DynamoTableImportSource::preflight(DestinationKeySchema schema) const {
  ddb::DescribeTableRequest describe;
  describe.table_name = request_table_;
  auto describing = client_->describe_table(std::move(describe));
  auto described = co_await std::move(describing);
  if (!described) {
    co_return PreflightOutcome(std::unexpected(dynamo_source_error("DescribeTable", table_arn_, described.error())));
  }
  if (!described->table) {
    co_return PreflightOutcome(std::unexpected(source_read_error("Source table description was missing.")));
  }
  // The source's own key schema labels the preview and is compared with the destination's in the
  // key mapping, as the two tables may use different key names.
  auto source_keys = DestinationKeySchema::from_table_description(*described->table, "Source");
  if (!source_keys) co_return PreflightOutcome(std::unexpected(source_read_error(std::move(source_keys.error()))));

  ddb::ScanRequest sample;
  sample.table_name = request_table_;
  sample.limit = kTableSourceSampleItems;
  // The sample read cannot be cancelled: its token never fires.
  auto scanning = scan_with_retries(send_, sleeper_, table_arn_, std::move(sample), {});
  auto scanned = co_await std::move(scanning);
  if (!scanned) {
    // The failure is optional in ScanStopped, so a general message stands in when none is given.
    ImportError failure = scanned.error().failure.value_or(source_read_error("Source table could not be scanned."));
    co_return PreflightOutcome(std::unexpected(std::move(failure)));
  }

  ImportPreflightResult result;
  if (scanned->items) {
    // Holds the preview to the sample size even if a reply brings more items than the request's
    // limit.
    const std::size_t shown = std::min<std::size_t>(scanned->items->size(), kTableSourceSampleItems);
    for (std::size_t i = 0; i < shown; ++i) {
      auto converted = dynamodb::attr_map_to_typed_json((*scanned->items)[i]);
      if (!converted) co_return PreflightOutcome(std::unexpected(sd::item_unreadable(converted.error().message)));
      ImportSourcePosition position;
      position.item_index = i;
      result.sample_items.push_back(build_preview_item(*converted, position, *source_keys));
    }
  }
  // This does not depend on the sample's keys: items that do not fit the destination schema are
  // found and counted when the table is streamed.
  result.can_import = true;
  result.source_kind = ImportSourceKind::dynamo_table;
  result.source_description = source_description();
  // Stays empty when the table reports no count or a count of 0.
  result.estimated_total_items = item_count_estimate(*described->table);
  result.key_mapping = key_mapping(*source_keys, schema);
  result.destination_keys = schema.to_payload();
  co_return PreflightOutcome(std::move(result));
}

}  // namespace corvabel::import
