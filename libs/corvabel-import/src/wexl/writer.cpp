/*
 * Writes a sequence of items to one DynamoDB table in concurrent chunks and adds up what became of
 * them. write_with_api cuts the sequence into chunks and keeps up to options.concurrency of them
 * running; a chunk goes out as batch puts, or as one conditional put per item when existing items
 * are to be skipped. Both paths send through await_write, which races the request against the
 * control's end and the writer's stop. The tasks share one WriterState: its first stop failure
 * ends the run, while item failures are kept apart and matter only when nothing was imported.
 * Retries are made here, so the client is set to a single attempt.
 */
#include "corvabel/import/wexl_writer.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <corvabel/aws_tracing/sdk_failure.hpp>
#include <corvabel/core/wexl/value/tagged_json_reader.hpp>
#include <corvabel/dynamodb/wexl/native.hpp>
#include <corvabel/import/retry.hpp>
#include <corvabel/import/writer.hpp>
#include <fmt/format.h>
#include <platform/async/join_handle.hpp>
#include <platform/async/join_set.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/select.hpp>
#include <platform/async/sleep.hpp>

namespace corvabel::import::wexl::writer {

using core::wexl::control::OperationControl;
using platform::async::Task;

namespace {
namespace wexl_writer_detail {

constexpr std::string_view kConditionalCheckFailed = "ConditionalCheckFailedException";

// What became of one write: its result, or none when it was dropped unsent
// (`started` false) or abandoned after the grace period (`started` true).
template <class R>
struct WriteWait {
  std::optional<R> result;
  bool started = false;
};

// Keeps the run's context alive for as long as a write it sent is running,
// also after the writer has abandoned it.
template <class R>
Task<R> holding(std::shared_ptr<const WriteContext> context, Task<R> write) {
  (void)context;
  // The by-value parameter lives in this coroutine's frame, and that alone keeps the context alive
  // until the write ends.
  co_return co_await std::move(write);
}

// One write in flight, against the control's end and the writer's stop,
// looked at in that order on every wake-up.
template <class R>
Task<WriteWait<R>> await_write(std::shared_ptr<const WriteContext> context, Task<R> write) {
  // The reference stays valid because the context parameter holds the state for as long as this
  // coroutine runs.
  WriterState& state = *context->state;
  if (auto open = context->control.checkpoint(); !open) {
    state.stop_failure(termination_failure(open.error()));
    co_return WriteWait<R>{};
  }
  if (state.failure()) co_return WriteWait<R>{};

  auto finished = std::make_shared<platform::async::Notify>();
  // The write runs as its own task so that losing the race below does not destroy it halfway; it
  // can still finish within the grace period.
  platform::async::JoinHandle<R> handle = platform::async::spawn(holding(context, std::move(write)));
  handle.on_finish([finished] { finished->notify_one(); });
  auto race = platform::async::select(context->control.cancelled(), state.stopped(), finished->notified());
  auto picked = co_await std::move(race);
  if (picked.index() == 0) state.stop_failure(termination_failure(std::get<0>(picked)));
  // When the control or the stop wins the race but the write has finished as well, the grace is
  // skipped and the real result is used below, so a known outcome is not reported as unknown.
  if (picked.index() != 2 && !handle.is_finished()) {
    // The request may have reached the service: give its answer the grace.
    auto grace = platform::async::select(platform::async::sleep(kWriteGrace), finished->notified());
    (void)co_await std::move(grace);
    // Checked again because the grace may have ended through the write finishing rather than
    // through the sleep.
    if (!handle.is_finished()) {
      handle.abort();
      co_return WriteWait<R>{std::nullopt, true};
    }
  }
  std::expected<R, platform::async::Error> result = handle.take_result();
  // The task ended without a value although it had been started, so the callers count its items as
  // unknown, not as failed.
  if (!result) co_return WriteWait<R>{std::nullopt, true};
  co_return WriteWait<R>{std::move(*result), true};
}

// For a request that was answered but whose answer could not be understood. With outcome_unknown
// set, record_api_failure stops the run whatever continue_on_item_error says.
ApiFailure local_unknown(std::string message) {
  ApiFailure failure;
  failure.message = std::move(message);
  failure.outcome_unknown = true;
  return failure;
}

// Reads one spool line per call and turns its tagged JSON into an attribute map. An empty optional
// means the end; an error inside the optional means the line could not be read, parsed or
// converted, and write_with_api then stops reading.
class SpoolItems final : public ItemSequence {
 public:
  explicit SpoolItems(SpoolReader reader) : reader_(std::move(reader)) {}
  std::optional<std::expected<ddb::AttributeMap, std::string>> next() override {
    auto line = reader_.next();
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) return std::nullopt;
    auto value = core::wexl::value::read_tagged_json_text(**line);
    if (!value) return std::unexpected(value.error().to_string());
    auto item = dynamodb::wexl::native::item(*value);
    if (!item) return std::unexpected(std::string("Validated import data could not be read."));
    return std::move(*item);
  }

