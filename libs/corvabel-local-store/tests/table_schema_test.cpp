/*
 * Checks that key type and mode texts parse only in their exact spelling and that a refused text
 * ends the error message.
 */
#include <gtest/gtest.h>

#include "corvabel/local_store/table_schema.hpp"

namespace corvabel::local_store {
namespace {

TEST(KeyType, ReadsOnlyItsExactTexts) {
  for (KeyType type : {KeyType::string, KeyType::number, KeyType::binary}) {
    EXPECT_EQ(parse_key_type(to_string(type)), type);
  }
  EXPECT_EQ(to_string(KeyType::number), "N");
  // Near misses: the parser must not fold case, trim spaces or accept a longer text that starts
  // with a valid one.
  for (const char* text : {"s", "", " S", "SS", "BOOL"}) {
    auto parsed = parse_key_type(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message, std::string("Not a valid DynamoDB primary key type: ") + text);
  }
}

TEST(Mode, ReadsOnlyItsExactTexts) {
  EXPECT_EQ(parse_mode("PROVISIONED"), Mode::provisioned);
  EXPECT_EQ(parse_mode("ON_DEMAND"), Mode::on_demand);
  EXPECT_EQ(to_string(Mode::on_demand), "ON_DEMAND");
  // DynamoDB's own billing mode name, PAY_PER_REQUEST, is refused too.
  for (const char* text : {"on_demand", "PAY_PER_REQUEST", ""}) {
    auto parsed = parse_mode(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message, std::string("Invalid mode: ") + text);
  }
}

}  // namespace
}  // namespace corvabel::local_store
