#pragma once

// Where a table import reads its items from: JSON typed in the editor, a
// local JSON or CSV file, one S3 object, or another DynamoDB table. The file
// sources are read whole into memory and validated against the destination's
// key schema on every call, so they are refused beyond kMaxSourceBytes; a
// table is streamed page by page into a job. The sources keep nothing
// between calls.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <corvabel/aws_tracing/aws_error.hpp>
#include <corvabel/dynamodb/query.hpp>
#include <corvabel/import/preflight.hpp>
#include <corvabel/import/retry.hpp>
#include <corvabel/import/runner.hpp>
#include <corvabel/import/scan.hpp>
#include <corvabel/protocol/imports.hpp>
#include <platform/async/cancellation_token.hpp>
#include <platform/async/task.hpp>
#include <platform/aws/call_failure.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>
#include <platform/aws/dynamodb/operations.hpp>
#include <platform/aws/error_metadata.hpp>
#include <platform/aws/s3/s3_client.hpp>

namespace corvabel::import {

using protocol::imports::ImportFormat;

// The most a file or an S3 object source may hold. Such a source is parsed
// and checked whole in memory, and its items are held until the job has
// written them: a larger one (an endless body, a device) is refused once
// this much is read instead of filling memory. Request documents import
// larger sources as a stream.
inline constexpr std::uint64_t kMaxSourceBytes = 64u << 20;

// "Import file is larger than 64 MiB, the most a table import reads. …"
[[nodiscard]] ImportError file_too_large_error();
// The same for the object at `location` ("s3://bucket/key").
[[nodiscard]] ImportError object_too_large_error(std::string_view location);

using ReadOutcome = std::expected<ValidatedImport, ImportError>;
using PreflightOutcome = std::expected<ImportPreflightResult, ImportError>;

// One source of a table import. The tasks of `read` and `preflight` refer to
// the adapter: keep it alive until they end.
class ImportSourceAdapter {
 public:
  virtual ~ImportSourceAdapter() = default;

  [[nodiscard]] virtual ImportSourceKind source_kind() const = 0;
  [[nodiscard]] virtual std::string source_description() const = 0;
  // Reads the whole source and validates it against `schema`.
  [[nodiscard]] virtual platform::async::Task<ReadOutcome> read(DestinationKeySchema schema) const = 0;
  // `read`, keeping the result and dropping the items.
  [[nodiscard]] virtual platform::async::Task<PreflightOutcome> preflight(DestinationKeySchema schema) const;
};

using ImportSourceAdapterPtr = std::shared_ptr<const ImportSourceAdapter>;

// "Editor JSON"
class EditorJsonImportSource final : public ImportSourceAdapter {
 public:
  explicit EditorJsonImportSource(std::string json) : json_(std::make_shared<const std::string>(std::move(json))) {}
  [[nodiscard]] ImportSourceKind source_kind() const override { return ImportSourceKind::editor; }
  [[nodiscard]] std::string source_description() const override { return "Editor JSON"; }
  [[nodiscard]] platform::async::Task<ReadOutcome> read(DestinationKeySchema schema) const override;

 private:
  // Shared with the validation on the blocking pool, which may outlive an
  // abandoned read.
  std::shared_ptr<const std::string> json_;
};

// A local file, read on the blocking pool; described by its file name.
class FileImportSource final : public ImportSourceAdapter {
 public:
  FileImportSource(std::string path, ImportFormat format) : path_(std::move(path)), format_(format) {}
  [[nodiscard]] ImportSourceKind source_kind() const override { return ImportSourceKind::file; }
  // The last component of the path, or "Local file" when it has none.
  [[nodiscard]] std::string source_description() const override;
  [[nodiscard]] platform::async::Task<ReadOutcome> read(DestinationKeySchema schema) const override;

 private:
  std::string path_;
  ImportFormat format_;
};

// One S3 object named by its ARN; described by the ARN.
class S3ImportSource final : public ImportSourceAdapter {
 public:
  S3ImportSource(std::shared_ptr<const platform::aws::s3::S3Client> client, std::string object_arn, ImportFormat format)
      : client_(std::move(client)), object_arn_(std::move(object_arn)), format_(format) {}
  [[nodiscard]] ImportSourceKind source_kind() const override { return ImportSourceKind::s3; }
  [[nodiscard]] std::string source_description() const override { return object_arn_; }
  [[nodiscard]] platform::async::Task<ReadOutcome> read(DestinationKeySchema schema) const override;
  // The object's bytes, or the failure as an ImportError.
  [[nodiscard]] platform::async::Task<std::expected<std::string, ImportError>> read_object_bytes() const;

