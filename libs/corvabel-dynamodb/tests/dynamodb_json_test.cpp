/*
 * Pins down the conversions between plain JSON, typed DynamoDB JSON and attribute values, together
 * with the base64 decoder behind the binary kinds. Most tests walk a table that pairs an input
 * with the exact text or error message expected back, so a changed wording or a lost digit fails a
 * row. Numbers are held as text, and the tables show which paths keep that text and which reduce
 * it to a 64-bit integer or a double. Later tests send one item of mixed kinds out to typed text
 * and back, and check that an unknown kind stops the typed writer.
 */
#include "corvabel/dynamodb/dynamodb_json.hpp"

#include <gtest/gtest.h>

#include "corvabel/dynamodb/strict_base64.hpp"
#include "test_values.hpp"

namespace corvabel::dynamodb {
namespace {
namespace json = platform::json;
using testing::json_of;
using testing::typed;
using testing::typed_text;

// marshall of plain JSON, shown as the typed text of the result (or the error).
std::string marshalled(std::string_view plain) {
  auto value = marshall(json_of(plain));
  // The prefix lets successes and failures share one expected column in the table below.
  return value ? typed_text(*value) : "error: " + value.error().message;
}

// An object counts as typed only when its single member is named exactly like a type key. So
// {"S":"x"} stays a string value, while {"s":5} and the two-member {"S":"x","N":"1"} become maps
// whose members are marshalled in turn. Once the key matches there is no falling back to a map:
// {"S":5} is an error.
TEST(DynamoDbJsonTest, MarshallTakesPlainAndTypedJson) {
  // Number rows expect the source text untouched, since a detour through a double would turn 1.50
  // into 1.5 and round the 38-digit value. NS accepts bare numbers beside strings, but N insists
  // on a string.
  const std::pair<const char*, const char*> cases[] = {
      {R"(12)", R"({"N":"12"})"},
      {R"(1.50)", R"({"N":"1.50"})"},
      {R"(-0)", R"({"N":"-0"})"},
      {R"(1E+5)", R"({"N":"1E+5"})"},
      {R"(12345678901234567890123456789012345678)", R"({"N":"12345678901234567890123456789012345678"})"},
      {R"(null)", R"({"NULL":true})"},
      {R"("")", R"({"S":""})"},
      {R"([1,"a",false])", R"({"L":[{"N":"1"},{"S":"a"},{"BOOL":false}]})"},
      {R"({"S":"x"})", R"({"S":"x"})"},
      {R"({"s":5})", R"({"M":{"s":{"N":"5"}}})"},
      {R"({"S":"x","N":"1"})", R"({"M":{"N":{"S":"1"},"S":{"S":"x"}}})"},
      {R"({})", R"({"M":{}})"},
      {R"({"M":{"a":1,"b":{"S":"x"}}})", R"({"M":{"a":{"N":"1"},"b":{"S":"x"}}})"},
      {R"({"L":[]})", R"({"L":[]})"},
      {R"({"SS":[]})", R"({"SS":[]})"},
      {R"({"NS":[1,"2.5"]})", R"({"NS":["1","2.5"]})"},
      {R"({"B":""})", R"({"B":""})"},
      {R"({"B":"aGk="})", R"({"B":"aGk="})"},
      // A repeated member name counts its last value.
      {R"({"S":"x","S":"y"})", R"({"S":"y"})"},
      {R"({"S":5})", "error: Expected a string for 'S' AttributeValue"},
      {R"({"N":12})", "error: Expected a string for 'N' AttributeValue"},
      {R"({"NULL":false})", "error: Expected true for 'NULL' AttributeValue"},
      {R"({"NS":[true]})", "error: Expected numbers or strings in 'NS' AttributeValue"},
      {R"([1,{"a":[{"BOOL":"yes"}]}])", "error: Expected a boolean for 'BOOL' AttributeValue"},
  };
  for (const auto& [plain, expected] : cases) EXPECT_EQ(marshalled(plain), expected) << plain;
}

// Called directly, the typed reader has no map to fall back on, so zero members, two members or an
// unfamiliar key such as lowercase "bool" are all errors. In the last row '-' is byte 45 at offset
// 1, and the message also names the set it was found in.
TEST(DynamoDbJsonTest, TypedReaderMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "DynamoDB AttributeValue object must contain exactly one type key"},
      {R"({"S":"a","N":"1"})", "DynamoDB AttributeValue object must contain exactly one type key"},
      {R"({"X":1})", "Unsupported DynamoDB AttributeValue type: X"},
      {R"({"bool":true})", "Unsupported DynamoDB AttributeValue type: bool"},
      {R"({"B":5})", "Expected a base64 string for 'B' AttributeValue"},
      {R"({"B":"aGk"})", "Base64 decode error: Invalid padding"},
      {R"({"BOOL":1})", "Expected a boolean for 'BOOL' AttributeValue"},
      {R"({"NULL":null})", "Expected true for 'NULL' AttributeValue"},
      {R"({"M":[]})", "Expected an object for 'M' AttributeValue"},
      {R"({"L":{}})", "Expected an array for 'L' AttributeValue"},
      {R"({"SS":"a"})", "Expected an array for 'SS' AttributeValue"},
      {R"({"SS":["a",1]})", "Expected strings in 'SS' AttributeValue"},
      {R"({"NS":{}})", "Expected an array for 'NS' AttributeValue"},
      {R"({"BS":"aGk="})", "Expected an array for 'BS' AttributeValue"},
      {R"({"BS":[1]})", "Expected base64-encoded strings in 'BS' AttributeValue"},
      {R"({"BS":["aGk=","a-k="]})", "Base64 decode error in 'BS': Invalid symbol 45, offset 1."},
  };
  for (const auto& [text, message] : cases) {
    auto value = attributevalue_from_dynamodb_json(json_of(text).as_object());
    // Must be an ASSERT, because error() may only be read when no value is held.
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error().message, message) << text;
  }
}

