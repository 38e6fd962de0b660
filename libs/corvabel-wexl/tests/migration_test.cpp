// Migration of older collections in place, and the listing of their requests.
#include <gtest/gtest.h>

#include <string>

#include "corvabel/wexl/collections/collections.hpp"
#include "corvabel/wexl/collections/migration.hpp"
#include "corvabel/wexl/collections/safe_write.hpp"
#include "test_support.hpp"

namespace storage = corvabel::wexl::collections;
namespace fs = std::filesystem;
using wexl_test::listing;
using wexl_test::read_file;
using wexl_test::TestDir;
using wexl_test::write_file;

namespace {

// The name has to equal the file's stem, or migration refuses the request. `${region}` has no
// entry in the empty `[variables]`, so it stays an external reference, and the 21-digit number is
// more than a double can hold.
std::string put_request(const std::string& name) {
  return "name = \"" + name +
         "\"\n\n[[operations]]\ntype = \"put\"\nname = \"p\"\ntableArn = \"arn:aws:dynamodb:${region}:1:table/t\"\n\n"
         "[operations.item]\npk = \"a\"\n\n[operations.item.n]\n\"$__number\" = \"12345678901234567890.5\"\n\n"
         "[variables]\n";
}

// An older collection "c" of three requests; every file's revision.
struct Legacy {
  TestDir dir;
  // Built from `dir`, so it has to be declared after it: members are initialised in declaration
  // order.
  fs::path path = dir.path() / "c";
  Legacy() {
    write_file(path / "collection.toml", wexl_test::kMarker);
    for (const char* name : {"a", "b", "c"}) write_file(path / (std::string(name) + ".toml"), put_request(name));
  }
  // Covers the older files alone, so a list taken before a migration can be compared with one
  // taken after it to show that the originals were not changed.
  [[nodiscard]] std::vector<std::string> revisions() const {
    std::vector<std::string> out;
    for (const char* name : {"collection.toml", "a.toml", "b.toml", "c.toml"}) {
      out.push_back(storage::revision(read_file(path / name)));
    }
    return out;
  }
};

TEST(Migration, ConvertsEveryRequestAndWritesTheMarkerLast) {
  Legacy legacy;
  const auto before = legacy.revisions();
  auto report = storage::migrate_collection(legacy.path);
  ASSERT_TRUE(report) << report.error().display();
  // The two counts are the requests converted and the existing documents reused; the flag says
  // whether the collection had been migrated before.
  EXPECT_EQ(*report, (storage::MigrationReport{legacy.path, 3, 0, false}));
  EXPECT_EQ(legacy.revisions(), before);
  // Each new document stands beside its source, and no temporary file remains.
  EXPECT_EQ(listing(legacy.path), (std::vector<std::string>{"a.toml", "a.wexl", "b.toml", "b.wexl", "c.toml",
                                                            "c.wexl", "collection.toml", "collection.wexl"}));
  auto loaded = storage::load_collection(legacy.path);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->diagnostics.empty());
  ASSERT_EQ(loaded->requests.size(), 3U);
  // The number the older writer held as text stays every digit.
  EXPECT_NE(loaded->requests[0].source.find("12345678901234567890.5"), std::string::npos)
      << loaded->requests[0].source;

  // The new marker now exists, so the second run stops early and reports zero for both counts.
  auto again = storage::migrate_collection(legacy.path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (storage::MigrationReport{legacy.path, 0, 0, true}));
}

TEST(Migration, HookFailingAfterTheSecondPromotionUndoesBoth) {
  Legacy legacy;
  const auto before = legacy.revisions();
  int promoted = 0;
  // The hook runs after each promotion. Failing on its second call leaves one request still to
  // promote, so two finished documents have to be taken back.
  auto report = storage::migrate_collection_with_hook(legacy.path, [&](const fs::path&) -> storage::StorageResult<void> {
    if (++promoted == 2) return std::unexpected(storage::StorageError::make("FILE_ERROR", "stop", legacy.path));
    return {};
  });
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message, "stop");
  // Both promoted documents are gone and no marker was written, so the collection still counts as
  // an older one.
  EXPECT_EQ(listing(legacy.path),
            (std::vector<std::string>{"a.toml", "b.toml", "c.toml", "collection.toml"}));
  EXPECT_EQ(legacy.revisions(), before);
  // Still an older collection that migrates.
  auto retried = storage::migrate_collection(legacy.path);
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(retried->migrated_requests, 3U);
}

