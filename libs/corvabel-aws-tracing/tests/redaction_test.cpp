/*
 * Checks which JSON object keys count as sensitive and what redaction does to a document that
 * holds them. The first test asks is_sensitive_key directly. The second sends text through parse,
 * redact_sensitive_json and write, then compares strings, so key order and number spelling such as
 * 1.50 count as well.
 */
#include "corvabel/aws_tracing/redaction.hpp"

#include <gtest/gtest.h>

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::aws_tracing {
namespace {
namespace json = platform::json;

std::string redacted(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return json::write(redact_sensitive_json(std::move(*parsed)));
}

TEST(RedactionTest, SensitiveKeys) {
  // PASSWORD, pass-word and Pass_Word all match, so neither case nor separators matter. Some names
  // match inside a longer key, as in hasTokenCode, while others must be the whole key: Item is
  // sensitive but ItemCount is not, and code is but ErrorCode is not.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"accessToken", true},
      {"access_token", true},
      {"AccessToken", true},
      {"x-amz-security-token", true},
      {"PASSWORD", true},
      {"pass-word", true},
      {"Pass_Word", true},
      {"hasTokenCode", true},
      {"hasCredentials", true},
      {"footprint", true},
      {"SessionToken", true},
      {"DpopKey", true},
      {"code_verifier", true},
      {"ExpressionAttributeValues", true},
      {"Item", true},
      {"Items", true},
      {"code", true},
      {"state", true},
      {"Variables", true},
      {"Key", false},
      {"ItemCount", false},
      {"ErrorCode", false},
      {"state_reason", false},
      {"TableName", false},
      {"", false},
      {"--__", false},
      {"\xc3\xa9t\xc3\xa9", false},
  };
  for (const auto& [key, sensitive] : cases) EXPECT_EQ(is_sensitive_key(key), sensitive) << key;
}

TEST(RedactionTest, ValuesOfSensitiveKeysAreReplacedWholeAtAnyDepth) {
  // The value's type is lost: null, 1.50 and false all become the same string, and an object is
  // replaced without being walked. Containers under other keys are walked, even under "--". A bare
  // "token" string, at the root or in an array, is a value and not a key, so it stays.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {R"({"TableName":"Orders","ExpressionAttributeValues":{":v":{"S":"x"}}})",
       R"({"TableName":"Orders","ExpressionAttributeValues":"[redacted]"})"},
      {R"({"Item":{"pk":{"S":"1"}},"Items":[1,2],"Key":{"pk":"1"},"ItemCount":3})",
       R"({"Item":"[redacted]","Items":"[redacted]","Key":{"pk":"1"},"ItemCount":3})"},
      {R"({"code":"abc","state":"s","ErrorCode":"E","state_reason":"r"})",
       R"({"code":"[redacted]","state":"[redacted]","ErrorCode":"E","state_reason":"r"})"},
      {R"({"token":null,"secret":1.50,"password":false})",
       R"({"token":"[redacted]","secret":"[redacted]","password":"[redacted]"})"},
      {R"([{"a":1,"token":"t"},{"b":2,"Secret":"s"}])",
       R"([{"a":1,"token":"[redacted]"},{"b":2,"Secret":"[redacted]"}])"},
      {R"({"--":{"token":"t","x":"y"}})", R"({"--":{"token":"[redacted]","x":"y"}})"},
      {R"({"outer":{"inner":[{"accessKeyId":"AKIA"}]}})", R"({"outer":{"inner":[{"accessKeyId":"[redacted]"}]}})"},
      {R"("token")", R"("token")"},
      {"1.50", "1.50"},
      {"true", "true"},
      {"null", "null"},
      {R"(["token",1,null])", R"(["token",1,null])"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(redacted(input), expected) << input;
}

}  // namespace
}  // namespace corvabel::aws_tracing
