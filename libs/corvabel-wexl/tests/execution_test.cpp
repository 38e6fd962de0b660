/*
 * Checks what happens to a request around its run: secrets are hidden in JSON, typed values and
 * free text, operations are classified as destructive or not, and a document is prepared for the
 * user's consent. Preparation turns an invocation (source text, inputs, saved endpoints, network
 * settings) into approvals, endpoint uses, connection previews, DSQL targets, warnings and
 * diagnostics. The two halves meet there, since previews and approvals show resolved inputs with
 * their secrets already redacted. The redaction tests pass their secret lists directly; the
 * preparation tests mark inputs as secret instead.
 */
#include "corvabel/wexl/execution/execution.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <platform/base/base64.hpp>
#include <platform/base/echoed_forms.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include <corvabel/core/wexl/document/reader.hpp>
#include <corvabel/core/wexl/operation_kind.hpp>
#include <corvabel/core/wexl/writer.hpp>

namespace execution = corvabel::wexl::execution;
namespace model = corvabel::core::wexl;
namespace json = platform::json;
using model::value::Value;

namespace {

// Parses the text, sanitizes the value in place and writes it again, so the cases can be compared
// as JSON text. The check uses EXPECT because ASSERT cannot be used in a function that returns a
// value.
std::string sanitized(const std::string& text, const std::vector<std::string>& secrets,
                      const std::vector<std::string>& extras = {}, bool free = false) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  json::Value value = std::move(*parsed);
  execution::sanitize_json(value, secrets, extras, free);
  std::string out;
  json::Writer writer(out);
  writer.value(value);
  return out;
}

model::Operation operation(model::OperationKind kind, model::value::Map fields) {
  model::Operation op = model::Operation::named(kind, "Op");
  // Given fields replace any of the same name that the named operation starts with, so a case has
  // the last word on its fields.
  for (auto& [key, value] : fields) op.fields.insert_or_assign(key, value);
  return op;
}

}  // namespace

// The list is gathered from the inputs marked secret, going into maps and lists but taking string
// values alone: the map keys, the integer 7 and the boolean add nothing, and the repeated "abc"
// appears once. "ABC" comes before "abc" because upper-case letters have the smaller byte values.
TEST(Secrets, ListIsLongestFirstThenByteOrderWithoutDuplicates) {
  execution::Inputs inputs;
  inputs.emplace("a", execution::InputValue{Value::string("abc"), true});
  inputs.emplace("b", execution::InputValue{Value::map({{"keyNotSecret", Value::string("abcdef")},
                                                        {"k2", Value::list({Value::string("ABC"), Value::integer(7)})}}),
                                            true});
  inputs.emplace("c", execution::InputValue{Value::string("visible"), false});
  inputs.emplace("d", execution::InputValue{Value::boolean(true), true});
  inputs.emplace("e", execution::InputValue{Value::string("abc"), true});
  EXPECT_EQ(execution::secret_values(inputs), (std::vector<std::string>{"abcdef", "ABC", "abc"}));
}

