#pragma once

// The writing half of a request-document import: the spooled items go into
// the destination in chunks, up to `concurrency` chunk writes at a time,
// either as BatchWriteItem calls ("overwrite", unprocessed items sent again)
// or as one conditional PutItem per item ("skip-existing", an existing key
// counts as skipped). Throttling is retried with back-off; 10 attempts in a
// row without progress give up. Every item handled counts as imported,
// skipped, failed or unknown (the write may have taken effect); a cancel or
// a deadline stops the run, and a write already sent gets 100 ms to answer
// before its items count as unknown.
//
//   auto written = co_await write_items(client, table_arn, schema, items, total, options, control);
//   if (!written) ... written.error().summary holds what was done

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <corvabel/aws_tracing/aws_error.hpp>
#include <corvabel/aws_tracing/error_context.hpp>
#include <corvabel/core/wexl/control/run_control.hpp>
#include <platform/async/notify.hpp>
#include <platform/async/semaphore.hpp>
#include <platform/async/task.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>

#include "corvabel/import/preflight.hpp"
#include "corvabel/import/wexl.hpp"

namespace corvabel::import::wexl::writer {

namespace ddb = platform::aws::dynamodb;
using core::wexl::control::Termination;
using core::wexl::control::TimePoint;

// Consecutive batch calls without progress (or throttled), and calls per put.
inline constexpr std::uint32_t kWriteAttempts = 10;
// After a stop, how long a write already sent may still answer.
inline constexpr std::chrono::milliseconds kWriteGrace{100};
// At most this often the processed count goes to the operation control.
inline constexpr std::chrono::milliseconds kProgressInterval{250};
inline constexpr std::chrono::milliseconds kWriteBackoffBase{50};
inline constexpr std::size_t kMaxPutPermits = 64;

struct WriteSummary {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  // Items of the prepared import; set once, never summed from chunks.
  std::uint64_t total = 0;
  // Items whose write may or may not have taken effect.
  std::uint64_t unknown = 0;

  void add(const WriteSummary& part) {
    imported += part.imported;
    skipped += part.skipped;
    failed += part.failed;
    unknown += part.unknown;
  }
  [[nodiscard]] std::uint64_t processed() const { return imported + skipped + failed + unknown; }
  friend bool operator==(const WriteSummary&, const WriteSummary&) = default;
};

// The failure of one WriteApi call.
struct ApiFailure {
  std::string message;
  std::optional<aws_tracing::AwsError> aws_error;
  // Concerns the items sent: continueOnItemError may pass over it.
  bool item_error = false;
  // The write may have been applied although the call failed.
  bool outcome_unknown = false;
  // Retried with back-off.
  bool throttled = false;

  // Throttling codes are item errors and throttled; "ValidationException" and
  // "ItemCollectionSizeLimitExceededException" item errors; a time-out,
  // dispatch, response or unknown failure, or HTTP status 500 or more, leaves
  // the outcome unknown.
  [[nodiscard]] static ApiFailure from_aws(aws_tracing::AwsError error);
};

// The failure of a writer run.
struct WriteFailure {
  std::string code;
  std::string message;
  std::optional<aws_tracing::AwsError> aws_error;
  TimePoint at{};
  WriteSummary summary;

  [[nodiscard]] static WriteFailure make(std::string code, std::string message, TimePoint at) {
    return WriteFailure{std::move(code), std::move(message), std::nullopt, at, {}};
  }
};

struct WriteOptions {
  std::uint64_t chunk_size = 25;   // 1 to 25
  std::uint64_t concurrency = 8;   // at least 1
  bool skip_existing = false;      // conflictMode "skip-existing"
  bool continue_on_item_error = false;
};

// The two calls the writer makes.
class WriteApi {
 public:
  virtual ~WriteApi() = default;
  // True when written, false when the condition failed.
  [[nodiscard]] virtual platform::async::Task<std::expected<bool, ApiFailure>> put(std::string table,
                                                                                  ddb::AttributeMap item,
                                                                                  std::string condition,
                                                                                  ddb::NameMap names) const = 0;
  // The items left unprocessed.
  [[nodiscard]] virtual platform::async::Task<std::expected<std::vector<ddb::AttributeMap>, ApiFailure>> batch(
      std::string table, std::vector<ddb::AttributeMap> items) const = 0;
};

class AwsWriteApi final : public WriteApi {
 public:
  explicit AwsWriteApi(ddb::DynamoDbClient client) : client_(std::move(client)) {}
  [[nodiscard]] platform::async::Task<std::expected<bool, ApiFailure>> put(std::string table, ddb::AttributeMap item,
                                                                          std::string condition,
                                                                          ddb::NameMap names) const override;
  [[nodiscard]] platform::async::Task<std::expected<std::vector<ddb::AttributeMap>, ApiFailure>> batch(
      std::string table, std::vector<ddb::AttributeMap> items) const override;
  // The error context of a writer call: service DynamoDB, the client's region,
  // no profile.
  [[nodiscard]] aws_tracing::AwsErrorContext context(std::string_view operation,
                                                     std::optional<std::string> resource) const;

