#include <platform/json/stream_reader.hpp>
#include <platform/json/writer.hpp>

#include <gtest/gtest.h>

namespace platform::json {
namespace {

// Reads any value back into compact text through the pull interface.
bool echo(StreamReader& in, Writer& out) {
  switch (in.peek()) {
    case StreamReader::Kind::object:
      if (!in.begin_object()) return false;
      out.begin_object();
      while (auto key = in.next_key()) {
        out.key(*key);
        if (!echo(in, out)) return false;
      }
      out.end_object();
      return !in.failed();
    case StreamReader::Kind::array:
      if (!in.begin_array()) return false;
      out.begin_array();
      while (in.next_element())
        if (!echo(in, out)) return false;
      out.end_array();
      return !in.failed();
    case StreamReader::Kind::string: {
      auto s = in.read_string();
      if (s) out.string(*s);
      return s.has_value();
    }
    case StreamReader::Kind::number: {
      auto n = in.read_number();
      if (n) out.number_text(*n);
      return n.has_value();
    }
    case StreamReader::Kind::boolean: {
      auto b = in.read_bool();
      if (b) out.boolean(*b);
      return b.has_value();
    }
    case StreamReader::Kind::null:
      out.null();
      return in.read_null();
    default:
      return false;
  }
}

std::optional<std::string> roundtrip(std::string_view text) {
  StreamReader in(text);
  std::string written;
  Writer out(written);
  if (!echo(in, out) || !in.at_end()) return std::nullopt;
  return written;
}

TEST(StreamReader, ReadsExactNumbersEscapesAndNesting) {
  EXPECT_EQ(roundtrip(R"( {"a" : [1.50, -0, 1e400, true, null], "\u00e9\ud83d\ude00": "x\"\\\/\n\u0001"} )"),
            "{\"a\":[1.50,-0,1e400,true,null],\"é😀\":\"x\\\"\\\\/\\n\\u0001\"}");
}

TEST(StreamReader, RefusesMalformedText) {
  for (const char* bad :
       {"{", "[1,]", "{\"a\":1,}", "01", "1.", "-", "\"\x01\"", "\"\\x\"", "\"\\ud800\"", "tru", "{\"a\" 1}", "[1] [2]",
        "nul", "{1:2}", "[[] []]", "[[1],]", "{\"a\":{}\"b\":1}", "{\"a\":[]]", "[{}"}) {
    EXPECT_FALSE(roundtrip(bad)) << bad;
  }
}

TEST(StreamReader, SeparatorsAreCheckedAfterNestedContainers) {
  EXPECT_EQ(roundtrip(R"([[], [1, [2]], {}, {"a": {"b": []}, "c": 3}])"), R"([[],[1,[2]],{},{"a":{"b":[]},"c":3}])");
}

// A string read as a view is the text itself when it has no escapes, else
// the decoded text; either way the reader ends where read_string ends, and
// fails where it fails.
TEST(StreamReader, StringViewsMatchReadString) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> value;
    bool view_into_text;
  };
  const Case cases[] = {
      {R"("")", "", true},
      {R"("plain Zürich text")", "plain Zürich text", true},
      {R"("tab\tin")", "tab\tin", false},
      {R"("ends in an escape\n")", "ends in an escape\n", false},
      {R"("\u00e9")", "\xC3\xA9", false},
      {R"("pair \ud83d\ude00 end")", "pair \xF0\x9F\x98\x80 end", false},
      {R"("unterminated)", std::nullopt, false},
      {R"("ends in a lone backslash\)", std::nullopt, false},
      {"\"raw \x01 control\"", std::nullopt, false},
      {R"("bad \x escape")", std::nullopt, false},
      {R"("lone \ud800 high")", std::nullopt, false},
      {R"("lone \udc00 low")", std::nullopt, false},
      {R"("short \u12")", std::nullopt, false},
      {"17", std::nullopt, false},
  };
  for (const auto& c : cases) {
    StreamReader by_view(c.text);
    StreamReader by_copy(c.text);
    const auto view = by_view.read_string_view();
    const auto copy = by_copy.read_string();
    ASSERT_EQ(view.has_value(), c.value.has_value()) << c.text;
    EXPECT_EQ(copy.has_value(), c.value.has_value()) << c.text;
    EXPECT_EQ(by_view.position(), by_copy.position()) << c.text;
    EXPECT_EQ(by_view.failed(), !c.value.has_value()) << c.text;
    if (!view) continue;
    EXPECT_EQ(*view, *c.value) << c.text;
    EXPECT_EQ(*copy, *c.value) << c.text;
    const bool inside = view->data() >= c.text.data() && view->data() + view->size() <= c.text.data() + c.text.size();
    EXPECT_EQ(inside, c.view_into_text) << c.text;
    EXPECT_TRUE(by_view.at_end()) << c.text;
  }
}

