/*
 * Compiles small JSON schemas and checks which instances they accept, where each finding is placed
 * and what it carries. Most tests follow one path: schema text goes through the parser and the
 * compiler in one helper, an instance is parsed or built in memory, and the findings are cut down
 * to location triples that are compared as an ordered list. Refused schemas skip that helper and
 * are compiled directly, since there the error message is the result. A compiled validator is
 * constant and holds for many instances, also from several threads at once. The last test leaves
 * schemas aside and calls the number comparison directly.
 */
#include <gtest/gtest.h>

#include <platform/json/parser.hpp>
#include <platform/json_schema/validator.hpp>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "values.hpp"

namespace platform::json_schema {
namespace {

// A parse failure is recorded with EXPECT because ASSERT can't be used in a function that returns
// a value. The caller then goes on with a default value, so a typo in a test's JSON shows up here
// first and may cause further failures after it.
json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// Needs a schema that compiles. If it doesn't, the failure is recorded with the compiler's message
// and the caller gets a validator for the schema true, which accepts any instance, so the test
// runs on without touching an empty result.
Validator compile_ok(std::string_view schema, CompileOptions options = {}) {
  auto v = Validator::compile(parse_json(schema), options);
  EXPECT_TRUE(v.has_value()) << schema << ": " << (v ? "" : v.error().message);
  if (!v) return *Validator::compile(json::Value(true));
  return std::move(*v);
}

using Located = std::tuple<std::string, std::string, std::string>;

// Keeps the order of the findings, so comparing the result with a list also checks the order in
// which they were reported. Details such as expected types or key names are dropped here and have
// to be checked on the findings themselves.
std::vector<Located> located(const std::vector<Finding>& findings) {
  std::vector<Located> out;
  for (const auto& f : findings) out.emplace_back(f.instance_location, f.keyword_location, f.keyword);
  return out;
}

// The keyword location follows the route taken through "$ref" rather than the place under "$defs"
// where the keyword stands. In the reference, "a~1b" names the definition "a/b", and the key "x~y"
// is written "x~0y" in both locations.
TEST(JsonSchemaValidator, FindingsCarryLocationsThroughRefsAndTheirDetails) {
  const auto v = compile_ok(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$defs": {
      "item": {"type": "object", "properties": {"id": true, "name": true, "n": {"type": ["integer", "null"]}},
               "required": ["id", "name"], "additionalProperties": false},
      "a/b": {"minimum": 0}
    },
    "type": "object",
    "properties": {"list": {"type": "array", "items": {"$ref": "#/$defs/item"}},
                   "x~y": {"$ref": "#/$defs/a~1b"}}
  })");
  // The first list item is clean. The second breaks three keywords but gives four findings:
  // "required" reports each absent name separately, while "additionalProperties" gathers its extra
  // keys into one finding.
  const auto findings =
      v.validate(parse_json(R"({"list": [{"id": 1, "name": "a"}, {"n": 1.5, "z/1": 1, "y": 2}], "x~y": -1})"));
  EXPECT_EQ(located(findings),
            (std::vector<Located>{
                {"/list/1/n", "/properties/list/items/$ref/properties/n/type", "type"},
                {"/list/1", "/properties/list/items/$ref/required", "required"},
                {"/list/1", "/properties/list/items/$ref/required", "required"},
                {"/list/1", "/properties/list/items/$ref/additionalProperties", "additionalProperties"},
                {"/x~0y", "/properties/x~0y/$ref/minimum", "minimum"},
            }));
  // Stops the test on a wrong count, because the lines below index into the findings.
  ASSERT_EQ(findings.size(), 5u);
  EXPECT_EQ(findings[0].expected_types, (std::vector<std::string>{"integer", "null"}));
  EXPECT_EQ(findings[1].missing_property, "id");
  EXPECT_EQ(findings[2].missing_property, "name");
  // The keys come in the order of the instance, not sorted, and as plain names: "z/1" isn't
  // escaped as it would be in a location.
  EXPECT_EQ(findings[3].unexpected_keys, (std::vector<std::string>{"z/1", "y"}));
  EXPECT_FALSE(v.is_valid(parse_json(R"({"x~y": -1})")));
  EXPECT_TRUE(v.is_valid(parse_json(R"({"list": [], "x~y": 0})")));
}

