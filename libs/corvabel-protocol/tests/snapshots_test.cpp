/*
 * Covers the JSON form of a snapshot summary and the texts of its artifact formats. A summary is
 * filled, written, compared with an exact text, then parsed and read back to an equal value. The
 * format test feeds each name from json_name() into artifact_format_from_text(), so the two must
 * stay inverse.
 */
#include <gtest/gtest.h>

#include <platform/json/parser.hpp>

#include "corvabel/protocol/snapshots.hpp"

namespace {

using namespace corvabel::protocol::snapshots;
namespace base = platform::base;
namespace json = platform::json;

// Shortens time literals in the tests. The text has to be a valid RFC 3339 time, as the result is
// dereferenced without a check.
base::UtcTime at(std::string_view text) { return *base::parse_rfc3339(text); }

TEST(SnapshotSummary, WritesThePayloadKeysInOrderWithUtcTimes) {
  // The artifact format is not set, so the text shows its default, parquet. It is separate from
  // the export format, which is csv here.
  SnapshotSummary s;
  s.snapshot_id = "2024-05-01_13-45-10";
  s.source_type = std::string(kDynamoSnapshotSourceType);
  s.table_arn = "arn:aws:dynamodb:eu-west-1:123456789012:table/Orders";
  s.table_name = "Orders";
  s.artifact_path = "/d/sql-snapshots/v1/Orders-0123456789ab/snapshot_id=2024-05-01_13-45-10";
  s.artifact_size_bytes = 1234;
  s.artifact_status = SnapshotArtifactStatus::ready;
  s.export_format = corvabel::protocol::jobs::ExportOutputFormat::csv;
  // The schema is carried as a string holding JSON, so its quotes are escaped in the output
  // instead of nesting an array.
  s.schema_json = R"([{"name":"a","dataType":"BIGINT"}])";
  // The offset is folded into UTC: 15:45:10+02:00 is written as 13:45:10Z. The completion time
  // keeps three fraction digits, .120 and not .12.
  s.created_at = at("2024-05-01T15:45:10+02:00");
  s.completed_at = at("2024-05-01T13:46:00.120Z");
  s.is_available = true;
  const std::string text = json::to_json_text(s);
  EXPECT_EQ(text, R"({"snapshotId":"2024-05-01_13-45-10","sourceType":"dynamo-snapshot",)"
                  R"("tableArn":"arn:aws:dynamodb:eu-west-1:123456789012:table/Orders","tableName":"Orders",)"
                  R"("artifactFormat":"parquet","artifactPath":"/d/sql-snapshots/v1/Orders-0123456789ab/)"
                  R"(snapshot_id=2024-05-01_13-45-10","artifactSizeBytes":1234,"artifactStatus":"ready",)"
                  R"("artifactError":null,"exportFormat":"csv","exportFilePath":null,"exportSizeBytes":null,)"
                  R"("schemaJson":"[{\"name\":\"a\",\"dataType\":\"BIGINT\"}]","createdAt":"2024-05-01T13:45:10Z",)"
                  R"("completedAt":"2024-05-01T13:46:00.120Z","isAvailable":true})");
  auto value = json::parse(text);
  ASSERT_TRUE(value);
  SnapshotSummary back;
  ASSERT_TRUE(from_json(*value, back));
  EXPECT_EQ(back, s);
}

TEST(SnapshotArtifactFormat, TextsAreExact) {
  for (auto f : {SnapshotArtifactFormat::parquet, SnapshotArtifactFormat::duckdb, SnapshotArtifactFormat::jsonl_gzip,
                 SnapshotArtifactFormat::csv}) {
    // Adding a format means extending both directions and this list, since the loop covers just
    // the values named here.
    EXPECT_EQ(artifact_format_from_text(json_name(f)), f);
  }
  // Matching is case-sensitive, so an upper-case spelling yields no format.
  EXPECT_FALSE(artifact_format_from_text("PARQUET"));
  EXPECT_FALSE(artifact_format_from_text(""));
  EXPECT_EQ(json_name(SnapshotArtifactStatus::building), "building");
}

}  // namespace
