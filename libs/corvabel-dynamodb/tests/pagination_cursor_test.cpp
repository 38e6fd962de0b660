/*
 * Checks the cursor text that carries a page's last key between calls, and the splitting of table
 * ARNs. A key map goes through encode_attr_map_token to typed JSON in base64, and
 * decode_attr_map_token must bring back an equal map. Refused cursors are compared by their full
 * message, so wording, offsets and columns are part of what is fixed here. The ARN getters have no
 * error path in these cases: they answer with an empty string or the whole input.
 */
#include "corvabel/dynamodb/pagination_cursor.hpp"

#include <gtest/gtest.h>

#include "corvabel/dynamodb/strict_base64.hpp"
#include "corvabel/dynamodb/table_arn.hpp"
#include "test_values.hpp"

namespace corvabel::dynamodb {
namespace {
using testing::typed;

// Gives "ok" when decoding succeeds, so a cursor that should be refused but is accepted shows up
// as a plain text mismatch.
std::string decode_error(std::string_view cursor) {
  auto key = decode_attr_map_token(cursor);
  return key ? "ok" : key.error().message;
}

TEST(PaginationCursorTest, IsCompactTypedJsonInStandardBase64) {
  const ddb::AttributeMap key = {{"pk", typed(R"({"S":"a"})")}, {"sk", typed(R"({"N":"1"})")}};
  auto cursor = encode_attr_map_token(key);
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(decode_base64(*cursor), R"({"pk":{"S":"a"},"sk":{"N":"1"}})");
  // Readers must not depend on member order.
  EXPECT_EQ(decode_attr_map_token(encode_base64(R"({"sk":{"N":"1"},"pk":{"S":"a"}})")), key);
  // Whitespace around the JSON is accepted, and an empty object is an empty key map, not an error.
  EXPECT_EQ(decode_attr_map_token(encode_base64(" {} ")), ddb::AttributeMap{});
}

TEST(PaginationCursorTest, RoundTripsKeysOfEveryKeyType) {
  // Chosen for what a careless encoder would damage: bytes in a B value, quotes and newlines in an
  // attribute name, a NUL and a non-ASCII character in a string, and numbers with more digits than
  // a double can hold.
  const ddb::AttributeMap keys[] = {
      {{"pk", typed(R"({"B":"AP8A/w=="})")}, {"sk", typed(R"({"N":"-0.000000000000000000000000000000000000010"})")}},
      {{"p\"k\n", typed(R"({"S":"\u0000☃/\\"})")}},
      {{"id", typed(R"({"N":"99999999999999999999999999999999999999"})")}},
  };
  for (const auto& key : keys) {
    auto cursor = encode_attr_map_token(key);
    ASSERT_TRUE(cursor.has_value());
    EXPECT_EQ(decode_attr_map_token(*cursor), key) << *cursor;
  }
}

TEST(PaginationCursorTest, RefusedCursors) {
  const std::string valid = encode_base64(R"({"pk":{"S":"a"}})");
  std::string unpadded = valid;
  while (unpadded.back() == '=') unpadded.pop_back();
  // The JSON is 16 bytes, one more than a multiple of three, so its base64 ends in padding.
  // Without padding to strip, the first case below would be a valid cursor.
  ASSERT_NE(unpadded, valid);
  // The cases go from the outer layer inwards: base64, JSON syntax, then the shape of the key.
  // Symbols are reported as byte values with offsets from 0, so the newline put after four
  // characters is symbol 10 at offset 4. JSON columns count from 1: in the invalid UTF-8 case
  // seven bytes precede the bad one, which gives column 8.
  const std::pair<std::string, std::string> cases[] = {
      {unpadded, "Invalid padding"},
      {" " + valid, "Invalid symbol 32, offset 0."},
      {valid.substr(0, 4) + "\n" + valid.substr(4), "Invalid symbol 10, offset 4."},
      {"-_8=", "Invalid symbol 45, offset 0."},
      {encode_base64(R"({"pk":)"), "EOF while parsing a value at line 1 column 6"},
      {encode_base64("{\"pk\":\"\xff\"}"), "invalid UTF-8 at line 1 column 8"},
      {encode_base64(R"(["a"])"), "DynamoDB pagination cursor must decode to an object"},
      {encode_base64(R"({"pk":"a"})"), "DynamoDB pagination cursor value for 'pk' must be an AttributeValue object"},
      {encode_base64(R"({"pk":{"S":"a","N":"1"}})"),
       "DynamoDB AttributeValue object must contain exactly one type key"},
      {encode_base64(R"({"pk":{"s":"a"}})"), "Unsupported DynamoDB AttributeValue type: s"},
      {encode_base64(R"({"pk":{"S":"a"},"sk":{"N":1}})"), "Expected a string for 'N' AttributeValue"},
  };
  for (const auto& [cursor, message] : cases) EXPECT_EQ(decode_error(cursor), message) << cursor;
}

// Such a value can only be built in code, and encoding must fail instead of producing a cursor
// that decoding would refuse.
TEST(PaginationCursorTest, UnknownKeyKindCannotBeEncoded) {
  auto cursor = encode_attr_map_token({{"pk", ddb::AttributeValue::unknown("V", "1")}});
  ASSERT_FALSE(cursor.has_value());
  EXPECT_EQ(cursor.error().message, "Unsupported DynamoDB AttributeValue: Unknown");
}

TEST(TableArnTest, PartsOfArnsOfEveryPartition) {
  struct Case {
    const char* arn;
    const char* region;
    const char* account;
    const char* table;
  };
  // Region and account are the fourth and fifth colon-separated fields, empty when missing. The
  // name is what follows the last slash, so an index ARN gives "byDate" and not "T", and text
  // without a slash comes back whole.
  const Case cases[] = {
      {"arn:aws:dynamodb:R:A:table/T", "R", "A", "T"},
      {"arn:aws:dynamodb:eu-west-1:123456789012:table/Orders", "eu-west-1", "123456789012", "Orders"},
      {"arn:aws-cn:dynamodb:cn-north-1:123456789012:table/Orders", "cn-north-1", "123456789012", "Orders"},
      {"arn:aws-us-gov:dynamodb:us-gov-west-1:1:table/T", "us-gov-west-1", "1", "T"},
      {"arn:aws-iso:dynamodb:us-iso-east-1:1:table/T", "us-iso-east-1", "1", "T"},
      {"arn:aws:dynamodb:us-east-1:1:table/T/index/byDate", "us-east-1", "1", "byDate"},
      {"arn:aws:dynamodb:::table/T", "", "", "T"},
      {"arn:aws:dynamodb:R", "R", "", "arn:aws:dynamodb:R"},
      {"arn:aws:dynamodb", "", "", "arn:aws:dynamodb"},
      {"Orders", "", "", "Orders"},
      {"arn:x:table/", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_region_from_arn(c.arn), c.region) << c.arn;
    EXPECT_EQ(get_account_from_arn(c.arn), c.account) << c.arn;
    EXPECT_EQ(get_table_name_from_arn(c.arn), c.table) << c.arn;
  }
}

}  // namespace
}  // namespace corvabel::dynamodb
