/*
 * Drives the table-import reader with scripted coroutines in place of a real database. Three
 * layers are exercised from the bottom up: the fan-out that reads scan segments at once, the retry
 * loop round a single Scan, and the stream that splits pages into accepted and invalid items. The
 * scripts count calls or record requests in objects held by shared_ptr, so a coroutine and the
 * test body can both reach them. Tests that depend on time run on a manual clock and follow one
 * order: spawn the work, wait until its timers are pending, advance the clock, then block on the
 * joined result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <corvabel/import/scan.hpp>
#include <corvabel/import/sources.hpp>
#include <platform/async/manual_clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/sleep.hpp>

namespace {
using namespace corvabel::import;
using namespace std::chrono_literals;
using corvabel::protocol::imports::ImportPreflightIssueCode;
namespace aws = platform::aws;
namespace ddb = platform::aws::dynamodb;

TEST(ImportTableSource, TableNameFromArnAndDescription) {
  struct Case {
    std::string text;
    std::string name;
  };
  const Case cases[] = {
      {"arn:aws:dynamodb:eu-west-1:123456789012:table/Orders", "Orders"},
      {"arn:aws:dynamodb:eu-west-1:123456789012:table/Orders/stream/2026-01-01T00:00:00.000", "Orders"},
      {"Orders", "Orders"},
      {"arn:aws:dynamodb:eu-west-1:123456789012:table/", ""},
  };
  // A stream ARN gives the same name as its table because the part after the name is dropped. Text
  // that is not an ARN comes back unchanged, and an ARN that ends at the slash gives an empty
  // name.
  for (const Case& c : cases) EXPECT_EQ(table_name_from_arn(c.text), c.name) << c.text;
  EXPECT_EQ(table_source_description("arn:aws:dynamodb:eu-west-1:123456789012:table/Orders"),
            "Source table Orders (arn:aws:dynamodb:eu-west-1:123456789012:table/Orders)");
}

// ---- segment_pages ------------------------------------------------------------

struct Fetches {
  // Atomic because the coroutines that raise these counters run on worker threads while the test
  // thread may read them.
  std::atomic<int> calls{0};
  std::atomic<int> in_flight{0};
  // The high-water mark of in_flight; slow_page raises it and nothing lowers it.
  std::atomic<int> most_in_flight{0};
  std::vector<std::int32_t> started;  // segments in the order their first page was asked
};

// The page number serves both as the item's id and as the resume key, so three_pages can work out
// the next page from the key alone.
ddb::AttributeMap id_key(int page) { return {{"id", ddb::AttributeValue::number(std::to_string(page))}}; }

// Segment 0 has three pages, "1", "2", "3"; the third ends with an empty key.
platform::async::Task<std::expected<ddb::ScanResponse, std::string>> three_pages(std::shared_ptr<Fetches> fetches,
                                                                                 std::optional<ddb::AttributeMap> start) {
  ++fetches->calls;
  int page = 1;
  // The resume key names the page already served: no key gives page 1, and a key with id 2 gives
  // page 3.
  if (start) page = std::stoi(*start->at("id").as_n()) + 1;
  ddb::ScanResponse reply;
  reply.items = std::vector<ddb::AttributeMap>{id_key(page)};
  // The last page carries a key that is present but empty. The reader has to take that as the end:
  // passing it back as a start would make the lookup of "id" above throw.
  reply.last_evaluated_key = page < 3 ? id_key(page) : ddb::AttributeMap{};
  co_return reply;
}

// Reads a page stream to its end and flattens it to text. Each read has three outcomes: nothing
// (the end), an error, or a page. calls_after_first is a plain pointer, so the caller's variable
// must live until the task has finished.
platform::async::Task<std::vector<std::string>> drain_pages(scan::SegmentPages<std::string> pages,
                                                            std::shared_ptr<Fetches> fetches, int* calls_after_first) {
  std::vector<std::string> seen;
  for (;;) {
    auto reading = pages.next();
    auto page = co_await std::move(reading);
    // Written while nothing has been recorded yet, so it holds the fetch count as the first page
    // arrived. It is also written when the stream ends at once.
    if (seen.empty()) *calls_after_first = fetches->calls.load();
    if (!page) co_return seen;
    if (!*page) {
      // An error becomes an entry and reading goes on, so one failed segment does not hide the
      // pages of the others.
      seen.push_back("error " + page->error());
      continue;
    }
    for (const auto& item : **page) seen.push_back(*item.at("id").as_n());
  }
}

// Both runs share one Fetches. The final count of 3 therefore also depends on the run with no
// segments having fetched nothing.
TEST(ImportSegmentPages, NoSegmentsEndAtOnceAndOneSegmentKeepsItsOrder) {
  platform::async::Runtime runtime{{.worker_threads = 2}};
  auto fetches = std::make_shared<Fetches>();
  scan::PageFetch<std::string> fetch = [fetches](std::int32_t, std::optional<ddb::AttributeMap> start) {
    return three_pages(fetches, std::move(start));
  };

  int calls = -1;
  auto none = runtime.block_on(drain_pages(scan::segment_pages(fetch, 0, 8), fetches, &calls)).value();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(fetches->calls, 0);

  // Pages of one segment come in order; the next page is read only when asked.
  auto one = runtime.block_on(drain_pages(scan::segment_pages(fetch, 1, 8), fetches, &calls)).value();
  EXPECT_EQ(one, (std::vector<std::string>{"1", "2", "3"}));
  // One fetch had been made when page 1 was handed out, so page 2 was not read ahead even though
  // the last argument is 8.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fetches->calls, 3);
}

// A fetch that stays open until the clock moves, so the test can see how many overlap. It returns
// one item whose id is the segment number and sets no resume key, which makes each segment a
// single page.
platform::async::Task<std::expected<ddb::ScanResponse, std::string>> slow_page(std::shared_ptr<Fetches> fetches,
                                                                               std::int32_t segment) {
  const int now = ++fetches->in_flight;
  int most = fetches->most_in_flight.load();
  // Raises the maximum without a lock. A failed exchange reloads most with the current value, so
  // the loop ends once this call has stored its number or another has stored one at least as high.
  // With now 5 and most 3 it stores 5; with most already 6 it does nothing.
  while (now > most && !fetches->most_in_flight.compare_exchange_weak(most, now)) {
  }
  ++fetches->calls;
  // Sleeps on the runtime's clock. Under a manual clock each open fetch is one pending timer,
  // which is what the test counts.
  co_await platform::async::sleep(10ms);
  // Lowered before the failure is returned, so segment 7 leaves the count like the others.
  --fetches->in_flight;
  if (segment == 7) co_return std::unexpected(std::string("segment 7 failed"));
  ddb::ScanResponse reply;
  reply.items = std::vector<ddb::AttributeMap>{id_key(segment)};
  co_return reply;
}

// Wraps the handle of a spawned task in a task of its own, so that block_on can wait for the
// result.
platform::async::Task<std::vector<std::string>> joined_pages(
    platform::async::JoinHandle<std::vector<std::string>> handle) {
  auto result = co_await handle;
  co_return result.value();
}

TEST(ImportSegmentPages, ReadsAtMostSixtyFourSegmentsAtOnce) {
  auto clock = std::make_shared<platform::async::ManualClock>();
  platform::async::Runtime runtime{{.worker_threads = 1, .clock = clock}};
  auto fetches = std::make_shared<Fetches>();
  scan::PageFetch<std::string> fetch = [fetches](std::int32_t segment, std::optional<ddb::AttributeMap>) {
    return slow_page(fetches, segment);
  };
  int calls = -1;
  // Spawned rather than blocked on, because this thread has to stay free to move the clock.
  auto draining = runtime.spawn(drain_pages(scan::segment_pages(fetch, 200, 100), fetches, &calls));
  // 200 one-page segments: 64, 64, 64, then the last 8.
  for (std::size_t round : {64u, 64u, 64u, 8u}) {
    // All fetches of the round must be asleep before the clock moves. One that started to sleep
    // after the advance would wait for a later time and upset the count of the next round.
    ASSERT_TRUE(clock->wait_for_timers(round));
    // The exact count shows that no 65th fetch was started, although 100 was passed to
    // segment_pages.
    EXPECT_EQ(clock->pending_timers(), round);
    clock->advance(10ms);
  }
  const auto seen = runtime.block_on(joined_pages(std::move(draining))).value();
  EXPECT_EQ(fetches->calls, 200);
  EXPECT_EQ(fetches->most_in_flight, 64);
  // 199 items and one error entry.
  ASSERT_EQ(seen.size(), 200u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "error segment 7 failed"), 1);
  std::vector<int> segments;
  for (const auto& s : seen) {
    if (!s.starts_with("error")) segments.push_back(std::stoi(s));
  }
  // Segments may finish in any order, so the ids are sorted before the ends are checked. The 199
  // entries from 0 to 199 leave room for the missing 7.
  std::sort(segments.begin(), segments.end());
  ASSERT_EQ(segments.size(), 199u);
  EXPECT_EQ(segments.front(), 0);
  EXPECT_EQ(segments.back(), 199);
}

// ---- scan_with_retries --------------------------------------------------------

aws::CallFailure scan_failure(std::optional<std::string> code) {
  aws::ServiceError error;
  error.code = std::move(code);
  error.message = "scan refused";
  aws::HttpResponse raw;
  // The status is the same for all scripted failures, so in these tests a retry can depend on the
  // error code but not on the status.
  raw.status = 400;
  return aws::CallFailure::service_error(raw, error);
}

struct ScanScript {
  std::atomic<int> calls{0};
  // How many calls fail, counted from the first; the call after them succeeds.
  int failures = 0;
  std::string code;
};

platform::async::Task<ddb::Outcome<ddb::ScanResponse>> scripted_scan(std::shared_ptr<ScanScript> script) {
  // Calls are numbered from 1. With failures at 9, calls 1 to 9 fail and call 10 returns an item
  // with id 10, so the id tells which attempt succeeded.
  const int call = ++script->calls;
  if (call <= script->failures) co_return std::unexpected(scan_failure(script->code));
  ddb::ScanResponse reply;
  reply.items = std::vector<ddb::AttributeMap>{id_key(call)};
  co_return reply;
}

platform::async::Task<ScanOutcome> joined_scan(platform::async::JoinHandle<ScanOutcome> handle) {
  auto outcome = co_await handle;
  co_return outcome.value();
}

TEST(ImportScanRetries, ThrottlingIsRetriedNineTimesOnTheBackOff) {
  auto clock = std::make_shared<platform::async::ManualClock>();
  platform::async::Runtime runtime{{.worker_threads = 1, .clock = clock}};
  auto sleeper = std::make_shared<TimerSleeper>();
  const std::string arn = "arn:aws:dynamodb:us-east-1:123456789012:table/src";

  // Runs one scripted scan to its end and returns its outcome with the number of calls made. waits
  // has to equal the number of back-offs: with too few, the scan would sleep on a clock that
  // nobody moves and block_on would not return.
  auto run = [&](int failures, std::string code, platform::async::CancellationToken token, int waits) {
    auto script = std::make_shared<ScanScript>();
    script->failures = failures;
    script->code = std::move(code);
    ScanSend send = [script](ddb::ScanRequest) { return scripted_scan(script); };
    auto scanning = runtime.spawn(scan_with_retries(send, sleeper, arn, ddb::ScanRequest{}, token));
    for (int wait = 0; wait < waits; ++wait) {
      // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void
      // and this lambda returns a pair.
      EXPECT_TRUE(clock->wait_for_timers(1));
      clock->advance(5s);  // the longest back-off
    }
    ScanOutcome outcome = runtime.block_on(joined_scan(std::move(scanning))).value();
    return std::make_pair(std::move(outcome), script->calls.load());
  };

  // Nine throttling failures, then the page.
  for (const char* code : {"ThrottlingException", "ProvisionedThroughputExceededException", "RequestLimitExceeded"}) {
    auto [outcome, calls] = run(9, code, {}, 9);
    ASSERT_TRUE(outcome.has_value()) << code;
    EXPECT_EQ(*outcome->items->at(0).at("id").as_n(), "10");
    EXPECT_EQ(calls, 10);
  }
  // A tenth fails the page with the source error.
  {
    // The first call and nine retries use up the attempts. The tenth failure is returned without
    // another sleep, hence 9 waits for 10 calls.
    auto [outcome, calls] = run(10, "ThrottlingException", {}, 9);
    ASSERT_FALSE(outcome.has_value());
    ASSERT_TRUE(outcome.error().failure);
    EXPECT_EQ(outcome.error().failure->code, ImportPreflightIssueCode::source_unreadable);
    EXPECT_EQ(calls, 10);
  }
  // Other codes are never retried.
  {
    auto [outcome, calls] = run(1, "AccessDeniedException", {}, 0);
    ASSERT_FALSE(outcome.has_value());
    ASSERT_TRUE(outcome.error().failure);
    EXPECT_EQ(outcome.error().failure->code, ImportPreflightIssueCode::source_auth_failed);
    EXPECT_EQ(calls, 1);
    // The code is compared with its case, so the lower-case spelling counts as an unknown code and
    // is not retried.
    auto [lower, lower_calls] = run(1, "throttlingexception", {}, 0);
    EXPECT_FALSE(lower.has_value());
    EXPECT_EQ(lower_calls, 1);
  }
  // A cancel during the back-off ends the page without an error.
  {
    auto script = std::make_shared<ScanScript>();
    script->failures = 5;
    script->code = "ThrottlingException";
    ScanSend send = [script](ddb::ScanRequest) { return scripted_scan(script); };
    platform::async::CancellationToken token;
    auto scanning = runtime.spawn(scan_with_retries(send, sleeper, arn, ddb::ScanRequest{}, token));
    // Waiting for the timer makes the cancel land in the back-off and not in the first call. The
    // clock is never advanced here, so it is the token that ends the sleep.
    ASSERT_TRUE(clock->wait_for_timers(1));
    token.cancel();
    ScanOutcome outcome = runtime.block_on(joined_scan(std::move(scanning))).value();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().cancelled());
    EXPECT_EQ(script->calls, 1);
  }
}


// ---- stream -------------------------------------------------------------------

// Segment s of a table of `per_segment` items a segment, two pages each; items
// whose id ends in 0 have no "pk". Each page records its request.
struct TableScript {
  int per_segment = 0;
  // Guards requests, since the runtime in the stream test has two workers and segments are scanned
  // at the same time.
  std::mutex lock;
  std::vector<ddb::ScanRequest> requests;
};

platform::async::Task<ddb::Outcome<ddb::ScanResponse>> table_scan(std::shared_ptr<TableScript> table,
                                                                    ddb::ScanRequest request) {
  {
    std::lock_guard guard(table->lock);
    table->requests.push_back(request);
  }
  const int segment = request.segment.value_or(0);
  // The presence of a start key is enough to select the second page; its value is not read.
  const bool second = request.exclusive_start_key.has_value();
  const int half = table->per_segment / 2;
  ddb::ScanResponse reply;
  reply.items = std::vector<ddb::AttributeMap>{};
  // With 20 items a segment, the first page covers 0 to 9 and the second 10 to 19.
  for (int i = second ? half : 0; i < (second ? table->per_segment : half); ++i) {
    // Ids stay unique across segments while a segment has at most 100 items. Item 10 of segment 3
    // is 310, which ends in 0 and so gets no "pk".
    const int id = segment * 100 + i;
    ddb::AttributeMap item{{"id", ddb::AttributeValue::number(std::to_string(id))}};
    if (id % 10 != 0) item.emplace("pk", ddb::AttributeValue::string("k" + std::to_string(id)));
    reply.items->push_back(std::move(item));
  }
  // A table without items sets no resume key, so each segment ends after one page.
  if (!second && table->per_segment > 0) reply.last_evaluated_key = id_key(half);
  co_return reply;
}

struct Streamed {
  std::vector<PageOutcome> pages;
};

// Collects pages until the stream ends. A failed page is kept as an outcome like the rest, so the
// caller must test each one before reading its items.
platform::async::Task<Streamed> drain_stream(TablePageStream pages) {
  Streamed out;
  for (;;) {
    auto reading = pages.next();
    auto page = co_await std::move(reading);
    if (!page) co_return out;
    out.pages.push_back(std::move(*page));
  }
}

TEST(ImportTableStream, EightSegmentsChecksEveryItemAgainstTheDestinationKeys) {
  platform::async::Runtime runtime{{.worker_threads = 2}};
  const std::string arn = "arn:aws:dynamodb:us-east-1:123456789012:table/src";
  DestinationKeySchema schema{DestinationKeyAttribute{"pk", DestinationKeyKind::s}, std::nullopt};

  // An empty table: eight empty pages, one Scan a segment.
  auto empty = std::make_shared<TableScript>();
  ScanSend send_empty = [empty](ddb::ScanRequest request) { return table_scan(empty, std::move(request)); };
  DynamoTableImportSource empty_source(nullptr, arn, send_empty, std::make_shared<TimerSleeper>());
  Streamed none = runtime.block_on(drain_stream(empty_source.stream(schema, {}))).value();
  ASSERT_EQ(none.pages.size(), 8u);
  for (const auto& page : none.pages) {
    ASSERT_TRUE(page.has_value());
    EXPECT_TRUE(page->items.empty());
    EXPECT_EQ(page->invalid_items, 0u);
  }
  // Read without the lock: the stream has been drained, so no scan is adding to the list any more.
  ASSERT_EQ(empty->requests.size(), 8u);
  for (const auto& request : empty->requests) {
    // The whole ARN is sent as the table name, not the short name cut from it.
    EXPECT_EQ(request.table_name, arn);
    EXPECT_EQ(request.total_segments, 8);
    EXPECT_FALSE(request.limit || request.consistent_read || request.filter_expression);
  }

  // 20 items a segment: 2 of them lack "pk" and are counted, not handed on.
  auto table = std::make_shared<TableScript>();
  table->per_segment = 20;
  ScanSend send = [table](ddb::ScanRequest request) { return table_scan(table, std::move(request)); };
  DynamoTableImportSource source(nullptr, arn, send, std::make_shared<TimerSleeper>());
  Streamed streamed = runtime.block_on(drain_stream(source.stream(schema, {}))).value();
  // Eight segments of two pages each.
  ASSERT_EQ(streamed.pages.size(), 16u);
  std::uint64_t invalid = 0;
  std::vector<std::uint64_t> indexes;
  std::size_t accepted = 0;
  for (const auto& page : streamed.pages) {
    ASSERT_TRUE(page.has_value());
    invalid += page->invalid_items;
    for (const auto& item : page->items) {
      indexes.push_back(*item.source_position.item_index);
      EXPECT_TRUE(item.item.find("pk")->is_string());  // the key normalised to its plain value
      ++accepted;
    }
  }
  // Items 0 and 10 of each segment lack the key, one on each page: 8 times 2 is 16 invalid, and 8
  // times 18 is 144 accepted.
  EXPECT_EQ(invalid, 16u);
  EXPECT_EQ(accepted, 144u);
  // The dropped items used up their indexes too.
  std::sort(indexes.begin(), indexes.end());
  // Once sorted, equal indexes would stand next to each other, so finding no neighbouring pair
  // proves them unique. Sorting comes first because pages of different segments arrive in no fixed
  // order.
  EXPECT_EQ(std::adjacent_find(indexes.begin(), indexes.end()), indexes.end());
  EXPECT_LT(indexes.back(), 160u);

  // A cancelled token hands out nothing.
  platform::async::CancellationToken cancelled;
  cancelled.cancel();
  // The stream ends at its first read, with no page and no error entry for the cancel.
  Streamed stopped = runtime.block_on(drain_stream(source.stream(schema, cancelled))).value();
  EXPECT_TRUE(stopped.pages.empty());
}

}  // namespace