TEST(Secrets, JsonRedactionCases) {
  // Longest first matters: were "abc" replaced first, "xabcdefx" would turn into "x[REDACTED]defx"
  // and show the tail of the longer secret.
  const std::vector<std::string> abc = {"abcdef", "abc"};
  struct Case {
    std::string input;
    // An empty secret matches just a text that is wholly empty; it does not match between the
    // letters of other texts.
    std::vector<std::string> secrets;
    // SQL texts of the request. They are hidden in messages and error codes but stay in the sql
    // field, where the request itself is shown.
    std::vector<std::string> extras;
    std::string expected;
  };
  // Secrets are replaced one after another, each on the result of the one before: after "abcdef"
  // becomes the marker, the secret "RED" matches inside it and gives "[[REDACTED]ACTED]". The
  // status and the names of the projection's own keys stay as they are. Within details, keys and
  // numbers are data, so a matching number turns into a text, and keys that would collide are
  // numbered. In messages the middle folders of an S3 path are hidden, while the bucket and the
  // last name are kept.
  const std::vector<Case> cases = {
      {R"({"message":"xabcdefx"})", abc, {}, R"({"message":"x[REDACTED]x"})"},
      {R"({"message":"x abc ABC"})", abc, {}, R"({"message":"x [REDACTED] ABC"})"},
      {R"({"message":"abcdef"})", {"abcdef", "RED"}, {}, R"({"message":"[[REDACTED]ACTED]"})"},
      {R"({"code":"abc","status":"abc","message":"abc","userMessage":"an abc","other":"abc","other2":"abcd"})",
       abc,
       {},
       R"({"code":"[REDACTED]","status":"abc","message":"[REDACTED]","userMessage":"an [REDACTED]","other":"[REDACTED]","other2":"[REDACTED]d"})"},
      // Every text of a result: a secret inside a table ARN or an attribute.
      {R"({"tableArn":"arn:aws:dynamodb:us-east-1:1:table/abcdef","note":["token=abc;"],"code":"xabc"})",
       abc,
       {},
       R"({"tableArn":"arn:aws:dynamodb:us-east-1:1:table/[REDACTED]","note":["token=[REDACTED];"],"code":"x[REDACTED]"})"},
      // A code a peer named, echoing the request: hidden in every form, as in a message.
      {R"({"code":"Echo{\"k\":\"Quote\\\"SEC1\"}","awsError":{"awsErrorCode":"Echo Quote\"SEC1 SELECT 1","failureKind":"service"}})",
       {"Quote\"SEC1"},
       {"SELECT 1"},
       R"({"code":"Echo{\"k\":\"[REDACTED]\"}","awsError":{"awsErrorCode":"Echo [REDACTED] [REDACTED]","failureKind":"service"}})"},
      // The details' keys and numbers are the data's: an item's attribute
      // named by a secret, a number holding one; the projection's own stay.
      {R"({"durationMs":4815162342,"details":{"item":{"abc":{"N":"4815162342"}},"position":4815162342}})",
       {"4815162342", "abc"},
       {},
       R"({"durationMs":4815162342,"details":{"item":{"[REDACTED]":{"N":"[REDACTED]"}},"position":"[REDACTED]"}})"},
      {R"({"details":{"abc":1,"abcdef":2,"[REDACTED]":3}})",
       abc,
       {},
       R"j({"details":{"[REDACTED] (2)":1,"[REDACTED] (3)":2,"[REDACTED]":3}})j"},
      // Outside free text the SQL texts and S3 paths stay.
      {R"({"sql":"SELECT abc","path":"s3://b/abc/x/y"})",
       abc,
       {"SELECT abc"},
       R"({"sql":"SELECT [REDACTED]","path":"s3://b/[REDACTED]/x/y"})"},
      // An echo's escaped forms of secrets holding a quote, a backslash or markup.
      {R"({"message":"echo QuoteOnly\\\"SEC1 and BackslashOnly\\\\SEC2","errorChain":["a&amp;b&lt;SEC3 a%26b%3CSEC3"]})",
       {"QuoteOnly\"SEC1", "BackslashOnly\\SEC2", "a&b<SEC3"},
       {},
       R"({"message":"echo [REDACTED] and [REDACTED]","errorChain":["[REDACTED] [REDACTED]"]})"},
      {R"({"other":"QuoteOnly\\\"SEC1"})", {"QuoteOnly\"SEC1"}, {}, R"({"other":"[REDACTED]"})"},
      // A browser's encoding of a URL ("*+()$" kept) and an encoding twice over.
      {R"({"message":"GET /q?t=Pa$s*w+r(d)%2042 then /r?u=t%3DPa%2524s%252Aw%252Br%2528d%2529%252042"})",
       {"Pa$s*w+r(d) 42"},
       {},
       R"({"message":"GET /q?t=[REDACTED] then /r?u=t%3D[REDACTED]"})"},
      {R"({"message":"failed: SELECT 1","sql":"SELECT 1"})",
       {},
       {"SELECT 1"},
       R"({"message":"failed: [REDACTED]","sql":"SELECT 1"})"},
      {R"({"message":"s3://bucket/key.csv s3://bucket/dir/key.csv s3://bucket/a/b/ (s3://b/x/y) more","path":"s3://bucket/dir/key.csv"})",
       {},
       {},
       R"({"message":"s3://bucket/key.csv s3://bucket/[REDACTED]/key.csv s3://bucket/[REDACTED]/ (s3://b/[REDACTED]/y) more","path":"s3://bucket/dir/key.csv"})"},
      {R"({"empty":"","message":"","other":"text"})",
       {""},
       {},
       R"({"empty":"[REDACTED]","message":"","other":"text"})"},
      // A one-letter secret is still a secret.
      {R"({"message":"a-b","other":"xa"})", {"a", ""}, {}, R"({"message":"[REDACTED]-b","other":"x[REDACTED]"})"},
      {R"({"progress":{"type":"string","value":"abc"},"x":{"progress":{"a":"abc"}}})",
       abc,
       {},
       R"({"progress":{"type":"string","value":"[REDACTED]"},"x":{"progress":{"a":"[REDACTED]"}}})"},
      {R"({"warnings":["uses abc"],"result":{"abc":"abc"}})",
       abc,
       {},
       R"({"warnings":["uses [REDACTED]"],"result":{"abc":"abc"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitized(c.input, c.secrets, c.extras), c.expected) << c.input;
}

// The typed counterpart of the JSON redaction: it works on the value itself and has to keep its
// structure of maps, lists and sets.
TEST(Secrets, TypedRedactionHidesEveryOccurrenceKeysIncluded) {
  // The third list item holds a backslash before its quote, the escaped spelling of the third
  // secret, and must be hidden whole although the shorter "abc" is listed earlier and also occurs
  // in it.
  Value value = Value::map({{"abc", Value::list({Value::string("abc"), Value::string("xabcdefx abc"),
                                                 Value::string("q\\\"abc"), Value::integer(1)})},
                            {"set", Value::string_set({"abc", "x", "abcdef", "token=abc;"})}});
  execution::redact_native(value, {"abcdef", "abc", "q\"abc"});
  EXPECT_EQ(
      value,
      Value::map({{"[REDACTED]", Value::list({Value::string("[REDACTED]"), Value::string("x[REDACTED]x [REDACTED]"),
                                              Value::string("[REDACTED]"), Value::integer(1)})},
                  {"set", Value::string_set({"[REDACTED]", "x", "[REDACTED]", "token=[REDACTED];"})}}));
  // As with JSON, the empty secret hides the empty text and leaves other texts alone.
  Value empty = Value::list({Value::string(""), Value::string("kept")});
  execution::redact_native(empty, {""});
  EXPECT_EQ(empty, Value::list({Value::string("[REDACTED]"), Value::string("kept")}));
}

// What a table gives back: attribute names, N and NS texts, B and BS bytes,
// and a page token, the base64 of a key holding the secret.
TEST(Secrets, TypedRedactionReachesNamesNumbersBinariesAndBase64) {
  // A secret made of digits, so that it can turn up inside number values as well as in texts.
  const std::string pin = "4815162342";
  const std::string key = "RealApiKey-123";
  const auto bytes = [](std::string_view text) { return model::value::Bytes(text.begin(), text.end()); };
  // The secret cannot be seen in this token by a plain text search, because it sits inside the
  // base64 of a small JSON key.
  const std::string token = platform::base::base64_encode(R"({"pk":{"S":"id-)" + key + R"("}})");
  Value value = Value::native_map({
      {key, Value::string("named by the secret")},
      {"other " + key, Value::integer(7)},
      {"n", Value::decimal("99" + pin)},
      {"i", Value::integer(std::stoll(pin))},
      {"f", Value::floating(4815162342.0)},
      {"ns", Value::number_set({"1", pin})},
      {"b", Value::binary(bytes("\x01" + key + "\xFF"))},
      {"bs", Value::binary_set({bytes("plain"), bytes(key)})},
      {"lastEvaluatedKey", Value::string(token)},
      {"kept", Value::native_map({{"n", Value::decimal("12")}, {"b", Value::binary(bytes("plain"))}})},
  });
  execution::redact_native(value, {key, pin});
  // A number that held the secret cannot remain a number, so the decimal and the integer become
  // strings and the number set becomes a string set. The floating value stays as it is. In
  // binaries just the matching bytes are exchanged, and the bytes around them survive.
  EXPECT_EQ(value, Value::native_map({
                       {"[REDACTED]", Value::string("named by the secret")},
                       {"other [REDACTED]", Value::integer(7)},
                       {"n", Value::string("99[REDACTED]")},
                       {"i", Value::string("[REDACTED]")},
                       {"f", Value::floating(4815162342.0)},
                       {"ns", Value::string_set({"1", "[REDACTED]"})},
                       {"b", Value::binary(bytes("\x01[REDACTED]\xFF"))},
                       {"bs", Value::binary_set({bytes("plain"), bytes("[REDACTED]")})},
                       {"lastEvaluatedKey", value.if_native_map()->at("lastEvaluatedKey")},
                       {"kept", Value::native_map({{"n", Value::decimal("12")}, {"b", Value::binary(bytes("plain"))}})},
                   }));
  // Redaction must leave a readable marker in the token, not just a changed encoding.
  const std::string shown = *value.if_native_map()->at("lastEvaluatedKey").if_string();
  EXPECT_NE(shown.find("[REDACTED]"), std::string::npos) << shown;
  // Base64 turns 3 bytes into 4 characters. "id-" is 3 bytes, so the key's own encoding starts at
  // offset 4, and the next 8 characters stand for its first 6 bytes. The JSON text before the key
  // is 15 bytes long, also a multiple of 3, so the same characters would appear in the token if
  // the key were still there.
  const std::string encoded = platform::base::base64_encode("id-" + key);
  EXPECT_EQ(shown.find(encoded.substr(4, 8)), std::string::npos) << shown;

  // Keys that hide to the same text all stay, and so does a key that was
  // the marker already.
  Value clash =
      Value::map({{"abc", Value::integer(1)}, {"abcdef", Value::integer(2)}, {"[REDACTED]", Value::integer(3)}});
  execution::redact_native(clash, {"abcdef", "abc"});
  // The key that was the marker already keeps its name and its value 3. "abc" and "abcdef" would
  // both become the same text, so they get the suffixes (2) and (3), and no entry is lost.
  EXPECT_EQ(clash, Value::map({{"[REDACTED]", Value::integer(3)},
                               {"[REDACTED] (2)", Value::integer(1)},
                               {"[REDACTED] (3)", Value::integer(2)}}));
}

// A key kept as base64 text and sent as B or a BS member comes back as the
// bytes it encodes: shown as base64, they would show the secret itself.
TEST(Secrets, TypedRedactionHidesBinariesWhoseBase64ShowsASecret) {
  const auto bytes = [](std::string_view text) { return model::value::Bytes(text.begin(), text.end()); };
  // Readable text between bytes that are not valid text, so a plain search of the bytes for the
  // base64 secret finds nothing.
  const std::string raw = "\x9c\x01key-material\xfe\xff";
  const std::string key = platform::base::base64_encode(raw);
  // The URL alphabet spells some values with other characters, so a key kept in that form needs a
  // match of its own.
  const std::string url_key = platform::base::base64url_encode(raw);
  // In these cases the whole binary gives way to the marker; cutting out part of the bytes would
  // not work, since the secret is visible only in the encoding.
  const model::value::Bytes marker = bytes("[REDACTED]");
  struct Case {
    std::string secret;
    Value value;
    Value expected;
  };
  // In the third row the extra leading byte puts the readable middle at offset 3, a multiple of 3,
  // so it is encoded in groups of its own and the secret appears unbroken in the longer encoding.
  // The "plain" binaries show that unrelated bytes are left alone.
  const std::vector<Case> cases = {
      {key, Value::binary(bytes(raw)), Value::binary(marker)},
      {url_key, Value::binary(bytes(raw)), Value::binary(marker)},
      // Inside a longer binary, as its encoding shows it.
      {"a2V5LW1hdGVyaWFs", Value::binary(bytes("\x01" + raw)), Value::binary(marker)},
      {key, Value::binary_set({bytes("plain"), bytes(raw)}), Value::binary_set({bytes("plain"), marker})},
      {key, Value::list({Value::binary(bytes("plain"))}), Value::list({Value::binary(bytes("plain"))})},
  };
  for (const Case& c : cases) {
    // Redaction changes its argument, and the case is const, so it works on a copy.
    Value value = c.value;
    execution::redact_native(value, {c.secret});
    EXPECT_EQ(value, c.expected) << c.secret;
  }
}

TEST(Secrets, FreeTextHidesTheBase64OfASecret) {
  const std::string key = "RealApiKey-123";
  // The key sits somewhere inside a longer encoded request, so its base64 form depends on where it
  // falls among the groups of 3 bytes.
  const std::string echoed = platform::base::base64_encode("POST / HTTP/1.1\r\n\r\n{\"apiKey\":\"" + key + "\"}");
  const std::string shown = execution::redact_text("echo " + echoed, {key});
  EXPECT_NE(shown.find("[REDACTED]"), std::string::npos) << shown;
  // A key can be encoded in more than one way according to its position; none of those forms may
  // remain in the shown text.
  for (const std::string& form : platform::base::base64_forms(key)) EXPECT_EQ(shown.find(form), std::string::npos);
}

// Decides which operations need an approval. Where the fields do not show an operation to be
// harmless, the answer is destructive.
TEST(Operations, Destructiveness) {
  using K = model::OperationKind;
  struct Case {
    K kind;
    model::value::Map fields;
    bool destructive;
  };
  // A statement that starts with SELECT after leading blanks is harmless, while a missing or empty
  // statement is not. A time-to-live update is destructive just for a real boolean true; the text
  // "true" does not count. An import is harmless with skip-existing, and leaving out the conflict
  // mode is judged like overwrite.
  const std::vector<Case> cases = {
      {K::dynamodb_put, {}, true},
      {K::dynamodb_delete_table, {}, true},
      {K::athena_query, {}, true},
      {K::dsql_transaction, {}, true},
      {K::dynamodb_get, {}, false},
      {K::dynamodb_create_table, {}, false},
      {K::dsql_list_tables, {}, false},
      {K::dynamodb_execute_statement, {{"statement", Value::string("  \tSELECT * FROM t")}}, false},
      {K::dynamodb_execute_statement, {{"statement", Value::string("select* FROM t")}}, true},
      {K::dynamodb_execute_statement, {{"statement", Value::string("UPDATE t SET a=1")}}, true},
      {K::dynamodb_execute_statement, {{"statement", Value::string("")}}, true},
      {K::dynamodb_execute_statement, {}, true},
      {K::dynamodb_update_time_to_live, {{"ttlEnabled", Value::boolean(true)}}, true},
      {K::dynamodb_update_time_to_live, {{"ttlEnabled", Value::string("true")}}, false},
      {K::dynamodb_import, {{"conflictMode", Value::string("skip-existing")}}, false},
      {K::dynamodb_import, {{"conflictMode", Value::string("overwrite")}}, true},
      {K::dynamodb_import, {}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(execution::classification(operation(c.kind, c.fields)), c.destructive)
        << model::operation_kind_texts()[static_cast<std::size_t>(c.kind)];
  }
}

// These texts are what redaction later takes as extras, so the order and the choice of texts
// matter.
TEST(Operations, SqlTextsAndExportTargets) {
  using K = model::OperationKind;
  EXPECT_EQ(execution::sql_texts(operation(K::dsql_query, {{"sql", Value::string("SELECT 1")}})),
            std::vector<std::string>{"SELECT 1"});
  // A transaction gives the sql of each statement in order. The list item that is a plain string,
  // not a map, is skipped and does not end the search.
  EXPECT_EQ(execution::sql_texts(operation(
                K::dsql_transaction,
                {{"statements", Value::list({Value::map({{"sql", Value::string("A")}}), Value::string("B"),
                                             Value::map({{"sql", Value::string("C")}})})}})),
            (std::vector<std::string>{"A", "C"}));
  // A field called sql counts just for kinds that run SQL; on a scan it is ignored.
  EXPECT_TRUE(execution::sql_texts(operation(K::dynamodb_scan, {{"sql", Value::string("x")}})).empty());
  EXPECT_EQ(execution::target_kind(Value::map({{"type", Value::string("s3")}})), "s3");
  // The kind is read from the type entry of a map, so a bare "s3" text has none.
  EXPECT_EQ(execution::target_kind(Value::string("s3")), std::nullopt);
}

namespace {

// Fills in what preparation needs, with a fixed collection directory. The path is left unset, so
// checks that compare a document with its file name do not come into play unless a test sets one.
execution::Invocation invocation_of(std::string source, execution::Inputs inputs = {},
                                    execution::ProfileEndpoints endpoints = {}) {
  execution::Invocation invocation;
  invocation.source = std::move(source);
  invocation.collection_directory = "/tmp";
  invocation.inputs = std::move(inputs);
  invocation.profile_endpoints = std::move(endpoints);
  return invocation;
}

// Stands in for the saved network settings and counts how often it is asked, so a test can show
// that operations on the same cluster share one lookup.
class FixedNetwork final : public execution::DsqlNetworkSettings {
 public:
  std::optional<execution::DsqlClusterNetwork> network_for(std::string_view arn) const override {
    ++calls;
    // An ARN with this word in it gets no settings, which models a cluster whose network is not
    // known.
    if (arn.find("broken") != std::string_view::npos) return std::nullopt;
    return execution::DsqlClusterNetwork{.route = "public", .tls_level = "verifyFull"};
  }
  // Mutable because the lookup is a const method and still has to count.
  mutable int calls = 0;
};

}  // namespace

// Runs one document through all the parts of a preparation at once: approvals, endpoint uses, DSQL
// targets and previews. The operations are chosen so that one depends on a result, one is
// disabled, and one depends on the disabled one.
TEST(Prepare, ApprovalsEndpointUsesTargetsAndSecretsHidden) {
  const std::string text = R"(version = "1.1"
name = "Prepare"

[variables]
shadow = "from-document"

[[dynamodb.scan]]
name = "Scan"
tableArn = "arn:aws:dynamodb:us-east-1:123456789012:table/${table}"

[[dynamodb.deleteTable]]
name = "Drop"
tableArn = "arn:aws:dynamodb:us-east-1:123456789012:table/${table}"
guard = { expectTableName = "${table}" }

[[dynamodb.truncate]]
name = "Later"
tableArn = "${scan.items[0].arn}"
dependsOn = "Scan"

[[dynamodb.truncate]]
name = "Off"
enabled = false
tableArn = "arn:aws:dynamodb:us-east-1:123456789012:table/off"

[[dynamodb.scan]]
name = "After Off"
dependsOn = "Off"
tableArn = "arn:aws:dynamodb:us-east-1:123456789012:table/off"

[[dsql.query]]
name = "Q1"
clusterArn = "arn:aws:dsql:us-east-1:123456789012:cluster/c1"
databaseRole = "admin"
sql = "SELECT 1"

[[dsql.query]]
name = "Q2"
clusterArn = "arn:aws:dsql:us-east-1:123456789012:cluster/c1"
databaseRole = "admin"
sql = "SELECT 2"

[[dsql.query]]
name = "Q3"
clusterArn = "arn:aws:dsql:us-east-1:123456789012:cluster/c1"
databaseRole = "Admin"
sql = "SELECT 3"
)";
  execution::Inputs inputs;
  // Marked secret, so the table name must be used to resolve the ARNs and yet be hidden wherever
  // they are shown.
  inputs.emplace("table", execution::InputValue{Value::string("secret-table"), true});
  // Has the same name as a variable of the document; the clash must not produce a diagnostic.
  inputs.emplace("shadow", execution::InputValue{Value::string("from-input"), false});
  auto invocation = invocation_of(text, std::move(inputs), {{"default", "http://localhost:8000"}});
  // The test keeps its own pointer because the invocation is moved into prepare, and the call
  // count is read afterwards.
  auto network = std::make_shared<FixedNetwork>();
  invocation.network = network;
  const execution::PreparedRequest prepared = execution::prepare(std::move(invocation));
  // The text after << is evaluated on failure alone, so indexing the first diagnostic is valid
  // there even though the list is normally empty.
  ASSERT_TRUE(prepared.diagnostics.empty()) << prepared.diagnostics[0].to_string();
  // Drop and Later are the destructive operations that will run. Off is destructive too but
  // disabled, and the scans need no approval.
  ASSERT_EQ(prepared.approvals.size(), 2u);
  EXPECT_EQ(prepared.approvals[0].target, "arn:aws:dynamodb:us-east-1:123456789012:table/[REDACTED]");
  EXPECT_EQ(prepared.approvals[0].guard, Value::map({{"expectTableName", Value::string("[REDACTED]")}}));
  // This ARN comes from the result of Scan, which does not exist yet, so the approval shows the
  // expression and says when it will be resolved.
  EXPECT_EQ(prepared.approvals[1].target, "${scan.items[0].arn} (resolved during run)");
  // Scan, Drop, Later: saved profile endpoint; the disabled branch is left out.
  ASSERT_EQ(prepared.endpoint_uses.size(), 3u);
  for (const auto& use : prepared.endpoint_uses) {
    EXPECT_EQ(use.source, model::control::EndpointSource::saved_profile);
    EXPECT_EQ(use.endpoint, "http://localhost:8000");
    EXPECT_NE(use.operation_name, "After Off");
  }
  EXPECT_FALSE(prepared.requires_acknowledgement() && prepared.approvals.empty());
  // Targets are grouped by cluster and role. Q1 and Q2 agree in both, while the role of Q3 differs
  // in its first letter's case, which makes it a target of its own and not the admin role.
  ASSERT_EQ(prepared.dsql_targets.size(), 2u);
  EXPECT_EQ(prepared.dsql_targets[0].operation_names, (std::vector<std::string>{"Q1", "Q2"}));
  EXPECT_TRUE(prepared.dsql_targets[0].is_admin);
  EXPECT_EQ(prepared.dsql_targets[0].route, "public");
  EXPECT_FALSE(prepared.dsql_targets[1].is_admin);
  // Three queries and two targets share one cluster ARN, so the settings are asked for once.
  EXPECT_EQ(network->calls, 1);
  // Previews cover all eight operations in document order, including the disabled one and the one
  // behind it, unlike the endpoint uses. The indexes below rely on that order: 0 is Scan, 1 is
  // Drop, 2 is Later and 5 is Q1.
  ASSERT_EQ(prepared.connection_fields.size(), 8u);
  // Waiting for an earlier result is pending, which is not the same as missing or invalid.
  EXPECT_EQ(prepared.connection_fields[2].table_arn.status, corvabel::protocol::wexl::WexlFieldPreview::Status::pending);
  EXPECT_EQ(prepared.connection_fields[1].table_arn.value,
            Value::string("arn:aws:dynamodb:us-east-1:123456789012:table/[REDACTED]"));
  EXPECT_EQ(prepared.connection_fields[5].cluster_arn.status,
            corvabel::protocol::wexl::WexlFieldPreview::Status::resolved);
  // A scan has no cluster ARN, so that field of its preview is missing and raises no error.
  EXPECT_EQ(prepared.connection_fields[0].cluster_arn.status,
            corvabel::protocol::wexl::WexlFieldPreview::Status::missing);
}

// Operations sharing one connection text share its preview and endpoint
// use, but each invalid preview and each use names its own operation, and a
// secret stays redacted in every one.
TEST(Prepare, ConnectionPreviewsOfSharedTextsNameTheirOwnOperation) {
  // The shared profileName is an expression without its closing brace, so its preview fails for
  // both operations, while the table ARN they share resolves normally.
  const std::string text = R"(version = "1.0"
name = "Shared"

[defaults]
profileName = "${nowhere.at.all"

[[dynamodb.get]]
name = "A"
tableArn = "arn:aws:dynamodb:us-east-1:123456789012:table/${table}"
keyValues = { id = "1" }

[[dynamodb.delete]]
name = "B"
tableArn = "arn:aws:dynamodb:us-east-1:123456789012:table/${table}"
keyValues = { id = "2" }
)";
  execution::Inputs inputs;
  inputs.emplace("table", execution::InputValue{Value::string("secret-table"), true});
  const execution::PreparedRequest prepared =
      execution::prepare(invocation_of(text, std::move(inputs), {{"default", "http://localhost:8000"}}));
  // The endpoint uses are still listed, although the profile name could not be resolved.
  ASSERT_EQ(prepared.endpoint_uses.size(), 2u);
  EXPECT_EQ(prepared.endpoint_uses[0].operation_name, "A");
  EXPECT_EQ(prepared.endpoint_uses[0].operation_kind, "dynamodb.get");
  EXPECT_EQ(prepared.endpoint_uses[0].region, "us-east-1");
  // Copying the first use and changing just the name and the kind shows that all the other members
  // are equal in both.
  auto second = prepared.endpoint_uses[0];
  second.operation_name = "B";
  second.operation_kind = "dynamodb.delete";
  EXPECT_EQ(prepared.endpoint_uses[1], second);
  ASSERT_EQ(prepared.connection_fields.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& preview = prepared.connection_fields[i];
    EXPECT_EQ(preview.table_arn.value, Value::string("arn:aws:dynamodb:us-east-1:123456789012:table/[REDACTED]"));
    ASSERT_TRUE(preview.profile_name.diagnostic.has_value());
    // A preview reused from the first operation must not carry along that operation's name in its
    // diagnostic.
    EXPECT_EQ(preview.profile_name.diagnostic->operation, i == 0 ? "A" : "B");
    EXPECT_EQ(preview.profile_name.diagnostic->field, "profileName");
  }
  // Apart from the operation's name, the two diagnostics are the same.
  EXPECT_EQ(prepared.connection_fields[1].profile_name.diagnostic,
            model::Diagnostic(*prepared.connection_fields[0].profile_name.diagnostic).with_operation("B"));
}

