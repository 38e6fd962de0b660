// Transactions of request documents: up to 100 gets, or up to 100 puts,
// updates, deletes and condition checks applied all or nothing, in one
// request each.

#include <fmt/format.h>

#include "batch_race.hpp"
#include "corvabel/dynamodb/wexl/batch.hpp"
#include "corvabel/dynamodb/wexl/expressions.hpp"
#include "corvabel/dynamodb/wexl/native.hpp"
#include "white_space.hpp"

namespace corvabel::dynamodb::wexl::batch {

namespace async = platform::async;
namespace json = platform::json;
namespace value = core::wexl::value;

namespace {

// Bounds the entry list from above for gets and writes alike: 100 entries pass, 101 are refused.
constexpr std::size_t max_actions = 100;

// Cuts at each colon and keeps empty parts: "a::b" gives "a", "" and "b", and text without a colon
// gives one part. The parts are views into the caller's text, which has to outlive them.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    const auto colon = text.find(':', from);
    if (colon == std::string_view::npos) {
      parts.push_back(text.substr(from));
      return parts;
    }
    parts.push_back(text.substr(from, colon - from));
    from = colon + 1;
  }
}

// The fourth and fifth parts of a validated table ARN.
std::pair<std::string, std::string> region_and_account(std::string_view arn) {
  // Parts 3 and 4 are read without a bounds check, so the ARN needs at least four colons.
  // "arn:aws:dynamodb:eu-west-1:123456789012:table/orders" gives "eu-west-1" and "123456789012",
  // copied into strings because the parts are views into arn.
  const auto parts = split(arn);
  return {std::string(parts[3]), std::string(parts[4])};
}

std::optional<std::string> text(const Operation& operation, std::string_view key) {
  if (auto found = operation.string(key)) return std::string(*found);
  return std::nullopt;
}

}  // namespace

// Turns the entries under field into one complete Operation per entry. Values of the request act
// as defaults, the entry's own fields override them, and the first bad entry fails the whole call
// with no partial list.
Outcome<std::vector<Operation>> transaction_actions(const Operation& operation, std::string_view field) {
  // The request needs a table reference of its own even if each entry names a table, because its
  // region and account are what the entries are compared with.
  auto arn = table_reference(operation);
  if (!arn) return std::unexpected(std::move(arn.error()));
  auto entries = list(operation, field, true);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (entries->empty() || entries->size() > max_actions)
    return std::unexpected(error(codes::schema, "Transactions require between 1 and 100 actions."));

  auto [region, account] = region_and_account(*arn);
  // An explicit region field takes precedence over the region in the ARN for the comparison below.
  // The account has no such override and comes from the ARN alone.
  if (auto given = operation.string("region")) region = std::string(*given);

  value::Map inherited;
  // Just these three fields pass down. Others, such as clientRequestToken, belong to the request
  // as a whole and are read from it directly by the execute functions.
  for (std::string_view key : {"name", "region", "tableArn"}) {
    if (auto found = operation.fields.find(key); found != operation.fields.end())
      inherited.insert_or_assign(std::string(key), found->second);
  }

  std::vector<Operation> actions;
  actions.reserve(entries->size());
  for (const Value& entry : *entries) {
    const value::Map* own = entry.if_map();
    if (own == nullptr) own = entry.if_native_map();
    if (own == nullptr) return std::unexpected(error(codes::type_mismatch, "Transaction actions must be tables."));
    Operation action{.kind = operation.kind, .fields = inherited, .span = operation.span};
    // insert_or_assign lets the entry win over the inherited value: with tableArn A on the request
    // and B on the entry, the action uses B. A plain insert would keep A.
    for (const auto& [key, field_value] : *own) action.fields.insert_or_assign(key, field_value);
    // Resolved after the merge, so an entry without a tableArn is judged by the inherited one.
    auto entry_arn = table_reference(action);
    if (!entry_arn) return std::unexpected(std::move(entry_arn.error()));
    const auto [entry_region, entry_account] = region_and_account(*entry_arn);
    if (entry_region != region)
      return std::unexpected(error(codes::region_mismatch, "Transaction tables must share one region."));
    if (entry_account != account)
      return std::unexpected(error(codes::schema, "Transaction tables must share one AWS account."));
    actions.push_back(std::move(action));
  }
  return actions;
}

