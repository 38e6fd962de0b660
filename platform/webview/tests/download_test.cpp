#include "platform/webview/shell.hpp"

#include <gtest/gtest.h>

namespace platform::webview {
namespace {

TEST(DownloadTest, TakesOnlyObjectUrlsOfOurOwnPage) {
  for (const char* uri :
       {"blob:corvabel://localhost/2b1c8f0e-4e4b-4a8e-9d1e-0c6f3c1b9a77", "blob:corvabel://localhost/x"}) {
    EXPECT_TRUE(is_own_object_url(uri)) << uri;
  }
  // The near misses matter most: localhostevil and localhost.evil show that the host must end at
  // the slash, and BLOB: that the prefix is matched by case.
  for (const char* uri : {
           "corvabel://localhost/assets/main.js",  // our page, not a file it made
           "blob:corvabel://localhost/",           // no object
           "blob:corvabel://localhostevil/x",      // another host
           "blob:corvabel://localhost.evil/x",
           "blob:https://example.com/2b1c8f0e",  // another origin's object
           "blob:null/2b1c8f0e",
           "https://example.com/file.json",
           "file:///home/user/.aws/credentials",
           "data:application/json,{}",
           "BLOB:corvabel://localhost/x",
           "",
       }) {
    EXPECT_FALSE(is_own_object_url(uri)) << uri;
  }
}

}  // namespace
}  // namespace platform::webview
