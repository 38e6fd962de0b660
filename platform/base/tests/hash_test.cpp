/*
 * Pins the hash functions to fixed digests and the hex decoder to its accepted input, so a change
 * in either shows up as a mismatch with a constant.
 */
#include "platform/base/hash.hpp"

#include <gtest/gtest.h>

namespace platform::base {
namespace {

TEST(Hash, KnownDigests) {
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Bytes after a NUL count.
  EXPECT_NE(sha256_hex(std::string_view("a\0b", 3)), sha256_hex("a"));
}

// The struct keeps key and data as std::string because the binary keys are built by repeating one
// byte.
TEST(Hash, HmacSha256Rfc4231Vectors) {
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hmac_sha256_hex(c.key, c.data), c.mac);
    // The raw MAC, once hex encoded, must equal the result of the direct hex form.
    EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.mac);
  }
}

TEST(Hash, HexDecodeIsStrict) {
  // Both letter cases are accepted, and the explicit length 3 keeps the leading NUL in the
  // expected value.
  EXPECT_EQ(hex_decode("00ffA0").value(), std::string("\x00\xff\xa0", 3));
  // Three digits leave half a byte over.
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

}  // namespace
}  // namespace platform::base
