/*
 * Checks how the text of one cell becomes a value and how a whole row becomes a map. Two
 * table-driven tests call decode_value directly, one comparing the values and the other the exact
 * failure messages. The last test builds WexlRowDecoder objects from column specs, looks at the
 * keys and types they settle on, then decodes rows by position against those columns. A failed
 * cell there carries a message of the same form as in the failure table, wrapped with its column.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvabel/dsql/decode/value/decode_value.hpp"
#include "corvabel/dsql/decode/value/wexl_row_decoder.hpp"

namespace corvabel::dsql::decode::value {
namespace {

namespace wv = core::wexl::value;
using V = DsqlType::Variant;

// The text here is never null, so the null cell is checked separately after the loop.
struct Case {
  V type;
  std::string text;
  wv::Value expected;
};

TEST(DecodeValue, DecodesEachTypeExactly) {
  // Text with no finite number stays a string: 1e999 is beyond a 64-bit float. Numeric keeps its
  // digits, so 0.10 does not become 0.1. Inside JSON, 12 is an integer, while 1.50, 2e0 and the
  // 20-digit number become decimals with their text kept; -0 gives integer 0, and a repeated key
  // keeps its last value.
  const std::vector<Case> cases = {
      {V::Int2, "-32768", wv::Value::integer(-32768)},
      {V::Int4, "+7", wv::Value::integer(7)},
      {V::Int8, "-9223372036854775808", wv::Value::integer(INT64_MIN)},
      {V::Oid, "4294967295", wv::Value::integer(4294967295)},
      {V::Oid, "+1", wv::Value::integer(1)},
      {V::Float8, "1.5e3", wv::Value::floating(1500)},
      {V::Float4, "0.1", wv::Value::floating(0.1)},  // the 64-bit reading
      {V::Float8, "NaN", wv::Value::string("NaN")},
      {V::Float8, "-Infinity", wv::Value::string("-Infinity")},
      {V::Float8, "1e999", wv::Value::string("1e999")},
      {V::Numeric, "NaN", wv::Value::string("NaN")},
      {V::Numeric, "Infinity", wv::Value::string("Infinity")},
      {V::Numeric, "0.10", wv::Value::decimal("0.10")},
      {V::Numeric, "-12345678901234567890.000", wv::Value::decimal("-12345678901234567890.000")},
      {V::Bool, "t", wv::Value::boolean(true)},
      {V::Bool, "f", wv::Value::boolean(false)},
      {V::Bytea, "\\x01AB", wv::Value::binary({0x01, 0xab})},
      {V::Text, "", wv::Value::string("")},
      {V::Date, "2024-05-01", wv::Value::string("2024-05-01")},
      {V::Array, "{1,2}", wv::Value::string("{1,2}")},
      {V::Unknown, "x", wv::Value::string("x")},
      {V::Jsonb, R"({"a":1.50,"b":12,"c":99999999999999999999,"d":[null,true,"s",-0],"a2":{}})",
       wv::Value::native_map({{"a", wv::Value::decimal("1.50")},
                              {"b", wv::Value::integer(12)},
                              {"c", wv::Value::decimal("99999999999999999999")},
                              {"d", wv::Value::list({wv::Value::null(), wv::Value::boolean(true),
                                                     wv::Value::string("s"), wv::Value::integer(0)})},
                              {"a2", wv::Value::native_map({})}})},
      {V::Json, R"({"k":1,"k":2e0})", wv::Value::native_map({{"k", wv::Value::decimal("2e0")}})},
  };
  for (const auto& c : cases) {
    auto v = decode_value(DsqlType(c.type), c.text);
    // Stops the test at the first failed decode, because the next line dereferences v. The
    // streamed v.error() is evaluated only on failure.
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(*v, c.expected) << c.text << " gave " << wv::to_tagged_json_text(*v);
  }
  // Null is not empty text: an empty Text cell gives an empty string, and an empty Int4 cell is an
  // error.
  EXPECT_EQ(*decode_value(DsqlType(V::Int4), std::nullopt), wv::Value::null());
}

TEST(DecodeValue, FailuresNameTypeTextAndReason) {
  // Integer limits are tested one step outside the range. Oid accepts "+1" but treats a minus sign
  // as a bad digit, not as too small. The quoted text is escaped: the input holds a real tab, the
  // message a backslash and a t. The bytea message leaves the input out.
  const std::vector<std::tuple<V, std::string, std::string>> cases = {
      {V::Int4, "", R"(invalid int4 text "": cannot parse integer from empty string)"},
      {V::Int2, "32768", R"(invalid int2 text "32768": number too large to fit in target type)"},
      {V::Int2, "-32769", R"(invalid int2 text "-32769": number too small to fit in target type)"},
      {V::Int4, "1.0", R"(invalid int4 text "1.0": invalid digit found in string)"},
      {V::Int8, "-", R"(invalid int8 text "-": invalid digit found in string)"},
      {V::Int4, " 1", R"(invalid int4 text " 1": invalid digit found in string)"},
      {V::Oid, "-1", R"(invalid oid text "-1": invalid digit found in string)"},
      {V::Oid, "4294967296", R"(invalid oid text "4294967296": number too large to fit in target type)"},
      {V::Float8, "", R"(invalid float8 text "": cannot parse float from empty string)"},
      {V::Float4, "1e", R"(invalid float4 text "1e": invalid float literal)"},
      {V::Float8, "0x10", R"(invalid float8 text "0x10": invalid float literal)"},
      {V::Numeric, "abc\t", R"(invalid numeric text "abc\t": not a decimal number)"},
      {V::Numeric, "nan", R"(invalid numeric text "nan": not a decimal number)"},
      {V::Bool, "true", R"(invalid bool text "true": expected t or f)"},
      {V::Bytea, "\\x0", "invalid bytea hex text: Odd number of digits"},
      {V::Jsonb, "{", R"(invalid jsonb text "{": EOF while parsing an object at line 1 column 1)"},
      {V::Json, std::string(200, '['),
       "invalid json text \"" + std::string(200, '[') + "\": recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& [type, text, message] : cases) {
    auto v = decode_value(DsqlType(type), text);
    // error() below may be read only when there is no value.
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error(), message);
  }
}

TEST(WexlRowDecoder, KeysRowsAndRowErrors) {
  // Each spec is name, type oid and modifier; 999999 is an oid that resolves to no known type.
  const std::vector<ColumnSpec> specs = {{"id", 23, -1}, {"id", 1700, -1}, {"id_2", 16, -1}, {"x", 999999, -1}};
  const WexlRowDecoder decoder(specs, DomainMap{});
  ASSERT_EQ(decoder.columns().size(), 4u);
  EXPECT_EQ(decoder.columns()[0], (WexlColumn{"id", "id", "int4", std::nullopt, 23}));
  // The second "id" would get the key id_2, but a later column really has that name, so the suffix
  // moves on to 3. All names must therefore be known before a suffix is chosen.
  EXPECT_EQ(decoder.columns()[1], (WexlColumn{"id", "id_3", "numeric", std::nullopt, 1700}));
  EXPECT_EQ(decoder.columns()[2], (WexlColumn{"id_2", "id_2", "bool", std::nullopt, 16}));
  EXPECT_EQ(decoder.columns()[3].type_name, "unknown");
  const std::vector<ColumnSpec> triple = {{"x", 25, -1}, {"x", 25, -1}, {"x", 25, -1}};
  const WexlRowDecoder x3(triple, DomainMap{});
  // Nothing else claims x_2 here, so the suffixes simply count up.
  EXPECT_EQ(x3.columns()[1].key, "x_2");
  EXPECT_EQ(x3.columns()[2].key, "x_3");

  const std::vector<std::optional<std::string>> row = {"1", "0.10", "t", "v"};
  EXPECT_EQ(*decoder.decode_row_map(row), wv::Value::native_map({{"id", wv::Value::integer(1)},
                                                                 {"id_3", wv::Value::decimal("0.10")},
                                                                 {"id_2", wv::Value::boolean(true)},
                                                                 {"x", wv::Value::string("v")}}));
  // Four empty optionals, so the length still matches the columns; every key stays in the map with
  // a null value.
  const std::vector<std::optional<std::string>> nulls(4);
  EXPECT_EQ(*decoder.decode_row_map(nulls), wv::Value::native_map({{"id", wv::Value::null()},
                                                                   {"id_3", wv::Value::null()},
                                                                   {"id_2", wv::Value::null()},
                                                                   {"x", wv::Value::null()}}));
  // Cells 1 and 2 are both invalid; the error is for the first one. It gives the zero-based index
  // and the original name "id", not the key id_3.
  const std::vector<std::optional<std::string>> bad = {"1", "x", "true", "v"};
  EXPECT_EQ(decoder.decode_row_map(bad).error(),
            (DecodeError{1, "id", "numeric", R"(invalid numeric text "x": not a decimal number)"}));
  EXPECT_EQ(decoder.decode_row_map(bad).error().to_string(),
            R"(column 1 (id, numeric): invalid numeric text "x": not a decimal number)");
  const std::vector<std::optional<std::string>> short_row = {"1", "2"};
  // A length mismatch is an error of the row, so the name is empty and the type reads "row". The
  // index 2 equals the number of values given, which is also the first column without one.
  EXPECT_EQ(decoder.decode_row_map(short_row).error(),
            (DecodeError{2, "", "row", "the row has 2 values but the result has 4 columns"}));
}

}  // namespace
}  // namespace corvabel::dsql::decode::value