// An escaped key keeps its decoded text while the member's escaped value is
// read; the decode buffers are reused from one string to the next.
TEST(StreamReader, EscapedKeyOutlivesItsValue) {
  StreamReader in(R"({"long\tkey\n": "a much longer escaped value\t", "k\"": "\u0041", "plain": "x"})");
  ASSERT_TRUE(in.begin_object());
  auto key = in.next_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(in.read_string_view(), "a much longer escaped value\t");
  EXPECT_EQ(*key, "long\tkey\n");
  key = in.next_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(in.read_string_view(), "A");
  EXPECT_EQ(*key, "k\"");
  EXPECT_EQ(in.next_key(), "plain");
  EXPECT_EQ(in.read_string_view(), "x");
  EXPECT_FALSE(in.next_key());
  EXPECT_TRUE(in.at_end());
}

TEST(StreamReader, BoundsNestingDepth) {
  std::string deep(1000, '[');
  deep += std::string(1000, ']');
  EXPECT_FALSE(roundtrip(deep));
}

// Keys and strings are scanned 32, 16 or 8 bytes at a time: an escape or
// a raw control character is found at every place around the block edges.
TEST(StreamReader, StringScanFindsEveryStopByteAtEveryPlace) {
  for (std::size_t length = 0; length <= 80; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      const std::string before(at, 'a');
      const std::string after(length - at, 'b');
      for (std::string_view escape : {"\\\"", "\\\\", "\\n", "\\u00e9"}) {
        const std::string s = before + std::string(escape) + after;
        const std::string text = "{\"" + s + "\":\"" + s + "\"}";
        StreamReader in(text);
        ASSERT_TRUE(in.begin_object());
        auto key = in.next_key();
        ASSERT_TRUE(key) << text;
        std::string decoded = before +
                              (escape == "\\\""   ? "\""
                               : escape == "\\\\" ? "\\"
                               : escape == "\\n"  ? "\n"
                                                  : "\xC3\xA9") +
                              after;
        EXPECT_EQ(*key, decoded) << text;
        EXPECT_EQ(in.read_string(), decoded) << text;
        EXPECT_FALSE(in.next_key());
        EXPECT_TRUE(in.at_end()) << text;
      }
      EXPECT_FALSE(roundtrip("\"" + before + "\x01" + after + "\""));
      EXPECT_FALSE(roundtrip("{\"" + before + "\x01" + after + "\":1}"));
    }
  }
}

// first_key() and end_object() leave the reader where begin_object(),
// next_key() and a next_key() that finds the end leave it, key, position
// and failure alike, in the one-step form and every form it must not take.
TEST(StreamReader, FirstKeyAndEndObjectStepAsTheGeneralCalls) {
  for (std::string_view text : {R"({"S":"customer#1"})", R"({"NULL":true} )",   R"({"N":"12"},)",    R"({"S":1})",
                                R"({"L":[{"S":"a"}]})",  R"({"NUMS":1,"S":2})", R"({"SSSSS":123})",  R"({"":12345})",
                                R"({"S" :12345})",       R"({ "S":12345})",     R"({"\u0053":"x"})", R"({"S\"":1234})",
                                "{\"S\tx\":1234}",       R"({"S":12345)",       R"({"S"12345})",     R"({})",
                                R"({"S":1}    )",        R"([{"S":1}])",        R"("text")",         R"({"S":"a",})",
                                R"({"BOOL":false })"}) {
    StreamReader quick(text);
    StreamReader general(text);
    const auto quick_key = quick.first_key();
    const auto general_key = general.begin_object() ? general.next_key() : std::nullopt;
    ASSERT_EQ(quick_key, general_key) << text;
    EXPECT_EQ(quick.position(), general.position()) << text;
    EXPECT_EQ(quick.failed(), general.failed()) << text;
    if (!quick_key) continue;
    EXPECT_EQ(quick.skip(), general.skip()) << text;
    const bool ended = quick.end_object();
    EXPECT_EQ(ended, !general.next_key() && !general.failed()) << text;
    EXPECT_EQ(quick.failed(), !ended) << text;  // another member is an error
    if (ended) {
      EXPECT_EQ(quick.position(), general.position()) << text;
      EXPECT_EQ(quick.at_end(), general.at_end()) << text;
    }
  }
}

