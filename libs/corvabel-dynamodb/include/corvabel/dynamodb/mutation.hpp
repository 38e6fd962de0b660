#pragma once

// One UpdateItem of one item, from a SET part, a REMOVE part or both.

#include <expected>
#include <map>
#include <optional>
#include <platform/async/task.hpp>
#include <platform/json/value.hpp>
#include <string>

#include "corvabel/dynamodb/dynamo_error.hpp"
#include "corvabel/dynamodb/query.hpp"

namespace corvabel::dynamodb {

class DynamoUpdateOperation {
 public:
  DynamoUpdateOperation(DynamoClient client, std::string table_name, ddb::AttributeMap key);

  [[nodiscard]] DynamoUpdateOperation with_set_expression(std::string expression) &&;
  [[nodiscard]] DynamoUpdateOperation with_remove_expression(std::string expression) &&;
  // Replaces both maps; nothing of the previous ones is kept.
  [[nodiscard]] DynamoUpdateOperation with_expression_attributes(ddb::NameMap names, ddb::AttributeMap values) &&;
  // Sent as the ConditionExpression; its placeholders share the maps above.
  [[nodiscard]] DynamoUpdateOperation with_condition_expression(std::string expression) &&;

  // "SET " before a SET part that does not already begin with "SET", one
  // blank, "REMOVE " before a REMOVE part that does not begin with "REMOVE";
  // a blank part is left out. None when both parts are absent.
  [[nodiscard]] std::optional<std::string> update_expression() const;
  // The UpdateItem request, or none when both parts are absent.
  [[nodiscard]] std::optional<ddb::UpdateItemRequest> build_request() const;

  // One UpdateItem; the returned attributes as plain JSON (none are asked
  // for, so an empty map on success).
  [[nodiscard]] platform::async::Task<std::expected<std::map<std::string, platform::json::Value>, ErrorResponse>>
  execute() const;

 private:
  DynamoClient client_;
  std::string table_name_;
  ddb::AttributeMap key_;
  std::optional<std::string> set_expression_;
  std::optional<std::string> remove_expression_;
  std::optional<std::string> condition_expression_;
  ddb::NameMap expression_attribute_names_;
  ddb::AttributeMap expression_attribute_values_;
};

[[nodiscard]] DynamoUpdateOperation create_update_operation(DynamoClient client, std::string table_name,
                                                            ddb::AttributeMap key);

}  // namespace corvabel::dynamodb
