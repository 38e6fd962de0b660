/*
 * Feeds literal endpoints, field maps and parsed documents to the connection checks and compares
 * what comes back with expected texts. An endpoint is judged on its own first, then together with
 * region, ARN and profile, and last as part of a document whose defaults and variables fill in the
 * fields. A successful DynamoDB connection carries the endpoint as written beside its serialised
 * URL, while a failure carries a code, a message and the field at fault. The tests share no state,
 * so they can run in any order.
 */
#include "corvabel/wexl/aws_executor/connection.hpp"

#include <gtest/gtest.h>

#include <corvabel/core/wexl/document/reader.hpp>

namespace connection = corvabel::wexl::aws_executor::connection;
namespace model = corvabel::core::wexl;
using model::value::Value;

namespace {

// Flattens a result so that one table column can hold success or failure: a schema error on
// endpointUrl becomes "WEXL_SCHEMA@endpointUrl". The URL itself is dropped, so "ok" says nothing
// about how it was serialised.
std::string outcome(const std::expected<platform::aws::WhatwgUrl, model::Diagnostic>& result) {
  if (result) return "ok";
  return result.error().code + "@" + result.error().field.value_or("");
}

// Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. After a
// failed parse the caller goes on with an empty document, and the first diagnostic is in the test
// output.
model::Document parse(const std::string& text) {
  auto document = model::document::parse(text, std::nullopt);
  EXPECT_TRUE(document.has_value()) << (document ? "" : document.error()[0].to_string());
  return document ? *document : model::Document{};
}

}  // namespace