 private:
  SpoolReader reader_;
};

class VectorItems final : public ItemSequence {
 public:
  explicit VectorItems(std::vector<std::expected<ddb::AttributeMap, std::string>> items) : items_(std::move(items)) {}
  std::optional<std::expected<ddb::AttributeMap, std::string>> next() override {
    if (at_ >= items_.size()) return std::nullopt;
    // Each item is moved out, so the sequence can be walked only once.
    return std::move(items_[at_++]);
  }

 private:
  std::vector<std::expected<ddb::AttributeMap, std::string>> items_;
  std::size_t at_ = 0;
};

}  // namespace wexl_writer_detail
}  // namespace

namespace wwd = wexl_writer_detail;

// ---- Failures ---------------------------------------------------------------------

ApiFailure ApiFailure::from_aws(aws_tracing::AwsError error) {
  // item_error marks failures that may be passed over under continue_on_item_error, and throttled
  // marks those worth sending again. Throttling codes set both; the two validation and size codes
  // set item_error alone, as repeating the same item would not help. Any other code sets neither
  // and so stops the run.
  ApiFailure failure;
  failure.message = error.message;
  if (error.aws_error_code) {
    const std::string& code = *error.aws_error_code;
    if (code == "ThrottlingException" || code == "RequestLimitExceeded" ||
        code == "ProvisionedThroughputExceededException") {
      failure.item_error = true;
      failure.throttled = true;
    } else if (code == "ValidationException" || code == "ItemCollectionSizeLimitExceededException") {
      failure.item_error = true;
    }
  }
  using Kind = aws_tracing::AwsFailureKind;
  // The write may have been applied when no clear answer came back or the service answered with a
  // 5xx status. For example, a 503 is unknown, while a 400 with a plain service error is not.
  failure.outcome_unknown = error.failure_kind == Kind::timeout || error.failure_kind == Kind::dispatch ||
                            error.failure_kind == Kind::response || error.failure_kind == Kind::unknown ||
                            (error.http_status && *error.http_status >= 500);
  // The error is moved last because the fields above are still read from it.
  failure.aws_error = std::move(error);
  return failure;
}

WriteFailure termination_failure(const Termination& termination) {
  return WriteFailure::make(std::string(termination.code()), std::string(termination.text()), termination.at);
}

// Adds the `count` items of one failed request to exactly one of unknown or failed, then decides
// whether the run goes on. It goes on only when the outcome is known, the options allow it and the
// failure concerns the item itself; an unknown outcome always stops it.
void record_api_failure(WriteSummary& counts, std::uint64_t count, const ApiFailure& failure,
                        const WriteOptions& options, WriterState& state, TimePoint now) {
  if (failure.outcome_unknown) {
    counts.unknown += count;
  } else {
    counts.failed += count;
  }
  WriteFailure recorded = WriteFailure::make("WEXL_AWS", failure.message, now);
  // The service's own error code replaces the general one when there is one.
  if (failure.aws_error && failure.aws_error->aws_error_code) recorded.code = *failure.aws_error->aws_error_code;
  recorded.aws_error = failure.aws_error;
  if (failure.outcome_unknown || !options.continue_on_item_error || !failure.item_error) {
    state.stop_failure(std::move(recorded));
  } else {
    state.offer_item_failure(std::move(recorded));
  }
}

