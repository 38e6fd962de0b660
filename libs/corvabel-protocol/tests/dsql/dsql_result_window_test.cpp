/*
 * Checks the JSON of a window of result rows and of the request that asks for one. Most of the
 * work is at the edges: the largest offsets and limits must pass unchanged, and values just
 * outside their range must be refused with a message that says what was expected.
 */
#include <gtest/gtest.h>

#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/protocol/dsql/result.hpp"

namespace corvabel::protocol::dsql {
namespace {

namespace json = platform::json;

TEST(DsqlResultWindowPayloads, WindowWritesKeysInOrderWithNullCells) {
  // The offset is above the signed 64-bit maximum and must be written digit for digit. A null cell
  // and an empty string cell stay distinct.
  DsqlResultWindow window{"r", 18446744073709551000ULL, 2, {{"1", std::nullopt}, {"", "x"}}};
  EXPECT_EQ(json::to_json_text(window),
            R"({"resultId":"r","offset":18446744073709551000,"totalRows":2,"rows":[["1",null],["","x"]]})");
}

TEST(DsqlResultWindowPayloads, RequestReadsObjectAndExactlyThreeElements) {
  // The offset is 2^64 - 1, the largest u64, and a limit of 0 is accepted by the reader.
  auto object = json::read_text<DsqlResultWindowRequest>(R"({"resultId":"r","offset":18446744073709551615,"limit":0})");
  ASSERT_TRUE(object) << object.error().to_string();
  EXPECT_EQ(*object, (DsqlResultWindowRequest{"r", 18446744073709551615ULL, 0}));
  // 4294967295 is 2^32 - 1, the largest limit; one more is refused below.
  auto array = json::read_text<DsqlResultWindowRequest>(R"(["r",5,4294967295])");
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_EQ(*array, (DsqlResultWindowRequest{"r", 5, 4294967295U}));

  struct Refused {
    const char* text;
    const char* message_start;
  };
  for (const Refused& refused : {
           Refused{R"(["r",5])", "invalid length 2, expected struct DsqlResultWindowRequest with 3 elements"},
           Refused{R"({"resultId":"r","offset":0,"limit":4294967296})", "invalid value: integer, expected u32"},
           Refused{R"({"resultId":"r","offset":-1,"limit":1})", "invalid value: integer, expected u64"},
           Refused{R"({"resultId":"r","limit":1})", "missing field `offset`"},
           Refused{R"("r")", "invalid type: string, expected struct DsqlResultWindowRequest"},
       }) {
    // A successful read has no error to inspect, so the assertion must come before the message
    // check. Only the start of the message is compared, which leaves room for further text after
    // it.
    auto read = json::read_text<DsqlResultWindowRequest>(refused.text);
    ASSERT_FALSE(read) << refused.text;
    EXPECT_TRUE(read.error().to_string().starts_with(refused.message_start))
        << refused.text << ": " << read.error().to_string();
  }
}

}  // namespace
}  // namespace corvabel::protocol::dsql
