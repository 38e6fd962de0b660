#pragma once

// The connection test of the connection editor: six stages reported live on
// the command's channel and in the in-app log, then their outcomes.

#include <string>
#include <string_view>

#include <corvabel/protocol/dsql/probe.hpp>
#include <platform/async/task.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::dsql {

inline constexpr std::string_view kProbeNoProfile = "Choose an AWS profile for this connection.";
inline constexpr std::string_view kProbeNoRole = "Enter a database role, for example admin.";

// The id of the first saved connection with exactly this profile, cluster
// ARN and role; the cluster ARN when none matches or the store can't be read.
[[nodiscard]] std::string probe_log_source_id(const host::AppHandle& app, std::string_view profile_name,
                                              std::string_view cluster_arn, std::string_view role);

// {"request": DsqlProbeRequest, "onStage": channel}: DsqlProbeResult.
platform::async::Task<ipc::CommandReply> test_dsql_connection(ipc::CommandCall call);

}  // namespace corvabel_lib::commands::dsql
