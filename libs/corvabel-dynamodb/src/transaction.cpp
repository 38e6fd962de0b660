/*
 * Collects puts, deletes and updates for one table and sends them as a single TransactWriteItems
 * call. Items are gathered by add_operation, turned into a request by build_request and sent by
 * execute. The request is built completely before the send, so one bad item stops the whole batch
 * while nothing has been written.
 */
#include "corvabel/dynamodb/transaction.hpp"

#include <fmt/core.h>

#include <corvabel/aws_tracing/error_context.hpp>

namespace corvabel::dynamodb {

DynamoBatchOperation::DynamoBatchOperation(DynamoClient client, std::string table_name)
    : table_name_(std::move(table_name)), client_(std::move(client)) {}

// Consumes the builder and hands it back in the result, so calls are chained on the returned
// value. The limit is tested before the push: with kTransactionItemLimit items held, the next one
// is refused.
std::expected<DynamoBatchOperation, ErrorResponse> DynamoBatchOperation::add_operation(TransactionItem item) && {
  if (items_.size() >= kTransactionItemLimit) {
    return std::unexpected(
        ErrorResponse::from_msg(fmt::format("Batch size limit of {} exceeded", kTransactionItemLimit)));
  }
  items_.push_back(std::move(item));
  return std::move(*this);
}

std::expected<ddb::TransactWriteItem, ErrorResponse> DynamoBatchOperation::build_transaction_item(
    const TransactionItem& item) const {
  ddb::TransactWriteItem out;
  if (const auto* put = std::get_if<TransactionPut>(&item)) {
    out.put = ddb::Put{.table_name = table_name_,
                       .item = put->item,
                       .condition_expression = put->condition_expression,
                       .expression_attribute_names = put->expression_attribute_names,
                       .expression_attribute_values = put->expression_attribute_values};
  } else if (const auto* del = std::get_if<TransactionDelete>(&item)) {
    out.delete_ = ddb::Delete{.table_name = table_name_,
                              .key = del->key,
                              .condition_expression = del->condition_expression,
                              .expression_attribute_names = del->expression_attribute_names,
                              .expression_attribute_values = del->expression_attribute_values};
  } else {
    const auto& update = std::get<TransactionUpdate>(item);
    if (!update.set_expression && !update.remove_expression) {
      return std::unexpected(ErrorResponse::from_msg("Either SET or REMOVE expression must be provided"));
    }
    // Both parts are used exactly as given: a present part, even empty,
    // contributes its keyword.
    std::string expression;
    // With "a = :a" to set and "b" to remove, the text becomes "SET a = :a REMOVE b". The blank is
    // added only when a SET part stands before it.
    if (update.set_expression) expression += "SET " + *update.set_expression;
    if (update.remove_expression) {
      if (!expression.empty()) expression += ' ';
      expression += "REMOVE " + *update.remove_expression;
    }
    // The service refuses an Update without a key; say so before anything
    // of the batch is sent.
    if (update.key.empty()) return std::unexpected(ErrorResponse::from_msg("Update: missing required member Key"));
    ddb::Update member{.table_name = table_name_,
                       .key = update.key,
                       .update_expression = std::move(expression),
                       .condition_expression = update.condition_expression};
    // DynamoDB rejects empty name and value maps, so an empty one is left out of the request.
    if (!update.expression_attribute_names.empty())
      member.expression_attribute_names = update.expression_attribute_names;
    if (!update.expression_attribute_values.empty()) {
      member.expression_attribute_values = update.expression_attribute_values;
    }
    out.update = std::move(member);
  }
  return out;
}

std::expected<ddb::TransactWriteItemsRequest, ErrorResponse> DynamoBatchOperation::build_request() const {
  // An empty transaction is refused here, before a call is made.
  if (items_.empty()) return std::unexpected(ErrorResponse::from_msg("No items to process"));
  ddb::TransactWriteItemsRequest request;
  request.transact_items.reserve(items_.size());
  for (const TransactionItem& item : items_) {
    auto built = build_transaction_item(item);
    if (!built) return std::unexpected(std::move(built.error()));
    request.transact_items.push_back(std::move(*built));
  }
  return request;
}

platform::async::Task<std::expected<void, ErrorResponse>> DynamoBatchOperation::execute() const {
  // Client and table name are copied into the coroutine and the request is built before the await.
  // Nothing after the await reads this object.
  DynamoClient client = client_;
  const std::string table_name = table_name_;
  auto request = build_request();
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto writing = client->transact_write_items(std::move(*request));
  auto answer = co_await std::move(writing);
  if (!answer) {
    aws_tracing::AwsErrorContext context;
    context.operation = "TransactWriteItems";
    context.service = aws_tracing::AwsService::dynamodb;
    if (!client->config().region.empty()) context.region = client->config().region;
    context.resource = table_name;
    co_return std::unexpected(ErrorResponse::from_sdk_error_with_context(answer.error(), context));
  }
  co_return std::expected<void, ErrorResponse>{};
}

}  // namespace corvabel::dynamodb
