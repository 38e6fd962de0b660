/*
 * Checks that service addresses can be redirected only to the local machine, and that the
 * redirection is fixed when it is loaded. The loaded set is reached through free functions and so
 * shared by the process, which makes the order of loads and lookups matter.
 */
#include "corvabel/app/test_endpoints.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace corvabel::app {
namespace {

TEST(TestEndpoints, OnlyLoopbackAddressesAreAccepted) {
  struct Case {
    const char* address;
    bool ok;
  };
  // The host must match as a whole: a loopback name used as a prefix of a longer host fails, and
  // so does user information before a genuine loopback address.
  for (const Case& c :
       {Case{"http://127.0.0.1:41234", true}, Case{"https://localhost", true}, Case{"http://[::1]:8080/base", true},
        Case{"http://localhost.evil.example", false}, Case{"http://127.0.0.1.example:80", false},
        Case{"http://user@127.0.0.1", false}, Case{"ftp://127.0.0.1", false}, Case{"http://10.0.0.1", false},
        Case{"http://localhost:80x", false}, Case{"127.0.0.1:80", false}}) {
    EXPECT_EQ(is_loopback_base_address(c.address), c.ok) << c.address;
  }
}

TEST(TestEndpoints, LoadedOnceAndRefusedWhenNotLoopback) {
  ::setenv("CORVABEL_TEST_ENDPOINTS", R"({"sso":"http://127.0.0.1:1","sso-oidc":"https://oidc.example.com"})", 1);
  auto refused = load_test_endpoints();
  // One bad entry refuses the whole set, and the message names both the variable and the entry.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("CORVABEL_TEST_ENDPOINTS"), std::string::npos);
  EXPECT_NE(refused.error().find("sso-oidc"), std::string::npos);

  ::setenv("CORVABEL_TEST_ENDPOINTS", R"({"sso":"http://127.0.0.1:1"})", 1);
  ASSERT_TRUE(load_test_endpoints());
  // Read at load only: a later change of the variable changes nothing.
  ::setenv("CORVABEL_TEST_ENDPOINTS", R"({"sso":"http://127.0.0.1:2"})", 1);
  EXPECT_EQ(test_endpoint("sso"), "http://127.0.0.1:1");
  EXPECT_EQ(test_endpoint("sso-oidc"), std::nullopt);
  ::unsetenv("CORVABEL_TEST_ENDPOINTS");
}

}  // namespace
}  // namespace corvabel::app