TEST(EndpointChecks, HttpOnlyToLoopbackAndNothingHiddenInTheUrl) {
  struct Case {
    const char* endpoint;
    const char* expected;
  };
  const Case cases[] = {
      {"http://localhost:8000", "ok"},
      {"http://localhost.:1", "ok"},
      {"http://LOCALHOST", "ok"},
      {"http://127.0.0.2:9", "ok"},
      {"http://127.1:8000", "ok"},
      {"http://0x7f.1:8000", "ok"},
      {"http://2130706433", "ok"},
      {"http://[::1]:4566", "ok"},
      {"http://[0:0::1]", "ok"},
      {"https://dynamodb.eu-west-1.amazonaws.com/a?b=c", "ok"},
      {"https://192.168.1.5", "ok"},
      {"http://192.168.1.5:8000", "WEXL_INSECURE_ENDPOINT@endpointUrl"},
      {"http://[::ffff:127.0.0.1]", "WEXL_INSECURE_ENDPOINT@endpointUrl"},
      {"http://localhost.localdomain", "WEXL_INSECURE_ENDPOINT@endpointUrl"},
      {"http://128.0.0.1", "WEXL_INSECURE_ENDPOINT@endpointUrl"},
      {"http://u@127.0.0.1:8000", "WEXL_SCHEMA@endpointUrl"},
      {"http://:p@127.0.0.1", "WEXL_SCHEMA@endpointUrl"},
      {"http://127.0.0.1:8000#", "WEXL_SCHEMA@endpointUrl"},
      {"https://h/#x", "WEXL_SCHEMA@endpointUrl"},
      {"ftp://127.0.0.1", "WEXL_SCHEMA@endpointUrl"},
      {" http://127.0.0.1", "WEXL_SCHEMA@endpointUrl"},
      {"http://127.0.0.1/a\xc2\xa0" "b", "WEXL_SCHEMA@endpointUrl"},
      {"http://", "WEXL_SCHEMA@endpointUrl"},
      {"http://256.1.1.1", "WEXL_SCHEMA@endpointUrl"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed endpoint tells which row
  // failed.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(connection::checked_endpoint(c.endpoint)), c.expected) << c.endpoint;
  }
}

TEST(EndpointChecks, IdentityIsTheSerialisedUrl) {
  // Scheme and host are lowercased and an empty path becomes "/", so both spellings give one
  // identity.
  EXPECT_EQ(connection::endpoint_identity(std::string("HTTP://LocalHost:8000")),
            connection::endpoint_identity(std::string("http://localhost:8000/")));
  EXPECT_EQ(connection::endpoint_identity(std::string("http://127.1:8000")), "http://127.0.0.1:8000/");
  // Text that does not parse is its own identity instead of an error, and an absent endpoint stays
  // absent, so callers have no failure to handle here.
  EXPECT_EQ(connection::endpoint_identity(std::string("not a url")), "not a url");
  EXPECT_EQ(connection::endpoint_identity(std::nullopt), std::nullopt);
}

TEST(Connections, FromFields) {
  const std::string arn = "arn:aws:dynamodb:eu-west-1:123456789012:table/orders";
  // Endpoints saved per profile: one that passes the check, one that is plain HTTP to a remote
  // host, and one left empty, which must give a connection without an endpoint.
  connection::ProfileEndpoints saved{{"local", "http://localhost:8000"}, {"remote", "http://10.0.0.1"}, {"none", {}}};
  struct Case {
    model::value::Map fields;
    const char* expected;  // "profile|region|endpoint" or "CODE:message@field"
  };
  const Case cases[] = {
      {{{"region", Value::string("us-east-1")}}, "default|us-east-1|"},
      {{{"tableArn", Value::string(arn)}}, "default|eu-west-1|"},
      {{{"tableArn", Value::string(arn)}, {"region", Value::string("us-east-1")}},
       "WEXL_REGION_MISMATCH:Region differs from table ARN@region"},
      {{{"tableArn", Value::string("arn:AWS:dynamodb:eu-west-1:1:table/t")}},
       "WEXL_INVALID_TABLE_REFERENCE:Invalid DynamoDB table ARN@tableArn"},
      {{{"tableArn", Value::string("arn:aws:dynamodb:eu-west-1:1:table/a/b")}},
       "WEXL_INVALID_TABLE_REFERENCE:Invalid DynamoDB table ARN@tableArn"},
      {{{"tableArn", Value::string("arn:aws:dynamodb:eu-west-1:1:index/t")}},
       "WEXL_INVALID_TABLE_REFERENCE:Invalid DynamoDB table ARN@tableArn"},
      {{}, "WEXL_MISSING_FIELD:Region is required@region"},
      {{{"region", Value::string("r")}, {"profileName", Value::string("local")}}, "local|r|http://localhost:8000"},
      {{{"region", Value::string("r")}, {"profileName", Value::string("none")}}, "none|r|"},
      {{{"region", Value::string("r")}, {"profileName", Value::string("remote")}},
       "WEXL_INSECURE_ENDPOINT:Plain HTTP endpoints are allowed only for localhost or loopback IP addresses@endpointUrl"},
      {{{"region", Value::string("r")}, {"endpointUrl", Value::integer(5)}},
       "WEXL_TYPE_MISMATCH:Connection value must be a string@endpointUrl"},
      {{{"region", Value::string("r")}, {"endpointUrl", Value::string("")}},
       "WEXL_UNRESOLVED_TEMPLATE:Connection value must not be empty@endpointUrl"},
      {{{"region", Value::string("r")}, {"profileName", Value::string("local")},
        {"endpointUrl", Value::string("https://x")}},
       "local|r|https://x"},
  };
  for (const Case& c : cases) {
    auto formed = connection::connection_from_fields_with_endpoint(c.fields, connection::ConnectionKind::dynamo_db,
                                                                   saved);
    // A missing endpoint prints as nothing after the last bar, as in "default|us-east-1|". The
    // message is part of the failure text because the code alone would not show which wording the
    // user sees.
    std::string got = formed ? formed->first.profile + "|" + formed->first.region + "|" +
                                   formed->first.endpoint.value_or("")
                             : formed.error().code + ":" + formed.error().message + "@" +
                                   formed.error().field.value_or("");
    EXPECT_EQ(got, c.expected);
  }
}

// The two halves of the result differ on purpose: the first keeps the user's text, the second is
// the normalised URL that was judged. Handing out the second spares a client from interpreting a
// form such as 0x7f.1 by itself.
TEST(Connections, ClientsAreGivenTheCheckedSerialisation) {
  model::value::Map fields{{"region", Value::string("r")}, {"endpointUrl", Value::string("HTTP://0x7f.1:8000")}};
  auto formed = connection::connection_from_fields_with_endpoint(fields, connection::ConnectionKind::dynamo_db, {});
  ASSERT_TRUE(formed.has_value());
  EXPECT_EQ(formed->first.endpoint, "HTTP://0x7f.1:8000");  // the key, as written
  EXPECT_EQ(formed->second, "http://127.0.0.1:8000/");
}

TEST(Connections, DsqlTargetsAndKeys) {
  const std::string arn = "arn:aws:dsql:us-east-1:123456789012:cluster/abc";
  // The plain HTTP endpoint would be refused for a DynamoDB connection, yet the target still
  // forms, so dsql_target does not judge endpointUrl.
  model::value::Map fields{{"clusterArn", Value::string(arn)}, {"databaseRole", Value::string("admin")},
                           {"endpointUrl", Value::string("http://10.0.0.1")}};
  auto target = connection::dsql_target(fields);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->profile, "default");
  EXPECT_EQ(target->region, "us-east-1");
  EXPECT_EQ(target->cluster_id, "abc");
  EXPECT_EQ(target->account, "123456789012");
  // The copy differs in profile alone, so the keys must take the profile into account; otherwise
  // connections under two profiles would share one key.
  auto other = *target;
  other.profile = "p2";
  EXPECT_NE(target->connection_key(), other.connection_key());

  // The role has to be erased before another is added, since emplace leaves an existing key as it
  // is. The region can simply be added, because until now it came from the ARN.
  fields.erase("databaseRole");
  EXPECT_EQ(connection::dsql_target(fields).error().message, "databaseRole is required");
  fields.emplace("databaseRole", Value::string("r"));
  fields.emplace("region", Value::string("eu-west-1"));
  EXPECT_EQ(connection::dsql_target(fields).error().message, "Region differs from cluster ARN");
}

