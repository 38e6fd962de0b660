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
  for (const char* bad : {"{", "[1,]", "{\"a\":1,}", "01", "1.", "-", "\"\x01\"", "\"\\x\"", "\"\\ud800\"", "tru",
                          "{\"a\" 1}", "[1] [2]", "nul", "{1:2}"}) {
    EXPECT_FALSE(roundtrip(bad)) << bad;
  }
}

TEST(StreamReader, BoundsNestingDepth) {
  std::string deep(1000, '[');
  deep += std::string(1000, ']');
  EXPECT_FALSE(roundtrip(deep));
}

// Keys and strings are scanned eight bytes at a time: an escape or a raw
// control character is found at every place around the word edges.
TEST(StreamReader, StringScanFindsEveryStopByteAtEveryPlace) {
  for (std::size_t length = 0; length <= 24; ++length) {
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

}  // namespace
}  // namespace platform::json
