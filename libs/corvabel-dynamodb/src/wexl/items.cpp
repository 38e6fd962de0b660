/*
 * Carries out the operations on single items, the paged reads and PartiQL statements. Control
 * enters at execute, which picks a path by operation kind; each path reads and checks the fields,
 * builds a request, awaits it through call and reduces the answer to a map value. A bad field ends
 * the operation before the first request is sent. The paged paths loop on a cursor taken from the
 * last answer, and a failure on a later page fails the whole operation, so the items gathered
 * until then are not returned.
 */
#include "corvabel/dynamodb/wexl/items.hpp"

#include <fmt/format.h>

#include "corvabel/dynamodb/wexl/expressions.hpp"
#include "corvabel/dynamodb/wexl/native.hpp"

namespace corvabel::dynamodb::wexl::items {

namespace async = platform::async;
namespace value = core::wexl::value;

namespace {

std::optional<std::string> text_field(const Operation& operation, std::string_view key) {
  if (auto text = operation.string(key)) return std::string(*text);
  return std::nullopt;
}

// The result's requestId is thus a string even when the answer has no id.
Value request_id(const std::optional<std::string>& id) { return Value::string(id ? *id : "unknown"); }

// The item or attributes of an answer, or null.
Value item_or_null(const std::optional<ddb::AttributeMap>& item) {
  // Only a missing map gives null; a map that is present but empty is still converted as an item.
  return item ? native::native_item(*item) : Value::null();
}

// "keyValues" or "item" as an attribute map.
Outcome<ddb::AttributeMap> item_field(const Operation& operation, std::string_view key) {
  auto found = required(operation, key);
  if (!found) return std::unexpected(std::move(found.error()));
  return native::item(**found);
}

// Without capacity data the key is left out entirely, so a caller has to test for its presence and
// not for null.
void put_capacity(value::Map& result, const std::optional<ddb::ConsumedCapacity>& consumed) {
  if (consumed) result.insert_or_assign("consumedCapacity", capacity(*consumed));
}

// The reduced answer of a put, update or delete.
template <class Response>
Value mutation_result(const Response& response) {
  // The put, update and delete responses share the three members read here, which is why one
  // template serves them. The attributes are null unless the answer brought some back.
  value::Map result;
  result.insert_or_assign("attributes", item_or_null(response.attributes));
  result.insert_or_assign("requestId", request_id(response.request_id));
  put_capacity(result, response.consumed_capacity);
  return Value::map(std::move(result));
}

// The members a put, an update and a delete read after their first ones.
struct Condition {
  std::optional<std::string> expression;
  std::optional<ddb::NameMap> names;
  std::optional<ddb::AttributeMap> values;
};

// Names are read before values, so when both are malformed the error about the names is the one
// reported.
Outcome<Condition> condition(const Operation& operation) {
  Condition out{text_field(operation, "conditionExpression"), std::nullopt, std::nullopt};
  auto placeholder_names = names(operation);
  if (!placeholder_names) return std::unexpected(std::move(placeholder_names.error()));
  out.names = std::move(*placeholder_names);
  auto placeholder_values = values(operation);
  if (!placeholder_values) return std::unexpected(std::move(placeholder_values.error()));
  out.values = std::move(*placeholder_values);
  return out;
}

// The table is taken by value, so the text lives in the coroutine's own frame across the await.
// The item is checked before the condition fields, which settles the error reported when both are
// bad.
async::Task<Outcome<Value>> put(const ddb::DynamoDbClient& client, const Operation& operation,
                                const OperationControl& control, std::string table) {
  auto item = item_field(operation, "item");
  if (!item) co_return std::unexpected(std::move(item.error()));
  auto when = condition(operation);
  if (!when) co_return std::unexpected(std::move(when.error()));
  // Designated initialisers have to follow the order in which the struct declares its members, so
  // these lines cannot be rearranged freely. The same holds for the other requests below.
  ddb::PutItemRequest request{.table_name = std::move(table),
                              .item = std::move(*item),
                              .condition_expression = std::move(when->expression),
                              .expression_attribute_names = std::move(when->names),
                              .expression_attribute_values = std::move(when->values),
                              // Sent as asked, also where DynamoDB refuses it (ALL_NEW).
                              .return_values = std::string(return_values(operation, "NONE")),
                              .return_consumed_capacity = std::string(capacity_setting(operation))};
  auto sending = client.put_item(std::move(request));
  auto calling = call(control, client, operation, "PutItem", std::move(sending));
  auto response = co_await std::move(calling);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return mutation_result(*response);
}

// Falls back to ALL_NEW, unlike put and remove, so an update that asks for nothing special returns
// the item as it stands after the change. Key, update expression and condition are checked in that
// order.
async::Task<Outcome<Value>> update(const ddb::DynamoDbClient& client, const Operation& operation,
                                   const OperationControl& control, std::string table) {
  auto key = item_field(operation, "keyValues");
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto expression = update_expression(operation);
  if (!expression) co_return std::unexpected(std::move(expression.error()));
  auto when = condition(operation);
  if (!when) co_return std::unexpected(std::move(when.error()));
  ddb::UpdateItemRequest request{.table_name = std::move(table),
                                 .key = std::move(*key),
                                 .update_expression = std::move(*expression),
                                 .condition_expression = std::move(when->expression),
                                 .expression_attribute_names = std::move(when->names),
                                 .expression_attribute_values = std::move(when->values),
                                 .return_values = std::string(return_values(operation, "ALL_NEW")),
                                 .return_consumed_capacity = std::string(capacity_setting(operation))};
  auto sending = client.update_item(std::move(request));
  auto calling = call(control, client, operation, "UpdateItem", std::move(sending));
  auto response = co_await std::move(calling);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return mutation_result(*response);
}

// With the fallback NONE the deleted item is not sent back; the setting "all-old" asks for it.
async::Task<Outcome<Value>> remove(const ddb::DynamoDbClient& client, const Operation& operation,
                                   const OperationControl& control, std::string table) {
  auto key = item_field(operation, "keyValues");
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto when = condition(operation);
  if (!when) co_return std::unexpected(std::move(when.error()));
  ddb::DeleteItemRequest request{.table_name = std::move(table),
                                 .key = std::move(*key),
                                 .condition_expression = std::move(when->expression),
                                 .expression_attribute_names = std::move(when->names),
                                 .expression_attribute_values = std::move(when->values),
                                 .return_values = std::string(return_values(operation, "NONE")),
                                 .return_consumed_capacity = std::string(capacity_setting(operation))};
  auto sending = client.delete_item(std::move(request));
  auto calling = call(control, client, operation, "DeleteItem", std::move(sending));
  auto response = co_await std::move(calling);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return mutation_result(*response);
}

// The members a query and a scan share, read in the order they are sent.
struct PageMembers {
  std::optional<std::string> key_condition;
  std::optional<std::string> filter;
  std::optional<std::string> projection;
  std::optional<ddb::NameMap> names;
  std::optional<ddb::AttributeMap> values;
  std::optional<std::string> index;
  std::optional<std::int32_t> segment;
  std::optional<std::int32_t> total_segments;
};

// Read afresh for each page, because send_page moves the members into its request and leaves
// nothing usable behind. The flag decides which fields count: the key condition is read for a
// query only, segment and totalSegments for a scan only.
Outcome<PageMembers> page_members(const Operation& operation, bool query) {
  PageMembers out;
  if (query) out.key_condition = text_field(operation, "keyConditionExpression");
  out.filter = text_field(operation, "filterExpression");
  out.projection = text_field(operation, "projectionExpression");
  auto placeholder_names = names(operation);
  if (!placeholder_names) return std::unexpected(std::move(placeholder_names.error()));
  out.names = std::move(*placeholder_names);
  auto placeholder_values = values(operation);
  if (!placeholder_values) return std::unexpected(std::move(placeholder_values.error()));
  out.values = std::move(*placeholder_values);
  out.index = text_field(operation, "indexName");
  // A scan can be split among several workers, each reading one segment out of the total; a query
  // has no such members.
  if (!query) {
    auto segment = int32(operation, "segment");
    if (!segment) return std::unexpected(std::move(segment.error()));
    out.segment = *segment;
    auto total = int32(operation, "totalSegments");
    if (!total) return std::unexpected(std::move(total.error()));
    out.total_segments = *total;
  }
  return out;
}

// One Query or Scan request; both answers have the same shape.
async::Task<Outcome<ddb::QueryResponse>> send_page(const ddb::DynamoDbClient& client, const Operation& operation,
                                                   const OperationControl& control, bool query, PageMembers members,
                                                   std::string table, std::optional<std::int32_t> limit,
                                                   std::optional<ddb::AttributeMap> start) {
  const bool consistent = boolean(operation, "consistentRead", false);
  const std::string capacity_mode(capacity_setting(operation));
  // This branch always returns, so the members, the table and the start key are moved from just
  // once, either here or in the scan below.
  if (query) {
    ddb::QueryRequest request{.table_name = std::move(table),
                              .index_name = std::move(members.index),
                              .limit = limit,
                              .consistent_read = consistent,
                              .scan_index_forward = boolean(operation, "scanIndexForward", true),
                              .exclusive_start_key = std::move(start),
                              .return_consumed_capacity = capacity_mode,
                              .projection_expression = std::move(members.projection),
                              .filter_expression = std::move(members.filter),
                              .key_condition_expression = std::move(members.key_condition),
                              .expression_attribute_names = std::move(members.names),
                              .expression_attribute_values = std::move(members.values)};
    auto sending = client.query(std::move(request));
    auto calling = call(control, client, operation, "Query", std::move(sending));
    co_return co_await std::move(calling);
  }
  ddb::ScanRequest request{.table_name = std::move(table),
                           .index_name = std::move(members.index),
                           .limit = limit,
                           .segment = members.segment,
                           .total_segments = members.total_segments,
                           .consistent_read = consistent,
                           .exclusive_start_key = std::move(start),
                           .return_consumed_capacity = capacity_mode,
                           .projection_expression = std::move(members.projection),
                           .filter_expression = std::move(members.filter),
                           .expression_attribute_names = std::move(members.names),
                           .expression_attribute_values = std::move(members.values)};
  auto sending = client.scan(std::move(request));
  auto calling = call(control, client, operation, "Scan", std::move(sending));
  co_return co_await std::move(calling);
}

}  // namespace

async::Task<Outcome<Value>> execute(const ddb::DynamoDbClient& client, const Operation& operation,
                                    const OperationControl& control) {
  // Stops an operation that has already ended before any field is read or any request is sent.
  if (auto stop = control.checkpoint(); !stop) co_return std::unexpected(terminated(stop.error()));
  // The kinds listed here must match those that the handler table routes to this function; one
  // routed here without a case ends in the default error.
  switch (operation.kind) {
    case OperationKind::dynamodb_get:
      co_return co_await get(client, operation, control);
    case OperationKind::dynamodb_query:
    case OperationKind::dynamodb_scan:
      co_return co_await read_pages(client, operation, control);
    case OperationKind::dynamodb_put:
    case OperationKind::dynamodb_update:
    case OperationKind::dynamodb_delete:
      co_return co_await mutate(client, operation, control);
    case OperationKind::dynamodb_execute_statement:
      co_return co_await statement(client, operation, control);
    default:
      co_return std::unexpected(error(codes::unsupported_operation, "Not an item operation."));
  }
}

// Table, key and names are checked in this order before the request is built, and the first error
// is returned. A read is eventually consistent unless consistentRead is true.
async::Task<Outcome<Value>> get(const ddb::DynamoDbClient& client, const Operation& operation,
                                const OperationControl& control) {
  auto table = table_to_send(client, operation);
  if (!table) co_return std::unexpected(std::move(table.error()));
  auto key = item_field(operation, "keyValues");
  if (!key) co_return std::unexpected(std::move(key.error()));
  std::optional<std::string> projection = text_field(operation, "projectionExpression");
  auto placeholder_names = names(operation);
  if (!placeholder_names) co_return std::unexpected(std::move(placeholder_names.error()));
  ddb::GetItemRequest request{.table_name = std::move(*table),
                              .key = std::move(*key),
                              .consistent_read = boolean(operation, "consistentRead", false),
                              .projection_expression = std::move(projection),
                              .expression_attribute_names = std::move(*placeholder_names),
                              .return_consumed_capacity = std::string(capacity_setting(operation))};
  auto sending = client.get_item(std::move(request));
  auto calling = call(control, client, operation, "GetItem", std::move(sending));
  auto response = co_await std::move(calling);
  if (!response) co_return std::unexpected(std::move(response.error()));
  value::Map result;
  result.insert_or_assign("item", item_or_null(response->item));
  // DynamoDB leaves the item out of its answer when the key matches nothing. That is a successful
  // result here, with found false and item null, and not an error.
  result.insert_or_assign("found", Value::boolean(response->item.has_value()));
  result.insert_or_assign("requestId", request_id(response->request_id));
  put_capacity(result, response->consumed_capacity);
  co_return Value::map(std::move(result));
}

// Resolves the table once for all three writes, then hands it over to the function for the kind. A
// bad table reference is therefore reported before any error in the item, key or condition.
async::Task<Outcome<Value>> mutate(const ddb::DynamoDbClient& client, const Operation& operation,
                                   const OperationControl& control) {
  auto table = table_to_send(client, operation);
  if (!table) co_return std::unexpected(std::move(table.error()));
  switch (operation.kind) {
    case OperationKind::dynamodb_put: {
      auto writing = put(client, operation, control, std::move(*table));
      co_return co_await std::move(writing);
    }
    case OperationKind::dynamodb_update: {
      auto writing = update(client, operation, control, std::move(*table));
      co_return co_await std::move(writing);
    }
    case OperationKind::dynamodb_delete: {
      auto writing = remove(client, operation, control, std::move(*table));
      co_return co_await std::move(writing);
    }
    default:
      co_return std::unexpected(error(codes::unsupported_operation, "Not an item operation."));
  }
}

// Runs one statement over one or more pages. Parameters and statement text are checked once, ahead
// of the loop, and used again for each page; only the token changes from one request to the next.
async::Task<Outcome<Value>> statement(const ddb::DynamoDbClient& client, const Operation& operation,
                                      const OperationControl& control) {
  std::vector<ddb::AttributeValue> parameters;
  if (auto found = operation.fields.find("parameters"); found != operation.fields.end()) {
    const value::List* list = found->second.if_list();
    // A missing field means no parameters, but a field that is present must be a list.
    if (list == nullptr) co_return std::unexpected(error(codes::type_mismatch, "parameters must be an array."));
    parameters.reserve(list->size());
    for (const Value& element : *list) {
      auto parameter = native::attribute(element);
      if (!parameter) co_return std::unexpected(std::move(parameter.error()));
      parameters.push_back(std::move(*parameter));
    }
  }
  auto text = operation.string("statement");
  if (!text) co_return std::unexpected(error(codes::missing_field, "statement is required."));
  // Without maxPages a single page is read; 0 stands for no limit.
  const std::int64_t max_pages = integer(operation, "maxPages").value_or(1);
  std::optional<std::string> next_token = text_field(operation, "nextToken");

  value::List items;
  std::int64_t pages = 0;
  // Replaced after each answer, so the result names the request of the last page only.
  Value last_request_id = Value::string("unknown");
  for (;;) {
    // The limit applies to each request, not to the whole result: with limit 10 and three pages,
    // up to 30 items can come back.
    auto limit = int32(operation, "limit");
    if (!limit) co_return std::unexpected(std::move(limit.error()));
    // The exchange must leave next_token empty. A moved-from optional still counts as set, so a
    // plain move would make the loop see a token after the last page and ask again.
    ddb::ExecuteStatementRequest request{.statement = std::string(*text),
                                         .consistent_read = boolean(operation, "consistentRead", false),
                                         .next_token = std::exchange(next_token, std::nullopt),
                                         .limit = *limit};
    // Copied and not moved, since the next page needs the same parameters. An empty list is left
    // unset.
    if (!parameters.empty()) request.parameters = parameters;
    auto sending = client.execute_statement(std::move(request));
    auto calling = call(control, client, operation, "ExecuteStatement", std::move(sending));
    auto response = co_await std::move(calling);
    if (!response) co_return std::unexpected(std::move(response.error()));
    last_request_id = request_id(response->request_id);
    if (response->items) {
      for (const ddb::AttributeMap& item : *response->items) items.push_back(native::native_item(item));
    }
    ++pages;
    // An empty token is treated like a missing one: the statement has no further pages.
    if (response->next_token && !response->next_token->empty()) next_token = std::move(response->next_token);
    // With maxPages 2 the first page goes on (1 < 2) and the second stops (2 < 2 fails), keeping
    // its token for the result. With 0 only a missing token ends the loop.
    if (!next_token || !(max_pages == 0 || pages < max_pages)) break;
  }
  value::Map result;
  // The count has to be taken before the next statement moves the items away.
  result.insert_or_assign("count", Value::integer(static_cast<std::int64_t>(items.size())));
  result.insert_or_assign("items", Value::list(std::move(items)));
  result.insert_or_assign("pages", Value::integer(pages));
  // Set when the page limit ended the loop early; a caller passes it back as nextToken to go on
  // from there.
  result.insert_or_assign("nextToken", next_token ? Value::string(*next_token) : Value::null());
  result.insert_or_assign("requestId", std::move(last_request_id));
  co_return Value::map(std::move(result));
}

// Reads a query or a scan page by page until the cursor runs out or maxPages or maxItems is
// reached. Items, scanned count and capacity are summed over the pages, while the request id is
// that of the last one. All fields are checked before the first request.
async::Task<Outcome<Value>> read_pages(const ddb::DynamoDbClient& client, const Operation& operation,
                                       const OperationControl& control) {
  const bool query = operation.kind == OperationKind::dynamodb_query;
  auto table = table_to_send(client, operation);
  if (!table) co_return std::unexpected(std::move(table.error()));
  auto start = start_key(operation);
  if (!start) co_return std::unexpected(std::move(start.error()));
  auto limit = int32(operation, "limit");
  if (!limit) co_return std::unexpected(std::move(limit.error()));
  const std::int64_t max_pages = integer(operation, "maxPages").value_or(1);
  // Absent means no bound on the items; unlike maxPages, 0 does not mean unlimited here but stops
  // after the first page.
  const std::optional<std::int64_t> max_items = integer(operation, "maxItems");

  std::optional<ddb::AttributeMap> next_key = std::move(*start);
  value::List items;
  std::int64_t pages = 0;
  std::int64_t scanned = 0;
  std::optional<Value> capacity_total;
  Value last_request_id = Value::string("unknown");
  for (;;) {
    auto members = page_members(operation, query);
    if (!members) co_return std::unexpected(std::move(members.error()));
    // The table is copied because later pages need it again. The exchange empties next_key, so
    // that after the answer it is set only if this page brought a new cursor.
    auto sending = send_page(client, operation, control, query, std::move(*members), *table, *limit,
                             std::exchange(next_key, std::nullopt));
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(std::move(response.error()));
    ++pages;
    // Counts the items DynamoDB looked at before the filter was applied, so it can be larger than
    // the number of items returned.
    scanned += response->scanned_count;
    last_request_id = request_id(response->request_id);
    if (response->items) {
      items.reserve(items.size() + response->items->size());
      for (const ddb::AttributeMap& item : *response->items) items.push_back(native::native_item(item));
      response->items.reset();
    }
    // The cursor alone tells whether more follows. A filter can leave a page without items while
    // further pages still have some, so an empty page must not end the loop.
    if (response->last_evaluated_key && !response->last_evaluated_key->empty()) {
      next_key = std::move(response->last_evaluated_key);
    }
    if (response->consumed_capacity) {
      Value page = capacity(*response->consumed_capacity);
      // The first page's capacity becomes the total as it is; later pages are added into it. If no
      // page reports any, the total stays unset and the result has no such key.
      if (!capacity_total) {
        capacity_total = std::move(page);
      } else {
        merge_capacity(*capacity_total, std::move(page));
      }
    }
    const auto gathered = static_cast<std::int64_t>(items.size());
    // Bounds are tested between pages only. With maxItems 10 and pages of 6, the loop goes on
    // after 6 and stops at 12, and all 12 are returned: the cursor points behind the whole page,
    // so cutting the list would make a resumed read skip items.
    const bool more = next_key && (max_pages == 0 || pages < max_pages) && (!max_items || gathered < *max_items);
    if (!more) break;
  }
  Value last_key = Value::null();
  // A cursor left over means the read stopped early. It goes out as a text token, the string form
  // that start_key accepts as exclusiveStartKey. If it cannot be encoded the operation fails,
  // since the caller would otherwise take the read for complete.
  if (next_key) {
    auto token = native::page_token(*next_key);
    if (!token) co_return std::unexpected(std::move(token.error()));
    last_key = Value::string(std::move(*token));
  }
  value::Map result;
  // Taken before the items are moved into the result.
  result.insert_or_assign("count", Value::integer(static_cast<std::int64_t>(items.size())));
  result.insert_or_assign("items", Value::list(std::move(items)));
  result.insert_or_assign("scannedCount", Value::integer(scanned));
  result.insert_or_assign("pages", Value::integer(pages));
  result.insert_or_assign("lastEvaluatedKey", std::move(last_key));
  result.insert_or_assign("requestId", std::move(last_request_id));
  if (capacity_total) result.insert_or_assign("consumedCapacity", std::move(*capacity_total));
  co_return Value::map(std::move(result));
}

// A missing field is no error and gives an empty optional. The range is tested before the cast,
// which would otherwise change the number: 2147483647 passes, while 2147483648 is refused instead
// of becoming -2147483648.
Outcome<std::optional<std::int32_t>> int32(const Operation& operation, std::string_view field) {
  const std::optional<std::int64_t> number = integer(operation, field);
  if (!number) return std::nullopt;
  if (*number < INT32_MIN || *number > INT32_MAX) {
    return std::unexpected(
        error(codes::type_mismatch, fmt::format("{} is outside the DynamoDB integer range.", field)));
  }
  return static_cast<std::int32_t>(*number);
}

// Accepts the cursor in two forms: a string is decoded as a page token, anything else is converted
// as a key map. Without the field the read starts at the beginning.
Outcome<std::optional<ddb::AttributeMap>> start_key(const Operation& operation) {
  auto found = operation.fields.find("exclusiveStartKey");
  if (found == operation.fields.end()) return std::nullopt;
  if (const std::string* token = found->second.if_string()) {
    auto key = native::decode_page_token(*token);
    if (!key) return std::unexpected(std::move(key.error()));
    return std::move(*key);
  }
  auto key = native::item(found->second);
  if (!key) return std::unexpected(std::move(key.error()));
  return std::move(*key);
}

// Adds one page's capacity into the running total, descending through nested maps such as the one
// for the table or for each index. A total with capacityUnits 1.5 and a page with 2.0 give 3.5.
// The page is taken by value so that its members can be moved into the total.
void merge_capacity(Value& total, Value page) {
  // Either kind of map is accepted on both sides; capacity builds native maps.
  value::Map* into = total.if_map() != nullptr ? total.if_map() : total.if_native_map();
  value::Map* from = page.if_map() != nullptr ? page.if_map() : page.if_native_map();
  if (into != nullptr && from != nullptr) {
    for (auto& [key, member] : *from) {
      auto existing = into->find(key);
      if (existing != into->end()) {
        merge_capacity(existing->second, std::move(member));
      } else {
        // A key seen for the first time, such as an index that no earlier page reported, is taken
        // over whole.
        into->emplace(key, std::move(member));
      }
    }
    return;
  }
  // Only two floating values are added. Any other pair leaves the total as it was, which is how
  // tableName, a string, keeps the value from the first page.
  const double* sum = total.if_float();
  const double* add = page.if_float();
  if (sum != nullptr && add != nullptr) total = Value::floating(*sum + *add);
}

}  // namespace corvabel::dynamodb::wexl::items