// next_key_is() consumes a member's name only where it is written as it is
// and next_key() would read that very name, and then leaves the reader as
// next_key() does; anywhere else it consumes nothing, and next_key() reads
// on as if it had not been called.
TEST(StreamReader, NextKeyIsMatchesOnlyTheNameWrittenAsItIs) {
  struct Case {
    std::string_view text;  // an object; the name is tested at its second member
    std::string_view name;
    bool matches;
  };
  const Case cases[] = {
      {R"({"a":1,"pk":2})", "pk", true},
      {R"({"a":1,"":2})", "", true},
      {R"({"a":1,"pk":2})", "p", false},
      {R"({"a":1,"pk":2})", "pk2", false},
      {R"({"a":1,"pk":2})", "pk\"", false},
      {R"({"a":1, "pk":2})", "pk", false},
      {R"({"a":1,"pk" :2})", "pk", false},
      {R"({"a":1,"p\"k":2})", "p\"k", false},
      {R"({"a":1,"p\\k":2})", "p\\k", false},
      {R"({"a":1,"\u0070k":2})", "pk", false},
      {"{\"a\":1,\"p\tk\":2}", "p\tk", false},
      {R"({"a":1,"p"":2})", "p\"", false},
      {R"({"a":1,"p\":2,"q":3})", "p\\", false},
      {R"({"a":1})", "pk", false},
      {R"({"a":1,})", "pk", false},
      {R"({"a":1,"pk")", "pk", false},
      {R"({"a":1 "pk":2})", "pk", false},
  };
  for (const auto& c : cases) {
    StreamReader quick(c.text);
    StreamReader general(c.text);
    for (auto* in : {&quick, &general}) {
      ASSERT_EQ(in->first_key(), "a") << c.text;
      ASSERT_TRUE(in->skip()) << c.text;
    }
    const std::size_t before = quick.position();
    EXPECT_EQ(quick.next_key_is(c.name), c.matches) << c.text << " " << c.name;
    EXPECT_FALSE(quick.failed()) << c.text;
    if (c.matches) {
      EXPECT_EQ(general.next_key(), c.name) << c.text;
    } else {
      EXPECT_EQ(quick.position(), before) << c.text;
      EXPECT_EQ(quick.next_key(), general.next_key()) << c.text;
    }
    EXPECT_EQ(quick.position(), general.position()) << c.text;
    EXPECT_EQ(quick.failed(), general.failed()) << c.text;
    if (general.failed()) continue;
    EXPECT_EQ(quick.skip(), general.skip()) << c.text;
    EXPECT_EQ(quick.next_key(), general.next_key()) << c.text;
    EXPECT_EQ(quick.at_end(), general.at_end()) << c.text;
  }
  // The first member has no separator before it.
  StreamReader first(R"({"pk":{"S":"x"}})");
  ASSERT_TRUE(first.begin_object());
  EXPECT_FALSE(first.next_key_is("p"));
  EXPECT_TRUE(first.next_key_is("pk"));
  EXPECT_EQ(first.first_key(), "S");
  EXPECT_EQ(first.read_string_view(), "x");
  EXPECT_TRUE(first.end_object());
  EXPECT_FALSE(first.next_key());
  EXPECT_TRUE(first.at_end());
}

// The one-step form counts towards the nesting bound as begin_object() does.
TEST(StreamReader, FirstKeyBoundsNestingDepth) {
  const auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"M":)";
    return text + "1" + std::string(levels, '}');
  };
  const auto read = [](std::string_view text) {
    StreamReader in(text);
    int levels = 0;
    while (in.peek() == StreamReader::Kind::object) {
      if (!in.first_key()) return false;
      ++levels;
    }
    if (!in.read_number()) return false;
    while (levels-- > 0)
      if (!in.end_object()) return false;
    return in.at_end();
  };
  EXPECT_TRUE(read(nested(256)));
  EXPECT_FALSE(read(nested(257)));
  EXPECT_FALSE(roundtrip(nested(257)));
}

}  // namespace
}  // namespace platform::json