// Covers when the rounding warning appears: a cast to a number must lose digits. The warning has
// to give the value that is really sent, since that is what the user cannot see in the document.
TEST(Prepare, ANumberCastThatDropsDigitsIsAWarningNamingTheField) {
  const std::string text = R"(version = "1.0"
name = "Numbers"

[[dynamodb.get]]
name = "Get"
tableArn = "arn:aws:dynamodb:us-east-1:123456789012:table/t"
keyValues = { pk = "CAST" }
)";
  struct Case {
    std::string input;
    std::string cast;
    std::string sent;  // empty: no warning
  };
  // A double holds about 17 significant digits, so the 38-digit input is sent with zeros after
  // that point. 9007199254740993 is 2^53 + 1, which no double can hold, yet it brings no warning
  // because it stays an integer. For 0.1 and 1e3 the double gives back the number that was
  // written, so nothing counts as lost.
  const Case cases[] = {
      {"12345678901234567890123456789012345678", "${cast(big, 'number')}", "12345678901234568000000000000000000000"},
      {"0.30000000000000000004", "${cast(big, 'number')}", "0.3"},
      {"12345678901234567890123456789012345678", "${cast(big, 'string')}", ""},
      {"9007199254740993", "${cast(big, 'number')}", ""},  // an integer: kept whole
      {"0.1", "${cast(big, 'number')}", ""},
      {"1e3", "${cast(big, 'number')}", ""},
  };
  for (const Case& c : cases) {
    std::string document = text;
    // Replaces the 4 characters of the placeholder with the cast, keeping the quotes around it.
    document.replace(document.find("CAST"), 4, c.cast);
    execution::Inputs inputs;
    inputs.emplace("big", execution::InputValue{Value::string(c.input), false});
    const auto prepared = execution::prepare(invocation_of(document, std::move(inputs)));
    // Rounding is a warning and does not stop the request: there must be no diagnostics in any of
    // the cases.
    EXPECT_TRUE(prepared.diagnostics.empty()) << prepared.diagnostics[0].to_string();
    if (c.sent.empty()) {
      EXPECT_TRUE(prepared.warnings.empty()) << c.input << " " << prepared.warnings[0].to_string();
      continue;
    }
    ASSERT_EQ(prepared.warnings.size(), 1u) << c.input;
    EXPECT_EQ(prepared.warnings[0].code, "WEXL_NUMBER_ROUNDED");
    EXPECT_EQ(prepared.warnings[0].message, "A cast to 'number' keeps only the digits of a double: the value is sent as " +
                                                c.sent + ". Cast to 'string' to keep every digit.");
    EXPECT_EQ(prepared.warnings[0].operation, "Get");
    // The warning points at the top-level field, not at the pk entry inside it.
    EXPECT_EQ(prepared.warnings[0].field, "keyValues");
  }
}

