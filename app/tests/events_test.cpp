/*
 * Emits six job events through an AppHandle whose sink records them, then compares names and JSON
 * payload texts, in order, with literals. A changed key, field order or extra wrapper object
 * therefore fails the test. The same sink is then told to refuse deliveries.
 */
#include "corvabel_lib/host/events.hpp"

#include <gtest/gtest.h>

#include "shell_test_support.hpp"

namespace corvabel_lib::host {
namespace {
namespace jobs = corvabel::protocol::jobs;

TEST(EventsTest, JobEventsCarryTheirPayloadsUnwrapped) {
  auto sink = std::make_shared<RecordingSink>();
  AppHandle app(sink);
  emit_export_job_failed(app, {"j1", std::nullopt});
  emit_export_job_cancelled(app, {"j2"});
  emit_export_job_completed(app, {"j3", "/d/t.csv", 10, jobs::ExportOutputFormat::csv});
  emit_snapshot_record_updated(app, snapshot_record_updated_payload("s1", "arn:t", "dynamo-snapshot", "ready"));
  // This payload and the next are ready-made JSON handed through as it is, so their snake_case
  // keys stay, while the typed events above come out in camelCase.
  emit_import_job_updated(app, parse_json(R"({"job_id":"i1","status":"running"})"));
  emit_truncate_job_updated(app, parse_json(R"({"job_id":"t1","deleted_count":5})"));

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"export_job_failed", R"({"jobId":"j1","errorMessage":null})"},
      {"export_job_cancelled", R"({"jobId":"j2"})"},
      {"export_job_completed",
       R"({"jobId":"j3","outputFilePath":"/d/t.csv","outputSizeBytes":10,"outputFormat":"csv"})"},
      {"snapshot_record_updated",
       R"({"snapshotId":"s1","tableArn":"arn:t","sourceType":"dynamo-snapshot","artifactStatus":"ready"})"},
      {"import_job_updated", R"({"job_id":"i1","status":"running"})"},
      {"truncate_job_updated", R"({"job_id":"t1","deleted_count":5})"},
  };
  const auto events = sink->events();
  // An assertion, not an expectation: the loop below indexes events by the expected size.
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i].name, expected[i].first);
    EXPECT_EQ(events[i].payload, expected[i].second);
  }

  // A refused delivery is dropped: the job goes on.
  sink->refuse(true);
  emit_export_job_cancelled(app, {"j4"});
  // Still six: j4 was not recorded, and the emit returned normally.
  EXPECT_EQ(sink->events().size(), expected.size());
}

}  // namespace
}  // namespace corvabel_lib::host
