/*
 * Runs the DynamoDB table operations: describe, list, create, delete and time to live. execute()
 * picks the coroutine by operation kind; each reads its fields through the typed readers, sends
 * its requests and returns a result map with the request id of an answer. Input is checked before
 * a request that changes a table, and the control is checked between steps so that a stopped
 * operation sends nothing more. Create and delete can poll DescribeTable once a second, and they
 * record a partial result first, because by then the service has accepted the change.
 */
#include "corvabel/dynamodb/wexl/tables.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <platform/async/sleep.hpp>

namespace corvabel::dynamodb::wexl::tables {

namespace async = platform::async;
namespace json = platform::json;
namespace value = core::wexl::value;

namespace {

// ---- Description document -----------------------------------------------------------

json::Value text_or_null(const std::optional<std::string>& text) {
  // An absent text becomes JSON null, so the key stays in the document and readers can tell "not
  // reported" from "no such field".
  return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value count_or_null(const std::optional<std::int64_t>& count) {
  return count ? json::Value(static_cast<long long>(*count)) : json::Value(nullptr);
}

json::Value key_schema_json(const std::optional<std::vector<ddb::KeySchemaElement>>& schema) {
  json::Array keys;
  if (schema) {
    // An absent schema yields an empty array rather than null, so consumers can loop over it
    // without a test.
    for (const ddb::KeySchemaElement& key : *schema)
      keys.emplace_back(json::Object{{"name", key.attribute_name}, {"keyType", key.key_type}});
  }
  return keys;
}

json::Value projection_json(const std::optional<ddb::Projection>& projection) {
  // A missing projection is null, but a projection without extra attributes has an empty include
  // array.
  if (!projection) return nullptr;
  json::Array include;
  if (projection->non_key_attributes) {
    for (const std::string& name : *projection->non_key_attributes) include.emplace_back(name);
  }
  return json::Object{{"type", text_or_null(projection->projection_type)}, {"include", std::move(include)}};
}

json::Value throughput_json(const std::optional<ddb::ProvisionedThroughputDescription>& throughput) {
  if (!throughput) return nullptr;
  return json::Object{{"readCapacityUnits", count_or_null(throughput->read_capacity_units)},
                      {"writeCapacityUnits", count_or_null(throughput->write_capacity_units)}};
}

// Days since 1970-01-01 as a civil date (proleptic Gregorian).
struct Civil {
  std::int64_t year;
  // Counted from 1, as is the day, so both can be printed without adjustment.
  unsigned month;
  unsigned day;
};

// Works in years that begin on 1 March, which puts the leap day last and keeps the month
// arithmetic regular. Traced for day 0: shifted 719468, era 4, doe 135080, yoe 369, doy 306, mp
// 10, which gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
Civil civil_from_days(std::int64_t days) {
  days += 719468;
  // Integer division truncates towards zero, so negative inputs are lowered first to get a floor:
  // -1 becomes -146097 / 146097 = -1, not 0. That keeps doe within 0 to 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365, so yoe is the year within the 400-year era, 0
  // to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index counted from March as 0: 0 to 9 are March to December, 10 and 11 are January and
  // February.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so one is added to reach the
  // calendar year.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return Civil{year, month, day};
}

// ---- Results ---------------------------------------------------------------------------

std::string request_id(const std::optional<std::string>& id) { return id ? *id : "unknown"; }

// A failure that carries no service error, or one without a code, matches no code and is therefore
// treated as an ordinary failure by the callers.
bool is_service_error(const platform::aws::CallFailure& failure, std::string_view code) {
  const platform::aws::ServiceError* service = failure.service_error();
  return service != nullptr && service->code && *service->code == code;
}

Failure type_mismatch(std::string message) { return error(codes::type_mismatch, std::move(message)); }
Failure schema_error(std::string message) { return error(codes::schema, std::move(message)); }

// Null means the key is absent. A key present with a null value is still found, so the readers
// report a type mismatch for it instead of using their fallback.
const Value* find(const Fields& fields, std::string_view key) {
  auto found = fields.find(key);
  return found == fields.end() ? nullptr : &found->second;
}

// Accepts both map kinds, and returns a pointer into the value; it is valid as long as the
// operation's fields are.
const Fields* as_map(const Value& value) {
  if (const Fields* plain = value.if_map()) return plain;
  return value.if_native_map();
}

// One DescribeTable of the operation's table; a missing table in the answer
// is a failure.
async::Task<Outcome<ddb::DescribeTableResponse>> describe_once(const ddb::DynamoDbClient& client,
                                                               const Operation& operation, std::string arn) {
  auto sending = client.describe_table(ddb::DescribeTableRequest{.table_name = std::move(arn)});
  ddb::Outcome<ddb::DescribeTableResponse> answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(aws_error(client, operation, "DescribeTable", answer.error()));
  // Callers dereference the table without a test of their own and rely on this return.
  if (!answer->table) co_return std::unexpected(error(codes::aws, "DescribeTable returned no table."));
  co_return std::move(*answer);
}

// The creation result, also kept as the partial result while waiting.
Value creation_result(const ddb::TableDescription& table, const std::string& name, bool created,
                      const std::string& id) {
  // The name comes from the operation, not from the description, so it is present even when the
  // service left fields out; the ARN and status may be null.
  return json_to_value(json::Object{{"tableArn", text_or_null(table.table_arn)},
                                    {"tableName", name},
                                    {"created", created},
                                    {"status", text_or_null(table.table_status)},
                                    {"requestId", id}});
}

Value deletion_result(const std::string& name, bool deleted, const std::string& id) {
  return json_to_value(json::Object{{"tableName", name}, {"deleted", deleted}, {"requestId", id}});
}

// Lists the states from which polling for ACTIVE would not end. Others, such as CREATING or
// UPDATING, keep the wait going.
bool cannot_become_active(std::string_view status) {
  return status == "ARCHIVED" || status == "ARCHIVING" || status == "DELETING" ||
         status == "INACCESSIBLE_ENCRYPTION_CREDENTIALS";
}

async::Task<void> one_second() { co_await async::sleep(std::chrono::seconds(1)); }

async::Task<Outcome<Value>> update_time_to_live(const ddb::DynamoDbClient& client, const Operation& operation,
                                                const OperationControl& control) {
  auto attribute = string(operation.fields, "attribute");
  if (!attribute) co_return std::unexpected(std::move(attribute.error()));
  // Tested separately because boolean() would turn a missing field into its fallback, and false
  // here means switching time to live off.
  if (find(operation.fields, "ttlEnabled") == nullptr)
    co_return std::unexpected(schema_error("ttlEnabled is required."));
  auto enabled = boolean(operation.fields, "ttlEnabled", false);
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  auto updating = update_ttl(client, operation, control, *attribute, *enabled);
  auto id = co_await std::move(updating);
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return json_to_value(json::Object{{"attribute", *attribute}, {"ttlEnabled", *enabled}, {"requestId", *id}});
}

}  // namespace

// ---- Description document ----------------------------------------------------------------

std::optional<std::string> creation_time_text(double epoch_seconds) {
  // 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
  constexpr double first = -62135596800.0;
  constexpr double last = 253402300799.0;
  // The upper bound is exclusive at one second past the last, so a fraction within the final
  // second of year 9999 is still accepted. NaN and infinities are refused before the cast to an
  // integer, which would be undefined for them.
  if (!std::isfinite(epoch_seconds) || epoch_seconds < first || epoch_seconds >= last + 1.0) return std::nullopt;
  // Floor, not truncation, keeps the fraction non-negative before 1970: -0.5 gives whole -1 and
  // 500000 microseconds, printed as 1969-12-31T23:59:59.5Z.
  const double whole = std::floor(epoch_seconds);
  auto seconds = static_cast<std::int64_t>(whole);
  auto micros = static_cast<std::int64_t>(std::llround((epoch_seconds - whole) * 1e6));
  // Rounding can reach a full second: 1.9999997 gives whole 1 and 1000000 microseconds, which must
  // carry to second 2 because the fraction has six digits.
  if (micros >= 1000000) {
    seconds += 1;
    micros -= 1000000;
  }
  // Tested again after the carry, so the year never needs a fifth digit.
  if (seconds > static_cast<std::int64_t>(last)) return std::nullopt;
  // Floor division again, for times before 1970: second -1 gives day -1 and second 86399 within
  // it, not day 0 with a negative time.
  const std::int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
  const std::int64_t in_day = seconds - days * 86400;
  const Civil date = civil_from_days(days);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day, in_day / 3600,
                                 in_day / 60 % 60, in_day % 60);
  if (micros > 0) {
    // Padded to six digits before the trailing zeros go, so 50000 microseconds read as .05 and not
    // .5. The value is above zero, so the trimming stops at a digit.
    std::string fraction = fmt::format("{:06}", micros);
    while (fraction.back() == '0') fraction.pop_back();
    text += '.';
    text += fraction;
  }
  text += 'Z';
  return text;
}

json::Value table_metadata(const ddb::TableDescription& table) {
  json::Object document;
  document.add("name", text_or_null(table.table_name));
  document.add("arn", text_or_null(table.table_arn));
  document.add("status", text_or_null(table.table_status));
  document.add("itemCount", count_or_null(table.item_count));
  document.add("sizeBytes", count_or_null(table.table_size_bytes));
  // A table without a billing summary counts as provisioned, as does any mode other than
  // PAY_PER_REQUEST.
  const bool on_demand = table.billing_mode_summary && table.billing_mode_summary->billing_mode == "PAY_PER_REQUEST";
  document.add("billingMode", on_demand ? "pay-per-request" : "provisioned");
  document.add("keySchema", key_schema_json(table.key_schema));
  json::Array definitions;
  if (table.attribute_definitions) {
    for (const ddb::AttributeDefinition& definition : *table.attribute_definitions)
      definitions.emplace_back(json::Object{{"name", definition.attribute_name}, {"type", definition.attribute_type}});
  }
  document.add("attributeDefinitions", std::move(definitions));
  json::Array globals;
  // Absent index lists leave the array empty, and the key is still written.
  if (table.global_secondary_indexes) {
    for (const ddb::GlobalSecondaryIndexDescription& index : *table.global_secondary_indexes) {
      globals.emplace_back(json::Object{{"name", text_or_null(index.index_name)},
                                        {"arn", text_or_null(index.index_arn)},
                                        {"status", text_or_null(index.index_status)},
                                        {"keySchema", key_schema_json(index.key_schema)},
                                        {"projection", projection_json(index.projection)},
                                        {"itemCount", count_or_null(index.item_count)},
                                        {"sizeBytes", count_or_null(index.index_size_bytes)},
                                        {"provisionedThroughput", throughput_json(index.provisioned_throughput)}});
    }
  }
  document.add("globalSecondaryIndexes", std::move(globals));
  json::Array locals;
  if (table.local_secondary_indexes) {
    for (const ddb::LocalSecondaryIndexDescription& index : *table.local_secondary_indexes) {
      locals.emplace_back(json::Object{{"name", text_or_null(index.index_name)},
                                       {"arn", text_or_null(index.index_arn)},
                                       {"keySchema", key_schema_json(index.key_schema)},
                                       {"projection", projection_json(index.projection)},
                                       {"itemCount", count_or_null(index.item_count)},
                                       {"sizeBytes", count_or_null(index.index_size_bytes)}});
    }
  }
  document.add("localSecondaryIndexes", std::move(locals));
  std::optional<std::string> created;
  // A time outside the range creation_time_text can print ends up as null, the same as an absent
  // one.
  if (table.creation_date_time) created = creation_time_text(*table.creation_date_time);
  document.add("creationDateTime", text_or_null(created));
  // Unlike the other fields, this key is left out when there is no stream, so consumers must test
  // for its presence.
  if (table.latest_stream_arn) document.add("streamArn", *table.latest_stream_arn);
  return document;
}

// ---- Checks and pauses ----------------------------------------------------------------------

Outcome<void> check(const OperationControl& control) {
  // Turns a stop reported by the control into a Failure. Callers run it between requests, where
  // giving up leaves no request of this operation in flight.
  if (auto stop = control.checkpoint(); !stop) return std::unexpected(terminated(stop.error()));
  return {};
}

async::Task<Outcome<void>> pause(const OperationControl& control) {
  // The sleep and the operation's end race; a termination wins a tie.
  auto raced = control.run(one_second());
  auto slept = co_await std::move(raced);
  if (!slept) co_return std::unexpected(terminated(slept.error()));
  // Asks the control once more after the sleep, so a stop that came as the second ran out is
  // reported before the caller sends its next request.
  co_return check(control);
}

// ---- Readers --------------------------------------------------------------------------------

Outcome<std::string> string(const Fields& fields, std::string_view key) {
  // A missing key and a value of another type give the same error, which makes this the reader for
  // required fields.
  if (const Value* found = find(fields, key)) {
    if (const std::string* text = found->if_string()) return *text;
  }
  return std::unexpected(type_mismatch(fmt::format("{} must be a string.", key)));
}

Outcome<const Fields*> map(const Fields& fields, std::string_view key) {
  // The returned pointer refers into the given fields and owns nothing, so those fields must
  // outlive its use.
  if (const Value* found = find(fields, key)) {
    if (const Fields* entries = as_map(*found)) return entries;
  }
  return std::unexpected(type_mismatch(fmt::format("{} must be a map.", key)));
}

Outcome<std::vector<const Fields*>> maps(const Fields& fields, std::string_view key) {
  std::vector<const Fields*> out;
  const Value* found = find(fields, key);
  // A missing key means no entries and is not an error; a present value that is not a list is one.
  // One entry that is not a map fails the whole read.
  if (found == nullptr) return out;
  const value::List* list = found->if_list();
  if (list == nullptr) return std::unexpected(type_mismatch(fmt::format("{} must be an array.", key)));
  for (const Value& element : *list) {
    const Fields* entry = as_map(element);
    if (entry == nullptr) return std::unexpected(type_mismatch(fmt::format("{} entries must be maps.", key)));
    out.push_back(entry);
  }
  return out;
}

Outcome<bool> boolean(const Fields& fields, std::string_view key, bool fallback) {
  const Value* found = find(fields, key);
  // The fallback covers absence alone; a value of another type is refused rather than converted.
  if (found == nullptr) return fallback;
  if (const bool* flag = found->if_bool()) return *flag;
  return std::unexpected(type_mismatch(fmt::format("{} must be a boolean.", key)));
}

Outcome<std::optional<std::int64_t>> integer(const Fields& fields, std::string_view key,
                                             std::optional<std::int64_t> fallback) {
  const Value* found = find(fields, key);
  // With nullopt as the fallback a caller can tell "not given" from a number, which the limit,
  // guard and throughput checks depend on.
  if (found == nullptr) return fallback;
  if (const std::int64_t* number = found->if_integer()) return std::optional<std::int64_t>(*number);
  return std::unexpected(type_mismatch(fmt::format("{} must be an integer.", key)));
}

// ---- Creation fields ------------------------------------------------------------------------

Outcome<ddb::KeySchemaElement> TableKeys::add(const Fields& key, std::string_view key_type) {
  // Registers one key attribute and returns its schema element. The types_ map lives on across
  // calls, so the table and its indexes are checked against each other.
  auto name = string(key, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto type = string(key, "type");
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type != "S" && *type != "N" && *type != "B")
    return std::unexpected(schema_error("Key attribute type must be S, N, or B."));
  // Using an attribute again with the same type is fine and adds nothing. With id already stored
  // as S, a later id of type N is refused as conflicting.
  auto [at, inserted] = types_.try_emplace(*name, *type);
  if (!inserted && at->second != *type)
    return std::unexpected(schema_error(fmt::format("Key attribute {} has conflicting types.", *name)));
  return ddb::KeySchemaElement{.attribute_name = std::move(*name), .key_type = std::string(key_type)};
}

Outcome<std::vector<ddb::KeySchemaElement>> TableKeys::schema(const Fields& fields) {
  std::vector<ddb::KeySchemaElement> out;
  // Reads the same two fields from a table or from an index entry. The partition key is required
  // and goes first, because DynamoDB expects the HASH element ahead of the RANGE element.
  auto partition = map(fields, "partitionKey");
  if (!partition) return std::unexpected(std::move(partition.error()));
  auto hash = add(**partition, "HASH");
  if (!hash) return std::unexpected(std::move(hash.error()));
  out.push_back(std::move(*hash));
  if (find(fields, "sortKey") != nullptr) {
    auto sort = map(fields, "sortKey");
    if (!sort) return std::unexpected(std::move(sort.error()));
    auto range = add(**sort, "RANGE");
    if (!range) return std::unexpected(std::move(range.error()));
    out.push_back(std::move(*range));
  }
  return out;
}

// Hands out one definition per distinct attribute and then empties types_. Call it once, after the
// keys of the table and of its indexes have been added; a second call returns an empty list.
std::vector<ddb::AttributeDefinition> TableKeys::definitions() {
  std::vector<ddb::AttributeDefinition> out;
  out.reserve(types_.size());
  for (auto& [name, type] : types_) out.push_back(ddb::AttributeDefinition{name, type});
  types_.clear();
  return out;
}

// Takes "all", "keys-only", or a map such as {"include": ["title"]}, which becomes INCLUDE with
// those attributes. Other strings are schema errors.
Outcome<ddb::Projection> projection(const Fields& index) {
  const Value* found = find(index, "projection");
  if (found != nullptr) {
    if (const std::string* text = found->if_string()) {
      if (*text == "all") return ddb::Projection{.projection_type = "ALL"};
      if (*text == "keys-only") return ddb::Projection{.projection_type = "KEYS_ONLY"};
      return std::unexpected(schema_error("projection must be all, keys-only, or an include map."));
    }
    if (const Fields* entries = as_map(*found)) {
      const Value* include = find(*entries, "include");
      const value::List* names = include != nullptr ? include->if_list() : nullptr;
      if (names == nullptr) return std::unexpected(type_mismatch("projection.include must be a string array."));
      std::vector<std::string> attributes;
      for (const Value& name : *names) {
        const std::string* text = name.if_string();
        if (text == nullptr) return std::unexpected(type_mismatch("projection.include must contain strings."));
        attributes.push_back(*text);
      }
      // An INCLUDE projection has to name at least one attribute, so an empty list is refused here
      // and not left to the service.
      if (attributes.empty()) return std::unexpected(schema_error("projection.include must not be empty."));
      return ddb::Projection{.projection_type = "INCLUDE", .non_key_attributes = std::move(attributes)};
    }
  }
  // Reached when the field is missing and also when it is neither a string nor a map.
  return std::unexpected(type_mismatch("Every index requires a projection."));
}

Outcome<std::optional<ddb::ProvisionedThroughput>> throughput(const Fields& fields, bool provisioned) {
  // Absence is an error under provisioned billing and an empty result under on-demand billing. The
  // same rule serves the table and each global index.
  if (find(fields, "provisionedThroughput") == nullptr) {
    if (provisioned) return std::unexpected(schema_error("Provisioned billing requires provisionedThroughput."));
    return std::optional<ddb::ProvisionedThroughput>();
  }
  auto units = map(fields, "provisionedThroughput");
  if (!units) return std::unexpected(std::move(units.error()));
  std::int64_t read_write[2] = {0, 0};
  const std::string_view keys[2] = {"readCapacityUnits", "writeCapacityUnits"};
  // The units are validated before the billing mode is compared, so on-demand billing with 0 read
  // units reports the units first. A missing count and a count below 1 share one message.
  for (int i = 0; i < 2; ++i) {
    auto count = integer(**units, keys[i], std::nullopt);
    if (!count) return std::unexpected(std::move(count.error()));
    if (!*count || **count < 1) return std::unexpected(schema_error(fmt::format("{} must be positive.", keys[i])));
    read_write[i] = **count;
  }
  // Well-formed units still contradict on-demand billing, so they are refused instead of silently
  // dropped.
  if (!provisioned) return std::unexpected(schema_error("provisionedThroughput requires provisioned billing."));
  return std::optional<ddb::ProvisionedThroughput>(
      ddb::ProvisionedThroughput{.read_capacity_units = read_write[0], .write_capacity_units = read_write[1]});
}

// ---- Entry ------------------------------------------------------------------------------------

async::Task<Outcome<Value>> execute(const ddb::DynamoDbClient& client, const Operation& operation,
                                    const OperationControl& control) {
  // An operation that was stopped before it began sends no request.
  if (auto stop = check(control); !stop) co_return std::unexpected(std::move(stop.error()));
  switch (operation.kind) {
    case OperationKind::dynamodb_describe_table:
      co_return co_await describe(client, operation, control);
    case OperationKind::dynamodb_list_tables:
      co_return co_await list(client, operation, control);
    case OperationKind::dynamodb_create_table:
      co_return co_await create(client, operation, control);
    case OperationKind::dynamodb_delete_table:
      co_return co_await delete_table(client, operation, control);
    case OperationKind::dynamodb_update_time_to_live:
      co_return co_await update_time_to_live(client, operation, control);
    default:
      co_return std::unexpected(schema_error("This is not a DynamoDB table operation."));
  }
}

// ---- Describe ---------------------------------------------------------------------------------

async::Task<Outcome<Value>> describe(const ddb::DynamoDbClient& client, const Operation& operation,
                                     const OperationControl& control) {
  // Sends two requests, DescribeTable and then DescribeTimeToLive, and merges the second answer
  // into the document of the first. The ARN is copied into the first request because the second
  // needs it too.
  auto arn = table_to_send(client, operation);
  if (!arn) co_return std::unexpected(std::move(arn.error()));
  auto describing = describe_once(client, operation, *arn);
  auto described = co_await std::move(describing);
  if (!described) co_return std::unexpected(std::move(described.error()));
  // The first request may have taken a while; a stop that came in meanwhile prevents the second
  // one.
  if (auto stop = check(control); !stop) co_return std::unexpected(std::move(stop.error()));
  json::Value document = table_metadata(*described->table);

  auto asking = client.describe_time_to_live(ddb::DescribeTimeToLiveRequest{.table_name = *arn});
  ddb::Outcome<ddb::DescribeTimeToLiveResponse> ttl = co_await std::move(asking);
  std::string id;
  if (ttl) {
    id = request_id(ttl->request_id);
    // Stays null when the answer holds no description, so "timeToLive": null means nothing was
    // reported, while an absent key means access was denied.
    json::Value setting = nullptr;
    if (const auto& description = ttl->time_to_live_description) {
      setting = json::Object{{"attribute", text_or_null(description->attribute_name)},
                             {"status", text_or_null(description->time_to_live_status)}};
    }
    document.as_object().add("timeToLive", std::move(setting));
  } else if (is_service_error(ttl.error(), "AccessDenied") || is_service_error(ttl.error(), "AccessDeniedException") ||
             is_service_error(ttl.error(), "UnauthorizedOperation")) {
    // A caller allowed to describe the table but not its time to live still
    // gets the description, without "timeToLive".
    id = request_id(ttl.error().request_id());
  } else {
    co_return std::unexpected(aws_error(client, operation, "DescribeTimeToLive", ttl.error()));
  }
  // The request id is that of the DescribeTimeToLive answer, also when that call was denied; the
  // id of DescribeTable is not kept.
  co_return json_to_value(json::Object{{"table", std::move(document)}, {"requestId", id}});
}

// ---- List -------------------------------------------------------------------------------------

async::Task<Outcome<Value>> list(const ddb::DynamoDbClient& client, const Operation& operation,
                                 const OperationControl& control) {
  // Follows the listing page by page until the service names no further table or maxPages is
  // reached. The limit is the size of a page, not of the whole result.
  auto limit = integer(operation.fields, "limit", std::nullopt);
  if (!limit) co_return std::unexpected(std::move(limit.error()));
  // Two ranges are tested with separate messages: 3000000000 fails here as outside the supported
  // range, while 500 passes and is refused by the 1 to 100 test below.
  if (*limit &&
      (**limit < std::numeric_limits<std::int32_t>::min() || **limit > std::numeric_limits<std::int32_t>::max()))
    co_return std::unexpected(schema_error("limit is outside the supported range."));
  auto max_pages = integer(operation.fields, "maxPages", 0);
  if (!max_pages) co_return std::unexpected(std::move(max_pages.error()));
  // Zero stands for no bound on the pages and is also the default.
  const std::int64_t page_bound = max_pages->value_or(0);
  if (page_bound < 0 || (*limit && (**limit < 1 || **limit > 100)))
    co_return std::unexpected(schema_error("listTables requires limit 1\u2013100 and maxPages >= 0."));

  std::optional<std::int32_t> page_size;
  // The cast cannot lose anything, since the value is between 1 and 100 by now.
  if (*limit) page_size = static_cast<std::int32_t>(**limit);
  // The names go straight into the result list: a listing with "maxPages" 0
  // may hold every table of the region.
  value::List names;
  std::optional<std::string> start;
  std::string id = "unknown";
  std::int64_t pages = 0;
  while (true) {
    // Checked ahead of each page, so a long listing can be stopped between requests. The names
    // gathered so far are then dropped with the failure.
    if (auto stop = check(control); !stop) co_return std::unexpected(std::move(stop.error()));
    auto listing = client.list_tables(ddb::ListTablesRequest{.exclusive_start_table_name = start, .limit = page_size});
    ddb::Outcome<ddb::ListTablesResponse> page = co_await std::move(listing);
    if (!page) co_return std::unexpected(aws_error(client, operation, "ListTables", page.error()));
    id = request_id(page->request_id);
    if (page->table_names) {
      for (std::string& name : *page->table_names) names.push_back(Value::string(std::move(name)));
    }
    start = std::move(page->last_evaluated_table_name);
    // An empty name is treated as the end of the listing; otherwise it would go out as the start
    // of another page.
    if (start && start->empty()) start.reset();
    ++pages;
    // With full pages of 100 and maxPages 2, the loop ends after 200 names even if start still
    // names a table; the result does not say that more exist.
    if (!start || (page_bound > 0 && pages >= page_bound)) break;
  }
  // Taken before the names are moved into the result, after which the list can no longer be
  // counted. It counts the names returned, not the tables that exist.
  const auto count = static_cast<std::int64_t>(names.size());
  value::Map result;
  result.insert_or_assign("count", Value::integer(count));
  result.insert_or_assign("tableNames", Value::list(std::move(names)));
  result.insert_or_assign("requestId", Value::string(std::move(id)));
  co_return Value::map(std::move(result));
}

// ---- Guard and delete ------------------------------------------------------------------------

async::Task<Outcome<std::optional<ddb::TableDescription>>> validate_guard(const ddb::DynamoDbClient& client,
                                                                          const Operation& operation) {
  // Three outcomes: a failure means the guard refused or could not be evaluated, nullopt means it
  // passed without a DescribeTable, and a description means it passed after one.
  if (find(operation.fields, "guard") == nullptr) co_return std::nullopt;
  auto guard = map(operation.fields, "guard");
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  auto name = table_name(operation);
  if (!name) co_return std::unexpected(std::move(name.error()));
  // Compared first, since the name is known locally and a mismatch needs no request.
  if (find(**guard, "expectTableName") != nullptr) {
    auto expected = string(**guard, "expectTableName");
    if (!expected) co_return std::unexpected(std::move(expected.error()));
    if (*expected != *name) {
      co_return std::unexpected(
          error(codes::guard_failed, fmt::format("The resolved table name {} does not match expectTableName.", *name)));
    }
  }
  auto maximum = integer(**guard, "expectItemCountAtMost", std::nullopt);
  if (!maximum) co_return std::unexpected(std::move(maximum.error()));
  // Without a maximum there is nothing to ask the service, so the guard ends here.
  if (!*maximum) co_return std::nullopt;
  auto arn = table_to_send(client, operation);
  if (!arn) co_return std::unexpected(std::move(arn.error()));
  auto describing = describe_once(client, operation, *arn);
  auto described = co_await std::move(describing);
  if (!described) co_return std::unexpected(std::move(described.error()));
  const std::optional<std::int64_t>& count = described->table->item_count;
  // A count that is not reported cannot prove the condition, so the guard fails rather than
  // passes.
  if (!count) {
    co_return std::unexpected(error(codes::guard_failed, "DescribeTable did not report an ItemCount for the guard."));
  }
  // The maximum itself is allowed: with expectItemCountAtMost 0 a reported count of 0 passes and 1
  // is refused.
  if (*count > **maximum) {
    co_return std::unexpected(error(
        codes::guard_failed, fmt::format("The reported item count {} exceeds guard maximum {}.", *count, **maximum)));
  }
  co_return std::move(described->table);
}

async::Task<Outcome<Value>> delete_table(const ddb::DynamoDbClient& client, const Operation& operation,
                                         const OperationControl& control) {
  // Names, flags and guard are settled before the request goes out, because an accepted
  // DeleteTable cannot be taken back by a later error.
  auto name = table_name(operation);
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto arn = table_to_send(client, operation);
  if (!arn) co_return std::unexpected(std::move(arn.error()));
  auto if_exists = boolean(operation.fields, "ifExists", false);
  if (!if_exists) co_return std::unexpected(std::move(if_exists.error()));
  auto wait = boolean(operation.fields, "waitForDeletion", true);
  if (!wait) co_return std::unexpected(std::move(wait.error()));
  auto guarding = validate_guard(client, operation);
  auto guarded = co_await std::move(guarding);
  if (!guarded) co_return std::unexpected(std::move(guarded.error()));
  // The guard may have waited for the service, so this is the last point at which a stop still
  // prevents the deletion.
  if (auto stop = check(control); !stop) co_return std::unexpected(std::move(stop.error()));

  auto deleting = client.delete_table(ddb::DeleteTableRequest{.table_name = *arn});
  ddb::Outcome<ddb::DeleteTableResponse> deleted = co_await std::move(deleting);
  if (!deleted) {
    // With ifExists a missing table is a success reported as deleted false. Other errors fail
    // whatever the flag says.
    if (*if_exists && is_service_error(deleted.error(), "ResourceNotFoundException"))
      co_return deletion_result(*name, false, request_id(deleted.error().request_id()));
    co_return std::unexpected(aws_error(client, operation, "DeleteTable", deleted.error()));
  }
  std::string id = request_id(deleted->request_id);
  if (!*wait) co_return deletion_result(*name, true, id);
  // DeleteTable was accepted: a failure of the wait must not hide that.
  control.diagnostic_result(deletion_result(*name, true, id));
  // Polls until DescribeTable says the table is gone, pausing a second between attempts. The loop
  // has no limit of its own: it ends with that answer, with another error, or when the control
  // stops the operation.
  while (true) {
    if (auto stop = check(control); !stop) co_return std::unexpected(std::move(stop.error()));
    // Calls the client directly because the loop needs the service's error code, which
    // describe_once turns into a Failure.
    auto describing = client.describe_table(ddb::DescribeTableRequest{.table_name = *arn});
    ddb::Outcome<ddb::DescribeTableResponse> still = co_await std::move(describing);
    if (!still) {
      // Not finding the table is the success that is being waited for, and the result takes the
      // request id of this last answer.
      if (is_service_error(still.error(), "ResourceNotFoundException"))
        co_return deletion_result(*name, true, request_id(still.error().request_id()));
      co_return std::unexpected(aws_error(client, operation, "DescribeTable", still.error()));
    }
    auto pausing = pause(control);
    if (auto paused = co_await std::move(pausing); !paused) co_return std::unexpected(std::move(paused.error()));
  }
}

// ---- Time to live ------------------------------------------------------------------------------

async::Task<Outcome<std::string>> update_ttl(const ddb::DynamoDbClient& client, const Operation& operation,
                                             const OperationControl& control, std::string attribute, bool enabled) {
  // Shared by the time-to-live operation and by create, which calls it once the table is active.
  // It returns the request id alone; the callers build their own results.
  if (auto stop = check(control); !stop) co_return std::unexpected(std::move(stop.error()));
  auto arn = table_to_send(client, operation);
  if (!arn) co_return std::unexpected(std::move(arn.error()));
  ddb::UpdateTimeToLiveRequest request{.table_name = std::move(*arn),
                                       .time_to_live_specification = ddb::TimeToLiveSpecification{
                                           .enabled = enabled, .attribute_name = std::move(attribute)}};
  auto updating = client.update_time_to_live(std::move(request));
  ddb::Outcome<ddb::UpdateTimeToLiveResponse> answer = co_await std::move(updating);
  if (!answer) co_return std::unexpected(aws_error(client, operation, "UpdateTimeToLive", answer.error()));
  co_return request_id(answer->request_id);
}

// ---- Create -----------------------------------------------------------------------------------

async::Task<Outcome<Value>> create(const ddb::DynamoDbClient& client, const Operation& operation,
                                   const OperationControl& control) {
  const Fields& fields = operation.fields;
  // Reads and checks the description in full, sends CreateTable, then optionally waits for ACTIVE
  // and sets time to live. The many early returns before the request leave nothing to undo.
  auto name = table_name(operation);
  if (!name) co_return std::unexpected(std::move(name.error()));

  // On-demand billing is the default; a mode other than the two known ones is refused, not passed
  // on.
  std::string billing = "PAY_PER_REQUEST";
  if (auto mode = operation.string("billingMode")) {
    if (*mode == "provisioned") {
      billing = "PROVISIONED";
    } else if (*mode != "pay-per-request") {
      co_return std::unexpected(schema_error("Unsupported billingMode."));
    }
  }
  const bool provisioned = billing == "PROVISIONED";
  std::string table_class = "STANDARD";
  if (auto kind = operation.string("tableClass")) {
    if (*kind == "standard-infrequent-access") {
      table_class = "STANDARD_INFREQUENT_ACCESS";
    } else if (*kind != "standard") {
      co_return std::unexpected(schema_error("Unsupported tableClass."));
    }
  }

  // One collector serves the table and its indexes, so a type conflict between them is found and
  // the attribute definitions cover them together.
  TableKeys keys;
  auto key_schema = keys.schema(fields);
  if (!key_schema) co_return std::unexpected(std::move(key_schema.error()));

  std::vector<ddb::GlobalSecondaryIndex> globals;
  auto global_entries = maps(fields, "globalSecondaryIndexes");
  if (!global_entries) co_return std::unexpected(std::move(global_entries.error()));
  // Every entry needs a name, its own partition key and a projection, and follows the table's
  // billing mode for its throughput.
  for (const Fields* entry : *global_entries) {
    auto index_name = string(*entry, "name");
    if (!index_name) co_return std::unexpected(std::move(index_name.error()));
    auto index_keys = keys.schema(*entry);
    if (!index_keys) co_return std::unexpected(std::move(index_keys.error()));
    auto index_projection = projection(*entry);
    if (!index_projection) co_return std::unexpected(std::move(index_projection.error()));
    auto index_throughput = throughput(*entry, provisioned);
    if (!index_throughput) co_return std::unexpected(std::move(index_throughput.error()));
    globals.push_back(ddb::GlobalSecondaryIndex{.index_name = std::move(*index_name),
                                                .key_schema = std::move(*index_keys),
                                                .projection = std::move(*index_projection),
                                                .provisioned_throughput = *index_throughput});
  }

  std::vector<ddb::LocalSecondaryIndex> locals;
  auto local_entries = maps(fields, "localSecondaryIndexes");
  if (!local_entries) co_return std::unexpected(std::move(local_entries.error()));
  for (const Fields* entry : *local_entries) {
    // A local index always shares the table's partition key.
    auto partition = map(fields, "partitionKey");
    if (!partition) co_return std::unexpected(std::move(partition.error()));
    // Adds the table's own partition key again for this index. The name and type match what is
    // already stored, so no conflict or second definition arises.
    auto hash = keys.add(**partition, "HASH");
    if (!hash) co_return std::unexpected(std::move(hash.error()));
    // Read without a presence test, which makes the sort key mandatory here, unlike in
    // TableKeys::schema. Local indexes take no throughput of their own.
    auto sort = map(*entry, "sortKey");
    if (!sort) co_return std::unexpected(std::move(sort.error()));
    auto range = keys.add(**sort, "RANGE");
    if (!range) co_return std::unexpected(std::move(range.error()));
    auto index_name = string(*entry, "name");
    if (!index_name) co_return std::unexpected(std::move(index_name.error()));
    auto index_projection = projection(*entry);
    if (!index_projection) co_return std::unexpected(std::move(index_projection.error()));
    locals.push_back(ddb::LocalSecondaryIndex{.index_name = std::move(*index_name),
                                              .key_schema = {std::move(*hash), std::move(*range)},
                                              .projection = std::move(*index_projection)});
  }

  std::optional<std::vector<ddb::Tag>> tags;
  // Without the field the request carries no tags at all; an empty map gives an empty tag list
  // instead.
  if (find(fields, "resourceTags") != nullptr) {
    auto entries = map(fields, "resourceTags");
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    tags.emplace();
    for (const auto& [key, tag] : **entries) {
      const std::string* text = tag.if_string();
      if (text == nullptr) co_return std::unexpected(type_mismatch("resourceTags values must be strings."));
      tags->push_back(ddb::Tag{.key = key, .value = *text});
    }
  }

  // Kept aside because CreateTable has no such setting: it is applied by a separate request after
  // the table is active.
  std::optional<std::string> ttl_attribute;
  if (find(fields, "timeToLive") != nullptr) {
    auto ttl = map(fields, "timeToLive");
    if (!ttl) co_return std::unexpected(std::move(ttl.error()));
    auto attribute = string(**ttl, "attribute");
    if (!attribute) co_return std::unexpected(std::move(attribute.error()));
    ttl_attribute = std::move(*attribute);
  }
  auto wait_for_active = boolean(fields, "waitForActive", true);
  if (!wait_for_active) co_return std::unexpected(std::move(wait_for_active.error()));
  auto if_not_exists = boolean(fields, "ifNotExists", false);
  if (!if_not_exists) co_return std::unexpected(std::move(if_not_exists.error()));

  ddb::CreateTableRequest request;
  request.table_name = *name;
  request.billing_mode = billing;
  request.key_schema = std::move(*key_schema);
  // Must come after the index loops, since it drains the collector; called earlier, it would miss
  // the index key attributes.
  request.attribute_definitions = keys.definitions();
  // Empty lists are left unset, so the request does not mention indexes when none were given.
  if (!globals.empty()) request.global_secondary_indexes = std::move(globals);
  if (!locals.empty()) request.local_secondary_indexes = std::move(locals);
  auto table_throughput = throughput(fields, provisioned);
  if (!table_throughput) co_return std::unexpected(std::move(table_throughput.error()));
  request.provisioned_throughput = *table_throughput;
  request.table_class = table_class;
  auto protection = boolean(fields, "deletionProtection", false);
  if (!protection) co_return std::unexpected(std::move(protection.error()));
  request.deletion_protection_enabled = *protection;
  request.tags = std::move(tags);

  auto arn = table_to_send(client, operation);
  if (!arn) co_return std::unexpected(std::move(arn.error()));
  // Last chance to stop before the table comes into being.
  if (auto stop = check(control); !stop) co_return std::unexpected(std::move(stop.error()));
  auto creating = client.create_table(std::move(request));
  ddb::Outcome<ddb::CreateTableResponse> answer = co_await std::move(creating);

  ddb::TableDescription current;
  std::string id;
  bool created = false;
  if (!answer) {
    // An existing table is tolerated only with ifNotExists and this particular code; other
    // failures end the operation.
    if (!*if_not_exists || !is_service_error(answer.error(), "ResourceInUseException"))
      co_return std::unexpected(aws_error(client, operation, "CreateTable", answer.error()));
    // The table exists and is accepted as it is.
    if (auto stop = check(control); !stop) co_return std::unexpected(std::move(stop.error()));
    // Fetches the state of the existing table, since the failed CreateTable brings no description.
    // Its keys and indexes are not compared with the requested ones.
    auto describing = describe_once(client, operation, *arn);
    auto described = co_await std::move(describing);
    if (!described) co_return std::unexpected(std::move(described.error()));
    current = std::move(*described->table);
    id = request_id(described->request_id);
  } else {
    if (!answer->table_description) co_return std::unexpected(error(codes::aws, "CreateTable returned no table."));
    current = std::move(*answer->table_description);
    id = request_id(answer->request_id);
    // Marks the table as made by this call, which decides over the partial result, the
    // time-to-live step and the created field.
    created = true;
    // CreateTable was accepted: a failure of the wait must not hide that.
    control.diagnostic_result(creation_result(current, *name, true, id));
  }

  // Time to live is set on a table created here and not on one that already existed.
  const bool apply_ttl = created && ttl_attribute.has_value();
  // The time-to-live step needs an active table, so it forces the wait even with waitForActive
  // false. With neither, the status from the first answer is returned as it is, for example
  // CREATING.
  if (*wait_for_active || apply_ttl) {
    // A missing status compares unequal to ACTIVE and keeps the loop polling. A table that is
    // active already skips the loop and its pause.
    while (current.table_status != "ACTIVE") {
      // Stops early for states that do not lead to ACTIVE; without this the loop would run until
      // the operation itself is stopped.
      if (current.table_status && cannot_become_active(*current.table_status)) {
        co_return std::unexpected(
            error(codes::aws, fmt::format("Table cannot become active from status {}.", *current.table_status)));
      }
      auto pausing = pause(control);
      if (auto paused = co_await std::move(pausing); !paused) co_return std::unexpected(std::move(paused.error()));
      auto describing = describe_once(client, operation, *arn);
      auto described = co_await std::move(describing);
      if (!described) co_return std::unexpected(std::move(described.error()));
      // The newest description replaces the old one, so the final result shows the status that
      // ended the wait, along with that answer's request id.
      current = std::move(*described->table);
      id = request_id(described->request_id);
      // Refreshes the partial result in each round, so a later failure comes with the latest known
      // status. An existing table gets none, as nothing was changed.
      if (created) control.diagnostic_result(creation_result(current, *name, true, id));
    }
  }
  if (apply_ttl) {
    auto updating = update_ttl(client, operation, control, *ttl_attribute, true);
    auto updated = co_await std::move(updating);
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    // The result then carries the id of UpdateTimeToLive, the last request sent, while the status
    // still comes from the description before it.
    id = std::move(*updated);
  }
  co_return creation_result(current, *name, created, id);
}

}  // namespace corvabel::dynamodb::wexl::tables
