#pragma once

// Up to 100 writes to one table sent as one TransactWriteItems: all of them
// apply or none does.

#include <cstddef>
#include <expected>
#include <optional>
#include <platform/async/task.hpp>
#include <string>
#include <variant>
#include <vector>

#include "corvabel/dynamodb/dynamo_error.hpp"
#include "corvabel/dynamodb/query.hpp"

namespace corvabel::dynamodb {

inline constexpr std::size_t kTransactionItemLimit = 100;

// One write of a batch; it writes to its batch's table.
struct TransactionUpdate {
  ddb::AttributeMap key{};
  std::optional<std::string> set_expression{};
  std::optional<std::string> remove_expression{};
  ddb::NameMap expression_attribute_names{};
  ddb::AttributeMap expression_attribute_values{};
  std::optional<std::string> condition_expression{};
};
struct TransactionDelete {
  ddb::AttributeMap key{};
  std::optional<std::string> condition_expression{};
  std::optional<ddb::NameMap> expression_attribute_names{};
  std::optional<ddb::AttributeMap> expression_attribute_values{};
};
struct TransactionPut {
  ddb::AttributeMap item{};
  std::optional<std::string> condition_expression{};
  std::optional<ddb::NameMap> expression_attribute_names{};
  std::optional<ddb::AttributeMap> expression_attribute_values{};
};
using TransactionItem = std::variant<TransactionUpdate, TransactionDelete, TransactionPut>;

class DynamoBatchOperation {
 public:
  DynamoBatchOperation(DynamoClient client, std::string table_name);

  // The batch with `item` appended; refused once it holds 100 items ("Batch
  // size limit of 100 exceeded"), and then the batch is gone.
  [[nodiscard]] std::expected<DynamoBatchOperation, ErrorResponse> add_operation(TransactionItem item) &&;

  [[nodiscard]] std::expected<ddb::TransactWriteItem, ErrorResponse> build_transaction_item(
      const TransactionItem& item) const;
  // Every item built, in order; the first refusal stops it.
  [[nodiscard]] std::expected<ddb::TransactWriteItemsRequest, ErrorResponse> build_request() const;

  // One TransactWriteItems. The client gives the call one ClientRequestToken,
  // so a retried transaction is not applied twice.
  [[nodiscard]] platform::async::Task<std::expected<void, ErrorResponse>> execute() const;

  [[nodiscard]] const std::vector<TransactionItem>& items() const noexcept { return items_; }

 private:
  std::string table_name_;
  std::vector<TransactionItem> items_;
  DynamoClient client_;
};

}  // namespace corvabel::dynamodb
