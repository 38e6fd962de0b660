/*
 * Checks the options, progress, states and JSON records of table exports. Options are read
 * leniently as to form: null, an object with either key spelling, or an array; wrong types and
 * repeated fields are refused. Summaries and start replies are written and compared as text with
 * keys in a fixed order, and progress_pct is checked at the edges where a division or a cap
 * matters.
 */
#include "corvabel/protocol/exports.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::protocol::exports {
namespace {
namespace json = platform::json;

TEST(ExportsTest, OptionsReadBothSpellingsAndTheArrayForm) {
  struct Case {
    const char* text;
    FullExportOptions expected;
  };
  // A null and an empty object both mean that no option is set. The unknown key "other" is
  // skipped, and an explicit null for outputFormat counts as unset. The array form takes segments,
  // scan limit and format in that order, with null for a gap.
  const Case cases[] = {
      {"null", {}},
      {"{}", {}},
      {R"({"scanLimit":50})", {std::nullopt, 50, std::nullopt}},
      {R"({"scan_limit":50,"other":true})", {std::nullopt, 50, std::nullopt}},
      {R"({"segments":4,"scanLimit":100,"outputFormat":"csv"})", {4, 100, ExportOutputFormat::csv}},
      {R"({"output_format":"jsonl-gzip"})", {std::nullopt, std::nullopt, ExportOutputFormat::jsonl_gzip}},
      {R"({"outputFormat":null})", {}},
      {R"([8,null,"csv"])", {8, std::nullopt, ExportOutputFormat::csv}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = json::read_text<FullExportOptions>(c.text);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(ExportsTest, OptionsRefuseDuplicatesWrongTypesAndUnknownFormats) {
  // The camelCase and snake_case spellings name one field, so giving both is a duplicate even when
  // the values agree, as with csv twice. Numbers in quotes are not converted, and an array of two
  // elements is too short.
  for (const char* text : {R"({"scanLimit":50,"scan_limit":60})", R"({"outputFormat":"csv","output_format":"csv"})",
                           R"({"segments":1,"segments":2})", R"({"outputFormat":"parquet"})",
                           R"({"segments":"4"})", R"({"segments":-1})", R"([1,2])", R"("csv")"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(json::read_text<FullExportOptions>(text).has_value());
  }
  // Repeated to make sure that the refusal comes from the duplicate and not from some other error.
  auto dup = json::read_text<FullExportOptions>(R"({"scanLimit":50,"scan_limit":60})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().to_string().find("duplicate field"), std::string::npos) << dup.error().to_string();
}

TEST(ExportsTest, ProgressNeverDividesByZeroNorPassesOneHundred) {
  // With no estimate and no segments there is nothing to divide by, and the result is 0.
  EXPECT_EQ(progress_pct(0, 0, 0, 0), 0.0F);
  // 25 of an estimated 10 would be 250 percent, so the value is capped at 100.
  EXPECT_EQ(progress_pct(10, 25, 4, 0), 100.0F);
  // A nonzero estimate takes precedence over segments: 50 of 200 gives 25, although 4 of 4
  // segments are done.
  EXPECT_EQ(progress_pct(200, 50, 4, 4), 25.0F);
  // Without an estimate the segments decide: 1 of 4 gives 25, and 9 of 4 on the next line is
  // capped at 100.
  EXPECT_EQ(progress_pct(0, 7, 4, 1), 25.0F);
  EXPECT_EQ(progress_pct(0, 7, 4, 9), 100.0F);
}

TEST(ExportsTest, StatusTextsAndActivity) {
  EXPECT_EQ(parse_export_job_status("cancelling"), ExportJobStatus::cancelling);
  // An unknown status text gives an empty optional, so callers must check before using the result.
  EXPECT_EQ(parse_export_job_status("paused"), std::nullopt);
  EXPECT_TRUE(is_active(ExportJobStatus::cancelling));
  EXPECT_FALSE(is_active(ExportJobStatus::cancelled));
}

TEST(ExportsTest, SummaryWritesEveryKeyInOrder) {
  // Status and output format are not set here; their defaults appear in the text as queued and
  // jsonl-gzip.
  ExportJobSummary s;
  s.job_id = "2026-12-16_14-03-27";
  s.table_arn = "arn:aws:dynamodb:us-east-1:1:table/T";
  s.table_name = "T";
  s.total_segments = 4;
  s.estimated_total_items = 4;
  s.scan_limit = 1000;
  // The added nanoseconds need all nine digits, .123456789, while updated_at falls on a whole
  // second and has no fraction.
  s.created_at = platform::base::UtcTime{std::chrono::seconds{1'797'429'807}} + std::chrono::nanoseconds{123'456'789};
  s.updated_at = platform::base::UtcTime{std::chrono::seconds{1'797'429'807}};
  EXPECT_EQ(json::to_json_text(s),
            R"({"job_id":"2026-12-16_14-03-27","table_arn":"arn:aws:dynamodb:us-east-1:1:table/T","table_name":"T",)"
            R"("status":"queued","acknowledged_at":null,"output_format":"jsonl-gzip","total_segments":4,)"
            R"("segments_completed":0,"estimated_total_items":4,"total_exported_items":0,"estimated_total_bytes":0,)"
            R"("bytes_written":0,"progress_pct":0.0,"scan_limit":1000,"created_at":"2026-12-16T14:03:27.123456789Z",)"
            R"("started_at":null,"updated_at":"2026-12-16T14:03:27Z","completed_at":null,"output_file_path":null,)"
            R"("output_size_bytes":null,"error_message":null,"untyped_attributes":null,"snapshot_status":null,)"
            R"("snapshot_error":null})");
  // The count is 3 while the list holds one attribute. It is written as given and not worked out
  // from the list.
  s.untyped_attributes = UntypedAttributes{{{"blob", "binary"}}, 3};
  s.snapshot_status = corvabel::protocol::snapshots::SnapshotArtifactStatus::failed;
  s.snapshot_error = "Snapshot build interrupted";
  // Only the tail is compared, since the keys before it have been checked above.
  EXPECT_TRUE(json::to_json_text(s).ends_with(
      R"("untyped_attributes":{"attributes":[{"name":"blob","kind":"binary"}],"count":3},)"
      R"("snapshot_status":"failed","snapshot_error":"Snapshot build interrupted"})"));
}

TEST(ExportsTest, StartResponseKeysInOrder) {
  // The missing warning is written as null, and estimates of 0 are kept as numbers.
  const StartExportResponse r{"id", "T", 4, 0, 0, "/d/exports/T/id", std::nullopt, ExportOutputFormat::csv};
  EXPECT_EQ(json::to_json_text(r),
            R"({"job_id":"id","table_name":"T","total_segments":4,"estimated_total_items":0,)"
            R"("estimated_total_bytes":0,"output_directory":"/d/exports/T/id","warning":null,"output_format":"csv"})");
}

}  // namespace
}  // namespace corvabel::protocol::exports
