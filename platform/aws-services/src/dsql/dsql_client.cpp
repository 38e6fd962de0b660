/*
 * Asks the DSQL service about clusters with HTTP GET requests and turns the JSON replies into
 * typed responses. A client method builds the path and query, then run_dsql_call hands them to the
 * shared runtime together with callbacks that write the request, read an error and read the body.
 * The json_fields overloads tie the JSON member names to the struct members filled from the body.
 * A failed call comes back as the error side of the Outcome.
 */
#include "platform/aws/dsql/dsql_client.hpp"

#include <platform/json/fields.hpp>

#include "platform/aws/protocols.hpp"

namespace platform::aws::dsql {

using json::field;

// The parameter is unnamed and unused: its type alone selects the overload for the struct being
// read.
constexpr auto json_fields(json::Shape<ClusterSummary>) {
  return json::fields(field("identifier", &ClusterSummary::identifier), field("arn", &ClusterSummary::arn));
}
constexpr auto json_fields(json::Shape<ListClustersResponse>) {
  return json::fields(field("nextToken", &ListClustersResponse::next_token),
                      field("clusters", &ListClustersResponse::clusters));
}
constexpr auto json_fields(json::Shape<MultiRegionProperties>) {
  return json::fields(field("witnessRegion", &MultiRegionProperties::witness_region),
                      field("clusters", &MultiRegionProperties::clusters));
}
constexpr auto json_fields(json::Shape<EncryptionDetails>) {
  return json::fields(field("encryptionType", &EncryptionDetails::encryption_type),
                      field("kmsKeyArn", &EncryptionDetails::kms_key_arn),
                      field("encryptionStatus", &EncryptionDetails::encryption_status));
}
// The nested multi-region and encryption objects have their own overloads above.
constexpr auto json_fields(json::Shape<GetClusterResponse>) {
  using T = GetClusterResponse;
  return json::fields(field("identifier", &T::identifier), field("arn", &T::arn), field("status", &T::status),
                      field("creationTime", &T::creation_time),
                      field("deletionProtectionEnabled", &T::deletion_protection_enabled),
                      field("multiRegionProperties", &T::multi_region_properties), field("tags", &T::tags),
                      field("encryptionDetails", &T::encryption_details), field("endpoint", &T::endpoint));
}
constexpr auto json_fields(json::Shape<GetVpcEndpointServiceNameResponse>) {
  using T = GetVpcEndpointServiceNameResponse;
  return json::fields(field("serviceName", &T::service_name), field("clusterVpcEndpoint", &T::cluster_vpc_endpoint));
}

namespace dsql_detail {

// The parameters are taken by value so that the coroutine frame owns them while the call is
// suspended. The runtime pointer is a copy too, which keeps the runtime alive until the call ends.
template <class Response>
async::Task<Outcome<Response>> run_dsql_call(std::shared_ptr<const ClientRuntime> runtime, std::string operation,
                                             std::string path, QueryParams query) {
  Response response;
  OperationCall call;
  call.operation = operation;
  // The captures by reference point into this coroutine's frame, which lasts until the co_return
  // below.
  call.serialize = [&]() -> std::expected<HttpRequest, std::string> { return rest_json_request("GET", path, query); };
  call.parse_error = [](const HttpResponse& r) { return parse_json_error(r); };
  // The body is read straight into the local response; a false result reports a body that could
  // not be read.
  call.deserialize = [&response](const HttpResponse& r) { return json::read_record_text(r.body, response); };
  TypedInput input(query);
  auto invoking = runtime->invoke(std::move(call), input);
  std::expected<HttpResponse, CallFailure> result = co_await invoking;
  if (!result) {
    Outcome<Response> failed = std::unexpected(std::move(result.error()));
    co_return failed;
  }
  // The id comes from the HTTP reply, not the body, so it is set once the call has succeeded.
  response.request_id = result->aws_request_id();
  Outcome<Response> ok = std::move(response);
  co_return ok;
}

}  // namespace dsql_detail

ServiceInfo DsqlClient::service_info() {
  return ServiceInfo{"dsql", "DSQL", "dsql", {"DSQL", "dsql", "dsql", "dsql-fips"}};
}

DsqlClient::DsqlClient(ClientConfig config)
    : runtime_(std::make_shared<const ClientRuntime>(service_info(), std::move(config))) {}

async::Task<Outcome<ListClustersResponse>> DsqlClient::list_clusters(ListClustersRequest request) const {
  QueryParams query;
  // Without a token the query stays empty, which asks for the first page.
  if (request.next_token) query.emplace_back("next-token", *request.next_token);
  auto task = dsql_detail::run_dsql_call<ListClustersResponse>(runtime_, "ListClusters", "/cluster", std::move(query));
  Outcome<ListClustersResponse> result = co_await task;
  co_return result;
}

async::Task<Outcome<GetClusterResponse>> DsqlClient::get_cluster(GetClusterRequest request) const {
  auto task = dsql_detail::run_dsql_call<GetClusterResponse>(runtime_, "GetCluster",
                                                             "/cluster/" + encode_path_label(request.identifier), {});
  Outcome<GetClusterResponse> result = co_await task;
  co_return result;
}

async::Task<Outcome<GetVpcEndpointServiceNameResponse>> DsqlClient::get_vpc_endpoint_service_name(
    GetVpcEndpointServiceNameRequest request) const {
  // This path starts with "/clusters/", while get_cluster uses "/cluster/"; the two prefixes are
  // not interchangeable.
  auto task = dsql_detail::run_dsql_call<GetVpcEndpointServiceNameResponse>(
      runtime_, "GetVpcEndpointServiceName",
      "/clusters/" + encode_path_label(request.identifier) + "/vpc-endpoint-service-name", {});
  Outcome<GetVpcEndpointServiceNameResponse> result = co_await task;
  co_return result;
}

}  // namespace platform::aws::dsql
