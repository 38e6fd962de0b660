/*
 * Checks which files prune_log_archives() deletes from a folder on disk. Each test creates files
 * whose names carry the stamps, prunes with a prefix and a number to keep, then compares the
 * returned count or error and what is left in the folder.
 */
#include "corvabel/app/log/log_retention.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "test_dir.hpp"

namespace corvabel::app::log {
namespace {

namespace fs = std::filesystem;

// A set makes the comparison independent of the order in which the folder is listed.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The temporary stream closes at the end of the statement, so the file is complete before the next
// step.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(PruneLogArchives, DeletesTheOldestBeyondKeepAndNothingElse) {
  TestDir dir;
  // Each name misses the archive pattern in some way, such as no time, another prefix or another
  // extension. These files must neither be deleted nor count towards the number kept.
  const std::set<std::string> bystanders = {"main.log",
                                            "main_2024-05-01.log",
                                            "other_2024-05-01_13-45-10.log",
                                            "main_2024-05-01T13:45:10.log",
                                            "main_2024-05-01_13-45-10.txt",
                                            "main-2024-05-01_13-45-10.log"};
  for (const auto& name : bystanders) touch(dir.path() / name);
  for (int i = 1; i <= 7; ++i) touch(dir.path() / ("main_2024-05-0" + std::to_string(i) + "_13-45-10.log"));

  // Seven archives with 5 to keep: 7 - 5 = 2 go, which are days 1 and 2.
  EXPECT_EQ(prune_log_archives(dir.path(), "main", 5).value(), 2u);
  std::set<std::string> expected = bystanders;
  for (int i = 3; i <= 7; ++i) expected.insert("main_2024-05-0" + std::to_string(i) + "_13-45-10.log");
  EXPECT_EQ(names_in(dir.path()), expected);
  // A second run finds just the five it may keep, so it removes nothing.
  EXPECT_EQ(prune_log_archives(dir.path(), "main", 5).value(), 0u);
}

TEST(PruneLogArchives, BackupOfTheSameStampCountsAsOlder) {
  TestDir dir;
  touch(dir.path() / "main_2024-05-01_13-45-10.log");
  // Created after the plain file of the same stamp yet deleted before it, so creation order does
  // not decide.
  touch(dir.path() / "main_2024-05-01_13-45-10.log.bak");
  touch(dir.path() / "main_2024-05-02_00-00-00.log");
  EXPECT_EQ(prune_log_archives(dir.path(), "main", 2).value(), 1u);
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"main_2024-05-01_13-45-10.log", "main_2024-05-02_00-00-00.log"}));
}

TEST(PruneLogArchives, MissingFolderIsNoError) {
  TestDir dir;
  // value() throws if there is an error, so this checks for success as well as for the count.
  EXPECT_EQ(prune_log_archives(dir.path() / "absent", "main", 5).value(), 0u);
}

TEST(PruneLogArchives, AFolderWithAnArchiveNameStopsThePruningWithAnError) {
  TestDir dir;
  // Has the oldest stamp, so it comes first of the two entries due for deletion when one is kept.
  fs::create_directory(dir.path() / "main_2024-05-01_00-00-00.log");
  touch(dir.path() / "main_2024-05-02_00-00-00.log");
  touch(dir.path() / "main_2024-05-03_00-00-00.log");
  const auto pruned = prune_log_archives(dir.path(), "main", 1);
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().code, platform::base::ErrorCode::io);
  // The archive after the failure was not reached.
  EXPECT_TRUE(fs::exists(dir.path() / "main_2024-05-02_00-00-00.log"));
}

}  // namespace
}  // namespace corvabel::app::log
