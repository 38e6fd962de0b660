#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace json = platform::json;
using Dup = json::ParseOptions::DuplicateKeys;

namespace {

std::string error_of(std::string_view text, const json::ParseOptions& options = {}) {
  auto v = json::parse(text, options);
  return v ? std::string("<parsed>") : v.error().to_string();
}

TEST(ParserTest, CompactTextRoundTripsByteForByte) {
  const char* texts[] = {
      R"({"n":[1.50,-0,0.0,1E+2,-1e-7,1234567890123456789012345678901234567890.000100]})",
      R"({"z":1,"a":2,"m":{"b":null,"a":true}})",
      R"(["été","日本","😀","\"\\\n\t\u0001","a/b"])",
      R"([[],{},[[]],"",false])",
  };
  for (const char* text : texts) {
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error().to_string();
    EXPECT_EQ(json::write(*v), text);
  }
}

TEST(ParserTest, EscapesDecodeToUtf8) {
  auto v = json::parse(R"(["\u00e9\u65e5\ud83d\ude00","\/\b\f\r","\u0000"])");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0].as_string(), "é日😀");
  EXPECT_EQ((*v)[1].as_string(), "/\b\f\r");
  EXPECT_EQ((*v)[2].as_string(), std::string(1, '\0'));
  EXPECT_EQ(json::write(*v), R"(["é日😀","/\b\f\r","\u0000"])");
}

TEST(ParserTest, WhitespaceOnlyAroundTheValue) {
  auto v = json::parse(" \t\r\n{ \"a\" : [ 1 , 2 ] }\n ");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write(*v), R"({"a":[1,2]})");
}

TEST(ParserTest, RepeatedKeysFollowTheChosenPolicy) {
  const char* text = R"({"a":1,"b":2,"a":3})";
  EXPECT_EQ(json::write(*json::parse(text)), text);
  EXPECT_EQ(json::write(*json::parse(text, {.duplicate_keys = Dup::last_wins})), R"({"a":3,"b":2})");
  EXPECT_EQ(error_of(text, {.duplicate_keys = Dup::reject}), "duplicate key at line 1 column 16");
  // Past the point where a hash index takes over, the policy still holds.
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += "\"k3\":\"again\"}";
  auto last = json::parse(many, {.duplicate_keys = Dup::last_wins});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), 40u);
  EXPECT_EQ(last->as_object()[3].value.as_string(), "again");
  EXPECT_EQ(json::parse(many, {.duplicate_keys = Dup::reject}).error().kind, json::ErrorKind::duplicate_key);
}

TEST(ParserTest, EscapedNamesAreComparedAndKeptByTheirDecodedText) {
  // Names spelled with escapes, also inside nested objects read after them
  // and in an object large enough for the hash index.
  std::string many = "{";
  for (int i = 0; i < 20; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += R"("\u006b3":"again"})";
  struct Case {
    std::string text;
    std::string last_wins;
  };
  const Case cases[] = {
      {R"({"a":1,"\u0061":2})", R"({"a":2})"},
      {R"({"\u00e9":{"\n":[1],"x":{"\"q\"":true}},"é":0})", R"({"é":0})"},
      {R"({"\ud83d\ude00":{"in\tner":1,"in\u0009ner":2}})", R"({"😀":{"in\tner":2}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto kept = json::parse(c.text);
    ASSERT_TRUE(kept);
    // Every member is kept under its decoded name, in text order.
    auto again = json::parse(json::write(*kept));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *kept);
    EXPECT_EQ(json::write(*json::parse(c.text, {.duplicate_keys = Dup::last_wins})), c.last_wins);
    EXPECT_EQ(json::parse(c.text, {.duplicate_keys = Dup::reject}).error().kind, json::ErrorKind::duplicate_key);
  }
  auto kept = json::parse(R"({"\u0061":{"b":1},"a\/":2})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(json::write(*kept), R"({"a":{"b":1},"a/":2})");
  auto last = json::parse(many, {.duplicate_keys = Dup::last_wins});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), 20u);
  EXPECT_EQ(last->as_object()[3].value.as_string(), "again");
  EXPECT_EQ(json::parse(many, {.duplicate_keys = Dup::reject}).error().kind, json::ErrorKind::duplicate_key);
}

