/*
 * Checks how values convert to and from tagged JSON, plain JSON and TOML, how they are read as
 * exact 64-bit integers, and that copies are independent. Most tests hold a table of inputs with
 * expected results and run the rows through one converter, comparing exact text, a rebuilt value
 * or a Diagnostic. TOML input is parsed from source text by toml_value, and TOML output is
 * flattened by toml_shape so that it can be compared as a string. The strict converters must
 * report non-finite floats and malformed decimals as errors, while the lossy JSON route must turn
 * them into null.
 */
#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <string>

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>
#include <platform/toml/parser.hpp>

#include "corvabel/core/wexl/value/tagged_json_reader.hpp"
#include "corvabel/core/wexl/value/value.hpp"
#include "test_values.hpp"

namespace json = platform::json;
namespace toml = platform::toml;
using namespace corvabel::core::wexl;
using namespace corvabel::core::wexl::value;
using namespace corvabel::core::wexl::value::test;

namespace {

// NaN is unequal to itself, so rows that use it compare the produced text, the diagnostic or the
// integer result, not the float.
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// A TOML document cannot be a bare value, so the source becomes the right side of a key and is
// looked up again. The result is returned by value because the parsed root dies with this call.
toml::Value toml_value(const std::string& source) {
  auto root = toml::parse("v = " + source);
  EXPECT_TRUE(root.has_value()) << source;
  return *root->find("v")->as_value();
}

// Declared ahead because the two renderers call each other: a table renders its values, and a
// value may be an inline table.
std::string toml_shape(const toml::Value& value);

std::string toml_table_shape(const toml::Table& table) {
  std::string out = "{";
  for (const toml::Entry& entry : table.entries()) {
    // The size is above 1 once an entry follows the opening brace, so the separator goes between
    // entries and not before the first. Entries keep the order of the table, which lets the
    // expected strings check key order too.
    out += (out.size() > 1 ? ", " : "") + entry.key + " = " + toml_shape(*entry.item.as_value());
  }
  return out + "}";
}

// A small rendering of a TOML value, enough to compare results by eye.
std::string toml_shape(const toml::Value& value) {
  switch (value.kind()) {
    case toml::ValueKind::string:
      return "\"" + *value.as_string() + "\"";
    case toml::ValueKind::integer:
      return std::to_string(*value.as_integer());
    case toml::ValueKind::floating:
      // The prefix keeps a float apart from an integer of equal value. std::to_string gives six
      // decimals, so 0.5 reads "float 0.500000".
      return "float " + std::to_string(*value.as_float());
    case toml::ValueKind::boolean:
      return *value.as_bool() ? "true" : "false";
    case toml::ValueKind::date_time:
      return value.as_date_time()->to_string();
    case toml::ValueKind::array: {
      std::string out = "[";
      for (const toml::Value& element : value.as_array()->elements()) {
        out += (out.size() > 1 ? ", " : "") + toml_shape(element);
      }
      return out + "]";
    }
    case toml::ValueKind::inline_table:
      return toml_table_shape(*value.as_table());
  }
  return "?";
}

}  // namespace

TEST(Value, TaggedJsonForm) {
  // Integers are quoted and floats are not, and NaN becomes null under its float tag. Map keys
  // come out in byte order, so b, a, B is written as B, a, b, while a string set keeps the order
  // it was given.
  const std::pair<Value, std::string> cases[] = {
      {I(9223372036854775807), R"({"type":"integer","value":"9223372036854775807"})"},
      {I(-42), R"({"type":"integer","value":"-42"})"},
      {F(1.5), R"({"type":"float","value":1.5})"},
      {F(not_a_number), R"({"type":"float","value":null})"},
      {D("2.50"), R"({"type":"decimal","value":"2.50"})"},
      {S("a\"\n\x01é"), "{\"type\":\"string\",\"value\":\"a\\\"\\n\\u0001é\"}"},
      {B(false), R"({"type":"bool","value":false})"},
      {N(), R"({"type":"null"})"},
      {Bin({}), R"({"type":"binary","value":[]})"},
      {Bin({0, 255, 7}), R"({"type":"binary","value":[0,255,7]})"},
      {L({I(1), N()}), R"({"type":"list","value":[{"type":"integer","value":"1"},{"type":"null"}]})"},
      {M({{"b", I(1)}, {"a", I(2)}, {"B", I(3)}}),
       R"({"type":"map","value":{"B":{"type":"integer","value":"3"},"a":{"type":"integer","value":"2"},"b":{"type":"integer","value":"1"}}})"},
      {NM({{"k", S("v")}}), R"({"type":"nativeMap","value":{"k":{"type":"string","value":"v"}}})"},
      {SS({"b", "a"}), R"({"type":"stringSet","value":["b","a"]})"},
      {NS({"1", "2.50"}), R"({"type":"numberSet","value":["1","2.50"]})"},
      {BS({{1}, {}}), R"({"type":"binarySet","value":[[1],[]]})"},
  };
  for (const auto& [value, text] : cases) {
    // Two routes must give the same bytes: writing the text directly, and building a JSON tree for
    // the general writer.
    EXPECT_EQ(to_tagged_json_text(value), text);
    EXPECT_EQ(json::write(to_tagged_json(value)), text);
  }
}

