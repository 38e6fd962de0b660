/*
 * Checks the reader that turns tagged JSON such as {"type": "integer", "value": "5"} into a Value,
 * along two paths: straight from text, and from an already parsed tree. Tables of cases run
 * through both paths and compare either the value or the exact error message. One table holds
 * inputs where the paths must agree, another those where they must differ because parsing has
 * already lost or settled something. The remaining tests cover error positions, nesting depth,
 * maps and lists of values, and use through the generic JSON reader.
 */
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <variant>

#include <platform/json/parser.hpp>

#include "corvabel/core/wexl/value/tagged_json_reader.hpp"
#include "test_values.hpp"

namespace json = platform::json;
using namespace corvabel::core::wexl::value;
using namespace corvabel::core::wexl::value::test;

namespace {

// Unknown-variant messages list the types in this order, so a new or moved type changes the text
// here too.
const std::string all_types =
    "one of `integer`, `float`, `decimal`, `string`, `bool`, `null`, `binary`, `list`, `map`, `nativeMap`, "
    "`stringSet`, `numberSet`, `binarySet`";

// The value read, or the failure message (without position).
using Outcome = std::variant<Value, std::string>;

Outcome from_text(const std::string& text) {
  auto read = read_tagged_json_text(text);
  if (read) {
    return *read;
  }
  // The position is left out because a tree has none to give; with it, the two paths could not be
  // compared.
  return read.error().message;
}

Outcome from_tree(const std::string& text) {
  auto tree = json::parse(text);
  // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(tree.has_value()) << text;
  auto read = read_tagged_json(*tree);
  if (read) {
    return *read;
  }
  return read.error().message;
}

// The prefix keeps a value and an error apart even if their texts were equal. Comparing strings
// also makes a failed case readable in the test output.
std::string show(const Outcome& outcome) {
  if (const Value* value = std::get_if<Value>(&outcome)) {
    return "value " + to_tagged_json_text(*value);
  }
  return "error " + std::get<std::string>(outcome);
}

}  // namespace