// Locations start at the chosen definition, so they carry no "/$defs/item" in front. The instance
// lacks "other", which the root requires, and no finding says so.
TEST(JsonSchemaValidator, OneDefinitionAloneWithLocationsFromIt) {
  const auto v = compile_ok(R"({
    "$defs": {
      "item": {"type": "object", "properties": {"n": {"$ref": "#/$defs/count"}}, "required": ["id"]},
      "count": {"type": "integer", "minimum": 1}
    },
    "$ref": "#/$defs/item",
    "required": ["other"]
  })");
  // The root's own keywords play no part; a reference inside still counts.
  EXPECT_EQ(located(*v.validate_definition("item", parse_json(R"({"id": 1, "n": 0})"))),
            (std::vector<Located>{{"/n", "/properties/n/$ref/minimum", "minimum"}}));
  // 1.5 breaks "type" but meets the minimum of 1, hence a single finding.
  EXPECT_EQ(located(*v.validate_definition("count", parse_json("1.5"))),
            (std::vector<Located>{{"", "/type", "type"}}));
  EXPECT_TRUE(v.validate_definition("count", parse_json("2"))->empty());
  // An unknown definition name gives no value at all, which differs from the empty list of
  // findings that a valid instance gives.
  EXPECT_FALSE(v.validate_definition("missing", parse_json("2")).has_value());
}

// "anyOf", "oneOf" and "not" give one finding at the combinator itself. "allOf" and "then" pass on
// the findings of their subschemas, with the branch in the location: 0.5 meets branch 0 of "all"
// and breaks "maximum" in branch 1, so the path holds "/allOf/1/maximum".
TEST(JsonSchemaValidator, CombinatorsReportOnceOrFlattenTheirChildren) {
  const auto v = compile_ok(R"({
    "properties": {
      "any": {"anyOf": [{"type": "string"}, {"minimum": 5}]},
      "one": {"oneOf": [{"minimum": 0}, {"maximum": 10}]},
      "not": {"not": {"type": "string"}},
      "all": {"allOf": [{"minimum": 0}, {"maximum": 0}]},
      "cond": {"if": {"required": ["k"]}, "then": {"required": ["v"]}},
      "names": {"propertyNames": {"pattern": "^[a-z]+$"}},
      "pat": {"patternProperties": {"^x-": {"type": "string"}}, "additionalProperties": {"type": "integer"}},
      "never": false
    }
  })");
  // 1 fits neither branch of "any", while 5 fits both branches of "one", which also breaks
  // "oneOf". The bad key "Bad" is reported at the object "/names", since a key has no location of
  // its own. "x-a" matches a pattern and so isn't held to "additionalProperties"; "b" is.
  const auto findings = v.validate(parse_json(R"({
    "any": 1, "one": 5, "not": "s", "all": 0.5, "cond": {"k": 1}, "names": {"ok": 1, "Bad": 2},
    "pat": {"x-a": 1, "b": "s"}, "never": null})"));
  EXPECT_EQ(located(findings), (std::vector<Located>{
                                   {"/any", "/properties/any/anyOf", "anyOf"},
                                   {"/one", "/properties/one/oneOf", "oneOf"},
                                   {"/not", "/properties/not/not", "not"},
                                   {"/all", "/properties/all/allOf/1/maximum", "maximum"},
                                   {"/cond", "/properties/cond/then/required", "required"},
                                   {"/names", "/properties/names/propertyNames/pattern", "pattern"},
                                   {"/pat/x-a", "/properties/pat/patternProperties/^x-/type", "type"},
                                   {"/pat/b", "/properties/pat/additionalProperties/type", "type"},
                                   {"/never", "/properties/never", "false"},
                               }));
  // Without "k" the "if" fails and there is no "else", so "cond" passes. -1 fits just the second
  // branch of "one". The false schema of "never" does no harm while that property is absent.
  EXPECT_TRUE(v.validate(parse_json(R"({"cond": {"v": 1}, "one": -1, "any": "s"})")).empty());
}

