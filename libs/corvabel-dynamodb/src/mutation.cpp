/*
 * Assembles and runs a single UpdateItem call. An operation starts from client, table and key,
 * gathers its expressions through chained setters, and is then read by const methods that build
 * the request and send it. The update expression is joined from the SET and REMOVE parts; if
 * neither was set, no request is built and execute reports a construction failure without calling
 * the client. On success the returned attributes come back as plain JSON.
 */
#include "corvabel/dynamodb/mutation.hpp"

#include <corvabel/aws_tracing/error_context.hpp>
#include <string_view>

#include "corvabel/dynamodb/dynamodb_json.hpp"

namespace corvabel::dynamodb {

namespace {
namespace mutation_detail {

// Cuts ASCII blanks from both ends and returns a view into the argument, which must outlive it.
// For "  ab " first is 2 and last is 3, so two characters remain; all-blank text gives an empty
// view.
std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace mutation_detail
}  // namespace

DynamoUpdateOperation::DynamoUpdateOperation(DynamoClient client, std::string table_name, ddb::AttributeMap key)
    : client_(std::move(client)), table_name_(std::move(table_name)), key_(std::move(key)) {}

DynamoUpdateOperation create_update_operation(DynamoClient client, std::string table_name, ddb::AttributeMap key) {
  return DynamoUpdateOperation(std::move(client), std::move(table_name), std::move(key));
}

// The setters are callable on an rvalue and move the whole operation into the result, so they
// chain. An operation held in a variable must be passed through std::move and replaced by the
// return value.
DynamoUpdateOperation DynamoUpdateOperation::with_set_expression(std::string expression) && {
  set_expression_ = std::move(expression);
  return std::move(*this);
}

DynamoUpdateOperation DynamoUpdateOperation::with_remove_expression(std::string expression) && {
  remove_expression_ = std::move(expression);
  return std::move(*this);
}

DynamoUpdateOperation DynamoUpdateOperation::with_condition_expression(std::string expression) && {
  condition_expression_ = std::move(expression);
  return std::move(*this);
}

// Replaces both maps at once; a second call does not merge with the first.
DynamoUpdateOperation DynamoUpdateOperation::with_expression_attributes(ddb::NameMap names,
                                                                        ddb::AttributeMap values) && {
  expression_attribute_names_ = std::move(names);
  expression_attribute_values_ = std::move(values);
  return std::move(*this);
}

// Gives nullopt when neither part was set. A blank part adds nothing, and a keyword is put in
// front unless the part already starts with it. "a = :a" with "b" becomes "SET a = :a REMOVE b".
std::optional<std::string> DynamoUpdateOperation::update_expression() const {
  if (!set_expression_ && !remove_expression_) return std::nullopt;
  std::string text;
  if (set_expression_) {
    const std::string_view trimmed = mutation_detail::trim_blanks(*set_expression_);
    if (!trimmed.empty()) {
      if (!trimmed.starts_with("SET")) text += "SET ";
      // The trimmed view serves the tests above; the text itself is appended with its own blanks.
      text += *set_expression_;
    }
  }
  if (remove_expression_) {
    const std::string_view trimmed = mutation_detail::trim_blanks(*remove_expression_);
    if (!trimmed.empty()) {
      if (!text.empty()) text += ' ';
      if (!trimmed.starts_with("REMOVE")) text += "REMOVE ";
      text += *remove_expression_;
    }
  }
  return text;
}

std::optional<ddb::UpdateItemRequest> DynamoUpdateOperation::build_request() const {
  auto expression = update_expression();
  if (!expression) return std::nullopt;
  ddb::UpdateItemRequest request;
  request.table_name = table_name_;
  request.key = key_;
  request.update_expression = std::move(*expression);
  request.condition_expression = condition_expression_;
  // Empty maps are left out of the request, because DynamoDB refuses an expression attribute map
  // without entries.
  if (!expression_attribute_names_.empty()) request.expression_attribute_names = expression_attribute_names_;
  if (!expression_attribute_values_.empty()) request.expression_attribute_values = expression_attribute_values_;
  return request;
}

platform::async::Task<std::expected<std::map<std::string, platform::json::Value>, ErrorResponse>>
DynamoUpdateOperation::execute() const {
  // Copied into the coroutine frame so that the code after the await does not depend on this
  // object still being there.
  DynamoClient client = client_;
  const std::string table_name = table_name_;
  auto request = build_request();
  if (!request) {
    const auto failure = platform::aws::CallFailure::construction(
        "dynamodb", "UpdateItem", std::make_shared<DynamoError>("Either SET or REMOVE expression must be provided"));
    co_return std::unexpected(ErrorResponse::from_sdk_error(failure));
  }
  auto updating = client->update_item(std::move(*request));
  auto answer = co_await std::move(updating);
  if (!answer) {
    aws_tracing::AwsErrorContext context;
    context.operation = "UpdateItem";
    context.service = aws_tracing::AwsService::dynamodb;
    // An empty configured region counts as unknown and leaves the context's region unset.
    if (!client->config().region.empty()) context.region = client->config().region;
    context.resource = table_name;
    co_return std::unexpected(ErrorResponse::from_sdk_error_with_context(answer.error(), context));
  }
  std::map<std::string, platform::json::Value> attributes;
  // A response without attributes is still a success and gives an empty map.
  if (answer->attributes) {
    for (const auto& [name, value] : *answer->attributes) attributes.emplace(name, unmarshall(value));
  }
  co_return attributes;
}

}  // namespace corvabel::dynamodb
