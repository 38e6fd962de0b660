#pragma once

// `AthenaApi` over the Athena service client: one AWS call per operation,
// the reply copied into the model's records, every failure an `AthenaError`
// carrying the shared AWS error record.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <corvabel/aws_tracing/error_context.hpp>
#include <platform/aws/athena/athena_client.hpp>

#include "corvabel/athena/model.hpp"

namespace corvabel::athena::sdk {

using model::AthenaError;
using model::Call;
using model::MetadataRequest;
using model::QueryRequest;

namespace aws = platform::aws::athena;

class SdkAthenaApi final : public model::AthenaApi {
 public:
  // Profile and region absent.
  explicit SdkAthenaApi(std::shared_ptr<const aws::AthenaClient> client);

  // The same API with profile and region replaced (an absent value clears
  // the field); the client stays.
  [[nodiscard]] SdkAthenaApi with_context(std::optional<std::string> profile, std::optional<std::string> region) &&;

  const std::optional<std::string>& profile() const { return profile_; }
  const std::optional<std::string>& region() const { return region_; }

  // The error context of one call: service athena, the operation, this
  // API's profile and region, and the resource (present even when empty).
  [[nodiscard]] aws_tracing::AwsErrorContext context(std::string_view operation, std::string_view resource) const;

  // A reply that lacks `missing`: "Athena did not return {missing}" as an
  // unknown-kind AWS error of the context, carrying the reply's request id.
  [[nodiscard]] static AthenaError missing_response(aws_tracing::AwsErrorContext context, std::string_view missing,
                                                    std::optional<std::string> request_id);

  Call<model::Submission> start_query(QueryRequest request) const override;
  Call<model::QueryExecution> get_query_execution(std::string query_execution_id) const override;
  Call<std::monostate> stop_query(std::string query_execution_id) const override;
  Call<model::ResultPage> get_results(std::string query_execution_id, std::optional<std::string> next_token,
                                      std::int32_t page_size) const override;
  Call<model::Page<model::Database>> list_databases(MetadataRequest request,
                                                    std::optional<std::string> next_token) const override;
  Call<model::Page<model::Table>> list_tables(MetadataRequest request,
                                              std::optional<std::string> next_token) const override;
  Call<model::TableResponse> describe_table(MetadataRequest request) const override;

 private:
  std::optional<std::string> profile_;
  std::optional<std::string> region_;
  std::shared_ptr<const aws::AthenaClient> client_;
};

// An Athena table record as the model's table; a time that cannot be
// rendered fails with "Athena returned an invalid table timestamp: {}"
// (creation time first), carrying the request id.
[[nodiscard]] model::Result<model::Table> table_from_aws(const aws::TableMetadata& table,
                                                         const aws_tracing::AwsErrorContext& context,
                                                         std::optional<std::string> request_id);

// Name, type (empty when absent) and comment of an Athena column.
[[nodiscard]] model::Column column_from_aws(const aws::Column& column);

// The name of the result column at `position` (from 1): its Label when that
// holds a character that is not white space, else its Name likewise, else
// "column_{position}".
[[nodiscard]] std::string result_column_name(const aws::ColumnInfo& column, std::size_t position);

// RFC 3339 in UTC with "Z": the fraction only from one microsecond up, as
// microseconds without trailing zeros; nanoseconds below are dropped. Only
// the years 1 to 9999 render; otherwise the failure's description.
[[nodiscard]] std::expected<std::string, std::string> render_timestamp(const aws::EpochTime& time);

}  // namespace corvabel::athena::sdk
