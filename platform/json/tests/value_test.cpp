#include <platform/json/parser.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

#include <gtest/gtest.h>

namespace json = platform::json;

namespace {

TEST(ValueTest, ObjectKeepsInsertionOrderAndLookupsNeverFail) {
  json::Object o;
  o.add("zeta", 1);
  o.add("alpha", json::Array{true, nullptr, "x", 2.5});
  o.add("mid", json::Object{{"k", "v"}});
  const json::Value v(std::move(o));
  EXPECT_EQ(json::write(v), R"({"zeta":1,"alpha":[true,null,"x",2.5],"mid":{"k":"v"}})");
  EXPECT_EQ(v["mid"]["k"].as_string(), "v");
  EXPECT_EQ(v["alpha"][1].kind(), json::Kind::null);
  EXPECT_TRUE(v["missing"]["deeper"][3].is_null());
  EXPECT_TRUE(v["alpha"][99].is_null());
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(v["zeta"].to_int64(), 1);
  EXPECT_EQ(v["alpha"].to_int64(), std::unexpected(json::NumberError::not_a_number));
}

TEST(ValueTest, SetReplacesInPlaceAndEraseRemovesEveryCopy) {
  json::Object o{{"a", 1}, {"b", 2}, {"a", 3}};
  EXPECT_EQ(o.count("a"), 2u);
  EXPECT_EQ(*o.find("a"), json::Value(3));  // the later member wins a lookup
  o.set("b", "two");
  o.set("c", false);
  EXPECT_EQ(json::write(json::Value(o)), R"({"a":1,"b":"two","a":3,"c":false})");
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  EXPECT_EQ(json::write(json::Value(o)), R"({"b":"two","c":false})");
}

TEST(ValueTest, NumbersKeepTheirText) {
  EXPECT_EQ(json::Value::number("1.50")->number_text(), "1.50");
  EXPECT_EQ(json::Value::number("-0")->number_text(), "-0");
  EXPECT_FALSE(json::Value::number("1."));
  EXPECT_FALSE(json::Value::number("NaN"));
  EXPECT_EQ(json::Value(-42).number_text(), "-42");
  EXPECT_EQ(json::Value(18446744073709551615ull).number_text(), "18446744073709551615");
  EXPECT_EQ(json::Value(0.1).number_text(), "0.1");
  EXPECT_TRUE(json::Value(std::numeric_limits<double>::infinity()).is_null());
  // Same number, different text: not equal, so nothing is silently rewritten.
  EXPECT_NE(*json::Value::number("1.0"), *json::Value::number("1"));
}

TEST(ValueTest, CopiesAreDeepAndSelfNestedAssignmentIsSafe) {
  auto parsed = json::parse(R"({"a":{"b":[1,{"c":"long enough to live on the heap"}]}})");
  ASSERT_TRUE(parsed);
  json::Value copy = *parsed;
  copy.as_object().find("a")->as_object().set("b", "changed");
  EXPECT_EQ(json::write(*parsed), R"({"a":{"b":[1,{"c":"long enough to live on the heap"}]}})");
  EXPECT_NE(copy, *parsed);

  json::Value v = *parsed;
  v = v["a"]["b"][1];  // the source lives inside the target
  EXPECT_EQ(json::write(v), R"({"c":"long enough to live on the heap"})");
  json::Value w = *parsed;
  w = std::move(*w.find("a"));
  EXPECT_EQ(json::write(w), R"({"b":[1,{"c":"long enough to live on the heap"}]})");
}

}  // namespace