// Each pair holds a schema and a part of the message its refusal must contain. Definitions are
// checked even when nothing refers to them, as the "unused" case shows. The cycle case goes from a
// to b and back through "allOf" without moving into the instance, so evaluating it would never
// end.
TEST(JsonSchemaValidator, RefusesWhatItDoesNotSupportNamingIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"if": true, "then": true, "else": false})", R"(unsupported keyword "else" at /else)"},
      {R"({"properties": {"a": {"maxLength": 3}}})", R"(unsupported keyword "maxLength" at /properties/a/maxLength)"},
      {R"({"$ref": "#/definitions/a"})", "unsupported \"$ref\""},
      {R"({"$ref": "https://example.com/s"})", "unsupported \"$ref\""},
      {R"({"$ref": "#/$defs/missing"})", "unresolvable \"$ref\""},
      {R"({"items": [true]})", "unsupported array form of \"items\""},
      {R"({"format": "email"})", "unsupported format \"email\""},
      {R"({"$schema": "http://json-schema.org/draft-07/schema#"})", "unsupported \"$schema\""},
      {R"({"$defs": {"a": {"$id": "x"}}})", "unsupported keyword \"$id\" in a subschema"},
      {R"({"$defs": {"unused": {"contains": true}}})", "unsupported keyword \"contains\" at /$defs/unused"},
      {R"({"pattern": "(unclosed"})", "invalid pattern"},
      {R"({"type": "text"})", "unknown type"},
      {R"({"minLength": -1})", "non-negative integer"},
      {R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"allOf": [{"$ref": "#/$defs/a"}]}}})", "cycle"},
      {"[]", "a schema must be an object or a boolean"},
  };
  for (const auto& [schema, message] : cases) {
    auto v = Validator::compile(parse_json(schema));
    // Has to be an ASSERT: the next line reads the error, which exists only if compilation failed.
    ASSERT_FALSE(v.has_value()) << schema;
    EXPECT_NE(v.error().message.find(message), std::string::npos) << schema << " -> " << v.error().message;
  }
  // Without format assertions any format is an annotation; a cycle through
  // the instance is fine.
  EXPECT_TRUE(compile_ok(R"({"format": "email"})", {.format_assertions = false}).is_valid(json::Value("x")));
  // Each turn through "items" goes one array deeper, so the recursion ends with the instance, here
  // after three levels.
  EXPECT_TRUE(compile_ok(R"({"$defs": {"t": {"items": {"$ref": "#/$defs/t"}}}, "$ref": "#/$defs/t"})")
                  .is_valid(parse_json("[[[]]]")));
}

// Many of these cases would come out wrong in double arithmetic: 9223372036854775807 and
// 9223372036854775808 round to the same double, and 1e400 overflows. Being an integer depends on
// the value, not the spelling: 1.5e1 is 15 and passes, 1.05e1 is 10.5 and fails. Equality in
// "enum", "const" and "uniqueItems" works by value too, and ignores the order of object keys but
// not of array items.
TEST(JsonSchemaValidator, NumbersCompareExactlyOnTheirText) {
  struct Case {
    std::string_view schema;
    std::string_view instance;
    bool valid;
  };
  const Case cases[] = {
      {R"({"maximum": 9223372036854775807})", "9223372036854775807", true},
      {R"({"maximum": 9223372036854775807})", "9223372036854775808", false},
      {R"({"maximum": 9223372036854775807})", "9223372036854775807.0000000000001", false},
      {R"({"maximum": 9223372036854775807})", "9.223372036854775807e18", true},
      {R"({"minimum": -9223372036854775808})", "-9223372036854775808", true},
      {R"({"minimum": -9223372036854775808})", "-9223372036854775809", false},
      {R"({"minimum": -9223372036854775808})", "-1e400", false},
      {R"({"minimum": 0.1})", "0.09999999999999999999", false},
      {R"({"minimum": 0})", "-0", true},
      {R"({"maximum": 1e-400})", "0", true},
      {R"({"type": "integer"})", "1.0", true},
      {R"({"type": "integer"})", "1e2", true},
      {R"({"type": "integer"})", "1.5e1", true},
      {R"({"type": "integer"})", "1.05e1", false},
      {R"({"type": "integer"})", "1e-2", false},
      {R"({"type": "integer"})", "-0.0", true},
      {R"({"type": "integer"})", "1e400", true},
      {R"({"type": "integer"})", "\"1\"", false},
      {R"({"enum": [1, "a"]})", "1.0", true},
      {R"({"enum": [1, "a"]})", "10e-1", true},
      {R"({"enum": [1, "a"]})", "\"1\"", false},
      {R"({"const": {"a": 1, "b": [2]}})", R"({"b": [2.0], "a": 1})", true},
      {R"({"const": {"a": 1, "b": [2]}})", R"({"b": [2], "a": 1, "c": null})", false},
      {R"({"const": [1, 2]})", "[2, 1]", false},
      {R"({"uniqueItems": true})", "[1, 1.0]", false},
      {R"({"uniqueItems": true})", R"([{"a": 1, "b": 2}, {"b": 2, "a": 1}])", false},
      {R"({"uniqueItems": true})", R"(["1", 1, true, null, [1], {"1": 1}])", true},
      {R"({"minItems": 1.0})", "[]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compile_ok(c.schema).is_valid(parse_json(c.instance)), c.valid) << c.schema << " " << c.instance;
  }
}

// Comparing each pair of 10000 items would take about 50 million comparisons, so a change to the
// duplicate check that falls back to this shows up as a slow test.
TEST(JsonSchemaValidator, UniqueItemsOverTenThousandItems) {
  const auto v = compile_ok(R"({"uniqueItems": true})");
  json::Array items;
  for (int i = 0; i < 10000; ++i) items.push_back(json::Object{{"k", i}, {"s", fmt::format("v{}", i)}});
  // Copies the array, because it is extended below to make the second instance.
  json::Value distinct(items);
  EXPECT_TRUE(v.is_valid(distinct));
  // Equals item 42 by value, though its keys are swapped and its number is written 42.0. A check
  // on the written text would miss it.
  items.push_back(json::Object{{"s", "v42"}, {"k", *json::Value::number("42.0")}});
  const auto findings = v.validate(json::Value(std::move(items)));
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].keyword, "uniqueItems");
}