// An endpoint written in the document sends the request somewhere the user did not save, so it
// needs an acknowledgement. An endpoint that is not acceptable becomes a diagnostic instead.
TEST(Prepare, DocumentOverrideNeedsAcknowledgementAndProblemsAreDiagnostics) {
  const std::string base = R"(version = "1.0"
name = "Override"

[defaults]
region = "us-east-1"
endpointUrl = "ENDPOINT"

[[dynamodb.scan]]
name = "Scan"
tableArn = "arn:aws:dynamodb:us-east-1:123456789012:table/t"
)";
  // Puts an endpoint in place of the 8-character placeholder in a copy of the text. The saved
  // profile endpoint is there in each call, so the results also show which of the two wins.
  auto with_endpoint = [&](std::string endpoint) {
    std::string text = base;
    text.replace(text.find("ENDPOINT"), 8, endpoint);
    return execution::prepare(invocation_of(text, {}, {{"default", "http://localhost:9000"}}));
  };
  // A shortened spelling of the loopback address, which must be recognized as local and accepted
  // over plain HTTP.
  auto ok = with_endpoint("http://127.1:8000");
  EXPECT_TRUE(ok.diagnostics.empty());
  ASSERT_EQ(ok.endpoint_uses.size(), 1u);
  // The document's endpoint wins over the saved one.
  EXPECT_EQ(ok.endpoint_uses[0].source, model::control::EndpointSource::document_override);
  EXPECT_TRUE(ok.requires_acknowledgement());

  // Plain HTTP to an address on the network, not on this machine, is refused.
  auto insecure = with_endpoint("http://192.168.1.5:8000");
  ASSERT_EQ(insecure.diagnostics.size(), 1u);
  EXPECT_EQ(insecure.diagnostics[0].code, "WEXL_INSECURE_ENDPOINT");
  EXPECT_EQ(insecure.diagnostics[0].field, "endpointUrl");
  EXPECT_EQ(insecure.endpoint_uses.size(), 1u);  // still shown next to the diagnostic

  // A user name in the URL is refused as a schema problem, even though the host is the local
  // machine.
  auto credentials = with_endpoint("http://u@127.0.0.1:8000");
  ASSERT_EQ(credentials.diagnostics.size(), 1u);
  EXPECT_EQ(credentials.diagnostics[0].code, "WEXL_SCHEMA");

  // The text cannot be read as TOML, so there is no document, and no previews can be made from it.
  // The diagnostics are all the caller gets.
  auto unreadable = execution::prepare(invocation_of("not = [toml"));
  EXPECT_FALSE(unreadable.diagnostics.empty());
  EXPECT_FALSE(unreadable.document.has_value());
  EXPECT_TRUE(unreadable.connection_fields.empty());
}

