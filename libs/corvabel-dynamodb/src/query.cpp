/*
 * Runs paged Query and Scan calls and turns both kinds of answer into one result type. Each
 * operation builds its request from its fields, plus arguments in the scan's case, awaits the
 * client, and on failure logs the error and returns it with the operation, region and table
 * attached. A successful page goes through a shared conversion that encodes the next-page cursor,
 * breaks down the consumed capacity and turns the items into JSON. One call fetches one page; the
 * caller passes the start key to go on.
 */
#include "corvabel/dynamodb/query.hpp"

#include <fmt/core.h>

#include <corvabel/aws_tracing/error_context.hpp>
#include <cstdio>

#include "corvabel/dynamodb/dynamodb_json.hpp"
#include "corvabel/dynamodb/pagination_cursor.hpp"

namespace corvabel::dynamodb {

namespace {
namespace query_detail {

// Takes the region from the client's configuration and leaves it unset when that is empty.
aws_tracing::AwsErrorContext page_error_context(const ddb::DynamoDbClient& client, std::string operation,
                                                const std::string& table_name) {
  aws_tracing::AwsErrorContext context;
  context.operation = std::move(operation);
  context.service = aws_tracing::AwsService::dynamodb;
  if (!client.config().region.empty()) context.region = client.config().region;
  context.resource = table_name;
  return context;
}

// Flattens the placeholder pairs into a map; if a placeholder occurs twice, the later value stays.
ddb::AttributeMap values_map(const PlaceholderValues& values) {
  ddb::AttributeMap map;
  for (const auto& [placeholder, value] : values) map.insert_or_assign(placeholder, value);
  return map;
}

void warn_placeholder_conflict(const std::string& placeholder) {
  fmt::print(stderr, "WARNING: Filter placeholder {} conflicts with key condition placeholder\n", placeholder);
}

}  // namespace query_detail
}  // namespace

DynamoQueryOperation::DynamoQueryOperation(DynamoClient client, std::string table_name,
                                           std::string key_condition_expression, PlaceholderValues key_condition_values,
                                           PlaceholderNames expression_attribute_names,
                                           std::optional<std::string> index_name, std::optional<std::int32_t> limit,
                                           std::optional<bool> scan_index_forward, bool consistent_read,
                                           std::optional<ddb::AttributeMap> exclusive_start_key)
    : client_(std::move(client)),
      table_name_(std::move(table_name)),
      key_condition_expression_(std::move(key_condition_expression)),
      key_condition_values_(std::move(key_condition_values)),
      expression_attribute_names_(std::move(expression_attribute_names)),
      index_name_(std::move(index_name)),
      limit_(limit),
      scan_index_forward_(scan_index_forward),
      consistent_read_(consistent_read),
      exclusive_start_key_(std::move(exclusive_start_key)) {}

// Consumes the operation and returns it with the filter in place. A second call replaces the
// earlier filter together with its values and names.
DynamoQueryOperation DynamoQueryOperation::with_filter(std::string expression, PlaceholderValues values,
                                                       PlaceholderNames names) && {
  filter_expression_ = std::move(expression);
  filter_values_ = std::move(values);
  filter_names_ = std::move(names);
  return std::move(*this);
}

// Merges the key condition's placeholders with the filter's, since DynamoDB takes one name map and
// one value map per request for both expressions.
ddb::QueryRequest DynamoQueryOperation::build_request() const {
  ddb::AttributeMap values = query_detail::values_map(key_condition_values_);
  // The filter is merged second, so on a shared placeholder its value replaces the key condition's
  // and a warning goes to stderr. A filter should therefore use placeholders of its own, apart
  // from ones like :pk.
  for (const auto& [placeholder, value] : filter_values_) {
    if (values.contains(placeholder)) query_detail::warn_placeholder_conflict(placeholder);
    values.insert_or_assign(placeholder, value);
  }
  ddb::NameMap names(expression_attribute_names_.begin(), expression_attribute_names_.end());
  for (const auto& [placeholder, name] : filter_names_) {
    if (names.contains(placeholder)) query_detail::warn_placeholder_conflict(placeholder);
    names.insert_or_assign(placeholder, name);
  }
  ddb::QueryRequest request;
  request.table_name = table_name_;
  request.key_condition_expression = key_condition_expression_;
  request.filter_expression = filter_expression_;
  request.expression_attribute_names = std::move(names);
  request.expression_attribute_values = std::move(values);
  request.index_name = index_name_;
  // DynamoDB applies the limit to items evaluated, before the filter. A page can thus hold fewer
  // matches than the limit, or none, and still have a next page.
  request.limit = limit_;
  request.scan_index_forward = scan_index_forward_;
  request.consistent_read = consistent_read_;
  request.exclusive_start_key = exclusive_start_key_;
  // INDEXES asks for the capacity of the table and of each index used, the breakdown that
  // consumption_details_from reads.
  request.return_consumed_capacity = "INDEXES";
  return request;
}

platform::async::Task<std::expected<OperationResult, ErrorResponse>> DynamoQueryOperation::execute() const {
  // Everything the task reads after its first suspension is held here, so the
  // operation may go away while the request is in flight.
  DynamoClient client = client_;
  const std::string table_name = table_name_;
  auto querying = client->query(build_request());
  auto answer = co_await std::move(querying);
  if (!answer) {
    fmt::print(stderr, "Error executing DynamoDB query: {}\n", answer.error().debug_text());
    co_return std::unexpected(ErrorResponse::from_sdk_error_with_context(
        answer.error(), query_detail::page_error_context(*client, "Query", table_name)));
  }
  co_return operation_result_from_response(*answer);
}

DynamoScanOperation::DynamoScanOperation(DynamoClient client, std::string /*table_name*/,
                                         std::optional<std::int32_t> /*limit*/)
    : client_(std::move(client)) {}

DynamoScanOperation DynamoScanOperation::with_filter(std::string expression, PlaceholderValues values,
                                                     PlaceholderNames names) && {
  filter_expression_ = std::move(expression);
  filter_values_ = std::move(values);
  filter_names_ = std::move(names);
  return std::move(*this);
}

// The filter comes from the operation, while table, index, limit and start key come with each
// call, so one scan operation can serve successive pages.
ddb::ScanRequest DynamoScanOperation::build_request(std::string table_name, std::optional<std::string> index_name,
                                                    std::optional<std::int32_t> limit,
                                                    std::optional<ddb::AttributeMap> exclusive_start_key,
                                                    bool consistent_read) const {
  ddb::ScanRequest request;
  request.table_name = std::move(table_name);
  request.index_name = std::move(index_name);
  request.limit = limit;
  request.filter_expression = filter_expression_;
  // Name and value maps stay unset when the filter has none, as DynamoDB refuses empty ones.
  if (!filter_names_.empty()) request.expression_attribute_names.emplace(filter_names_.begin(), filter_names_.end());
  if (!filter_values_.empty()) request.expression_attribute_values = query_detail::values_map(filter_values_);
  request.consistent_read = consistent_read;
  request.exclusive_start_key = std::move(exclusive_start_key);
  request.return_consumed_capacity = "INDEXES";
  return request;
}

platform::async::Task<std::expected<OperationResult, ErrorResponse>> DynamoScanOperation::scan(
    std::string table_name, std::optional<std::string> index_name, std::optional<std::int32_t> limit,
    std::optional<ddb::AttributeMap> exclusive_start_key, bool consistent_read) const {
  DynamoClient client = client_;
  // The table name is copied here while the other arguments are moved, because the error path
  // after the await still needs it.
  auto request =
      build_request(table_name, std::move(index_name), limit, std::move(exclusive_start_key), consistent_read);
  auto scanning = client->scan(std::move(request));
  auto answer = co_await std::move(scanning);
  if (!answer) {
    fmt::print(stderr, "Scan API error: {}\n", answer.error().debug_text());
    co_return std::unexpected(ErrorResponse::from_sdk_error_with_context(
        answer.error(), query_detail::page_error_context(*client, "Scan", table_name)));
  }
  co_return operation_result_from_response(*answer);
}

// Copies the totals and, where present, the table and index shares. A missing share stays nullopt,
// so "not reported" remains distinct from zero.
ConsumptionDetails consumption_details_from(const ddb::ConsumedCapacity& capacity) {
  ConsumptionDetails details;
  details.capacity_units = capacity.capacity_units;
  if (capacity.table) {
    details.table = TableConsumption{capacity.table->capacity_units, capacity.table->read_capacity_units,
                                     capacity.table->write_capacity_units};
  }
  auto indexes = [](const std::optional<std::map<std::string, ddb::Capacity>>& from)
      -> std::optional<std::map<std::string, IndexConsumption>> {
    if (!from) return std::nullopt;
    std::map<std::string, IndexConsumption> out;
    // For an index the total units alone are kept, without the read and write split that the table
    // gets.
    for (const auto& [name, share] : *from) out.emplace(name, IndexConsumption{share.capacity_units});
    return out;
  };
  details.global_secondary_indexes = indexes(capacity.global_secondary_indexes);
  details.local_secondary_indexes = indexes(capacity.local_secondary_indexes);
  return details;
}

// Converts one page. The one failure is a last key that cannot be encoded; it fails the whole
// page, since without a cursor the caller could not go on to the next one.
std::expected<OperationResult, ErrorResponse> operation_result_from_response(const ddb::QueryResponse& response) {
  OperationResult result;
  result.request_id = response.request_id.value_or("unknown");
  // No last key means there are no further pages, and the cursor then stays unset.
  if (response.last_evaluated_key) {
    auto cursor = encode_attr_map_token(*response.last_evaluated_key);
    if (!cursor) {
      return std::unexpected(
          ErrorResponse::from_msg(fmt::format("Failed to serialize pagination cursor: {}", cursor.error().message)));
    }
    result.last_evaluated_key = std::move(*cursor);
  }
  if (response.consumed_capacity) result.consumed_capacity = consumption_details_from(*response.consumed_capacity);
  if (response.items) {
    // Plain JSON values cannot fail to land in the item map, so the item
    // conversion has no failure of its own.
    result.items.reserve(response.items->size());
    // item_types remains empty until an item yields a mark, so a page without marks carries none.
    bool marked = false;
    for (std::size_t i = 0; i < response.items->size(); ++i) {
      const ddb::AttributeMap& item = (*response.items)[i];
      auto& out = result.items.emplace_back();
      platform::json::Object marks;
      for (const auto& [name, value] : item) {
        platform::json::Value mark;
        // The conversion returns the JSON for the value and may also fill mark; a mark left null
        // means there is nothing to record for that attribute.
        out.emplace(name, to_page_json(value, mark));
        if (!mark.is_null()) marks.add(name, std::move(mark));
      }
      if (marks.empty()) continue;
      if (!marked) {
        // Sized to the whole page at the first marked item so that item_types[i] belongs to
        // items[i]. With three items and marks on the second alone, it has three entries and
        // entries 0 and 2 keep their default value.
        result.item_types.resize(response.items->size());
        marked = true;
      }
      result.item_types[i] = platform::json::Value(std::move(marks));
    }
  }
  // Both counts are DynamoDB's own: scanned_count is taken before the filter and count after it,
  // so they differ when the filter drops items.
  result.count = response.count;
  result.scanned_count = response.scanned_count;
  return result;
}

}  // namespace corvabel::dynamodb
