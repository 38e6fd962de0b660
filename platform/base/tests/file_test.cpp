/*
 * Tests the file helpers on a real file system, with a new temporary folder for each test. Atomic
 * writing is judged from outside: by file modes, by a reader running beside it, by symlinks, by
 * failed writes, by a writer process that is killed and by the temporary files left in the folder.
 * The other tests cover exclusive creation, private folders and read errors. Two tests change the
 * umask, which belongs to the whole process, so nothing else should create files while they run.
 */
#include "platform/base/file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace platform::base {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "base-file-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
    // buffer.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static mode_t mode_of(const fs::path& p) {
    struct stat info {};
    // lstat looks at a symlink itself instead of its target. The mask below drops the file type
    // and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(::lstat(p.c_str(), &info), 0);
    return info.st_mode & 07777;
  }
  // Counts direct entries only; files in subfolders do not add to it.
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
};

TEST_F(FileTest, AtomicWriteSetsExactModeWhateverTheUmask) {
  const fs::path target = dir_ / "token.json";
  // Under this mask a file opened with 0644 would end up as 0600, so the check passes only if the
  // mode is set apart from the open.
  const mode_t old_mask = ::umask(077);
  ASSERT_TRUE(write_file_atomic(target, "one", 0644));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(target), 0644u);
  // The zero byte shows that content goes by length, not up to a terminator. With no mode given,
  // the file gets 0600 and does not inherit the 0644 of the one it replaces.
  ASSERT_TRUE(write_file_atomic(target, std::string("t\0wo", 4)));
  EXPECT_EQ(read_file(target).value(), std::string("t\0wo", 4));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(), 1u) << "no temporary file may stay behind";
}

TEST_F(FileTest, AtomicWriteReaderSeesOldOrNewNeverAMix) {
  const fs::path target = dir_ / "data";
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  ASSERT_TRUE(write_file_atomic(target, a));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const auto content = read_file(target);
      // A failed read counts as torn as well: the target exists before the reader starts, so there
      // must be no moment without it.
      if (!content || (*content != a && *content != b)) ++torn;
    }
  });
  // Starts with b because the file holds a, so each write really changes the content.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(write_file_atomic(target, i % 2 ? a : b));
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST_F(FileTest, AtomicWriteReplacesASymlinkInsteadOfFollowingIt) {
  const fs::path elsewhere = dir_ / "elsewhere";
  ASSERT_TRUE(create_file_exclusive(elsewhere, "keep"));
  fs::create_symlink(elsewhere, dir_ / "link");
  ASSERT_TRUE(write_file_atomic(dir_ / "link", "new"));
  EXPECT_EQ(read_file(elsewhere).value(), "keep");
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(read_file(dir_ / "link").value(), "new");
}