TEST(Migration, ReusesIdenticalDocumentsAndRefusesDifferingOnes) {
  Legacy first;
  ASSERT_TRUE(storage::migrate_collection(first.path));
  // All `Legacy` collections hold the same requests, so this is exactly the text that converting
  // `b` in another one gives.
  const std::string converted = read_file(first.path / "b.wexl");

  Legacy second;
  write_file(second.path / "b.wexl", converted);
  auto report = storage::migrate_collection(second.path);
  ASSERT_TRUE(report) << report.error().display();
  // Two requests are converted, and `b` counts as reused because its document already matches.
  EXPECT_EQ(*report, (storage::MigrationReport{second.path, 2, 1, false}));

  Legacy third;
  // A document for the same request but with other content, which may be a user's own work and
  // must not be overwritten.
  write_file(third.path / "b.wexl", wexl_test::document_text("b"));
  auto refused = storage::migrate_collection(third.path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "FILE_CONFLICT: Existing WEXL request differs from the deterministic conversion (" +
                (third.path / "b.wexl").string() + ")");
  // The existing `b.wexl` stays, and nothing is left behind for `a`, although it comes earlier in
  // name order.
  EXPECT_EQ(listing(third.path), (std::vector<std::string>{"a.toml", "b.toml", "b.wexl", "c.toml", "collection.toml"}));
}

TEST(Migration, RefusalsWriteNothing) {
  struct Case {
    std::string file;
    std::string text;
    std::string code;
    std::string message;
  };
  // The first file is well formed but calls itself `y` inside `x.toml`; the second has the right
  // name but cannot be converted.
  const Case cases[] = {
      {"x.toml", put_request("y"), "MIGRATION_FAILED",
       "Legacy request filename does not match its name; repair the identity before migration"},
      {"x.toml", "name = \"x\"\noperations = 1\n", "MIGRATION_FAILED",
       "{dir}/x.toml: operations: expected an array of operations"},
  };
  for (const Case& c : cases) {
    TestDir dir;
    write_file(dir.path() / "collection.toml", wexl_test::kMarker);
    write_file(dir.path() / c.file, c.text);
    auto report = storage::migrate_collection(dir.path());
    ASSERT_FALSE(report);
    std::string message = c.message;
    // The temporary directory is known only at run time, so the five characters of `{dir}` are
    // replaced here.
    if (auto at = message.find("{dir}"); at != std::string::npos) message.replace(at, 5, dir.path().string());
    EXPECT_EQ(report.error().code, c.code);
    EXPECT_EQ(report.error().message, message);
    EXPECT_EQ(report.error().path, dir.path() / c.file);
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"collection.toml", c.file}));
  }
}

// A request that resolves outside the collection, or one beyond the most a
// collection reads from one file, is refused unread: nothing is converted.
TEST(Migration, ReadsNoRequestFromOutsideOrBeyondTheLimit) {
  const struct {
    bool link;  // else a 1 GiB file
    std::string message;
  } cases[] = {
      {true, "Request document is a link to a file outside its collection"},
      {false, "Unable to access file (larger than 4 MiB, the most a collection reads from one file)"},
  };
  for (const auto& [link, message] : cases) {
    TestDir dir;
    const fs::path c = dir.path() / "c";
    write_file(c / "collection.toml", wexl_test::kMarker);
    if (link) {
      // The link's target is a valid request with a matching name, so its location alone can cause
      // the refusal.
      write_file(dir.path() / "outside" / "x.toml", put_request("x"));
      fs::create_symlink(dir.path() / "outside" / "x.toml", c / "x.toml");
    } else {
      // The file is sparse, so its 1 GiB takes up hardly any disk space. The wrapper ends this
      // test if an assertion inside the helper fails.
      ASSERT_NO_FATAL_FAILURE(wexl_test::sparse_file(c / "x.toml", off_t{1} << 30));
    }
    auto report = storage::migrate_collection(c);
    ASSERT_FALSE(report) << message;
    EXPECT_EQ(report.error().display(), "FILE_ERROR: " + message + " (" + (c / "x.toml").string() + ")");
    EXPECT_EQ(listing(c), (std::vector<std::string>{"collection.toml", "x.toml"}));
  }
}