TEST(ParserTest, SyntaxErrorsNameKindAndPlace) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"01", "trailing characters at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "invalid unicode code point at line 1 column 13"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xFF\"", "invalid UTF-8 at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid UTF-8 at line 1 column 2"},          // overlong "/"
      {"\"\xED\xA0\x80\"", "invalid UTF-8 at line 1 column 2"},      // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 at line 1 column 2"},  // above U+10FFFF
      {"\"\xE2\x82\"", "invalid UTF-8 at line 1 column 2"},          // cut short
      {"\"\xE2\x82", "EOF while parsing a string at line 1 column 3"},
      {"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
      // The end of the text, and a 0 byte, where a token is looked for.
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1 ", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\":1, ", "EOF while parsing an object at line 1 column 8"},
      {"[1 ", "EOF while parsing a list at line 1 column 3"},
      {std::string("[\0]", 3), "expected value at line 1 column 2"},
      {std::string("[1\0]", 4), "expected `,` or `]` at line 1 column 3"},
      {std::string("{\"a\"\0:1}", 8), "expected `:` at line 1 column 5"},
      {std::string("{\"a\":1\0}", 8), "expected `,` or `}` at line 1 column 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(ParserTest, ErrorsNeverEchoTheInput) {
  const char* texts[] = {
      R"({"password":"hunter2-SECRET" x})",
      R"(["hunter2-SECRET)",
      R"({"k":"hunter2-SECRET\q"})",
      R"([1, hunter2-SECRET])",
  };
  for (const char* text : texts) {
    const std::string e = error_of(text);
    EXPECT_EQ(e.find("SECRET"), std::string::npos) << e;
    EXPECT_EQ(e.find("hunter2"), std::string::npos) << e;
  }
}

TEST(ParserTest, NestingStopsAtTheLimit) {
  const auto nested = [](int depth, char open, const std::string& inner, char close) {
    return std::string(static_cast<std::size_t>(depth), open) + inner +
           std::string(static_cast<std::size_t>(depth), close);
  };
  EXPECT_TRUE(json::parse(nested(127, '[', "", ']')));
  EXPECT_EQ(error_of(nested(128, '[', "", ']')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_EQ(json::parse(objects).error().kind, json::ErrorKind::recursion_limit);
  EXPECT_TRUE(json::parse(nested(10, '[', "", ']'), {.max_depth = 10}));
  EXPECT_FALSE(json::parse(nested(11, '[', "", ']'), {.max_depth = 10}));
}

// An object of many members and an array of many elements, all texts too long
// to be kept inline, open at once: every text is read whole and in place, and
// when reading stops part-way, the texts read so far are released (the
// sanitizer build reports any that are not).
TEST(ParserTest, ManyLongTextsOpenAtOnceAreKeptAndReleasedOnError) {
  const auto long_text = [](int i) { return "text number " + std::to_string(i) + " padded past the inline size"; };
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"m" + std::to_string(i) + "\":\"" + long_text(i) + "\",";
  text += "\"a\":[";
  for (int i = 0; i < 200; ++i) text += (i == 0 ? "\"" : ",\"") + long_text(i) + (i % 7 == 0 ? "\\n\"" : "\"");
  text += "]}";

  auto v = json::parse(text);
  ASSERT_TRUE(v) << v.error().to_string();
  ASSERT_EQ(v->size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ((*v)["m" + std::to_string(i)].as_string(), long_text(i));
  const json::Value& a = (*v)["a"];
  ASSERT_EQ(a.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(a[static_cast<std::size_t>(i)].as_string(), long_text(i) + (i % 7 == 0 ? "\n" : ""));
  EXPECT_EQ(json::write(*v), text);

  const std::size_t cuts[] = {text.size() - 1, text.size() - 2, text.size() / 2, text.find("\"a\"") + 3};
  for (const std::size_t cut : cuts) {
    EXPECT_FALSE(json::parse(std::string_view(text).substr(0, cut))) << cut;
  }
}

TEST(ParserTest, HostileInputIsRefusedWithoutCrashing) {
  const std::size_t mb = 1 << 20;
  EXPECT_EQ(json::parse(std::string(mb, '[')).error().kind, json::ErrorKind::recursion_limit);
  EXPECT_EQ(json::parse(std::string(mb, '{')).error().message, "key must be a string");
  EXPECT_EQ(json::parse("\"" + std::string(mb, 'a')).error().message, "EOF while parsing a string");
  EXPECT_EQ(json::parse(std::string(mb, '\xFF')).error().message, "expected value");
  std::string nul_inside = "[\"a";
  nul_inside.push_back('\0');
  nul_inside += "\"]";
  EXPECT_EQ(json::parse(nul_inside).error().message,
            "control character (\\u0000-\\u001F) found while parsing a string");

  // Random damage to a valid document: every result is a value or an error.
  const std::string seed =
      R"({"Items":[{"pk":{"S":"user#1 é"},"n":{"N":"-1.5e3"},"l":{"L":[{"BOOL":true},{"NULL":true}]}}],"Count":1,"s":"\ud83d\ude00\n"})";
  std::mt19937 rng(7);
  const char alphabet[] = "{}[]\",:\\u0123456789eE+-.tfnl \xC3\xA9\xED\xF0\x80\xBF";
  for (int round = 0; round < 20000; ++round) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text[at] = alphabet[rng() % (sizeof(alphabet) - 1)];
          break;
        case 1:
          text.erase(at, 1 + rng() % 3);
          break;
        default:
          text.insert(at, 1, alphabet[rng() % (sizeof(alphabet) - 1)]);
      }
      if (text.empty()) text = "x";
    }
    auto v = json::parse(text);
    if (v) {
      // Whatever parses writes back to text that parses to the same value.
      auto again = json::parse(json::write(*v));
      ASSERT_TRUE(again) << text;
      EXPECT_EQ(*again, *v);
    } else {
      EXPECT_GE(v.error().line, 1u);
    }
  }
}

}  // namespace

