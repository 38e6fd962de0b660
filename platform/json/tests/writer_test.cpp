#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace json = platform::json;

namespace payload {

struct Page {
  std::string table;
  std::optional<std::string> cursor;
  std::vector<std::int64_t> counts;
  double ratio = 0;
};

void to_json(json::Writer& w, const Page& p) {
  w.begin_object()
      .member("table", p.table)
      .member("cursor", p.cursor)
      .member("counts", p.counts)
      .member("ratio", p.ratio)
      .end_object();
}

}  // namespace payload

namespace {

TEST(WriterTest, CompactAndPrettyLayouts) {
  auto v = json::parse(R"({"a":1,"b":[true,{"c":null}],"e":{},"f":[],"g":"x"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write(*v), R"({"a":1,"b":[true,{"c":null}],"e":{},"f":[],"g":"x"})");
  EXPECT_EQ(json::write(*v, json::Layout::pretty),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": [],\n"
            "  \"g\": \"x\"\n"
            "}");
  EXPECT_EQ(json::write(json::Value("s"), json::Layout::pretty), "\"s\"");

  // A whole value written inside an open object keeps the surrounding indentation.
  std::string out;
  json::Writer w(out, json::Layout::pretty);
  w.begin_object().key("inner").value(*json::parse(R"({"x":[1]})")).key("n").null().end_object();
  EXPECT_EQ(out, "{\n  \"inner\": {\n    \"x\": [\n      1\n    ]\n  },\n  \"n\": null\n}");
}

TEST(WriterTest, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"é日😀\u2028", "\"é日😀\u2028\""},
  };
  for (const Case& c : cases) {
    std::string out;
    json::Writer w(out);
    w.string(c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_FALSE(w.replaced_invalid_utf8());
  }
}

TEST(WriterTest, InvalidUtf8IsReplacedAndReported) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("k\xFF").string("a\xC0\xAFz\xE2\x82").end_object();
  EXPECT_EQ(out, "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  EXPECT_TRUE(w.replaced_invalid_utf8());
  EXPECT_TRUE(json::parse(out));
}

TEST(WriterTest, PayloadWriterKeepsKeyOrderAndWritesNullForAbsent) {
  payload::Page page{"orders", std::nullopt, {1, -2}, 0.5};
  EXPECT_EQ(json::to_json_text(page), R"({"table":"orders","cursor":null,"counts":[1,-2],"ratio":0.5})");
  page.cursor = "c1";
  page.ratio = 3.0;
  EXPECT_EQ(json::to_json_text(page, json::Layout::pretty),
            "{\n  \"table\": \"orders\",\n  \"cursor\": \"c1\",\n  \"counts\": [\n    1,\n    -2\n  ],\n"
            "  \"ratio\": 3.0\n}");
  json::Object extra{{"z", 1}, {"a", json::Array{}}};
  EXPECT_EQ(json::to_json_text(extra), R"({"z":1,"a":[]})");
  std::vector<payload::Page> pages(2);
  EXPECT_EQ(
      json::to_json_text(pages),
      R"([{"table":"","cursor":null,"counts":[],"ratio":0.0},{"table":"","cursor":null,"counts":[],"ratio":0.0}])");
}

TEST(WriterTest, NumbersAreWrittenExactly) {
  std::string out;
  json::Writer w(out);
  w.begin_array()
      .integer(INT64_MIN)
      .unsigned_integer(UINT64_MAX)
      .floating(0.1)
      .floating(std::numeric_limits<double>::quiet_NaN())
      .floating(-std::numeric_limits<double>::infinity())
      .number_text("1.50")
      .end_array();
  EXPECT_EQ(out, "[-9223372036854775808,18446744073709551615,0.1,null,null,1.50]");
}

}  // namespace

// A parsed value's offset in its text sizes the output buffer: exact for the
// whole text, too large for a part of it or for the pretty layout. The text
// written is the same either way, and a small part does not keep a buffer
// the size of the text.
TEST(WriterTest, ParsedValuesOfAnySizeAreWrittenExactly) {
  std::string text = "{\"pad\":\"";
  text.append(300000, 'x');
  text += "\",\"list\":[1,\"a\\n\",{\"k\":-0.5e3}],\"tail\":{\"t\":true}}";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write(*v), text);
  const std::string pretty = json::write(*v, json::Layout::pretty);
  EXPECT_EQ(json::write(*json::parse(pretty)), text);
  EXPECT_GT(pretty.size(), text.size());

  const std::string tail = json::write((*v)["tail"]);
  EXPECT_EQ(tail, R"({"t":true})");
  EXPECT_LT(tail.capacity(), 65536u);

  // Appended after what the string already holds.
  std::string out = "prefix:";
  json::write(out, (*v)["list"]);
  EXPECT_EQ(out, R"(prefix:[1,"a\n",{"k":-0.5e3}])");
}

// Names and values of a tree are checked in blocks of sixteen bytes: a byte
// that needs an escape (or a UTF-8 check) at any place of a short or a just
// longer text, and bytes left past the end of a shortened text, give the same
// text and the same report as the writer's string().
TEST(WriterTest, TreeTextsAreEscapedLikeWriterStrings) {
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\xC3\xA9", "\xFF", "\xE2\x82"};
  for (std::size_t len = 0; len <= 17; ++len) {
    for (std::size_t at = 0; at <= len; ++at) {
      for (const std::string& special : specials) {
        std::string text(len, 'a');
        if (at < len) text.replace(at, 1, special);
        json::Object o;
        o.add(text, json::Value(text));
        std::string expected;
        json::Writer reference(expected);
        reference.begin_object().key(text).string(text).end_object();

        std::string out;
        json::Writer w(out);
        w.value(json::Value(std::move(o)));
        ASSERT_EQ(out, expected) << "length " << len << " at " << at;
        EXPECT_EQ(w.replaced_invalid_utf8(), reference.replaced_invalid_utf8());
      }
    }
  }
  // A text cut short keeps its old bytes past its end; they are not written.
  std::string cut = "abc\"\\\n\xFF" + std::string(8, 'z');
  cut.resize(3);
  std::string long_cut = "qq\"\\\n\x01\xFF" + std::string(40, 'z');
  long_cut.resize(2);
  json::Array texts;
  texts.emplace_back(std::move(cut));
  texts.emplace_back(std::move(long_cut));
  ASSERT_GE(texts[1].as_string().capacity(), 40u);
  EXPECT_EQ(json::write(json::Value(std::move(texts))), R"(["abc","qq"])");
}
