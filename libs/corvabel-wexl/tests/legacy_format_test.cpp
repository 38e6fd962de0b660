// The older request file and collection marker: their exact layout, the
// loader's texts, and saves that never leave half a file.
#include <gtest/gtest.h>

#include <string>

#include <platform/json/parser.hpp>

#include "corvabel/wexl/legacy_format/collection_marker.hpp"
#include "corvabel/wexl/legacy_format/request.hpp"
#include "test_support.hpp"

namespace lf = corvabel::wexl::legacy_format;
namespace json = platform::json;
using wexl_test::read_file;
using wexl_test::TestDir;
using wexl_test::write_file;

namespace {

// The parse result is dereferenced without a test, so each literal passed in has to be valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

lf::JsonMap map(std::initializer_list<std::pair<const std::string, json::Value>> entries) { return lf::JsonMap(entries); }

TEST(LegacyRequestFile, WritesTheLayout) {
  lf::DynamoRequest empty{"r", {}, {}};
  // An empty operation list stays an inline `[]`, but empty variables still get their own
  // `[variables]` header.
  EXPECT_EQ(*empty.to_toml(), "name = \"r\"\noperations = []\n\n[variables]\n");

  lf::PutOperation put;
  put.name = "p";
  put.table_arn = "arn";
  // The entries are given out of key order and differ in shape: a 23-digit number too large for 64
  // bits, an array of numbers only, a mixed array, nested objects, and a key whose space forces
  // quotes.
  put.item = map({{"n", parse("12345678901234567890123")},
                  {"nums", parse("[1, 2]")},
                  {"mixed", parse(R"(["a", 3, {"k": 1}])")},
                  {"obj", parse(R"({"inner": {"b": true}, "s": "x"})")},
                  {"odd key", parse("\"v\"")}});
  lf::QueryOperation query;
  query.name = "q";
  query.table_arn = "arn";
  query.key_condition_expression = "pk = :p";
  query.limit = 5;
  lf::DynamoRequest request{"r", {put, query}, map({{"v", parse("1.50")}})};
  auto text = request.to_toml();
  ASSERT_TRUE(text);
  // Within a table, plain values come first and sub-tables follow, each group in key order, so
  // `odd key` precedes `n`. A JSON number is written as a `$__number` table holding its digits as
  // text. That makes `nums` an array of tables with `[[...]]` headers, while `mixed` holds a
  // string and has to stay inline. Typed fields such as `limit` are plain TOML integers.
  EXPECT_EQ(*text,
            "name = \"r\"\n\n"
            "[[operations]]\ntype = \"put\"\nname = \"p\"\ntableArn = \"arn\"\n\n"
            "[operations.item]\nmixed = [\"a\", { \"$__number\" = \"3\" }, { k = { \"$__number\" = \"1\" } }]\n"
            "\"odd key\" = \"v\"\n\n"
            "[operations.item.n]\n\"$__number\" = \"12345678901234567890123\"\n\n"
            "[[operations.item.nums]]\n\"$__number\" = \"1\"\n\n[[operations.item.nums]]\n\"$__number\" = \"2\"\n\n"
            "[operations.item.obj]\ns = \"x\"\n\n[operations.item.obj.inner]\nb = true\n\n"
            "[[operations]]\ntype = \"query\"\nname = \"q\"\ntableArn = \"arn\"\n"
            "keyConditionExpression = \"pk = :p\"\nlimit = 5\nconsistentRead = false\n\n"
            "[operations.expressionAttributeValues]\n\n[operations.expressionAttributeNames]\n\n"
            "[variables.v]\n\"$__number\" = \"1.50\"\n");
  // Reading back has to turn the `$__number` tables into numbers again, or the requests would not
  // compare equal.
  auto back = lf::DynamoRequest::from_toml(*text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, request);
}

TEST(LegacyRequestFile, LoaderTexts) {
  struct Case {
    std::string text;
    // Only the end of the message is listed here; the position prefix varies from case to case.
    std::string last_line;
  };
  // A query that lacks nothing but `consistentRead`. Its maps are inline, so lines appended to it
  // still belong to the operation and not to a sub-table.
  const std::string query = "[[operations]]\ntype = \"query\"\nname = \"q\"\ntableArn = \"a\"\n"
                            "keyConditionExpression = \"k\"\nexpressionAttributeValues = {}\n"
                            "expressionAttributeNames = {}\n";
  // The first case uses the query as it is; later ones add `consistentRead` so that the line after
  // it is what fails. In the positional form the first of eight elements is taken as the type,
  // which leaves the length 7 of the message. The limit 2147483648 is one more than an i32 holds.
  const Case cases[] = {
      {"name = \"r\"\n" + query, "missing field `consistentRead`"},
      {"name = \"r\"\n[[operations]]\ntype = \"Query\"\n",
       "unknown variant `Query`, expected one of `query`, `update`, `delete`, `put`"},
      {"name = \"r\"\noperations = [[\"query\", \"q\", \"a\", \"p\", \"k\", {}, {}, \"i\"]]\n",
       "invalid length 7, expected struct QueryOperation with 11 elements"},
      {"name = \"r\"\n" + query + "consistentRead = true\nlimit = 2147483648\n",
       "invalid value: integer `2147483648`, expected i32"},
      {"name = \"r\"\n" + query + "consistentRead = true\ndependsOn = [\"x\"]\n",
       "invalid type: sequence, expected a string"},
      {"name = \"r\"\noperations = 3\n", "invalid type: integer, expected a sequence"},
      {"name = \"r\"\noperations = [\"x\"]\n", "invalid type: string, expected internally tagged enum Operation"},
      {"operations = []\n", "missing field `name`"},
  };
  for (const Case& c : cases) {
    auto loaded = lf::DynamoRequest::from_toml(c.text);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().kind, lf::CorvabelCoreError::Kind::toml_read);
    EXPECT_TRUE(loaded.error().text.starts_with("TOML parse error at line ")) << loaded.error().text;
    // The leading newline makes the expected text match a whole last line, not just the tail of a
    // longer one.
    EXPECT_TRUE(loaded.error().text.ends_with("\n" + c.last_line)) << loaded.error().text;
  }
  // `operations = ` takes 13 characters, so the value 3 stands at column 14 and the caret sits
  // under it.
  auto located = lf::DynamoRequest::from_toml("name = \"r\"\noperations = 3\n");
  EXPECT_EQ(located.error().text,
            "TOML parse error at line 2, column 14\n2 | operations = 3\n  |              ^\n"
            "invalid type: integer, expected a sequence");

