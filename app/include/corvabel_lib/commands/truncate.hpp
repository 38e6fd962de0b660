#pragma once

// The truncate commands: the direct truncate and the truncate jobs.

#include <platform/async/task.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::truncate {

// truncate_dynamo_table {"profileName", "tableArn"}: {"deleted_count",
// "scanned_count", "segment_count"} once every segment is empty, or the
// ErrorResponse object.
platform::async::Task<ipc::CommandReply> truncate_dynamo_table(ipc::CommandCall call);
// start_truncate_table {"profileName", "tableArn"}: {"job_id", "table_name",
// "total_segments", "estimated_total_items"} without waiting for the job, or
// the refusal's text.
platform::async::Task<ipc::CommandReply> start_truncate_table(ipc::CommandCall call);
// cancel_truncate_table {"jobId"}: the job's summary, or "Job not found".
platform::async::Task<ipc::CommandReply> cancel_truncate_table(ipc::CommandCall call);
// get_latest_table_truncate {"tableArn"}: the summary of the table's latest
// job, or null.
platform::async::Task<ipc::CommandReply> get_latest_table_truncate(ipc::CommandCall call);

}  // namespace corvabel_lib::commands::truncate
