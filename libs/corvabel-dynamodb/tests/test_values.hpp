#pragma once

// Attribute values written in DynamoDB JSON, so that cases read as data.

#include <gtest/gtest.h>

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>
#include <string>
#include <string_view>

#include "corvabel/dynamodb/dynamodb_json.hpp"

namespace corvabel::dynamodb::testing {

inline platform::json::Value json_of(std::string_view text) {
  auto parsed = platform::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : platform::json::Value();
}

// The value of a typed text such as {"N":"1.50"}.
inline ddb::AttributeValue typed(std::string_view text) {
  auto value = attributevalue_from_dynamodb_json(json_of(text).as_object());
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : ddb::AttributeValue();
}

// A value back as compact typed text.
inline std::string typed_text(const ddb::AttributeValue& value) {
  auto out = attributevalue_to_dynamodb_json(value);
  return out ? platform::json::write(*out) : "error: " + out.error().message;
}

}  // namespace corvabel::dynamodb::testing
