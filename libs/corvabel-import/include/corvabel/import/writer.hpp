#pragma once

// Writes the items of a table import into the destination table, one chunk at
// a time: "overwrite" with BatchWriteItem calls (never two writes of one key
// in one call), "skip-existing" with one conditional PutItem per item.
// Throttled calls and unprocessed items are repeated with the import's
// back-off; the first failure cancels the run's token so the whole run stops.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <corvabel/dynamodb/query.hpp>
#include <corvabel/import/preflight.hpp>
#include <corvabel/import/retry.hpp>
#include <corvabel/protocol/imports.hpp>
#include <platform/async/cancellation_token.hpp>
#include <platform/async/semaphore.hpp>
#include <platform/async/task.hpp>
#include <platform/aws/dynamodb/attribute_value.hpp>
#include <platform/aws/dynamodb/types.hpp>
#include <platform/json/value.hpp>

namespace corvabel::import {

using protocol::imports::ImportConflictMode;
using platform::aws::dynamodb::AttributeMap;
using platform::aws::dynamodb::AttributeValue;

// Calls of one batch, throttled or without progress, before it fails.
inline constexpr std::uint32_t kMaxWriteAttempts = 10;
// PutItem calls of one writer in flight at once.
inline constexpr std::size_t kMaxPutsInFlight = 64;

struct WriteChunkResult {
  std::optional<ImportError> error;  // the chunk's first failure, code "write-failed"
  std::uint64_t written = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  friend bool operator==(const WriteChunkResult&, const WriteChunkResult&) = default;
};

// One failed call; its text is the message alone.
struct WriteApiError {
  std::string message;
  bool throttled = false;
};

struct BatchWriteRequest {
  std::string table;
  std::vector<AttributeMap> items;
};

struct BatchWriteResponse {
  std::vector<AttributeMap> unprocessed;
};

struct PutItemRequest {
  std::string table;
  AttributeMap item;
  std::optional<std::string> condition_expression;
  std::optional<platform::aws::dynamodb::NameMap> expression_attribute_names;
};

// The two calls the writer makes.
class DynamoWriteApi {
 public:
  virtual ~DynamoWriteApi() = default;
  // True when written, false when the condition failed.
  [[nodiscard]] virtual platform::async::Task<std::expected<bool, WriteApiError>> put_item(
      PutItemRequest request) const = 0;
  [[nodiscard]] virtual platform::async::Task<std::expected<BatchWriteResponse, WriteApiError>> batch_write_item(
      BatchWriteRequest request) const = 0;
};

// DynamoWriteApi over the DynamoDB client.
class AwsDynamoWriteApi final : public DynamoWriteApi {
 public:
  explicit AwsDynamoWriteApi(dynamodb::DynamoClient client) : client_(std::move(client)) {}
  [[nodiscard]] platform::async::Task<std::expected<bool, WriteApiError>> put_item(
      PutItemRequest request) const override;
  [[nodiscard]] platform::async::Task<std::expected<BatchWriteResponse, WriteApiError>> batch_write_item(
      BatchWriteRequest request) const override;

 private:
  dynamodb::DynamoClient client_;
};

// What the run writes through.
class ImportDestinationWriter {
 public:
  virtual ~ImportDestinationWriter() = default;
  // Never fails as a whole: every failure is in the result, and a result with
  // an error has cancelled `token`. Items never attempted count nowhere.
  [[nodiscard]] virtual platform::async::Task<WriteChunkResult> write_chunk(
      std::vector<NormalizedImportItem> chunk, ImportConflictMode mode,
      platform::async::CancellationToken token) const = 0;
};

class DynamoDbImportWriter final : public ImportDestinationWriter {
 public:
  DynamoDbImportWriter(dynamodb::DynamoClient client, std::string table_name, DestinationKeySchema schema);
  // Over any write interface and sleeper (tests).
  DynamoDbImportWriter(std::shared_ptr<const DynamoWriteApi> api, RetrySleeperPtr sleeper, std::string table_name,
                       DestinationKeySchema schema);

