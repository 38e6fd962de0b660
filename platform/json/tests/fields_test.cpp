/*
 * Checks that plain structs can be written as JSON objects and read back through a table of names
 * and member pointers. Each struct has a json_fields overload in its own namespace, which
 * argument-dependent lookup searches for a Shape of that struct. The tests fill or read a Table,
 * whose members include lists, maps and optional values of other types, Key among them.
 */
#include <platform/json/fields.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace json = platform::json;

namespace shapes {

struct Key {
  std::string name;
  std::string type;
};
constexpr auto json_fields(json::Shape<Key>) {
  return json::fields(json::field("Name", &Key::name), json::field("Type", &Key::type));
}

struct Table {
  std::string name;
  std::optional<std::int32_t> limit;
  std::vector<Key> keys;
  std::optional<std::map<std::string, double>> units;
  std::optional<Key> primary;
  bool enabled = false;
};
// JSON names are chosen per struct, apart from the member names: name is "TableName" here but
// "Name" in Key.
constexpr auto json_fields(json::Shape<Table>) {
  return json::fields(json::field("TableName", &Table::name), json::field("Limit", &Table::limit),
                      json::field("Keys", &Table::keys), json::field("Units", &Table::units),
                      json::field("Primary", &Table::primary), json::field("Enabled", &Table::enabled));
}

}  // namespace shapes

namespace {

TEST(Fields, WritesMembersInTableOrderLeavingAbsentOptionalsOut) {
  shapes::Table t;
  t.name = "a\"b";
  t.keys = {{"pk", "HASH"}};
  // Limit, Units and Primary are unset and leave no trace, while Enabled is not optional and is
  // written even when false.
  EXPECT_EQ(json::write_record_text(t), R"({"TableName":"a\"b","Keys":[{"Name":"pk","Type":"HASH"}],"Enabled":false})");
  t.limit = -5;
  t.units = std::map<std::string, double>{{"r", 1.5}};
  t.primary = shapes::Key{"pk", "HASH"};
  EXPECT_EQ(json::write_record_text(t),
            R"({"TableName":"a\"b","Limit":-5,"Keys":[{"Name":"pk","Type":"HASH"}],"Units":{"r":1.5},)"
            R"("Primary":{"Name":"pk","Type":"HASH"},"Enabled":false})");
}

TEST(Fields, ReadsKnownMembersSkipsUnknownOnesAndTakesNullAsAbsent) {
  shapes::Table t;
  ASSERT_TRUE(json::read_record_text(
      R"( {"Extra":{"x":[1,{"y":null}]},"TableName":"t","Limit":7,"Keys":[{"Name":"pk","Type":"HASH","Z":1}],)"
      R"("Units":{"r":0.5,"w":2},"Primary":null,"Enabled":true,"Limit":8} )",
      t));
  EXPECT_EQ(t.name, "t");
  EXPECT_EQ(t.limit, 8);  // the later of two
  ASSERT_EQ(t.keys.size(), 1u);
  EXPECT_EQ(t.keys[0].name, "pk");
  EXPECT_EQ(t.keys[0].type, "HASH");
  ASSERT_TRUE(t.units);
  // operator[] would add a missing "w" as 0.0, so comparing with 2.0 also shows that the entry was
  // read.
  EXPECT_EQ((*t.units)["w"], 2.0);
  EXPECT_FALSE(t.primary);
  EXPECT_TRUE(t.enabled);

  // null is accepted for plain members too, and in a fresh record they end with their empty
  // values.
  shapes::Table nulls;
  ASSERT_TRUE(json::read_record_text(R"({"TableName":null,"Limit":null,"Keys":null,"Enabled":null})", nulls));
  EXPECT_EQ(nulls.name, "");
  EXPECT_FALSE(nulls.limit);
}

TEST(Fields, RefusesWrongTypesAndTextThatIsNotOneObject) {
  // Nothing is converted to fit: "5" is not taken as a number, nor 1.5 as an integer. The later
  // entries are a second object after the first, other kinds of root, empty text and an object cut
  // short.
  for (const char* bad :
       {R"({"TableName":5})", R"({"Limit":"5"})", R"({"Limit":1.5})", R"({"Keys":{}})", R"({"Keys":[5]})",
        R"({"Enabled":"true"})", R"({"Units":{"r":"x"}})", R"({} {})", R"([])", R"(null)", "", R"({"TableName":"t")"}) {
    shapes::Table t;
    EXPECT_FALSE(json::read_record_text(bad, t)) << bad;
  }
}

}  // namespace