// One permit for each put that full chunks could have in flight, up to kMaxPutPermits: chunks of
// 25 with a concurrency of 8 ask for 200.
std::size_t put_permit_count(std::uint64_t chunk_size, std::uint64_t concurrency) {
  // Compares by division because the product could wrap around. With a chunk size of 2^33 and a
  // concurrency of 2^31 the product would be 2^64 and wrap to 0 permits; here 2^31 exceeds the
  // quotient 2^31 - 1, so the cap is returned. A chunk size of 0 is kept away from the division.
  if (chunk_size != 0 && concurrency > std::numeric_limits<std::uint64_t>::max() / chunk_size) return kMaxPutPermits;
  return static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size * concurrency, kMaxPutPermits));
}

// ---- WriterState ------------------------------------------------------------------

bool WriterState::should_stop(const OperationControl& control) {
  // An ended control is recorded as a stop failure here, so one question covers both reasons to
  // stop and the other tasks are woken too.
  if (auto open = control.checkpoint(); !open) stop_failure(termination_failure(open.error()));
  return failure().has_value();
}

void WriterState::stop(std::string code, std::string message) {
  stop_failure(WriteFailure::make(std::move(code), std::move(message), platform::async::now()));
}

void WriterState::stop_failure(WriteFailure failure) {
  {
    std::lock_guard lock(failure_mutex_);
    // The first failure is kept. Later ones are often consequences of the stop, and the run
    // reports a single cause.
    if (!failure_) failure_ = std::move(failure);
  }
  // Notified after the failure is stored and the lock released, so a woken waiter finds the
  // failure set and does not have to wait for the mutex.
  stop_notify.notify_waiters();
}

void WriterState::offer_item_failure(WriteFailure failure) {
  std::lock_guard lock(item_failure_mutex_);
  // Only remembered: nobody is woken and should_stop does not see it. write_with_api reads it at
  // the end if no item was imported.
  if (!item_failure_) item_failure_ = std::move(failure);
}

std::optional<WriteFailure> WriterState::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

std::optional<WriteFailure> WriterState::item_failure() const {
  std::lock_guard lock(item_failure_mutex_);
  return item_failure_;
}

Task<void> WriterState::stopped() const { return wait_stopped(this); }

// Returns once a stop failure is set, at once if there already is one. The state is held by plain
// pointer, so the caller must keep it alive while this waits.
Task<void> WriterState::wait_stopped(const WriterState* state) {
  for (;;) {
    // Registered before looking, so no wake-up between the two is lost.
    auto woken = state->stop_notify.notified();
    {
      std::lock_guard lock(state->failure_mutex_);
      if (state->failure_) co_return;
    }
    co_await std::move(woken);
  }
}

// ---- AwsWriteApi ------------------------------------------------------------------

aws_tracing::AwsErrorContext AwsWriteApi::context(std::string_view operation,
                                                  std::optional<std::string> resource) const {
  aws_tracing::AwsErrorContext context;
  context.operation = std::string(operation);
  context.service = aws_tracing::AwsService::dynamodb;
  if (!client_.config().region.empty()) context.region = client_.config().region;
  context.resource = std::move(resource);
  return context;
}

// Gives true when the item was written and false when the condition did not hold, which put_item
// counts as skipped. Other errors become an ApiFailure.
Task<std::expected<bool, ApiFailure>> AwsWriteApi::put(std::string table, ddb::AttributeMap item,
                                                      std::string condition, ddb::NameMap names) const {
  ddb::PutItemRequest request;
  // Copied, not moved, because the error context below names the table again.
  request.table_name = table;
  request.item = std::move(item);
  request.condition_expression = std::move(condition);
  request.expression_attribute_names = std::move(names);
  auto sent = client_.put_item(std::move(request));
  auto reply = co_await std::move(sent);
  if (reply) co_return true;
  aws_tracing::AwsError error = aws_tracing::map_aws_sdk_error(context("PutItem", table), reply.error());
  if (error.aws_error_code && *error.aws_error_code == wwd::kConditionalCheckFailed) co_return false;
  co_return std::unexpected(ApiFailure::from_aws(std::move(error)));
}

