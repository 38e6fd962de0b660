/*
 * Passes three cluster commands on to the DSQL discovery service: adding a cluster by hand,
 * refreshing one, and resolving its PrivateLink. None of them needs the session manager; the
 * service gets the app handle instead. Refresh and resolve share ClusterRefRequest, which names a
 * cluster by profile and ARN and may carry the tab that asked.
 */
#include "corvabel_lib/commands/dsql_clusters.hpp"

#include <corvabel/protocol/dsql/cluster.hpp>

#include "corvabel_lib/service/dsql_discovery.hpp"

namespace corvabel_lib::commands::dsql {

namespace json = platform::json;

// Writes the same three keys that from_json below reads, so a renamed key has to change in both.
void to_json(json::Writer& w, const ClusterRefRequest& v) {
  w.begin_object()
      .member("profileName", v.profile_name)
      .member("clusterArn", v.cluster_arn)
      .member("tabId", v.tab_id)
      .end_object();
}

json::ReadResult from_json(const json::Value& v, ClusterRefRequest& out) {
  return json::Record("ClusterRefRequest")
      .required("profileName", out.profile_name)
      .required("clusterArn", out.cluster_arn)
      .optional("tabId", out.tab_id)
      .read(v);
}

platform::async::Task<ipc::CommandReply> add_dsql_cluster_manual(ipc::CommandCall call) {
  auto request = call.required<corvabel::protocol::dsql::DsqlAddClusterRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  // The request is given away here, so nothing after this line may read it.
  auto adding = service::dsql_discovery::add_manual_cluster(call.app(), std::move(*request));
  auto added = co_await std::move(adding);
  if (!added) co_return ipc::CommandReply::failure(added.error());
  co_return ipc::CommandReply::success(*added);
}

platform::async::Task<ipc::CommandReply> refresh_dsql_cluster(ipc::CommandCall call) {
  auto request = call.required<ClusterRefRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  // Just the tab id of the call scope is filled in; the first two parts stay empty. The fields are
  // moved out one by one, which leaves request a shell that must not be read again.
  auto refreshing = service::dsql_discovery::refresh_cluster(
      call.app(), std::move(request->profile_name), std::move(request->cluster_arn),
      service::aws_call_ledger::AwsCallScope{std::nullopt, std::nullopt, std::move(request->tab_id)});
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return ipc::CommandReply::failure(refreshed.error());
  co_return ipc::CommandReply::success(*refreshed);
}

platform::async::Task<ipc::CommandReply> resolve_dsql_privatelink(ipc::CommandCall call) {
  auto request = call.required<ClusterRefRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  // Takes the same inputs and scope as refresh_dsql_cluster; the service function called and the
  // result type it answers with are what differ.
  auto resolving = service::dsql_discovery::resolve_privatelink(
      call.app(), std::move(request->profile_name), std::move(request->cluster_arn),
      service::aws_call_ledger::AwsCallScope{std::nullopt, std::nullopt, std::move(request->tab_id)});
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return ipc::CommandReply::failure(resolved.error());
  co_return ipc::CommandReply::success(*resolved);
}

}  // namespace corvabel_lib::commands::dsql
