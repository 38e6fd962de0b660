/*
 * Checks the conversion between expression values, DynamoDB attributes and page tokens in both
 * directions. Values going out become attributes with exact number texts, attributes coming back
 * become native documents, and a page token is the base64 form of a key's DynamoDB JSON. Malformed
 * input going out or in a token is a failure, while attributes nested too deeply on the way back
 * are cut off with null.
 */
#include <gtest/gtest.h>

#include <platform/json/writer.hpp>

#include "corvabel/dynamodb/pagination_cursor.hpp"
#include "corvabel/dynamodb/strict_base64.hpp"
#include "corvabel/dynamodb/wexl/native.hpp"

namespace corvabel::dynamodb::wexl {
namespace {

namespace value = core::wexl::value;

std::string native_failure(const Failure& failure) { return failure.error.to_string(); }

TEST(WexlNative, NumbersBecomeExactTexts) {
  struct Case {
    Value value;
    std::string n;
  };
  // Floats are written as plain digits: 100.0 loses its fraction and 0.00000015 gets no exponent.
  // Texts pass through unchanged, so "1.50" keeps its trailing zero and the 38-digit decimal keeps
  // digits that a double would lose.
  const Case cases[] = {
      {Value::integer(-7), "-7"},
      {Value::floating(2.5), "2.5"},
      {Value::floating(100.0), "100"},
      {Value::floating(0.00000015), "0.00000015"},
      // 22 digits, never in exponent form.
      {Value::floating(1e21), "1000000000000000000000"},
      {Value::map({{"N", Value::string("1.50")}}), "1.50"},
      {Value::decimal("12345678901234567890123456789012345678"), "12345678901234567890123456789012345678"},
  };
  for (const Case& c : cases) {
    auto attribute = native::attribute(c.value);
    ASSERT_TRUE(attribute);
    // as_n gives null for an attribute that is not a number, so this must stop the test before the
    // pointer is dereferenced.
    ASSERT_NE(attribute->as_n(), nullptr) << c.n;
    EXPECT_EQ(*attribute->as_n(), c.n);
  }
}

TEST(WexlNative, ItemsMustBeMaps) {
  // A single member named S holding a text is the typed string form.
  auto lone_s = native::item(Value::map({{"S", Value::string("a")}}));
  EXPECT_EQ(native_failure(lone_s.error()), "WEXL_TYPE_MISMATCH: An item or key must resolve to a map.");
  // A second member rules out the typed form, so S becomes an ordinary attribute name and both
  // entries are kept.
  auto two = native::item(Value::map({{"S", Value::string("a")}, {"pk", Value::integer(1)}}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  // A lone S is still taken as the typed form when its content is wrong, so the fault concerns the
  // typed value and not the missing map.
  auto typed_fault = native::item(Value::map({{"S", Value::integer(5)}}));
  EXPECT_EQ(native_failure(typed_fault.error()), "WEXL_TYPED_VALUE: S requires a string");
}

TEST(WexlNative, DynamoDbValuesRoundTrip) {
  // The binary text is built with an explicit length of 2 because its first byte is zero and would
  // otherwise end the string.
  ddb::AttributeMap item{
      {"price", ddb::AttributeValue::number("1.50")},
      {"tags", ddb::AttributeValue::string_set({"z", "a"})},
      {"gone", ddb::AttributeValue::null(false)},
      {"blob", ddb::AttributeValue::binary(std::string("\x00\xff", 2))},
      {"nested", ddb::AttributeValue::map({{"l", ddb::AttributeValue::list({ddb::AttributeValue::boolean(true)})}})},
  };
  const Value document = native::native_item(item);
  EXPECT_EQ(document.kind(), value::Kind::native_map);
  EXPECT_EQ(document.if_native_map()->at("price"), Value::decimal("1.50"));
  EXPECT_TRUE(document.if_native_map()->at("gone").is_null());
  auto back = native::item(document);
  ASSERT_TRUE(back);
  item.insert_or_assign("gone", ddb::AttributeValue::null(true));  // NULL false goes back as NULL true
  EXPECT_EQ(*back, item);
  // Set members keep their given order and are not sorted.
  EXPECT_EQ(platform::json::write(native::attribute_json(item.at("tags"))), R"({"SS":["z","a"]})");
  // The bytes 00 FF split into the six-bit groups 0, 15 and 60, giving A, P and 8, plus one
  // padding sign.
  EXPECT_EQ(platform::json::write(native::attribute_json(item.at("blob"))), R"({"B":"AP8="})");
}

TEST(WexlNative, PageTokensAreTheBrowserCursor) {
  const ddb::AttributeMap key{{"pk", ddb::AttributeValue::string("a")}, {"sk", ddb::AttributeValue::number("1.50")}};
  auto token = native::page_token(key);
  ASSERT_TRUE(token);
  // Both encoders must produce identical text, so that a token from one can be used where the
  // other's is expected.
  EXPECT_EQ(*token, encode_attr_map_token(key).value());
  EXPECT_EQ(decode_base64(*token).value(), R"({"pk":{"S":"a"},"sk":{"N":"1.50"}})");
  EXPECT_EQ(native::decode_page_token(*token).value(), key);
  // An empty object is a valid token and gives an empty key, not a failure.
  EXPECT_EQ(native::decode_page_token(encode_base64("{}")).value(), ddb::AttributeMap{});

  // The JSON is 16 bytes long, one more than a multiple of three, so its base64 ends in padding.
  // The second case below needs that: without a '=' to find, substr would return the whole valid
  // token.
  const std::string padded = encode_base64(R"({"pk":{"S":"a"}})");
  struct Case {
    std::string token;
    std::string expected;
  };
  // Cases follow the decoding stages. Bad base64, stripped padding and broken JSON share one
  // message; then come a top level that is not a map and members that are not typed attributes,
  // even deep in a list. Well-shaped attributes with bad content, such as N holding "abc", fail
  // with the typed-value code instead.
  const Case cases[] = {
      {"not base64!", "WEXL_TYPE_MISMATCH: Invalid exclusiveStartKey page token."},
      {padded.substr(0, padded.find('=')), "WEXL_TYPE_MISMATCH: Invalid exclusiveStartKey page token."},
      {encode_base64("{not json"), "WEXL_TYPE_MISMATCH: Invalid exclusiveStartKey page token."},
      {encode_base64(R"([{"S":"a"}])"), "WEXL_TYPE_MISMATCH: A page token must contain a DynamoDB key map."},
      {encode_base64(R"({"pk":"a"})"), "WEXL_TYPE_MISMATCH: A page token must contain DynamoDB JSON attribute values."},
      {encode_base64(R"({"pk":{"L":[{"X":1}]}})"),
       "WEXL_TYPE_MISMATCH: A page token must contain DynamoDB JSON attribute values."},
      {encode_base64(R"({"pk":{"N":"abc"}})"),
       "WEXL_TYPED_VALUE: N requires a decimal string; use an explicit string cast for numeric values"},
  };
  for (const Case& c : cases) {
    auto decoded = native::decode_page_token(c.token);
    ASSERT_FALSE(decoded) << c.token;
    EXPECT_EQ(native_failure(decoded.error()), c.expected) << c.token;
  }
}

TEST(WexlNative, TypedJsonShape) {
  const auto shaped = [](std::string_view text) {
    return native::is_attribute_json(platform::json::parse(text).value());
  };
  // Shape means exactly one member with a known, case-sensitive type tag. Scalar contents are not
  // examined, so N may hold 5 and BOOL may hold "x", but the members of M must themselves have
  // this shape.
  EXPECT_TRUE(shaped(R"({"N":5})"));
  EXPECT_TRUE(shaped(R"({"L":[]})"));
  EXPECT_TRUE(shaped(R"({"M":{"a":{"BOOL":"x"}}})"));
  EXPECT_FALSE(shaped(R"({"M":{"a":1}})"));
  EXPECT_FALSE(shaped(R"({"S":"a","N":"1"})"));
  EXPECT_FALSE(shaped(R"({"s":"a"})"));
  EXPECT_FALSE(shaped(R"("a")"));
}

TEST(WexlNative, NestingIsBounded) {
  Value deep = Value::string("x");
  // 128 lists around the string are the deepest value accepted; the one added after the loop is
  // refused.
  for (int i = 0; i < 128; ++i) deep = Value::list({deep});
  EXPECT_TRUE(native::attribute(deep));
  deep = Value::list({deep});
  auto refused = native::attribute(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.code, "WEXL_TYPED_VALUE");

  ddb::AttributeValue nested = ddb::AttributeValue::string("x");
  // Reading back has the same limit but does not fail: of 130 lists, 128 survive and the rest is
  // replaced by null.
  for (int i = 0; i < 130; ++i) nested = ddb::AttributeValue::list({nested});
  Value read = native::native_attribute(nested);
  int levels = 0;
  while (const value::List* list = read.if_list()) {
    // The element is copied out first because list points into read, and assigning to read
    // directly would overwrite the storage being read from.
    Value inner = list->front();
    read = std::move(inner);
    ++levels;
  }
  EXPECT_EQ(levels, 128);
  EXPECT_TRUE(read.is_null());
}

}  // namespace
}  // namespace corvabel::dynamodb::wexl