  // Unknown fields are accepted both at the top level and inside an operation, a missing
  // `[variables]` loads as empty, and 2147483647 is the largest limit that passes.
  auto loads = lf::DynamoRequest::from_toml("name = \"r\"\nextra = 1\n" + query +
                                            "consistentRead = true\nlimit = 2147483647\nunknown = 2\n"
                                            "[[operations]]\ntype = \"delete\"\nname = \"d\"\ntableArn = \"a\"\n"
                                            "keyValues = { pk = 7 }\n");
  ASSERT_TRUE(loads) << loads.error().text;
  EXPECT_TRUE(loads->variables.empty());
  EXPECT_EQ(std::get<lf::QueryOperation>(loads->operations[0]).limit, 2147483647);
  // A bare TOML integer is accepted as a number too, without the `$__number` table that the writer
  // uses.
  EXPECT_EQ(std::get<lf::DeleteOperation>(loads->operations[1]).key_values.at("pk").number_text(), "7");
  // Unknown fields are not kept, so a load followed by a save drops them.
  EXPECT_EQ(loads->to_toml()->find("unknown"), std::string::npos);
}

TEST(LegacyRequestFile, ANullFailsTheSaveAndKeepsTheFile) {
  TestDir dir;
  const auto path = dir.path() / "r.toml";
  write_file(path, "before");
  // The null sits inside an array inside an object, so the writer has to notice it at depth; TOML
  // has no null to write.
  lf::DynamoRequest request{"r", {}, map({{"v", parse(R"({"a": [null]})")}})};
  auto saved = request.save_to_file(path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), (lf::CorvabelCoreError{lf::CorvabelCoreError::Kind::toml_write, "unsupported unit type"}));
  // The text has to be complete before the target is touched, otherwise the failed save would have
  // lost the earlier content.
  EXPECT_EQ(read_file(path), "before");

  request.variables = map({{"v", parse("1")}});
  ASSERT_TRUE(request.save_to_file(path));
  EXPECT_EQ(read_file(path), *request.to_toml());
  EXPECT_EQ(*lf::DynamoRequest::load_from_file(path), request);
  // A successful save leaves no temporary file beside the request.
  EXPECT_EQ(wexl_test::listing(dir.path()), std::vector<std::string>{"r.toml"});
}