// The single astral character tells the ways of counting apart: it is four UTF-8 bytes and two
// UTF-16 units, yet one code point, so it must fall short of 2. A number isn't a string and
// passes.
TEST(JsonSchemaValidator, MinLengthCountsCodePoints) {
  const auto v = compile_ok(R"({"minLength": 2})");
  EXPECT_TRUE(v.is_valid(json::Value("\xF0\x9F\x98\x80\xF0\x9F\x98\x80")));  // two astral characters
  EXPECT_FALSE(v.is_valid(json::Value("\xF0\x9F\x98\x80")));                 // one, four UTF-8 bytes
  EXPECT_FALSE(v.is_valid(json::Value("\xC3\xA9")));                         // one, two bytes
  EXPECT_TRUE(v.is_valid(json::Value(5)));
}

// Nests `depth` arrays with `leaf` at the bottom.
json::Value nested(int depth, json::Value leaf) {
  json::Value v = std::move(leaf);
  // Wraps from the inside out, one array of one item per pass, so the leaf ends up at "/0"
  // repeated depth times. With depth 0 the leaf comes back unwrapped.
  for (int i = 0; i < depth; ++i) v = json::Value(json::Array{std::move(v)});
  return v;
}

// The two definitions recurse in different ways. "tree" goes through "anyOf" at each level,
// "strict" directly through "items", and "allOf" runs both over the same instance.
TEST(JsonSchemaValidator, StandsTheDeepestNestingAndBeyond) {
  const auto v = compile_ok(R"({
    "$defs": {"tree": {"anyOf": [{"type": "integer"}, {"type": "array", "items": {"$ref": "#/$defs/tree"}}]},
              "strict": {"type": ["array", "integer"], "items": {"$ref": "#/$defs/strict"}}},
    "allOf": [{"$ref": "#/$defs/tree"}, {"$ref": "#/$defs/strict"}]
  })");
  // 127 levels as the reader gives them at most, and 128 built in memory.
  std::string text(127, '[');
  text += "1";
  text += std::string(127, ']');
  EXPECT_TRUE(v.is_valid(parse_json(text)));
  EXPECT_TRUE(v.is_valid(nested(128, json::Value(1))));
  // The string at the bottom fails in both. In "tree" the failure climbs through each "anyOf" and
  // is reported once, at the outermost one, so its location is empty. "strict" reports the leaf
  // itself, 128 steps down.
  const auto findings = v.validate(nested(128, json::Value("x")));
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].keyword, "anyOf");
  EXPECT_EQ(findings[0].instance_location, "");
  EXPECT_EQ(findings[1].keyword, "type");
  std::string deepest;
  for (int i = 0; i < 128; ++i) deepest += "/0";
  EXPECT_EQ(findings[1].instance_location, deepest);

  // A schema as deep as the reader allows: 126 nested "items", then a type.
  std::string schema;
  // The 126 opened objects and the innermost type object make 127 levels. The closing braces
  // number 126 because the innermost object brings its own.
  for (int i = 0; i < 126; ++i) schema += R"({"items":)";
  schema += R"({"type":"integer"})" + std::string(126, '}');
  const auto deep = compile_ok(schema);
  const auto deep_findings = deep.validate(nested(126, json::Value("x")));
  ASSERT_EQ(deep_findings.size(), 1u);
  std::string items_path;
  for (int i = 0; i < 126; ++i) items_path += "/items";
  EXPECT_EQ(deep_findings[0].keyword_location, items_path + "/type");
  EXPECT_TRUE(deep.is_valid(nested(126, json::Value(7))));
}

