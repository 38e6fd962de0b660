// The pieces every truncate shares: the estimates, the segment plan and the
// segment worker with its batched deletes.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <corvabel/dynamodb/key_condition.hpp>
#include <platform/async/select.hpp>
#include <platform/async/sleep.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>

#include "corvabel_lib/service/dynamo_table_truncate.hpp"

namespace corvabel_lib::service::dynamo_table_service {

namespace {
namespace truncate_segment_detail {

namespace ddb = platform::aws::dynamodb;

// BatchWriteItem takes at most 25 requests.
constexpr std::size_t kDeleteChunkSize = 25;
// Sends of one chunk after the first before its unprocessed items fail it.
constexpr int kMaxDeleteRetries = 5;

bool cancelled(const CancelFlag& flag) { return flag && flag->load(); }

std::chrono::milliseconds retry_delay(int attempt) {
  // 50 x 2^attempt, capped: 100, 200, 400, 800, 1000, 1000 ms.
  const std::int64_t delay = attempt >= 5 ? 1000 : std::min<std::int64_t>(50LL << attempt, 1000);
  return std::chrono::milliseconds(delay);
}

// What a worker has confirmed and not reported yet: sent at the end of each
// page and, however the worker ends, when its frame goes. It must be declared
// after the sender it writes to, so that it is destroyed first.
class UnreportedProgress {
 public:
  explicit UnreportedProgress(const std::optional<platform::async::Sender<TruncateSegmentProgress>>& sender)
      : sender_(sender) {}
  UnreportedProgress(const UnreportedProgress&) = delete;
  UnreportedProgress& operator=(const UnreportedProgress&) = delete;
  ~UnreportedProgress() { flush(); }

  void add(std::uint64_t deleted, std::uint64_t scanned) noexcept {
    counts_.deleted_count = saturating_add(counts_.deleted_count, deleted);
    counts_.scanned_count = saturating_add(counts_.scanned_count, scanned);
  }
  void flush() noexcept {
    if (!sender_ || (counts_.deleted_count == 0 && counts_.scanned_count == 0)) return;
    try {
      // A reader that is gone only loses the message; the work goes on.
      (void)sender_->send(counts_);
    } catch (...) {}
    counts_ = {};
  }

 private:
  const std::optional<platform::async::Sender<TruncateSegmentProgress>>& sender_;
  TruncateSegmentProgress counts_;
};

// The call's result, or none once the token is cancelled; the call is then
// abandoned (its request stopped) before this returns.
template <class T>
platform::async::Task<std::optional<T>> unless_cancelled(platform::async::CancellationToken token,
                                                         platform::async::Task<T> call) {
  auto racing = platform::async::select(token.cancelled(), std::move(call));
  auto raced = co_await std::move(racing);
  if (raced.index() == 0) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<1>(raced)));
}

}  // namespace truncate_segment_detail
}  // namespace

namespace segment_detail = truncate_segment_detail;

platform::async::Task<std::expected<TableEstimates, ErrorResponse>> describe_table_estimates(DynamoClient client,
                                                                                             std::string table_name) {
  platform::aws::dynamodb::DescribeTableRequest request;
  request.table_name = std::move(table_name);
  auto describing = client->describe_table(std::move(request));
  auto described = co_await std::move(describing);
  if (!described) co_return std::unexpected(ErrorResponse::from_sdk_error(described.error()));
  if (!described->table) co_return std::unexpected(ErrorResponse::from_msg("Table metadata missing"));
  const auto& table = *described->table;
  TableEstimates estimates;
  estimates.items = table.item_count && *table.item_count > 0 ? static_cast<std::uint64_t>(*table.item_count) : 0;
  if (table.table_size_bytes) {
    estimates.bytes = *table.table_size_bytes > 0 ? static_cast<std::uint64_t>(*table.table_size_bytes) : 0;
  } else {
    estimates.bytes = estimates.items >= (std::uint64_t{1} << 54) ? UINT64_MAX : estimates.items * 1024;
  }
  co_return estimates;
}

std::uint64_t truncate_segment_count(std::uint64_t estimated_bytes) noexcept {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  std::uint64_t base = 32;
  if (estimated_bytes < 64 * kMiB) {
    base = 4;
  } else if (estimated_bytes < 512 * kMiB) {
    base = 8;
  } else if (estimated_bytes < 4096 * kMiB) {
    base = 16;
  }
  // One segment per 128 MiB, through a double as the plan is defined: the
  // rounding of very large sizes does not matter once the cap applies.
  const double wanted = std::ceil(static_cast<double>(estimated_bytes) * 0x1p-27);
  std::uint64_t needed = 0;
  if (wanted >= 0x1p64) {
    needed = UINT64_MAX;
  } else if (wanted > 0) {
    needed = static_cast<std::uint64_t>(wanted);
  }
  return std::min<std::uint64_t>(std::max(needed, base), 256);
}

