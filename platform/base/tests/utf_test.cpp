#include "platform/base/utf.hpp"

#include <gtest/gtest.h>

namespace platform::base {
namespace {

// "a" (1 byte, 1 unit), "é" (2 bytes, 1 unit), "€" (3 bytes, 1 unit),
// "😀" U+1F600 (4 bytes, 2 units), "b".
const std::string kMixed =
    "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"
    "b";

TEST(Utf, CountsCodePointsAndUtf16Units) {
  EXPECT_EQ(utf8_char_count(kMixed).value(), 5u);
  EXPECT_EQ(utf16_length(kMixed).value(), 6u);
  EXPECT_EQ(utf16_length("").value(), 0u);
}

TEST(Utf, OffsetsConvertBothWaysAtCharacterBoundaries) {
  const std::pair<std::size_t, std::size_t> bytes_to_units[] = {{0, 0}, {1, 1}, {3, 2}, {6, 3}, {10, 5}, {11, 6}};
  for (const auto& [bytes, units] : bytes_to_units) {
    EXPECT_EQ(utf16_offset_from_utf8(kMixed, bytes).value(), units) << bytes;
    EXPECT_EQ(utf8_offset_from_utf16(kMixed, units).value(), bytes) << units;
  }
}

TEST(Utf, RefusesOffsetsInsideCharactersOrPastTheEnd) {
  EXPECT_FALSE(utf16_offset_from_utf8(kMixed, 2));   // inside é
  EXPECT_FALSE(utf16_offset_from_utf8(kMixed, 8));   // inside the emoji
  EXPECT_FALSE(utf16_offset_from_utf8(kMixed, 12));  // past the end
  EXPECT_FALSE(utf8_offset_from_utf16(kMixed, 4));   // between the surrogate halves
  EXPECT_FALSE(utf8_offset_from_utf16(kMixed, 7));   // past the end
}

TEST(Utf, RefusesInvalidUtf8) {
  for (const std::string& bad :
       {std::string("\x80"), std::string("\xc0\xaf"), std::string("\xe0\x80\xaf"), std::string("\xed\xa0\x80"),
        std::string("\xf4\x90\x80\x80"), std::string("\xf0\x9f\x98"), std::string("\xff"), std::string("ok\xc3")}) {
    EXPECT_FALSE(is_valid_utf8(bad));
    EXPECT_FALSE(utf16_length(bad).has_value());
    EXPECT_FALSE(utf8_char_count(bad).has_value());
  }
  // An offset before the bad byte is still answered.
  EXPECT_EQ(utf16_offset_from_utf8("ab\xff", 2).value(), 2u);
  EXPECT_TRUE(is_valid_utf8("\xf4\x8f\xbf\xbf"));  // U+10FFFF, the last code point
}

// ASCII runs are checked a word at a time: a sequence, good or bad, placed at
// every offset of a longer ASCII text (across word boundaries, at the very
// end, cut off by the end) is judged as the character-by-character count judges it.
TEST(Utf, ValidatesSequencesAtEveryOffsetOfLongAsciiText) {
  const std::string samples[] = {"\xc3\xa9",     "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",
                                 "\x80",         "\xc0\xaf",     "\xed\xa0\x80",     "\xf4\x90\x80\x80",
                                 "\xf0\x9f\x98", "\xff",         "\xe2\x82\xac\x80"};
  for (const std::string& sample : samples) {
    const bool valid = utf8_char_count(sample).has_value();
    for (std::size_t at = 0; at <= 24; ++at) {
      std::string text(24, 'x');
      text.insert(at, sample);
      EXPECT_EQ(is_valid_utf8(text), valid) << at;
      EXPECT_EQ(is_valid_utf8(std::string_view(text).substr(0, at + sample.size() - 1)),
                utf8_char_count(std::string_view(text).substr(0, at + sample.size() - 1)).has_value())
          << at;
    }
  }
  EXPECT_TRUE(is_valid_utf8(std::string(4096, 'a') + kMixed + std::string(9, 'z')));
}

TEST(Utf, EchoTextCutsLongValuesAtACharacter) {
  const std::string ellipsis = "\xe2\x80\xa6";
  struct Case {
    std::string text;
    std::size_t max;
    std::string echoed;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc" + ellipsis},
      {kMixed, 5, kMixed},
      {kMixed, 4, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + ellipsis},
      {kMixed, 3, "a\xc3\xa9\xe2\x82\xac" + ellipsis},
      {"\xff\xfe"
       "abc",
       2, "\xff\xfe" + ellipsis},              // a bad byte is one character
      {"ab\xe2\x82", 3, "ab\xe2" + ellipsis},  // a cut-off sequence too
  };
  for (const Case& c : cases) EXPECT_EQ(echo_text(c.text, c.max), c.echoed) << c.text;
  EXPECT_EQ(echo_text(std::string(200, 'x')), std::string(200, 'x'));
  EXPECT_EQ(echo_text(std::string(50'000, 'x')), std::string(200, 'x') + ellipsis);
}

}  // namespace
}  // namespace platform::base
