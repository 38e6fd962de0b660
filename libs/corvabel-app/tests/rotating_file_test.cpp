/*
 * Exercises the size-limited log file: when it rotates, how archives are named, how many are kept
 * and what happens on reopening. Time is passed into each write, so the stamps in the archive
 * names are fixed by the test and no clock is involved. Lines of exactly 20 bytes make every
 * rotation point a matter of simple division.
 */
#include "corvabel/app/log/rotating_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "platform/base/file.hpp"
#include "test_dir.hpp"

namespace corvabel::app::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

const platform::base::UtcTime kStart{sys_days{year{2024} / 5 / 1} + hours{13}};

std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = platform::base::read_file(entry.path()).value();
  }
  return files;
}

std::string numbered_line(int i) {
  std::string line = "line " + std::to_string(1000 + i);
  line.resize(19, '.');
  return line + "\n";  // 20 bytes
}

TEST(RotatingFile, KeepsExactlyTheNewestArchivesEachWithinTheLimit) {
  TestDir dir;
  auto file = RotatingFile::open(dir.path() / "logs", "main", 100, 5);
  ASSERT_TRUE(file) << file.error().message;
  // 60 lines of 20 bytes, five to a file: 11 rotations, one a minute.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(file->write(numbered_line(i), kStart + minutes{i / 5}));

  const auto files = files_in(dir.path() / "logs");
  // Sixty lines fill twelve files: eleven were rotated away, the newest five of those stay, and
  // the live file makes six.
  ASSERT_EQ(files.size(), 6u);
  ASSERT_EQ(files.count("main.log"), 1u);
  EXPECT_EQ(files.at("main.log"),
            numbered_line(55) + numbered_line(56) + numbered_line(57) + numbered_line(58) + numbered_line(59));
  // The kept archives hold the lines just before, in order, none lost or doubled.
  std::string archived;
  // The map iterates in name order, and the zero-padded stamps sort by time, so joining the
  // contents gives the lines in the order they were written.
  for (const auto& [name, content] : files) {
    if (name == "main.log") continue;
    EXPECT_LE(content.size(), 100u) << name;
    archived += content;
  }
  std::string expected;
  for (int i = 30; i < 55; ++i) expected += numbered_line(i);
  EXPECT_EQ(archived, expected);
  EXPECT_EQ(files.count("main_2024-05-01_13-10-00.log"), 1u);  // stamped in UTC when rotated

  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "logs" / "main.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(RotatingFile, TwoRotationsInOneSecondKeepBothArchives) {
  TestDir dir;
  auto file = RotatingFile::open(dir.path(), "main", 40, 5);
  ASSERT_TRUE(file);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(file->write(numbered_line(i), kStart));
  const auto files = files_in(dir.path());
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(files.at("main_2024-05-01_13-00-00.log"), numbered_line(0) + numbered_line(1));
  EXPECT_EQ(files.at("main_2024-05-01_13-00-01.log"), numbered_line(2) + numbered_line(3));
}

TEST(RotatingFile, ABatchIsSplitAtLineEndsAndAnOversizedLineStandsAlone) {
  TestDir dir;
  auto file = RotatingFile::open(dir.path(), "main", 50, 5);
  ASSERT_TRUE(file);
  const std::string big(80, 'x');
  ASSERT_TRUE(
      file->write(numbered_line(0) + numbered_line(1) + numbered_line(2) + big + "\n" + numbered_line(3), kStart));
  const auto files = files_in(dir.path());
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files.at("main_2024-05-01_13-00-00.log"), numbered_line(0) + numbered_line(1));
  EXPECT_EQ(files.at("main_2024-05-01_13-00-01.log"), numbered_line(2));
  EXPECT_EQ(files.at("main_2024-05-01_13-00-02.log"), big + "\n");
  EXPECT_EQ(files.at("main.log"), numbered_line(3));
}

TEST(RotatingFile, ReopeningAppendsToTheLiveFile) {
  TestDir dir;
  {
    // The inner scope closes the first file before the second open, as between two runs of a
    // program.
    auto file = RotatingFile::open(dir.path(), "main");
    ASSERT_TRUE(file->write("one\n", kStart));
  }
  auto file = RotatingFile::open(dir.path(), "main");
  ASSERT_TRUE(file->write("two\n", kStart));
  EXPECT_EQ(platform::base::read_file(dir.path() / "main.log").value(), "one\ntwo\n");
}

}  // namespace
}  // namespace corvabel::app::log
