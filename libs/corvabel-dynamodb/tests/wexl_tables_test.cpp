/*
 * Runs DynamoDB table operations against a scripted transport and a manual clock, and checks their
 * results, the exact requests sent and the pauses between them, with no network and no real
 * waiting. A test scripts replies, builds an operation on a default table ARN, and either runs it
 * to its end or starts it, advances the clock and then joins it. The transport records the
 * requests and hands out replies in order for each operation name. Both lists live as long as the
 * harness, so a test with several steps depends on what its earlier steps sent and used up. The
 * description document and its time format are tested directly, without a client.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <platform/async/manual_clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/aws/credentials.hpp>
#include <platform/aws/http_transport.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/dynamodb/wexl/execute.hpp"
#include "corvabel/dynamodb/wexl/tables.hpp"

namespace corvabel::dynamodb::wexl::tables {
namespace {

namespace async = platform::async;
namespace json = platform::json;
namespace value = core::wexl::value;
using core::wexl::control::RunControl;
using std::chrono::seconds;

// The last part, "Orders", matters as much as the whole: creation sends it as TableName, the
// delete guard compares against it, and local endpoints are sent it in place of the ARN.
constexpr const char* kArn = "arn:aws:dynamodb:us-east-1:123456789012:table/Orders";

// ---- A DynamoDB endpoint answering from a script --------------------------------------------

struct Reply {
  // The defaults describe a successful call with an empty JSON object, so a test fills in just
  // what it cares about.
  int status = 200;
  std::string body = "{}";
  std::string request_id = "req";
};

// Builds a refusal in DynamoDB's error form, with the code after the "#". For
// "AccessDeniedException" the type ends in "#AccessDeniedException", and the tests expect the bare
// code back without the prefix.
Reply service_error(std::string code, std::string request_id) {
  return Reply{400, R"({"__type":"com.amazonaws.dynamodb.v20120810#)" + code + R"(","message":"refused"})",
               std::move(request_id)};
}

// `member` is the key that wraps the table, which differs by operation: "TableDescription" for
// CreateTable and DeleteTable, "Table" for DescribeTable. The doubled braces are how fmt writes a
// literal brace.
Reply table_reply(std::string_view member, std::string_view status, std::string request_id) {
  return Reply{200,
               fmt::format(R"({{"{}":{{"TableName":"Orders","TableArn":"{}","TableStatus":"{}","ItemCount":0}}}})",
                           member, kArn, status),
               std::move(request_id)};
}

// One recorded request. The body is a default JSON value when the request text did not parse, so a
// malformed request still shows up in the list.
struct Seen {
  std::string operation;
  json::Value body;
};

// Each request takes the next reply scripted for its operation; a request
// with nothing left fails the test.
class ScriptedDynamo final : public platform::aws::HttpTransport {
 public:
  // Replies wait in one list but are matched by operation name, so order counts among replies for
  // the same operation and not between different ones. The lock is needed because requests are
  // answered on the runtime's threads while the test thread scripts.
  void script(const std::string& operation, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back({operation, std::move(reply)});
  }

  // Records the request, picks its reply and answers at once; it never suspends, so the time an
  // operation takes comes from its own pauses.
  async::Task<platform::aws::TransportResult> send(platform::aws::HttpRequest request,
                                                   platform::aws::TransferOptions) override {
    const std::string target(request.headers.get("X-Amz-Target").value_or(""));
    // Keeps what follows the dot in the target header, such as "CreateTable". Without a dot, find
    // gives npos, adding one wraps to zero, and the whole text is kept.
    const std::string operation = target.substr(target.find('.') + 1);
    auto body = json::parse(request.body);
    // The answer when the search below finds no match. Its type names the cause, so a missing
    // script line shows as such in the failure text.
    Reply reply{500, R"({"__type":"Unscripted","message":"no reply scripted"})", "none"};
    {
      // Held for the recording and the search together and released at the end of the block. The
      // request is recorded even when no reply is left for it.
      std::lock_guard lock(mutex_);
      seen_.push_back({operation, body ? *body : json::Value()});
      // Takes the first match and removes it, so a reply serves one request. The loop must stop
      // right after the erase, which invalidates the iterator.
      for (auto at = replies_.begin(); at != replies_.end(); ++at) {
        if (at->first == operation) {
          reply = std::move(at->second);
          replies_.erase(at);
          break;
        }
      }
    }
    platform::aws::HttpResponse response;
    response.status = static_cast<std::uint16_t>(reply.status);
    // An empty id sends no header at all, which is how a test gets an answer without a request id.
    if (!reply.request_id.empty()) response.headers.set("x-amzn-requestid", reply.request_id);
    response.headers.set("content-type", "application/x-amz-json-1.0");
    response.body = std::move(reply.body);
    co_return response;
  }

  // Returns a copy made under the lock, so a test can walk it freely while requests may still
  // arrive. A reference into the returned temporary would not outlive its statement, so callers
  // copy what they keep.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Does not lock by itself: seen() does, and std::mutex can't be locked twice by the same thread.
  std::vector<std::string> operations() const {
    std::vector<std::string> out;
    for (const Seen& s : seen()) out.push_back(s.operation);
    return out;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Reply>> replies_;
  std::vector<Seen> seen_;
};

// Member order matters: the clock must exist before the runtime and the run that are given it, and
// on destruction the client goes first, then the transport, the run and the runtime.
struct Harness {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  // The runtime's sleeps and the run's deadlines share this clock, so one advance moves both. With
  // separate clocks a deadline could not be placed inside a pause.
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .clock = clock}};
  RunControl run{clock};
  std::shared_ptr<ScriptedDynamo> dynamo = std::make_shared<ScriptedDynamo>();
  std::unique_ptr<ddb::DynamoDbClient> client;

  // The transport answers from a script: nothing reaches the endpoint,
  // which by default is AWS's own (a local one is sent table names).
  explicit Harness(std::string endpoint = "https://dynamodb.us-east-1.amazonaws.com") {
    platform::aws::ClientConfig config;
    config.region = "us-east-1";
    config.endpoint_url = std::move(endpoint);
    // Answers each environment lookup for an endpoint with nothing, so settings on the machine
    // running the tests can't change which endpoint is used.
    config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
    config.credentials =
        std::make_shared<platform::aws::StaticCredentialsProvider>(platform::aws::Credentials("test", "test"));
    config.transport = dynamo;
    client = std::make_unique<ddb::DynamoDbClient>(config);
  }

  // Takes the operation by value so that it lives in this coroutine's frame while execute works on
  // it. The client is a plain pointer and must outlive the task, which holds as long as the
  // harness does.
  static async::Task<Outcome<Value>> running(const ddb::DynamoDbClient* client, Operation op,
                                             core::wexl::control::OperationControl control) {
    auto handling = wexl::execute(*client, op, control);
    co_return co_await std::move(handling);
  }

  // Returns while the operation is still running, which lets the test advance the clock or cancel
  // before it calls finish.
  async::JoinHandle<Outcome<Value>> start(Operation op, core::wexl::control::OperationControl control) {
    return runtime.spawn(running(client.get(), std::move(op), std::move(control)));
  }

  // Lets `pauses` one-second pauses pass, each once the operation sleeps in it.
  void pass_pauses(int pauses) {
    for (int i = 0; i < pauses; ++i) {
      // Waits for the sleep to be registered before time moves. If the clock advanced first, the
      // sleep would start from the later time and wait for a second that no one grants. On failure
      // the assertion leaves this helper, not the calling test.
      ASSERT_TRUE(clock->wait_for_timers(1)) << "pause " << i;
      clock->advance(seconds(1));
    }
  }

  // Waits for a started operation. A failed operation is still a normal result here, held in the
  // Outcome; the outer layer, read without a check, covers the task itself.
  Outcome<Value> finish(async::JoinHandle<Outcome<Value>> handle) {
    auto joined = runtime.block_on(join(std::move(handle)));
    return std::move(*joined);
  }

  // For operations that don't pause. Nothing advances the manual clock here, so an operation that
  // sleeps would block the test for good; those need start, pass_pauses and finish.
  Outcome<Value> run_now(Operation op) { return finish(start(std::move(op), run.start_operation(std::nullopt))); }

 private:
  // Wraps the handle in a task because that is what block_on is given. The handle moves into the
  // frame and so lives through the await.
  static async::Task<Outcome<Value>> join(async::JoinHandle<Outcome<Value>> handle) {
    auto result = co_await handle;
    co_return std::move(*result);
  }
};

// Adds the default ARN unless the fields already hold one, so even a case with no fields at all
// names a table and fails for the reason it tests.
Operation operation(OperationKind kind, value::Map fields) {
  Operation op;
  op.kind = kind;
  op.fields = std::move(fields);
  if (!op.fields.contains("tableArn")) op.fields.insert_or_assign("tableArn", Value::string(kArn));
  return op;
}

// Compares values by their tagged JSON, which keeps the value kinds apart and prints readable text
// on a mismatch.
std::string text(const Value& v) { return value::to_tagged_json_text(v); }
// Gives "CODE: message" for a failure. A success becomes "succeeded: ..." with its value, so an
// unexpected success fails the comparison and shows what came back, without reading an error that
// isn't there.
std::string failure_text(const Outcome<Value>& outcome) {
  return outcome ? "succeeded: " + text(*outcome) : outcome.error().error.to_string();
}
// Needs a successful outcome that holds a map; neither is checked. The reference points into the
// outcome, so the outcome must outlive it.
const Value& member(const Outcome<Value>& outcome, std::string_view key) {
  return outcome->if_map()->at(std::string(key));
}

// Writes the members in the order they are stored, so the comparisons below also fix the member
// order of documents and requests.
std::string compact(const json::Value& v) {
  std::string out;
  json::write(out, v);
  return out;
}

// ---- The description document -------------------------------------------------------------

TEST(WexlTables, DescriptionDocument) {
  // An empty description still gives the full document: missing single values are null, missing
  // lists are empty, and the billing mode reads "provisioned". The stream ARN is the exception and
  // is left out altogether.
  EXPECT_EQ(compact(table_metadata(ddb::TableDescription{})),
            R"({"name":null,"arn":null,"status":null,"itemCount":null,"sizeBytes":null,"billingMode":"provisioned",)"
            R"("keySchema":[],"attributeDefinitions":[],"globalSecondaryIndexes":[],"localSecondaryIndexes":[],)"
            R"("creationDateTime":null})");

  ddb::TableDescription table;
  table.table_name = "Orders";
  // A status taken from the description passes through unchanged, while the billing mode is turned
  // into the document's own spelling: PAY_PER_REQUEST becomes "pay-per-request".
  table.table_status = "ARCHIVING";
  table.item_count = 3;
  table.billing_mode_summary = ddb::BillingModeSummary{.billing_mode = "PAY_PER_REQUEST"};
  table.key_schema = std::vector<ddb::KeySchemaElement>{{"pk", "HASH"}};
  table.attribute_definitions = std::vector<ddb::AttributeDefinition>{{"pk", "S"}};
  // The first index is filled in part and the second has just a name. A projection without
  // attributes gets an empty include list, but a missing projection is null; a throughput with one
  // unit keeps that unit and shows null for the other.
  table.global_secondary_indexes = std::vector<ddb::GlobalSecondaryIndexDescription>{
      {.index_name = "by-a",
       .index_status = "ACTIVE",
       .key_schema = std::vector<ddb::KeySchemaElement>{{"a", "HASH"}},
       .projection = ddb::Projection{.projection_type = "KEYS_ONLY"},
       .provisioned_throughput = ddb::ProvisionedThroughputDescription{.read_capacity_units = 5}},
      {.index_name = "bare"}};
  // Local indexes have neither status nor throughput in the document, since they carry none in the
  // description.
  table.local_secondary_indexes = std::vector<ddb::LocalSecondaryIndexDescription>{
      {.index_name = "by-b",
       .projection = ddb::Projection{.projection_type = "INCLUDE", .non_key_attributes = std::vector<std::string>{"x"}},
       .item_count = 2}};
  table.creation_date_time = 1714564800.0;
  table.latest_stream_arn = "stream";
  EXPECT_EQ(compact(table_metadata(table)),
            R"({"name":"Orders","arn":null,"status":"ARCHIVING","itemCount":3,"sizeBytes":null,)"
            R"("billingMode":"pay-per-request","keySchema":[{"name":"pk","keyType":"HASH"}],)"
            R"("attributeDefinitions":[{"name":"pk","type":"S"}],"globalSecondaryIndexes":[)"
            R"({"name":"by-a","arn":null,"status":"ACTIVE","keySchema":[{"name":"a","keyType":"HASH"}],)"
            R"("projection":{"type":"KEYS_ONLY","include":[]},"itemCount":null,"sizeBytes":null,)"
            R"("provisionedThroughput":{"readCapacityUnits":5,"writeCapacityUnits":null}},)"
            R"({"name":"bare","arn":null,"status":null,"keySchema":[],"projection":null,"itemCount":null,)"
            R"("sizeBytes":null,"provisionedThroughput":null}],"localSecondaryIndexes":[)"
            R"({"name":"by-b","arn":null,"keySchema":[],"projection":{"type":"INCLUDE","include":["x"]},)"
            R"("itemCount":2,"sizeBytes":null}],"creationDateTime":"2024-05-01T12:00:00Z","streamArn":"stream"})");

  // A summary without a mode, or PROVISIONED, reads "provisioned".
  table.billing_mode_summary = ddb::BillingModeSummary{};
  EXPECT_EQ(*table_metadata(table)["billingMode"].if_string(), "provisioned");
}

TEST(WexlTables, CreationTimes) {
  struct Case {
    double seconds;
    std::optional<std::string> text;
  };
  // Times are rounded to microseconds and trailing zeros dropped, so .5 stays ".5" and .9999996
  // carries into the next second. Negative times count down from 1970: -1.5 is half a second after
  // 23:59:58. The last accepted values are the first second of year 1 and the last of year 9999;
  // one second beyond either gives no text.
  const Case cases[] = {
      {1714564800.0, "2024-05-01T12:00:00Z"},
      {1714564800.5, "2024-05-01T12:00:00.5Z"},
      {1714564800.123456, "2024-05-01T12:00:00.123456Z"},
      {1714564800.0000004, "2024-05-01T12:00:00Z"},  // below a microsecond
      {1714564800.9999996, "2024-05-01T12:00:01Z"},  // rounds into the next second
      {0.25, "1970-01-01T00:00:00.25Z"},
      {-1.5, "1969-12-31T23:59:58.5Z"},
      {-62135596800.0, "0001-01-01T00:00:00Z"},
      {253402300799.0, "9999-12-31T23:59:59Z"},
      {253402300800.0, std::nullopt},
      {-62135596801.0, std::nullopt},
      {1e300, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(creation_time_text(c.seconds), c.text) << c.seconds;
  ddb::TableDescription far;
  // A time that can't be written becomes null, and the rest of the description is still returned.
  far.creation_date_time = 4e11;  // the year 14677
  EXPECT_TRUE(table_metadata(far)["creationDateTime"].is_null());
}

// ---- Creation: reading the fields ------------------------------------------------------------

Value key(std::string name, std::string type) {
  // Neither the name nor the type is checked, so the refusal cases can build keys with types such
  // as "s" or "SS".
  return Value::map({{"name", Value::string(std::move(name))}, {"type", Value::string(std::move(type))}});
}
Value list(value::List items) { return Value::list(std::move(items)); }
// Each optional part is left out of the map when not given, which is how cases build an index
// without a projection or a local index without a partition key.
Value index(std::string name, std::optional<Value> partition, std::optional<Value> projection,
            std::optional<Value> sort = std::nullopt) {
  value::Map fields{{"name", Value::string(std::move(name))}};
  if (partition) fields.insert_or_assign("partitionKey", *partition);
  if (sort) fields.insert_or_assign("sortKey", *sort);
  if (projection) fields.insert_or_assign("projection", *projection);
  return Value::map(std::move(fields));
}
// Takes values instead of numbers so that a case can pass the wrong kind, such as the string "5".
Value units(Value read, Value write) {
  return Value::map({{"readCapacityUnits", std::move(read)}, {"writeCapacityUnits", std::move(write)}});
}

TEST(WexlTables, CreationFieldsRefusedBeforeAnyRequest) {
  // A valid key shared by the cases, so that each one gets past the partition key and fails at its
  // own field.
  const Value pk = key("pk", "S");
  struct Case {
    value::Map fields;
    std::string expected;
  };
  // Where a case has two problems, the expected text shows which check comes first. The bad
  // billingMode wins over a partitionKey of the wrong kind, and tableClass is refused although the
  // key is missing. With no billingMode the table is on demand, so valid units of 5 and 5 are
  // refused, yet a unit of 0 is reported before that. A missing writeCapacityUnits counts as not
  // positive, not as a wrong type.
  const Case cases[] = {
      {{}, "WEXL_TYPE_MISMATCH: partitionKey must be a map."},
      {{{"billingMode", Value::string("PROVISIONED")}, {"partitionKey", Value::integer(1)}},
       "WEXL_SCHEMA: Unsupported billingMode."},
      {{{"tableClass", Value::string("glacier")}}, "WEXL_SCHEMA: Unsupported tableClass."},
      {{{"partitionKey", key("pk", "s")}}, "WEXL_SCHEMA: Key attribute type must be S, N, or B."},
      {{{"partitionKey", key("pk", "SS")}}, "WEXL_SCHEMA: Key attribute type must be S, N, or B."},
      {{{"partitionKey", Value::map({{"type", Value::string("S")}})}}, "WEXL_TYPE_MISMATCH: name must be a string."},
      {{{"partitionKey", pk}, {"sortKey", Value::string("sk")}}, "WEXL_TYPE_MISMATCH: sortKey must be a map."},
      {{{"partitionKey", pk}, {"globalSecondaryIndexes", Value::string("x")}},
       "WEXL_TYPE_MISMATCH: globalSecondaryIndexes must be an array."},
      {{{"partitionKey", pk}, {"globalSecondaryIndexes", list({Value::integer(1)})}},
       "WEXL_TYPE_MISMATCH: globalSecondaryIndexes entries must be maps."},
      {{{"partitionKey", pk}, {"globalSecondaryIndexes", list({index("g", key("pk", "N"), Value::string("all"))})}},
       "WEXL_SCHEMA: Key attribute pk has conflicting types."},
      {{{"partitionKey", pk}, {"globalSecondaryIndexes", list({index("g", key("a", "S"), Value::string("ALL"))})}},
       "WEXL_SCHEMA: projection must be all, keys-only, or an include map."},
      {{{"partitionKey", pk}, {"globalSecondaryIndexes", list({index("g", key("a", "S"), Value::integer(5))})}},
       "WEXL_TYPE_MISMATCH: Every index requires a projection."},
      {{{"partitionKey", pk}, {"globalSecondaryIndexes", list({index("g", key("a", "S"), std::nullopt)})}},
       "WEXL_TYPE_MISMATCH: Every index requires a projection."},
      {{{"partitionKey", pk},
        {"globalSecondaryIndexes", list({index("g", key("a", "S"), Value::map({{"include", list({})}}))})}},
       "WEXL_SCHEMA: projection.include must not be empty."},
      {{{"partitionKey", pk},
        {"globalSecondaryIndexes", list({index("g", key("a", "S"), Value::map({{"include", Value::string("x")}}))})}},
       "WEXL_TYPE_MISMATCH: projection.include must be a string array."},
      {{{"partitionKey", pk},
        {"globalSecondaryIndexes",
         list({index("g", key("a", "S"), Value::map({{"include", list({Value::integer(1)})}}))})}},
       "WEXL_TYPE_MISMATCH: projection.include must contain strings."},
      {{{"billingMode", Value::string("provisioned")},
        {"partitionKey", pk},
        {"provisionedThroughput", units(Value::integer(1), Value::integer(1))},
        {"globalSecondaryIndexes", list({index("g", key("a", "S"), Value::string("all"))})}},
       "WEXL_SCHEMA: Provisioned billing requires provisionedThroughput."},
      {{{"partitionKey", pk}, {"localSecondaryIndexes", list({index("l", std::nullopt, Value::string("all"))})}},
       "WEXL_TYPE_MISMATCH: sortKey must be a map."},
      {{{"partitionKey", pk}, {"resourceTags", Value::map({{"team", Value::integer(1)}})}},
       "WEXL_TYPE_MISMATCH: resourceTags values must be strings."},
      {{{"partitionKey", pk}, {"timeToLive", Value::map({})}}, "WEXL_TYPE_MISMATCH: attribute must be a string."},
      {{{"partitionKey", pk}, {"waitForActive", Value::string("yes")}},
       "WEXL_TYPE_MISMATCH: waitForActive must be a boolean."},
      {{{"partitionKey", pk}, {"ifNotExists", Value::integer(1)}},
       "WEXL_TYPE_MISMATCH: ifNotExists must be a boolean."},
      // The table's throughput is read after the flags: its unit checks come first.
      {{{"partitionKey", pk},
        {"ifNotExists", Value::integer(1)},
        {"provisionedThroughput", units(Value::integer(0), Value::integer(5))}},
       "WEXL_TYPE_MISMATCH: ifNotExists must be a boolean."},
      {{{"partitionKey", pk}, {"provisionedThroughput", units(Value::integer(0), Value::integer(5))}},
       "WEXL_SCHEMA: readCapacityUnits must be positive."},
      {{{"partitionKey", pk}, {"provisionedThroughput", units(Value::string("5"), Value::integer(5))}},
       "WEXL_TYPE_MISMATCH: readCapacityUnits must be an integer."},
      {{{"partitionKey", pk}, {"provisionedThroughput", Value::map({{"readCapacityUnits", Value::integer(1)}})}},
       "WEXL_SCHEMA: writeCapacityUnits must be positive."},
      {{{"partitionKey", pk}, {"provisionedThroughput", units(Value::integer(5), Value::integer(5))}},
       "WEXL_SCHEMA: provisionedThroughput requires provisioned billing."},
      {{{"billingMode", Value::string("provisioned")}, {"partitionKey", pk}},
       "WEXL_SCHEMA: Provisioned billing requires provisionedThroughput."},
      {{{"partitionKey", pk}, {"deletionProtection", Value::string("true")}},
       "WEXL_TYPE_MISMATCH: deletionProtection must be a boolean."},
  };
  // One harness serves all the cases, because a refused creation uses up no replies and leaves no
  // requests behind.
  Harness h;
  for (const Case& c : cases) {
    EXPECT_EQ(failure_text(h.run_now(operation(OperationKind::dynamodb_create_table, c.fields))), c.expected);
  }
  // Checked once after all cases: a creation refused halfway through reading its fields must not
  // have reached the service.
  EXPECT_TRUE(h.dynamo->seen().empty());
}

// Changes its own copy of the index, so the caller's value is untouched. The value must be a map,
// since the pointer is used unchecked.
Value with_units(Value index) {
  index.if_map()->insert_or_assign("provisionedThroughput", units(Value::integer(2), Value::integer(3)));
  return index;
}

TEST(WexlTables, CreationRequest) {
  Harness h;
  // No DescribeTable is scripted, because waitForActive is false below and the creation must
  // return with the table still CREATING.
  h.dynamo->script("CreateTable", table_reply("TableDescription", "CREATING", "create-1"));
  // Only a partition key; billingMode of another kind counts as absent.
  auto plain = h.run_now(operation(OperationKind::dynamodb_create_table, {{"partitionKey", key("id", "S")},
                                                                          {"billingMode", Value::integer(3)},
                                                                          {"waitForActive", Value::boolean(false)}}));
  ASSERT_TRUE(plain) << failure_text(plain);
  // The result is built from the service's reply, so the status is the one reported and the
  // request id is that of CreateTable.
  EXPECT_EQ(text(*plain), text(Value::map({{"tableArn", Value::string(kArn)},
                                           {"tableName", Value::string("Orders")},
                                           {"created", Value::boolean(true)},
                                           {"status", Value::string("CREATING")},
                                           {"requestId", Value::string("create-1")}})));
  // Pins the whole request, which shows the defaults that are sent outright and that indexes,
  // throughput and tags are left out when not given.
  EXPECT_EQ(compact(h.dynamo->seen().at(0).body),
            R"({"TableName":"Orders","AttributeDefinitions":[{"AttributeName":"id","AttributeType":"S"}],)"
            R"("KeySchema":[{"AttributeName":"id","KeyType":"HASH"}],"BillingMode":"PAY_PER_REQUEST",)"
            R"("TableClass":"STANDARD","DeletionProtectionEnabled":false})");

  // Definitions in byte order of the names, shared by the indexes; empty tags sent.
  h.dynamo->script("CreateTable", table_reply("TableDescription", "ACTIVE", "create-2"));
  // The reply is ACTIVE already, so no poll and no pause follow even though waitForActive is not
  // turned off. That is what allows run_now here.
  auto indexed = h.run_now(
      operation(OperationKind::dynamodb_create_table,
                {{"partitionKey", key("pk", "S")},
                 {"sortKey", key("Created", "N")},
                 {"billingMode", Value::string("provisioned")},
                 {"provisionedThroughput", units(Value::integer(2), Value::integer(3))},
                 {"tableClass", Value::string("standard-infrequent-access")},
                 {"globalSecondaryIndexes",
                  list({with_units(index("g", key("pk", "S"), Value::map({{"include", list({Value::string("x")})}}),
                                         key("b", "B")))})},
                 {"localSecondaryIndexes", list({Value::map({{"name", Value::string("l")},
                                                             {"partitionKey", Value::integer(7)},  // not read
                                                             {"sortKey", key("a", "S")},
                                                             {"projection", Value::string("keys-only")}})})},
                 {"resourceTags", Value::map({})}}));
  ASSERT_TRUE(indexed) << failure_text(indexed);
  // The harness has already recorded the first creation, so this one is at position 1. It is
  // copied because seen() returns a temporary.
  const json::Value sent = h.dynamo->seen().at(1).body;
  // Byte order puts capitals before small letters, so "Created" comes before "a". The key pk
  // serves the table and both indexes but is defined once, as duplicates with the same type are
  // merged.
  EXPECT_EQ(compact(sent["AttributeDefinitions"]),
            R"([{"AttributeName":"Created","AttributeType":"N"},{"AttributeName":"a","AttributeType":"S"},)"
            R"({"AttributeName":"b","AttributeType":"B"},{"AttributeName":"pk","AttributeType":"S"}])");
  // The include list becomes the INCLUDE type with its attributes, and the index carries its own
  // throughput, separate from the table's.
  EXPECT_EQ(compact(sent["GlobalSecondaryIndexes"]),
            R"([{"IndexName":"g","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},)"
            R"({"AttributeName":"b","KeyType":"RANGE"}],"Projection":{"ProjectionType":"INCLUDE",)"
            R"("NonKeyAttributes":["x"]},"ProvisionedThroughput":{"ReadCapacityUnits":2,"WriteCapacityUnits":3}}])");
  // The hash key is the table's pk, whatever the index gives for it: the integer 7 above causes no
  // error. There is no attribute list for KEYS_ONLY and no throughput on a local index.
  EXPECT_EQ(compact(sent["LocalSecondaryIndexes"]),
            R"([{"IndexName":"l","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},)"
            R"({"AttributeName":"a","KeyType":"RANGE"}],"Projection":{"ProjectionType":"KEYS_ONLY"}}])");
  EXPECT_EQ(compact(sent["ProvisionedThroughput"]), R"({"ReadCapacityUnits":2,"WriteCapacityUnits":3})");
  // An empty tag map is sent as an empty list, while in the first creation, with no tag map, the
  // member is missing.
  EXPECT_EQ(compact(sent["Tags"]), "[]");
  EXPECT_EQ(*sent["TableClass"].if_string(), "STANDARD_INFREQUENT_ACCESS");
  EXPECT_EQ(*sent["BillingMode"].if_string(), "PROVISIONED");
}

// ---- Creation: waiting until active ----------------------------------------------------------

TEST(WexlTables, CreationWaitsOneSecondBetweenPolls) {
  Harness h;
  h.dynamo->script("CreateTable", table_reply("TableDescription", "CREATING", "create"));
  h.dynamo->script("DescribeTable", table_reply("Table", "CREATING", "poll-1"));
  h.dynamo->script("DescribeTable", table_reply("Table", "CREATING", "poll-2"));
  h.dynamo->script("DescribeTable", table_reply("Table", "ACTIVE", "poll-3"));
  // Time to live is set by a separate request, which comes after the table is ACTIVE; that is why
  // the creation has to wait first.
  h.dynamo->script("UpdateTimeToLive",
                   Reply{200, R"({"TimeToLiveSpecification":{"Enabled":true,"AttributeName":"exp"}})", "ttl"});
  const auto control = h.run.start_operation(std::nullopt);
  // waitForActive false still waits when the new table gets a time to live.
  auto handle = h.start(operation(OperationKind::dynamodb_create_table,
                                  {{"partitionKey", key("id", "S")},
                                   {"waitForActive", Value::boolean(false)},
                                   {"timeToLive", Value::map({{"attribute", Value::string("exp")}})}}),
                        control);
  // Three polls need three pauses, since creation sleeps before the first poll too. One pause
  // fewer would leave the operation asleep and finish would never return.
  h.pass_pauses(3);
  auto created = h.finish(std::move(handle));
  ASSERT_TRUE(created) << failure_text(created);
  EXPECT_EQ(member(created, "status"), Value::string("ACTIVE"));
  // The result carries the id of the last request made, here the time to live update, not that of
  // CreateTable or the last poll.
  EXPECT_EQ(member(created, "requestId"), Value::string("ttl"));
  EXPECT_EQ(h.dynamo->operations(), (std::vector<std::string>{"CreateTable", "DescribeTable", "DescribeTable",
                                                              "DescribeTable", "UpdateTimeToLive"}));
  // This request names the table by its ARN, while CreateTable sends the plain name.
  EXPECT_EQ(
      compact(h.dynamo->seen().back().body),
      fmt::format(R"({{"TableName":"{}","TimeToLiveSpecification":{{"Enabled":true,"AttributeName":"exp"}}}})", kArn));
}

TEST(WexlTables, CreationFailuresKeepTheCreatedTable) {
  {
    Harness h;
    h.dynamo->script("CreateTable", table_reply("TableDescription", "CREATING", "create"));
    h.dynamo->script("DescribeTable", table_reply("Table", "DELETING", "poll-1"));
    // Kept in a variable because the partial result is read from it after the operation has
    // failed.
    const auto control = h.run.start_operation(std::nullopt);
    auto handle = h.start(operation(OperationKind::dynamodb_create_table, {{"partitionKey", key("id", "S")}}), control);
    h.pass_pauses(1);
    auto failed = h.finish(std::move(handle));
    // DELETING ends the wait at the first poll, while CREATING would have been followed by another
    // pause.
    EXPECT_EQ(failure_text(failed), "WEXL_AWS: Table cannot become active from status DELETING.");
    // The partial result says that the table was created, with the status and request id of the
    // latest poll in place of those from CreateTable. A caller can thus tell that a table exists
    // despite the failure.
    EXPECT_EQ(text(control.last_diagnostic_result().value()),
              text(Value::map({{"tableArn", Value::string(kArn)},
                               {"tableName", Value::string("Orders")},
                               {"created", Value::boolean(true)},
                               {"status", Value::string("DELETING")},
                               {"requestId", Value::string("poll-1")}})));
  }
  {
    // The deadline passes during a pause: the wait ends there.
    Harness h;
    h.dynamo->script("CreateTable", table_reply("TableDescription", "CREATING", "create"));
    h.dynamo->script("DescribeTable", table_reply("Table", "CREATING", "poll-1"));
    // The first pause ends at 1000 ms and poll-1 still says CREATING. The second pause would end
    // at 2000 ms, so the deadline at 1500 ms falls in its middle.
    const auto control = h.run.start_operation(std::chrono::milliseconds(1500));
    auto handle = h.start(operation(OperationKind::dynamodb_create_table, {{"partitionKey", key("id", "S")}}), control);
    ASSERT_TRUE(h.clock->wait_for_timers(2));  // the pause and the deadline
    h.clock->advance(seconds(1));
    // Waits until the second pause has started. Otherwise the next advance could reach the
    // deadline while the first poll is still being handled, and the test would no longer cover a
    // deadline inside a pause.
    ASSERT_TRUE(h.clock->wait_for_timers(2));
    h.clock->advance(std::chrono::milliseconds(500));
    auto failed = h.finish(std::move(handle));
    EXPECT_EQ(failure_text(failed), "WEXL_TIMEOUT: The deadline expired.");
    // Wrapped in a successful Outcome just so that member() can read it.
    EXPECT_EQ(member(Outcome<Value>(control.last_diagnostic_result().value()), "created"), Value::boolean(true));
    // A second DescribeTable here would mean that the pause ran to its end before the deadline was
    // noticed.
    EXPECT_EQ(h.dynamo->operations(), (std::vector<std::string>{"CreateTable", "DescribeTable"}));
  }
}

TEST(WexlTables, ExistingTableAccepted) {
  Harness h;
  // With ifNotExists this one error is not a failure: the operation goes on with the table that is
  // already there.
  h.dynamo->script("CreateTable", service_error("ResourceInUseException", "in-use"));
  h.dynamo->script("DescribeTable", table_reply("Table", "UPDATING", "describe"));
  h.dynamo->script("DescribeTable", table_reply("Table", "ACTIVE", "poll"));
  const auto control = h.run.start_operation(std::nullopt);
  auto handle = h.start(operation(OperationKind::dynamodb_create_table,
                                  {{"partitionKey", key("id", "S")},
                                   {"ifNotExists", Value::boolean(true)},
                                   {"timeToLive", Value::map({{"attribute", Value::string("exp")}})}}),
                        control);
  // One pause for two DescribeTable calls: the first looks the existing table up without waiting,
  // and the pause follows because it is UPDATING. A fresh creation pauses before each of its
  // polls.
  h.pass_pauses(1);
  auto accepted = h.finish(std::move(handle));
  ASSERT_TRUE(accepted) << failure_text(accepted);
  EXPECT_EQ(member(accepted, "created"), Value::boolean(false));
  EXPECT_EQ(member(accepted, "requestId"), Value::string("poll"));
  // An existing table keeps its time to live, and nothing is kept as partial.
  EXPECT_EQ(h.dynamo->operations(), (std::vector<std::string>{"CreateTable", "DescribeTable", "DescribeTable"}));
  // A partial result records a change made by the operation, and here it changed nothing.
  EXPECT_FALSE(control.last_diagnostic_result());
}

// ---- Describe, list, delete, time to live ------------------------------------------------------

// DynamoDB Local and moto_server keep their tables under an account of
// their own, so the ARN listed for a local table may name nothing there.
TEST(WexlTables, ALocalEndpointIsSentTheTableNameAndAwsTheArn) {
  // Covers a host name and a loopback address, one with a trailing slash, against the public
  // endpoint. The second text is the TableName that must be sent.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://localhost:8000", "Orders"},
      {"http://127.0.0.1:8000/", "Orders"},
      {"https://dynamodb.us-east-1.amazonaws.com", kArn},
  };
  for (const auto& [endpoint, sent] : cases) {
    // A new harness for each case, since the endpoint is fixed when the client is built.
    Harness h(endpoint);
    h.dynamo->script("DescribeTable", table_reply("Table", "ACTIVE", "d"));
    h.dynamo->script("DescribeTimeToLive", Reply{200, "{}", "t"});
    auto described = h.run_now(operation(OperationKind::dynamodb_describe_table, {}));
    ASSERT_TRUE(described) << failure_text(described);
    // Both requests, DescribeTable and DescribeTimeToLive, must name the table in the same way.
    for (const auto& request : h.dynamo->seen()) {
      const auto* table = request.body.find("TableName");
      ASSERT_NE(table, nullptr) << endpoint;
      EXPECT_EQ(*table->if_string(), sent) << endpoint;
    }
  }
}

TEST(WexlTables, DescribeWithAndWithoutTimeToLive) {
  Harness h;
  // The four steps share one harness, and each scripts exactly the two replies it uses, so nothing
  // is left over for the next.
  h.dynamo->script("DescribeTable", table_reply("Table", "ACTIVE", "d1"));
  h.dynamo->script(
      "DescribeTimeToLive",
      Reply{200, R"({"TimeToLiveDescription":{"TimeToLiveStatus":"ENABLED","AttributeName":"exp"}})", "t1"});
  auto described = h.run_now(operation(OperationKind::dynamodb_describe_table, {}));
  ASSERT_TRUE(described) << failure_text(described);
  // The id comes from DescribeTimeToLive, the later of the two requests.
  EXPECT_EQ(member(described, "requestId"), Value::string("t1"));
  EXPECT_EQ(text(described->if_map()->at("table").if_map()->at("timeToLive")),
            text(Value::map({{"attribute", Value::string("exp")}, {"status", Value::string("ENABLED")}})));

  h.dynamo->script("DescribeTable", table_reply("Table", "ACTIVE", "d2"));
  h.dynamo->script("DescribeTimeToLive", Reply{200, "{}", "t2"});
  auto absent = h.run_now(operation(OperationKind::dynamodb_describe_table, {}));
  // Null means that the service answered and reported no time to live. The next step, where access
  // is refused, leaves the key out, so "none" and "not known" stay apart.
  EXPECT_EQ(absent->if_map()->at("table").if_map()->at("timeToLive"), Value::null());

  h.dynamo->script("DescribeTable", table_reply("Table", "ACTIVE", "d3"));
  h.dynamo->script("DescribeTimeToLive", service_error("AccessDeniedException", "denied"));
  auto refused = h.run_now(operation(OperationKind::dynamodb_describe_table, {}));
  // Being refused the time to live does not fail the description, as the table itself was read.
  // The request id is still that of the refused call.
  ASSERT_TRUE(refused) << failure_text(refused);
  EXPECT_FALSE(refused->if_map()->at("table").if_map()->contains("timeToLive"));
  EXPECT_EQ(member(refused, "requestId"), Value::string("denied"));

  h.dynamo->script("DescribeTable", table_reply("Table", "ACTIVE", "d4"));
  // One letter more than the tolerated code. It shows that the code is compared as a whole and not
  // by its beginning; other errors fail the operation.
  h.dynamo->script("DescribeTimeToLive", service_error("AccessDeniedExceptions", "other"));
  auto failed = h.run_now(operation(OperationKind::dynamodb_describe_table, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error.code, "AccessDeniedExceptions");
  // The error names the call that failed, which tells it apart from a failure of DescribeTable.
  EXPECT_EQ(failed.error().error.aws->operation, "DescribeTimeToLive");
}

TEST(WexlTables, ListPages) {
  Harness h;
  struct Refused {
    value::Map fields;
    std::string expected;
  };
  // 2147483648 is one more than a signed 32-bit integer holds, so it gets the range error before
  // the 1 to 100 check is reached. The float 5.0 is refused although it is a whole number, since
  // the kind must be integer.
  const Refused refusals[] = {
      {{{"limit", Value::integer(0)}}, "WEXL_SCHEMA: listTables requires limit 1\u2013100 and maxPages >= 0."},
      {{{"limit", Value::integer(101)}}, "WEXL_SCHEMA: listTables requires limit 1\u2013100 and maxPages >= 0."},
      {{{"limit", Value::integer(-1)}}, "WEXL_SCHEMA: listTables requires limit 1\u2013100 and maxPages >= 0."},
      {{{"maxPages", Value::integer(-1)}}, "WEXL_SCHEMA: listTables requires limit 1\u2013100 and maxPages >= 0."},
      {{{"limit", Value::integer(2147483648)}}, "WEXL_SCHEMA: limit is outside the supported range."},
      {{{"limit", Value::floating(5.0)}}, "WEXL_TYPE_MISMATCH: limit must be an integer."},
  };
  for (const Refused& r : refusals)
    EXPECT_EQ(failure_text(h.run_now(operation(OperationKind::dynamodb_list_tables, r.fields))), r.expected);
  EXPECT_TRUE(h.dynamo->seen().empty());

  // The first page names "b" as its last table, so the second request starts after "b" and repeats
  // the limit. The names are joined in page order, 2 + 1 = 3, and the id is that of the last page.
  h.dynamo->script("ListTables", Reply{200, R"({"TableNames":["a","b"],"LastEvaluatedTableName":"b"})", "p1"});
  h.dynamo->script("ListTables", Reply{200, R"({"TableNames":["c"],"LastEvaluatedTableName":""})", "p2"});
  auto all = h.run_now(operation(OperationKind::dynamodb_list_tables, {{"limit", Value::integer(100)}}));
  EXPECT_EQ(text(*all),
            text(Value::map({{"count", Value::integer(3)},
                             {"tableNames", list({Value::string("a"), Value::string("b"), Value::string("c")})},
                             {"requestId", Value::string("p2")}})));
  EXPECT_EQ(compact(h.dynamo->seen().at(1).body), R"({"ExclusiveStartTableName":"b","Limit":100})");

  h.dynamo->script("ListTables", Reply{200, R"({"TableNames":["a"],"LastEvaluatedTableName":"a"})", "p3"});
  // The reply says that more tables follow, but maxPages 1 stops after it. The recorded total is
  // then 3: two requests from the listing above and this one.
  auto one = h.run_now(operation(OperationKind::dynamodb_list_tables, {{"maxPages", Value::integer(1)}}));
  EXPECT_EQ(member(one, "count"), Value::integer(1));
  EXPECT_EQ(h.dynamo->seen().size(), 3u);
}

TEST(WexlTables, DeleteGuardAndWait) {
  Harness h;
  auto guarded = [](value::Map guard) {
    return operation(OperationKind::dynamodb_delete_table, {{"guard", Value::map(std::move(guard))}});
  };
  // A guard of the wrong kind and a wrong name are refused without a request, as the name comes
  // from the ARN. The comparison is case-sensitive: "orders" is not "Orders".
  EXPECT_EQ(failure_text(h.run_now(operation(OperationKind::dynamodb_delete_table, {{"guard", Value::integer(1)}}))),
            "WEXL_TYPE_MISMATCH: guard must be a map.");
  EXPECT_EQ(failure_text(h.run_now(guarded({{"expectTableName", Value::string("orders")}}))),
            "WEXL_GUARD_FAILED: The resolved table name Orders does not match expectTableName.");
  EXPECT_TRUE(h.dynamo->seen().empty());
  // The item count has to be asked for, so this guard costs one DescribeTable before the deletion.
  h.dynamo->script("DescribeTable", Reply{200, R"({"Table":{"TableName":"Orders","ItemCount":1}})", "g1"});
  EXPECT_EQ(failure_text(h.run_now(guarded({{"expectItemCountAtMost", Value::integer(0)}}))),
            "WEXL_GUARD_FAILED: The reported item count 1 exceeds guard maximum 0.");
  // A missing count refuses the deletion and is not taken as zero, which would have passed the
  // maximum of 0.
  h.dynamo->script("DescribeTable", Reply{200, R"({"Table":{"TableName":"Orders"}})", "g2"});
  EXPECT_EQ(failure_text(h.run_now(guarded({{"expectItemCountAtMost", Value::integer(0)}}))),
            "WEXL_GUARD_FAILED: DescribeTable did not report an ItemCount for the guard.");
  // DeleteTable is absent from the list: both refusals came before the deletion was sent.
  EXPECT_EQ(h.dynamo->operations(), (std::vector<std::string>{"DescribeTable", "DescribeTable"}));

  // The wait polls one second apart until the table is not found.
  h.dynamo->script("DescribeTable", Reply{200, R"({"Table":{"TableName":"Orders","ItemCount":1}})", "g3"});
  // The reported count 1 equals the maximum 1, so the guard passes and the deletion goes out. The
  // guard's own DescribeTable takes g3, which must therefore be scripted before the replies for
  // the wait.
  h.dynamo->script("DeleteTable", table_reply("TableDescription", "DELETING", "delete"));
  h.dynamo->script("DescribeTable", table_reply("Table", "DELETING", "w1"));
  h.dynamo->script("DescribeTable", table_reply("Table", "DELETING", "w2"));
  h.dynamo->script("DescribeTable", service_error("ResourceNotFoundException", "gone"));
  auto handle =
      h.start(guarded({{"expectItemCountAtMost", Value::integer(1)}, {"expectTableName", Value::string("Orders")}}),
              h.run.start_operation(std::nullopt));
  // Two pauses for three polls: the first poll follows the deletion at once, then the others come
  // at one and two seconds. Creation differs in that it pauses first.
  h.pass_pauses(2);
  auto deleted = h.finish(std::move(handle));
  // The not-found error is the success the wait looks for, and its request id, "gone", becomes the
  // result's.
  EXPECT_EQ(text(*deleted), text(Value::map({{"tableName", Value::string("Orders")},
                                             {"deleted", Value::boolean(true)},
                                             {"requestId", Value::string("gone")}})));

  // A cancel during the pause ends the wait at once; the deletion stays known.
  h.dynamo->script("DeleteTable", table_reply("TableDescription", "DELETING", "delete-2"));
  h.dynamo->script("DescribeTable", table_reply("Table", "DELETING", "w3"));
  const auto control = h.run.start_operation(std::nullopt);
  auto cancelled = h.start(operation(OperationKind::dynamodb_delete_table, {}), control);
  // Makes sure that the operation is asleep before it is cancelled; a cancel sent earlier could
  // stop it before DeleteTable and leave no partial result to check.
  ASSERT_TRUE(h.clock->wait_for_timers(1));
  control.cancel();
  EXPECT_EQ(failure_text(h.finish(std::move(cancelled))), "WEXL_CANCELLED: Execution was cancelled.");
  // The id is still "delete-2" and not the "w3" of the poll: the partial result is recorded once
  // for the deletion, and polls don't update it as they do in creation.
  EXPECT_EQ(text(control.last_diagnostic_result().value()),
            text(Value::map({{"tableName", Value::string("Orders")},
                             {"deleted", Value::boolean(true)},
                             {"requestId", Value::string("delete-2")}})));

  // A missing table passes under ifExists, with the error's request id.
  h.dynamo->script("DeleteTable", service_error("ResourceNotFoundException", "missing"));
  // Finding no table ends the operation with no wait, so no DescribeTable is scripted and
  // "deleted" is false.
  auto missing = h.run_now(operation(OperationKind::dynamodb_delete_table, {{"ifExists", Value::boolean(true)}}));
  EXPECT_EQ(text(*missing), text(Value::map({{"tableName", Value::string("Orders")},
                                             {"deleted", Value::boolean(false)},
                                             {"requestId", Value::string("missing")}})));
}

TEST(WexlTables, TimeToLiveAndKinds) {
  Harness h;
  // The attribute is read before ttlEnabled. A missing flag and one of the wrong kind give
  // different codes, WEXL_SCHEMA and WEXL_TYPE_MISMATCH, so there is no default to fall back on.
  EXPECT_EQ(failure_text(h.run_now(operation(OperationKind::dynamodb_update_time_to_live, {}))),
            "WEXL_TYPE_MISMATCH: attribute must be a string.");
  EXPECT_EQ(failure_text(h.run_now(
                operation(OperationKind::dynamodb_update_time_to_live, {{"attribute", Value::string("exp")}}))),
            "WEXL_SCHEMA: ttlEnabled is required.");
  EXPECT_EQ(
      failure_text(h.run_now(operation(OperationKind::dynamodb_update_time_to_live,
                                       {{"attribute", Value::string("exp")}, {"ttlEnabled", Value::integer(1)}}))),
      "WEXL_TYPE_MISMATCH: ttlEnabled must be a boolean.");
  h.dynamo->script("UpdateTimeToLive", Reply{200, "{}", "u1"});
  // The service's answer is an empty object, so the attribute and flag in the result come from the
  // operation's own fields and not from the reply.
  auto updated = h.run_now(operation(OperationKind::dynamodb_update_time_to_live,
                                     {{"attribute", Value::string("exp")}, {"ttlEnabled", Value::boolean(false)}}));
  EXPECT_EQ(text(*updated), text(Value::map({{"attribute", Value::string("exp")},
                                             {"ttlEnabled", Value::boolean(false)},
                                             {"requestId", Value::string("u1")}})));
  // An answer without a request id reports "unknown".
  h.dynamo->script("UpdateTimeToLive", Reply{200, "{}", ""});
  auto anonymous = h.run_now(operation(OperationKind::dynamodb_update_time_to_live,
                                       {{"attribute", Value::string("exp")}, {"ttlEnabled", Value::boolean(true)}}));
  EXPECT_EQ(member(anonymous, "requestId"), Value::string("unknown"));

  const auto control = h.run.start_operation(std::nullopt);
  // The unqualified name is looked up from the tables namespace, so this calls the table handler
  // itself and not the dispatcher that Harness::running uses. The temporary operation lives until
  // the end of the statement, which includes the blocking call. The handler must refuse a kind
  // that belongs elsewhere.
  auto truncate = h.runtime.block_on(execute(*h.client, operation(OperationKind::dynamodb_truncate, {}), control));
  EXPECT_EQ(failure_text(*truncate), "WEXL_SCHEMA: This is not a DynamoDB table operation.");
}

}  // namespace
}  // namespace corvabel::dynamodb::wexl::tables
