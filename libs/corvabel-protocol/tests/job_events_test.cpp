/*
 * Pins the JSON payloads of the export job and snapshot events by comparing exact texts, then
 * reads a completed payload back to show that writer and reader agree.
 */
#include "corvabel/protocol/job_events.hpp"

#include <gtest/gtest.h>

#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::protocol::jobs {
namespace {
namespace json = platform::json;

TEST(JobEventsTest, PayloadsKeepTheirKeysInOrder) {
  EXPECT_EQ(json::to_json_text(ExportJobFailedPayload{"j1", std::nullopt}), R"({"jobId":"j1","errorMessage":null})");
  EXPECT_EQ(json::to_json_text(ExportJobCancelledPayload{"j1"}), R"({"jobId":"j1"})");
  // The size is 2^64 - 1, the largest unsigned 64-bit value. A detour through a signed integer or
  // a double would change its digits.
  EXPECT_EQ(json::to_json_text(
                ExportJobCompletedPayload{"j1", "/d/out.csv", 18446744073709551615ULL, ExportOutputFormat::csv}),
            R"({"jobId":"j1","outputFilePath":"/d/out.csv","outputSizeBytes":18446744073709551615,)"
            R"("outputFormat":"csv"})");
  EXPECT_EQ(json::to_json_text(SnapshotRecordUpdatedPayload{"s1", "arn:t", "dynamo-snapshot", "ready"}),
            R"({"snapshotId":"s1","tableArn":"arn:t","sourceType":"dynamo-snapshot","artifactStatus":"ready"})");
}

TEST(JobEventsTest, CompletedPayloadReadsBack) {
  // Proves the jsonl_gzip format survives the round trip without fixing its text, so a spelling
  // changed on both sides would still pass.
  const ExportJobCompletedPayload p{"j1", "/d/out.jsonl.gz", 42, ExportOutputFormat::jsonl_gzip};
  auto back = json::read_text<ExportJobCompletedPayload>(json::to_json_text(p));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);
}

}  // namespace
}  // namespace corvabel::protocol::jobs
