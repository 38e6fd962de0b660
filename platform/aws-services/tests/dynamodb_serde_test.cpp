/*
 * Checks the reading and writing of attribute values as JSON, the sorted flat map that holds them,
 * and the client's requests and replies on the wire. Several tests read many inputs in sequence on
 * one thread, since what one read leaves behind must not show in the next. Others take values out
 * of a reply and use them after the reply is gone. The client tests queue canned replies on a stub
 * server before making the calls that consume them, so no real service is needed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <thread>

#include "platform/aws/dynamodb/attribute_value_json.hpp"
#include "platform/aws/dynamodb/dynamodb_client.hpp"
#include "support/stub_http_server.hpp"
#include "test_support.hpp"

namespace platform::aws::dynamodb {
namespace {

using testing::StubHttpServer;

TEST(AttributeValueJson, RoundTripsEveryTypeWithExactNumbers) {
  // The text is a raw literal, so \n and \" reach the parser as JSON escapes. "AP8Q" is base64 for
  // the bytes 00 ff 10. Numbers like "-0" and "1E+2" would change if they passed through a numeric
  // type.
  const std::string text = R"({"b":{"B":"AP8Q"},"bool":{"BOOL":false},"bs":{"BS":["AQ==","Ag=="]},)"
                           R"("l":{"L":[{"N":"-0"},{"NULL":true}]},"m":{"M":{"x":{"S":"é\n\"q\""}}},)"
                           R"("n":{"N":"1.50"},"big":{"N":"123456789012345678901234567890.000000001"},)"
                           R"("ns":{"NS":["1E+2","0.10"]},"s":{"S":""},"ss":{"SS":["b","a"]}})";
  auto map = attribute_map_from_json(text);
  ASSERT_TRUE(map);
  EXPECT_EQ(*map->at("n").as_n(), "1.50");
  EXPECT_EQ(*map->at("big").as_n(), "123456789012345678901234567890.000000001");
  EXPECT_EQ(*map->at("b").as_b(), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(*map->at("ss").as_ss(), (std::vector<std::string>{"b", "a"}));  // set order kept
  EXPECT_EQ(*map->at("m").as_m()->at("x").as_s(), "é\n\"q\"");
  // Writing gives the same text back (attributes in name order).
  const std::string sorted =
      R"({"b":{"B":"AP8Q"},"big":{"N":"123456789012345678901234567890.000000001"},"bool":{"BOOL":false},)"
      R"("bs":{"BS":["AQ==","Ag=="]},"l":{"L":[{"N":"-0"},{"NULL":true}]},"m":{"M":{"x":{"S":"é\n\"q\""}}},)"
      R"("n":{"N":"1.50"},"ns":{"NS":["1E+2","0.10"]},"s":{"S":""},"ss":{"SS":["b","a"]}})";
  // Names are ordered by bytes, so "big" moves from after "n" to between "b" and "bool". Inside a
  // value, lists and sets keep the order they had.
  EXPECT_EQ(attribute_map_to_json(*map), sorted);
}

TEST(AttributeValueJson, KeepsAValueOfUnknownTypeVerbatim) {
  auto map = attribute_map_from_json(R"({"v":{"VECTOR":[1.0, 2.5e3]}})");
  ASSERT_TRUE(map);
  const AttributeValue& v = map->at("v");
  EXPECT_EQ(v.type(), AttributeType::unknown);
  EXPECT_EQ(v.as_unknown()->tag, "VECTOR");
  // The spaces and the form 2.5e3 survive because the raw text is kept instead of a parsed value,
  // which lets a type tag not known here be written back unchanged.
  EXPECT_EQ(v.as_unknown()->raw_json, "[1.0, 2.5e3]");
  EXPECT_EQ(attribute_map_to_json(*map), R"({"v":{"VECTOR":[1.0, 2.5e3]}})");
}

TEST(AttributeValueJson, RefusesMalformedValues) {
  // In turn: a value with no type, one with two types, bad base64, a number not given as a string,
  // a missing closing brace, and a trailing comma in a list.
  for (const char* bad : {R"({"a":{}})", R"({"a":{"S":"x","N":"1"}})", R"({"a":{"B":"not base64!"}})",
                          R"({"a":{"N":1}})", R"({"a":{"S":"x"})", R"({"a":{"L":[{"S":"x"},]}})"}) {
    EXPECT_FALSE(attribute_map_from_json(bad)) << bad;
  }
}

TEST(AttributeValueJson, RepeatedNameKeepsTheLaterValueAtEveryDepth) {
  // Names out of order, repeated, and a nested map read between two members
  // of its parent; bytes order as unsigned ("\xc3" after "z").
  auto map =
      attribute_map_from_json(R"({"z":{"S":"1"},"a":{"M":{"y":{"N":"1"},"x":{"N":"2"},"y":{"N":"3"}}},"é":{"S":"e"},)"
                              R"("z":{"S":"2"},"a":{"M":{"k":{"S":"later"}}},"m":{"NULL":true}})");
  ASSERT_TRUE(map);
  // The later "a" replaces the earlier one as a whole. The maps are not merged, so x and y are
  // gone and only k is left.
  EXPECT_EQ(attribute_map_to_json(*map),
            R"({"a":{"M":{"k":{"S":"later"}}},"m":{"NULL":true},"z":{"S":"2"},"é":{"S":"e"}})");
  // The same rule one level down: y is read as 1 and then as 3, and 3 stays.
  auto nested = attribute_map_from_json(R"({"a":{"M":{"y":{"N":"1"},"x":{"N":"2"},"y":{"N":"3"}}}})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(attribute_map_to_json(*nested), R"({"a":{"M":{"x":{"N":"2"},"y":{"N":"3"}}}})");
}

TEST(AttributeValueJson, AFailedReadLeavesNothingForTheNext) {
  // Fails inside a nested map, after members of both maps were read.
  EXPECT_FALSE(attribute_map_from_json(R"({"a":{"S":"x"},"b":{"M":{"c":{"S":"y"},"d":{"N":1}}}})"));
  // Had the failed read left its members behind, "a" or "c" would turn up in this output.
  auto map = attribute_map_from_json(R"({"e":{"M":{"f":{"S":"z"}}}})");
  ASSERT_TRUE(map);
  EXPECT_EQ(attribute_map_to_json(*map), R"({"e":{"M":{"f":{"S":"z"}}}})");
}

// Maps read one after another, as the items of a page: each comes out as
// if read alone, whether it has the names of the map before it (in that
// order or another), more, fewer, a name twice, or fails halfway.
TEST(AttributeValueJson, MapsReadOneAfterAnotherEachComeOutAsAlone) {
  struct Case {
    std::string_view text;
    // The text expected when the map is written back, with names sorted, or nothing when the input
    // must be refused.
    std::optional<std::string_view> read;
  };
  // The sequence is part of the test. For example, two maps in the order sk, pk come before one
  // that repeats sk (7, then 8, so 8 stays), and the plain sk, pk order follows again. Reordering
  // the cases would lose such transitions.
  const Case cases[] = {
      {R"({"pk":{"S":"a"},"sk":{"N":"1"},"m":{"M":{"z":{"S":"1"},"y":{"S":"2"}}}})",
       R"({"m":{"M":{"y":{"S":"2"},"z":{"S":"1"}}},"pk":{"S":"a"},"sk":{"N":"1"}})"},
      {R"({"pk":{"S":"b"},"sk":{"N":"2"},"m":{"M":{"z":{"N":"3"},"y":{"BOOL":true}}}})",
       R"({"m":{"M":{"y":{"BOOL":true},"z":{"N":"3"}}},"pk":{"S":"b"},"sk":{"N":"2"}})"},
      {R"({"sk":{"N":"3"},"pk":{"S":"c"},"m":{"M":{"z":{"S":"4"}}}})",
       R"({"m":{"M":{"z":{"S":"4"}}},"pk":{"S":"c"},"sk":{"N":"3"}})"},
      {R"({"sk":{"N":"4"},"pk":{"S":"d"},"m":{"M":{}},"a":{"NULL":true}})",
       R"({"a":{"NULL":true},"m":{"M":{}},"pk":{"S":"d"},"sk":{"N":"4"}})"},
      {R"({"sk":{"N":"5"},"pk":{"S":"e"}})", R"({"pk":{"S":"e"},"sk":{"N":"5"}})"},
      {R"({"sk":{"N":"6"},"pk":{"S":"f"}})", R"({"pk":{"S":"f"},"sk":{"N":"6"}})"},
      {R"({"sk":{"N":"7"},"pk":{"S":"g"},"sk":{"N":"8"}})", R"({"pk":{"S":"g"},"sk":{"N":"8"}})"},
      {R"({"sk":{"N":"9"},"pk":{"S":"h"}})", R"({"pk":{"S":"h"},"sk":{"N":"9"}})"},
      {R"({"sk":{"N":"10"},"pk":{"S":1}})", std::nullopt},
      {R"({"sk":{"N":"10"},"pk":{"B":"not base64"}})", std::nullopt},
      {R"({"sk":{"N":"11"},"pk":{"S":"i"}})", R"({"pk":{"S":"i"},"sk":{"N":"11"}})"},
      {R"({"sk":{"N":"12"},"pk":{"S":"j"}})", R"({"pk":{"S":"j"},"sk":{"N":"12"}})"},
      {R"({"sk":{"N":"13"},"x":{"S":"k"}})", R"({"sk":{"N":"13"},"x":{"S":"k"}})"},
      {R"({})", R"({})"},
      {R"({"sk":{"N":"14"},"x":{"S":"l"}})", R"({"sk":{"N":"14"},"x":{"S":"l"}})"},
      {R"({"sk":{"N":"15"},"x":{"S":"m"}})", R"({"sk":{"N":"15"},"x":{"S":"m"}})"},
      {R"({"sk":{"N":"16"}})", R"({"sk":{"N":"16"}})"},
      // A name read through an escape, then the same byte unescaped (which
      // JSON does not allow).
      {R"({"\u0001":{"S":"n"}})", R"({"\u0001":{"S":"n"}})"},
      {"{\"\x01\":{\"S\":\"o\"}}", std::nullopt},
  };
  // All cases are read on this one thread, so anything the reader keeps between calls carries over
  // from case to case.
  for (const auto& c : cases) {
    const auto map = attribute_map_from_json(c.text);
    ASSERT_EQ(map.has_value(), c.read.has_value()) << c.text;
    if (map) {
      EXPECT_EQ(attribute_map_to_json(*map), *c.read) << c.text;
    }
  }
}

// Maps of several shapes taking turns at one depth (as an item's "address"
// map and the maps of its "history" list do): each comes out as it does
// read alone, on a thread that has read nothing before, whether its names
// come as in one of the maps before it, start so and then differ, repeat,
// need escapes, or are more kinds than are remembered.
TEST(AttributeValueJson, MapsOfShapesTakingTurnsEachComeOutAsAlone) {
  // As above, the sequence matters: names s, c and t, q alternate, then come a map that starts
  // with s and goes on with x, a repeated t, an escaped name, a run of one-name maps, and a
  // failing value, each followed later by a familiar shape.
  const std::string_view texts[] = {
      R"({"a":{"M":{"s":{"S":"1"},"c":{"S":"2"}}},"h":{"L":[{"M":{"t":{"S":"3"},"q":{"N":"4"}}}]}})",
      R"({"a":{"M":{"s":{"S":"5"},"c":{"S":"6"}}},"h":{"L":[{"M":{"t":{"S":"7"},"q":{"N":"8"}}}]}})",
      R"({"s":{"S":"a"},"c":{"S":"b"}})",
      R"({"t":{"S":"c"},"q":{"N":"1"}})",
      R"({"s":{"S":"d"},"c":{"S":"e"}})",
      R"({"s":{"S":"f"},"x":{"S":"g"}})",
      R"({"t":{"S":"h"},"q":{"N":"2"}})",
      R"({"s":{"S":"i"},"x":{"S":"j"}})",
      R"({"s":{"S":"k"},"c":{"S":"l"}})",
      R"({"t":{"S":"m"},"t":{"N":"3"}})",
      R"({"t":{"S":"n"},"q":{"N":"4"}})",
      R"({"s":{"S":"o"},"c\n":{"S":"p"}})",
      R"({"s":{"S":"q"},"c":{"S":"r"}})",
      R"({"u":{"S":"s"}})",
      R"({"v":{"S":"t"}})",
      R"({"w":{"S":"u"}})",
      R"({"y":{"S":"v"}})",
      R"({"t":{"S":"w"},"q":{"N":"5"}})",
      R"({"s":{"S":"x"},"c":{"S":1}})",
      R"({"s":{"S":"y"},"c":{"S":"z"}})",
      R"({"u":{"S":"0"},"z":{"S":"1"}})",
      R"({"u":{"S":"2"}})",
      R"({})",
      R"({"v":{"S":"3"}})",
      R"({"p":{"S":"4"},"q":{"S":"5"},"p":{"S":"6"}})",
      R"({"p":{"S":"7"},"q":{"S":"8"},"p":{"S":"9"}})",
      R"({"t":{"S":"10"},"q":{"N":"6"}})",
  };
  for (const auto text : texts) {
    const auto in_turn = attribute_map_from_json(text);
    std::optional<AttributeMap> alone;
    // A new thread starts with fresh thread-local state, so its result is the reference for the
    // same text. Joining at once means the two reads never overlap and alone is set before it is
    // compared.
    std::thread([&] { alone = attribute_map_from_json(text); }).join();
    ASSERT_EQ(in_turn.has_value(), alone.has_value()) << text;
    if (in_turn) {
      EXPECT_EQ(attribute_map_to_json(*in_turn), attribute_map_to_json(*alone)) << text;
    }
  }
}

// Lists read one after another at the same depth (the items of a page, or
// the lists inside one list): each comes out as if read alone, whether it is
// as long as the one before it, longer, shorter, empty, or fails halfway.
TEST(AttributeValueJson, ListsReadOneAfterAnotherEachComeOutAsAlone) {
  struct Case {
    std::string_view text;
    // Whether the text must be accepted. No separate expected output is needed, because the
    // accepted texts are already in the form the writer produces.
    bool read;
  };
  // The lengths go 2, 2, 3, 1, 0, 3, then a list that fails at its third element, then 4. Elements
  // left over from a longer or failed list would show up in the one after it.
  const Case cases[] = {
      {R"({"l":{"L":[{"S":"a"},{"N":"1"}]}})", true},
      {R"({"l":{"L":[{"S":"b"},{"N":"2"}]}})", true},
      {R"({"l":{"L":[{"S":"c"},{"N":"3"},{"L":[{"S":"d"}]}]}})", true},
      {R"({"l":{"L":[{"S":"e"}]}})", true},
      {R"({"l":{"L":[]}})", true},
      {R"({"l":{"L":[{"S":"f"},{"S":"g"},{"S":"h"}]}})", true},
      {R"({"l":{"L":[{"S":"i"},{"S":"j"},{"S":1}]}})", false},
      {R"({"l":{"L":[{"S":"k"},{"S":"l"},{"S":"m"},{"S":"n"}]}})", true},
      {R"({"l":{"L":[{"L":[{"S":"o"},{"S":"p"}]},{"L":[{"S":"q"}]},{"L":[]},{"L":[{"N":"1"},{"N":"2"},{"N":"3"}]}]}})",
       true},
      {R"({"l":{"L":[{"S":"r"},{"S":"s"},{"S":"t"},{"S":"u"},{"S":"v"}]}})", true},
  };
  for (const auto& c : cases) {
    const auto map = attribute_map_from_json(c.text);
    ASSERT_EQ(map.has_value(), c.read) << c.text;
    if (map) {
      EXPECT_EQ(attribute_map_to_json(*map), c.text);
    }
  }
}

TEST(DynamoDbClient, ReplyItemsKeepNameOrderLaterValuesAndNulls) {
  StubHttpServer stub;
  // The first item repeats "b" out of order, the second is null and the third is empty.
  stub.enqueue({.body = R"({"Items":[{"b":{"S":"1"},"a":{"S":"2"},"b":{"S":"3"}},null,{}],"LastEvaluatedKey":null})"});
  DynamoDbClient client(testing::local_config(stub.url()));
  auto page = testing::run(client.scan({.table_name = "t"}));
  ASSERT_TRUE(page) << page.error().debug_text();
  ASSERT_TRUE(page->items);
  ASSERT_EQ(page->items->size(), 3u);
  EXPECT_EQ(attribute_map_to_json((*page->items)[0]), R"({"a":{"S":"2"},"b":{"S":"3"}})");
  // A null item becomes an empty map and keeps its place, so positions still match the reply.
  EXPECT_TRUE((*page->items)[1].empty());
  EXPECT_TRUE((*page->items)[2].empty());
  // A null key reads as absent. Paging loops stop on an absent key, so an empty map here would
  // send them round again.
  EXPECT_FALSE(page->last_evaluated_key);
}

// The maps of one reply share their memory: one kept after the others and
// the reply are gone, grown, mixed with maps made elsewhere and freed on
// another thread keeps its content.
TEST(DynamoDbClient, AMapOfAReplyOutlivesTheRestOfIt) {
  StubHttpServer stub;
  stub.enqueue({.body = R"({"Items":[{"a":{"S":"first"}},{"b":{"M":{"c":{"S":"kept"},"d":{"L":[{"N":"1"}]}}}},)"
                        R"({"e":{"S":"last"}}],"LastEvaluatedKey":{"b":{"S":"k"}}})"});
  stub.enqueue({.body = R"({"Items":[{"f":{"S":"next page"}}]})"});
  DynamoDbClient client(testing::local_config(stub.url()));
  AttributeMap kept;
  {
    auto page = testing::run(client.scan({.table_name = "t"}));
    ASSERT_TRUE(page && page->items && page->items->size() == 3u);
    // Takes the middle item, which has neighbours on both sides in the reply. The rest of the page
    // is destroyed at the end of this block.
    kept = std::move((*page->items)[1]);
  }
  // A second reply is read while kept is still held. If the first reply's memory had been released
  // too early, this read could overwrite it.
  auto next = testing::run(client.scan({.table_name = "t"}));
  ASSERT_TRUE(next && next->items && next->items->size() == 1u);
  AttributeMap made{{"z", AttributeValue::string("made here")}};
  // After the swap, made holds the map from the reply and kept holds the one built here. Memory
  // from both origins has to follow its map.
  kept.swap(made);
  // Adding names makes the reply's map grow beyond what was read for it.
  made.insert_or_assign("g", AttributeValue::number("2"));
  made.insert_or_assign("h", AttributeValue::map(std::move(kept)));
  next->items.reset();
  // The map is moved into the thread, and the lambda is mutable so that the assignment at its end
  // can release the contents there and not on the main thread.
  std::thread([moved = std::move(made)]() mutable {
    EXPECT_EQ(
        attribute_map_to_json(moved),
        R"({"b":{"M":{"c":{"S":"kept"},"d":{"L":[{"N":"1"}]}}},"g":{"N":"2"},"h":{"M":{"z":{"S":"made here"}}}})");
    moved = AttributeMap();
  }).join();
}

// Texts too long to sit inside their string, and lists, are cut from the
// reply's shared blocks like maps: one taken out of its page must outlive
// the page and the next reply, copy, and be freed on another thread.
TEST(DynamoDbClient, ATextOrAListOfAReplyOutlivesTheRestOfIt) {
  const std::string text = "a text longer than a string holds inside: \\u00e9";
  StubHttpServer stub;
  // The same text appears as a plain value, as a list element and inside a nested list, so all
  // three depths are covered.
  stub.enqueue({.body = R"({"Items":[{"a":{"S":"first"}},{"s":{"S":")" + text + R"("},"l":{"L":[{"S":")" + text +
                        R"("},{"N":"1"},{"L":[{"S":")" + text + R"("}]}]}},{"e":{"S":"last"}}]})"});
  stub.enqueue({.body = R"({"Items":[{"f":{"S":"the next page, with a text as long"}}]})"});
  DynamoDbClient client(testing::local_config(stub.url()));
  AttributeValue kept_text;
  AttributeValue kept_list;
  {
    auto page = testing::run(client.scan({.table_name = "t"}));
    ASSERT_TRUE(page && page->items && page->items->size() == 3u);
    // Single values are moved out this time, so they must outlive even the map that held them.
    kept_text = std::move((*page->items)[1].at("s"));
    kept_list = std::move((*page->items)[1].at("l"));
  }
  auto next = testing::run(client.scan({.table_name = "t"}));
  ASSERT_TRUE(next && next->items && next->items->size() == 1u);
  // The copy is made after the page is gone, and is compared with kept_list on the other thread.
  AttributeValue copied = kept_list;
  next->items.reset();
  std::thread([&] {
    const std::string decoded = "a text longer than a string holds inside: \xc3\xa9";
    ASSERT_NE(kept_text.as_s(), nullptr);
    EXPECT_EQ(std::string_view(*kept_text.as_s()), decoded);
    EXPECT_EQ(kept_list, copied);
    const AttributeMap both{{"l", kept_list}, {"s", kept_text}};
    EXPECT_EQ(attribute_map_to_json(both), R"({"l":{"L":[{"S":")" + decoded + R"("},{"N":"1"},{"L":[{"S":")" + decoded +
                                               R"("}]}]},"s":{"S":")" + decoded + R"("}})");
    // Assigning empty values frees the old contents on this thread. The outer variables are empty
    // by the time they go out of scope.
    kept_text = AttributeValue();
    kept_list = AttributeValue();
    copied = AttributeValue();
  }).join();
}

TEST(AttributeValue, AValueOfUnknownTypeCopiesAndComparesByContent) {
  const AttributeValue a = AttributeValue::unknown("VECTOR", "[1]");
  AttributeValue b = a;
  EXPECT_EQ(a, b);
  // These are pointers, and they differ because a copy gets storage of its own. The values above
  // are equal by tag and text.
  EXPECT_NE(a.as_unknown(), b.as_unknown());
  b = AttributeValue::unknown("VECTOR", "[2]");
  EXPECT_NE(a, b);
  b = a;
  EXPECT_EQ(b.as_unknown()->raw_json, "[1]");
  // The type takes part in the comparison: a string with the same characters is not equal.
  EXPECT_NE(a, AttributeValue::string("[1]"));
}

// The flat map against std::map under the same operations, names chosen to
// collide, to sit at both ends and to need unsigned byte order.
TEST(FlatNameMap, BehavesAsStdMap) {
  // The empty name sorts first. "\xc3\xa9" sorts last only if bytes compare as unsigned. The name
  // with a zero byte lies between "a" and "aa", and would be taken for "a" if names were cut at
  // the zero.
  const std::vector<std::string> names = {"", "a", "ab", "b", "z", "\xc3\xa9", std::string("a\0b", 3), "A", "aa"};
  FlatNameMap<int> flat;
  std::map<std::string, int, std::less<>> ref;
  // Compares size, order and content. The sizes come first because the loop steps ref's iterator
  // along with flat and would otherwise run past its end.
  auto same = [&] {
    ASSERT_EQ(flat.size(), ref.size());
    auto it = ref.begin();
    for (const auto& [name, value] : flat) {
      EXPECT_EQ(name, it->first);
      EXPECT_EQ(value, it->second);
      ++it;
    }
  };
  // A fixed seed makes every run take the same steps. The multiplication wraps at 32 bits by
  // design. The first step gives 3429651764, which picks name 1 ("a"), value 35 and operation 0, a
  // try_emplace.
  std::uint32_t seed = 7;
  for (int step = 0; step < 2000; ++step) {
    seed = seed * 1103515245u + 12345u;
    const std::string& name = names[(seed >> 8) % names.size()];
    const int value = static_cast<int>((seed >> 4) % 100);
    switch ((seed >> 16) % 6) {
      case 0:
        EXPECT_EQ(flat.try_emplace(name, value).second, ref.try_emplace(name, value).second);
        break;
      case 1:
        EXPECT_EQ(flat.insert_or_assign(name, value).second, ref.insert_or_assign(name, value).second);
        break;
      case 2:
        // A missing name is first created with the value 0, so this also tests insertion through
        // the subscript.
        flat[name] += value;
        ref[name] += value;
        break;
      case 3:
        EXPECT_EQ(flat.erase(name), ref.erase(name));
        break;
      case 4:
        EXPECT_EQ(flat.contains(name), ref.contains(name));
        // at throws for a missing name, so the values are compared only when the reference has it.
        if (ref.contains(name)) {
          EXPECT_EQ(flat.at(name), ref.at(name));
        }
        break;
      default:
        EXPECT_EQ(flat.emplace(std::string(name), value).second, ref.emplace(name, value).second);
        break;
    }
    // Checked after each step, so a failure points to the operation that caused it and not to a
    // later one.
    same();
  }
  EXPECT_THROW((void)flat.at("missing"), std::out_of_range);
  // As std::map, a braced list keeps the first of a repeated name.
  const FlatNameMap<int> listed{{"b", 1}, {"a", 2}, {"b", 3}};
  // b stays 1, not 3. This is the opposite of from_unordered, which keeps the last; its input here
  // has no repeats, so the two rules do not clash.
  EXPECT_EQ(listed, (FlatNameMap<int>::from_unordered({{"a", 2}, {"b", 1}})));
}

TEST(FlatNameMap, FromUnorderedKeepsTheLastOfEachName) {
  // Small and large (sorted by a different path), in order and shuffled.
  for (std::size_t n : {0u, 1u, 2u, 63u, 64u, 65u, 300u}) {
    for (bool shuffled : {false, true}) {
      std::vector<std::pair<std::string, int>> entries;
      std::map<std::string, int, std::less<>> ref;
      // When shuffled, the names are numbered i * 37 modulo n - n / 3. For n = 300 that is 200
      // distinct numbers, and from i = 200 on they start again at 0, so the last 100 entries
      // repeat. With n = 0 the loop is not entered, so there is no modulo by zero.
      for (std::size_t i = 0; i < n; ++i) {
        // Every third name repeats an earlier one when shuffled.
        const std::size_t k = shuffled ? (i * 37) % (n - n / 3) : i;
        // Adding 1000 keeps the numbers at four digits, so names sort as their numbers do.
        std::string name = "n" + std::to_string(1000 + k);
        entries.emplace_back(name, static_cast<int>(i));
        // The value is the entry's position, which shows which of two repeats was kept.
        ref.insert_or_assign(name, static_cast<int>(i));
      }
      const auto flat = FlatNameMap<int>::from_unordered(entries);
      ASSERT_EQ(flat.size(), ref.size()) << n << shuffled;
      EXPECT_TRUE(std::equal(flat.begin(), flat.end(), ref.begin(), ref.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }))
          << n << shuffled;
    }
  }
}

TEST(FlatNameMap, AnOrderKeptFromTheLastMapIsCheckedBeforeUse) {
  // One order vector across maps of the same size: same shape, another
  // shape, a repeated name, as the maps of one page come.
  const std::vector<std::vector<std::string>> shapes = {{"pk", "sk", "amount", "b"},    {"pk", "sk", "amount", "b"},
                                                        {"zip", "city", "a", "street"}, {"b", "a", "b", "c"},
                                                        {"pk", "sk", "amount", "b"},    {"d", "c", "b", "a"}};
  // Starts empty and is handed to every assign_unordered call below, so each map meets the order
  // left by the one before. The first shape sorts as positions 2, 3, 0, 1; used unchecked on the
  // third, that would give a, street, zip, city.
  std::vector<std::uint32_t> order;
  for (const auto& names : shapes) {
    std::vector<std::pair<std::string, int>> entries;
    std::map<std::string, int, std::less<>> ref;
    for (std::size_t i = 0; i < names.size(); ++i) {
      entries.emplace_back(names[i], static_cast<int>(i));
      ref.insert_or_assign(names[i], static_cast<int>(i));
    }
    FlatNameMap<int> flat;
    // The range is given as two pointers into entries. The fourth shape yields three names from
    // four entries, with b = 2 from its later position.
    flat.assign_unordered(entries.data(), entries.data() + entries.size(), order);
    EXPECT_TRUE(std::equal(flat.begin(), flat.end(), ref.begin(), ref.end(), [](const auto& a, const auto& b) {
      return a.first == b.first && a.second == b.second;
    })) << names[0];
  }
}

TEST(DynamoDbClient, ScanPageRequestAndReplyOnTheWire) {
  StubHttpServer stub;
  // "Future" is a member the client has no field for, and must not make the reply fail.
  stub.enqueue({.headers = {{"x-amzn-RequestId", "RID"}},
                .body = R"({"Count":1,"Items":[{"pk":{"S":"a"},"n":{"N":"0.000"}}],)"
                        R"("LastEvaluatedKey":{"pk":{"S":"a"}},"ScannedCount":3,)"
                        R"("ConsumedCapacity":{"TableName":"t","CapacityUnits":0.5},"Future":{"x":[1]}})"});
  DynamoDbClient client(testing::local_config(stub.url()));
  ScanRequest scan{
      .table_name = "arn:aws:dynamodb:us-east-1:123456789012:table/t", .limit = 25, .segment = 1, .total_segments = 4};
  scan.filter_expression = "#a > :v";
  scan.expression_attribute_names = NameMap{{"#a", "n"}};
  scan.expression_attribute_values = AttributeMap{{":v", AttributeValue::number("10")}};
  scan.return_consumed_capacity = "TOTAL";
  auto page = testing::run(client.scan(scan));
  ASSERT_TRUE(page) << page.error().debug_text();
  EXPECT_EQ(page->count, 1);
  EXPECT_EQ(page->scanned_count, 3);
  // Zero keeps its three decimals, since number texts are not normalised.
  EXPECT_EQ(*(*page->items)[0].at("n").as_n(), "0.000");
  EXPECT_EQ(*page->last_evaluated_key->at("pk").as_s(), "a");
  EXPECT_EQ(page->consumed_capacity->capacity_units, 0.5);
  EXPECT_EQ(page->request_id, "RID");

  auto sent = stub.requests().at(0);
  EXPECT_EQ(sent.header("X-Amz-Target"), "DynamoDB_20120810.Scan");
  // The body is compared as a whole, so member order counts. It does not follow the order of
  // assignment: the filter is set before the consumed capacity option, yet is written after it.
  // Unset members are left out.
  EXPECT_EQ(sent.body, R"({"TableName":"arn:aws:dynamodb:us-east-1:123456789012:table/t","Limit":25,"Segment":1,)"
                       R"("TotalSegments":4,"ReturnConsumedCapacity":"TOTAL","FilterExpression":"#a > :v",)"
                       R"("ExpressionAttributeNames":{"#a":"n"},"ExpressionAttributeValues":{":v":{"N":"10"}}})");
}

TEST(DynamoDbClient, TransactWriteSendsOneClientRequestTokenForAllAttempts) {
  StubHttpServer stub;
  // The first attempt gets a server error, which the client is expected to retry; the second gets
  // an empty success.
  stub.enqueue({.status = 500, .body = R"({"__type":"InternalServerError"})"});
  stub.enqueue({.body = "{}"});
  ClientConfig config = testing::local_config(stub.url());
  // A constant in place of random jitter keeps the run repeatable.
  config.jitter = [] { return 0.0; };
  DynamoDbClient client(config);
  TransactWriteItemsRequest tx;
  tx.transact_items.push_back({.put = Put{.table_name = "t", .item = {{"pk", AttributeValue::string("a")}}}});
  auto done = testing::run(client.transact_write_items(tx));
  ASSERT_TRUE(done) << done.error().debug_text();
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The request was built without a token, so finding one shows that the client added it. Equal
  // bodies then show that the retry reused it, which lets DynamoDB recognise both attempts as one
  // transaction.
  const auto token_at = requests[0].body.find("\"ClientRequestToken\":\"");
  ASSERT_NE(token_at, std::string::npos);
  EXPECT_EQ(requests[0].body, requests[1].body);
}

TEST(DynamoDbClient, MalformedSuccessReplyIsAResponseError) {
  StubHttpServer stub;
  // The HTTP status is a success, but the string value is a bare number, which the reader refuses.
  stub.enqueue({.body = R"({"Items":[{"pk":{"S":1}}]})"});
  DynamoDbClient client(testing::local_config(stub.url()));
  auto page = testing::run(client.query({.table_name = "t"}));
  ASSERT_FALSE(page);
  // Reported as a response error and not a service error, because the service itself reported no
  // failure. The raw reply stays attached, with its status of 200.
  EXPECT_EQ(page.error().failure_case(), FailureCase::response);
  EXPECT_EQ(page.error().raw_response()->status, 200);
}

}  // namespace
}  // namespace platform::aws::dynamodb
