// Query pages of the table service: one Query of the table or of one of its
// indexes per page, the key names taken from the cached schema.

#include <fmt/core.h>

#include <chrono>
#include <utility>

#include <corvabel/aws_tracing/redaction.hpp>
#include <corvabel/dynamodb/dynamodb_json.hpp>
#include <corvabel/dynamodb/key_condition.hpp>
#include <corvabel/dynamodb/pagination_cursor.hpp>
#include <corvabel/dynamodb/query.hpp>
#include <corvabel/dynamodb/request_summary.hpp>
#include <corvabel/dynamodb/table_arn.hpp>
#include <corvabel/dynamodb/table_page.hpp>
#include <corvabel/dynamodb/table_payloads.hpp>
#include <platform/base/log.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "corvabel_lib/service/dynamo_table_service.hpp"
#include "corvabel_lib/service/logging.hpp"
#include "corvabel_lib/service/table_filter_path_service.hpp"
#include "service/dynamo_table_pages.hpp"

namespace corvabel_lib::service::dynamo_table_service {

namespace {
namespace table_query_detail {

namespace dynamodb = corvabel::dynamodb;
namespace log = platform::base::log;
constexpr std::string_view kQueryLogTarget = "corvabel_lib::service::dynamo_table_service";

// The quotes keep an index that is really named none apart from an absent one.
std::string optional_name_text(const std::optional<std::string>& name) {
  return name ? fmt::format("\"{}\"", *name) : std::string("none");
}

std::string optional_flag_text(std::optional<bool> flag) { return flag ? (*flag ? "true" : "false") : "none"; }

// The key names of the base table or of the requested index, from the
// schema cache; the store's lock is held only while the schema is read.
std::expected<dynamodb::KeyNames, std::string> query_key_names_from_store(const host::AppHandle& app,
                                                                          std::string_view table_arn,
                                                                          const std::optional<std::string>& index) {
  // The outer result fails when the store cannot be read; the inner optional is empty when no
  // schema is cached. Both end the query here: nothing on this path asks DynamoDB for the schema,
  // so it must have been cached before the table is queried.
  auto cached = get_schema_from_db(app, table_arn);
  if (!cached) return std::unexpected(std::move(cached.error()));
  if (!*cached) return std::unexpected(std::string("Schema not found"));
  const auto& schema = **cached;
  // Key names only: the values, which are user data, are logged at debug
  // level below and never printed.
  if (log::enabled(log::Level::debug, kQueryLogTarget)) {
    std::string indexes;
    if (schema.indexes) {
      for (const auto& entry : *schema.indexes)
        indexes += (indexes.empty() ? "" : ", ") + fmt::format("\"{}\"", entry.name);
      // The line break is part of this text, so a table without indexes adds nothing at all to the
      // message.
      indexes = "\n  Indexes: [" + indexes + "]";
    }
    log::write(log::Level::debug, kQueryLogTarget,
               fmt::format("Retrieved schema:\n  Base PK name: {}\n  Base SK name: {}{}", schema.pk.name,
                           schema.sk ? optional_name_text(schema.sk->name) : std::string("none"), indexes));
  }
  return dynamodb::query_key_names(schema, index);
}

// The parameters as the log shows them: every key, absent values as null.
platform::json::Value query_params_document(const corvabel::protocol::tables::QueryParams& params) {
  // The typed parameters become a generic document by being written as text and read back. Should
  // that fail, the log gets an empty object and the query goes on.
  auto parsed = platform::json::parse(platform::json::to_json_text(params));
  if (!parsed || !parsed->is_object()) return platform::json::Value(platform::json::Object{});
  return std::move(*parsed);
}

// Tests the level first, so with debug logging off no value is copied or turned into text.
void log_query_parameters(const dynamodb::KeyCondition& condition, std::optional<bool> scan_index_forward) {
  if (!log::enabled(log::Level::debug, kQueryLogTarget)) return;
  platform::aws::dynamodb::AttributeMap values;
  // A placeholder given twice keeps its last value in this copy; the condition itself is
  // untouched.
  for (const auto& [placeholder, value] : condition.values) values.insert_or_assign(placeholder, value);
  auto values_text = dynamodb::attr_map_to_typed_text(values);
  platform::json::Object names;
  for (const auto& [placeholder, name] : condition.names) names.add(placeholder, name);
  log::write(
      log::Level::debug, kQueryLogTarget,
      fmt::format("Query parameters:\n  Expression: {}\n  Names: {}\n  Values: {}\n  Consistent read: false\n"
                  "  Scan index forward: {}",
                  condition.expression, platform::json::write(platform::json::Value(std::move(names))),
                  values_text ? *values_text : std::string("(not printable)"), optional_flag_text(scan_index_forward)));
}

}  // namespace table_query_detail
}  // namespace

// Everything up to send_page_request only prepares the request: a failure there is returned at
// once, with the error context but with neither a ledger record for the Query nor a log entry.
// From send_page_request on, both outcomes go through settle_page, which writes the log entry.
platform::async::Task<std::expected<corvabel::protocol::tables::DynamoTablePage, ErrorResponse>> query_table_page(
    host::AppHandle app, std::string profile, std::string table_arn, corvabel::protocol::tables::QueryParams params,
    std::optional<std::string> cursor, AwsCallScope scope) {
  namespace dynamodb = corvabel::dynamodb;
  namespace detail = table_query_detail;
  namespace log = platform::base::log;
  const std::string region = dynamodb::get_region_from_arn(table_arn);
  const std::string table_name = dynamodb::get_table_name_from_arn(table_arn);
  const auto error_context = dynamodb::aws_error_context("Query", profile, region, table_arn);

  // A value here is the message of what is wrong with the parameters; an empty optional lets the
  // query go on.
  if (auto invalid = params.validate()) {
    co_return std::unexpected(pages::construction_error("Query", std::move(*invalid), error_context));
  }
  // This name, not params.index_name, picks the key names and is sent with the request; the debug
  // entry below shows the two side by side.
  std::optional<std::string> index_name = params.get_index_name();
  auto keys = detail::query_key_names_from_store(app, table_arn, index_name);
  if (!keys) co_return std::unexpected(pages::construction_error("Query", std::move(keys.error()), error_context));
  auto condition = dynamodb::build_key_condition(*keys, params);
  if (!condition) {
    co_return std::unexpected(pages::construction_error("Query", std::move(condition.error()), error_context));
  }
  // The order is only sent for a key schema with a sort key.
  const std::optional<bool> scan_index_forward =
      keys->sort ? std::optional(params.scan_index_forward.value_or(true)) : std::nullopt;
  // Has to come before the operation is built, which moves the values and names out of the
  // condition. The order logged is the one sent: true when there is a sort key and the caller gave
  // no flag, none when there is no sort key, even if the caller asked for false.
  detail::log_query_parameters(*condition, scan_index_forward);

  auto creating = create_dynamodb_client(app, profile, region);
  auto client = co_await std::move(creating);
  if (!client) {
    co_return std::unexpected(pages::construction_error("Query", std::move(client.error()), error_context));
  }
  log::debug(detail::kQueryLogTarget, "Original index name: {}\nProcessed index name: {}",
             detail::optional_name_text(params.index_name), detail::optional_name_text(index_name));

  std::optional<platform::aws::dynamodb::AttributeMap> start_key;
  // Without a cursor start_key stays empty and the query starts at the first page. A cursor that
  // cannot be decoded ends the call rather than silently starting over.
  if (cursor) {
    auto decoded = dynamodb::decode_attr_map_token(*cursor);
    if (!decoded) {
      co_return std::unexpected(
          ErrorResponse::from_msg(fmt::format("Invalid query pagination cursor: {}", decoded.error().message))
              .with_context(error_context));
    }
    start_key = std::move(*decoded);
  }

  // Client, values, names and start key are moved in, so none of them may be read below this line.
  dynamodb::DynamoQueryOperation operation(std::move(*client), table_name, condition->expression,
                                           std::move(condition->values), std::move(condition->names), index_name,
                                           std::nullopt, scan_index_forward, false, std::move(start_key));
  operation = pages::with_page_filter(std::move(operation), params.filter_expression);

  // Taken after the schema lookup, client creation and cursor decoding, so the logged duration
  // leaves that preparation out.
  const auto started_at = std::chrono::system_clock::now();
  const platform::json::Value request_params = detail::query_params_document(params);
  // The operation is a local of this coroutine and so outlives the task made by execute(), which
  // is awaited inside send_page_request.
  auto sending = pages::send_page_request(app, "Query", std::move(scope), profile, region, table_arn,
                                          platform::json::Value(dynamodb::query_request_summary(params)),
                                          operation.execute(), error_context);
  auto result = co_await std::move(sending);

  OperationLogInput log_input;
  log_input.started = started_at;
  log_input.table_arn = table_arn;
  log_input.operation_type = corvabel::protocol::logs::OperationType::query;
  co_return pages::settle_page(app, std::move(result), std::move(log_input), request_params, error_context);
}

}  // namespace corvabel_lib::service::dynamo_table_service