// Offsets count from zero and symbols are given as decimal byte values, so the newline in "aG\nk="
// is symbol 10 at offset 2. "aGl=" fails on its spare bits: three symbols carry 18 bits for two
// bytes, and 'l' (37, binary 100101) leaves the last two bits nonzero where 'k' (36) leaves them
// zero. The reported length leaves out padding, hence 1 for "a===".
TEST(DynamoDbJsonTest, Base64IsStrictWithFixedMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {"aGk=", "hi"},
      {"", ""},
      {"aGk", "Invalid padding"},
      {"aGk==", "Invalid padding"},
      {"aG=k", "Invalid padding"},
      {"====", "Invalid padding"},
      {"aGk= ", "Invalid symbol 32, offset 4."},
      {"aG\nk=", "Invalid symbol 10, offset 2."},
      {"a_k=", "Invalid symbol 95, offset 1."},
      {"aGl=", "Invalid last symbol 108, offset 2."},
      {"aGk=a", "Invalid padding"},
      {"aGkaa", "Invalid input length: 5"},
      {"a===", "Invalid input length: 1"},
  };
  for (const auto& [text, expected] : cases) {
    auto bytes = decode_base64(text);
    // Decoded bytes and error text are both strings, so either can be held against the same
    // column.
    EXPECT_EQ(bytes ? *bytes : bytes.error(), expected) << text;
  }
  std::string all;
  // The counter is an int because an eight-bit one could never reach 256 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // The lengths 0, 37, 74 up to 222 leave remainders 0, 1 and 2 when divided by three, so each
  // padding form is encoded and decoded.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    EXPECT_EQ(decode_base64(encode_base64(all.substr(0, n))), all.substr(0, n));
  }
}

// Text without a dot is tried as a signed 64-bit integer, which drops the plus sign and leading
// zeros. One past the maximum, or "1e5", stays a string so nothing is lost. Text with a dot goes
// through a double: "1.50" becomes 1.5, the long value is rounded, and "1.5e400" overflows to
// null.
TEST(DynamoDbJsonTest, UnmarshallReadsNumbersByTheirText) {
  const std::pair<const char*, const char*> cases[] = {
      {"42", "42"},
      {"+7", "7"},
      {"007", "7"},
      {"-0", "0"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", R"("9223372036854775808")"},
      {"1e5", R"("1e5")"},
      {"-", R"("-")"},
      {"", R"("")"},
      {"1_0", R"("1_0")"},
      {"1.0", "1.0"},
      {"1.50", "1.5"},
      {"-2.5e3", "-2500.0"},
      {"0.1", "0.1"},
      {".5", "0.5"},
      {"1.2.3", R"("1.2.3")"},
      {"1.5e400", "null"},
      {"12345678901234567890123456789012345678.5", "1.2345678901234568e+37"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(json::write(unmarshall(ddb::AttributeValue::number(text))), expected) << text;
  }
}

// Binary turns into an array of byte values, so "aGk=" gives 104 and 105. Sets become ordinary
// arrays, and each NS element is read alone, which leaves "x" a string between two numbers.
TEST(DynamoDbJsonTest, UnmarshallGivesPlainJson) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"B":"aGk="})", "[104,105]"},
      {R"({"BS":["aGk=",""]})", "[[104,105],[]]"},
      {R"({"NULL":true})", "null"},
      {R"({"NS":["1","x","2.50"]})", R"([1,"x",2.5])"},
      {R"({"SS":["a","b"]})", R"(["a","b"])"},
      {R"({"M":{"b":{"L":[{"BOOL":true}]},"a":{"S":"x"}}})", R"({"a":"x","b":[true]})"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(json::write(unmarshall(typed(text))), expected) << text;
  // An unknown kind gives null here rather than an error.
  EXPECT_EQ(json::write(unmarshall(ddb::AttributeValue::unknown("V", "{}"))), "null");
}

