#include <platform/json/parser.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace json = platform::json;

namespace {

TEST(ValueTest, ObjectKeepsInsertionOrderAndLookupsNeverFail) {
  json::Object o;
  o.add("zeta", 1);
  o.add("alpha", json::Array{true, nullptr, "x", 2.5});
  o.add("mid", json::Object{{"k", "v"}});
  const json::Value v(std::move(o));
  EXPECT_EQ(json::write(v), R"({"zeta":1,"alpha":[true,null,"x",2.5],"mid":{"k":"v"}})");
  EXPECT_EQ(v["mid"]["k"].as_string(), "v");
  EXPECT_EQ(v["alpha"][1].kind(), json::Kind::null);
  EXPECT_TRUE(v["missing"]["deeper"][3].is_null());
  EXPECT_TRUE(v["alpha"][99].is_null());
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(v["zeta"].to_int64(), 1);
  EXPECT_EQ(v["alpha"].to_int64(), std::unexpected(json::NumberError::not_a_number));
}

TEST(ValueTest, SetReplacesInPlaceAndEraseRemovesEveryCopy) {
  json::Object o{{"a", 1}, {"b", 2}, {"a", 3}};
  EXPECT_EQ(o.count("a"), 2u);
  EXPECT_EQ(*o.find("a"), json::Value(3));  // the later member wins a lookup
  o.set("b", "two");
  o.set("c", false);
  EXPECT_EQ(json::write(json::Value(o)), R"({"a":1,"b":"two","a":3,"c":false})");
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  EXPECT_EQ(json::write(json::Value(o)), R"({"b":"two","c":false})");
}

TEST(ValueTest, NumbersKeepTheirText) {
  EXPECT_EQ(json::Value::number("1.50")->number_text(), "1.50");
  EXPECT_EQ(json::Value::number("-0")->number_text(), "-0");
  EXPECT_FALSE(json::Value::number("1."));
  EXPECT_FALSE(json::Value::number("NaN"));
  EXPECT_EQ(json::Value(-42).number_text(), "-42");
  EXPECT_EQ(json::Value(18446744073709551615ull).number_text(), "18446744073709551615");
  EXPECT_EQ(json::Value(0.1).number_text(), "0.1");
  EXPECT_TRUE(json::Value(std::numeric_limits<double>::infinity()).is_null());
  // Same number, different text: not equal, so nothing is silently rewritten.
  EXPECT_NE(*json::Value::number("1.0"), *json::Value::number("1"));
}

TEST(ValueTest, CopiesAreDeepAndSelfNestedAssignmentIsSafe) {
  auto parsed = json::parse(R"({"a":{"b":[1,{"c":"long enough to live on the heap"}]}})");
  ASSERT_TRUE(parsed);
  json::Value copy = *parsed;
  copy.as_object().find("a")->as_object().set("b", "changed");
  EXPECT_EQ(json::write(*parsed), R"({"a":{"b":[1,{"c":"long enough to live on the heap"}]}})");
  EXPECT_NE(copy, *parsed);

  json::Value v = *parsed;
  v = v["a"]["b"][1];  // the source lives inside the target
  EXPECT_EQ(json::write(v), R"({"c":"long enough to live on the heap"})");
  json::Value w = *parsed;
  w = std::move(*w.find("a"));
  EXPECT_EQ(json::write(w), R"({"b":[1,{"c":"long enough to live on the heap"}]})");
}

// A parsed tree's blocks share chunks: every part must stay usable for as
// long as it lives, whichever part goes first and on whichever thread.
TEST(ValueTest, PartsOfAParsedTreeOutliveTheRestOnAnyThread) {
  std::string text = "[";
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) text += ",";
    text += R"({"id":{"N":")" + std::to_string(i) + R"("},"tags":{"SS":["a","b"]},"nested":[[[)" + std::to_string(i) +
            "]]]}";
  }
  text += "]";
  std::vector<json::Value> kept;
  {
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed);
    json::Array& items = parsed->as_array();
    kept.push_back(std::move(items[0]));                                            // moved out: keeps its chunk
    kept.push_back(items[1500]);                                                    // copied out: its own blocks
    kept.push_back(std::move(*items[2999].find("nested")));                         // from the last chunk
    items[7].as_object().add("more", json::Array{1, 2, 3});                         // a heap block among chunk blocks
    items.resize(10);                                                               // drops most chunks' blocks here
    std::thread([tail = std::move(*parsed)]() mutable { tail = nullptr; }).join();  // the rest elsewhere
  }
  EXPECT_EQ(json::write(kept[0]), R"({"id":{"N":"0"},"tags":{"SS":["a","b"]},"nested":[[[0]]]})");
  EXPECT_EQ(json::write(kept[1]), R"({"id":{"N":"1500"},"tags":{"SS":["a","b"]},"nested":[[[1500]]]})");
  EXPECT_EQ(json::write(kept[2]), "[[[2999]]]");
  kept[2].as_array().push_back("grown");  // a chunk block outgrown into a heap block
  EXPECT_EQ(json::write(kept[2]), R"([[[2999]],"grown"])");
}

