// Runs one typed Query or Scan page against a DynamoDB endpoint and prints
// its DynamoTablePage JSON; typed_page_boto3.py compares it with boto3.
//   typed-page-driver ENDPOINT < {"op": "query"|"scan", "table": ..., ...}
// Fields: keyCondition, keyValues [[placeholder, DynamoDB JSON]], keyNames,
// filter, filterValues, filterNames, index, limit, forward, startKey (cursor).

#include <cstdio>
#include <iostream>
#include <iterator>
#include <platform/async/runtime.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>
#include <string>

#include "corvabel/dynamodb/dynamodb_json.hpp"
#include "corvabel/dynamodb/pagination_cursor.hpp"
#include "corvabel/dynamodb/query.hpp"
#include "corvabel/dynamodb/table_page.hpp"
#include "moto_client.hpp"

namespace {

using namespace corvabel::dynamodb;
namespace json = platform::json;

// Errors go to stderr and give exit code 2, so stdout holds nothing but the page JSON that the
// comparison reads.
int fail_driver(const std::string& text) {
  std::fprintf(stderr, "typed-page-driver: %s\n", text.c_str());
  return 2;
}

// Anything but an array, such as a missing field, gives no values. Pairs are kept in order with
// their duplicates, because the operation itself decides which one wins. A value that is no valid
// DynamoDB JSON throws, and main turns that into exit code 2.
PlaceholderValues driver_values(const json::Value& list) {
  PlaceholderValues out;
  if (const auto* items = list.if_array()) {
    for (const json::Value& pair : *items) {
      auto value = attributevalue_from_dynamodb_json(pair[1].as_object());
      if (!value) throw std::runtime_error(value.error().message);
      out.emplace_back(pair[0].as_string(), std::move(*value));
    }
  }
  return out;
}

// A missing field gives an empty map, and a repeated name keeps its last value.
PlaceholderNames driver_names(const json::Value& object) {
  PlaceholderNames out;
  if (const auto* members = object.if_object()) {
    for (const auto& member : *members) out.insert_or_assign(member.key, member.value.as_string());
  }
  return out;
}

// A missing field, null or any value that is not a string counts as not given.
std::optional<std::string> driver_text(const json::Value& v) {
  if (const auto* s = v.if_string()) return *s;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail_driver("usage: typed-page-driver ENDPOINT < request.json");
  // Braces make this a variable; with parentheses it could be read as a function declaration. All
  // of stdin is read before parsing.
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  auto parsed = json::parse(input);
  if (!parsed) return fail_driver(parsed.error().to_string());
  // Refers into parsed, which therefore must stay alive and unchanged until the end.
  const json::Value& spec = *parsed;
  try {
    auto client = std::make_shared<const ddb::DynamoDbClient>(corvabel::dynamodb::testing::moto_config(argv[1]));
    std::optional<std::int32_t> limit;
    // Without a numeric limit none is sent, and the server decides the page size.
    if (spec["limit"].is_number()) limit = static_cast<std::int32_t>(*spec["limit"].to_int64());
    std::optional<ddb::AttributeMap> start;
    if (auto cursor = driver_text(spec["startKey"])) {
      // A bad cursor ends the run before any request is made, with the decoder's own message.
      auto decoded = decode_attr_map_token(*cursor);
      if (!decoded) return fail_driver(decoded.error().message);
      start = std::move(*decoded);
    }
    std::expected<OperationResult, ErrorResponse> result;
    if (spec["op"].as_string() == "query") {
      // A query takes index, limit, direction and start key here, in its constructor. A missing
      // direction stays unset, so the server's default applies.
      DynamoQueryOperation op(client, spec["table"].as_string(), spec["keyCondition"].as_string(),
                              driver_values(spec["keyValues"]), driver_names(spec["keyNames"]),
                              driver_text(spec["index"]), limit, spec["forward"].if_bool(), false, start);
      // Filter values and names are read only when there is a filter text; on their own they are
      // ignored.
      if (auto filter = driver_text(spec["filter"])) {
        op = std::move(op).with_filter(*filter, driver_values(spec["filterValues"]), driver_names(spec["filterNames"]));
      }
      // Blocks until the page has arrived; only one page is fetched.
      result = corvabel::dynamodb::testing::run(op.execute());
    } else {
      // A scan does not keep this limit. The one passed to scan() below counts, along with the
      // table, index and start key.
      DynamoScanOperation op(client, spec["table"].as_string(), limit);
      if (auto filter = driver_text(spec["filter"])) {
        op = std::move(op).with_filter(*filter, driver_values(spec["filterValues"]), driver_names(spec["filterNames"]));
      }
      result = corvabel::dynamodb::testing::run(
          op.scan(spec["table"].as_string(), driver_text(spec["index"]), limit, start, false));
    }
    // A refusal by the service ends like a bad input, with its text on stderr and exit code 2.
    if (!result) return fail_driver(result.error().display());
    std::cout << json::to_json_text(operation_result_to_table_page(std::move(*result))) << '\n';
  } catch (const std::exception& e) {
    // Catches what the helpers and the JSON accessors throw on input of the wrong shape.
    return fail_driver(e.what());
  }
  return 0;
}