// The page form keeps every number's digits and names the types plain JSON
// loses: the table screens write each value back with exactly these.
TEST(DynamoDbJsonTest, PageFormKeepsDigitsAndMarksTypes) {
  struct Case {
    const char* typed;
    const char* page;
    // "null" means the page JSON needs no type note. Otherwise the mark is a type name, or an
    // object keyed by member name or list index that holds just the children needing one, as in
    // {"1":"SS"} for the second list element.
    const char* mark;
  };
  // Digits change only where JSON grammar demands it: "+007.50" loses its sign and leading zeros
  // but keeps the final zero, and ".5" gains a zero. "x1" cannot be a JSON number, so it is shown
  // as a string and marked N.
  const Case cases[] = {
      {R"({"N":"0.1234567890123456789012345"})", "0.1234567890123456789012345", "null"},
      {R"({"N":"123456789012345678901234567890123456"})", "123456789012345678901234567890123456", "null"},
      {R"({"N":"1.50"})", "1.50", "null"},
      {R"({"N":"-1E+5"})", "-1E+5", "null"},
      {R"({"N":"+007.50"})", "7.50", "null"},
      {R"({"N":".5"})", "0.5", "null"},
      {R"({"N":"5."})", "5", "null"},
      {R"({"N":"x1"})", R"("x1")", R"("N")"},
      {R"({"B":"AP8="})", "[0,255]", R"("B")"},
      {R"({"SS":["a","b"]})", R"(["a","b"])", R"("SS")"},
      {R"({"NS":["1","2.000000000000000000001"]})", "[1,2.000000000000000000001]", R"("NS")"},
      {R"({"BS":["AQ=="]})", "[[1]]", R"("BS")"},
      {R"({"L":[{"N":"0.10"},{"SS":["x"]},{"S":"s"}]})", R"([0.10,["x"],"s"])", R"({"1":"SS"})"},
      {R"({"M":{"a":{"M":{"b":{"B":""}}},"c":{"N":"1"}}})", R"({"a":{"b":[]},"c":1})", R"({"a":{"b":"B"}})"},
      {R"({"L":[{"M":{}},{"NULL":true}]})", "[{},null]", "null"},
  };
  for (const auto& c : cases) {
    // Declared per row so that a mark from one row cannot leak into the next.
    json::Value mark;
    EXPECT_EQ(json::write(to_page_json(typed(c.typed), mark)), c.page) << c.typed;
    EXPECT_EQ(json::write(mark), c.mark) << c.typed;
  }
}

TEST(DynamoDbJsonTest, TypedFormRoundTripsEveryKindExactly) {
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  // Values picked to break a careless writer: quotes and control characters, 38 digits, exponents,
  // all 256 byte values and empty containers. The binary set passes an explicit length of 2, as
  // its first byte is zero and would otherwise end the string.
  const ddb::AttributeMap item = {
      {"s", ddb::AttributeValue::string("é\"\\\n\x01 ☃")},
      {"n38", ddb::AttributeValue::number("-1234567890123456789012345678901234567.8")},
      {"nexp", ddb::AttributeValue::number("1.50E+120")},
      {"b", ddb::AttributeValue::binary(all_bytes)},
      {"b0", ddb::AttributeValue::binary("")},
      {"t", ddb::AttributeValue::boolean(true)},
      {"null", ddb::AttributeValue::null()},
      {"ss", ddb::AttributeValue::string_set({"b", "a", ""})},
      {"ns", ddb::AttributeValue::number_set({"0.10", "99999999999999999999999999999999999999", "-0"})},
      {"bs", ddb::AttributeValue::binary_set({std::string("\0\xff", 2), "x"})},
      {"l", ddb::AttributeValue::list({ddb::AttributeValue::list({}), ddb::AttributeValue::map({})})},
      {"m", ddb::AttributeValue::map(
                {{"deep", ddb::AttributeValue::map({{"n", ddb::AttributeValue::number("1.0")},
                                                    {"l", ddb::AttributeValue::list({ddb::AttributeValue::number(
                                                              "-0.000000000000000000000000000000000000001")})}})}})},
  };
  auto typed_map = attr_map_to_typed_json(item);
  ASSERT_TRUE(typed_map.has_value());
  const std::string text = json::write(json::Value(*typed_map));
  // Through text and back, as values travel to the front end and return.
  auto reread = marshall(json_of(text));
  // marshall sees an object with many members and therefore builds a map from it. An item whose
  // lone attribute was called "S" would be taken for a typed value instead.
  ASSERT_TRUE(reread.has_value()) << reread.error().message;
  ASSERT_NE(reread->as_m(), nullptr);
  EXPECT_EQ(*reread->as_m(), item);
  // Writing the item as one map value must give the same text, wrapped in "M".
  EXPECT_EQ(typed_text(ddb::AttributeValue::map(item)), R"({"M":)" + text + "}");
}

TEST(DynamoDbJsonTest, UnknownValuesAreRefusedByTheTypedWriter) {
  const auto unknown = ddb::AttributeValue::unknown("V2", R"({"x":1})");
  EXPECT_EQ(typed_text(unknown), "error: Unsupported DynamoDB AttributeValue: Unknown");
  // The unknown value sits in a list behind a good attribute, and the whole map is still refused
  // with no partial result.
  auto nested =
      attr_map_to_typed_json({{"a", ddb::AttributeValue::string("x")}, {"z", ddb::AttributeValue::list({unknown})}});
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message, "Unsupported DynamoDB AttributeValue: Unknown");
}

}  // namespace
}  // namespace corvabel::dynamodb