 private:
  std::shared_ptr<const platform::aws::s3::S3Client> client_;
  std::string object_arn_;
  ImportFormat format_;
};

struct S3ObjectLocation {
  std::string bucket;
  std::string key;
  friend bool operator==(const S3ObjectLocation&, const S3ObjectLocation&) = default;
};

// "arn:aws:s3:::bucket/key" (further "/" stay in the key).
[[nodiscard]] std::expected<S3ObjectLocation, ImportError> parse_s3_object_arn(std::string_view arn);

// " (request id: …, extended request id: …)" with the ids the error carries;
// empty when it carries neither.
[[nodiscard]] std::string s3_request_id_suffix(const platform::aws::ErrorMetadata& metadata);

// A failed GetObject of the object at `location` ("s3://bucket/key") as the
// user reads it.
[[nodiscard]] ImportError get_object_error(const platform::aws::CallFailure& failure, const S3ObjectLocation& object);

// An AWS failure of a source: credential failures are "source-auth-failed".
[[nodiscard]] ImportError source_error(const aws_tracing::AwsError& error);

// A read failure by its text: "source-auth-failed" when it mentions
// credentials, expiry, auth or access denial.
[[nodiscard]] ImportError source_read_error(std::string message);

// ---- Another DynamoDB table --------------------------------------------------

// Segments of a table source's parallel scan, all read at once.
inline constexpr std::int32_t kTableSourceSegments = 8;
// Items the preflight reads and shows of a source table.
inline constexpr std::int32_t kTableSourceSampleItems = 5;
// Sends of one Scan page at most (the first and nine throttling retries).
inline constexpr std::uint32_t kMaxScanAttempts = 10;

// Why reading one page stopped without a page: the token was cancelled (no
// failure), or the read failed.
struct ScanStopped {
  std::optional<ImportError> failure;
  [[nodiscard]] bool cancelled() const { return !failure; }
};

using ScanOutcome = std::expected<platform::aws::dynamodb::ScanResponse, ScanStopped>;
// Sends one Scan request once.
using ScanSend = std::function<platform::async::Task<platform::aws::dynamodb::Outcome<platform::aws::dynamodb::ScanResponse>>(
    platform::aws::dynamodb::ScanRequest)>;

// The client's Scan as a ScanSend.
[[nodiscard]] ScanSend scan_send(dynamodb::DynamoClient client);

// One Scan page: throttling failures ("ProvisionedThroughputExceededException",
// "ThrottlingException", "RequestLimitExceeded") are sent again after the
// import's back-off, at most 10 sends in all; the token is looked at before
// each send and ends a back-off wait. `resource` names the table in errors.
[[nodiscard]] platform::async::Task<ScanOutcome> scan_with_retries(ScanSend send, RetrySleeperPtr sleeper,
                                                                   std::string resource,
                                                                   platform::aws::dynamodb::ScanRequest request,
                                                                   platform::async::CancellationToken token);

// A failed DynamoDB call on the source table (`operation` such as
// "DescribeTable", `resource` the table ARN) as a source error.
[[nodiscard]] ImportError dynamo_source_error(std::string_view operation, std::string_view resource,
                                              const platform::aws::CallFailure& failure);

// The table name inside a table (or stream) ARN; the whole text when it
// holds no ":table/".
[[nodiscard]] std::string table_name_from_arn(std::string_view text);

// "Source table {name} ({arn})".
[[nodiscard]] std::string table_source_description(std::string_view table_arn);

// The pages of a source table, validated against the destination's keys as
// they arrive: an item without a valid destination key is dropped and
// counted. Ends when every segment has ended or the token is cancelled (from
// then on nothing more is handed out). A segment that fails hands out its
// error once; the others go on.
class TablePageStream {
 public:
  TablePageStream(scan::SegmentPages<ScanStopped> pages, DestinationKeySchema schema,
                  platform::async::CancellationToken token);
  // The task refers to this object: keep it alive until the task ends.
  [[nodiscard]] platform::async::Task<std::optional<PageOutcome>> next();

 private:
  struct State {
    scan::SegmentPages<ScanStopped> pages;
    DestinationKeySchema schema;
    platform::async::CancellationToken token;
    std::uint64_t next_index = 0;  // over all pages and segments
  };
  static platform::async::Task<std::optional<PageOutcome>> next_of(State* state);
  std::unique_ptr<State> state_;
};

// Another DynamoDB table, addressed by its ARN (sent as the table name of
// every request; only the name to a local endpoint, see
// `table_for_endpoint`) through a client of the caller's making.
class DynamoTableImportSource final : public ImportSourceAdapter {
 public:
  DynamoTableImportSource(dynamodb::DynamoClient client, std::string table_arn);
  // Over any Scan sender and sleeper (tests).
  DynamoTableImportSource(dynamodb::DynamoClient client, std::string table_arn, ScanSend send,
                          RetrySleeperPtr sleeper);

  [[nodiscard]] ImportSourceKind source_kind() const override { return ImportSourceKind::dynamo_table; }
  [[nodiscard]] std::string source_description() const override { return table_source_description(table_arn_); }
  // The whole table, one page after another, validated at the end.
  [[nodiscard]] platform::async::Task<ReadOutcome> read(DestinationKeySchema schema) const override;
  // The description, the key mapping and five items; never the whole table.
  [[nodiscard]] platform::async::Task<PreflightOutcome> preflight(DestinationKeySchema schema) const override;
  // Eight segments read at once; see TablePageStream.
  [[nodiscard]] TablePageStream stream(DestinationKeySchema schema, platform::async::CancellationToken token) const;
  // Every item of the table, page after page, without retries.
  [[nodiscard]] platform::async::Task<std::expected<std::vector<platform::aws::dynamodb::AttributeMap>, ImportError>>
  scan_items() const;

  [[nodiscard]] const std::string& table_arn() const { return table_arn_; }

 private:
  dynamodb::DynamoClient client_;
  std::string table_arn_;
  // What the requests name the table by.
  std::string request_table_;
  ScanSend send_;
  RetrySleeperPtr sleeper_;
};

// The description's item count when it is above 0.
[[nodiscard]] std::optional<std::uint64_t> item_count_estimate(
    const platform::aws::dynamodb::TableDescription& description);

}  // namespace corvabel::import
