/*
 * Tests the Diagnostic record: its JSON and plain text, its builder calls and its equality. An
 * optional member that was never set is left out of the JSON, while one set to an empty value is
 * kept, and equality draws the same line.
 */
#include <gtest/gtest.h>

#include <platform/json/writer.hpp>

#include "corvabel/core/wexl/diagnostic.hpp"

namespace json = platform::json;
using corvabel::core::wexl::Diagnostic;
namespace codes = corvabel::core::wexl::codes;

TEST(Diagnostic, JsonWritesOnlyPresentFieldsInFixedOrder) {
  // The builder calls set the field before the operation, yet the JSON has the operation first.
  // The unknown keys stay in the order given, b before a, and are not sorted.
  Diagnostic full = Diagnostic(codes::schema, "bad").with_field("f").with_operation("op").with_unknown_keys({"b", "a"});
  full.path = "dir/a.wexl";
  full.line = 3;
  full.column = 7;
  // An empty field is a value of its own and must be written as "". The empty key list below
  // follows the same rule and gives [].
  Diagnostic root_field = Diagnostic(codes::schema, "m").with_field("");
  Diagnostic empty_keys = Diagnostic(codes::unknown_key, "m").with_unknown_keys({});
  Diagnostic line_only(codes::syntax, "m");
  line_only.line = 2;
  const std::pair<Diagnostic, std::string> cases[] = {
      {Diagnostic(codes::syntax, "x"), R"({"code":"WEXL_SYNTAX","message":"x"})"},
      {full,
       R"({"code":"WEXL_SCHEMA","message":"bad","path":"dir/a.wexl","operation":"op","field":"f","unknownKeys":["b","a"],"line":3,"column":7})"},
      {root_field, R"({"code":"WEXL_SCHEMA","message":"m","field":""})"},
      {empty_keys, R"({"code":"WEXL_UNKNOWN_KEY","message":"m","unknownKeys":[]})"},
      {line_only, R"({"code":"WEXL_SYNTAX","message":"m","line":2})"},
  };
  for (const auto& [diagnostic, text] : cases) {
    EXPECT_EQ(json::to_json_text(diagnostic), text);
  }
  EXPECT_EQ(json::to_json_text(std::vector<Diagnostic>{Diagnostic(codes::syntax, "x")}),
            R"([{"code":"WEXL_SYNTAX","message":"x"}])");
}

TEST(Diagnostic, BuildersReplaceEarlierValues) {
  // Each builder overwrites its own member and the key list is replaced, not extended. The path
  // was never set and stays absent.
  const Diagnostic d = Diagnostic(codes::schema, "m")
                           .with_field("a")
                           .with_field("b")
                           .with_operation("x")
                           .with_operation("y")
                           .with_unknown_keys({"k"})
                           .with_unknown_keys({"l", "m"});
  EXPECT_EQ(d.field, "b");
  EXPECT_EQ(d.operation, "y");
  EXPECT_EQ(d.unknown_keys, (std::vector<std::string>{"l", "m"}));
  EXPECT_FALSE(d.path.has_value());
}

TEST(Diagnostic, TextAndEquality) {
  // The colon and space stay even when the message is empty.
  EXPECT_EQ(Diagnostic(codes::syntax, "").to_string(), "WEXL_SYNTAX: ");
  EXPECT_EQ(Diagnostic(codes::type_mismatch, "Numbers must be finite").to_string(),
            "WEXL_TYPE_MISMATCH: Numbers must be finite");
  Diagnostic a(codes::syntax, "m");
  Diagnostic b = a;
  // Position is part of equality: two diagnostics that differ only in column are not equal.
  a.column = 1;
  b.column = 2;
  EXPECT_NE(a, b);
  b.column = 1;
  EXPECT_EQ(a, b);
  EXPECT_NE(Diagnostic(codes::schema, "m").with_field(""), Diagnostic(codes::schema, "m"));
}
