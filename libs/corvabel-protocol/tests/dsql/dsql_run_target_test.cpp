/*
 * Checks the JSON of the request that picks what to run in a script, and of the target that comes
 * back. A request is read as an object or as an array of five elements, and malformed texts must
 * fail with a given message. The target is written, compared as exact text and read back.
 */
#include <gtest/gtest.h>

#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/protocol/dsql/run_target.hpp"

namespace corvabel::protocol::dsql {
namespace {

namespace json = platform::json;

TEST(DsqlRunTargetPayloads, RequestReadsObjectAndArrayForms) {
  // The unknown key "x" is ignored, and the missing selection and rowLimit become empty.
  auto object = json::read_text<DsqlRunTargetRequest>(R"({"script":"select 1","cursor":3,"runAll":false,"x":1})");
  ASSERT_TRUE(object) << object.error().to_string();
  EXPECT_EQ(*object, (DsqlRunTargetRequest{"select 1", 3, std::nullopt, false, std::nullopt}));
  auto array = json::read_text<DsqlRunTargetRequest>(R"(["s",1,{"start":5,"end":2},true,10])");
  ASSERT_TRUE(array);
  // A selection from 5 to 2 is read as it stands. Reading neither swaps nor rejects reversed ends,
  // so code that uses a range must not assume that start comes first.
  EXPECT_EQ(*array, (DsqlRunTargetRequest{"s", 1, DsqlTextRange{5, 2}, true, 10}));
  EXPECT_EQ(json::to_json_text(*object),
            R"({"script":"select 1","cursor":3,"selection":null,"runAll":false,"rowLimit":null})");

  struct Case {
    std::string_view text, message;
  };
  // A repeated key is an error, even though a later value could have replaced the first. The array
  // must have exactly five elements: two are too few, and the sixth is refused as one too many.
  const Case refusals[] = {
      {R"({"script":"s","runAll":true})", "missing field `cursor`"},
      {R"({"script":"s","cursor":1,"cursor":2,"runAll":true})", "duplicate field `cursor`"},
      {R"({"script":"s","cursor":-1,"runAll":true})", "invalid value: integer, expected u32"},
      {R"(["s",1])", "invalid length 2, expected struct DsqlRunTargetRequest with 5 elements"},
      {R"(["s",1,null,true,null,7])", "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& r : refusals) {
    auto refused = json::read_text<DsqlRunTargetRequest>(r.text);
    ASSERT_FALSE(refused) << r.text;
    EXPECT_TRUE(refused.error().to_string().starts_with(r.message)) << refused.error().to_string();
  }
}

TEST(DsqlRunTargetPayloads, TargetWritesEveryKeyInOrder) {
  const DsqlRunTarget target{{{0, {2, 10}, 1, 2, "select"}}, "Runs the next statement · lines 1–2", false};
  const std::string text = json::to_json_text(target);
  EXPECT_EQ(text,
            R"({"statements":[{"index":0,"range":{"start":2,"end":10},"startLine":1,"endLine":2,"kind":"select"}],)"
            R"("description":"Runs the next statement · lines 1–2","fromSelection":false})");
  EXPECT_EQ(json::read_text<DsqlRunTarget>(text).value(), target);
}

}  // namespace
}  // namespace corvabel::protocol::dsql
