/*
 * Sends the host's events to the window through AppHandle, each under its own event name. Typed
 * payloads go through emit_payload, while text that is already written goes through emit. The app
 * state and AWS call functions return the result of the send; the job and snapshot functions drop
 * it, so their callers never learn that an event was lost. Nothing is kept between calls.
 */
#include "corvabel_lib/host/events.hpp"

#include <platform/json/writer.hpp>

namespace corvabel_lib::host {
namespace aws = corvabel::aws_tracing;
namespace jobs = corvabel::protocol::jobs;

std::expected<void, std::string> emit_app_state_updated(const AppHandle& app,
                                                        const corvabel::protocol::app::AppStatePayload& payload) {
  // A signal: the window reads the state again, the Athena metadata only when
  // its revision changed, so the event leaves the metadata out.
  return app.emit_payload(kAppStateUpdated, corvabel::protocol::app::AppStateWithoutAthenaMetadata{payload});
}

// Shares its event name with emit_app_state_updated, but the text goes out as given: the caller
// must have written it in the form that event's listeners read.
std::expected<void, std::string> emit_app_state_updated_text(const AppHandle& app, std::string text) {
  return app.emit(kAppStateUpdated, std::move(text));
}

// The record is taken by value and moved into the payload, so a caller that needs it again for the
// finished or failed event passes a copy.
std::expected<void, std::string> emit_aws_call_started(const AppHandle& app, aws::AwsCallRecord record) {
  return app.emit_payload(kAwsCallStarted, aws::AwsCallStartedPayload{std::move(record)});
}

std::expected<void, std::string> emit_aws_call_finished(const AppHandle& app, aws::AwsCallRecord record) {
  return app.emit_payload(kAwsCallFinished, aws::AwsCallFinishedPayload{std::move(record)});
}

std::expected<void, std::string> emit_aws_call_failed(const AppHandle& app, aws::AwsCallRecord record) {
  return app.emit_payload(kAwsCallFailed, aws::AwsCallFailedPayload{std::move(record)});
}

// The cast to void drops the result on purpose: a failed send neither stops nor changes the job's
// own handling.
void emit_export_job_failed(const AppHandle& app, jobs::ExportJobFailedPayload payload) {
  (void)app.emit_payload(kExportJobFailed, payload);
}

void emit_export_job_cancelled(const AppHandle& app, jobs::ExportJobCancelledPayload payload) {
  (void)app.emit_payload(kExportJobCancelled, payload);
}

void emit_export_job_completed(const AppHandle& app, jobs::ExportJobCompletedPayload payload) {
  (void)app.emit_payload(kExportJobCompleted, payload);
}

void emit_snapshot_record_updated(const AppHandle& app, jobs::SnapshotRecordUpdatedPayload payload) {
  (void)app.emit_payload(kSnapshotRecordUpdated, payload);
}

void emit_export_job_updated(const AppHandle& app, const corvabel::protocol::exports::ExportJobSummary& summary) {
  (void)app.emit_payload(kExportJobUpdated, summary);
}

// The summary is a plain JSON value, not a payload type, so it is written to text here and sent
// with emit.
void emit_import_job_updated(const AppHandle& app, const platform::json::Value& import_job_summary) {
  (void)app.emit(kImportJobUpdated, platform::json::write(import_job_summary));
}

void emit_truncate_job_updated(const AppHandle& app, const platform::json::Value& truncate_job_summary) {
  (void)app.emit(kTruncateJobUpdated, platform::json::write(truncate_job_summary));
}

jobs::SnapshotRecordUpdatedPayload snapshot_record_updated_payload(std::string_view snapshot_id,
                                                                   std::string_view table_arn,
                                                                   std::string_view source_type,
                                                                   std::string_view artifact_status) {
  // Copies the views, so the payload may outlive the arguments. The fields are filled by position
  // and all four are strings: a swapped pair would still compile.
  return {std::string(snapshot_id), std::string(table_arn), std::string(source_type), std::string(artifact_status)};
}

}  // namespace corvabel_lib::host
