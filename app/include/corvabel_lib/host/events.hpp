#pragma once

// The events the shell sends to the front end and one emitter per event.
// Emitters only queue (AppHandle::emit), so they may run under a caller's lock.

#include <expected>
#include <string>
#include <string_view>

#include <corvabel/aws_tracing/aws_call_record.hpp>
#include <corvabel/protocol/app_state.hpp>
#include <corvabel/protocol/exports.hpp>
#include <corvabel/protocol/job_events.hpp>
#include <platform/json/value.hpp>

#include "corvabel_lib/host/app_handle.hpp"

namespace corvabel_lib::host {

inline constexpr std::string_view kAppStateUpdated = "app_state_updated";
inline constexpr std::string_view kAwsCallStarted = "aws-call-started";
inline constexpr std::string_view kAwsCallFinished = "aws-call-finished";
inline constexpr std::string_view kAwsCallFailed = "aws-call-failed";
inline constexpr std::string_view kExportJobUpdated = "export_job_updated";
inline constexpr std::string_view kExportJobFailed = "export_job_failed";
inline constexpr std::string_view kExportJobCancelled = "export_job_cancelled";
inline constexpr std::string_view kExportJobCompleted = "export_job_completed";
inline constexpr std::string_view kImportJobUpdated = "import_job_updated";
inline constexpr std::string_view kTruncateJobUpdated = "truncate_job_updated";
inline constexpr std::string_view kSnapshotRecordUpdated = "snapshot_record_updated";
inline constexpr std::string_view kWexlCollectionsChanged = "wexl_collections_changed";
inline constexpr std::string_view kWexlExecutionProgress = "wexl_execution_progress";
inline constexpr std::string_view kDsqlSessionUpdated = "dsql_session_updated";
inline constexpr std::string_view kDsqlRunUpdated = "dsql_run_updated";

std::expected<void, std::string> emit_app_state_updated(const AppHandle& app,
                                                        const corvabel::protocol::app::AppStatePayload& payload);
// The same event from its text, already written (store::app_state::to_event_json).
std::expected<void, std::string> emit_app_state_updated_text(const AppHandle& app, std::string text);

// The three call events carry {"record": record}; a failure comes back as the
// shell's text.
std::expected<void, std::string> emit_aws_call_started(const AppHandle& app,
                                                       corvabel::aws_tracing::AwsCallRecord record);
std::expected<void, std::string> emit_aws_call_finished(const AppHandle& app,
                                                        corvabel::aws_tracing::AwsCallRecord record);
std::expected<void, std::string> emit_aws_call_failed(const AppHandle& app,
                                                      corvabel::aws_tracing::AwsCallRecord record);

// Job events: a failure to deliver is dropped; the front end catches up on
// its next event or status request.
void emit_export_job_failed(const AppHandle& app, corvabel::protocol::jobs::ExportJobFailedPayload payload);
void emit_export_job_cancelled(const AppHandle& app, corvabel::protocol::jobs::ExportJobCancelledPayload payload);
void emit_export_job_completed(const AppHandle& app, corvabel::protocol::jobs::ExportJobCompletedPayload payload);
void emit_snapshot_record_updated(const AppHandle& app, corvabel::protocol::jobs::SnapshotRecordUpdatedPayload payload);
// The job summaries are sent unchanged, not wrapped: their features define
// them (until they do, as the JSON value they give).
void emit_export_job_updated(const AppHandle& app, const corvabel::protocol::exports::ExportJobSummary& summary);
void emit_import_job_updated(const AppHandle& app, const platform::json::Value& import_job_summary);
void emit_truncate_job_updated(const AppHandle& app, const platform::json::Value& truncate_job_summary);

[[nodiscard]] corvabel::protocol::jobs::SnapshotRecordUpdatedPayload snapshot_record_updated_payload(
    std::string_view snapshot_id, std::string_view table_arn, std::string_view source_type,
    std::string_view artifact_status);

}  // namespace corvabel_lib::host
