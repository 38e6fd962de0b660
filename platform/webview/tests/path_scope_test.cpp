/*
 * Checks the rules that limit which files and links a caller may name. The PathScope tests build a
 * real folder tree with symbolic links, because a scope judges where a path leads and not only how
 * it is spelled. The URL and parent folder tests need no files and work on text alone.
 */
#include "platform/webview/path_scope.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

namespace platform::webview {
namespace {

namespace fs = std::filesystem;

class PathScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's tree; the
    // removal below clears what an ended run with the same id may have left.
    root_ = fs::temp_directory_path() / ("webview-scope-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home/.aws");
    fs::create_directories(root_ / "home/data/results");
    fs::create_directories(root_ / "home/secret");
    std::ofstream(root_ / "home/data/results/r.arrow") << "x";
    std::ofstream(root_ / "home/.aws/credentials") << "x";
    // These two links lie inside data but lead out of it, so a check of the spelling alone would
    // let them through.
    fs::create_symlink(root_ / "home/secret", root_ / "home/data/escape");
    fs::create_symlink(root_ / "home/.aws", root_ / "home/data/aws-link");
    // A link to itself can't be resolved; the check must refuse it rather than follow it for ever.
    fs::create_symlink(root_ / "home/data/loop", root_ / "home/data/loop");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(PathScopeTest, AllowsOnlyInsideItsFoldersAfterResolvingLinks) {
  const fs::path home = root_ / "home";
  // The whole home is allowed, but its AWS folder never is.
  const PathScope scope({home / "data", home}, {home / ".aws"});
  // With no denied folders, a refusal here comes from the allowed list or from the form of the
  // path.
  const PathScope data_only({home / "data"});

  struct Case {
    const PathScope* scope;
    std::string path;
    bool allowed;
  };
  // A file that does not exist yet is allowed, so that it can be created. "database" shows that
  // folders are compared by whole names: it begins with "data" but is not inside it.
  const Case cases[] = {
      {&data_only, (home / "data/results/r.arrow").string(), true},
      {&data_only, (home / "data/results/not-yet-written.arrow").string(), true},
      {&data_only, (home / "data").string() + "/", true},
      {&data_only, (home / "data/../secret/x").string(), false},
      {&data_only, (home / "data/escape/x").string(), false},
      {&data_only, (home / "database").string(), false},
      {&data_only, "data/results/r.arrow", false},
      {&data_only, "", false},
      {&scope, (home / "secret/x").string(), true},
      {&scope, (home / ".aws/credentials").string(), false},
      {&scope, (home / "data/aws-link/credentials").string(), false},
      {&scope, (home / "data/../.aws/credentials").string(), false},
      // A missing folder then ".." must not skip the link that follows.
      {&scope, (home / "data/missing/../aws-link/credentials").string(), false},
      {&data_only, (home / "data/missing/../escape/x").string(), false},
      // ".." is refused even where it stays inside.
      {&data_only, (home / "data/results/../results/r.arrow").string(), false},
      {&data_only, (home / "data/loop/x").string(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.scope->check(c.path).has_value(), c.allowed) << c.path;
  }
  EXPECT_EQ(data_only.check("/etc/passwd").error().message, "path is outside the allowed scope: /etc/passwd");
  // The result is the path to use, with the "." step removed, not the text passed in.
  EXPECT_EQ(*data_only.check((home / "data/./results/r.arrow").string()), home / "data/results/r.arrow");
  const std::string long_path = "/" + std::string(300, 'p');
  // The path has 301 characters; the message keeps the first 200 and adds an ellipsis, written
  // here as its UTF-8 bytes.
  EXPECT_EQ(data_only.check(long_path).error().message,
            "path is outside the allowed scope: " + long_path.substr(0, 200) + "\xe2\x80\xa6");
}

TEST(OpenableUrlTest, OnlyWebAndMailLinks) {
  for (const char* url : {"https://aws.amazon.com/console", "http://x.y", "HTTPS://Example.com", "mailto:a@b.c"}) {
    EXPECT_TRUE(is_openable_url(url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "tel:123", "javascript:alert(1)", "https://", "https://-x", "https://a",
                          "https://a b", "https://a\nb", "ftp://x.y", "/home/u/file", "--help"}) {
    EXPECT_FALSE(is_openable_url(url)) << url;
  }
}

TEST(ParentDirectoryTest, Cases) {
  EXPECT_EQ(*parent_directory("/a/b/c.txt"), "/a/b");
  // The trailing slash doesn't count as a name, so b is still the part removed.
  EXPECT_EQ(*parent_directory("/a/b/"), "/a");
  EXPECT_EQ(*parent_directory("/a"), "/");
  EXPECT_EQ(parent_directory("/").error().message, "path has no parent: /");
  EXPECT_FALSE(parent_directory(""));
}

}  // namespace
}  // namespace platform::webview
