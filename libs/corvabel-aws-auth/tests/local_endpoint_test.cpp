#include "corvabel/aws_auth/local_endpoint.hpp"

#include <gtest/gtest.h>

namespace corvabel::aws_auth {
namespace {

TEST(LocalEndpoint, DecidesByHostOnly) {
  struct Case {
    std::string url;
    bool local;
  };
  const std::vector<Case> cases = {
      {"localhost", true},
      {"localhost:8000", true},
      {"foo+bar://localhost:8000/path?x#y", true},
      {"HTTP://LocalHost.:8000", true},
      {"  http://127.0.0.1:4566  ", true},
      {"http://[::1]:8000/", true},
      {"http://[::1", true},
      {"http://::1", false},
      {"http://user:pass@localhost:8000", true},
      {"http://localhost/a@example.com", false},  // the last at sign counts, path included
      {"http://127.0.0.2", false},
      {"http://0.0.0.0:8000", false},
      {"http://localhost.localdomain", false},
      {"http://my-localhost", false},
      {"http:///localhost", false},
      {"http://?localhost", false},
      {"https://dynamodb.us-east-1.amazonaws.com", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_local_endpoint_url(c.url), c.local) << c.url;
}

TEST(LocalEndpoint, BlankIsNone) {
  EXPECT_EQ(normalize_endpoint_url(std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_endpoint_url(" \t\xC2\xA0"), std::nullopt);
  EXPECT_EQ(normalize_endpoint_url("\xE3\x80\x80 http://h \n"), "http://h");
  EXPECT_FALSE(is_local_endpoint("   "));
  EXPECT_FALSE(is_local_endpoint(std::nullopt));
  EXPECT_TRUE(is_local_endpoint(" localhost:8000 "));
}

}  // namespace
}  // namespace corvabel::aws_auth
