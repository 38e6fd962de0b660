#include "corvabel/app/unique_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/base/file.hpp"
#include "test_dir.hpp"

namespace {

namespace fs = std::filesystem;
using corvabel::app::ensure_unique_filename;

void touch(const fs::path& path) { std::ofstream(path) << "old"; }

std::string content_of(const fs::path& path) { return platform::base::read_file(path).value_or("<unreadable>"); }

TEST(EnsureUniqueFilename, TakesTheFirstFreeNumberedName) {
  TestDir dir;
  touch(dir.path() / "report.csv");
  touch(dir.path() / "report_1.csv");
  auto file = ensure_unique_filename(dir.path() / "report.csv");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->path(), dir.path() / "report_2.csv");
  ASSERT_TRUE(file->write_and_close("new"));
  EXPECT_EQ(content_of(dir.path() / "report_2.csv"), "new");
  EXPECT_EQ(content_of(dir.path() / "report.csv"), "old");
  EXPECT_EQ(content_of(dir.path() / "report_1.csv"), "old");
}

TEST(EnsureUniqueFilename, ANameWithoutExtensionIsKeptWhenFreeAndNumberedAsJson) {
  TestDir dir;
  auto first = ensure_unique_filename(dir.path() / "export");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path(), dir.path() / "export");
  auto second = ensure_unique_filename(dir.path() / "export");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path(), dir.path() / "export_1.json");
}

TEST(EnsureUniqueFilename, NeverFollowsASymbolicLinkUnderTheName) {
  TestDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere.csv";
  fs::create_symlink(elsewhere, dir.path() / "report.csv");  // dangling
  auto file = ensure_unique_filename(dir.path() / "report.csv");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->path(), dir.path() / "report_1.csv");
  ASSERT_TRUE(file->write_and_close("x"));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "report.csv"));
}

TEST(EnsureUniqueFilename, CreatesTheFileWithMode0644LessTheUmask) {
  TestDir dir;
  const mode_t old_mask = ::umask(0);
  auto file = ensure_unique_filename(dir.path() / "a.json");
  ::umask(old_mask);
  ASSERT_TRUE(file);
  struct stat st {};
  ASSERT_EQ(::stat(file->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(EnsureUniqueFilename, Failures) {
  EXPECT_EQ(ensure_unique_filename("report.csv").error(), "Invalid directory");
  TestDir dir;
  auto missing = ensure_unique_filename(dir.path() / "no-such-folder" / "report.csv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to write file: No such file or directory");
}

}  // namespace
