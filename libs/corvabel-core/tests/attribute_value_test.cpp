/*
 * Checks how workflow values become DynamoDB attribute values, both for plain values and for
 * values wrapped under a type tag such as N or BOOL. Most checks are tables of input and expected
 * outcome; convert folds success and failure into one Outcome, and show turns that into text for
 * comparison. The rest call typed_set and native_map directly.
 */
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <variant>

#include "corvabel/core/wexl/value/attribute_value.hpp"
#include "test_values.hpp"

using namespace corvabel::core::wexl;
using namespace corvabel::core::wexl::value;
using namespace corvabel::core::wexl::value::test;

namespace {

using Outcome = std::variant<Value, Diagnostic>;

// The leading word keeps a value and a diagnostic from ever comparing equal, and a failed check
// prints readable text instead of raw bytes.
std::string show(const Outcome& outcome) {
  if (const Value* value = std::get_if<Value>(&outcome)) {
    return "value " + to_tagged_json_text(*value);
  }
  return "diagnostic " + std::get<Diagnostic>(outcome).to_string();
}

// Folds the expected result into a variant, so a single table can hold both accepted and refused
// inputs.
Outcome convert(const Value& value) {
  auto converted = to_attribute_value(value);
  if (converted) {
    return *converted;
  }
  return converted.error();
}

Diagnostic typed(std::string message) { return Diagnostic(codes::typed_value, message); }

}  // namespace

// A tag counts only when it is the sole key and matches exactly: n, X, SSS, or N beside S are
// ordinary names, and their contents are converted as usual.
TEST(AttributeValue, ImplicitAndWrappedTypes) {
  const std::string string_cast = "N requires a decimal string; use an explicit string cast for numeric values";
  // Shared by the rows where N holds a number or text that is not a number; both get the same
  // message.
  const std::pair<Value, Outcome> cases[] = {
      {I(-7), D("-7")},
      {F(0.1), D("0.1")},
      {F(1e21), D("1000000000000000000000")},
      {F(std::numeric_limits<double>::quiet_NaN()), Diagnostic(codes::type_mismatch, "Numbers must be finite")},
      {D("1.50"), D("1.50")},
      {D("abc"), typed("Invalid decimal number")},
      {S("s"), S("s")},
      {N(), N()},
      {Bin({1}), Bin({1})},
      {M({{"N", S("1.50")}}), D("1.50")},
      {M({{"N", I(5)}}), typed(string_cast)},
      {M({{"N", S("abc")}}), typed(string_cast)},
      {M({{"n", S("5")}}), NM({{"n", S("5")}})},
      {M({{"N", S("1")}, {"S", S("x")}}), NM({{"N", S("1")}, {"S", S("x")}})},
      {M({{"X", I(1)}}), NM({{"X", D("1")}})},
      {M({{"SSS", I(1)}}), NM({{"SSS", D("1")}})},
      {M({{"NULL", B(true)}}), N()},
      {M({{"NULL", B(false)}}), typed("NULL requires literal true")},
      {M({{"NULL", S("true")}}), typed("NULL requires literal true")},
      {M({{"BOOL", B(false)}}), B(false)},
      {M({{"BOOL", S("false")}}), typed("BOOL requires a boolean")},
      {M({{"B", S("")}}), Bin({})},
      {M({{"B", S("AQID")}}), Bin({1, 2, 3})},
      {M({{"B", S("AQ ID")}}), typed("B requires a standard base64 string")},
      {M({{"B", S("AQ")}}), typed("B requires a standard base64 string")},
      {M({{"B", Bin({1})}}), typed("B requires a standard base64 string")},
      {M({{"M", M({})}}), NM({})},
      {M({{"M", M({{"a", I(1)}, {"b", M({{"S", S("x")}})}})}}), NM({{"a", D("1")}, {"b", S("x")}})},
      {M({{"M", NM({{"keep", I(1)}})}}), NM({{"keep", I(1)}})},
      {M({{"M", L({})}}), typed("M requires a map")},
      {M({{"L", L({M({{"S", S("x")}})})}}), L({S("x")})},
      {M({{"L", S("x")}}), typed("L requires an array")},
      {M({{"S", I(1)}}), typed("S requires a string")},
      {L({I(1), M({{"k", F(2.5)}})}), L({D("1"), NM({{"k", D("2.5")}})})},
      {L({I(1), M({{"N", I(1)}})}), typed(string_cast)},
      {NM({{"i", I(1)}}), NM({{"i", I(1)}})},
      {SS({"a", "a"}), SS({"a", "a"})},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(show(convert(input)), show(expected)) << to_tagged_json_text(input);
  }
}

// Members are compared by value but keep their spelling: 1 and "1.0" clash, while "1.50" stays
// "1.50". Unlike a lone N, an NS accepts numbers as well as strings.
TEST(AttributeValue, TypedSets) {
  const std::pair<Value, Outcome> cases[] = {
      {M({{"SS", L({S("a"), S("b")})}}), SS({"a", "b"})},
      {M({{"SS", L({})}}), typed("Sets require a non-empty array")},
      {M({{"SS", S("a")}}), typed("Sets require a non-empty array")},
      {M({{"SS", L({S("a"), S("a")})}}), typed("Set members must be distinct")},
      {M({{"SS", L({I(1)})}}), typed("Set member has the wrong type")},
      {M({{"NS", L({S("1.50"), S("2")})}}), NS({"1.50", "2"})},
      {M({{"NS", L({I(1), S("1.0")})}}), typed("Set members must be distinct")},
      {M({{"NS", L({S("1.5"), D("1.50")})}}), typed("Set members must be distinct")},
      {M({{"NS", L({I(-3), F(0.5), D("7e2")})}}), NS({"-3", "0.5", "7e2"})},
      {M({{"NS", L({S("x")})}}), typed("NS requires decimal numbers")},
      {M({{"NS", L({F(std::numeric_limits<double>::infinity())})}}), typed("Set member has the wrong type")},
      {M({{"NS", L({B(true)})}}), typed("Set member has the wrong type")},
      {M({{"BS", L({S("AQID"), S("")})}}), BS({{1, 2, 3}, {}})},
      {M({{"BS", L({S("AQID"), S("AQID")})}}), typed("Set members must be distinct")},
      {M({{"BS", L({S("AQ")})}}), typed("BS requires standard base64 strings")},
      {M({{"BS", L({I(1)})}}), typed("Set member has the wrong type")},
      // The first member that breaks a rule decides.
      {M({{"NS", L({S("x"), S("1"), S("1")})}}), typed("NS requires decimal numbers")},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(show(convert(input)), show(expected)) << to_tagged_json_text(input);
  }
  // Calls typed_set directly, with the tag passed as an argument instead of wrapped around the
  // value.
  EXPECT_EQ(typed_set("SS", L({S("z")})), SS({"z"}));
}

TEST(AttributeValue, NativeMapConvertsEveryEntryOrFailsOnTheFirst) {
  EXPECT_EQ(native_map(Map{{"a", I(1)}, {"b", B(true)}}), NM({{"a", D("1")}, {"b", B(true)}}));
  // Both entries are wrong in different ways, so the message shows which one was reported: the one
  // for a, not the one for b.
  const auto failed = native_map(Map{{"a", M({{"S", I(1)}})}, {"b", M({{"L", I(1)}})}});
  // Must stop the test on failure, because error() may not be called on a result that holds a
  // value.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), typed("S requires a string"));
}
