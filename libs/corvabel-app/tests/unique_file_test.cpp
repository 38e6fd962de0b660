/*
 * Checks saving under a name that may already be taken: existing files stay untouched, a number is
 * added until a name is free, and content appears under a name only when it is complete. Content
 * comes either as text or from a callback that writes to a descriptor. The tests compare whole
 * directory listings, so a leftover temporary file would fail them as surely as a wrong name. The
 * last test kills a real child process in the middle of a save.
 */
#include "corvabel/app/unique_file.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/file.hpp"
#include "test_dir.hpp"

namespace {

namespace fs = std::filesystem;
using corvabel::app::write_unique_file;

// The fixed text "old" lets a test tell an untouched file from one that was overwritten.
void touch(const fs::path& path) { std::ofstream(path) << "old"; }

std::string content_of(const fs::path& path) { return platform::base::read_file(path).value_or("<unreadable>"); }

// Directory iteration has no defined order, so the names are sorted before they are compared.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteUniqueFile, TakesTheFirstFreeNumberedName) {
  TestDir dir;
  touch(dir.path() / "report.csv");
  touch(dir.path() / "report_1.csv");
  auto file = write_unique_file(dir.path() / "report.csv", "new");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, dir.path() / "report_2.csv");
  EXPECT_EQ(content_of(dir.path() / "report_2.csv"), "new");
  EXPECT_EQ(content_of(dir.path() / "report.csv"), "old");
  EXPECT_EQ(content_of(dir.path() / "report_1.csv"), "old");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"report.csv", "report_1.csv", "report_2.csv"}));
}

// The name is used as given while it is free; only the numbered form gains ".json", so the second
// save yields "export_1.json".
TEST(WriteUniqueFile, ANameWithoutExtensionIsKeptWhenFreeAndNumberedAsJson) {
  TestDir dir;
  auto first = write_unique_file(dir.path() / "export", "");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, dir.path() / "export");
  auto second = write_unique_file(dir.path() / "export", "x");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, dir.path() / "export_1.json");
  EXPECT_EQ(content_of(*first), "");
  EXPECT_EQ(content_of(*second), "x");
}

TEST(WriteUniqueFile, NeverFollowsASymbolicLinkUnderTheName) {
  TestDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere.csv";
  // A check that follows links would call this name free, and a plain open for writing would then
  // create elsewhere.csv through it. The link has to count as taken.
  fs::create_symlink(elsewhere, dir.path() / "report.csv");  // dangling
  auto file = write_unique_file(dir.path() / "report.csv", "x");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, dir.path() / "report_1.csv");
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "report.csv"));
}

TEST(WriteUniqueFile, CreatesTheFileWithMode0644LessTheUmask) {
  TestDir dir;
  // The mask is cleared so that the mode seen is the one requested. It belongs to the whole
  // process, so it is put back before the first assertion, which could leave the test early.
  const mode_t old_mask = ::umask(0);
  auto file = write_unique_file(dir.path() / "a.json", "{}");
  ::umask(old_mask);
  ASSERT_TRUE(file);
  struct stat st {};
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteUniqueFile, Failures) {
  // A bare file name has no parent folder, and it is refused rather than saved in the working
  // directory.
  EXPECT_EQ(write_unique_file("report.csv", "x").error(), "Invalid directory");
  TestDir dir;
  auto missing = write_unique_file(dir.path() / "no-such-folder" / "report.csv", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to write file: No such file or directory");
}

TEST(WriteUniqueFile, AWriterFillsTheFileBeforeItHasANameAndItsFailureLeavesNothing) {
  TestDir dir;
  touch(dir.path() / "rows.csv");
  auto file = write_unique_file(
      dir.path() / "rows.csv",
      [&](int fd) -> std::expected<void, std::string> {
        // Nothing new under a name while the content is being written.
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"rows.csv"});
        if (::write(fd, "a,b\n", 4) != 4) return std::unexpected(std::string("short write"));
        return {};
      },
      "Failed to write CSV: ");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, dir.path() / "rows_1.csv");
  EXPECT_EQ(content_of(*file), "a,b\n");

  auto failed = write_unique_file(dir.path() / "rows.csv", [](int fd) -> std::expected<void, std::string> {
    (void)::write(fd, "partial", 7);
    return std::unexpected(std::string("Failed to write CSV: disk full"));
  });
  ASSERT_FALSE(failed);
  // The callback's own error comes back unchanged. The prefix argument is put before system
  // errors, as the missing folder below shows.
  EXPECT_EQ(failed.error(), "Failed to write CSV: disk full");
  auto missing = write_unique_file(
      dir.path() / "no-such-folder" / "x.csv", [](int) -> std::expected<void, std::string> { return {}; },
      "Failed to write CSV: ");
  EXPECT_EQ(missing.error(), "Failed to write CSV: No such file or directory");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"rows.csv", "rows_1.csv"}));
}

TEST(WriteUniqueFile, ASaveKilledWhileWritingLeavesNothingUnderAName) {
  // The saving process is killed by the kernel (SIGXFSZ) once its file
  // reaches the size limit, part way through the content.
  const std::string content(1 << 20, 'r');
  // The content is 1,048,576 bytes, above even the largest limit, so no save can finish. The
  // limits stop it before the first byte, after one byte, after 4096 bytes and well into the
  // content.
  for (const rlim_t limit : {rlim_t{0}, rlim_t{1}, rlim_t{4096}, rlim_t{700'000}}) {
    TestDir dir;
    touch(dir.path() / "report.csv");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The limits are set only in the child, so the test process keeps its own. The default signal
    // action is restored because an ignored SIGXFSZ would make the write fail instead of killing
    // the process, and the zero core limit avoids a core file.
    if (child == 0) {
      const rlimit no_core{0, 0};
      const rlimit size{limit, limit};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::signal(SIGXFSZ, SIG_DFL);
      ::setrlimit(RLIMIT_FSIZE, &size);
      (void)write_unique_file(dir.path() / "report.csv", content);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that got past the save would exit normally with 0, so this proves that the kill
    // really happened before the folder is judged.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << limit << " " << status;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.csv"}) << limit;
    EXPECT_EQ(content_of(dir.path() / "report.csv"), "old") << limit;
  }
}

}  // namespace
