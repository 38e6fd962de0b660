/*
 * Exercises a reader that takes the elements of one JSON array from a byte source, one at a time.
 * TextReader serves a fixed text and can be told to fail, while EndlessReader never comes to an
 * end. A test builds the reader on a source, sets an element limit where it needs one, calls
 * begin, and then calls next, which gives an element, an empty optional at the end of the array,
 * or an error. read_all runs that loop and turns the outcome into strings, so that elements and a
 * final error can be compared as one list.
 */
#include <platform/json/array_stream.hpp>
#include <platform/json/writer.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace platform::json {
namespace {

class TextReader final : public base::ByteReader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
    ++reads;
    // Zero means no failure at all. The call is counted before this test, so fail_after = 2 lets
    // two reads succeed and makes the third fail.
    if (fail_after && reads > fail_after) return std::unexpected(std::string("disk on fire"));
    // at_ never passes the end of the text, so the subtraction cannot wrap. Once the text is used
    // up n is 0, which is how the source reports its end.
    const std::size_t n = std::min(size, text_.size() - at_);
    std::copy_n(text_.data() + at_, n, buffer);
    at_ += n;
    return n;
  }
  int reads = 0;
  int fail_after = 0;

 private:
  std::string text_;
  std::size_t at_ = 0;
};

// The elements as compact JSON, then "!" and the error text when one came.
std::vector<std::string> read_all(const std::string& text, std::size_t buffer_size, std::uint32_t max_depth = 128) {
  TextReader source(text);
  ArrayStreamReader reader(source, buffer_size, max_depth);
  std::vector<std::string> out;
  if (auto opened = reader.begin("an array of things"); !opened) {
    out.push_back("!" + opened.error().to_string());
    return out;
  }
  while (true) {
    auto element = reader.next();
    if (!element) {
      out.push_back("!" + element.error().to_string());
      return out;
    }
    // An empty optional is the normal end of the array, so no "!" entry is added.
    if (!*element) return out;
    out.push_back(to_json_text(**element));
  }
}

TEST(ArrayStreamReader, ReadsElementsWithExactNumbersWhateverTheBufferSize) {
  const std::string text = " [ {\"a\" : 1.50, \"b\":[1e3,-0,\"x]\\\"y\"]},\n\"s\" , 12345678901234567890123 ,true,null,[]] \n";
  const std::vector<std::string> expected = {R"({"a":1.50,"b":[1e3,-0,"x]\"y"]})", R"("s")",
                                             "12345678901234567890123", "true", "null", "[]"};
  // Sizes 1, 2 and 7 split names, numbers and escapes across refills, while 8192 holds the whole
  // text at once. The string with a "]" and an escaped quote in it must not end its element early.
  for (std::size_t size : {1U, 2U, 7U, 8192U}) EXPECT_EQ(read_all(text, size), expected) << size;
  EXPECT_EQ(read_all("[]", 3), std::vector<std::string>());
}

TEST(ArrayStreamReader, NamesEveryFaultWithItsPlaceInTheWholeText) {
  // Places count from the start of the whole text, not of the element. In the tru case the second
  // line is a space and {"a":tru}, so column 10 is the brace found where the "e" was due.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":1})", "invalid type: map, expected an array of things at line 1 column 1"},
      {"\n  7", "invalid type: number, expected an array of things at line 2 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,2] x", "trailing characters at line 1 column 7"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,\n {\"a\":tru}]", "expected ident at line 2 column 10"},
      {"[1,\n {\"a\":\n  x}]", "expected value at line 3 column 3"},
      {"[{\"a\":1", "EOF while parsing an object at line 1 column 7"},
      {"[1,", "EOF while parsing a list at line 1 column 3"},
  };
  for (const auto& [text, error] : cases) {
    const auto out = read_all(text, 2);
    ASSERT_FALSE(out.empty()) << text;
    // Elements before the fault are still delivered: "[1,2] x" gives 1 and 2 first, so the error
    // is looked for in the last entry.
    EXPECT_EQ(out.back(), "!" + error) << text;
  }
}

TEST(ArrayStreamReader, BoundsNestingWithTheRootCounted) {
  // levels includes the outermost array, so 127 is the root plus 126 levels inside its element.
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_EQ(read_all(nested(127), 64).size(), 1U);
  EXPECT_EQ(read_all(nested(128), 64).back(), "!recursion limit exceeded at line 1 column 128");
}