// Builds one element with exactly one of its four members set, chosen by action. The parts the
// actions share are read first and then moved into the one branch that runs, so no piece is moved
// twice.
Outcome<ddb::TransactWriteItem> build_transact_write(const ddb::DynamoDbClient& client, const Operation& entry) {
  auto table = table_to_send(client, entry);
  if (!table) return std::unexpected(std::move(table.error()));
  std::optional<std::string> condition = text(entry, "conditionExpression");
  auto placeholder_names = names(entry);
  if (!placeholder_names) return std::unexpected(std::move(placeholder_names.error()));
  auto placeholder_values = values(entry);
  if (!placeholder_values) return std::unexpected(std::move(placeholder_values.error()));

  // A missing field and "none" both send "NONE"; "all-old" sends "ALL_OLD", and any other text is
  // refused instead of being passed on.
  std::string on_failure = "NONE";
  if (auto given = entry.string("returnValuesOnConditionCheckFailure")) {
    if (*given == "all-old") {
      on_failure = "ALL_OLD";
    } else if (*given != "none") {
      return std::unexpected(error(codes::schema, "Invalid condition-check return values."));
    }
  }
  // Checked before the item or key is read, so a misspelled action is reported as such and not as
  // a missing key. It also leaves condition-check as the sole case for the final else.
  const auto action = entry.string("action");
  if (!action || (*action != "put" && *action != "update" && *action != "delete" && *action != "condition-check"))
    return std::unexpected(error(codes::schema, "Unknown transaction action."));

  ddb::TransactWriteItem element;
  if (*action == "put") {
    // A put carries its key inside the full item, so this branch returns before keyValues is asked
    // for.
    auto item = required_item(entry, "item");
    if (!item) return std::unexpected(std::move(item.error()));
    element.put = ddb::Put{.table_name = std::move(*table),
                           .item = std::move(*item),
                           .condition_expression = std::move(condition),
                           .expression_attribute_names = std::move(*placeholder_names),
                           .expression_attribute_values = std::move(*placeholder_values),
                           .return_values_on_condition_check_failure = std::move(on_failure)};
    return element;
  }
  auto key = required_item(entry, "keyValues");
  if (!key) return std::unexpected(std::move(key.error()));
  if (*action == "update") {
    auto expression = update_expression(entry);
    if (!expression) return std::unexpected(std::move(expression.error()));
    element.update = ddb::Update{.table_name = std::move(*table),
                                 .key = std::move(*key),
                                 .update_expression = std::move(*expression),
                                 .condition_expression = std::move(condition),
                                 .expression_attribute_names = std::move(*placeholder_names),
                                 .expression_attribute_values = std::move(*placeholder_values),
                                 .return_values_on_condition_check_failure = std::move(on_failure)};
  } else if (*action == "delete") {
    element.delete_ = ddb::Delete{.table_name = std::move(*table),
                                  .key = std::move(*key),
                                  .condition_expression = std::move(condition),
                                  .expression_attribute_names = std::move(*placeholder_names),
                                  .expression_attribute_values = std::move(*placeholder_values),
                                  .return_values_on_condition_check_failure = std::move(on_failure)};
  } else {
    // Sent unchanged; only an expression of nothing but white space is refused.
    if (!condition || wexl::detail::trim_white_space(*condition).empty())
      return std::unexpected(error(codes::missing_field, "A condition check requires conditionExpression."));
    // The check above proved that condition holds a value, so the plain string can be moved out of
    // the optional.
    element.condition_check = ddb::ConditionCheck{.table_name = std::move(*table),
                                                  .key = std::move(*key),
                                                  .condition_expression = std::move(*condition),
                                                  .expression_attribute_names = std::move(*placeholder_names),
                                                  .expression_attribute_values = std::move(*placeholder_values),
                                                  .return_values_on_condition_check_failure = std::move(on_failure)};
  }
  return element;
}