// Trees and texts give the same answer for all of these.
TEST(TaggedJsonReader, ReadsAndRefusesAlikeFromTreesAndTexts) {
  // Member order is free and unknown members are skipped. A pair such as ["integer", "5"] is the
  // same as the object form, but only the object form may leave out null's value. Integers are
  // strings and floats are numbers. Digits are read from the left, so "99999999999999999999x"
  // overflows before the x is met, while "5 " fails on its space. The float 1e-400 becomes 0, but
  // 1e400 is refused. Sets keep the order and repeats of their members, and number set members are
  // not checked to be numbers.
  const std::pair<std::string, Outcome> cases[] = {
      {R"({"type": "null"})", N()},
      {R"({"type": "null", "value": null})", N()},
      {R"({"type": "null", "value": 0})", "invalid type: integer, expected unit variant Value::Null"},
      {R"({"value": "5", "type": "integer"})", I(5)},
      {R"({"type": "integer", "value": "5"})", I(5)},
      {R"({"value": 1.5, "type": "float"})", F(1.5)},
      {R"({"note": 1, "type": "bool", "value": true, "extra": [1, 2]})", B(true)},
      {R"({"type": "integer", "value": 5})", "invalid type: integer, expected a string"},
      {R"({"type": "Integer", "value": "5"})", "unknown variant `Integer`, expected " + all_types},
      {R"({"type": "nope"})", "unknown variant `nope`, expected " + all_types},
      {R"({"type": "integer"})", "missing field `value`"},
      {R"({"value": "5"})", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"type": "integer", "value": "+5"})", I(5)},
      {R"({"type": "integer", "value": "007"})", I(7)},
      {R"({"type": "integer", "value": "-0"})", I(0)},
      {R"({"type": "integer", "value": "9223372036854775807"})", I(std::numeric_limits<std::int64_t>::max())},
      {R"({"type": "integer", "value": "-9223372036854775808"})", I(std::numeric_limits<std::int64_t>::min())},
      {R"({"type": "integer", "value": "9223372036854775808"})", "number too large to fit in target type"},
      {R"({"type": "integer", "value": "-9223372036854775809"})", "number too small to fit in target type"},
      {R"({"type": "integer", "value": "99999999999999999999x"})", "number too large to fit in target type"},
      {R"({"type": "integer", "value": ""})", "cannot parse integer from empty string"},
      {R"({"type": "integer", "value": "-"})", "invalid digit found in string"},
      {R"({"type": "integer", "value": " 5"})", "invalid digit found in string"},
      {R"({"type": "integer", "value": "5 "})", "invalid digit found in string"},
      {R"({"type": "integer", "value": "1.0"})", "invalid digit found in string"},
      {R"({"type": "integer", "value": "1e3"})", "invalid digit found in string"},
      {R"({"type": "integer", "value": "1_000"})", "invalid digit found in string"},
      {R"({"type": "integer", "value": "+-1"})", "invalid digit found in string"},
      {R"({"type": "float", "value": 5})", F(5.0)},
      {R"({"type": "float", "value": -2.5e-3})", F(-0.0025)},
      {R"({"type": "float", "value": 1e-400})", F(0.0)},
      {R"({"type": "float", "value": 1e400})", "invalid value: floating point, expected f64"},
      {R"({"type": "float", "value": "5"})", "invalid type: string, expected f64"},
      {R"({"type": "float", "value": null})", "invalid type: null, expected f64"},
      {R"({"type": "decimal", "value": "abc"})", D("abc")},
      {R"({"type": "decimal", "value": 1.5})", "invalid type: floating point, expected a string"},
      {R"({"type": "string", "value": ""})", S("")},
      {R"({"type": "bool", "value": "true"})", "invalid type: string, expected a boolean"},
      {R"({"type": "binary", "value": []})", Bin({})},
      {R"({"type": "binary", "value": [0, 255]})", Bin({0, 255})},
      {R"({"type": "binary", "value": [256]})", "invalid value: integer `256`, expected u8"},
      {R"({"type": "binary", "value": [-1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"type": "binary", "value": [1.5]})", "invalid type: floating point, expected u8"},
      {R"({"type": "binary", "value": "AQI="})", "invalid type: string, expected a sequence"},
      {R"({"type": "list", "value": [{"type": "integer", "value": "1"}, ["null", null]]})", L({I(1), N()})},
      {R"({"type": "list", "value": [{"type": "integer", "value": 1}]})", "invalid type: integer, expected a string"},
      {R"({"type": "map", "value": {"b": {"type": "null"}, "a": ["bool", false]}})", M({{"a", B(false)}, {"b", N()}})},
      {R"({"type": "map", "value": {"a": true}})",
       "invalid type: boolean `true`, expected adjacently tagged enum Value"},
      {R"({"type": "nativeMap", "value": []})", "invalid type: sequence, expected a map"},
      {R"({"type": "nativeMap", "value": {"k": {"type": "string", "value": "v"}}})", NM({{"k", S("v")}})},
      {R"({"type": "numberSet", "value": [1]})", "invalid type: integer, expected a string"},
      {R"({"type": "numberSet", "value": ["x", "1.50"]})", NS({"x", "1.50"})},
      {R"({"type": "stringSet", "value": ["a", "a"]})", SS({"a", "a"})},
      {R"({"type": "stringSet", "value": []})", SS({})},
      {R"({"type": "binarySet", "value": [[1], []]})", BS({{1}, {}})},
      {R"({"type": "binarySet", "value": [1]})", "invalid type: integer, expected a sequence"},
      {R"(["integer", "5"])", I(5)},
      {R"(["null", null])", N()},
      {R"(["null"])", "invalid length 1, expected adjacently tagged enum Value"},
      {R"([])", "invalid length 0, expected adjacently tagged enum Value"},
      {R"([0, "5"])", "invalid type: integer, expected variant identifier"},
      {R"([{"integer": null}, "5"])", "invalid type: map, expected variant identifier"},
      {R"(["Integer", "5"])", "unknown variant `Integer`, expected " + all_types},
      {R"({"type": {"integer": null}, "value": "5"})", I(5)},
      {R"({"type": {"integer": 1}, "value": "5"})", "invalid type: integer, expected unit"},
      {R"({"type": {"nope": null}, "value": "5"})", "unknown variant `nope`, expected " + all_types},
      {R"("5")", "invalid type: string, expected adjacently tagged enum Value"},
      {R"(null)", "invalid type: null, expected adjacently tagged enum Value"},
  };
  // One expected outcome serves both paths; the prefix in the failure output tells which of them
  // broke.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(show(from_text(text)), show(expected)) << "text: " << text;
    EXPECT_EQ(show(from_tree(text)), show(expected)) << "tree: " << text;
  }
}

