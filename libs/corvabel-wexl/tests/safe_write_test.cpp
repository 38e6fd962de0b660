/*
 * Checks, on a real file system, the helpers that change request files without overwriting what
 * someone else wrote. A revision is a hash of a file's bytes and tells whether the file is still
 * the one that was read. New text is first written into a staging folder named after the process
 * and then promoted to its final name, which must be free or, for the reusing variant, hold the
 * same bytes. Other helpers take back a file that is still unchanged, recheck a set of files
 * already read, and clear staging folders whose writer has died. Each test that touches files
 * works in its own temporary folder.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "corvabel/wexl/collections/safe_write.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvabel::wexl::collections;
using wexl_test::read_file;
using wexl_test::write_file;

TEST(Revision, IsTheLowerCaseSha1OfTheBytesAsRead) {
  EXPECT_EQ(revision(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(revision("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Line endings are not normalised, so converting a file from LF to CRLF counts as a change.
  EXPECT_NE(revision("a\nb\n"), revision("a\r\nb\r\n"));
}

TEST(CheckRevision, AnAbsentRevisionGuardsCreationAndAPresentOneReplacement) {
  wexl_test::TestDir dir;
  const fs::path file = dir.path() / "a.wexl";
  const fs::path missing = dir.path() / "missing.wexl";
  // An empty file is not a missing one: it has the revision of zero bytes, and expecting no
  // revision for it is a conflict.
  write_file(file, "");
  const std::string current = revision("");
  std::string upper = current;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });

  struct Case {
    const char* label;
    fs::path path;
    std::optional<std::string> expected;
    bool ok;
  };
  // No expected revision means that the file must not exist yet; a given one means that it must
  // exist with exactly that hash. The comparison is by text, so the same hash in upper case is
  // refused.
  for (const Case& c : {Case{"missing, none", missing, std::nullopt, true},
                        Case{"empty file, none", file, std::nullopt, false}, Case{"current", file, current, true},
                        Case{"upper-case hex", file, upper, false}, Case{"missing, some", missing, current, false}}) {
    auto checked = check_revision(c.path, c.expected);
    EXPECT_EQ(checked.has_value(), c.ok) << c.label;
    if (!checked) {
      EXPECT_EQ(checked.error().display(),
                "FILE_CONFLICT: Request changed on disk; reload or confirm replacement against the current revision (" +
                    c.path.string() + ")")
          << c.label;
    }
  }
}

TEST(CheckRevision, AnUnreadableFileIsAFileErrorNotAConflict) {
  // Permission bits do not stop root from reading, so the file could not be made unreadable.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  wexl_test::TestDir dir;
  const fs::path file = dir.path() / "a.wexl";
  write_file(file, "x");
  ::chmod(file.c_str(), 0);
  // The revision passed is the right one for the contents, so the failure can only come from
  // reading the file.
  auto checked = check_revision(file, revision("x"));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code, "FILE_ERROR");
  EXPECT_EQ(checked.error().message, "Unable to access file (permission denied)");
}

TEST(StagingDirectory, TakesConsecutiveNumbersSkipsTakenNamesAndGoesAway) {
  wexl_test::TestDir dir;
  const std::string prefix = ".wexl-stage-" + std::to_string(::getpid()) + "-";
  fs::path first_path;
  {
    auto first = StagingDirectory::create(dir.path());
    ASSERT_TRUE(first);
    first_path = first->path();
    const std::string name = first_path.filename();
    ASSERT_TRUE(name.starts_with(prefix)) << name;
    // The starting number is read from the name and not assumed, because other tests in this
    // process may have used some up. If it is 4, folder 5 is created by hand and the second
    // staging must become 6.
    const std::uint64_t n = std::stoull(name.substr(prefix.size()));
    // The next number is taken by someone else: the one after it is used.
    fs::create_directory(dir.path() / (prefix + std::to_string(n + 1)));
    auto second = StagingDirectory::create(dir.path());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->path().filename(), prefix + std::to_string(n + 2));
    auto staged = second->write("request.wexl", "text");
    ASSERT_TRUE(staged);
    EXPECT_EQ(read_file(*staged), "text");
    // Exclusive: a second file of the name is refused.
    EXPECT_FALSE(second->write("request.wexl", "other"));
  }
  // Leaving the block destroyed both staging objects, and their folders went with them, including
  // the file staged in the second.
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_EQ(wexl_test::listing(dir.path()).size(), 1U);  // only the stranger's folder
}

// The process id of a child that has already ended.
pid_t ended_process() {
  const pid_t child = ::fork();
  // _exit ends the child without running the exit handlers or flushing the output buffers it
  // inherited from the test process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The child has been waited for, so its id no longer names a process. Without the wait it would
  // remain as a zombie and still count as existing.
  return child;
}

TEST(RemoveAbandonedStaging, TakesOnlyWhatAWriterThatDiedStaged) {
  wexl_test::TestDir dir;
  const fs::path folder = dir.path();
  const std::string dead = ".wexl-stage-" + std::to_string(ended_process()) + "-";
  // A save and a migration killed part way: they go.
  write_file(folder / (dead + "0") / "request.wexl", "version = \"1.0\"\nname = \"Get\"\ndescr");
  for (const char* name : {"A.wexl", "B.wexl", "collection.wexl"}) write_file(folder / (dead + "1") / name, "x");
  // A live writer's staging, this process's: it stays and keeps its file.
  auto live = StagingDirectory::create(folder);
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->write("request.wexl", "live"));
  // A dead writer's name whose folder another writer holds locked.
  fs::create_directory(folder / (dead + "2"));
  // flock belongs to the open file and not to the process, so a lock held here also blocks another
  // open of the folder in this same process. That lets the test play the other writer.
  const int held = ::open((folder / (dead + "2")).c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Nothing we stage holds a folder, a link or a plain file under the name.
  write_file(folder / (dead + "3") / "inner" / "notes.txt", "mine");
  write_file(folder / "mine" / "notes.txt", "mine");
  // The link points to a folder with a file in it; following the link while deleting would lose
  // that file.
  fs::create_directory_symlink(folder / "mine", folder / (dead + "4"));
  write_file(folder / (dead + "5"), "mine");
  // Names that only look alike, and the collection itself.
  for (const std::string& name : {dead, std::string(".wexl-stage-x-1"), std::string(".wexl-stage-0-1")}) {
    fs::create_directory(folder / name);
  }
  write_file(folder / "Get.wexl", "version = \"1.0\"\nname = \"Get\"\n");
  // Listed before the cleanup, so anything removed beyond the two abandoned folders shows up as a
  // difference.
  std::vector<std::string> expected = wexl_test::listing(folder);
  std::erase(expected, dead + "0");
  std::erase(expected, dead + "1");

  remove_abandoned_staging(folder);
  EXPECT_EQ(wexl_test::listing(folder), expected);
  EXPECT_EQ(read_file(live->path() / "request.wexl"), "live");
  EXPECT_EQ(read_file(folder / "mine" / "notes.txt"), "mine");
  EXPECT_EQ(read_file(folder / (dead + "3") / "inner" / "notes.txt"), "mine");
  ::close(held);
  // Once its holder lets go, the locked one is abandoned too.
  remove_abandoned_staging(folder);
  EXPECT_FALSE(fs::exists(folder / (dead + "2")));
}

TEST(Promote, NeverReplacesAFileAndReusesOnlyIdenticalBytes) {
  wexl_test::TestDir dir;
  auto staging = StagingDirectory::create(dir.path());
  ASSERT_TRUE(staging);
  auto staged = staging->write("request.wexl", "same");
  ASSERT_TRUE(staged);
  const fs::path same = dir.path() / "same.wexl";
  const fs::path other = dir.path() / "other.wexl";
  write_file(same, "same");
  write_file(other, "different");

  // The existing file has the same bytes, and this variant still refuses it.
  auto clobber = promote_no_clobber(*staged, same);
  ASSERT_FALSE(clobber);
  EXPECT_EQ(clobber.error().display(), "FILE_CONFLICT: Destination already exists (" + same.string() + ")");
  // The value tells whether a file was created: false means an identical one was already there.
  // The staged file is used again below, so neither a refusal nor a reuse consumes it.
  auto reused = promote_or_reuse(*staged, same, "same");
  ASSERT_TRUE(reused);
  EXPECT_FALSE(*reused);
  auto refused = promote_or_reuse(*staged, other, "same");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Destination already exists");
  EXPECT_EQ(read_file(other), "different");

  const fs::path fresh = dir.path() / "fresh.wexl";
  auto created = promote_or_reuse(*staged, fresh, "same");
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  EXPECT_EQ(read_file(fresh), "same");
}

// The way taken where the file system has no hard links: the same refusal
// to replace, and the staged file moves under the new name.
TEST(Promote, ByExclusiveRenameKeepsTheNoClobberGuarantee) {
  wexl_test::TestDir dir;
  auto staging = StagingDirectory::create(dir.path());
  ASSERT_TRUE(staging);
  auto staged = staging->write("request.wexl", "new");
  ASSERT_TRUE(staged);
  const fs::path taken = dir.path() / "taken.wexl";
  write_file(taken, "old");
  // Called directly, so this path is tested even where hard links work.
  auto refused = detail::promote_by_exclusive_rename(*staged, taken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Destination already exists");
  EXPECT_EQ(read_file(taken), "old");
  const fs::path fresh = dir.path() / "fresh.wexl";
  ASSERT_TRUE(detail::promote_by_exclusive_rename(*staged, fresh));
  EXPECT_EQ(read_file(fresh), "new");
  // A rename moves the file, so nothing is left in staging. The refused attempt before it had left
  // the staged file in place.
  EXPECT_FALSE(fs::exists(*staged));
}

TEST(RemoveIfUnchanged, RemovesOnlyTheBytesItWrote) {
  wexl_test::TestDir dir;
  const fs::path edited = dir.path() / "edited.wexl";
  const fs::path kept = dir.path() / "kept.wexl";
  write_file(edited, "edited later");
  write_file(kept, "mine");
  remove_if_unchanged(edited, "mine");
  // A missing file is passed over without an error.
  remove_if_unchanged(dir.path() / "missing.wexl", "mine");
  remove_if_unchanged(kept, "mine");
  EXPECT_TRUE(fs::exists(edited));
  EXPECT_FALSE(fs::exists(kept));
}

TEST(VerifyObserved, ReportsTheFirstChangedFileInListOrder) {
  wexl_test::TestDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
  write_file(a, "a");
  write_file(b, "changed");
  write_file(c, "changed");
  EXPECT_TRUE(verify_observed({}));
  // Both b and c differ from what was read; the error names b because it comes first in the list.
  auto verified = verify_observed({{a, "a"}, {b, "b"}, {c, "c"}});
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().display(),
            "FILE_CONFLICT: Source changed during migration; retry against the current files (" + b.string() + ")");
  // A file that has disappeared counts as changed.
  EXPECT_FALSE(verify_observed({{dir.path() / "gone", "x"}}));
  EXPECT_TRUE(sync_directory(dir.path()));
}

TEST(StorageErrorText, NamesTheKindAndCarriesTheDiagnostics) {
  EXPECT_EQ(StorageError::io("/x/a.wexl", ENOENT).display(),
            "FILE_ERROR: Unable to access file (entity not found) (/x/a.wexl)");
  EXPECT_EQ(StorageError::io("p", EDQUOT).message, "Unable to access file (quota exceeded)");
  // An error number without a wording of its own falls back to a general one.
  EXPECT_EQ(StorageError::io("p", ENOTRECOVERABLE).message, "Unable to access file (uncategorized error)");
  // Without any diagnostic there is no code to take over, so a general code and message are used.
  const StorageError empty = StorageError::language("d/a.wexl", {});
  EXPECT_EQ(empty.display(), "WEXL_SCHEMA: WEXL document is invalid (d/a.wexl)");
  // The first diagnostic supplies the code and the message, and the whole list is kept. The byte
  // FF is not valid UTF-8, so the path shows the replacement character, EF BF BD, in its place.
  const StorageError carried =
      StorageError::language("d/\xFF.wexl", {corvabel::core::wexl::Diagnostic("WEXL_SYNTAX", "bad"),
                                             corvabel::core::wexl::Diagnostic("WEXL_SCHEMA", "worse")});
  EXPECT_EQ(carried.display(), "WEXL_SYNTAX: bad (d/\xEF\xBF\xBD.wexl)");
  ASSERT_EQ(carried.diagnostics.size(), 2U);
  // The diagnostics were made without a path and receive the cleaned one.
  EXPECT_EQ(carried.diagnostics[1].path, "d/\xEF\xBF\xBD.wexl");
}

}  // namespace
