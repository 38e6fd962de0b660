/*
 * Checks that a SecretString prints as a placeholder, hands its storage over on a move, wipes a
 * string it takes in, and copies and compares by content.
 */
#include "platform/base/secret_string.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace platform::base {
namespace {

TEST(SecretString, StreamsRedacted) {
  const SecretString secret(std::string_view("hunter2"));
  std::ostringstream out;
  out << secret;
  EXPECT_EQ(out.str(), "[REDACTED]");
  // GoogleTest prints values this way when an assertion fails, so a failing test must not reveal
  // the text either.
  EXPECT_EQ(::testing::PrintToString(secret).find("hunter2"), std::string::npos);
}

TEST(SecretString, MoveHandsOverWithoutCopyAndEmptiesSource) {
  SecretString a(std::string_view("token-value"));
  // Remembered so that the same address after the move proves that no second copy of the secret
  // was made.
  const char* block = a.expose().data();
  SecretString b(std::move(a));
  EXPECT_EQ(b.expose(), "token-value");
  EXPECT_EQ(b.expose().data(), block);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): documented state
  SecretString c;
  c = std::move(b);
  EXPECT_EQ(c.expose(), "token-value");
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(SecretString, TakingAStringWipesItsBuffer) {
  std::string source(64, 'k');  // long enough to live on the heap
  const char* buffer = source.data();
  // Address and capacity are read before the move because they locate the old bytes afterwards.
  const std::size_t capacity = source.capacity();
  SecretString secret(std::move(source));
  EXPECT_EQ(secret.expose(), std::string(64, 'k'));
  // The moved-from string keeps its buffer after clear(); its old bytes must be gone.
  ASSERT_EQ(source.data(), buffer);  // NOLINT(bugprone-use-after-move)
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_NE(buffer[i], 'k') << i;
}

TEST(SecretString, CopiesAreIndependentAndCompareByContent) {
  SecretString a(std::string_view("abc"));
  SecretString b = a;
  EXPECT_TRUE(a == b);
  // Clearing the copy must leave the original intact, which would fail if they shared storage.
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(a.expose(), "abc");
  // Equal length and a difference in the last byte alone, so the comparison must reach the end.
  EXPECT_FALSE(a == SecretString(std::string_view("abd")));
  a = SecretString(std::string_view("xyz"));
  EXPECT_EQ(a.expose(), "xyz");
}

}  // namespace
}  // namespace platform::base