// Where a parsed tree cannot see what its text held, the answers differ.
TEST(TaggedJsonReader, TreesAndTextsDifferWhereATreeCannotSeeTheText) {
  // Both outcomes are spelled out, as here neither path is the reference for the other.
  struct Case {
    std::string text;
    Outcome from_text;
    Outcome from_tree;
  };
  // The text reader stops at the first thing it cannot accept, so a repeated member or a third
  // array element is an error at that spot. The tree reader sees the finished structure: it can
  // report the length 3, and of repeated members it takes the last. With "integer", "1" and then
  // "float", it therefore reads "1" as a float and complains about the string.
  const Case cases[] = {
      {R"(["integer", "5", 0])", "trailing characters", "invalid length 3, expected fewer elements in array"},
      {R"({"type": {}, "value": "5"})", "expected value", "invalid value: map, expected map with a single key"},
      {R"({"type": 3, "value": "5"})", "expected value", "invalid type: integer, expected string or map"},
      {R"({"type": "integer", "value": "1", "type": "float"})", "duplicate field `type`",
       "invalid type: string, expected f64"},
      {R"({"value": "1", "value": "2", "type": "integer"})", "duplicate field `value`", I(2)},
      {R"({"type": "integer", "value": "1", "value": 2})", "duplicate field `value`",
       "invalid type: integer, expected a string"},
      // Content is judged when met: a bad content wins over a later duplicate.
      {R"({"type": "integer", "value": 5, "value": "6"})", "invalid type: integer, expected a string", I(6)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(from_text(c.text)), show(c.from_text)) << c.text;
    EXPECT_EQ(show(from_tree(c.text)), show(c.from_tree)) << c.text;
  }
}

TEST(TaggedJsonReader, TextErrorsCarryTheirPosition) {
  // Lines and columns count from 1 and point at the offending token: after the line break come a
  // space, the eight characters of "value" in quotes, a colon and a space, so the 5 is in column
  // 11.
  auto bad_content = read_tagged_json_text("{\"type\": \"integer\",\n \"value\": 5}");
  ASSERT_FALSE(bad_content.has_value());
  EXPECT_EQ(bad_content.error().to_string(), "invalid type: integer, expected a string at line 2 column 11");

  // After a complete value only whitespace may follow; the last check of this test shows that
  // whitespace on both sides is accepted.
  auto trailing = read_tagged_json_text(R"({"type": "null"} x)");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().message, "trailing characters");

  // The value itself is complete, but the closing brace is missing, so this is a syntax error and
  // not a wrong content.
  auto syntax = read_tagged_json_text(R"({"type": "null")");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().message, "EOF while parsing an object");

  std::string deep = R"({"type":"null"})";
  // Each turn wraps the text in an object and an array. With the innermost object, 70 turns nest
  // 141 levels deep, which must end in an error and not in exhausted stack.
  for (int i = 0; i < 70; ++i) {
    deep = R"({"type":"list","value":[)" + deep + "]}";
  }
  auto too_deep = read_tagged_json_text(deep);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
  EXPECT_TRUE(read_tagged_json_text(" \t\r\n" + std::string(R"({"type":"null"})") + "\n").has_value());
}

TEST(TaggedJsonReader, MapsAndListsOfValues) {
  // The repeated "b" takes its last value, 2, and the order of members in the text does not matter
  // to the comparison.
  auto tree = json::parse(R"({"b": ["integer", "1"], "a": ["bool", true], "b": ["integer", "2"]})");
  ASSERT_TRUE(tree.has_value());
  auto map = read_value_map(*tree);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(*map, (Map{{"a", B(true)}, {"b", I(2)}}));

  // The earlier of two repeated members must still be a valid value.
  auto earlier_bad = json::parse(R"({"a": 1, "a": ["integer", "2"]})");
  // The parsed tree keeps both members named "a", and the map reader reads each of them. The plain
  // 1 is no tagged value, so the whole map fails although the later member would replace it.
  EXPECT_FALSE(read_value_map(*earlier_bad).has_value());

  auto not_map = json::parse("[]");
  EXPECT_EQ(read_value_map(*not_map).error().message, "invalid type: sequence, expected a map");
  // The elements of one list may mix the pair form and the object form.
  auto list = read_value_list(*json::parse(R"([["null", null], {"type": "string", "value": "x"}])"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (List{N(), S("x")}));
}

TEST(TaggedJsonReader, ServesAsAJsonReaderField) {
  // The generic reader must find the tagged format for Value by its type alone. The decimal keeps
  // its text, so "1.50" does not become "1.5".
  auto read = json::read<Value>(*json::parse(R"({"type": "decimal", "value": "1.50"})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, D("1.50"));
  // Integers are written as text as well, the counterpart of the strings read above.
  EXPECT_EQ(integer_text::serialize(-12), "-12");
}
