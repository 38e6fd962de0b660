#include "corvabel/import/sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <platform/async/run_blocking.hpp>
#include <platform/base/utf.hpp>

namespace corvabel::import {

namespace {
namespace sources_detail {

using protocol::imports::ImportPreflightIssueCode;

// The operating system's text of an error number, as "… (os error N)".
std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// The whole file, or the operating system's error text.
std::expected<std::string, std::string> read_file_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(os_error_text(EISDIR));
  std::string out;
  if (info.st_size > 0) out.reserve(static_cast<std::size_t>(info.st_size));
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// The decoder's words for the first bad sequence, or none when all is UTF-8.
std::optional<std::string> utf8_error(std::string_view bytes) {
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

// Validation of bytes by format, as a file or an S3 object is read.
ReadOutcome validate_bytes(const std::string& bytes, ImportFormat format, ImportSourceKind kind,
                           const std::string& description, const DestinationKeySchema& schema,
                           std::string_view utf8_message) {
  if (format == ImportFormat::csv) return validate_csv_bytes(bytes, kind, description, schema);
  if (auto bad = utf8_error(bytes)) {
    return std::unexpected(
        ImportError{fmt::format(fmt::runtime(utf8_message), *bad), ImportPreflightIssueCode::malformed_json});
  }
  return validate_json_str(bytes, kind, description, schema);
}

bool contains_folded(std::string_view haystack_lower, std::string_view needle) {
  return haystack_lower.find(needle) != std::string_view::npos;
}

}  // namespace sources_detail
}  // namespace

namespace sd = sources_detail;
using protocol::imports::ImportPreflightIssueCode;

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
      return std::unexpected(ImportError{fmt::format("Import file could not be read: {}", bytes.error()),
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
  auto location = parse_s3_object_arn(object_arn_);
  if (!location) {
    Result failed = std::unexpected(std::move(location.error()));
    co_return failed;
  }
  auto getting = client_->get_object({location->bucket, location->key});
  auto got = co_await std::move(getting);
  if (!got) {
    Result failed = std::unexpected(get_object_error(got.error(), *location));
    co_return failed;
  }
  Result ok = std::move(got->body);
  co_return ok;
}

platform::async::Task<ReadOutcome> S3ImportSource::read(DestinationKeySchema schema) const {
  auto downloading = read_object_bytes();
  auto bytes = co_await std::move(downloading);
  if (!bytes) {
    ReadOutcome failed = std::unexpected(std::move(bytes.error()));
    co_return failed;
  }
  auto validating = platform::async::run_blocking(
      [bytes = std::move(*bytes), format = format_, description = object_arn_, schema = std::move(schema)]() {
        return sd::validate_bytes(bytes, format, ImportSourceKind::s3, description, schema,
                                  "S3 JSON object is not valid UTF-8: {}");
      });
  ReadOutcome result = co_await std::move(validating);
  co_return result;
}

std::expected<S3ObjectLocation, ImportError> parse_s3_object_arn(std::string_view arn) {
  constexpr std::string_view prefix = "arn:aws:s3:::";
  if (!arn.starts_with(prefix)) {
    return std::unexpected(ImportError{"S3 source must be an object ARN such as arn:aws:s3:::bucket/key.",
                                       ImportPreflightIssueCode::invalid_s3_arn});
  }
  const std::string_view rest = arn.substr(prefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
    return std::unexpected(ImportError{"S3 object ARN must include both bucket and object key.",
                                       ImportPreflightIssueCode::invalid_s3_arn});
  }
  return S3ObjectLocation{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

std::string s3_request_id_suffix(const platform::aws::ErrorMetadata& metadata) {
  std::string parts;
  if (const std::string* id = metadata.extra("aws_request_id")) parts = "request id: " + *id;
  if (const std::string* id = metadata.extra("s3_extended_request_id")) {
    if (!parts.empty()) parts += ", ";
    parts += "extended request id: " + *id;
  }
  return parts.empty() ? std::string() : " (" + parts + ")";
}

ImportError get_object_error(const platform::aws::CallFailure& failure, const S3ObjectLocation& object) {
  using platform::aws::FailureCase;
  const std::string location = fmt::format("s3://{}/{}", object.bucket, object.key);
  auto unreadable = [](std::string message) {
    return ImportError{std::move(message), ImportPreflightIssueCode::source_unreadable};
  };
  auto auth = [](std::string message) {
    return ImportError{std::move(message), ImportPreflightIssueCode::source_auth_failed};
  };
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
  const std::string suffix = s3_request_id_suffix(*error);
  const std::string code = error->code.value_or("");
  if (error->code) {
    if (code == "NoSuchKey") return unreadable(fmt::format("S3 object not found: {}. Check the object key.", location));
    if (code == "NoSuchBucket")
      return unreadable(fmt::format("S3 bucket not found: {}. Check the bucket name and region.", object.bucket));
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
    if (code == "PermanentRedirect")
      return unreadable(
          fmt::format("S3 bucket is in a different region than the selected S3 source region for {}. "
                      "Choose the bucket region and retry{}.",
                      location, suffix));
    if (code == "InvalidObjectState")
      return unreadable(fmt::format("S3 object is archived and cannot be read until restored: {}.", location));
  }
  switch (platform::aws::s3::get_object_error_kind(failure)) {
    case platform::aws::s3::GetObjectErrorKind::no_such_key:
      return unreadable(fmt::format("S3 object not found: {}. Check the object key.", location));
    case platform::aws::s3::GetObjectErrorKind::invalid_object_state:
      return unreadable(fmt::format("S3 object is archived and cannot be read until restored: {}.", location));
    case platform::aws::s3::GetObjectErrorKind::unhandled:
      break;
  }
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

std::optional<std::uint64_t> item_count_estimate(const platform::aws::dynamodb::TableDescription& description) {
  if (description.item_count && *description.item_count > 0) return static_cast<std::uint64_t>(*description.item_count);
  return std::nullopt;
}

}  // namespace corvabel::import