TEST(Migration, ManyRequestsRefusalIsTheFirstFileInOrder) {
  // Enough files that several are converted at once; two refused ones among
  // them, the earlier one in name order reported whatever finishes first.
  TestDir dir;
  write_file(dir.path() / "collection.toml", wexl_test::kMarker);
  // Starting at 100 keeps the names at equal width, r100 to r163, so name order is also number
  // order.
  for (int i = 0; i < 64; ++i) {
    const std::string name = "r" + std::to_string(100 + i);
    write_file(dir.path() / (name + ".toml"), put_request(name));
  }
  // These two replace valid files. Their faults differ, so the message as well as the path shows
  // which one was reported.
  write_file(dir.path() / "r131.toml", "name = \"r131\"\noperations = 1\n");
  write_file(dir.path() / "r120.toml", put_request("other"));
  auto report = storage::migrate_collection(dir.path());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message,
            "Legacy request filename does not match its name; repair the identity before migration");
  EXPECT_EQ(report.error().path, dir.path() / "r120.toml");
  // The 62 valid requests must leave no document behind either, even if some were converted before
  // the refusal was found.
  for (const std::string& name : listing(dir.path())) EXPECT_FALSE(name.ends_with(".wexl")) << name;
}

TEST(Migration, ManyRequestsAllPromotedAndReadable) {
  TestDir dir;
  write_file(dir.path() / "collection.toml", wexl_test::kMarker);
  // The names run from r1000 to r1299, and the last of them is read back at the end.
  for (int i = 0; i < 300; ++i) {
    const std::string name = "r" + std::to_string(1000 + i);
    write_file(dir.path() / (name + ".toml"), put_request(name));
  }
  auto report = storage::migrate_collection(dir.path());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->migrated_requests, 300U);
  auto again = storage::migrate_collection(dir.path());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(again->already_migrated);
  EXPECT_NE(read_file(dir.path() / "r1299.wexl").find("name = \"r1299\""), std::string::npos);
}

TEST(Migration, EmptyOlderCollectionGetsOnlyTheMarker) {
  TestDir dir;
  write_file(dir.path() / "collection.toml", wexl_test::kMarker);
  auto report = storage::migrate_collection(dir.path());
  ASSERT_TRUE(report) << report.error().display();
  // Nothing had to be converted, yet this is a first migration, so the flag is false; it depends
  // on the marker and not on the counts.
  EXPECT_EQ(*report, (storage::MigrationReport{dir.path(), 0, 0, false}));
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"collection.toml", "collection.wexl"}));
}

TEST(LegacyRequestNames, ListsOlderRequestsOnly) {
  TestDir dir;
  write_file(dir.path() / "collection.toml", wexl_test::kMarker);
  // The files are empty, so the names can come only from the file names. They are created out of
  // order to show that the result is sorted, and neither the JSON file nor the marker
  // `collection.toml` is listed.
  for (const char* name : {"b.toml", "a.toml", "notes.json"}) write_file(dir.path() / name, "");
  auto names = storage::legacy_request_names(dir.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  // With the new marker in place the collection is no longer an older one, so the list is empty
  // although the `.toml` files are still there.
  write_file(dir.path() / "collection.wexl", wexl_test::kMarker);
  names = storage::legacy_request_names(dir.path());
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

}  // namespace
