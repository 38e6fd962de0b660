#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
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
  for (const Case& c : cases) EXPECT_EQ(table_name_from_arn(c.text), c.name) << c.text;
  EXPECT_EQ(table_source_description("arn:aws:dynamodb:eu-west-1:123456789012:table/Orders"),
            "Source table Orders (arn:aws:dynamodb:eu-west-1:123456789012:table/Orders)");
}

// ---- segment_pages ------------------------------------------------------------

struct Fetches {
  std::atomic<int> calls{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  std::vector<std::int32_t> started;  // segments in the order their first page was asked
};

ddb::AttributeMap key_of(int page) { return {{"id", ddb::AttributeValue::number(std::to_string(page))}}; }

// Segment 0 has three pages, "1", "2", "3"; the third ends with an empty key.
platform::async::Task<std::expected<ddb::ScanResponse, std::string>> three_pages(std::shared_ptr<Fetches> fetches,
                                                                                 std::optional<ddb::AttributeMap> start) {
  ++fetches->calls;
  int page = 1;
  if (start) page = std::stoi(*start->at("id").as_n()) + 1;
  ddb::ScanResponse reply;
  reply.items = std::vector<ddb::AttributeMap>{key_of(page)};
  reply.last_evaluated_key = page < 3 ? key_of(page) : ddb::AttributeMap{};
  co_return reply;
}

platform::async::Task<std::vector<std::string>> drain_pages(scan::SegmentPages<std::string> pages,
                                                            std::shared_ptr<Fetches> fetches, int* calls_after_first) {
  std::vector<std::string> seen;
  for (;;) {
    auto reading = pages.next();
    auto page = co_await std::move(reading);
    if (seen.empty()) *calls_after_first = fetches->calls.load();
    if (!page) co_return seen;
    if (!*page) {
      seen.push_back("error " + page->error());
      continue;
    }
    for (const auto& item : **page) seen.push_back(*item.at("id").as_n());
  }
}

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
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fetches->calls, 3);
}

platform::async::Task<std::expected<ddb::ScanResponse, std::string>> slow_page(std::shared_ptr<Fetches> fetches,
                                                                               std::int32_t segment) {
  const int now = ++fetches->in_flight;
  int most = fetches->most_in_flight.load();
  while (now > most && !fetches->most_in_flight.compare_exchange_weak(most, now)) {
  }
  ++fetches->calls;
  co_await platform::async::sleep(10ms);
  --fetches->in_flight;
  if (segment == 7) co_return std::unexpected(std::string("segment 7 failed"));
  ddb::ScanResponse reply;
  reply.items = std::vector<ddb::AttributeMap>{key_of(segment)};
  co_return reply;
}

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
  auto draining = runtime.spawn(drain_pages(scan::segment_pages(fetch, 200, 100), fetches, &calls));
  // 200 one-page segments: 64, 64, 64, then the last 8.
  for (std::size_t round : {64u, 64u, 64u, 8u}) {
    ASSERT_TRUE(clock->wait_for_timers(round));
    EXPECT_EQ(clock->pending_timers(), round);
    clock->advance(10ms);
  }
  const auto seen = runtime.block_on(joined_pages(std::move(draining))).value();
  EXPECT_EQ(fetches->calls, 200);
  EXPECT_EQ(fetches->most_in_flight, 64);
  ASSERT_EQ(seen.size(), 200u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "error segment 7 failed"), 1);
  std::vector<int> segments;
  for (const auto& s : seen) {
    if (!s.starts_with("error")) segments.push_back(std::stoi(s));
  }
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
  raw.status = 400;
  return aws::CallFailure::service_error(raw, error);
}

struct ScanScript {
  std::atomic<int> calls{0};
  int failures = 0;
  std::string code;
};

platform::async::Task<ddb::Outcome<ddb::ScanResponse>> scripted_scan(std::shared_ptr<ScanScript> script) {
  const int call = ++script->calls;
  if (call <= script->failures) co_return std::unexpected(scan_failure(script->code));
  ddb::ScanResponse reply;
  reply.items = std::vector<ddb::AttributeMap>{key_of(call)};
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

  auto run = [&](int failures, std::string code, platform::async::CancellationToken token, int waits) {
    auto script = std::make_shared<ScanScript>();
    script->failures = failures;
    script->code = std::move(code);
    ScanSend send = [script](ddb::ScanRequest) { return scripted_scan(script); };
    auto scanning = runtime.spawn(scan_with_retries(send, sleeper, arn, ddb::ScanRequest{}, token));
    for (int wait = 0; wait < waits; ++wait) {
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
    ASSERT_TRUE(clock->wait_for_timers(1));
    token.cancel();
    ScanOutcome outcome = runtime.block_on(joined_scan(std::move(scanning))).value();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().cancelled());
    EXPECT_EQ(script->calls, 1);
  }
}

}  // namespace
