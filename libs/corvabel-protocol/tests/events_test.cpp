/*
 * Checks the JSON written for jobs that empty a table: the job summary, the reply to a start and
 * the final counts. These records use snake_case keys and real time values, which are formatted on
 * writing. Progress percentages go through float32_json_text, which has a test of its own because
 * the exact digits are part of the output.
 */
#include "corvabel/protocol/events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <platform/json/writer.hpp>

namespace corvabel::protocol::events {
namespace {
namespace json = platform::json;
using namespace std::chrono_literals;

// Takes nanoseconds since the Unix epoch. Seconds, milliseconds and microseconds convert to it
// without loss, so callers can add literals of mixed units.
platform::base::UtcTime at(std::chrono::nanoseconds since_epoch) { return platform::base::UtcTime(since_epoch); }

TEST(TruncateEventsTest, SummaryKeepsItsKeysInOrderWithNullsAndShortestTimes) {
  TruncateJobSummary summary;
  summary.job_id = "j1";
  summary.table_arn = "arn:aws:dynamodb:us-east-1:1:table/t";
  summary.table_name = "t";
  summary.total_segments = 4;
  // 1,700,000,000 seconds after the epoch is 2023-11-14T22:13:20Z. A whole second is written
  // without a fraction, and the extra 500 ms gives .500.
  summary.created_at = at(1'700'000'000s);
  summary.updated_at = at(1'700'000'000s + 500ms);
  EXPECT_EQ(json::to_json_text(summary),
            R"({"job_id":"j1","table_arn":"arn:aws:dynamodb:us-east-1:1:table/t","table_name":"t","status":"queued",)"
            R"("total_segments":4,"segments_completed":0,"estimated_total_items":0,"scanned_count":0,)"
            R"("deleted_count":0,"progress_pct":0.0,"created_at":"2023-11-14T22:13:20Z","started_at":null,)"
            R"("updated_at":"2023-11-14T22:13:20.500Z","completed_at":null,"error_message":null})");

  // The same summary is changed in place for a second round. The fraction grows in groups of three
  // digits: 1 us is written as .000001 and 1 ns as .000000001. The largest 64-bit count must keep
  // its digits.
  summary.status = TruncateJobStatus::cancelled;
  summary.deleted_count = std::numeric_limits<std::uint64_t>::max();
  summary.progress_pct = 100.0F;
  summary.started_at = at(1'700'000'000s + 1us);
  summary.completed_at = at(1'700'000'000s + 1ns);
  summary.error_message = "Cancelled by user";
  const std::string text = json::to_json_text(summary);
  EXPECT_NE(text.find(R"("deleted_count":18446744073709551615,"progress_pct":100.0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("started_at":"2023-11-14T22:13:20.000001Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("completed_at":"2023-11-14T22:13:20.000000001Z","error_message":"Cancelled by user"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("status":"cancelled")"), std::string::npos);
}

TEST(TruncateEventsTest, StatusNamesAndActivity) {
  // A job that is cancelling still counts as active; only cancelled, completed and failed end it.
  const std::pair<TruncateJobStatus, bool> cases[] = {
      {TruncateJobStatus::queued, true},     {TruncateJobStatus::running, true},
      {TruncateJobStatus::cancelling, true}, {TruncateJobStatus::cancelled, false},
      {TruncateJobStatus::completed, false}, {TruncateJobStatus::failed, false}};
  // The quoted names are joined without a separator, so one comparison covers both spelling and
  // order.
  std::string names;
  for (const auto& [status, active] : cases) {
    names += json::to_json_text(status);
    EXPECT_EQ(is_active(status), active) << json_name(status);
  }
  EXPECT_EQ(names, R"("queued""running""cancelling""cancelled""completed""failed")");
}

TEST(TruncateEventsTest, StartResponseAndTableResult) {
  EXPECT_EQ(json::to_json_text(TruncateStartResponse{"j1", "t", 4, 5000}),
            R"({"job_id":"j1","table_name":"t","total_segments":4,"estimated_total_items":5000})");
  EXPECT_EQ(json::to_json_text(TruncateTableResult{1200, 1200, 4}),
            R"({"deleted_count":1200,"scanned_count":1200,"segment_count":4})");
}

TEST(TruncateEventsTest, ProgressIsWrittenAsTheShortestSinglePrecisionText) {
  // Whole values keep a ".0", and 1e-6 is written as 1e-06. 100 times a single-precision third
  // gives 33.333336, the shortest text that reads back to that same float. JSON has no NaN, so it
  // is written as 0.0.
  const std::pair<float, const char*> cases[] = {
      {25.0F, "25.0"}, {100.0F, "100.0"}, {0.0F, "0.0"},    {100.0F * (1.0F / 3.0F), "33.333336"},
      {12.5F, "12.5"}, {0.1F, "0.1"},     {1e-6F, "1e-06"}, {std::numeric_limits<float>::quiet_NaN(), "0.0"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(float32_json_text(value), text);
    // NaN is left out of the way back, since its text "0.0" reads as zero and NaN equals nothing,
    // itself included.
    if (std::isfinite(value)) {
      EXPECT_EQ(std::strtof(text, nullptr), value) << text;
    }
  }
}

}  // namespace
}  // namespace corvabel::protocol::events
