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

namespace {

struct WhatwgCase {
  const char* input;
  bool parses;
  const char* href;
  bool credentials;
  bool fragment;
};

// Expected readings produced once by Node's URL (data/make_whatwg_cases.js).
constexpr WhatwgCase kWhatwgCases[] = {
#include "data/whatwg_url_cases.inc"
};

}  // namespace

TEST(WhatwgUrl, ReadsEveryCaseAsNodesUrlDoes) {
  for (const WhatwgCase& c : kWhatwgCases) {
    SCOPED_TRACE(c.input);
    auto url = platform::aws::parse_whatwg_url(c.input);
    ASSERT_EQ(url.has_value(), c.parses);
    if (!url) continue;
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(!url->username.empty() || !url->password.empty(), c.credentials);
    EXPECT_EQ(url->fragment.has_value(), c.fragment);
  }
}

TEST(WhatwgUrl, KeepsTheNumericHostForLoopbackChecks) {
  auto v4 = platform::aws::parse_whatwg_url("http://0x7f.1:8000");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->host_kind, platform::aws::WhatwgUrl::HostKind::ipv4);
  EXPECT_EQ(v4->ipv4 >> 24, 127u);
  auto v6 = platform::aws::parse_whatwg_url("http://[0::1]");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host_kind, platform::aws::WhatwgUrl::HostKind::ipv6);
  EXPECT_EQ(v6->host, "[::1]");
}