// Gives back the puts the service left unprocessed; an empty vector means that all were written.
// The caller decides whether to send the rest again.
Task<std::expected<std::vector<ddb::AttributeMap>, ApiFailure>> AwsWriteApi::batch(
    std::string table, std::vector<ddb::AttributeMap> items) const {
  ddb::BatchWriteItemRequest request;
  std::vector<ddb::WriteRequest>& puts = request.request_items[table];
  puts.reserve(items.size());
  for (ddb::AttributeMap& item : items) puts.push_back(ddb::WriteRequest{ddb::PutRequest{std::move(item)}, {}});
  auto sent = client_.batch_write_item(std::move(request));
  auto reply = co_await std::move(sent);
  if (!reply) {
    co_return std::unexpected(
        ApiFailure::from_aws(aws_tracing::map_aws_sdk_error(context("BatchWriteItem", table), reply.error())));
  }
  // If the leftover list cannot be read, there is no telling which items were written, so the
  // outcome is unknown although the request itself succeeded.
  auto left = unprocessed_puts(std::move(reply->unprocessed_items), table);
  if (!left) co_return std::unexpected(wwd::local_unknown(std::move(left.error())));
  co_return std::move(*left);
}

// ---- Items ------------------------------------------------------------------------

std::unique_ptr<ItemSequence> spool_items(SpoolReader reader) {
  return std::make_unique<wwd::SpoolItems>(std::move(reader));
}

std::unique_ptr<ItemSequence> vector_items(std::vector<std::expected<ddb::AttributeMap, std::string>> items) {
  return std::make_unique<wwd::VectorItems>(std::move(items));
}

// ---- Chunks -----------------------------------------------------------------------

Task<void> back_off(std::shared_ptr<const WriteContext> context, platform::async::Duration delay) {
  // Also ends early on cancellation or a stop. It returns nothing about which one it was, since
  // callers ask should_stop before sending again.
  auto race = platform::async::select(platform::async::sleep(delay), context->control.cancelled(),
                                      context->state->stopped());
  auto picked = co_await std::move(race);
  if (picked.index() == 1) context->state->stop_failure(termination_failure(std::get<1>(picked)));
}

Task<WriteSummary> write_chunk(std::shared_ptr<const WriteContext> context, std::vector<ddb::AttributeMap> items) {
  if (context->options.skip_existing) co_return co_await skip_existing_chunk(std::move(context), std::move(items));
  co_return co_await overwrite_chunk(std::move(context), std::move(items));
}

// Sends the chunk as a batch and repeats with whatever was left over until nothing remains, the
// attempts run out or the run stops. `attempts` counts sends in a row without progress, so a chunk
// that keeps shrinking may be sent more often than kWriteAttempts.
Task<WriteSummary> overwrite_chunk(std::shared_ptr<const WriteContext> context, std::vector<ddb::AttributeMap> items) {
  WriteSummary counts;
  std::vector<ddb::AttributeMap> pending = std::move(items);
  std::uint32_t attempts = 0;
  bool retrying = false;
  WriterState& state = *context->state;
  for (;;) {
    if (state.should_stop(context->control)) {
      // Items already sent once and handed back or throttled count as failed. A chunk stopped
      // before its first send adds to no count.
      if (retrying) counts.failed += pending.size();
      co_return counts;
    }
    const std::uint64_t sent = pending.size();
    // `pending` is passed as a copy because a throttled request must be repeated with the same
    // items.
    auto waiting = wwd::await_write(context, context->api->batch(context->table, pending));
    auto wait = co_await std::move(waiting);
    if (!wait.result) {
      if (wait.started) {
        counts.unknown += sent;
      } else if (retrying) {
        counts.failed += sent;
      }
      co_return counts;
    }
    if (*wait.result) {
      std::vector<ddb::AttributeMap>& left = **wait.result;
      // With 25 sent and 10 left, 15 are imported and the next round sends 10 with attempts back
      // at 0. The comparison keeps the unsigned subtraction from wrapping if as many or more come
      // back than were sent.
      counts.imported += left.size() >= sent ? 0 : sent - left.size();
      if (left.empty()) co_return counts;
      const bool progress = left.size() < sent;
      pending = std::move(left);
      if (progress) {
        attempts = 0;
      } else if (++attempts >= kWriteAttempts) {
        counts.failed += pending.size();
        // When going on after item errors is allowed, no failure is recorded here, only the count.
        if (!context->options.continue_on_item_error) {
          state.stop("WEXL_UNPROCESSED_ITEMS",
                     fmt::format("{} items remained unprocessed after {} attempts without progress.", pending.size(),
                                 kWriteAttempts));
        }
        co_return counts;
      }
    } else {
      const ApiFailure& failure = wait.result->error();
      // The count starts at 0, so sends that are throttled every time end after kWriteAttempts of
      // them; the last one is recorded as a failure instead of retried.
      if (failure.throttled && attempts + 1 < kWriteAttempts) {
        ++attempts;
      } else {
        record_api_failure(counts, sent, failure, context->options, state, context->control.now());
        co_return counts;
      }
    }
    retrying = true;
    co_await back_off(context, retry_delay(kWriteBackoffBase, attempts));
  }
}

