#pragma once

// The cluster commands of the DSQL screens: adding a cluster by hand,
// refreshing one cluster and resolving its PrivateLink details. Their AWS
// calls carry the request's tab id and no flow id.

#include <optional>
#include <string>

#include <platform/async/task.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::dsql {

// The argument of refresh_dsql_cluster and resolve_dsql_privatelink.
struct ClusterRefRequest {
  std::string profile_name{};
  std::string cluster_arn{};
  std::optional<std::string> tab_id{};
  friend bool operator==(const ClusterRefRequest&, const ClusterRefRequest&) = default;
};
void to_json(platform::json::Writer& w, const ClusterRefRequest& v);
platform::json::ReadResult from_json(const platform::json::Value& v, ClusterRefRequest& out);

// {"request": DsqlAddClusterRequest}: the stored DsqlCluster.
platform::async::Task<ipc::CommandReply> add_dsql_cluster_manual(ipc::CommandCall call);
// {"request": ClusterRefRequest}: the stored DsqlCluster.
platform::async::Task<ipc::CommandReply> refresh_dsql_cluster(ipc::CommandCall call);
// {"request": ClusterRefRequest}: DsqlPrivateLinkResolution.
platform::async::Task<ipc::CommandReply> resolve_dsql_privatelink(ipc::CommandCall call);

}  // namespace corvabel_lib::commands::dsql