// Parts of a parsed tree that hold only short texts are released whole, by
// the count of their blocks. Any change made to such a part after the parse
// (through each way in, several levels down) must be released too, and a
// member replaced by a repeat while parsing must not be counted twice.
// (The sanitizer build reports what would leak or be freed early.)
TEST(ValueTest, PartsChangedAfterTheParseAreReleasedWithTheirChanges) {
  const std::string long_text(40, 'x');
  const std::string text = R"({"a":{"b":[1,{"c":"d"}],"e":{"f":true}},"g":[[2],{"h":null}]})";
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    std::string written;
  };
  const Case cases[] = {
      {"add through as_object",
       [&](json::Value& v) { v.as_object()[0].value.as_object().add("n", long_text); },
       R"({"a":{"b":[1,{"c":"d"}],"e":{"f":true},"n":")" + long_text + R"("},"g":[[2],{"h":null}]})"},
      {"set through find",
       [&](json::Value& v) { v.find("a")->find("e")->if_object()->set("f", long_text); },
       R"({"a":{"b":[1,{"c":"d"}],"e":{"f":")" + long_text + R"("}},"g":[[2],{"h":null}]})"},
      {"grow through as_array",
       [&](json::Value& v) { v.find("g")->as_array()[0].as_array().push_back(long_text); },
       R"({"a":{"b":[1,{"c":"d"}],"e":{"f":true}},"g":[[2,")" + long_text + R"("],{"h":null}]})"},
      {"replace through if_array",
       [&](json::Value& v) { (*v.find("a")->find("b")->if_array())[1] = json::Array{long_text}; },
       R"({"a":{"b":[1,[")" + long_text + R"("]],"e":{"f":true}},"g":[[2],{"h":null}]})"},
      {"lengthen a text in place",
       [&](json::Value& v) { v.find("a")->find("b")->as_array()[1].find("c")->as_string() += long_text; },
       R"({"a":{"b":[1,{"c":"d)" + long_text + R"("}],"e":{"f":true}},"g":[[2],{"h":null}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed);
    c.change(*parsed);
    EXPECT_EQ(json::write(*parsed), c.written);
  }

  json::ParseOptions last_wins;
  last_wins.duplicate_keys = json::ParseOptions::DuplicateKeys::last_wins;
  json::Value kept;
  {
    auto parsed = json::parse(R"([{"o":{"a":{"x":[1]},"a":{"y":[2]}}},{"k":[3]}])", last_wins);
    ASSERT_TRUE(parsed);
    kept = std::move(parsed->as_array()[1]);  // shares the chunk, outlives the rest
  }
  EXPECT_EQ(json::write(kept), R"({"k":[3]})");
}