// The desktop hands preparation the document the canonical writer read back
// from its own text, with the request path put in. Whatever the path and the
// findings, the preparation must be the one that reading the text gives.
TEST(Prepare, TheWritersReadingGivesWhatReadingTheTextGives) {
  // The name matches the file stem Orders, and the second operation takes part of its ARN from the
  // result of the first, so a preparation of this text also has an approval to compare.
  const std::string clean = R"(version = "1.0"
name = "Orders"

[[dynamodb.get]]
name = "Get"
tableArn = "arn:aws:dynamodb:us-east-1:123456789012:table/t"
keyValues = { id = "${id}" }

[[dynamodb.deleteTable]]
name = "Drop"
dependsOn = "Get"
tableArn = "arn:aws:dynamodb:us-east-1:123456789012:table/${Get.item.id}"
)";
  // The expression now names nothing that exists. That problem is found after reading, so it must
  // not prevent the document from being reused.
  std::string unresolved = clean;
  unresolved.replace(unresolved.find("${id}"), 5, "${nowhere}");
  // Declares a newer version than the text needs, which makes the writer change the version line.
  std::string declared_newer = clean;
  declared_newer.replace(declared_newer.find("1.0"), 3, "1.1");
  struct Case {
    std::string text;
    std::optional<std::string> path;
    // Tells a row where the handed document is really used from one where preparation has to read
    // the text itself. Without this check, a change that stopped all reuse would still pass the
    // comparisons.
    bool reused;  // the writer's reading stands for reading with the path
  };
  const std::vector<Case> cases = {
      {clean, std::nullopt, true},            // no path
      {clean, "/c/Orders.wexl", true},        // the path adds nothing but the source's path
      {clean, "/c/Other.wexl", false},        // the name is not the file stem
      {clean, "/c/Orders.toml", false},       // the extension
      {clean, "/c/collection.wexl", false},   // a marker's name
      {unresolved, "/c/Orders.wexl", true},   // findings after reading keep the document
      {declared_newer, std::nullopt, false},  // the version line was rewritten after the read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.value_or("no path") + "\n" + c.text);
    auto document = model::document::parse(c.text, std::nullopt);
    ASSERT_TRUE(document.has_value());
    auto written = model::writer::write_read_back(*document);
    ASSERT_TRUE(written.has_value());
    // The source is the writer's text, not the original one, since that is the text the handed
    // document must correspond to.
    execution::Invocation invocation = invocation_of(written->text, {{"id", {Value::string("o-1"), false}}});
    invocation.path = c.path;
    std::optional<model::Document> read;
    // The writer may give no document back, as when it rewrote the version line; read then stays
    // empty.
    if (written->read_back) {
      model::document::DocumentPath path;
      if (c.path) path = std::filesystem::path(*c.path);
      // Gives no document if reading with this path would bring findings of its own, such as a
      // name that is not the file stem.
      read = model::document::with_path(std::move(*written->read_back), path);
    }
    EXPECT_EQ(read.has_value(), c.reused);

    // The invocation is passed by copy here because the second preparation needs the same one.
    const execution::PreparedRequest reading = execution::prepare(invocation);
    // An empty document makes prepare read the source, so the rows that are not reused must also
    // give equal results.
    const execution::PreparedRequest handed = execution::prepare(invocation, std::move(read));
    EXPECT_EQ(handed.diagnostics, reading.diagnostics);
    EXPECT_EQ(handed.warnings, reading.warnings);
    EXPECT_EQ(handed.document, reading.document);
    EXPECT_EQ(handed.endpoint_uses, reading.endpoint_uses);
    // The sizes have to agree before the loop indexes both lists.
    ASSERT_EQ(handed.approvals.size(), reading.approvals.size());
    for (std::size_t i = 0; i < handed.approvals.size(); ++i) {
      EXPECT_EQ(handed.approvals[i].target, reading.approvals[i].target);
    }
    EXPECT_EQ(handed.connection_fields.size(), reading.connection_fields.size());
  }
}
