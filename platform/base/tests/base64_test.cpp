/*
 * Tests encoding and decoding in the standard and the URL base64 alphabets with known vectors,
 * with all 256 byte values there and back, and with texts that must be refused. The standard
 * decoder has to insist on full padding, while the URL decoder takes padding that is complete or
 * absent.
 */
#include "platform/base/base64.hpp"

#include <gtest/gtest.h>

namespace platform::base {
namespace {

TEST(Base64, Rfc4648VectorsRoundTrip) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded).value(), plain);
  }
}

TEST(Base64, UrlAlphabetAndOptionalPadding) {
  // These bytes split into the values 62, 63, 62, 63, the two places where the alphabets differ.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_encode("\xfb\xff", true), "-_8=");
  EXPECT_EQ(base64url_decode("-_8").value(), "\xfb\xff");
  EXPECT_EQ(base64url_decode("-_8=").value(), "\xfb\xff");
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
  EXPECT_EQ(base64url_decode(base64url_encode(all)).value(), all);
}

TEST(Base64, StandardDecodeRefusesNonCanonicalText) {
  // "Zh==" and "Zm9=" have the right length and padding, but the last character carries set bits
  // that belong to no byte.
  for (const char* text : {"Zg", "Zg=", "Z===", "Zm9v====", "Zg==Zg==", "Zm9v\n", "Zm 9",
                           "-_8=", "Zh==", "Zm9=", "Zm8==", "====", "Zm9v YmFy"}) {
    const auto decoded = base64_decode(text);
    EXPECT_FALSE(decoded.has_value()) << text;
    if (!decoded) {
      EXPECT_EQ(decoded.error().code, ErrorCode::invalid_input);
    }
  }
}

// Decoding takes four characters at a time: a character outside the
// alphabet is refused wherever it stands, in a full group or the last part.
TEST(Base64, RefusesAForeignCharacterAtEveryPlace) {
  for (const std::string good : {"Zm9vYmFyYg==", "Zm9vYmFyYmE="}) {
    // Stops before the padding. The two samples end in parts of two and of three characters, so
    // each place in a last part is covered.
    for (std::size_t at = 0; at < good.find('='); ++at) {
      std::string bad = good;
      bad[at] = '*';
      EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
      // Where char is signed this byte is negative, which would break a table lookup that does not
      // cast it first.
      bad[at] = '\x80';
      EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
    }
  }
}

TEST(Base64, UrlDecodeRefusesStandardAlphabetAndWrongPadding) {
  // "Zg" alone would pass, but with one "=" the padding is incomplete. A lone "Z" holds 6 bits,
  // too few for a byte.
  for (const char* text : {"+/8", "-_8==", "Zg=", "Zg===", "Z", "Zh", "Zg==Zg"}) {
    EXPECT_FALSE(base64url_decode(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace platform::base