// Matches responses to gets by position: the item at index n answers the get at index n. Three
// gets whose second finds nothing give [first, null, third], so a caller can still line the list
// up with its request.
Outcome<value::List> transaction_results(std::span<const ddb::ItemResponse> responses, std::size_t gets) {
  // A response count that differs from the number of gets could put items beside the wrong keys,
  // so it is an error and not a shorter list.
  if (responses.size() != gets) {
    return std::unexpected(
        error(codes::aws, "The transaction response did not preserve the requested item positions."));
  }
  value::List items;
  items.reserve(gets);
  for (const ddb::ItemResponse& response : responses) {
    if (response.item && !response.item->empty()) {
      items.push_back(native::native_item(*response.item));
    } else {
      items.push_back(Value::null());
    }
  }
  return items;
}

// Keeps the reasons in the order given, which ties a reason to the action at the same position. An
// entry has its code, message and item keys even when the reason lacks them, and an empty span
// still gives an empty list.
json::Value cancellation_details(std::span<const ddb::CancellationReason> reasons) {
  json::Array list;
  list.reserve(reasons.size());
  for (const ddb::CancellationReason& reason : reasons) {
    json::Object entry;
    entry.add("code", reason.code ? json::Value(*reason.code) : json::Value());
    entry.add("message", reason.message ? json::Value(*reason.message) : json::Value());
    entry.add("item", reason.item ? native::item_json(*reason.item) : json::Value());
    list.push_back(json::Value(std::move(entry)));
  }
  json::Object details;
  details.add("cancellationReasons", json::Value(std::move(list)));
  return json::Value(std::move(details));
}

// Converts the entries, sends them as one request, then reshapes the answer by position. An
// invalid entry ends the call before anything is sent.
async::Task<Outcome<Value>> execute_transact_get(const ddb::DynamoDbClient& client, const Operation& operation,
                                                 const OperationControl& control) {
  auto actions = transaction_actions(operation, "gets");
  if (!actions) co_return std::unexpected(std::move(actions.error()));
  ddb::TransactGetItemsRequest request;
  request.transact_items.reserve(actions->size());
  for (const Operation& entry : *actions) {
    auto table = table_to_send(client, entry);
    if (!table) co_return std::unexpected(std::move(table.error()));
    auto key = required_item(entry, "keyValues");
    if (!key) co_return std::unexpected(std::move(key.error()));
    std::optional<std::string> projection = text(entry, "projectionExpression");
    auto placeholder_names = names(entry);
    if (!placeholder_names) co_return std::unexpected(std::move(placeholder_names.error()));
    request.transact_items.push_back(ddb::TransactGetItem{ddb::Get{.table_name = std::move(*table),
                                                                   .key = std::move(*key),
                                                                   .projection_expression = std::move(projection),
                                                                   .expression_attribute_names =
                                                                       std::move(*placeholder_names)}});
  }
  request.return_consumed_capacity = std::string(capacity_setting(operation));
  if (auto stop = checkpoint(control); !stop) co_return std::unexpected(std::move(stop.error()));

  // Counted before the request is moved into the client call, since the moved-from list no longer
  // tells how many gets were sent.
  const std::size_t gets = request.transact_items.size();
  auto sending = client.transact_get_items(std::move(request));
  auto racing = detail::race(control, std::move(sending));
  auto raced = co_await std::move(racing);
  // raced has two layers: the outer error means the control ended the wait, the inner one that the
  // service call itself failed. Only the second has an AWS error to convert.
  if (!raced) co_return std::unexpected(terminated(raced.error()));
  if (!*raced) co_return std::unexpected(aws_error(client, operation, "TransactGetItems", raced->error()));
  ddb::TransactGetItemsResponse& response = **raced;

  std::span<const ddb::ItemResponse> responses;
  // Without a response list the span stays empty, and transaction_results then fails, as at least
  // one get was sent.
  if (response.responses) responses = *response.responses;
  auto items = transaction_results(responses, gets);
  if (!items) co_return std::unexpected(std::move(items.error()));
  if (auto stop = checkpoint(control); !stop) co_return std::unexpected(std::move(stop.error()));

  std::int64_t count = 0;
  // Counts found items, so [a, null, c] gives a count of 2 beside an items list of three. It has
  // to run before the list is moved into the result.
  for (const Value& item : *items) count += item.is_null() ? 0 : 1;
  std::vector<Value> capacities;
  if (response.consumed_capacity) {
    for (const ddb::ConsumedCapacity& entry : *response.consumed_capacity) capacities.push_back(capacity(entry));
  }
  Value result = object({{"count", Value::integer(count)},
                         {"items", Value::list(std::move(*items))},
                         {"requestId", Value::string(response.request_id ? *response.request_id : "unknown")}});
  include_capacities(result, std::move(capacities));
  co_return result;
}