TEST_F(FileTest, AtomicWriteFailureLeavesTargetAndNoTemporaryFile) {
  // A non-empty folder cannot be replaced by a file.
  fs::create_directory(dir_ / "target");
  ASSERT_TRUE(create_file_exclusive(dir_ / "target" / "inner", "x"));
  const auto result = write_file_atomic(dir_ / "target", "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::io);
  EXPECT_EQ(read_file(dir_ / "target" / "inner").value(), "x");
  // The one entry is the target folder itself; a temporary file left beside it would make two.
  EXPECT_EQ(entries(), 1u);

  const auto missing = write_file_atomic(dir_ / "no-such-folder" / "f", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
}

TEST_F(FileTest, AtomicWriteKilledMidWriteLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "keys.json";
  // A mebibyte makes a write last long enough that the kill has a fair chance to land inside it.
  const std::string old_content(1 << 20, 'o');
  const std::string new_content(1 << 20, 'n');
  ASSERT_TRUE(write_file_atomic(target, old_content));
  for (int round = 0; round < 15; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // Reports each finished write; the parent kills it during a later one.
      for (;;) {
        // The child leaves through _exit so that it does not run the exit handlers it shares with
        // the test process.
        if (!write_file_atomic(target, round % 2 ? old_content : new_content)) ::_exit(1);
        if (::write(ready[1], "w", 1) != 1) ::_exit(1);
      }
    }
    ::close(ready[1]);
    char seen = 0;
    // Waits for one, two or three finished writes by turns. The parent's write end is closed, so
    // if the child ends early read returns 0 and the test fails instead of hanging.
    for (int finished = 0; finished <= round % 3; ++finished) ASSERT_EQ(::read(ready[0], &seen, 1), 1);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    // Tells a child ended by the kill from one that gave up with _exit(1).
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto content = read_file(target);
    ASSERT_TRUE(content);
    EXPECT_TRUE(*content == old_content || *content == new_content) << "round " << round;
  }
  // A killed writer may leave a temporary file until the next write clears it, so the folder is
  // counted only after one more write.
  ASSERT_TRUE(write_file_atomic(target, "last"));
  EXPECT_EQ(entries(), 1u) << "no temporary file may survive a killed writer";
  EXPECT_EQ(read_file(target).value(), "last");
}

TEST_F(FileTest, AtomicWriteRemovesOrphanedTemporariesButNotALiveWritersOnes) {
  const auto plant = [&](const std::string& name) {
    EXPECT_TRUE(create_file_exclusive(dir_ / name, "secret"));
    return dir_ / name;
  };
  // Both have a leading dot, ".tmp-" and 16 lowercase hex digits. The second shows that leftovers
  // of other targets in the folder are removed too.
  const fs::path orphans[] = {plant(".keys.json.tmp-0123456789abcdef"), plant(".other.json.tmp-fedcba9876543210")};
  // Each name misses the pattern in one point: capital digits, no leading dot, 4 digits, 17
  // digits.
  const fs::path kept[] = {plant(".keys.json.tmp-0123456789ABCDEF"), plant("keys.json.tmp-0123456789abcdef"),
                           plant(".keys.json.tmp-0123"), plant(".keys.json.tmp-0123456789abcdef0")};
  // A writer that is still alive holds a lock on its temporary file.
  const fs::path live = plant(".keys.json.tmp-aaaaaaaaaaaaaaaa");
  const int live_fd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live_fd, 0);
  // An flock lock belongs to the open file description, so it also holds against a second open in
  // this same process. live_fd must stay open until the write is done, since closing it drops the
  // lock.
  ASSERT_EQ(::flock(live_fd, LOCK_EX), 0);

  ASSERT_TRUE(write_file_atomic(dir_ / "keys.json", "new"));
  ::close(live_fd);
  for (const fs::path& p : orphans) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(live));
  EXPECT_EQ(read_file(dir_ / "keys.json").value(), "new");
}

TEST_F(FileTest, ExclusiveCreateRefusesFilesAndSymlinks) {
  const fs::path existing = dir_ / "existing";
  ASSERT_TRUE(create_file_exclusive(existing, "first", 0600));
  EXPECT_EQ(mode_of(existing), 0600u);
  const auto again = create_file_exclusive(existing, "second");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().already_exists());
  EXPECT_EQ(read_file(existing).value(), "first");

  fs::create_symlink(existing, dir_ / "link");
  // The link's target does not exist, yet the name is taken. Following the link would create
  // "nowhere", which the last check rules out.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_TRUE(create_file_exclusive(dir_ / "link", "x").error().already_exists());
  EXPECT_TRUE(create_file_exclusive(dir_ / "dangling", "x").error().already_exists());
  EXPECT_EQ(read_file(existing).value(), "first");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(FileTest, PrivateDirectoriesAreCreatedWithMode0700) {
  // 0277 is the hard case: it would leave a new folder at 0500, in which an ordinary user cannot
  // create the next level.
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
    // to_string prints decimal, so mask 022 gives "umask-18".
    const fs::path top = dir_ / ("umask-" + std::to_string(mask));
    const fs::path nested = top / "b" / "c";
    const mode_t old_mask = ::umask(mask);
    const auto made = create_private_directories(nested);
    ::umask(old_mask);
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_TRUE(create_private_directories(nested)) << "an existing folder is fine";
    for (const fs::path& p : {top, top / "b", nested}) EXPECT_EQ(mode_of(p), 0700u) << p;
  }

  ASSERT_TRUE(create_file_exclusive(dir_ / "file", ""));
  // An existing folder is accepted, but a plain file is refused both as a parent and as the folder
  // itself.
  EXPECT_FALSE(create_private_directories(dir_ / "file" / "sub"));
  EXPECT_FALSE(create_private_directories(dir_ / "file"));
}

TEST_F(FileTest, ReadFileReportsMissingFiles) {
  const auto missing = read_file(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_NE(missing.error().message.find("missing"), std::string::npos);
  EXPECT_FALSE(read_file(dir_));
}

}  // namespace
}  // namespace platform::base