TEST(ArrayStreamReader, PassesInputErrorsOnWithTheirPlaceAndCallerRefusalsAtTheElementEnd) {
  TextReader failing("[1,2,3,4,5,6,7,8,9]");
  // Two reads of 4 bytes deliver "[1,2,3,4" and the third fails, hence column 8, the last byte
  // received, in the expected error.
  failing.fail_after = 2;
  ArrayStreamReader broken(failing, 4);
  ASSERT_TRUE(broken.begin("an array"));
  std::string last;
  while (true) {
    auto element = broken.next();
    if (!element) {
      last = element.error().to_string();
      break;
    }
  }
  EXPECT_EQ(last, "disk on fire at line 1 column 8");
  EXPECT_EQ(failing.reads, 3);

  TextReader source("[\n  {\"pk\": 1}]");
  ArrayStreamReader reader(source);
  ASSERT_TRUE(reader.begin("an array"));
  ASSERT_TRUE(reader.next());
  // After next returns, the place is the last byte of that element: the closing brace, 11th on the
  // second line.
  EXPECT_EQ(reader.error_here("refused").to_string(), "refused at line 2 column 11");
}

// "[" then `fill` for ever: a source no element of which ever ends.
class EndlessReader final : public base::ByteReader {
 public:
  explicit EndlessReader(std::string start, char fill) : start_(std::move(start)), fill_(fill) {}
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
    std::size_t n = 0;
    // given is both the position in start_ and, once that is used up, the running total of bytes
    // handed out. The buffer is filled to the brim on each call, so a caller never sees an end.
    for (; n < size && given < start_.size(); ++n) buffer[n] = start_[given++];
    for (; n < size; ++n, ++given) buffer[n] = fill_;
    return n;
  }
  std::size_t given = 0;

 private:
  std::string start_;
  char fill_;
};

TEST(ArrayStreamReader, RefusesAnElementLongerThanTheLimitOnceThatMuchIsRead) {
  const auto limited = [](const std::string& text) {
    TextReader source(text);
    ArrayStreamReader reader(source, 4);
    // The limit is set before begin, and its second argument is the message that next reports.
    reader.limit_element_size(8, "too long");
    std::vector<std::string> out;
    if (!reader.begin("an array")) return out;
    while (true) {
      auto element = reader.next();
      if (!element) {
        out.push_back("!" + element.error().to_string());
        return out;
      }
      if (!*element) return out;
      out.push_back(to_json_text(**element));
    }
  };
  // Eight bytes pass, nine do not, whatever the kind of element.
  EXPECT_EQ(limited(R"([{"a":12},"abcdef",12345678])"), (std::vector<std::string>{R"({"a":12})", R"("abcdef")",
                                                                                   "12345678"}));
  // Each element is one byte over the limit, counting quotes, braces and brackets: "abcdefg" is 7
  // letters and 2 quotes, so 9.
  for (const std::string text : {R"([{"a":123}])", R"(["abcdefg"])", "[123456789]", "[[1,2,3,4]]"}) {
    const auto out = limited(text);
    ASSERT_FALSE(out.empty()) << text;
    EXPECT_TRUE(out.back().starts_with("!too long at line 1 column ")) << text << " " << out.back();
  }
  // A number, a string and a nested array that never close, so only the size limit can stop the
  // reading.
  for (const auto& [start, fill] : {std::pair<std::string, char>{"[", '0'}, {"[\"", 'x'}, {"[[", ' '}}) {
    EndlessReader endless(start, fill);
    ArrayStreamReader reader(endless, 4096);
    reader.limit_element_size(1 << 20, "too long");
    ASSERT_TRUE(reader.begin("an array"));
    auto element = reader.next();
    ASSERT_FALSE(element) << start;
    EXPECT_TRUE(element.error().message == "too long") << start;
    // Allows two buffers beyond the limit, 1048576 + 8192 bytes in all, so the refusal has to come
    // while reading and not long after.
    EXPECT_LE(endless.given, (1U << 20) + 2 * 4096) << start;
  }
}

}  // namespace
}  // namespace platform::json