 private:
  ddb::DynamoDbClient client_;
};

// The items of a prepared import: each an attribute map, or the text of why
// it could not be read; none at the end.
class ItemSequence {
 public:
  virtual ~ItemSequence() = default;
  [[nodiscard]] virtual std::optional<std::expected<ddb::AttributeMap, std::string>> next() = 0;
};

// The spool's lines, each read as a tagged "nativeMap" and typed.
[[nodiscard]] std::unique_ptr<ItemSequence> spool_items(SpoolReader reader);
// Items from memory (tests).
[[nodiscard]] std::unique_ptr<ItemSequence> vector_items(std::vector<std::expected<ddb::AttributeMap, std::string>> items);

// One per run, shared by every chunk and put of it.
class WriterState {
 public:
  explicit WriterState(std::size_t permits) : put_permits(permits) {}

  // Records a termination of the control as the run failure; then whether
  // a run failure is recorded.
  [[nodiscard]] bool should_stop(const core::wexl::control::OperationControl& control);
  void stop(std::string code, std::string message);
  // The first failure is kept; every waiter is woken anyway.
  void stop_failure(WriteFailure failure);
  [[nodiscard]] platform::async::Task<void> stopped() const;
  void offer_item_failure(WriteFailure failure);

  [[nodiscard]] std::optional<WriteFailure> failure() const;
  [[nodiscard]] std::optional<WriteFailure> item_failure() const;

  platform::async::Notify stop_notify;
  platform::async::Semaphore put_permits;

 private:
  static platform::async::Task<void> wait_stopped(const WriterState* state);
  mutable std::mutex failure_mutex_;
  std::optional<WriteFailure> failure_;
  mutable std::mutex item_failure_mutex_;
  std::optional<WriteFailure> item_failure_;
};

// The WEXL_CANCELLED / WEXL_TIMEOUT failure of a termination, at its instant.
[[nodiscard]] WriteFailure termination_failure(const Termination& termination);

// Counts a failed write of `count` items and records it (see the writer's
// rules: unknown outcomes and non-item errors stop the run).
void record_api_failure(WriteSummary& counts, std::uint64_t count, const ApiFailure& failure,
                        const WriteOptions& options, WriterState& state, TimePoint now);

// PutItem permits of a run: min(chunkSize × concurrency, 64).
[[nodiscard]] std::size_t put_permit_count(std::uint64_t chunk_size, std::uint64_t concurrency);

// Everything a chunk needs; shared by the run's tasks.
struct WriteContext {
  std::shared_ptr<const WriteApi> api;
  std::string table;
  DestinationKeySchema schema;
  WriteOptions options;
  core::wexl::control::OperationControl control;
  std::shared_ptr<WriterState> state;
};

[[nodiscard]] platform::async::Task<WriteSummary> write_chunk(std::shared_ptr<const WriteContext> context,
                                                              std::vector<ddb::AttributeMap> items);
[[nodiscard]] platform::async::Task<WriteSummary> overwrite_chunk(std::shared_ptr<const WriteContext> context,
                                                                  std::vector<ddb::AttributeMap> items);
[[nodiscard]] platform::async::Task<WriteSummary> skip_existing_chunk(std::shared_ptr<const WriteContext> context,
                                                                      std::vector<ddb::AttributeMap> items);
[[nodiscard]] platform::async::Task<WriteSummary> put_item(std::shared_ptr<const WriteContext> context,
                                                           ddb::AttributeMap item, std::string condition,
                                                           ddb::NameMap names);
// Waits `delay` unless the run stops or the control ends first.
[[nodiscard]] platform::async::Task<void> back_off(std::shared_ptr<const WriteContext> context,
                                                   platform::async::Duration delay);

// The run over any write interface.
[[nodiscard]] platform::async::Task<std::expected<WriteSummary, WriteFailure>> write_with_api(
    std::shared_ptr<const WriteApi> api, std::string table, DestinationKeySchema schema,
    std::unique_ptr<ItemSequence> items, std::uint64_t total, WriteOptions options,
    core::wexl::control::OperationControl control);

// The run over the writer's own client: the destination client's
// configuration with one attempt per call, so every retry is the writer's.
[[nodiscard]] platform::async::Task<std::expected<WriteSummary, WriteFailure>> write_items(
    ddb::DynamoDbClient destination, std::string table, DestinationKeySchema schema,
    std::unique_ptr<ItemSequence> items, std::uint64_t total, WriteOptions options,
    core::wexl::control::OperationControl control);

// The configuration of the writer's client.
[[nodiscard]] platform::aws::ClientConfig writer_client_config(const platform::aws::ClientConfig& destination);

}  // namespace corvabel::import::wexl::writer
