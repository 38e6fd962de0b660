/*
 * Tests key parsing and signature checking against keys and signatures made by a separate signing
 * script. The fixture creates the key "main" anew for each test, and the tests then sign through
 * the same Signer, which finds the key by that name.
 */
#include "platform/updater/minisign.hpp"

#include <gtest/gtest.h>

#include <platform/base/base64.hpp>

#include "signing.hpp"

namespace {

using platform::updater::parse_minisign_public_key;
using platform::updater::verify_minisign;

class MinisignTest : public ::testing::Test {
 protected:
  platform::updater::testing::Signer signer;
  std::string public_key;
  void SetUp() override {
    public_key = signer.keygen("main");
    // Also catches a script that did not run: Signer then returns an empty string, and the test
    // stops here instead of failing later in a confusing way.
    ASSERT_EQ(public_key.size(), 152u);
  }
};

TEST_F(MinisignTest, VerifiesPrehashedAndLegacySignatures) {
  auto key = parse_minisign_public_key(public_key);
  ASSERT_TRUE(key) << key.error();
  // The explicit length, 13 letters and spaces plus 2 bytes, keeps the NUL and what follows it, so
  // binary data is covered.
  const std::string data = std::string("program bytes\0\xff", 15);
  for (const char* options : {"", "--legacy"}) {
    const std::string signature = signer.sign("main", data, options);
    EXPECT_TRUE(verify_minisign(data, signature, *key)) << options;
    // The signature file's own text is accepted as well as its base64.
    EXPECT_TRUE(verify_minisign(data, platform::base::base64_decode(signature).value(), *key)) << options;
  }
}

TEST_F(MinisignTest, RefusesWhatDoesNotVerify) {
  auto key = parse_minisign_public_key(public_key);
  ASSERT_TRUE(key);
  const std::string data = "program bytes";
  const std::string good = signer.sign("main", data);
  // Adds a second key pair beside "main"; `key` still holds "main", so what "other" signs must be
  // refused.
  signer.keygen("other");
  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    std::string error;
  };
  // The cases reach different checks: tampered data fails the first signature, while a forged
  // comment passes that and fails the second.
  const Case cases[] = {
      {"tampered data", "program bytez", good, "The update's signature does not match its contents"},
      {"tampered data, legacy", "program bytez", signer.sign("main", data, "--legacy"),
       "The update's signature does not match its contents"},
      {"another key", data, signer.sign("other", data), "The update was signed with another key"},
      {"swapped trusted comment", data, signer.sign("main", data, "--forge-comment 'file:other'"),
       "The update signature's trusted comment does not verify"},
      {"not a signature", data, "bm90IGEgc2lnbmF0dXJl", "Invalid update signature"},
      {"empty", data, "", "Invalid update signature"},
  };
  for (const Case& c : cases) {
    auto verified = verify_minisign(c.data, c.signature, *key);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error(), c.error) << c.name;
  }
}

TEST_F(MinisignTest, PublicKeyForms) {
  const std::string file = platform::base::base64_decode(public_key).value();
  // The second line of the key file: 42 bytes make 42 / 3 * 4 = 56 base64 characters, without
  // padding.
  const std::string key_line = file.substr(file.find('\n') + 1, 56);
  auto from_file = parse_minisign_public_key(public_key);
  auto from_line = parse_minisign_public_key(key_line);
  ASSERT_TRUE(from_file && from_line);
  EXPECT_EQ(from_file->key, from_line->key);
  EXPECT_EQ(from_file->key_id, from_line->key_id);
  for (const char* bad : {"", "RWQ=", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}) {
    EXPECT_EQ(parse_minisign_public_key(bad).error(), "Invalid update public key") << bad;
  }
}

}  // namespace