TEST(LegacyMarker, WritesAndReadsTheMarker) {
  TestDir dir;
  lf::CollectionMarker marker = lf::CollectionMarker::make_new();
  // A fixed time replaces the one from `make_new`, so the text can be compared exactly. All nine
  // digits of the fraction have to survive.
  marker.created = platform::base::UtcTime(std::chrono::nanoseconds(1'700'000'000'123'456'789LL));
  ASSERT_TRUE(marker.save_to_directory(dir.path()));
  EXPECT_EQ(read_file(dir.path() / "collection.toml"),
            "version = \"1.0\"\ntype = \"corvabel-collection\"\ncreated = \"2023-11-14T22:13:20.123456789Z\"\n\n"
            "[metadata]\n");
  EXPECT_EQ(*lf::CollectionMarker::load_from_directory(dir.path()), marker);
  EXPECT_TRUE(lf::CollectionMarker::exists_in_directory(dir.path()));

  // Half a second is written as `.500`: the fraction shortens to three digits when those are
  // enough.
  marker.created = platform::base::UtcTime(std::chrono::milliseconds(1'700'000'000'500LL));
  marker.metadata.tags["team"] = "data";
  // Once there is a tag, `[metadata.tags]` stands alone and the bare `[metadata]` header is no
  // longer written.
  EXPECT_EQ(marker.to_toml(),
            "version = \"1.0\"\ntype = \"corvabel-collection\"\ncreated = \"2023-11-14T22:13:20.500Z\"\n\n"
            "[metadata.tags]\nteam = \"data\"\n");
  EXPECT_EQ(*lf::CollectionMarker::from_toml(marker.to_toml()), marker);

  // The offset is applied on reading, so 05:04:05 at +02:00 becomes 03:04:05 UTC. The reader also
  // accepts another `type`, an unknown `name` and absent metadata.
  auto shifted = lf::CollectionMarker::from_toml(
      "version = \"1.0\"\ntype = \"other\"\nname = \"x\"\ncreated = \"2024-01-02T05:04:05+02:00\"\n");
  ASSERT_TRUE(shifted) << shifted.error().text;
  EXPECT_EQ(platform::base::format_rfc3339(shifted->created), "2024-01-02T03:04:05Z");
  EXPECT_TRUE(shifted->metadata == lf::CollectionMetadata{});

  auto missing = lf::CollectionMarker::from_toml("version = \"1.0\"\ntype = \"t\"\n");
  EXPECT_TRUE(missing.error().text.ends_with("missing field `created`")) << missing.error().text;
  // The same instant without quotes is a native TOML date-time, and the reader takes only a
  // string.
  auto native = lf::CollectionMarker::from_toml("version = \"1.0\"\ntype = \"t\"\ncreated = 2024-01-02T03:04:05Z\n");
  EXPECT_TRUE(native.error().text.ends_with("expected an RFC 3339 formatted date and time string"))
      << native.error().text;

  // A directory that has the marker's name does not count as a marker.
  TestDir other;
  std::filesystem::create_directory(other.path() / "collection.toml");
  EXPECT_FALSE(lf::CollectionMarker::exists_in_directory(other.path()));
}

}  // namespace
