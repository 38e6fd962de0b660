/*
 * Checks the embedded JSON schema and the validators built from it. The first tests look at the
 * schema file: its definitions, their order, the spelling of its patterns, and that its validators
 * build. The next ones feed in documents, markers, operation fields and single resolved fields,
 * and compare the diagnostics word for word as "CODE field: message" lines. Stored fields may
 * still hold ${...} expressions, while resolved ones must hold final values, so the same field can
 * give different findings in the two modes. The last tests cover turning a document back into a
 * tree and first use from many threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/core/wexl/resolved/field_rules.hpp"
#include "corvabel/core/wexl/resolved/schema_json.hpp"
#include "corvabel/core/wexl/validation.hpp"

using namespace corvabel::core::wexl;
using namespace corvabel::core::wexl::validation;
using value::Value;
namespace json = platform::json;

namespace {

// A text that does not parse fails the test with the text shown, and a default value is returned
// so that the remaining checks still run.
json::Value vt_parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// "CODE field: message" per diagnostic.
std::vector<std::string> vt_lines(const std::vector<Diagnostic>& diagnostics) {
  std::vector<std::string> out;
  // A diagnostic without a field shows "-", while one on the document root has an empty field and
  // prints as "CODE : message".
  for (const Diagnostic& d : diagnostics) out.push_back(d.code + " " + d.field.value_or("-") + ": " + d.message);
  return out;
}

// Sample ARNs in the shape the schema accepts, for tests that need a valid reference and want
// findings about something else.
constexpr std::string_view vt_arn = "arn:aws:dynamodb:eu-west-1:123456789012:table/Orders";
constexpr std::string_view vt_cluster = "arn:aws:dsql:eu-west-1:123456789012:cluster/abc";

// The body follows a comma, so it must hold at least one member, and its own brackets must be
// balanced; the outer object is closed here.
std::string vt_document(std::string_view body) {
  return std::string(R"({"version":"1.0","name":"orders",)") + std::string(body) + "}";
}

// ---- The embedded schema ------------------------------------------------------

TEST(WexlSchemaFile, ParsesAndHoldsTheDefinitionsInOrder) {
  // Names are collected in the order of the text, so moving a definition fails this test just as
  // adding or removing one does.
  const json::Value schema = vt_parse(embedded_schema_text());
  const json::Object& defs = schema["$defs"].as_object();
  std::vector<std::string> names;
  for (const auto& member : defs) names.push_back(member.key);
  std::vector<std::string> expected = {"templateString",
                                       "interpolatedString",
                                       "wexlValue",
                                       "decimalString",
                                       "base64String",
                                       "typedAttributeValue",
                                       "attributeValue",
                                       "attributeMap",
                                       "expressionAttributeNames",
                                       "expressionAttributeValues",
                                       "dependsOn",
                                       "returnConsumedCapacity",
                                       "keyDefinition",
                                       "projection",
                                       "provisionedThroughput",
                                       "guard",
                                       "tableArn",
                                       "s3ObjectArn",
                                       "importSourceSegments",
                                       "transactWriteAction",
                                       "transactGetItem",
                                       "globalSecondaryIndex",
                                       "localSecondaryIndex",
                                       "importSource",
                                       "exportTarget",
                                       "clusterArn",
                                       "dsqlStatement"};
  // Operation definitions follow the fixed ones in the order of the kinds, so a new kind needs its
  // definition at the matching place.
  for (std::string_view kind : operation_kind_texts()) expected.push_back("op:" + std::string(kind));
  expected.emplace_back("requestDocument");
  expected.emplace_back("collectionMarker");
  EXPECT_EQ(names, expected);
  EXPECT_EQ(schema["oneOf"][0]["$ref"].as_string(), "#/$defs/requestDocument");
  EXPECT_EQ(schema["oneOf"][1]["$ref"].as_string(), "#/$defs/collectionMarker");
  for (std::string_view kind : operation_kind_texts()) {
    // The title is the kind's text without the "op:" prefix.
    EXPECT_EQ(defs.find("op:" + std::string(kind))->find("title")->as_string(), kind);
  }
}

// Collects every "pattern" string of the schema.
void vt_patterns(const json::Value& v, std::vector<std::string>& out) {
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) {
      // The string check matters because a schema may describe a property that is itself called
      // "pattern", whose value is then a schema. Such a value is not collected but still searched
      // below.
      if (m.key == "pattern" && m.value.is_string()) out.push_back(m.value.as_string());
      vt_patterns(m.value, out);
    }
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) vt_patterns(e, out);
  }
}

TEST(WexlSchemaFile, ExpressionPiecesAreSpelledTheSameEverywhere) {
  // A name followed by any number of .segment or [digits] steps, such as user.first-name[0]. Only
  // the first name is limited to letters, digits and underscores.
  const std::string path = R"([A-Za-z_][A-Za-z0-9_]*(?:\.[^.\[\]}]+|\[[0-9]+\])*)";
  // Matches cast(a.b, 'integer'): blanks or tabs may follow the comma but not come before it, and
  // the type is one of four in single quotes.
  const std::string cast = R"(cast\()" + path + R"(,[ \t]*'(?:string|integer|number|boolean)'\))";
  // A field that is merely called "cast" still works, since ${cast} has no parenthesis and falls
  // to the path alternative.
  const std::string expression = R"(\$\{(?:)" + cast + "|" + path + R"()\})";
  // One piece of plain text: a character other than $, an escaped $$, or a $ that starts neither.
  // So "$5" is plain text, and in "$${a}" the $$ is taken as a pair, leaving {a} as text.
  const std::string literal = R"((?:[^$]|\$\$|\$(?![$\{])))";
  // Matches only where no character follows. A plain $ would also match before a final line break
  // in some regex dialects, such as Python's.
  const std::string end = R"((?![\s\S]))";
  const std::string templ = "^" + expression + end;
  // At least one expression is required: "order-${id}" matches, "order" does not.
  const std::string interpolated = "^" + literal + "*" + expression + "(?:" + literal + "|" + expression + ")*" + end;
  // The leading ^ is cut off and put back before a lookahead, which refuses keys that start with
  // "x-".
  const std::string dynamic_key = "^(?!x-)" + interpolated.substr(1);

  const json::Value schema = vt_parse(embedded_schema_text());
  EXPECT_EQ(schema["$defs"]["templateString"]["pattern"].as_string(), templ);
  EXPECT_EQ(schema["$defs"]["interpolatedString"]["pattern"].as_string(), interpolated);
  std::vector<std::string> patterns;
  vt_patterns(schema, patterns);
  int with_expression = 0;
  for (const auto& p : patterns) {
    // Only patterns containing the escaped opening of an expression are compared; the others have
    // nothing to do with expressions.
    if (p.find(R"(\$\{)") == std::string::npos) continue;
    ++with_expression;
    EXPECT_TRUE(p == templ || p == interpolated || p == dynamic_key) << p;
  }
  // Without a lower bound, the loop would pass without checking a single pattern if the search
  // text above stopped matching.
  EXPECT_GE(with_expression, 20);
  // The search starts at the last character, so a $ earlier in the pattern is allowed and only one
  // used as the end anchor is reported.
  for (const auto& p : patterns) EXPECT_EQ(p.find('$', p.size() - 1), std::string::npos) << "anchored by $: " << p;
}

TEST(WexlSchemaFile, EveryValidatorCompiles) {
  const Schemas& schemas = Schemas::instance();
  // JSON Schema allows true or false as a whole schema. In the resolved set these two have no
  // pattern left to check, while the stored set keeps the pattern in an object.
  EXPECT_TRUE(schemas.resolved_definitions()["templateString"].is_bool());
  EXPECT_TRUE(schemas.resolved_definitions()["interpolatedString"].is_bool());
  EXPECT_TRUE(schemas.static_definitions()["templateString"].is_object());
  int compiled = 0;
  // The verdict on this value is of no interest; the calls are there to make each validator get
  // built.
  const json::Value empty = json::Object{};
  (void)schemas.request_validator().is_valid(empty);
  (void)schemas.marker_validator().is_valid(empty);
  (void)schemas.object_arn_validator().is_valid(empty);
  (void)schemas.segments_validator().is_valid(empty);
  compiled += 4;
  for (std::size_t i = 0; i < operation_kind_count; ++i) {
    for (bool resolved : {false, true}) {
      (void)schemas.operation_validator(static_cast<OperationKind>(i), resolved).is_valid(empty);
      ++compiled;
    }
  }
  // The 4 single validators plus two per kind, stored and resolved: 4 + 2 * 29 = 62. Each new kind
  // raises this by 2.
  EXPECT_EQ(compiled, 62);
}

// ---- Findings as diagnostics ------------------------------------------------------

struct TreeCase {
  // Shown when the case fails, as the trees are hard to tell apart in the output.
  const char* what;
  std::string tree;
  std::vector<std::string> expected;
};

TEST(WexlSchemaValidation, RequestTreeFindings) {
  const std::string get_ok = fmt::format(R"({{"name":"g","tableArn":"{}","keyValues":{{"id":"1"}}}})", vt_arn);
  // Field names are JSON pointers into the document, and the root is the empty pointer. "bogus" is
  // reported but the "x-ok" beside it is not, as names with "x-" are extensions. Athena's region
  // may come from the operation or from the defaults, so the same operation fails without
  // defaults.region and passes with it. The timeout 9223372036854775808 is 2^63, one above the
  // largest signed 64-bit integer, and must be reported as over the maximum. Findings without a
  // code of their own name the schema path that failed, including its $ref steps.
  const std::vector<TreeCase> cases = {
      {"valid", vt_document(R"("dynamodb":{"get":[)" + get_ok + "]}"), {}},
      {"unknown key",
       vt_document(fmt::format(
           R"("dynamodb":{{"get":[{{"name":"g","tableArn":"{}","keyValues":{{}},"bogus":1,"x-ok":2}}]}})", vt_arn)),
       {R"(WEXL_UNKNOWN_KEY /dynamodb/get/0: unknown properties: ["bogus"])"}},
      {"missing keyValues",
       vt_document(fmt::format(R"("dynamodb":{{"get":[{{"name":"g","tableArn":"{}"}}]}})", vt_arn)),
       {R"(WEXL_MISSING_FIELD /dynamodb/get/0: required property "keyValues" is absent)"}},
      {"consistentRead as an expression",
       vt_document(fmt::format(
           R"("dynamodb":{{"get":[{{"name":"g","tableArn":"{}","keyValues":{{}},"consistentRead":"${{a}}"}}]}})",
           vt_arn)),
       {"WEXL_TYPE_MISMATCH /dynamodb/get/0/consistentRead: consistentRead must be a literal true or false, or "
        "omitted; expressions are not supported"}},
      {"bad clusterArn in defaults",
       vt_document(
           R"("defaults":{"clusterArn":"arn:aws:dsql:eu-west-1:1:table/x","databaseRole":"admin","region":"r"})"),
       {"WEXL_INVALID_CLUSTER_REFERENCE /defaults/clusterArn: Expected an Aurora DSQL cluster ARN"}},
      {"bad clusterArn in an operation",
       vt_document(R"("dsql":{"listSchemas":[{"name":"s","clusterArn":"nope","databaseRole":"r","region":"r"}]})"),
       {"WEXL_INVALID_CLUSTER_REFERENCE /dsql/listSchemas/0/clusterArn: Expected an Aurora DSQL cluster ARN"}},
      {"wrong type",
       vt_document(R"("description":5)"),
       {"WEXL_TYPE_MISMATCH /description: value has the wrong type; expected Single(String)"}},
      {"literal outside an enumeration",
       vt_document(fmt::format(
           R"("dynamodb":{{"createTable":[{{"name":"c","tableArn":"{}","partitionKey":{{"name":"id","type":"S"}},"billingMode":"free"}}]}})",
           vt_arn)),
       {"WEXL_SCHEMA /dynamodb/createTable/0/billingMode: violates schema constraint "
        "/$ref/properties/dynamodb/properties/createTable/items/$ref/properties/billingMode/anyOf"}},
      {"no version, no name",
       "{}",
       {R"(WEXL_MISSING_FIELD : required property "version" is absent)",
        R"(WEXL_MISSING_FIELD : required property "name" is absent)"}},
      {"athena without any region",
       vt_document(R"("athena":{"listDatabases":[{"name":"l"}]})"),
       {R"(WEXL_MISSING_FIELD /athena/listDatabases/0: required property "region" is absent)"}},
      {"athena with defaults.region",
       vt_document(R"("defaults":{"region":"r"},"athena":{"listDatabases":[{"name":"l"}]})"),
       {}},
      {"int64 edges",
       vt_document(R"("execution":{"timeoutMs":9223372036854775808},"x":{"a":-9223372036854775808})"),
       {"WEXL_SCHEMA /execution/timeoutMs: violates schema constraint "
        "/$ref/properties/execution/properties/timeoutMs/maximum"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vt_lines(validate_request_tree(vt_parse(c.tree))), c.expected) << c.what;
  }
  // The lowest signed 64-bit integer gives no finding: the schema stops the value at the top only.
  EXPECT_TRUE(
      validate_request_tree(vt_parse(vt_document(R"("execution":{"timeoutMs":-9223372036854775808})"))).empty());
}

TEST(WexlSchemaValidation, UnknownKeyListIsCutAt160Characters) {
  std::string keys;
  std::vector<std::string> expected_keys;
  for (int i = 0; i < 20; ++i) {
    // The quote and the backslash must be escaped in the message, and "é" takes two bytes, so a
    // cut that counts bytes or unescaped characters gives a different text.
    const std::string key = fmt::format("unexpected\"key\\{:02}é", i);
    expected_keys.push_back(key);
    std::string escaped;
    json::Writer w(escaped);
    w.string(key);
    // Each key brings its own leading comma, because the list is appended after the "onError"
    // member.
    keys += "," + escaped + ":1";
  }
  const auto diagnostics =
      validate_request_tree(vt_parse(vt_document(R"("execution":{"onError":"stop")" + keys + "}")));
  ASSERT_EQ(diagnostics.size(), 1U);
  const Diagnostic& d = diagnostics[0];
  EXPECT_EQ(d.code, "WEXL_UNKNOWN_KEY");
  // The full list stays available in the diagnostic, unescaped; only the message is shortened.
  EXPECT_EQ(d.unknown_keys, expected_keys);
  std::string list = "[";
  for (std::size_t i = 0; i < expected_keys.size(); ++i) {
    list += (i > 0 ? ", \"" : "\"") + std::string("unexpected\\\"key\\\\") + fmt::format("{:02}é\"", i);
  }
  // 160 characters, not bytes: "é" is two bytes but one character.
  std::string cut;
  std::size_t chars = 0;
  // With escapes, each key takes 22 characters and each separator 2. After the bracket, six keys
  // reach character 143, so the cut falls inside the seventh, right after its "ke".
  for (std::size_t i = 0; i < list.size() && chars < 160; ++i) {
    cut += list[i];
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. The inner loop
    // adds them along with their first byte, so the cut never splits a character.
    if ((static_cast<unsigned char>(list[i]) & 0xC0U) != 0x80U) ++chars;
    while (i + 1 < list.size() && (static_cast<unsigned char>(list[i + 1]) & 0xC0U) == 0x80U) cut += list[++i];
  }
  // The ellipsis comes on top of the 160 characters.
  EXPECT_EQ(d.message, "unknown properties: " + cut + "\u2026");
  // Makes sure that the list really was long enough to be cut.
  EXPECT_LT(cut.size(), list.size());
}

TEST(WexlSchemaValidation, MarkerCreatedMustBeADateTime) {
  EXPECT_TRUE(validate_marker_tree(
                  vt_parse(R"({"version":"1.0","type":"corvabel-collection","created":"2024-01-02T03:04:05Z"})"))
                  .empty());
  // This text has no "T", no seconds and no time zone. JSON Schema lets validators treat "format"
  // as a mere note, so this shows that here it is enforced.
  EXPECT_EQ(
      vt_lines(validate_marker_tree(
          vt_parse(R"({"version":"1.0","type":"corvabel-collection","created":"2024-01-02 03:04"})"))),
      std::vector<std::string>{"WEXL_SCHEMA /created: violates schema constraint /$ref/properties/created/format"});
}

TEST(WexlSchemaValidation, OperationFieldsStoredAndResolved) {
  value::Map fields = {{"name", Value::string("c")},
                       {"tableArn", Value::string(std::string(vt_arn))},
                       {"partitionKey", Value::map({{"name", Value::string("id")}, {"type", Value::string("S")}})},
                       {"billingMode", Value::string("free")}};
  // In resolved mode the finding speaks of the value and not of the schema, so one fixed sentence
  // replaces the schema path that stored mode gives for the same field below.
  EXPECT_EQ(vt_lines(validate_operation_fields(OperationKind::dynamodb_create_table, fields, FieldMode::resolved)),
            std::vector<std::string>{"WEXL_TYPE_MISMATCH /billingMode: resolved value does not have an allowed field "
                                     "type or value"});
  EXPECT_EQ(vt_lines(validate_operation_fields(OperationKind::dynamodb_create_table, fields, FieldMode::stored)),
            std::vector<std::string>{"WEXL_SCHEMA /billingMode: violates schema constraint "
                                     "/$ref/properties/billingMode/anyOf"});
  // Stored fields are checked before expressions are filled in, so an expression may stand where a
  // fixed set of words is expected.
  fields["billingMode"] = Value::string("${mode}");
  EXPECT_TRUE(validate_operation_fields(OperationKind::dynamodb_create_table, fields, FieldMode::stored).empty());
  // Resolved, an expression left over is no allowed value; the integer
  // check comes first.
  fields["billingMode"] = Value::string("provisioned");
  // A capacity of 1.5 breaks two checks, the one for integers and the schema's own, which is why
  // at least two findings are expected.
  fields["provisionedThroughput"] =
      Value::map({{"readCapacityUnits", Value::floating(1.5)}, {"writeCapacityUnits", Value::integer(1)}});
  const auto resolved =
      vt_lines(validate_operation_fields(OperationKind::dynamodb_create_table, fields, FieldMode::resolved));
  ASSERT_GE(resolved.size(), 2U);
  // Integer findings name a nested field with dots, where schema findings use a pointer with
  // slashes.
  EXPECT_NE(resolved[0].find("provisionedThroughput.readCapacityUnits"), std::string::npos) << resolved[0];

  // Nothing follows "cluster/", so the ARN names no cluster. A bad cluster reference keeps its own
  // code and message even in resolved mode.
  value::Map dsql = {{"name", Value::string("q")},
                     {"sql", Value::string("select 1")},
                     {"clusterArn", Value::string("arn:aws:dsql:r:1:cluster/")}};
  EXPECT_EQ(
      vt_lines(validate_operation_fields(OperationKind::dsql_query, dsql, FieldMode::resolved)),
      std::vector<std::string>{"WEXL_INVALID_CLUSTER_REFERENCE /clusterArn: Expected an Aurora DSQL cluster ARN"});
  dsql["clusterArn"] = Value::string(std::string(vt_cluster));
  EXPECT_TRUE(validate_operation_fields(OperationKind::dsql_query, dsql, FieldMode::resolved).empty());
}

TEST(WexlSchemaValidation, ResolvedFieldReportsOnlyThatField) {
  EXPECT_TRUE(
      validate_resolved_field(OperationKind::dynamodb_get, "tableArn", Value::string(std::string(vt_arn))).empty());
  // After resolving, "${t}" is just a string that is no table ARN.
  EXPECT_EQ(vt_lines(validate_resolved_field(OperationKind::dynamodb_get, "tableArn", Value::string("${t}"))),
            std::vector<std::string>{
                "WEXL_TYPE_MISMATCH /tableArn: resolved value does not have an allowed field type or value"});
  // Names are matched in their pointer form; an unknown name is reported
  // on the object, which is not the field.
  EXPECT_TRUE(validate_resolved_field(OperationKind::dynamodb_get, "a/b~c", Value::integer(1)).empty());
  // In a JSON pointer a slash inside a name is written ~1, so "x-a/b" shows as "/x-a~1b". The
  // extension name itself is fine; the null inside its value is not.
  EXPECT_EQ(vt_lines(validate_resolved_field(OperationKind::dynamodb_get, "x-a/b", Value::map({{"k", Value::null()}}))),
            std::vector<std::string>{"WEXL_TYPE_MISMATCH /x-a~1b: resolved value does not have an allowed field type "
                                     "or value"});
  // The type is right, but 257 is more than the field allows; the message covers both cases.
  EXPECT_EQ(vt_lines(validate_resolved_field(OperationKind::dynamodb_truncate, "segments", Value::integer(257))),
            std::vector<std::string>{
                "WEXL_TYPE_MISMATCH /segments: resolved value does not have an allowed field type or value"});
}

// A field checked on its own must say exactly what the whole operation
// schema says at that field (and under it), in the same order and words:
// every field of every kind, against values of every shape.
TEST(WexlSchemaValidation, ResolvedFieldMatchesTheWholeOperationSchema) {
  const Schemas& schemas = Schemas::instance();
  const json::Object* definitions = schemas.resolved_definitions().if_object();
  ASSERT_NE(definitions, nullptr);
  // One value for each shape a field may take, with near misses among them: a leftover expression,
  // a negative number, a fraction, and maps and lists whose inner members are partly wrong.
  const Value values[] = {
      Value::string(""),
      Value::string(std::string(vt_arn)),
      Value::string(std::string(vt_cluster)),
      Value::string("${t}"),
      Value::string("provisioned"),
      Value::integer(-1),
      Value::integer(3),
      Value::floating(2.5),
      Value::decimal("12.50"),
      Value::boolean(true),
      Value::null(),
      Value::list({}),
      Value::list({Value::string("a"), Value::integer(1)}),
      Value::list({Value::map({{"id", Value::string("o-1")}, {"sql", Value::string("select 1")}})}),
      Value::map({}),
      Value::map({{"id", Value::string("o-1")}, {"n", Value::decimal("1")}, {"z", Value::null()}}),
      Value::map({{"type", Value::string("s3")}, {"bucket", Value::integer(1)}}),
      Value::string_set({"a", "b"}),
  };
  for (std::size_t index = 0; index < operation_kind_count; ++index) {
    const auto kind = static_cast<OperationKind>(index);
    const json::Value* schema = definitions->find(fmt::format("op:{}", to_string(kind)));
    ASSERT_NE(schema, nullptr) << to_string(kind);
    // The schema's own properties are joined by an extension name, an unknown name and one that
    // holds both characters a pointer has to escape.
    std::vector<std::string> names = {"x-note", "unknownField", "a/b~c"};
    for (const json::Member& member : *schema->find("properties")->if_object()) names.push_back(member.key);
    for (const std::string& name : names) {
      std::string location = "/";
      // Escaping goes character by character, so the "~" of an inserted "~1" is not escaped again:
      // "a/b~c" becomes "/a~1b~0c".
      for (const char c : name) location += c == '~' ? std::string("~0") : c == '/' ? std::string("~1") : std::string(1, c);
      for (const Value& value : values) {
        value::Map one;
        one.emplace(name, value);
        // Integer findings come first and schema findings after them, the same order the
        // single-field check has to give.
        std::vector<Diagnostic> whole = resolved::validate_integer_fields(one);
        json::Object object;
        // The object holds just this field, so the operation schema may also report required
        // fields that are absent. Those findings sit on the object itself and are dropped by the
        // location test below.
        object.add(name, resolved::schema_json::field(name, value));
        for (const auto& finding : schemas.operation_validator(kind, true).validate(json::Value(std::move(object)))) {
          const std::string_view at = finding.instance_location;
          // Accepts the field itself and anything beneath it. The slash after the prefix is
          // needed, or "/key" would also take in findings at "/keyValues".
          if (at == location || (at.starts_with(location) && at.size() > location.size() && at[location.size()] == '/')) {
            whole.push_back(resolved_schema_diagnostic(finding));
          }
        }
        EXPECT_EQ(vt_lines(validate_resolved_field(kind, name, value)), vt_lines(whole))
            << to_string(kind) << " " << name << " = " << to_tagged_json_text(value);
      }
    }
  }
}

TEST(WexlSchemaValidation, ImportSourceScalars) {
  // Two checks run in turn: first whether the value is a whole number that fits 64 bits, then
  // whether the schema allows it. Only the first has this wording.
  const std::string inexact =
      "WEXL_TYPE_MISMATCH source.segments: Source segments must be an exact signed 64-bit integer";
  const std::string out_of_range =
      "WEXL_TYPE_MISMATCH source.segments: resolved value does not have an allowed field type or value";
  // Whole numbers pass in any numeric form, so 4.0 and the decimal "12.000" are fine, but the
  // string "4" is not. The float 2^63 is whole yet one above the signed 64-bit maximum, so it
  // fails the first check. 0 and 1000001 pass that one and fail the range, while 1000000 is still
  // allowed.
  const struct {
    Value value;
    std::vector<std::string> expected;
  } cases[] = {
      {Value::floating(4.0), {}},          {Value::integer(1000000), {}},
      {Value::decimal("12.000"), {}},      {Value::floating(4.5), {inexact}},
      {Value::string("4"), {inexact}},     {Value::floating(9223372036854775808.0), {inexact}},
      {Value::integer(0), {out_of_range}}, {Value::integer(1000001), {out_of_range}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vt_lines(validate_resolved_import_source_scalar("segments", c.value)), c.expected)
        << to_tagged_json_text(c.value);
  }
  EXPECT_TRUE(
      validate_resolved_import_source_scalar("objectArn", Value::string("arn:aws:s3:::bucket/key.json")).empty());
  // A bucket without a key after it is no object ARN.
  EXPECT_EQ(vt_lines(validate_resolved_import_source_scalar("objectArn", Value::string("arn:aws:s3:::bucket"))),
            std::vector<std::string>{
                "WEXL_TYPE_MISMATCH source.objectArn: resolved value does not have an allowed field type or value"});
  // An integer bucket gives no finding from this function.
  EXPECT_TRUE(validate_resolved_import_source_scalar("bucket", Value::integer(3)).empty());
}

// ---- Trees ----------------------------------------------------------------------

TEST(WexlSchemaValidation, DocumentTree) {
  Document document;
  document.version = "1.0";
  document.name = "n";
  // Marks the defaults section as written although nothing in it is set, so the tree must show it
  // as an empty object.
  document.present_sections = {"defaults"};
  // The decimal becomes a bare JSON number and keeps its final zero.
  document.variables = {{"v", Value::decimal("2.50")}};
  document.extensions = {{"x-note", Value::string("n")}};
  auto add = [&](OperationKind kind, const char* name) {
    Operation op = Operation::named(kind, name);
    document.operations.push_back(std::move(op));
  };
  // The scans are kept apart by other operations to show the grouping: the tree sorts by service
  // and then by kind, each in order of first appearance, and within a kind the operations keep
  // their order.
  add(OperationKind::dynamodb_scan, "a");
  add(OperationKind::athena_query, "b");
  add(OperationKind::dynamodb_get, "c");
  add(OperationKind::dynamodb_scan, "d");
  EXPECT_EQ(
      json::write(document_to_json(document)),
      R"({"version":"1.0","name":"n","variables":{"v":2.50},"defaults":{},"x-note":"n",)"
      R"("dynamodb":{"scan":[{"name":"a"},{"name":"d"}],"get":[{"name":"c"}]},"athena":{"query":[{"name":"b"}]}})");
  // With no mark and no content, the section is left out altogether.
  document.present_sections.clear();
  EXPECT_EQ(document_to_json(document).find("defaults"), nullptr);
}

// Validators are built at first use by whichever thread comes first; all
// threads must see the same results as one.
TEST(WexlSchemaValidation, ConcurrentFirstUseGivesTheSameDiagnostics) {
  // One faulty document per kind, so that the validators have findings to disagree on if building
  // them went wrong.
  std::vector<json::Value> trees;
  for (std::string_view kind : operation_kind_texts()) {
    // A kind's text is service and action joined by a dot; the two halves become the section and
    // the list inside it.
    const auto dot = kind.find('.');
    trees.push_back(vt_parse(vt_document(fmt::format(R"("{}":{{"{}":[{{"name":"o","bogus":true,"region":5}}]}})",
                                                     kind.substr(0, dot), kind.substr(dot + 1)))));
  }
  // The marker goes last because the run below checks all trees but the last as request documents
  // and the last one as a marker.
  trees.push_back(vt_parse(R"({"version":"1","type":"corvabel-collection","created":"x"})"));
  auto run_all = [&] {
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i + 1 < trees.size(); ++i) out.push_back(vt_lines(validate_request_tree(trees[i])));
    out.push_back(vt_lines(validate_marker_tree(trees.back())));
    for (std::size_t i = 0; i < operation_kind_count; ++i) {
      value::Map fields = {{"name", Value::integer(1)}, {"tableArn", Value::string("${t}")}};
      out.push_back(vt_lines(validate_operation_fields(static_cast<OperationKind>(i), fields, FieldMode::resolved)));
      out.push_back(vt_lines(validate_operation_fields(static_cast<OperationKind>(i), fields, FieldMode::stored)));
    }
    return out;
  };
  // All 16 slots exist before the first thread starts, so the references the threads hold stay
  // valid, and each thread writes only to its own slot.
  std::vector<std::vector<std::vector<std::string>>> results(16);
  {
    // The jthread destructor joins, so at the end of this block all results are complete and may
    // be read without a lock.
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&r, &run_all] { r = run_all(); });
  }
  // Runs after the threads; done earlier, it would build the validators itself and leave them no
  // first use to race for.
  const auto single = run_all();
  for (const auto& r : results) EXPECT_EQ(r, single);
  // Equal results would prove little if they were all empty, so the first document must have given
  // findings.
  EXPECT_FALSE(single.front().empty());
}

}  // namespace
