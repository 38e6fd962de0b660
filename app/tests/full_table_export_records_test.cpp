/*
 * Checks the conversion of an export job into the record the local store keeps, and back.
 * build_changeset turns an ExportJobState into texts and signed numbers, as_record takes the place
 * of the database round trip, and export_job_state_from_record reads the result. Writing and
 * reading treat bad values differently: some are clamped or dropped, others refuse the whole job.
 * The last tests cover the shared cancel flag, the progress limit and the ids of jobs started in
 * the same second.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "corvabel_lib/service/full_table_export/job_state.hpp"
#include "corvabel_lib/service/full_table_export/persistence.hpp"

namespace corvabel_lib::service::full_table_export {
namespace {
using corvabel::local_store::TableExportJob;
using platform::base::UtcTime;

// A completed job with valid values, from which the tests change single fields. The creation time
// has nanoseconds so that a loss of precision in the stored text would show.
ExportJobState finished_job() {
  ExportJobState job;
  job.job_id = "2026-12-16_14-03-27";
  job.table_arn = "arn:aws:dynamodb:us-east-1:1:table/T";
  job.table_name = "T";
  job.profile_name = "dev";
  job.status = ExportJobStatus::completed;
  job.output_format = ExportOutputFormat::csv;
  job.total_segments = 4;
  job.segments_completed = 4;
  job.estimated_total_items = 2500;
  job.total_exported_items = 2500;
  job.estimated_total_bytes = 1 << 20;
  job.bytes_written = 123456;
  job.scan_limit = 100;
  job.created_at = UtcTime{std::chrono::seconds{1'797'429'807}} + std::chrono::nanoseconds{123'456'789};
  job.started_at = job.created_at + std::chrono::milliseconds{5};
  job.updated_at = job.created_at + std::chrono::seconds{3};
  job.completed_at = job.updated_at;
  job.output_file_path = "/data/exports/T/2026-12-16_14-03-27/T.csv";
  job.output_size_bytes = 99;
  return job;
}

// The values are matched by position, so their order must follow the members of TableExportJob;
// two neighbours of the same type could swap without a compile error. The leading 0 fills the one
// member that the changeset has no value for.
TableExportJob as_record(const corvabel::local_store::TableExportJobChangeset& c) {
  return {0,
          c.job_id,
          c.table_arn,
          c.table_name,
          c.profile_name,
          c.status,
          c.acknowledged_at,
          c.output_format,
          c.total_segments,
          c.segments_completed,
          c.estimated_total_items,
          c.total_exported_items,
          c.estimated_total_bytes,
          c.bytes_written,
          c.scan_limit,
          c.created_at,
          c.started_at,
          c.updated_at,
          c.completed_at,
          c.output_file_path,
          c.output_size_bytes,
          c.error_message,
          c.untyped_attributes_json,
          c.snapshot_status,
          c.snapshot_error};
}

TEST(FullExportRecordsTest, JobRoundTripsThroughItsRecord) {
  auto job = finished_job();
  // The count of 14 is larger than the two attributes listed, so it has to be stored in its own
  // right and not recomputed from the list.
  job.untyped_attributes = UntypedAttributes{{{"blob", "binary"}, {"tags", "string set"}}, 14};
  job.snapshot_status = SnapshotArtifactStatus::failed;
  job.snapshot_error = "Failed to build snapshot artifact: disk full";
  auto changeset = persistence::build_changeset(job);
  ASSERT_TRUE(changeset.has_value()) << changeset.error();
  // The stored text has all nine fractional digits and a numeric offset, not a Z.
  EXPECT_EQ(changeset->created_at, "2026-12-16T14:03:27.123456789+00:00");
  EXPECT_EQ(changeset->status, "completed");
  auto back = persistence::export_job_state_from_record(as_record(*changeset));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(to_summary(*back), to_summary(job));
  EXPECT_EQ(back->profile_name, "dev");
  // The record holds neither the job directory nor the cancel flag, so a job read back has an
  // empty path and a flag that is not set.
  EXPECT_TRUE(back->job_dir.empty());
  EXPECT_FALSE(back->cancel_requested->load());
}

TEST(FullExportRecordsTest, ReadsOffsetsNegativeCountersAndRefusesUnknownTexts) {
  auto record = as_record(*persistence::build_changeset(finished_job()));
  // Two hours ahead of UTC, so this is 14:03:27 UTC, the second that finished_job uses but without
  // its fraction.
  record.created_at = "2026-12-16T16:03:27+02:00";
  // Negative counters read as 0. A plain cast to unsigned would turn -5 into a number near the
  // 64-bit maximum.
  record.bytes_written = -5;
  record.output_size_bytes = -1;
  auto job = persistence::export_job_state_from_record(record);
  ASSERT_TRUE(job.has_value()) << job.error();
  EXPECT_EQ(job->created_at, UtcTime{std::chrono::seconds{1'797'429'807}});
  EXPECT_EQ(job->bytes_written, 0U);
  EXPECT_EQ(job->output_size_bytes, 0U);
  // A record of before the lost types were kept, or whose text does not
  // read, is still a job: one that lost none.
  for (const std::optional<std::string>& lost : {std::optional<std::string>(), std::optional<std::string>("{\"count\":"),
                                                 std::optional<std::string>(R"({"attributes":[{"name":1}],"count":1})")}) {
    auto older = record;
    older.untyped_attributes_json = lost;
    auto read = persistence::export_job_state_from_record(older);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->untyped_attributes, std::nullopt) << lost.value_or("NULL");
  }

  // Each refusal starts from a fresh copy of the good record, so only one field can be the cause.
  // The texts must match exactly, including case: "CSV" is not accepted.
  auto paused = record;
  paused.status = "paused";
  EXPECT_EQ(persistence::export_job_state_from_record(paused).error(), "Unknown export job status paused");
  auto upper = record;
  upper.output_format = "CSV";
  EXPECT_EQ(persistence::export_job_state_from_record(upper).error(), "Unknown export output format CSV");
  auto bad_time = record;
  bad_time.updated_at = "yesterday";
  EXPECT_FALSE(persistence::export_job_state_from_record(bad_time).has_value());
}

TEST(FullExportRecordsTest, WritesSaturateAndRefuseNonUtf8Paths) {
  auto job = finished_job();
  // Five billion does not fit the 32-bit column and is stored as its maximum; bytes_written stops
  // at the 64-bit one. An output size that does not fit is left out instead, so it reads as
  // unknown.
  job.total_segments = 5'000'000'000ULL;
  job.bytes_written = UINT64_MAX;
  job.output_size_bytes = UINT64_MAX;
  auto c = persistence::build_changeset(job);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->total_segments, 2'147'483'647);
  EXPECT_EQ(c->bytes_written, INT64_MAX);
  EXPECT_EQ(c->output_size_bytes, std::nullopt);

  // The byte 0xff never occurs in UTF-8. Writing the record fails because of it, while the summary
  // merely omits the path.
  job.output_file_path = std::filesystem::path("/data/\xff.csv");
  EXPECT_EQ(persistence::build_changeset(job).error(), "Output file path contains invalid UTF-8");
  EXPECT_EQ(to_summary(job).output_file_path, std::nullopt);
}

TEST(FullExportRecordsTest, SummaryAndCopiesShareTheCancelFlag) {
  ExportJobState job;
  const ExportJobState copy = job;
  // Set after the copy was made: the copy sees it because both hold the same flag through a
  // pointer. A flag copied by value would leave the other holder unaware of a cancel.
  job.cancel_requested->store(true);
  EXPECT_TRUE(copy.cancel_requested->load());
  job.estimated_total_items = 10;
  job.total_exported_items = 25;
  // The item total is only an estimate and can be passed: 25 of 10 would be 250 percent, so the
  // value is held at 100.
  EXPECT_EQ(to_summary(job).progress_pct, 100.0F);
}

TEST(FullExportRecordsTest, JobIdsInOneSecond) {
  std::tm local{};
  // std::tm counts years from 1900 and months from 0, so 126 and 11 mean December 2026.
  local.tm_year = 126;
  local.tm_mon = 11;
  local.tm_mday = 16;
  local.tm_hour = 14;
  local.tm_min = 3;
  local.tm_sec = 27;
  const auto base = base_job_id(local);
  EXPECT_EQ(base, "2026-12-16_14-03-27");
  // The first attempt uses the bare id and suffixes start at -v2, so there is no -v1.
  EXPECT_EQ(job_id_candidate(base, 1), "2026-12-16_14-03-27");
  EXPECT_EQ(job_id_candidate(base, 2), "2026-12-16_14-03-27-v2");
  EXPECT_EQ(job_id_candidate(base, 3), "2026-12-16_14-03-27-v3");
}

}  // namespace
}  // namespace corvabel_lib::service::full_table_export
