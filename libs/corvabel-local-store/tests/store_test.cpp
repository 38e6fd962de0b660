/*
 * Runs setup_db_at on real files and checks what it leaves behind: the lines it prints, file
 * modes, recorded versions, and the kind and text of its errors. The tests reach it through
 * open_capturing, which keeps the result together with the printed text. Versions read back from
 * the file are compared with those of store_migrations. Where a test needs a store in an earlier
 * state, migrated_store prepares it before the call under test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvabel/local_store/migrations.hpp"
#include "corvabel/local_store/store.hpp"
#include "store_fixture.hpp"

namespace corvabel::local_store {
namespace {

using test::exec;
using test::fresh_dir;
using test::one;
using test::rows;
namespace fs = std::filesystem;

// The mask drops the file type, so a regular file with st_mode 0100600 gives 0600. stat follows
// symbolic links, and after a failed call the zeroed struct makes the result 0.
unsigned mode_of(const fs::path& p) {
  struct stat info {};
  EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
  return info.st_mode & 07777;
}

// Owns the opened connection, which stays open until this object is destroyed or close() is called
// on it.
struct Opened {
  std::expected<platform::sqlite::Connection, DbError> result;
  std::string output;
};

// GoogleTest allows one stdout capture at a time, so the capture has to end here before a test can
// open another store.
Opened open_capturing(const fs::path& path) {
  ::testing::internal::CaptureStdout();
  auto result = setup_db_at(path, StoreOptions{});
  return Opened{std::move(result), ::testing::internal::GetCapturedStdout()};
}

// Keeps the order of the migration list without sorting it. The comparisons with recorded() work
// because that list is itself ascending.
std::vector<std::string> all_versions() {
  std::vector<std::string> versions;
  for (const auto& m : store_migrations()) versions.push_back(m.version());
  return versions;
}

// Versions sort as text, which equals numeric order because the known ones all have fourteen
// digits.
std::vector<std::string> recorded(platform::sqlite::Connection& c) {
  return rows(c, "SELECT version FROM __corvabel_schema_migrations ORDER BY version");
}

// The strict comparison also rules out duplicates. Adding a migration means raising the count here
// and in the cases of the migration test below.
TEST(StoreMigrations, TwentyOneInStrictlyAscendingFourteenDigitVersions) {
  const auto versions = all_versions();
  ASSERT_EQ(versions.size(), 21u);
  for (std::size_t i = 0; i < versions.size(); ++i) {
    EXPECT_EQ(versions[i].size(), 14u) << versions[i];
    EXPECT_EQ(versions[i].find_first_not_of("0123456789"), std::string::npos) << versions[i];
    if (i > 0) {
      EXPECT_LT(versions[i - 1], versions[i]);
    }
  }
  // Index 10 is the eleventh migration. Other tests stop just before or just after it, so
  // inserting a migration ahead of it would shift what they test.
  EXPECT_EQ(store_migrations()[10].name, "2026-04-19-000001_add_table_import_jobs");
}

TEST(SetupDb, CreatesPrivateFoldersAndFileThenReopensWithoutMigrating) {
  const fs::path root = fresh_dir("setup_new");
  const fs::path path = root / "a" / "b" / "corvabel.db";

  auto first = open_capturing(path);
  ASSERT_TRUE(first.result) << first.result.error().message();
  EXPECT_EQ(first.output, "database file created\nDatabase URL: " + path.string() + "\n");
  EXPECT_EQ(mode_of(root / "a"), 0700u);
  EXPECT_EQ(mode_of(root / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(recorded(*first.result), all_versions());
  // This row is the marker that shows the second call opened the same store and did not recreate
  // it.
  exec(*first.result, "INSERT INTO aws_profiles (name) VALUES ('dev')");
  first.result->close();

  auto second = open_capturing(path);
  ASSERT_TRUE(second.result) << second.result.error().message();
  EXPECT_EQ(second.output, "Database file already exists\nDatabase URL: " + path.string() + "\n");
  EXPECT_EQ(recorded(*second.result), all_versions());
  EXPECT_EQ(one(*second.result, "SELECT name FROM aws_profiles"), "dev");
  // Every connection of the store waits for locks and enforces foreign keys.
  EXPECT_EQ(one(*second.result, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(one(*second.result, "PRAGMA busy_timeout"), "5000");
}

TEST(SetupDb, BareFileNameIsCreatedInTheWorkingDirectory) {
  const fs::path dir = fresh_dir("bare_name");
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  auto opened = open_capturing("corvabel.db");
  // The working directory belongs to the whole process. It is restored before the first ASSERT,
  // which could otherwise return early and leave later tests in the wrong folder.
  fs::current_path(previous);
  ASSERT_TRUE(opened.result) << opened.result.error().message();
  EXPECT_EQ(opened.output, "database file created\nDatabase URL: corvabel.db\n");
  EXPECT_TRUE(fs::is_regular_file(dir / "corvabel.db"));
}

// The modes are set with chmod, so the starting point does not depend on the umask of the test
// run.
TEST(SetupDb, TightensAWiderFileAndFolderItOwns) {
  const fs::path folder = fresh_dir("tighten") / "data";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  const fs::path path = folder / "corvabel.db";
  std::ofstream(path).close();
  ::chmod(path.c_str(), 0644);

  auto opened = open_capturing(path);
  ASSERT_TRUE(opened.result) << opened.result.error().message();
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  // A zero-byte file is a new store: it receives every migration.
  EXPECT_EQ(recorded(*opened.result), all_versions());
}

TEST(SetupDb, RefusesASymbolicLinkAndLeavesFilesOfOthersAsTheyAre) {
  const fs::path dir = fresh_dir("symlink");
  const fs::path elsewhere = dir / "elsewhere.db";
  std::ofstream(elsewhere).close();
  ::chmod(elsewhere.c_str(), 0644);
  fs::create_directory(dir / "a");
  fs::create_symlink(elsewhere, dir / "a" / "corvabel.db");
  fs::create_directory(dir / "b");
  // The target of this link does not exist. Creating the store through the link would create
  // missing.db, which the end of the test checks for.
  fs::create_symlink(dir / "missing.db", dir / "b" / "corvabel.db");

  for (const fs::path& path : {dir / "a" / "corvabel.db", dir / "b" / "corvabel.db"}) {
    SCOPED_TRACE(path.string());
    auto opened = open_capturing(path);
    ASSERT_FALSE(opened.result);
    EXPECT_EQ(opened.result.error().kind(), DbError::Kind::io);
    EXPECT_EQ(opened.result.error().message(),
              "IO error: the store file is a symbolic link; it must be a regular file");
  }
  // Neither the target's mode nor the link's missing target is touched.
  EXPECT_EQ(mode_of(elsewhere), 0644u);
  // A size of 0 shows that no migration was written through the link.
  EXPECT_EQ(fs::file_size(elsewhere), 0u);
  EXPECT_FALSE(fs::exists(dir / "missing.db"));

  // A store file of another owner is opened but its mode is not ours to change.
  if (::geteuid() == 0) {
    // Only root can give a file away, so this part is skipped for other users. Root would also be
    // able to change the mode, so an unchanged 0644 shows that ownership is checked first.
    fs::create_directory(dir / "c");
    const fs::path foreign = dir / "c" / "corvabel.db";
    std::ofstream(foreign).close();
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    ::chmod(foreign.c_str(), 0644);
    auto opened = open_capturing(foreign);
    ASSERT_TRUE(opened.result) << opened.result.error().message();
    EXPECT_EQ(mode_of(foreign), 0644u);
  }
}

TEST(SetupDb, MigratesWhateverIsPendingAndStopsAtAFailingMigration) {
  struct Case {
    const char* name;
    std::size_t applied_before;  // migrations applied before opening
    const char* prepare;         // SQL run on the file before opening
    std::string error;           // expected DbError text, empty for success
    std::size_t recorded_after;  // known versions recorded afterwards
  };
  // The prepare text runs only when some migrations were applied beforehand. In the last case it
  // creates the table that the eleventh migration wants to create, so that migration fails and the
  // ten before it stay recorded.
  const Case cases[] = {
      {"empty file", 0, "", "", 21},
      {"current file", 21, "", "", 21},
      {"some recorded", 10, "", "", 21},
      {"unknown version recorded", 21, "INSERT INTO __corvabel_schema_migrations (version) VALUES ('20991231000000')",
       "", 21},
      {"failing migration", 10, "CREATE TABLE table_import_jobs (id INTEGER)",
       "Migration error: Failed to run 2026-04-19-000001_add_table_import_jobs with: "
       "table table_import_jobs already exists",
       10},
  };
  const auto versions = all_versions();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const fs::path path = fresh_dir("migrate") / "corvabel.db";
    if (tc.applied_before > 0) {
      auto c = test::migrated_store(path, tc.applied_before);
      exec(c, tc.prepare);
    } else {
      std::ofstream(path).close();
    }

    auto opened = open_capturing(path);
    // A second, plain connection reads the file, because a failed setup returns no connection to
    // query.
    auto check = platform::sqlite::Connection::open(path.string());
    ASSERT_TRUE(check);
    const std::vector<std::string> expected(versions.begin(), versions.begin() + tc.recorded_after);
    auto now_recorded = recorded(*check);
    // A version the program does not know must be kept and must not block opening. It sorts last,
    // so it is checked and removed before the known versions are compared.
    if (std::string(tc.name) == "unknown version recorded") {
      EXPECT_EQ(now_recorded.back(), "20991231000000");
      now_recorded.pop_back();
    }
    EXPECT_EQ(now_recorded, expected);
    if (tc.error.empty()) {
      ASSERT_TRUE(opened.result) << opened.result.error().message();
    } else {
      ASSERT_FALSE(opened.result);
      EXPECT_EQ(opened.result.error().kind(), DbError::Kind::migration);
      EXPECT_EQ(opened.result.error().message(), tc.error);
      // Nothing of the failing migration's index remains.
      EXPECT_EQ(one(*check, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_table_import_jobs_table_created'"),
                "0");
    }
  }
}

// Each case fails at a different stage: making the folder, converting the path, opening the file,
// and running migrations. SQLite does not read the contents on opening, so the text file is only
// rejected once the migrations start.
TEST(SetupDb, FailuresCarryTheirFixedTexts) {
  const fs::path dir = fresh_dir("failures");
  std::ofstream(dir / "plain-file").close();
  fs::create_directory(dir / "folder.db");
  std::ofstream(dir / "text.db") << std::string(200, 'x');

  struct Case {
    fs::path path;
    DbError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {dir / "plain-file" / "corvabel.db", DbError::Kind::io, "IO error: Not a directory"},
      {dir / "\xff\xfe.db", DbError::Kind::path, "Path error: Invalid path"},
      {dir / "folder.db", DbError::Kind::connection, "Connection error: unable to open database file"},
      {dir / "text.db", DbError::Kind::migration, "Migration error: file is not a database"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.message);
    auto opened = open_capturing(tc.path);
    ASSERT_FALSE(opened.result);
    EXPECT_EQ(opened.result.error().kind(), tc.kind);
    EXPECT_EQ(opened.result.error().message(), tc.message);
  }
  // The file of a path that is not UTF-8 stays behind, empty.
  EXPECT_TRUE(fs::is_regular_file(dir / "\xff\xfe.db"));
  // The file exists because it is created before the path is checked for UTF-8.
  EXPECT_EQ(fs::file_size(dir / "\xff\xfe.db"), 0u);
}

}  // namespace
}  // namespace corvabel::local_store
