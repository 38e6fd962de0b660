/*
 * Writes chunks of import items to one DynamoDB table and reports how many were written, skipped
 * or failed. write_chunk picks the path by conflict mode: overwrite sends batch writes and resends
 * what comes back unprocessed, while the other path sends one conditional put per item and counts
 * an existing item as skipped. Both paths go through the DynamoWriteApi interface, retry throttled
 * calls with back-off, and share the table name, schema, sleeper and put permits through one
 * Shared object. The cancellation token ties the work together: a failure cancels it, and work
 * stopped that way is counted neither as written nor as failed.
 */
#include "corvabel/import/writer.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <corvabel/aws_tracing/sdk_failure.hpp>
#include <corvabel/dynamodb/dynamodb_json.hpp>
#include <fmt/format.h>
#include <platform/async/bounded.hpp>
#include <platform/async/select.hpp>
#include <platform/json/number.hpp>

namespace corvabel::import {

namespace ddb = platform::aws::dynamodb;
using platform::async::CancellationToken;
using platform::async::Task;

namespace {
namespace import_writer_detail {

constexpr std::string_view kConditionalCheckFailed = "ConditionalCheckFailedException";
constexpr std::string_view kUnexpectedTable = "The batch response referenced an unexpected table.";

ImportError write_failed(std::string message) {
  return ImportError{std::move(message), ImportPreflightIssueCode::write_failed};
}

// Only these codes mark an error as worth retrying. With any other code, or none at all, the write
// loops give up at the first failure.
bool is_throttling_code(const std::optional<std::string>& code) {
  return code && (*code == "ThrottlingException" || *code == "RequestLimitExceeded" ||
                  *code == "ProvisionedThroughputExceededException");
}

aws_tracing::AwsErrorContext write_context(std::string_view operation, const std::string& table) {
  aws_tracing::AwsErrorContext context;
  context.operation = std::string(operation);
  context.service = aws_tracing::AwsService::dynamodb;
  context.resource = table;
  return context;
}

WriteApiError api_error(const aws_tracing::AwsError& error) {
  return WriteApiError{error.message, is_throttling_code(error.aws_error_code)};
}

using KeyPair = std::pair<KeyValue, std::optional<KeyValue>>;

// Gives no key when a key attribute is absent or is not a string, number or binary value.
// split_at_repeated_keys then cannot compare the item and lets it through to the service
// unchecked.
std::optional<KeyPair> key_of(const AttributeMap& item, const DestinationKeySchema& schema) {
  auto partition = item.find(schema.partition_key.name);
  if (partition == item.end()) return std::nullopt;
  auto pk = KeyValue::of(partition->second);
  if (!pk) return std::nullopt;
  if (!schema.sort_key) return KeyPair{std::move(*pk), std::nullopt};
  auto sort = item.find(schema.sort_key->name);
  if (sort == item.end()) return std::nullopt;
  auto sk = KeyValue::of(sort->second);
  if (!sk) return std::nullopt;
  return KeyPair{std::move(*pk), std::move(*sk)};
}

// Counts add up, but only the first error is kept, so the message shown is that of the earliest
// failing part.
void add_counts(WriteChunkResult& total, const WriteChunkResult& part) {
  total.written += part.written;
  total.skipped += part.skipped;
  total.failed += part.failed;
  if (!total.error && part.error) total.error = part.error;
}

// One item's put, its outcome kept in its slot.
Task<void> put_into_slot(std::shared_ptr<const DynamoWriteApi> api, RetrySleeperPtr sleeper,
                         const platform::async::Semaphore& permits, PutItemTarget target, CancellationToken token,
                         PutOutcome& slot) {
  // permits and slot are references held across the suspension, so the caller must keep both alive
  // and in place until this task ends.
  auto putting = put_with_retries(std::move(api), std::move(sleeper), permits, std::move(target), std::move(token));
  slot = co_await std::move(putting);
}

}  // namespace import_writer_detail
}  // namespace

namespace iwd = import_writer_detail;

// ---- Conversions and keys -------------------------------------------------------

std::expected<AttributeMap, ImportError> item_to_dynamo_map(const platform::json::Object& item) {
  AttributeMap out;
  out.reserve(item.size());
  for (const platform::json::Member& member : item) {
    auto value = dynamodb::marshall(member.value);
    if (!value) {
      return std::unexpected(iwd::write_failed(
          fmt::format("Failed to marshal import item attribute '{}': {}", member.key, value.error().message)));
    }
    // If the object held the same name twice, the later value would win.
    out.insert_or_assign(member.key, std::move(*value));
  }
  return out;
}

// Numbers are compared by value and not by spelling: 12 and 12.0 have to give equal keys here,
// because DynamoDB stores them under one key. A number that cannot be normalised keeps its own
// text. The kind is part of the result, so the string 12 and the number 12 stay apart.
std::optional<KeyValue> KeyValue::of(const AttributeValue& value) {
  if (const auto* s = value.as_s()) return KeyValue{Kind::s, std::string(*s)};
  if (const std::string* n = value.as_n()) {
    auto canonical = platform::json::normalized_decimal(*n);
    return KeyValue{Kind::n, canonical ? std::move(*canonical) : *n};
  }
  if (const std::string* b = value.as_b()) return KeyValue{Kind::b, *b};
  return std::nullopt;
}

// BatchWriteItem rejects a request that puts the same key twice, so a new batch starts at each
// repeat. Keys a, b, a, c become the batches [a, b] and [a, c]. Item order is kept, and as the
// batches are written one after another, the last copy of a key is the one that stays. Nothing
// here divides by size, so the length of the chunk bounds the length of a batch.
std::vector<std::vector<AttributeMap>> split_at_repeated_keys(std::vector<AttributeMap> items,
                                                              const DestinationKeySchema& schema) {
  std::vector<std::vector<AttributeMap>> batches;
  std::vector<AttributeMap> current;
  std::set<iwd::KeyPair> seen;
  for (AttributeMap& item : items) {
    if (auto key = iwd::key_of(item, schema)) {
      if (seen.contains(*key)) {
        batches.push_back(std::move(current));
        current = {};
        // Keys of the closed batch no longer matter. If they were kept, the c in a, b, a, b, c
        // would still come out right, but the second b would start a needless third batch.
        seen.clear();
      }
      seen.insert(std::move(*key));
    }
    current.push_back(std::move(item));
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

// The key names go in through placeholders, since a key attribute may bear a DynamoDB reserved
// word or hold characters that an expression cannot contain. With a sort key the expression reads
// attribute_not_exists(#pk) AND attribute_not_exists(#sk).
SkipExistingCondition skip_existing_condition(const DestinationKeySchema& schema) {
  SkipExistingCondition condition{"attribute_not_exists(#pk)", {{"#pk", schema.partition_key.name}}};
  if (schema.sort_key) {
    condition.expression += " AND attribute_not_exists(#sk)";
    condition.names.emplace("#sk", schema.sort_key->name);
  }
  return condition;
}

// Returns the items still to be written, or an error if the response names a table that was not
// asked for. An absent map means that nothing was left over. The matched entry is erased, so
// whatever remains in the map belongs to some other table.
std::expected<std::vector<AttributeMap>, std::string> unprocessed_puts(
    std::optional<std::map<std::string, std::vector<ddb::WriteRequest>>> unprocessed, const std::string& table) {
  auto entries = std::move(unprocessed).value_or(std::map<std::string, std::vector<ddb::WriteRequest>>{});
  std::optional<std::vector<ddb::WriteRequest>> taken;
  if (auto found = entries.find(table); found != entries.end()) {
    taken = std::move(found->second);
    entries.erase(found);
  } else if (const auto at = table.find(":table/"); at != std::string::npos) {
    // The table may be configured by ARN while the response uses the plain name. The marker
    // ":table/" is 7 characters long, so for an ARN ending in ":table/orders" the lookup is for
    // "orders".
    if (auto by_name = entries.find(table.substr(at + 7)); by_name != entries.end()) {
      taken = std::move(by_name->second);
      entries.erase(by_name);
    }
  }
  if (!entries.empty()) return std::unexpected(std::string(iwd::kUnexpectedTable));
  std::vector<AttributeMap> items;
  if (taken) {
    for (ddb::WriteRequest& request : *taken) {
      if (request.put_request) items.push_back(std::move(request.put_request->item));
    }
  }
  return items;
}

// ---- The AWS calls ----------------------------------------------------------------

Task<std::expected<bool, WriteApiError>> AwsDynamoWriteApi::put_item(PutItemRequest request) const {
  using Result = std::expected<bool, WriteApiError>;
  // Copied first, because request.table is moved into the call below and the error context still
  // needs the name.
  const std::string table = request.table;
  ddb::PutItemRequest call;
  call.table_name = std::move(request.table);
  call.item = std::move(request.item);
  call.condition_expression = std::move(request.condition_expression);
  call.expression_attribute_names = std::move(request.expression_attribute_names);
  auto putting = client_->put_item(std::move(call));
  auto put = co_await std::move(putting);
  if (put) co_return Result(true);
  aws_tracing::AwsFailureExtraction facts = aws_tracing::extract_aws_failure(put.error());
  // A failed condition means that the item already exists, which is a normal outcome when
  // skipping. It has to be told apart before the failure is turned into an error, or
  // put_with_retries would report it and cancel the import.
  if (facts.aws_error_code && *facts.aws_error_code == iwd::kConditionalCheckFailed) co_return Result(false);
  const aws_tracing::AwsError error =
      aws_tracing::aws_error_from_extraction(iwd::write_context("PutItem", table), std::move(facts));
  co_return std::unexpected(iwd::api_error(error));
}

Task<std::expected<BatchWriteResponse, WriteApiError>> AwsDynamoWriteApi::batch_write_item(
    BatchWriteRequest request) const {
  using Result = std::expected<BatchWriteResponse, WriteApiError>;
  ddb::BatchWriteItemRequest call;
  auto& writes = call.request_items[request.table];
  writes.reserve(request.items.size());
  // The items are moved out of the request, but its table name is left in place, as it is needed
  // after the call for the error context and for matching the leftovers.
  for (AttributeMap& item : request.items) {
    ddb::WriteRequest write;
    write.put_request = ddb::PutRequest{std::move(item)};
    writes.push_back(std::move(write));
  }
  auto writing = client_->batch_write_item(std::move(call));
  auto written = co_await std::move(writing);
  if (!written) {
    const aws_tracing::AwsError error =
        aws_tracing::map_aws_sdk_error(iwd::write_context("BatchWriteItem", request.table), written.error());
    co_return std::unexpected(iwd::api_error(error));
  }
  auto left = unprocessed_puts(std::move(written->unprocessed_items), request.table);
  // Not marked as throttled, so write_batch_part does not send the batch again.
  if (!left) co_return std::unexpected(WriteApiError{std::move(left.error()), false});
  co_return Result(BatchWriteResponse{std::move(*left)});
}

// ---- The writer --------------------------------------------------------------------

DynamoDbImportWriter::DynamoDbImportWriter(dynamodb::DynamoClient client, std::string table_name,
                                           DestinationKeySchema schema)
    : DynamoDbImportWriter(std::make_shared<const AwsDynamoWriteApi>(std::move(client)),
                           std::make_shared<const TimerSleeper>(), std::move(table_name), std::move(schema)) {}

// All state sits behind one shared_ptr. The write paths take that pointer by value, so their
// coroutine frames keep the table name, schema and permits alive while a write is suspended.
DynamoDbImportWriter::DynamoDbImportWriter(std::shared_ptr<const DynamoWriteApi> api, RetrySleeperPtr sleeper,
                                           std::string table_name, DestinationKeySchema schema)
    : shared_(std::make_shared<Shared>()) {
  shared_->table_name = std::move(table_name);
  shared_->schema = std::move(schema);
  shared_->api = std::move(api);
  shared_->sleeper = std::move(sleeper);
}

Task<WriteChunkResult> DynamoDbImportWriter::write_chunk(std::vector<NormalizedImportItem> chunk,
                                                         ImportConflictMode mode, CancellationToken token) const {
  if (chunk.empty()) co_return WriteChunkResult{};
  WriteChunkResult result;
  if (mode == ImportConflictMode::overwrite) {
    auto writing = write_overwrite_batch(shared_, std::move(chunk), token);
    result = co_await std::move(writing);
  } else {
    auto writing = write_skip_existing_conditionally(shared_, std::move(chunk), token);
    result = co_await std::move(writing);
  }
  // Stops other work that holds the same token, such as chunks being written at the same time. The
  // counts of this chunk are already final.
  if (result.error) token.cancel();
  co_return result;
}

Task<WriteChunkResult> DynamoDbImportWriter::write_overwrite_batch(std::shared_ptr<Shared> shared,
                                                                   std::vector<NormalizedImportItem> chunk,
                                                                   CancellationToken token) {
  WriteChunkResult result;
  std::vector<AttributeMap> converted;
  converted.reserve(chunk.size());
  // Conversion runs over the whole chunk before anything is sent. The loop goes on after a failure
  // so that failed counts each bad item, while the error stays that of the first.
  for (const NormalizedImportItem& item : chunk) {
    auto map = item_to_dynamo_map(item.item);
    if (!map) {
      ++result.failed;
      if (!result.error) result.error = std::move(map.error());
      continue;
    }
    converted.push_back(std::move(*map));
  }
  // One item that cannot be converted keeps the whole chunk unwritten.
  if (result.failed > 0) co_return result;
  std::vector<std::vector<AttributeMap>> batches = split_at_repeated_keys(std::move(converted), shared->schema);
  for (std::vector<AttributeMap>& batch : batches) {
    // Read before the batch is moved away, as the check for an early stop needs it.
    const std::uint64_t size = batch.size();
    auto writing = write_batch_part(shared, std::move(batch), token);
    WriteChunkResult part = co_await std::move(writing);
    // A cancelled batch carries no error and shows only in its counts: 10 items with 6 written and
    // 0 failed gives 6 < 10, so the remaining batches are not sent.
    iwd::add_counts(result, part);
    // A batch that failed or stopped early ends the chunk.
    if (part.error || part.written + part.failed < size) break;
  }
  co_return result;
}

// Sends the batch until nothing is pending. Throughout, size - pending.size() is the number of
// items known to be written. attempt counts calls in a row without progress, so a large batch that
// shrinks slowly is not given up.
Task<WriteChunkResult> DynamoDbImportWriter::write_batch_part(std::shared_ptr<Shared> shared,
                                                              std::vector<AttributeMap> batch,
                                                              CancellationToken token) {
  const std::uint64_t size = batch.size();
  std::vector<AttributeMap> pending = std::move(batch);
  std::uint32_t attempt = 0;
  WriteChunkResult result;
  while (true) {
    if (token.is_cancelled()) {
      result.written = size - pending.size();
      co_return result;
    }
    // pending is copied into the request, because a throttled call has to send the same items
    // again.
    auto writing = shared->api->batch_write_item(BatchWriteRequest{shared->table_name, pending});
    auto written = co_await std::move(writing);
    if (!written) {
      // With a limit of 3, calls fail over at attempt 0, 1 and 2: the first two are retried and
      // the third ends the batch. The branch for unprocessed items below allows the same number of
      // calls.
      if (written.error().throttled && attempt + 1 < kMaxWriteAttempts) {
        ++attempt;
      } else {
        result.error = iwd::write_failed(fmt::format("Failed to batch write items: {}", written.error().message));
        result.written = size - pending.size();
        result.failed = pending.size();
        co_return result;
      }
    } else if (written->unprocessed.empty()) {
      result.written = size;
      co_return result;
    } else {
      const std::size_t before = pending.size();
      pending = std::move(written->unprocessed);
      if (pending.size() < before) {
        // Some items got through, so the count starts again. The back-off below still runs, now
        // with attempt 0.
        attempt = 0;
      } else if (++attempt >= kMaxWriteAttempts) {
        result.error = iwd::write_failed(fmt::format("Failed to batch write {} item(s) after {} attempts without progress.",
                                                     pending.size(), kMaxWriteAttempts));
        result.written = size - pending.size();
        result.failed = pending.size();
        co_return result;
      }
    }
    auto waiting = backoff(shared->sleeper, token, attempt);
    const BackoffOutcome waited = co_await std::move(waiting);
    if (waited == BackoffOutcome::cancelled) {
      result.written = size - pending.size();
      co_return result;
    }
  }
}

Task<WriteChunkResult> DynamoDbImportWriter::write_skip_existing_conditionally(std::shared_ptr<Shared> shared,
                                                                               std::vector<NormalizedImportItem> chunk,
                                                                               CancellationToken token) {
  const SkipExistingCondition condition = skip_existing_condition(shared->schema);
  // Each put owns one slot, which starts as cancelled. The tasks hold references into this vector,
  // so it must not be resized before they have all finished.
  std::vector<PutOutcome> outcomes(chunk.size(), PutOutcome{PutCancelled{}});
  std::vector<Task<void>> puts;
  puts.reserve(chunk.size());
  // The puts share one chunk and an index into it, which saves a copy of the item for each task.
  auto items = std::make_shared<const std::vector<NormalizedImportItem>>(std::move(chunk));
  for (std::size_t i = 0; i < items->size(); ++i) {
    PutItemTarget target{shared->table_name, items, i, condition};
    puts.push_back(iwd::put_into_slot(shared->api, shared->sleeper, shared->puts, std::move(target), token,
                                      outcomes[i]));
  }
  // The bound equals the number of puts, so it holds nothing back; the limit on concurrent calls
  // comes from the permits in Shared, which span all chunks of this writer. The minimum of 1
  // avoids a bound of zero.
  const std::size_t all = std::max<std::size_t>(puts.size(), 1);
  auto running = platform::async::run_bounded(std::move(puts), all);
  co_await std::move(running);
  WriteChunkResult result;
  // Slots are read in item order, so the error reported is that of the lowest failing index and
  // not of the first to fail in time. Cancelled slots add to no count.
  for (PutOutcome& outcome : outcomes) {
    if (std::holds_alternative<PutWritten>(outcome)) {
      ++result.written;
    } else if (std::holds_alternative<PutSkipped>(outcome)) {
      ++result.skipped;
    } else if (auto* error = std::get_if<ImportError>(&outcome)) {
      ++result.failed;
      if (!result.error) result.error = std::move(*error);
    }
  }
  co_return result;
}

Task<PutOutcome> put_with_retries(std::shared_ptr<const DynamoWriteApi> api, RetrySleeperPtr sleeper,
                                  const platform::async::Semaphore& permits, PutItemTarget target,
                                  CancellationToken token) {
  if (token.is_cancelled()) co_return PutCancelled{};
  auto acquiring = permits.acquire();
  // Waits for a permit or for cancellation, whichever comes first. Without the race, puts queued
  // behind a long back-off would notice a cancelled import only once they got their permit.
  auto race = platform::async::select(token.cancelled(), std::move(acquiring));
  auto won = co_await std::move(race);
  if (won.index() == 0) co_return PutCancelled{};
  auto& acquired = std::get<1>(won);
  if (!acquired) co_return PutCancelled{};
  // Held through every retry and back-off until the outcome is known.
  const platform::async::SemaphorePermit permit = std::move(*acquired);
  // Converted only once the permit is held, so waiting puts do not each keep a converted copy in
  // memory.
  auto map = item_to_dynamo_map((*target.chunk)[target.index].item);
  if (!map) {
    token.cancel();
    co_return std::move(map.error());
  }
  const PutItemRequest request{std::move(target.table), std::move(*map), std::move(target.condition.expression),
                               std::move(target.condition.names)};
  std::uint32_t attempt = 0;
  while (true) {
    // The token is checked between calls and not during one. A put already sent is awaited to its
    // end, so its outcome is counted even if the import was cancelled meanwhile.
    if (token.is_cancelled()) co_return PutCancelled{};
    auto putting = api->put_item(request);
    auto put = co_await std::move(putting);
    if (put) {
      if (*put) co_return PutWritten{};
      co_return PutSkipped{};
    }
    // Cancelling here makes the sibling puts of the chunk stop before their next call, instead of
    // going on after an error that ends the import.
    if (!put.error().throttled || attempt + 1 >= kMaxWriteAttempts) {
      token.cancel();
      co_return iwd::write_failed(fmt::format("Failed to write item: {}", put.error().message));
    }
    ++attempt;
    auto waiting = backoff(sleeper, token, attempt);
    const BackoffOutcome waited = co_await std::move(waiting);
    if (waited == BackoffOutcome::cancelled) co_return PutCancelled{};
  }
}

}  // namespace corvabel::import