// Parts of a parsed tree that hold a few long texts (each in a heap block)
// free them from a list at their teardown, without walking the part, and an
// enclosing part's list takes over those of the parts inside it. Any change
// after the parse must leave every text freed exactly once, whether it is
// made to a part with a list, to one whose list was taken over, or to a part
// moved or copied out. (The sanitizer build reports a text freed twice or
// never.)
TEST(ValueTest, LongTextsOfAParsedTreeAreFreedOnceWhateverChangesAfterTheParse) {
  const std::string l1(20, 'a'), l2(30, 'b'), l3(40, 'c'), l4(16, 'd'), l5(50, 'e'), l6(17, 'f');
  const std::string key(24, 'k');
  // Lists form at {"c",...}, then b, e, a, the inner array of g, g and the
  // whole text, each taking over those below it.
  const std::string text = R"({"a":{"b":[1,{"c":")" + l1 + R"(","c2":")" + l2 + R"("}],"e":{"f":")" + l3 +
                           R"(","g":")" + l4 + R"("}},"g":[[")" + l5 + R"(",")" + l6 + R"("],{"h":")" + l1 +
                           R"("}],")" + key + R"(":12345678901234567890.5})";
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    std::function<void(const json::Value&)> check;
  };
  const Case cases[] = {
      {"nothing", [](json::Value&) {}, [&](const json::Value& v) { EXPECT_EQ(json::write(v), text); }},
      {"add at the top", [&](json::Value& v) { v.as_object().add("n", l2); },
       [&](const json::Value& v) { EXPECT_EQ(v["n"].as_string(), l2); }},
      {"replace a text two levels down",
       [&](json::Value& v) { v.find("a")->find("e")->if_object()->set("f", "short"); },
       [&](const json::Value& v) { EXPECT_EQ(v["a"]["e"]["f"].as_string(), "short"); }},
      {"move a text out of a part whose list was taken over",
       [&](json::Value& v) {
         std::string taken = std::move(v.find("a")->find("b")->as_array()[1].find("c")->as_string());
         EXPECT_EQ(taken, l1);
       },
       [&](const json::Value& v) { EXPECT_EQ(v["a"]["b"][1]["c2"].as_string(), l2); }},
      {"replace a whole part", [&](json::Value& v) { (*v.find("g")->if_array())[0] = json::Array{l3}; },
       [&](const json::Value& v) { EXPECT_EQ(json::write(v["g"]), R"([[")" + l3 + R"("],{"h":")" + l1 + R"("}])"); }},
      {"rename a long member", [&](json::Value& v) { v.as_object()[2].key = "short"; },
       [&](const json::Value& v) { EXPECT_EQ(v["short"].number_text(), "12345678901234567890.5"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed);
    c.change(*parsed);
    c.check(*parsed);
    json::Value copy = *parsed;  // a copy has texts of its own
    EXPECT_EQ(copy, *parsed);
  }

  // Items with lists of their own, as in a page of typed items: too many
  // texts in all for the page to take them over.
  std::string page = "[";
  for (int i = 0; i < 300; ++i) {
    page += (i > 0 ? "," : "") + std::string(R"({"pk":{"S":"tenant#0042|user#)") + std::to_string(100000 + i) +
            R"("},"note":{"S":")" + l5 + R"("},"n":)" + std::to_string(i) + "}";
  }
  page += "]";
  std::vector<json::Value> kept;
  {
    auto parsed = json::parse(page);
    ASSERT_TRUE(parsed);
    const json::Value& fifth = (*parsed)[5];
    kept.push_back(fifth);  // copied: no list
    json::Array& items = parsed->as_array();
    kept.push_back(std::move(items[7]));                 // moved out with its list
    items[9].as_object().add("more", l6);                // its list goes, the walk frees its texts
    kept.push_back(std::move(*items[11].find("note")));  // from an item whose list went
    items[13] = json::Value(json::parse(page)->as_array()[0]);
  }
  EXPECT_EQ(kept[0]["pk"]["S"].as_string(), "tenant#0042|user#100005");
  EXPECT_EQ(kept[1]["pk"]["S"].as_string(), "tenant#0042|user#100007");
  EXPECT_EQ(kept[1]["note"]["S"].as_string(), l5);
  EXPECT_EQ(kept[2]["S"].as_string(), l5);
  kept[1].as_object().add("later", l4);  // the moved item's list goes now
  EXPECT_EQ(kept[1].size(), 4u);
}

// A block larger than a chunk (an array of many elements) and a failed
// parse, which frees what it had read so far.
TEST(ValueTest, LargeBlocksAndFailedParsesReleaseEverything) {
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) text += i > 0 ? ",{\"k\":1}" : "{\"k\":1}";
  auto parsed = json::parse(text + "]");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 20000u);
  EXPECT_EQ((*parsed)[19999]["k"].to_int64(), 1);
  EXPECT_FALSE(json::parse(text + ",]"));
}

// Members and elements made in place without arguments, over blocks a tree of
// long texts has just released, so that anything left in them would show.
TEST(ValueTest, MembersAndElementsGrownInPlaceAreEmptyNamesAndNulls) {
  for (int round = 0; round < 2; ++round) {
    (void)json::parse(R"({"a name long enough for the heap":["and a value long enough for it too",{"k":"v"}]})");
    json::Object o;
    o.members().resize(2);
    json::Array a(3);
    a.emplace_back();
    o.add("a", std::move(a));
    EXPECT_EQ(json::write(json::Value(std::move(o))), R"({"":null,"":null,"a":[null,null,null,null]})");
  }
}

}  // namespace