// Puts one item under the condition, retrying while it is throttled, and counts it at most once.
// The permit is taken before the first send and kept through the back-offs, so the number of
// permits bounds the puts in progress over all chunks, not per chunk.
Task<WriteSummary> put_item(std::shared_ptr<const WriteContext> context, ddb::AttributeMap item,
                            std::string condition, ddb::NameMap names) {
  WriteSummary counts;
  WriterState& state = *context->state;
  auto acquiring = state.put_permits.acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return counts;  // the semaphore closed: never attempted
  std::uint32_t attempts = 0;
  for (;;) {
    if (state.should_stop(context->control)) {
      // As in a batch, an item counts as failed here only if it was sent before; otherwise it was
      // never attempted.
      if (attempts > 0) counts.failed += 1;
      co_return counts;
    }
    auto waiting = wwd::await_write(context, context->api->put(context->table, item, condition, names));
    auto wait = co_await std::move(waiting);
    if (!wait.result) {
      if (wait.started) {
        counts.unknown += 1;
      } else if (attempts > 0) {
        counts.failed += 1;
      }
      co_return counts;
    }
    if (*wait.result) {
      (**wait.result ? counts.imported : counts.skipped) += 1;
      co_return counts;
    }
    const ApiFailure& failure = wait.result->error();
    if (!(failure.throttled && attempts + 1 < kWriteAttempts)) {
      record_api_failure(counts, 1, failure, context->options, state, context->control.now());
      co_return counts;
    }
    ++attempts;
    co_await back_off(context, retry_delay(kWriteBackoffBase, attempts));
  }
}

// Starts one put_item task per item and waits for all of them before returning, so the chunk's
// counts are complete. The tasks may be many, but the shared permits limit how many send at once.
Task<WriteSummary> skip_existing_chunk(std::shared_ptr<const WriteContext> context,
                                       std::vector<ddb::AttributeMap> items) {
  const SkipExistingCondition condition = skip_existing_condition(context->schema);
  platform::async::JoinSet<WriteSummary> puts;
  for (ddb::AttributeMap& item : items) {
    puts.spawn(put_item(context, std::move(item), condition.expression, condition.names));
  }
  WriteSummary counts;
  while (auto joined = co_await puts.join_next()) {
    if (joined->result) {
      counts.add(*joined->result);
    } else {
      // A task that ended without a summary leaves its item's fate unknown to the counts, so the
      // whole run is stopped.
      context->state->stop("WEXL_AWS", "An import write ended unexpectedly.");
    }
  }
  co_return counts;
}

// ---- The run ----------------------------------------------------------------------

