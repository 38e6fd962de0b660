#pragma once

#include <expected>
#include <memory>

#include "platform/async/task.hpp"
#include "platform/aws/athena/types.hpp"
#include "platform/aws/call_failure.hpp"
#include "platform/aws/client_config.hpp"
#include "platform/aws/client_runtime.hpp"

namespace platform::aws::athena {

template <class T>
using Outcome = std::expected<T, CallFailure>;

// The Athena client (AWS JSON 1.1, target prefix "AmazonAthena", SigV4
// "athena"). Cheap to copy: copies share the runtime. Every call sends one
// request (callers follow NextToken themselves) and is a lazy task: nothing
// is sent until it is first awaited, and abandoning it abandons the
// request. Requests carry only the members that are set; the request id of
// a reply comes from its "x-amzn-RequestId" header.
class AthenaClient {
 public:
  explicit AthenaClient(ClientConfig config);

  static ServiceInfo service_info();
  const ClientConfig& config() const { return runtime_->config(); }

  async::Task<Outcome<StartQueryExecutionResponse>> start_query_execution(StartQueryExecutionRequest request) const;
  async::Task<Outcome<GetQueryExecutionResponse>> get_query_execution(GetQueryExecutionRequest request) const;
  async::Task<Outcome<StopQueryExecutionResponse>> stop_query_execution(StopQueryExecutionRequest request) const;
  async::Task<Outcome<GetQueryResultsResponse>> get_query_results(GetQueryResultsRequest request) const;
  async::Task<Outcome<ListDatabasesResponse>> list_databases(ListDatabasesRequest request) const;
  async::Task<Outcome<ListTableMetadataResponse>> list_table_metadata(ListTableMetadataRequest request) const;
  async::Task<Outcome<GetTableMetadataResponse>> get_table_metadata(GetTableMetadataRequest request) const;
  async::Task<Outcome<ListDataCatalogsResponse>> list_data_catalogs(ListDataCatalogsRequest request) const;
  async::Task<Outcome<ListWorkGroupsResponse>> list_work_groups(ListWorkGroupsRequest request) const;
  async::Task<Outcome<GetWorkGroupResponse>> get_work_group(GetWorkGroupRequest request) const;

 private:
  // Shared with every call in flight, so a call outlives the client object.
  std::shared_ptr<const ClientRuntime> runtime_;
};

}  // namespace platform::aws::athena