  [[nodiscard]] platform::async::Task<WriteChunkResult> write_chunk(
      std::vector<NormalizedImportItem> chunk, ImportConflictMode mode,
      platform::async::CancellationToken token) const override;

 private:
  struct Shared {
    std::string table_name;
    DestinationKeySchema schema;
    std::shared_ptr<const DynamoWriteApi> api;
    RetrySleeperPtr sleeper;
    platform::async::Semaphore puts{kMaxPutsInFlight};
  };
  std::shared_ptr<Shared> shared_;

  // The steps, each taking what it needs so no frame refers to another.
  static platform::async::Task<WriteChunkResult> write_overwrite_batch(std::shared_ptr<Shared> shared,
                                                                       std::vector<NormalizedImportItem> chunk,
                                                                       platform::async::CancellationToken token);
  static platform::async::Task<WriteChunkResult> write_batch_part(std::shared_ptr<Shared> shared,
                                                                  std::vector<AttributeMap> batch,
                                                                  platform::async::CancellationToken token);
  static platform::async::Task<WriteChunkResult> write_skip_existing_conditionally(
      std::shared_ptr<Shared> shared, std::vector<NormalizedImportItem> chunk,
      platform::async::CancellationToken token);
};

struct SkipExistingCondition {
  std::string expression;
  platform::aws::dynamodb::NameMap names;
};

// The end of one item in skip-existing mode.
struct PutWritten {};
struct PutSkipped {};
struct PutCancelled {};
using PutOutcome = std::variant<PutWritten, PutSkipped, PutCancelled, ImportError>;

// One item of a chunk in skip-existing mode.
struct PutItemTarget {
  std::string table;
  std::shared_ptr<const std::vector<NormalizedImportItem>> chunk;
  std::size_t index = 0;
  SkipExistingCondition condition;
};

// One item under its condition, throttling retried: a permit of `permits`
// (which must outlive the task) is held from before its conversion to its
// outcome. A failure cancels `token` before the permit goes back.
[[nodiscard]] platform::async::Task<PutOutcome> put_with_retries(std::shared_ptr<const DynamoWriteApi> api,
                                                                 RetrySleeperPtr sleeper,
                                                                 const platform::async::Semaphore& permits,
                                                                 PutItemTarget target,
                                                                 platform::async::CancellationToken token);

// Every attribute through `marshall`, in the object's order; the first that
// fails is "Failed to marshal import item attribute '{}': {}".
[[nodiscard]] std::expected<AttributeMap, ImportError> item_to_dynamo_map(const platform::json::Object& item);

// A key attribute's value as keys compare: S by text, N by canonical decimal
// text, B by bytes; S "1" and N "1" differ.
struct KeyValue {
  enum class Kind : std::uint8_t { s, n, b };
  Kind kind = Kind::s;
  std::string content;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
  friend auto operator<=>(const KeyValue&, const KeyValue&) = default;
  // None for any type but S, N and B.
  [[nodiscard]] static std::optional<KeyValue> of(const AttributeValue& value);
};

// Cuts the items into batches, in order, so that no batch holds one key
// twice; an item whose key cannot be made never causes a cut.
[[nodiscard]] std::vector<std::vector<AttributeMap>> split_at_repeated_keys(std::vector<AttributeMap> items,
                                                                           const DestinationKeySchema& schema);

// "attribute_not_exists(#pk)" (" AND attribute_not_exists(#sk)").
[[nodiscard]] SkipExistingCondition skip_existing_condition(const DestinationKeySchema& schema);

// The put items of the response's entry for `table` (or for the table name
// after ":table/" of an ARN); another table in it is an error.
[[nodiscard]] std::expected<std::vector<AttributeMap>, std::string> unprocessed_puts(
    std::optional<std::map<std::string, std::vector<platform::aws::dynamodb::WriteRequest>>> unprocessed,
    const std::string& table);

}  // namespace corvabel::import