// A 60th second passes only where it falls at 23:59 UTC: 15:59:60 at -08:00 is that moment,
// 23:58:60Z isn't. February 29 follows the Gregorian rule, so 2000 has one and 1900 doesn't. An
// offset needs hours, a colon and minutes.
TEST(JsonSchemaValidator, DateTimeIsRfc3339) {
  const std::pair<std::string_view, bool> cases[] = {
      {"1963-06-19T08:30:06.283185Z", true},  {"1963-06-19t08:30:06z", true},
      {"1937-01-01T12:00:27.87+00:20", true}, {"2024-02-29T00:00:00Z", true},
      {"2023-02-29T00:00:00Z", false},        {"1900-02-29T00:00:00Z", false},
      {"2000-02-29T00:00:00Z", true},         {"0000-01-01T00:00:00Z", false},
      {"1998-12-31T23:59:60Z", true},         {"1998-12-31T15:59:60.123-08:00", true},
      {"1998-12-31T23:58:60Z", false},        {"1990-12-31T24:00:00Z", false},
      {"1990-12-31T15:59:59-24:00", false},   {"1985-04-12T23:20:50+01", false},
      {"1985-04-12T23:20:50+0100", false},    {"1985-04-12 23:20:50Z", false},
      {"1985-04-12T23:20:50.Z", false},       {"1985-04-12T23:20:50Z\n", false},
      {"1985-04-12T23:20:50", false},         {"+1985-04-12T23:20:50Z", false},
  };
  const auto on = compile_ok(R"({"format": "date-time"})");
  // With assertions off the same texts must all pass, the malformed ones included.
  const auto off = compile_ok(R"({"format": "date-time"})", {.format_assertions = false});
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(on.is_valid(json::Value(text)), valid) << text;
    EXPECT_TRUE(off.is_valid(json::Value(text))) << text;
  }
  EXPECT_TRUE(on.is_valid(json::Value(12)));
}

TEST(JsonSchemaValidator, OneValidatorServesManyThreads) {
  // The raw string needs its own delimiter because the pattern ends in a parenthesis followed by a
  // quote, which would close a plain raw string early.
  const auto v = compile_ok(R"json({"type": "object", "patternProperties": {"^x-": {"type": "string"}},
                               "additionalProperties": {"type": "string", "pattern": "^[a-z]+(?![\\s\\S])"}})json");
  const auto instance = parse_json(R"({"x-a": "s", "b": "abc", "c": "ab1", "x-d": 1})");
  const auto expected = located(v.validate(instance));
  // The two findings are "c", whose digit breaks the pattern, and "x-d", which isn't a string.
  // Comparing against a non-empty list lets the threads notice lost or mixed-up findings.
  ASSERT_EQ(expected.size(), 2u);
  std::vector<std::thread> threads;
  // One slot per thread, all made before the first thread starts. Each thread writes just its own
  // slot, so no lock is needed and the vector never moves under them.
  std::vector<int> mismatches(4, 0);
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    // The index is captured by value, since the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if (located(v.validate(instance)) != expected) ++mismatches[t];
      }
    });
  }
  // The counts may be read only after all threads have been joined.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// The comparison must give exactly -1, 0 or 1, as the result is checked for equality and not just
// for its sign.
TEST(JsonSchemaValidator, CanonicalNumbersOrder) {
  using detail::canonical_number;
  using detail::compare_canonical_numbers;
  // Exponents and digits have to be weighed together: 1.3e1 is 13 and beats 12, while 1234e-1 is
  // 123.4 and beats 123. For negative numbers the larger magnitude is the smaller value, so -1e400
  // comes before -1e399.
  const std::tuple<std::string_view, std::string_view, int> cases[] = {
      {"1", "1.0", 0},     {"-0", "0", 0},           {"0.5", "1", -1},   {"-2", "-1", -1},       {"1e2", "99.99", 1},
      {"12", "1.3e1", -1}, {"-1e400", "-1e399", -1}, {"1e-400", "0", 1}, {"123", "1234e-1", -1}, {"100", "1e2", 0},
  };
  for (const auto& [a, b, want] : cases) {
    EXPECT_EQ(compare_canonical_numbers(canonical_number(a), canonical_number(b)), want) << a << " " << b;
    // Swapping the operands must flip the sign, which catches an order that treats its two sides
    // differently.
    EXPECT_EQ(compare_canonical_numbers(canonical_number(b), canonical_number(a)), -want) << a << " " << b;
  }
}

}  // namespace
}  // namespace platform::json_schema