TEST(Value, TaggedJsonReadsBackTheSameValue) {
  // Covers the edges a reader could lose: the smallest 64-bit integer, a decimal with leading
  // zeros and an exponent, a signed set member and an empty string. The float is finite because
  // the tagged form writes NaN as null.
  const Value value = M({{"list", L({I(std::numeric_limits<std::int64_t>::min()), F(-0.1), D("007.50e-3")})},
                         {"native", NM({{"x", Bin({1, 2})}})},
                         {"sets", L({SS({"a"}), NS({"+1"}), BS({{0xff}})})},
                         {"flags", L({B(true), N(), S("")})}});
  auto read = read_tagged_json_text(to_tagged_json_text(value));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, value);
}

TEST(Value, FromToml) {
  // Dates and times become strings in normal form: the fraction .500 shortens to .5, and the space
  // between date and time becomes a T. The dotted key a.c builds a nested map.
  const std::pair<std::string, Value> cases[] = {
      {"\"text\"", S("text")},
      {"-7", I(-7)},
      {"1.5", F(1.5)},
      {"true", B(true)},
      {"1979-05-27", S("1979-05-27")},
      {"07:32:00.500", S("07:32:00.5")},
      {"1979-05-27 07:32:00+01:30", S("1979-05-27T07:32:00+01:30")},
      {"[1, \"a\", [false]]", L({I(1), S("a"), L({B(false)})})},
      // A wrapper-shaped table stays an ordinary map holding a string.
      {"{ N = \"1\" }", M({{"N", S("1")}})},
      {"{ b = 1, a.c = 2 }", M({{"a", M({{"c", I(2)}})}, {"b", I(1)}})},
  };
  for (const auto& [source, expected] : cases) {
    auto converted = from_toml(toml_value(source));
    ASSERT_TRUE(converted.has_value()) << source;
    EXPECT_EQ(*converted, expected) << source;
  }
  // The last source hides the infinity in a table inside an array, so the check must reach nested
  // values and fail the whole conversion.
  for (const std::string source : {"nan", "-inf", "[1, { a = [inf] }]"}) {
    auto converted = from_toml(toml_value(source));
    ASSERT_FALSE(converted.has_value()) << source;
    EXPECT_EQ(converted.error(), Diagnostic(codes::type_mismatch, "Numbers must be finite")) << source;
  }
}

TEST(Value, FromTomlTableWithSectionsAndArraysOfTables) {
  // The second [[ops]] header has no keys below it and must still add an element, an empty map.
  auto root = toml::parse("a = 1\n[t]\nb = 2\n[[ops]]\nn = 'x'\n[[ops]]\n");
  ASSERT_TRUE(root.has_value());
  auto converted = from_toml(*root);
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(*converted, M({{"a", I(1)}, {"ops", L({M({{"n", S("x")}}), M({})})}, {"t", M({{"b", I(2)}})}}));
}