namespace {

// Strings are scanned 32, 16 or 8 bytes at a time: put each kind of byte that ends
// a plain run at every place around the word edges, in strings of every
// length up to ten words, and check the reader, the writer and the
// reader's errors all see it exactly there.
TEST(ParserTest, StringScanFindsEveryStopByteAtEveryPlace) {
  struct Stop {
    std::string_view raw;      // as it stands in the JSON text
    std::string_view decoded;  // as the parsed string holds it
    std::string_view written;  // as the compact writer puts it back
  };
  const Stop stops[] = {{"\\\"", "\"", "\\\""},
                        {"\\\\", "\\", "\\\\"},
                        {"\\n", "\n", "\\n"},
                        {"\\u001f", "\x1f", "\\u001f"},
                        {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
                        {"~", "~", "~"},
                        {" ", " ", " "}};
  for (std::size_t length = 0; length <= 80; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const Stop& stop : stops) {
        const std::string before(at, 'a');
        const std::string after(length - at, 'b');
        const std::string text = "\"" + before + std::string(stop.raw) + after + "\"";
        auto v = json::parse(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(v->as_string(), before + std::string(stop.decoded) + after) << text;
        EXPECT_EQ(json::write(*v), "\"" + before + std::string(stop.written) + after + "\"") << text;
        // The same as a member name.
        auto o = json::parse("{" + text + ":0}");
        ASSERT_TRUE(o) << text;
        EXPECT_EQ(o->as_object()[0].key, before + std::string(stop.decoded) + after) << text;
        EXPECT_EQ(json::write(*o), "{\"" + before + std::string(stop.written) + after + "\":0}") << text;
      }
      // A raw control character or a broken UTF-8 byte is refused where it stands.
      const std::string prefix = "\"" + std::string(at, 'a');
      const std::string column = std::to_string(prefix.size() + 1);
      EXPECT_EQ(error_of(prefix + "\x01" + std::string(length - at, 'b') + "\""),
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
      EXPECT_EQ(error_of(prefix + "\xFF" + std::string(length - at, 'b') + "\""),
                "invalid UTF-8 at line 1 column " + column);
      // The writer replaces a byte that is not UTF-8 wherever it stands.
      std::string bad = std::string(at, 'a') + "\xFF" + std::string(length - at, 'b');
      EXPECT_EQ(json::write(json::Value(bad)),
                "\"" + std::string(at, 'a') + "\xEF\xBF\xBD" + std::string(length - at, 'b') + "\"");
    }
  }
}

// Short names, strings and numbers are copied sixteen bytes at a time where
// sixteen can be read: near the end of the text they must not be. Each text
// stands in a heap block of exactly its size, so that the sanitizer build
// sees any read past it.
TEST(ParserTest, ShortTextsNearTheEndAreReadWithinTheText) {
  for (std::size_t length = 1; length <= 20; ++length) {
    const std::string word(length, 'w');
    const std::string digits = "1" + std::string(length - 1, '0');
    const std::string texts[] = {
        "{\"" + word + "\":0}",          "[\"" + word + "\"]",        "\"" + word + "\"",
        "[" + digits + "]",               digits,                      "{\"k\":" + digits + "}",
        "{\"" + word + "\":\"" + word + "\"}", "[\"" + word + "\\n\"]",
    };
    for (const std::string& text : texts) {
      const auto block = std::make_unique<char[]>(text.size());
      std::memcpy(block.get(), text.data(), text.size());
      auto v = json::parse(std::string_view(block.get(), text.size()));
      ASSERT_TRUE(v) << text;
      EXPECT_EQ(json::write(*v), text);
    }
  }
}

}  // namespace
