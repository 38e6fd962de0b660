#pragma once

// Where a table import reads its items from: JSON typed in the editor, a
// local JSON or CSV file, or one S3 object. Each source is read whole into
// memory and validated against the destination's key schema on every call;
// the sources keep nothing between calls.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <corvabel/aws_tracing/aws_error.hpp>
#include <corvabel/import/preflight.hpp>
#include <corvabel/protocol/imports.hpp>
#include <platform/async/task.hpp>
#include <platform/aws/call_failure.hpp>
#include <platform/aws/error_metadata.hpp>
#include <platform/aws/s3/s3_client.hpp>

namespace corvabel::import {

using protocol::imports::ImportFormat;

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

// The description's item count when it is above 0.
[[nodiscard]] std::optional<std::uint64_t> item_count_estimate(
    const platform::aws::dynamodb::TableDescription& description);

}  // namespace corvabel::import