TEST(Value, ToToml) {
  // Kinds without a TOML counterpart become a table with one marker key. Binary is base64: the
  // bytes 1, 2, 3 split into the six-bit groups 0, 16, 8, 3, which spell AQID. from_toml does not
  // undo this, since it reads { N = "1" } as a plain map.
  const std::pair<Value, std::string> cases[] = {
      {I(5), "5"},
      {F(0.5), "float 0.500000"},
      {D("1.50"), "{N = \"1.50\"}"},
      {S("s"), "\"s\""},
      {B(true), "true"},
      {N(), "{NULL = true}"},
      {Bin({}), "{B = \"\"}"},
      {Bin({1, 2, 3}), "{B = \"AQID\"}"},
      {L({I(1), N()}), "[1, {NULL = true}]"},
      {M({{"b", I(1)}, {"a", D("2")}}), "{a = {N = \"2\"}, b = 1}"},
      {NM({{"k", I(1)}}), "{M = {k = 1}}"},
      {SS({"x", "y"}), "{SS = [\"x\", \"y\"]}"},
      {NS({"+1", "007.50"}), "{NS = [\"+1\", \"007.50\"]}"},
      {BS({{0xff}, {}}), "{BS = [\"/w==\", \"\"]}"},
  };
  for (const auto& [value, expected] : cases) {
    auto converted = to_toml(value);
    ASSERT_TRUE(converted.has_value()) << to_tagged_json_text(value);
    EXPECT_EQ(toml_shape(*converted), expected);
  }
  // Each error must surface from any depth, here from a list, a number set and a native map inside
  // a map. Empty text is not a valid decimal either.
  const std::pair<Value, Diagnostic> failures[] = {
      {F(infinity), Diagnostic(codes::type_mismatch, "Numbers must be finite")},
      {L({F(not_a_number)}), Diagnostic(codes::type_mismatch, "Numbers must be finite")},
      {D("abc"), Diagnostic(codes::typed_value, "Invalid decimal number")},
      {NS({"1", "x"}), Diagnostic(codes::typed_value, "Invalid decimal number")},
      {M({{"deep", NM({{"d", D("")}})}}), Diagnostic(codes::typed_value, "Invalid decimal number")},
  };
  for (const auto& [value, diagnostic] : failures) {
    auto converted = to_toml(value);
    ASSERT_FALSE(converted.has_value()) << to_tagged_json_text(value);
    EXPECT_EQ(converted.error(), diagnostic);
  }
}