// Operations of one document often share their connection texts: each
// finding still names its own operation, and an operation of another
// connection kind with the same texts is judged as that kind.
TEST(Connections, StaticValidationOfOperationsSharingTexts) {
  // The defaults reach all four operations, and their us-east-1 region disagrees with the
  // us-west-2 cluster ARN. That matters to the dsql.query alone: Zero has the same texts and must
  // give no finding.
  const std::string text = R"(version = "1.0"
name = "Shared"

[defaults]
region = "us-east-1"
clusterArn = "arn:aws:dsql:us-west-2:123456789012:cluster/c1"
databaseRole = "admin"

[[dynamodb.listTables]]
name = "Zero"

[[dynamodb.listTables]]
name = "First"
endpointUrl = "http://192.168.1.5:8000"

[[dynamodb.listTables]]
name = "Second"
endpointUrl = "http://192.168.1.5:8000"

[[dsql.query]]
name = "Third"
sql = "SELECT 1"
)";
  const model::Document document = parse(text);
  auto found = connection::validate_static_connections(document, {}, {});
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].operation, "First");
  EXPECT_EQ(found[0].code, "WEXL_INSECURE_ENDPOINT");
  // Comparing whole diagnostics shows that the second finding differs from the first in its
  // operation and nothing else.
  EXPECT_EQ(found[1], model::Diagnostic(found[0]).with_operation("Second"));
  EXPECT_EQ(found[2].operation, "Third");
  EXPECT_EQ(found[2].message, "Region differs from cluster ARN");
}

TEST(Connections, StaticValidationOfADocument) {
  // First inherits the insecure default endpoint, while Second overrides it with a loopback
  // address and gives no finding. Third takes its ARN from the result of First, which static
  // validation cannot know, so that field is passed over. Its profileName can be resolved from the
  // variables, to an empty string, and is reported.
  const std::string text = R"(version = "1.0"
name = "Checks"

[variables]
blank = ""

[defaults]
endpointUrl = "http://192.168.1.5:8000"
region = "us-east-1"

[[dynamodb.scan]]
name = "First"
tableArn = "arn:aws:dynamodb:us-east-1:123456789012:table/a"

[[dynamodb.scan]]
name = "Second"
tableArn = "arn:aws:dynamodb:us-east-1:123456789012:table/b"
endpointUrl = "http://127.1:8000"

[[dynamodb.get]]
name = "Third"
tableArn = "${first.items[0].arn}"
profileName = "${blank}"
keyValues = { id = "1" }
dependsOn = "First"
)";
  const model::Document document = parse(text);
  auto found = connection::validate_static_connections(document, {}, {});
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].code, "WEXL_INSECURE_ENDPOINT");
  EXPECT_EQ(found[0].operation, "First");
  EXPECT_EQ(found[1].code, "WEXL_UNRESOLVED_TEMPLATE");  // Third: empty profile, in name order first
  EXPECT_EQ(found[1].field, "profileName");
  EXPECT_EQ(found[1].operation, "Third");
  EXPECT_EQ(found[2].code, "WEXL_INSECURE_ENDPOINT");  // Third: the known endpoint is still checked
}
