#pragma once

// One page of a table read: a typed Query on the table's key or a typed
// Scan, each one request, answered as an `OperationResult`.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <platform/async/task.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>
#include <string>
#include <utility>
#include <vector>

#include "corvabel/dynamodb/dynamo_error.hpp"
#include "corvabel/dynamodb/operation_result.hpp"

namespace corvabel::dynamodb {

namespace ddb = platform::aws::dynamodb;

using DynamoClient = std::shared_ptr<const ddb::DynamoDbClient>;
// Placeholder values in the order they were given; a later pair of the same
// placeholder wins.
using PlaceholderValues = std::vector<std::pair<std::string, ddb::AttributeValue>>;
using PlaceholderNames = std::map<std::string, std::string>;

class DynamoQueryOperation {
 public:
  DynamoQueryOperation(DynamoClient client, std::string table_name, std::string key_condition_expression,
                       PlaceholderValues key_condition_values, PlaceholderNames expression_attribute_names,
                       std::optional<std::string> index_name, std::optional<std::int32_t> limit,
                       std::optional<bool> scan_index_forward, bool consistent_read,
                       std::optional<ddb::AttributeMap> exclusive_start_key);

  // Replaces any filter set before.
  [[nodiscard]] DynamoQueryOperation with_filter(std::string expression, PlaceholderValues values,
                                                 PlaceholderNames names) &&;

  // The request `execute` sends. A filter placeholder that the key condition
  // already uses is reported on standard error; the filter's entry wins.
  [[nodiscard]] ddb::QueryRequest build_request() const;

  // One Query; the operation stays as it was.
  [[nodiscard]] platform::async::Task<std::expected<OperationResult, ErrorResponse>> execute() const;

 private:
  DynamoClient client_;
  std::string table_name_;
  std::string key_condition_expression_;
  PlaceholderValues key_condition_values_;
  PlaceholderNames expression_attribute_names_;
  std::optional<std::string> index_name_;
  std::optional<std::int32_t> limit_;
  std::optional<bool> scan_index_forward_;
  bool consistent_read_ = false;
  std::optional<ddb::AttributeMap> exclusive_start_key_;
  std::optional<std::string> filter_expression_;
  PlaceholderValues filter_values_;
  PlaceholderNames filter_names_;
};

class DynamoScanOperation {
 public:
  // The table name and limit are the arguments of `scan`; these are not kept.
  DynamoScanOperation(DynamoClient client, std::string table_name, std::optional<std::int32_t> limit);

  [[nodiscard]] DynamoScanOperation with_filter(std::string expression, PlaceholderValues values,
                                                PlaceholderNames names) &&;

  [[nodiscard]] ddb::ScanRequest build_request(std::string table_name, std::optional<std::string> index_name,
                                               std::optional<std::int32_t> limit,
                                               std::optional<ddb::AttributeMap> exclusive_start_key,
                                               bool consistent_read) const;

  // One Scan; the operation stays as it was.
  [[nodiscard]] platform::async::Task<std::expected<OperationResult, ErrorResponse>> scan(
      std::string table_name, std::optional<std::string> index_name, std::optional<std::int32_t> limit,
      std::optional<ddb::AttributeMap> exclusive_start_key, bool consistent_read) const;

 private:
  DynamoClient client_;
  std::optional<std::string> filter_expression_;
  PlaceholderValues filter_values_;
  PlaceholderNames filter_names_;
};

[[nodiscard]] ConsumptionDetails consumption_details_from(const ddb::ConsumedCapacity& capacity);

// The page of a Query or Scan answer: items as plain JSON, the cursor of its
// LastEvaluatedKey, counts, capacity and request id ("unknown" without one).
[[nodiscard]] std::expected<OperationResult, ErrorResponse> operation_result_from_response(
    const ddb::QueryResponse& response);

}  // namespace corvabel::dynamodb