TEST(Value, FromPlainJson) {
  // The kind depends on range and spelling. Integers up to 2^63 - 1 stay integers, those from
  // there to 2^64 - 1 become decimals with their digits kept, and 2^64 or anything below -2^63
  // becomes a float. A fraction or exponent makes a float, unless it overflows a double, as 1e400
  // does, and then the text is kept as a decimal. 1000e-327 is 1e-324, less than half the smallest
  // double, so it rounds to zero. For a repeated key the last value wins.
  const std::pair<std::string, Value> cases[] = {
      {"9223372036854775807", I(9223372036854775807)},
      {"-9223372036854775808", I(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", D("9223372036854775808")},
      {"18446744073709551615", D("18446744073709551615")},
      {"18446744073709551616", F(18446744073709551616.0)},
      {"-9223372036854775809", F(-9223372036854775809.0)},
      {"1.0", F(1.0)},
      {"1e2", F(100.0)},
      {"-0", I(0)},
      {"1e400", D("1e400")},
      {"-1.5e309", D("-1.5e309")},
      // Below the smallest double: the nearest double, a zero of its sign.
      {"1e-400", F(0.0)},
      {"-0.00012e-330", F(-0.0)},
      {"1000e-327", F(0.0)},
      {"1e-99999999999999999999999", F(0.0)},
      {"null", N()},
      {"[true, \"x\", {}]", L({B(true), S("x"), M({})})},
      {R"({"b": 1, "a": 2, "b": 3})", M({{"a", I(2)}, {"b", I(3)}})},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(from_json(*parsed), expected) << text;
  }
}

TEST(Value, WritePlainJson) {
  // Decimals keep their digits but are respelled where JSON grammar demands it: a plus sign and
  // leading zeros go, and -.5 gains a zero, while trailing zeros and the exponent stay. Floats are
  // written without an exponent, even 1e21.
  const std::pair<Value, std::string> cases[] = {
      {M({{"b", I(2)}, {"a", D("1.50")}}), R"({"a":1.50,"b":2})"},
      {L({F(1.0), N()}), "[1,null]"},
      {NS({"+1", "007.50"}), "[1,7.50]"},
      {Bin({}), R"("")"},
      {Bin({1, 2, 3}), R"("AQID")"},
      {F(1e21), "1000000000000000000000"},
      {F(0.5), "0.5"},
      {F(-0.0), "-0"},
      {F(1.5e-7), "0.00000015"},
      {D("-.5e-03"), "-0.5e-03"},
      {S("q\"\\"), R"("q\"\\")"},
      {NM({{"k", SS({"a"})}}), R"({"k":["a"]})"},
      {BS({{0xff}}), R"(["/w=="])"},
      {B(false), "false"},
  };
  for (const auto& [value, text] : cases) {
    auto written = to_json_text(value);
    ASSERT_TRUE(written.has_value()) << to_tagged_json_text(value);
    EXPECT_EQ(*written, text);
  }
  // "1e" has an exponent without digits and "0x10" is not decimal notation, so neither could be
  // written as a JSON number.
  const std::pair<Value, Diagnostic> failures[] = {
      {F(not_a_number), Diagnostic(codes::type_mismatch, "Numbers must be finite")},
      {L({I(1), F(-infinity)}), Diagnostic(codes::type_mismatch, "Numbers must be finite")},
      {D("1e"), Diagnostic(codes::typed_value, "Invalid decimal number")},
      {NS({"1", "0x10"}), Diagnostic(codes::typed_value, "Invalid decimal number")},
  };
  for (const auto& [value, diagnostic] : failures) {
    auto written = to_json_text(value);
    ASSERT_FALSE(written.has_value()) << to_tagged_json_text(value);
    EXPECT_EQ(written.error(), diagnostic);
  }
  // write_json appends to what the buffer held.
  std::string out = "prefix:";
  ASSERT_TRUE(write_json(I(1), out).has_value());
  EXPECT_EQ(out, "prefix:1");
}

TEST(Value, LossyJsonNeverFails) {
  // Thirty digits fit neither a 64-bit integer nor the precision of a double, so the JSON tree has
  // to carry the number as text for it to come out unchanged.
  const std::string thirty_digits = "123456789012345678901234567890";
  const std::pair<Value, std::string> cases[] = {
      {D(thirty_digits), thirty_digits},
      {D("+007.50"), "7.50"},
      {D("abc"), "null"},
      {F(not_a_number), "null"},
      {I(-3), "-3"},
      {Bin({1, 2, 3}), R"("AQID")"},
      {NM({{"b", NS({"1e3", "x"})}, {"a", BS({{}})}}), R"({"a":[""],"b":[1e3,null]})"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(json::write(to_json_lossy(value)), text);
  }
}

TEST(Value, AsI64IsExact) {
  // The two bounds are not symmetric: 2^63 is one past the largest value, while -2^63 is the
  // smallest and must pass. Converting an out-of-range double to an integer is undefined in C++,
  // so the range has to be tested first. 1.50e1 equals 15 and is accepted, but strings and
  // booleans are not converted at all.
  const std::pair<Value, std::optional<std::int64_t>> cases[] = {
      {I(-5), -5},
      {F(9223372036854775808.0), std::nullopt},
      {F(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min()},
      {F(2.5), std::nullopt},
      {F(-0.0), 0},
      {F(1e3), 1000},
      {F(infinity), std::nullopt},
      {F(not_a_number), std::nullopt},
      {D("1.50e1"), 15},
      {D("1.5"), std::nullopt},
      {S("5"), std::nullopt},
      {B(true), std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(as_i64(value), expected) << to_tagged_json_text(value);
  }
}

TEST(Value, CopiesAreDeep) {
  Value original = M({{"list", L({I(1)})}});
  Value copy = original;
  // The change is made two levels down, through the copy. Had the copy shared its nested list, the
  // original would show the new element as well.
  copy.if_map()->at("list").if_list()->push_back(I(2));
  EXPECT_EQ(original, M({{"list", L({I(1)})}}));
  // Shows that the push took effect, without which the check above would prove nothing.
  EXPECT_NE(copy, original);
}
