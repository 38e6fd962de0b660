/*
 * Checks the rules applied to an operation's fields, the step that merges defaults and evaluates
 * templates, and the JSON forms written from the result. Tests build an operation or a bare field
 * map in memory and hand it to one rule, which appends diagnostics to a vector. The local helpers
 * flatten those diagnostics to text, so a comparison usually fixes code, field path, message and
 * order at once. The resolve tests feed their output back into the integer rule, since resolving
 * and validating are separate steps. No state is shared between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <platform/json/writer.hpp>

#include "corvabel/core/wexl/resolved/field_rules.hpp"
#include "corvabel/core/wexl/resolved/resolve_operation.hpp"
#include "corvabel/core/wexl/resolved/schema_json.hpp"
#include "test_operations.hpp"
#include "test_values.hpp"

using namespace corvabel::core::wexl;
using namespace corvabel::core::wexl::resolved;
using namespace corvabel::core::wexl::value::test;
using corvabel::core::wexl::test::op;
using value::Value;

namespace {

// "CODE field: message" of each diagnostic.
std::vector<std::string> lines(const std::vector<Diagnostic>& diagnostics) {
  std::vector<std::string> out;
  // An absent field prints as "-", which keeps it distinct from a field path that is present but
  // empty. Input order is kept, so comparisons also pin the order in which a rule reports.
  for (const Diagnostic& d : diagnostics) out.push_back(d.code + " " + d.field.value_or("-") + ": " + d.message);
  return out;
}

// Hands the rule a fresh vector, so nothing carries over from an earlier call. The rule is a
// template parameter because callers pass lambdas whose own argument is auto&.
template <class Rule>
std::vector<std::string> run(Rule rule) {
  std::vector<Diagnostic> out;
  rule(out);
  return lines(out);
}

// Builds the full expected line for one field path, so the integer tests need to spell out the
// path alone.
std::string integer_line(const std::string& field) {
  return "WEXL_TYPE_MISMATCH " + field + ": Expected an exact integer within the signed 64-bit range";
}

}  // namespace

TEST(FieldRules, TableArn) {
  // The account part may be of any length here: both "42" and "1" are accepted. The partition may
  // be "aws" or "aws-cn", and the region is taken from the text itself.
  for (const auto& [text, region, name] :
       {std::tuple{"arn:aws:dynamodb:us-east-1:42:table/Orders", "us-east-1", "Orders"},
        std::tuple{"arn:aws-cn:dynamodb:cn-north-1:1:table/T", "cn-north-1", "T"}}) {
    auto arn = table_arn(text);
    // ASSERT rather than EXPECT, because the next line dereferences the result and must not run
    // without a value.
    ASSERT_TRUE(arn.has_value()) << text;
    EXPECT_EQ(*arn, (TableArn{region, name}));
  }
  // Nearly every entry breaks one part of an otherwise valid ARN: a trailing stream path, an
  // upper-case partition, an empty region, account or name, a space or colon in the name, another
  // service. The escaped bytes end their own literal because a hex escape takes in all hex digits
  // after it, and would swallow the "ea" of "east".
  for (const char* text :
       {"arn:aws:dynamodb:us-east-1:42:table/Orders/stream/x", "arn:AWS:dynamodb:us-east-1:1:table/T",
        "arn:aws:dynamodb::1:table/T", "arn:aws:dynamodb:us-east-1::table/T", "arn:aws:dynamodb:us-east-1:1:table/T x",
        "arn:aws:dynamodb:us-east-1:1:table/", "arn:aws:dynamodb:us-east-1:1:table/a:b",
        "arn:aws:dsql:us-east-1:1:table/T", "arn:aw:dynamodb:us-east-1:1:table/T",
        "arn:aws:dynamodb:us-east-1:1:index/T",
        "arn:aws:dynamodb:us\xe2\x80\x83"
        "east:1:table/T",
        "table/T"}) {
    auto arn = table_arn(text);
    ASSERT_FALSE(arn.has_value()) << text;
    // All malformed texts give the same diagnostic, so callers cannot tell from it which part was
    // wrong.
    EXPECT_EQ(lines({arn.error()}),
              (std::vector<std::string>{"WEXL_INVALID_TABLE_REFERENCE tableArn: Expected a DynamoDB table ARN"}));
  }
}

TEST(FieldRules, KnownConnections) {
  const auto check = [](OperationKind kind, value::Map fields) {
    return run([&](auto& out) { validate_known_connections(op(kind, std::move(fields)), out); });
  };
  const char* arn = "arn:aws:dynamodb:us-west-2:1:table/T";
  // Two independent problems are both reported, the profile first. The region differs because the
  // ARN names us-west-2 while the field says us-east-1.
  EXPECT_EQ(
      check(OperationKind::dynamodb_get, {{"tableArn", S(arn)}, {"region", S("us-east-1")}, {"profileName", S("")}}),
      (std::vector<std::string>{"WEXL_UNRESOLVED_TEMPLATE profileName: The selected profile name is empty",
                                "WEXL_REGION_MISMATCH region: The selected region does not match the table ARN"}));
  // Regions are compared case-sensitively: "US-WEST-2" against us-west-2 still counts as one
  // mismatch.
  EXPECT_EQ(check(OperationKind::dynamodb_get, {{"tableArn", S(arn)}, {"region", S("US-WEST-2")}}).size(), 1u);
  EXPECT_TRUE(check(OperationKind::dynamodb_get, {{"tableArn", S(arn)}, {"region", S("us-west-2")}}).empty());
  // A tableArn that is not a string is passed over without a diagnostic, and the region then has
  // nothing to be compared with.
  EXPECT_TRUE(check(OperationKind::dynamodb_get, {{"tableArn", I(1)}, {"region", S("x")}}).empty());
  // An empty role does not stop the cluster check, so both lines appear, role first.
  EXPECT_EQ(
      check(OperationKind::dsql_query, {{"databaseRole", S("")}, {"clusterArn", S("nope")}}),
      (std::vector<std::string>{"WEXL_UNRESOLVED_TEMPLATE databaseRole: The database role is empty",
                                "WEXL_INVALID_CLUSTER_REFERENCE clusterArn: Expected an Aurora DSQL cluster ARN"}));
  EXPECT_EQ(
      check(OperationKind::dsql_query,
            {{"clusterArn", S("arn:aws:dsql:eu-west-1:1:cluster/abc")}, {"region", S("us-east-1")}}),
      (std::vector<std::string>{"WEXL_REGION_MISMATCH region: The selected region does not match the cluster ARN"}));
  // Athena looks at the profile only; DynamoDB ignores the cluster.
  EXPECT_TRUE(check(OperationKind::athena_query, {{"tableArn", S("x")}, {"databaseRole", S("")}}).empty());
  // A scan with a malformed clusterArn stays silent, because the cluster rule applies by operation
  // kind and not by which fields happen to be there.
  EXPECT_TRUE(check(OperationKind::dynamodb_scan, {{"clusterArn", S("x")}}).empty());
}

TEST(FieldRules, ExportTargetAndRequiredFields) {
  // The kind defaults to the export operation, so the one case that needs another kind stands out
  // below.
  const auto target = [](const Value& value, OperationKind kind = OperationKind::dynamodb_export) {
    return run([&](auto& out) { validate_export_target(op(kind, {{"target", value}}), out); });
  };
  const std::vector<std::string> refused = {
      "WEXL_UNSUPPORTED_OPERATION target.type: Only the file export target is implemented"};
  // The refusal is the same whether the target is built with M or NM.
  EXPECT_EQ(target(M({{"type", S("snapshot")}})), refused);
  EXPECT_EQ(target(NM({{"type", S("s3")}})), refused);
  EXPECT_TRUE(target(M({{"type", S("file")}})).empty());
  // A type containing "${" is let through because its final text is not known yet. The next case
  // shows that even an unclosed "${kind" is not judged by this rule.
  EXPECT_TRUE(target(M({{"type", S("${kind}")}})).empty());
  EXPECT_TRUE(target(M({{"type", S("${kind")}})).empty());
  // A type that is not a string is no concern of this rule, and the import case after it shows
  // that the kind is checked too: "s3" passes there.
  EXPECT_TRUE(target(M({{"type", I(1)}})).empty());
  EXPECT_TRUE(target(M({{"type", S("s3")}}), OperationKind::dynamodb_import).empty());

  const auto required = [](OperationKind kind, value::Map fields, RequiredFieldForm form) {
    return run([&](auto& out) { validate_required_fields(kind, fields, form, out); });
  };
  // An empty string counts as missing in the resolved form but as present in the static form,
  // where the same input gives no diagnostic.
  EXPECT_EQ(required(OperationKind::athena_list_databases, {{"region", S("")}}, RequiredFieldForm::resolved_form),
            (std::vector<std::string>{
                "WEXL_MISSING_FIELD region: This operation requires a region, directly or through defaults"}));
  EXPECT_TRUE(
      required(OperationKind::athena_list_databases, {{"region", S("")}}, RequiredFieldForm::static_form).empty());
  EXPECT_TRUE(required(OperationKind::dynamodb_get, {}, RequiredFieldForm::resolved_form).empty());
  // Only clusterArn is reported: an empty databaseRole is not treated as a missing field here.
  EXPECT_EQ(required(OperationKind::dsql_transaction, {{"databaseRole", S("")}}, RequiredFieldForm::resolved_form),
            (std::vector<std::string>{
                "WEXL_MISSING_FIELD clusterArn: This operation requires a clusterArn, directly or through defaults"}));
  // The static form still reports fields that are absent altogether, two of them for this kind.
  EXPECT_EQ(required(OperationKind::dsql_wait_for_job, {}, RequiredFieldForm::static_form).size(), 2u);
}

TEST(FieldRules, IntegerFields) {
  // What counts is the exact numeric value, not how it is written: 1e3 and "1.50e1" (15) pass,
  // 10.5 fails. The lower bound -2^63 is itself allowed, while 2^63 is one above the largest
  // signed 64-bit integer and is refused. Text and booleans are not converted, so "10" fails.
  const struct {
    Value value;
    bool passes;
  } cases[] = {
      {I(5), true},
      {F(10.0), true},
      {F(1e3), true},
      {F(-9223372036854775808.0), true},
      {D("1.50e1"), true},
      {F(10.5), false},
      {S("10"), false},
      {F(9223372036854775808.0), false},
      {F(INFINITY), false},
      {F(NAN), false},
      {D("9223372036854775808"), false},
      {D("1.5"), false},
      {B(true), false},
      {N(), false},
      {L({I(1)}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_integer_fields({{"limit", c.value}}).empty(), c.passes) << value::to_tagged_json_text(c.value);
  }
  // Field names match case-sensitively, so "Limit" is not checked, and a fraction in a field
  // outside the integer set is ignored.
  EXPECT_TRUE(validate_integer_fields({{"Limit", S("x")}, {"description", F(0.5)}}).empty());
  // Covers integer fields inside maps and lists. The expected lines are in alphabetical order of
  // the top-level field, not in the order written here. The "skip" element is passed over but
  // still counts, which makes the index after it [1].
  EXPECT_EQ(lines(validate_integer_fields(
                {{"guard", M({{"expectItemCountAtMost", S("3")}})},
                 {"source", NM({{"segments", F(1.5)}})},
                 {"globalSecondaryIndexes", L({M({{"provisionedThroughput", M({{"readCapacityUnits", S("1")}})}})})},
                 {"localSecondaryIndexes", L({S("skip"), M({{"limit", N()}})})},
                 {"maxRows", D("x")}})),
            (std::vector<std::string>{integer_line("globalSecondaryIndexes[0].provisionedThroughput.readCapacityUnits"),
                                      integer_line("guard.expectItemCountAtMost"),
                                      integer_line("localSecondaryIndexes[1].limit"), integer_line("maxRows"),
                                      integer_line("source.segments")}));
}

TEST(FieldRules, DsqlParametersAndAttributes) {
  const auto dsql = [](const char* name, const Value& value) {
    return run([&](auto& out) { validate_dsql_parameter_field(name, value, out); });
  };
  // The plain value at index 0 passes and the set at index 1 is refused, so the reported index is
  // the position in the whole list.
  EXPECT_EQ(dsql("parameters", L({I(1), M({{"SS", L({S("a")})}})})),
            (std::vector<std::string>{
                "WEXL_TYPE_MISMATCH parameters[1]: A DSQL parameter cannot be a set; use a list for a jsonb array"}));
  EXPECT_TRUE(dsql("parameters", L({L({I(1), I(2)})})).empty());
  EXPECT_TRUE(dsql("parameters", L({M({{"L", S("bad")}})})).empty());  // left to the attribute check
  // The path carries both indexes, statement and parameter. The string statement at 0 is skipped
  // yet keeps its place, hence statements[1].
  EXPECT_EQ(dsql("statements", L({S("x"), M({{"parameters", L({NS({"1"})})}})})),
            (std::vector<std::string>{"WEXL_TYPE_MISMATCH statements[1].parameters[0]: A DSQL parameter cannot be a "
                                      "set; use a list for a jsonb array"}));
  EXPECT_TRUE(dsql("other", L({NS({"1"})})).empty());

  // Malformed on purpose: the sole key "L" announces a list but holds a string.
  const Value bad = M({{"L", S("x")}});
  std::vector<Diagnostic> out;
  // Puts the same bad value in every place where attributes may sit, plus "x-item" and "other",
  // which must yield nothing.
  validate_attributes({{"item", M({{"a", bad}, {"b", I(1)}})},
                       {"items", L({S("skip"), M({{"c", bad}})})},
                       {"gets", L({M({{"keyValues", M({{"k", bad}})}})})},
                       {"source", M({{"item", M({{"s", bad}})}})},
                       {"parameters", L({I(1), bad})},
                       {"statements", L({M({{"sql", S("q")}}), M({{"parameters", L({bad})}})})},
                       {"x-item", M({{"a", bad}})},
                       {"other", M({{"a", bad}})}},
                      out);
  std::vector<std::string> fields;
  // Messages are left out of the comparison; code and field path are what this test fixes.
  for (const Diagnostic& d : out) {
    EXPECT_EQ(d.code, "WEXL_TYPED_VALUE");
    fields.push_back(d.field.value_or("-"));
  }
  // Order follows the alphabetical top-level names: gets, item, items, parameters, source,
  // statements. The paths for gets and source leave out that outer name, giving "keyValues.k" and
  // "item.s".
  EXPECT_EQ(fields, (std::vector<std::string>{"keyValues.k", "item.a", "items[1].c", "parameters[1]", "item.s",
                                              "statements[1].parameters[0]"}));
}

TEST(ResolveOperation, EffectiveFieldsApplyDefaultsByKind) {
  const value::Map defaults = {{"region", S("eu-west-1")},
                               {"outputLocation", S("s3://b/p/")},
                               {"endpointUrl", S("http://127.0.0.1:8000")},
                               {"workgroup", S("w")},
                               {"clusterArn", S("c")},
                               {"databaseRole", S("r")},
                               {"other", S("o")}};
  // Returns field names in the map's own iteration order, which the expectations below list
  // alphabetically.
  const auto keys = [&](OperationKind kind, value::Map fields = {}) {
    std::vector<std::string> out;
    for (const auto& [name, value] : effective_fields(op(kind, std::move(fields)), defaults)) out.push_back(name);
    return out;
  };
  using V = std::vector<std::string>;
  // profileName shows up although the defaults have none, and "other" is dropped though they do.
  // outputLocation goes to the query but not to the table listing, and the DSQL kind gets no
  // endpointUrl.
  EXPECT_EQ(keys(OperationKind::athena_query),
            (V{"endpointUrl", "outputLocation", "profileName", "region", "workgroup"}));
  EXPECT_EQ(keys(OperationKind::athena_list_tables), (V{"endpointUrl", "profileName", "region", "workgroup"}));
  EXPECT_EQ(keys(OperationKind::dynamodb_get), (V{"endpointUrl", "profileName", "region"}));
  EXPECT_EQ(keys(OperationKind::dsql_query), (V{"clusterArn", "databaseRole", "profileName", "region"}));
  // Presence decides, not content: the operation's own empty region is kept over "eu-west-1".
  const value::Map own = effective_fields(op(OperationKind::dynamodb_get, {{"region", S("")}}), defaults);
  EXPECT_EQ(own.at("region"), S(""));
  EXPECT_EQ(own.at("profileName"), S("default"));
  // A profileName among the defaults takes precedence over the built-in "default".
  EXPECT_EQ(effective_fields(op(OperationKind::dynamodb_get, {}), {{"profileName", S("p")}}).at("profileName"), S("p"));
}

TEST(ResolveOperation, ResolvesAndNormalises) {
  const expression::Roots roots = {{"n", I(25)}, {"t", B(true)}};
  // Mixes whole numbers in several notations, a template and one true fraction, at the top level
  // and nested, to show which of them end up as integers.
  Operation query = op(OperationKind::dynamodb_query, {{"name", S("q")},
                                                       {"limit", F(25.0)},
                                                       {"maxPages", S("${n}")},
                                                       {"scanLimit", F(25.5)},
                                                       {"guard", M({{"expectItemCountAtMost", D("3")}})},
                                                       {"globalSecondaryIndexes", L({NM({{"segments", D("2.0")}})})},
                                                       {"consistentRead", B(true)}});
  query.span = SourceSpan{1, 2, 3, 4};
  auto resolved = resolve_operation(query, {{"region", S("eu-west-1")}}, roots);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
  EXPECT_EQ(resolved->span, query.span);
  EXPECT_EQ(resolved->fields.at("limit"), I(25));
  // A field that is nothing but "${n}" takes the root's value with its type, so the result is the
  // integer 25 and not text.
  EXPECT_EQ(resolved->fields.at("maxPages"), I(25));
  // 25.5 has no exact integer form and is left untouched. Resolving still succeeds; the integer
  // rule is what rejects it, as the last check of this block shows.
  EXPECT_EQ(resolved->fields.at("scanLimit"), F(25.5));
  EXPECT_EQ(resolved->fields.at("guard"), M({{"expectItemCountAtMost", I(3)}}));
  EXPECT_EQ(resolved->fields.at("globalSecondaryIndexes"), L({NM({{"segments", I(2)}})}));
  EXPECT_EQ(resolved->fields.at("region"), S("eu-west-1"));
  EXPECT_EQ(lines(validate_integer_fields(resolved->fields)), (std::vector<std::string>{integer_line("scanLimit")}));

  // The check looks at the value as written: "${t}" is refused even though it would evaluate to
  // true, as are the text "true" and the number 1.
  for (const Value& written : {S("${t}"), S("true"), I(1)}) {
    auto refused =
        resolve_operation(op(OperationKind::dynamodb_get, {{"name", S("g")}, {"consistentRead", written}}), {}, roots);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "consistentRead must be a literal true or false, or omitted; expressions are not supported");
    EXPECT_EQ(refused.error().field, "consistentRead");
    EXPECT_EQ(refused.error().operation, "g");
  }
  // A reference to an unknown root is reported under the field that holds it. With no name field,
  // the operation in the error is an empty string.
  auto unresolved = resolve_operation(op(OperationKind::dynamodb_get, {{"key", S("${missing}")}}), {}, roots);
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error().field, "key");
  EXPECT_EQ(unresolved.error().operation, "");
}

TEST(SchemaJson, Forms) {
  const auto text = [](const platform::json::Value& json) { return platform::json::write(json); };
  // In the plain form decimals become JSON numbers, with 1.0e1 written as 10, while binary values
  // and sets keep their type wrapper.
  EXPECT_EQ(text(schema_json::plain(L({D("1.0e1"), D("1.5"), Bin({1}), SS({"a"}), NM({{"k", N()}})}))),
            R"([10,1.5,{"B":"AQ=="},{"SS":["a"]},{"k":null}])");
  // In the attribute form a decimal keeps its text, so "1.50" does not lose its trailing zero, and
  // null gets a wrapper. The integer inside the list is written bare.
  EXPECT_EQ(text(schema_json::attribute(M({{"n", D("1.50")},
                                           {"z", N()},
                                           {"l", L({I(1)})},
                                           {"m", NM({{"s", S("x")}})},
                                           {"ns", NS({"1"})},
                                           {"bs", BS({{2}})},
                                           {"b", B(true)}}))),
            R"({"b":true,"bs":{"BS":["Ag=="]},"l":[1],"m":{"M":{"s":"x"}},"n":{"N":"1.50"},"ns":{"NS":["1"]},)"
            R"("z":{"NULL":true}})");
  // The form is chosen per field: decimals under item, items, parameters and the nested item get
  // the "N" wrapper, while limit is a bare number at the top level and inside a statement. Values
  // of an unexpected shape, such as the 3 in items or the text in keys, are written as they are.
  EXPECT_EQ(text(schema_json::object({{"item", M({{"a", D("2")}})},
                                      {"items", L({M({{"a", N()}}), I(3)})},
                                      {"statements", L({M({{"parameters", L({D("1")})}, {"limit", D("4")}})})},
                                      {"source", M({{"item", M({{"a", D("5")}})}})},
                                      {"parameters", L({D("6"), N()})},
                                      {"limit", D("7")},
                                      {"keys", S("not a list")}})),
            R"({"item":{"a":{"N":"2"}},"items":[{"a":{"NULL":true}},3],"keys":"not a list","limit":7,)"
            R"("parameters":[{"N":"6"},{"NULL":true}],"source":{"item":{"a":{"N":"5"}}},)"
            R"("statements":[{"limit":4,"parameters":[{"N":"1"}]}]})");
}

namespace {

// Wraps from the inside out: depth 2 gives source holding source holding the leaf, and depth 0
// returns the leaf itself.
Value deep_map(int depth, const Value& leaf) {
  Value value = leaf;
  for (int i = 0; i < depth; ++i) value = M({{"source", value}});
  return value;
}

}  // namespace

TEST(FieldRules, DeepValuesAreWalked) {
  // The leaf has one bad integer field and one malformed attribute, so each count of 1 below
  // proves that the walk got through all 128 levels.
  const Value deep = deep_map(128, M({{"limit", S("x")}, {"item", M({{"a", M({{"L", S("x")}})}})}}));
  EXPECT_EQ(validate_integer_fields(*deep.if_map()).size(), 1u);
  std::vector<Diagnostic> out;
  validate_attributes(*deep.if_map(), out);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_FALSE(platform::json::write(schema_json::object(*deep.if_map())).empty());
  // Resolving succeeds although limit is "x", because this step does not apply the integer rule.
  auto resolved = resolve_operation(op(OperationKind::dynamodb_get, *deep.if_map()), {}, {});
  EXPECT_TRUE(resolved.has_value());
}