Task<std::expected<WriteSummary, WriteFailure>> write_with_api(std::shared_ptr<const WriteApi> api, std::string table,
                                                               DestinationKeySchema schema,
                                                               std::unique_ptr<ItemSequence> items,
                                                               std::uint64_t total, WriteOptions options,
                                                               OperationControl control) {
  // Shared by every chunk through the context, and also kept here so that the final failure can be
  // read after the tasks end.
  auto state = std::make_shared<WriterState>(put_permit_count(options.chunk_size, options.concurrency));
  auto context = std::make_shared<const WriteContext>(
      WriteContext{std::move(api), std::move(table), std::move(schema), options, control, state});
  WriteSummary counts;
  counts.total = total;
  control.report_items(0, total);
  TimePoint last_report = control.now();

  platform::async::JoinSet<WriteSummary> chunks;
  bool exhausted = false;
  for (;;) {
    // Refills the set after each finished chunk. Items are read only when there is room for a
    // chunk, so at most about concurrency times chunk_size of them are held at once.
    while (!exhausted && chunks.size() < options.concurrency) {
      if (state->should_stop(control)) break;
      std::vector<ddb::AttributeMap> chunk;
      chunk.reserve(static_cast<std::size_t>(options.chunk_size));
      while (chunk.size() < options.chunk_size) {
        auto next = items->next();
        if (!next) {
          exhausted = true;
          break;
        }
        if (!*next) {
          state->stop("WEXL_IMPORT_PREFLIGHT",
                      fmt::format("Could not read the validated import source: {}", next->error()));
          // Prevents another read from a sequence that has reported an error.
          exhausted = true;
          break;
        }
        chunk.push_back(std::move(**next));
      }
      if (chunk.empty()) break;
      // Asked again because reading may have failed or the control ended meanwhile. A partly
      // filled chunk is then dropped unsent, while a short last chunk of a good source still goes
      // out.
      if (state->should_stop(control)) break;
      chunks.spawn(write_chunk(context, std::move(chunk)));
    }
    auto joined = co_await chunks.join_next();
    // The set is empty and the refill added nothing: the source is used up or the run is stopped.
    // After a stop the loop still comes this far, so running chunks are joined and their results
    // counted.
    if (!joined) break;
    if (joined->result) {
      counts.add(*joined->result);
    } else {
      state->stop("WEXL_AWS", "An import write ended unexpectedly.");
    }
    if (control.now() - last_report >= kProgressInterval) {
      control.report_items(counts.processed(), total);
      last_report = control.now();
    }
  }
  control.report_items(counts.processed(), total);
  (void)state->should_stop(control);

  // The check just above records a control that ended during the last chunks, so such a run is
  // reported as terminated even if every item was written.
  if (std::optional<WriteFailure> failure = state->failure()) {
    failure->summary = counts;
    co_return std::unexpected(std::move(*failure));
  }
  // A run that went on past item errors is still a failure if it imported nothing. With 3 failed
  // and 1 imported the counts are returned as a result instead; skipped items do not count as
  // imported.
  if (counts.failed > 0 && counts.imported == 0) {
    // The fallback serves batches that stayed unprocessed, as these record no item failure when
    // the run may go on.
    WriteFailure failure = state->item_failure().value_or(WriteFailure::make(
        "WEXL_UNPROCESSED_ITEMS", "No items were imported; one or more items remained unprocessed.", {}));
    failure.at = control.now();
    failure.summary = counts;
    co_return std::unexpected(std::move(failure));
  }
  co_return counts;
}

platform::aws::ClientConfig writer_client_config(const platform::aws::ClientConfig& destination) {
  // One attempt per call leaves repeating to the chunk loops, which count attempts, watch for a
  // stop between them and see every throttled answer. Retries inside the client would multiply
  // with theirs.
  platform::aws::RetryPolicy single;
  single.max_attempts = 1;
  single.initial_backoff = std::chrono::milliseconds(1000);
  single.max_backoff = std::chrono::milliseconds(20000);
  return destination.with_retry(single);
}

Task<std::expected<WriteSummary, WriteFailure>> write_items(ddb::DynamoDbClient destination, std::string table,
                                                            DestinationKeySchema schema,
                                                            std::unique_ptr<ItemSequence> items, std::uint64_t total,
                                                            WriteOptions options, OperationControl control) {
  // Builds a client of its own from the destination's configuration, so the single-attempt policy
  // does not touch the caller's client.
  auto api = std::make_shared<const AwsWriteApi>(ddb::DynamoDbClient(writer_client_config(destination.config())));
  co_return co_await write_with_api(std::move(api), std::move(table), std::move(schema), std::move(items), total,
                                    options, std::move(control));
}

}  // namespace corvabel::import::wexl::writer