platform::async::Task<std::expected<void, ErrorResponse>> execute_batch_delete(
    DynamoClient client, std::string table_name, std::vector<platform::aws::dynamodb::AttributeMap> chunk) {
  namespace ddb = platform::aws::dynamodb;
  std::map<std::string, std::vector<ddb::WriteRequest>> pending;
  auto& requests = pending[table_name];
  requests.reserve(chunk.size());
  for (auto& key : chunk) {
    ddb::WriteRequest write;
    write.delete_request = ddb::DeleteRequest{std::move(key)};
    requests.push_back(std::move(write));
  }
  int attempt = 0;
  while (true) {
    if (pending.empty()) co_return std::expected<void, ErrorResponse>();
    if (attempt > segment_detail::kMaxDeleteRetries) {
      auto left = pending.find(table_name);
      if (left != pending.end() && !left->second.empty()) {
        co_return std::unexpected(ErrorResponse::from_msg(std::string(kDeleteRetriesExhausted)));
      }
      co_return std::expected<void, ErrorResponse>();
    }
    ddb::BatchWriteItemRequest request;
    request.request_items = std::move(pending);
    auto writing = client->batch_write_item(std::move(request));
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(ErrorResponse::from_sdk_error(written.error()));
    if (!written->unprocessed_items || written->unprocessed_items->empty()) {
      co_return std::expected<void, ErrorResponse>();
    }
    // Resent exactly as the service handed it back.
    pending = std::move(*written->unprocessed_items);
    ++attempt;
    auto pause = platform::async::sleep(segment_detail::retry_delay(attempt));
    co_await pause;
  }
}

platform::async::Task<TruncateSegmentOutcome> truncate_segment(TruncateSegmentInput input) {
  namespace ddb = platform::aws::dynamodb;
  // The sender leaves with this frame, so the job's progress channel closes
  // once its last worker has ended.
  const std::optional<platform::async::Sender<TruncateSegmentProgress>> progress = std::move(input.progress);
  segment_detail::UnreportedProgress unreported(progress);
  const auto stop_asked = [&input] {
    return segment_detail::cancelled(input.cancel_flag) || input.cancel_token.is_cancelled();
  };
  if (stop_asked()) co_return std::unexpected(TruncateSegmentError::cancelled());

  TruncateSegmentResult totals;
  std::optional<ddb::AttributeMap> start_key;
  std::optional<std::string_view> sort_key;
  if (input.sort_key) sort_key = *input.sort_key;
  while (true) {
    ddb::ScanRequest request;
    request.table_name = input.table_name;
    request.limit = input.page_limit;
    request.segment = input.segment;
    request.total_segments = input.total_segments;
    request.projection_expression = input.projection_expression;
    request.expression_attribute_names = input.expression_attribute_names;
    request.exclusive_start_key = std::move(start_key);
    start_key.reset();
    auto scanning = segment_detail::unless_cancelled(input.cancel_token, input.client->scan(std::move(request)));
    auto answered = co_await std::move(scanning);
    if (!answered) co_return std::unexpected(TruncateSegmentError::cancelled());
    auto& page = *answered;
    if (!page) co_return std::unexpected(TruncateSegmentError::failed(page.error().display_text()));

    const std::uint64_t page_scanned = page->scanned_count > 0 ? static_cast<std::uint64_t>(page->scanned_count) : 0;
    totals.scanned_count = saturating_add(totals.scanned_count, page_scanned);
    unreported.add(0, page_scanned);
    if (page->items && !page->items->empty()) {
      if (segment_detail::cancelled(input.cancel_flag)) co_return std::unexpected(TruncateSegmentError::cancelled());
      std::vector<ddb::AttributeMap> keys;
      keys.reserve(page->items->size());
      for (const auto& item : *page->items) {
        auto key = corvabel::dynamodb::extract_key_from_item(item, input.partition_key, sort_key);
        if (!key) co_return std::unexpected(TruncateSegmentError::failed(key.error().display()));
        keys.push_back(std::move(*key));
      }
      // Chunk by chunk, each counted once DynamoDB confirmed it: a page may
      // stop between chunks, never lose their count.
      for (std::size_t start = 0; start < keys.size(); start += segment_detail::kDeleteChunkSize) {
        const std::size_t end = std::min(keys.size(), start + segment_detail::kDeleteChunkSize);
        std::vector<ddb::AttributeMap> chunk(std::make_move_iterator(keys.begin() + static_cast<std::ptrdiff_t>(start)),
                                             std::make_move_iterator(keys.begin() + static_cast<std::ptrdiff_t>(end)));
        auto deleting = segment_detail::unless_cancelled(
            input.cancel_token, execute_batch_delete(input.client, input.table_name, std::move(chunk)));
        auto deleted = co_await std::move(deleting);
        if (!deleted) co_return std::unexpected(TruncateSegmentError::cancelled());
        if (!*deleted) co_return std::unexpected(TruncateSegmentError::failed(deleted->error().display()));
        totals.deleted_count = saturating_add(totals.deleted_count, end - start);
        unreported.add(end - start, 0);
      }
    }
    unreported.flush();
    if (!page->last_evaluated_key) co_return totals;
    start_key = std::move(page->last_evaluated_key);
    if (stop_asked()) co_return std::unexpected(TruncateSegmentError::cancelled());
  }
}

}  // namespace corvabel_lib::service::dynamo_table_service
