#include "platform/aws/url.hpp"

#include <gtest/gtest.h>

namespace platform::aws {
namespace {

TEST(Url, ParsesAndDropsUserInfo) {
  auto url = parse_url("HTTP://user:pa%40ss@LocalHost:8000/base?x=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host, "localhost");
  EXPECT_EQ(url->port, 8000);
  EXPECT_EQ(url->path, "/base");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_TRUE(url->had_userinfo);

  auto v6 = parse_url("https://[::1]:4566");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->port, 4566);
}

TEST(Url, RejectsWhatIsNotAnHttpUrl) {
  for (const char* bad : {"localhost:8000", "ftp://h/", "http://", "http://h:0/", "http://h:70000", "http://h:8x"})
    EXPECT_FALSE(parse_url(bad)) << bad;
}

TEST(Url, RedactsUserInfo) {
  EXPECT_EQ(redact_url("https://alice:s3cret@db.example.com:8000/p?q=a@b"), "https://db.example.com:8000/p?q=a@b");
  EXPECT_EQ(redact_url("https://db.example.com/p@x"), "https://db.example.com/p@x");
  EXPECT_EQ(redact_url("alice:s3cret@host"), "host");
}

}  // namespace
}  // namespace platform::aws
