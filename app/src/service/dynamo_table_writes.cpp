// Item writes of the table service: one UpdateItem, several updates of one
// table as one transaction, and puts, updates and deletes over several tables
// as one transaction per table. Every value is converted and every update
// checked before anything is sent; each request is one ledger call.

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include <corvabel/aws_tracing/redaction.hpp>
#include <corvabel/dynamodb/mutation.hpp>
#include <corvabel/dynamodb/request_summary.hpp>
#include <corvabel/dynamodb/table_arn.hpp>
#include <corvabel/dynamodb/transaction.hpp>

#include "corvabel_lib/service/dynamo_table_service.hpp"
#include "service/dynamo_table_pages.hpp"

namespace corvabel_lib::service::dynamo_table_service {

namespace {
namespace table_writes_detail {

namespace dynamodb = corvabel::dynamodb;
namespace ddb = platform::aws::dynamodb;
namespace ledger = aws_call_ledger;
using platform::async::Task;

// A client that cannot be made, as the SDK's failure to build the request,
// under the default context (callers attach theirs).
ErrorResponse client_failure(std::string_view operation, std::string message) {
  // The message is wrapped as a construction failure so that it passes through from_sdk_error like
  // an SDK error. Only batch_write_items uses this helper; the two single-table functions build
  // the same kind of error through pages::construction_error, which also takes their error
  // context.
  const auto failure = platform::aws::CallFailure::construction(
      "dynamodb", std::string(operation), std::make_shared<dynamodb::DynamoError>(std::move(message)));
  return ErrorResponse::from_sdk_error(failure);
}

// An absent map and an empty map both come out as an empty NameMap. A caller that must keep the
// two apart has to test the optional first, as transaction_item does for deletes and puts.
ddb::NameMap name_map(const std::optional<dynamodb::ExpressionNames>& names) {
  if (!names) return {};
  return ddb::NameMap(names->begin(), names->end());
}

// The update as a transaction item: key and values converted, the texts
// unchanged (the transaction adds the keywords).
std::expected<dynamodb::TransactionItem, ErrorResponse> transaction_update(const dynamodb::UpdateItemInput& input,
                                                                           std::string_view operation) {
  // The key is converted before the values, so when both are bad the caller sees the key's error.
  auto key = dynamodb::convert_key_values(input.key_values, operation);
  if (!key) return std::unexpected(std::move(key.error()));
  auto values = dynamodb::convert_expression_values(input.expression_attribute_values, operation);
  if (!values) return std::unexpected(std::move(values.error()));
  // Conversion yields an optional map inside the expected. Here an absent one is flattened to an
  // empty map, whereas the delete and put branches of transaction_item pass the optional on
  // unchanged.
  return dynamodb::TransactionUpdate{std::move(*key),
                                     input.set_expression,
                                     input.remove_expression,
                                     name_map(input.expression_attribute_names),
                                     values->value_or(ddb::AttributeMap{}),
                                     input.condition_expression};
}

// Turns one batch entry into a transaction item by the alternative its input holds. The first
// failed conversion ends the work and is returned without table context; batch_write_items
// attaches that, because only it knows the table.
std::expected<dynamodb::TransactionItem, ErrorResponse> transaction_item(const dynamodb::BatchOperation& operation) {
  constexpr std::string_view kOperation = "TransactWriteItems";
  if (const auto* update = std::get_if<dynamodb::UpdateItemInput>(&operation.input)) {
    return transaction_update(*update, kOperation);
  }
  if (const auto* del = std::get_if<dynamodb::DeleteItemInput>(&operation.input)) {
    auto key = dynamodb::convert_key_values(del->key_values, kOperation);
    if (!key) return std::unexpected(std::move(key.error()));
    auto values = dynamodb::convert_expression_values(del->expression_attribute_values, kOperation);
    if (!values) return std::unexpected(std::move(values.error()));
    std::optional<ddb::NameMap> names;
    // Names stay nullopt when the input gave none, so the transaction item can still tell "no
    // names" from "an empty map".
    if (del->expression_attribute_names) names = name_map(del->expression_attribute_names);
    return dynamodb::TransactionDelete{std::move(*key), del->condition_expression, std::move(names),
                                       std::move(*values)};
  }
  // Whatever is neither an update nor a delete is taken as a put. std::get throws
  // std::bad_variant_access for any other alternative, so a new kind of operation needs its own
  // branch above this line.
  const auto& put = std::get<dynamodb::PutItemInput>(operation.input);
  auto item = dynamodb::convert_item_attributes(put.item, kOperation);
  if (!item) return std::unexpected(std::move(item.error()));
  auto values = dynamodb::convert_expression_values(put.expression_attribute_values, kOperation);
  if (!values) return std::unexpected(std::move(values.error()));
  std::optional<ddb::NameMap> names;
  if (put.expression_attribute_names) names = name_map(put.expression_attribute_names);
  return dynamodb::TransactionPut{std::move(*item), put.condition_expression, std::move(names), std::move(*values)};
}

// Where one table's transaction is filed and what its failure carries.
struct TransactionTarget {
  // The strings are owned copies, not views, because the target is moved into the send_transaction
  // coroutine and has to stay valid while that coroutine is suspended.
  std::string profile;
  std::string region;
  std::string table_arn;
  std::string table_name;
  corvabel::aws_tracing::AwsErrorContext error_context;
};

// Sends the batch as one TransactWriteItems inside one ledger call.
Task<std::expected<void, ErrorResponse>> send_transaction(host::AppHandle app, dynamodb::DynamoBatchOperation batch,
                                                          TransactionTarget target, AwsCallScope scope) {
  // Counted once before sending, so the request summary and the success summary report the same
  // number.
  const std::size_t count = batch.items().size();
  platform::json::Object request_summary;
  request_summary.add("tableName", target.table_name);
  request_summary.add("operationCount", count);
  // The request summary carries only the table name and the operation count; keys, item values and
  // expressions are not put into it.
  auto context = ledger::AwsCallContext("TransactWriteItems", ledger::AwsService::dynamodb)
                     .with_scope(std::move(scope))
                     .with_profile(target.profile)
                     .with_region(target.region)
                     .with_resource(target.table_arn)
                     .with_request_summary(corvabel::aws_tracing::redact_sensitive_json(
                         platform::json::Value(std::move(request_summary))));
  auto run = ledger::start_aws_call(app, std::move(context));
  // A ledger call that could not be started does not stop the write: the guard then gets nullopt
  // and the request still goes out. Otherwise the guard holds the started run across the co_await
  // below.
  ledger::CancelUnfinishedCall guard(app, run ? std::optional(std::move(*run)) : std::nullopt);
  auto sending = batch.execute();
  auto sent = co_await std::move(sending);
  // Taking the run out of the guard hands it to exactly one of the two branches, finish or fail.
  // The ledger's own result is discarded, so a bookkeeping failure never changes what the caller
  // gets.
  if (auto started = guard.take()) {
    if (sent) {
      platform::json::Object summary;
      summary.add("operationCount", count);
      (void)ledger::finish_aws_call(app, std::move(*started), platform::json::Value(std::move(summary)));
    } else {
      (void)ledger::fail_aws_call(app, std::move(*started),
                                  dynamodb::aws_error_from_error_response(sent.error(), target.error_context));
    }
  }
  // This must come after the ledger branch, which reads the same error; the move here leaves it
  // unusable.
  if (!sent) co_return std::unexpected(std::move(sent.error()).with_context(target.error_context));
  co_return std::expected<void, ErrorResponse>{};
}

// Present and not blank: the record's view of a SET or REMOVE text.
bool has_expression(const std::optional<std::string>& text) { return text && !dynamodb::is_blank(*text); }

}  // namespace table_writes_detail
}  // namespace

platform::async::Task<std::expected<platform::json::Object, ErrorResponse>> update_item(
    host::AppHandle app, std::string profile, std::string table_arn, corvabel::dynamodb::UpdateItemInput input,
    AwsCallScope scope) {
  namespace dynamodb = corvabel::dynamodb;
  namespace detail = table_writes_detail;
  namespace ledger = aws_call_ledger;
  const std::string region = dynamodb::get_region_from_arn(table_arn);
  const std::string table_name = dynamodb::get_table_name_from_arn(table_arn);
  // These two flags only feed the request summary. The expressions themselves are passed on by
  // presence, so a SET text of spaces beside a real REMOVE is recorded as hasSetExpression false
  // while the text still goes to with_set_expression.
  const bool has_set = detail::has_expression(input.set_expression);
  const bool has_remove = detail::has_expression(input.remove_expression);
  // Built before the first check so that every error exit of this function can carry the same
  // operation, profile, region and table.
  const auto error_context = dynamodb::aws_error_context("UpdateItem", profile, region, table_arn);

  // Checked ahead of client creation, so a refused update costs no client and leaves no ledger
  // entry.
  if (auto invalid = dynamodb::validate_update_actions(input.set_expression, input.remove_expression)) {
    co_return std::unexpected(std::move(*invalid).with_context(error_context));
  }
  auto creating = create_dynamodb_client(app, profile, region);
  auto client = co_await std::move(creating);
  if (!client) {
    co_return std::unexpected(pages::construction_error("UpdateItem", std::move(client.error()), error_context));
  }
  // Key and values are converted only once the client exists, so a client failure is reported
  // ahead of a bad value. Both conversions still come before the ledger call starts, which means a
  // conversion error is not recorded there.
  auto key = dynamodb::convert_key_values(input.key_values, "UpdateItem");
  if (!key) co_return std::unexpected(std::move(key.error()).with_context(error_context));
  auto values = dynamodb::convert_expression_values(input.expression_attribute_values, "UpdateItem");
  if (!values) co_return std::unexpected(std::move(values.error()).with_context(error_context));

  auto operation = dynamodb::create_update_operation(std::move(*client), table_name, std::move(*key));
  // Each builder step consumes the operation and returns it, so the result has to be assigned back
  // before the next step.
  if (input.set_expression) operation = std::move(operation).with_set_expression(*input.set_expression);
  if (input.remove_expression) operation = std::move(operation).with_remove_expression(*input.remove_expression);
  if (input.condition_expression) {
    operation = std::move(operation).with_condition_expression(*input.condition_expression);
  }
  // Names and values are set together if either is present, with an empty map for the missing one.
  // For example, names {"#s": "status"} without values gives one name and an empty value map; with
  // neither, the call is skipped.
  if (input.expression_attribute_names || *values) {
    operation = std::move(operation).with_expression_attributes(
        detail::name_map(input.expression_attribute_names), values->value_or(platform::aws::dynamodb::AttributeMap{}));
  }

  platform::json::Object request_summary;
  request_summary.add("tableName", table_name);
  request_summary.add("hasSetExpression", has_set);
  request_summary.add("hasRemoveExpression", has_remove);
  auto context = ledger::AwsCallContext("UpdateItem", ledger::AwsService::dynamodb)
                     .with_scope(std::move(scope))
                     .with_profile(profile)
                     .with_region(region)
                     .with_resource(table_arn)
                     .with_request_summary(corvabel::aws_tracing::redact_sensitive_json(
                         platform::json::Value(std::move(request_summary))));
  auto run = ledger::start_aws_call(app, std::move(context));
  // Same pattern as in send_transaction: the guard keeps the run while the request is pending, and
  // an unstarted ledger call does not prevent the update.
  ledger::CancelUnfinishedCall guard(app, run ? std::optional(std::move(*run)) : std::nullopt);
  auto updating = operation.execute();
  auto updated = co_await std::move(updating);
  if (auto started = guard.take()) {
    if (updated) {
      platform::json::Object summary;
      // Only the number of returned attributes is recorded, not their contents. It is read here,
      // before the loop at the end moves the values out.
      summary.add("attributeCount", updated->size());
      (void)ledger::finish_aws_call(app, std::move(*started), platform::json::Value(std::move(summary)));
    } else {
      (void)ledger::fail_aws_call(app, std::move(*started),
                                  dynamodb::aws_error_from_error_response(updated.error(), error_context));
    }
  }
  if (!updated) co_return std::unexpected(std::move(updated.error()).with_context(error_context));
  platform::json::Object attributes;
  attributes.reserve(updated->size());
  // The values are moved out of the result, which is not used again; an empty result gives an
  // empty object.
  for (auto& [name, value] : *updated) attributes.add(name, std::move(value));
  co_return attributes;
}

platform::async::Task<std::expected<void, ErrorResponse>> update_multiple_items(
    host::AppHandle app, std::string profile, std::string table_arn,
    std::vector<corvabel::dynamodb::UpdateItemInput> items, AwsCallScope scope) {
  namespace dynamodb = corvabel::dynamodb;
  namespace detail = table_writes_detail;
  const std::string region = dynamodb::get_region_from_arn(table_arn);
  const std::string table_name = dynamodb::get_table_name_from_arn(table_arn);
  // Not const, unlike the one in update_item, because it is moved into the transaction target at
  // the end.
  auto error_context = dynamodb::aws_error_context("TransactWriteItems", profile, region, table_arn);

  // An empty list is an error here. In batch_write_items an input without operations is simply
  // passed over.
  if (items.empty()) {
    co_return std::unexpected(ErrorResponse::from_msg("No items to process").with_context(error_context));
  }
  // All items are checked before the client is made, so one bad update at the end of the list
  // refuses the whole call.
  for (const auto& item : items) {
    if (auto invalid = dynamodb::validate_update_actions(item.set_expression, item.remove_expression)) {
      co_return std::unexpected(std::move(*invalid).with_context(error_context));
    }
  }
  auto creating = create_dynamodb_client(app, profile, region);
  auto client = co_await std::move(creating);
  if (!client) {
    co_return std::unexpected(
        pages::construction_error("TransactWriteItems", std::move(client.error()), error_context));
  }
  dynamodb::DynamoBatchOperation batch(std::move(*client), table_name);
  for (const auto& item : items) {
    auto update = detail::transaction_update(item, "TransactWriteItems");
    if (!update) co_return std::unexpected(std::move(update.error()).with_context(error_context));
    // add_operation consumes the batch. On success the returned batch replaces it for the next
    // item; on failure the old one is spent, so the function has to return.
    auto added = std::move(batch).add_operation(std::move(*update));
    if (!added) co_return std::unexpected(std::move(added.error()).with_context(error_context));
    batch = std::move(*added);
  }
  // Profile, error context and scope are moved because this is their last use. send_transaction
  // attaches the context to its own failures, so its result is returned as it is.
  auto sending = detail::send_transaction(app, std::move(batch),
                                          {std::move(profile), region, table_arn, table_name, std::move(error_context)},
                                          std::move(scope));
  co_return co_await std::move(sending);
}

platform::async::Task<std::expected<void, ErrorResponse>> batch_write_items(
    host::AppHandle app, std::vector<corvabel::dynamodb::BatchWriteInput> inputs, AwsCallScope scope) {
  namespace dynamodb = corvabel::dynamodb;
  namespace detail = table_writes_detail;
  // Covers the updates of all inputs before any client is made. The error goes back without a
  // table context, as none has been built at this point.
  if (auto invalid = dynamodb::validate_batch_write_update_actions(inputs)) co_return std::unexpected(*invalid);

  // Client groups by profile and region, and within each the table groups,
  // both in the order the inputs first name them; each table's operations
  // keep their input order, also across inputs.
  struct TableGroup {
    std::string table_arn;
    std::string table_name;
    // Pointers into inputs, not copies. They hold because inputs is a by-value coroutine parameter
    // that lives until the function completes; inputs must not be changed or moved from while the
    // groups are in use.
    std::vector<const dynamodb::BatchOperation*> operations;
  };
  struct ClientGroup {
    std::string profile;
    std::string region;
    std::vector<TableGroup> tables;
  };
  std::vector<ClientGroup> groups;
  // For example, three inputs under one profile and region for tables orders, users and orders
  // again give one client group with two table groups. The orders group holds the operations of
  // the first input followed by those of the third, so two transactions are sent.
  for (const auto& input : inputs) {
    const std::string region = dynamodb::get_region_from_arn(input.table_arn);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const ClientGroup& g) {
      return g.profile == input.profile_name && g.region == region;
    });
    // insert may reallocate the vector, so the iterator it returns replaces the old one.
    if (group == groups.end()) group = groups.insert(groups.end(), ClientGroup{input.profile_name, region, {}});
    // Skipping after the client group exists means an input without operations still has its
    // client created, and a failure there is still reported. It adds no table group, so every
    // table group has at least one operation.
    if (input.operations.empty()) continue;
    const std::string table_name = dynamodb::get_table_name_from_arn(input.table_arn);
    auto table = std::find_if(group->tables.begin(), group->tables.end(), [&](const TableGroup& t) {
      return t.table_arn == input.table_arn && t.table_name == table_name;
    });
    if (table == group->tables.end()) {
      table = group->tables.insert(group->tables.end(), TableGroup{input.table_arn, table_name, {}});
    }
    for (const auto& operation : input.operations) table->operations.push_back(&operation);
  }

  // Groups and their tables are handled strictly one after another, each transaction awaited
  // before the next table is converted.
  for (const auto& group : groups) {
    auto creating = create_dynamodb_client(app, group.profile, group.region);
    auto client = co_await std::move(creating);
    if (!client) co_return std::unexpected(detail::client_failure("TransactWriteItems", std::move(client.error())));
    for (const auto& table : group.tables) {
      auto error_context =
          dynamodb::aws_error_context("TransactWriteItems", group.profile, group.region, table.table_arn);
      // The client is passed without a move because the remaining tables of the group use it too.
      dynamodb::DynamoBatchOperation batch(*client, table.table_name);
      for (const auto* operation : table.operations) {
        auto item = detail::transaction_item(*operation);
        if (!item) co_return std::unexpected(std::move(item.error()).with_context(error_context));
        auto added = std::move(batch).add_operation(std::move(*item));
        if (!added) co_return std::unexpected(std::move(added.error()).with_context(error_context));
        batch = std::move(*added);
      }
      // Scope, profile and region are copied for each table, since later rounds need them again;
      // only the batch and this table's error context are moved.
      auto sending = detail::send_transaction(
          app, std::move(batch),
          {group.profile, group.region, table.table_arn, table.table_name, std::move(error_context)}, scope);
      auto sent = co_await std::move(sending);
      // The first failure ends the whole call. Transactions cover one table each, so with three
      // tables and a failure on the second, the first stays written and the third is never sent.
      // The error already carries its context from send_transaction.
      if (!sent) co_return std::unexpected(std::move(sent.error()));
    }
  }
  co_return std::expected<void, ErrorResponse>{};
}

}  // namespace corvabel_lib::service::dynamo_table_service