// Follows the same path as the get, but a cancelled transaction adds its reasons to the failure,
// and a success is recorded with the control, because a late stop cannot undo what was applied.
async::Task<Outcome<Value>> execute_transact_write(const ddb::DynamoDbClient& client, const Operation& operation,
                                                   const OperationControl& control) {
  auto actions = transaction_actions(operation, "actions");
  if (!actions) co_return std::unexpected(std::move(actions.error()));
  ddb::TransactWriteItemsRequest request;
  request.transact_items.reserve(actions->size());
  for (const Operation& entry : *actions) {
    auto element = build_transact_write(client, entry);
    if (!element) co_return std::unexpected(std::move(element.error()));
    request.transact_items.push_back(std::move(*element));
  }
  // A document's own token is sent unchanged; without one the client draws
  // one, so a request it repeats is never applied twice.
  request.client_request_token = text(operation, "clientRequestToken");
  request.return_consumed_capacity = std::string(capacity_setting(operation));
  if (auto stop = checkpoint(control); !stop) co_return std::unexpected(std::move(stop.error()));

  // Includes condition checks: two puts and one check give 3. Taken here because the request is
  // moved away on the next line.
  const auto action_count = static_cast<std::int64_t>(request.transact_items.size());
  auto sending = client.transact_write_items(std::move(request));
  auto racing = detail::race(control, std::move(sending));
  auto raced = co_await std::move(racing);
  // The wait ended without an answer, so it is not known here whether the transaction was applied.
  // No result is attached, unlike for a stop noticed after the commit.
  if (!raced) co_return std::unexpected(terminated(raced.error()));
  if (!*raced) {
    const platform::aws::CallFailure& sdk = raced->error();
    Failure failure = aws_error(client, operation, "TransactWriteItems", sdk);
    const platform::aws::ServiceError* service = sdk.service_error();
    if (service != nullptr && service->is("TransactionCanceledException")) {
      const auto reasons = ddb::cancellation_reasons(sdk);
      // The span borrows from reasons, which outlives the call. When no reasons can be read, the
      // details still hold an empty cancellationReasons list.
      failure.error.details =
          cancellation_details(reasons ? std::span<const ddb::CancellationReason>(*reasons)
                                       : std::span<const ddb::CancellationReason>{});
    }
    co_return std::unexpected(std::move(failure));
  }
  ddb::TransactWriteItemsResponse& response = **raced;
  Value result = object({{"actionCount", Value::integer(action_count)},
                         {"requestId", Value::string(response.request_id ? *response.request_id : "unknown")}});
  if (response.consumed_capacity) {
    std::vector<Value> capacities;
    for (const ddb::ConsumedCapacity& entry : *response.consumed_capacity) capacities.push_back(capacity(entry));
    include_capacities(result, std::move(capacities));
  }
  // Committed from here on: a termination noticed now still fails the
  // operation, but its partial result shows the transaction was applied.
  control.diagnostic_result(result);
  if (auto stop = checkpoint(control); !stop) co_return std::unexpected(std::move(stop.error()).with_result(result));
  co_return result;
}

}  // namespace corvabel::dynamodb::wexl::batch
