/*
 * Writes job status as JSON, with the state sent as a name. The state's numeric value picks the
 * name, so the table and enum must keep the same order.
 */
#include "corvabel/protocol/dsql/job.hpp"

namespace corvabel::protocol::dsql {
namespace json = platform::json;

void to_json(json::Writer& w, DsqlJobState v) { w.string(kDsqlJobStateNames[static_cast<std::size_t>(v)]); }

void to_json(json::Writer& w, const DsqlJobStatus& v) {
  w.begin_object()
      .member("jobId", v.job_id)
      .member("state", v.state)
      .member("objectName", v.object_name)
      .member("details", v.details)
      .member("indexValid", v.index_valid)
      .member("updatedAt", v.updated_at)
      .end_object();
}

}  // namespace corvabel::protocol::dsql
