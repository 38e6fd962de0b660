/*
 * Saves, loads, renames and deletes request documents as real files in a test directory and checks
 * both the result and what is left on disk. A save or load hands back a revision derived from the
 * file's text, and a later change must present the revision that matches the file at that moment.
 * A refused change has to leave the files as they were, so many tests list the directory or read
 * the file again afterwards. Request names, the collection marker and the file size limit are
 * checked as further conditions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <corvabel/core/wexl/document/reader.hpp>

#include "corvabel/wexl/collections/documents.hpp"
#include "corvabel/wexl/collections/names.hpp"
#include "corvabel/wexl/collections/safe_write.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = corvabel::core::wexl;
using namespace corvabel::wexl::collections;
using wexl_test::read_file;
using wexl_test::write_file;

// Wording shared by save and rename conflicts. The tests put the code before it and the path in
// parentheses after it.
const std::string kConflict = "Request changed on disk; reload or confirm replacement against the current revision";

// Goes through the parser instead of filling a Document by hand, so the tests save what a reader
// would produce.
core::Document document_named(const std::string& name) {
  auto document = core::document::parse(wexl_test::document_text(name) + "description = \"d\"\n", std::nullopt);
  EXPECT_TRUE(document.has_value());
  return *document;
}

// GoogleTest builds a new fixture for each test, so files from one test are not seen by the next.
class Documents : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical() fails on a path that does not exist, so it is applied to the test directory and
    // "c" is appended afterwards. The write below is what brings "c" into being, and the marker
    // makes it a collection.
    collection = fs::canonical(dir.path()) / "c";
    write_file(collection / "collection.wexl", wexl_test::kMarker);
  }
  wexl_test::TestDir dir;
  fs::path collection;
};

TEST(RequestNames, FollowTheLocalFilenameRules) {
  // "Collections" is accepted because the reserved word must match the whole name.
  for (const char* good : {"Orders", "get items", "täst", "a.b", "Collections", "x-1"}) {
    EXPECT_TRUE(validate_request_name(good)) << good;
  }
  // Besides separators and wildcards, this covers the reserved name in any letter case, spaces at
  // either end, a final dot, control characters (0x7F, and U+0085 as C2 85), the no-break space
  // (C2 A0) and a byte that is not valid UTF-8.
  for (const char* bad : {"",    "collection", "COLLECTION", " lead",      "trail ",       "dot.",   ".",   "..",
                          "a/b", "a\\b",       "con:tab",    "a*b",        "a?b",          "a\"b",   "a<b", "a>b",
                          "a|b", "tab\tin",    "del\x7f",    "c1\xC2\x85", "nbsp\xC2\xA0", "bad\xFF"}) {
    auto refused = validate_request_name(bad);
    ASSERT_FALSE(refused) << bad;
    // The parentheses are empty because a bare name has no path to report.
    EXPECT_EQ(refused.error().display(),
              "WEXL_SCHEMA: Request name is empty, reserved, or contains invalid filename characters ()");
  }
  // The general filename rule allows "collection"; reserving it is an addition of the request name
  // rule.
  EXPECT_TRUE(is_valid_local_filename("collection"));
}

TEST_F(Documents, SaveCreatesThenReplacesOnlyAgainstTheCurrentRevision) {
  const fs::path path = collection / "Orders.wexl";
  auto created = save_document(path, document_named("Orders"), std::nullopt);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->path, path);
  EXPECT_EQ(created->source_directory, collection);
  // The returned source must equal the bytes on disk, since the revision is worked out from them
  // and the next save is compared with it.
  EXPECT_EQ(created->source, read_file(path));
  EXPECT_EQ(created->revision, revision(read_file(path)));
  // A full listing would also show a temporary or lock file left behind by the save.
  EXPECT_EQ(wexl_test::listing(collection), (std::vector<std::string>{"Orders.wexl", "collection.wexl"}));

  // Without a revision the file must not exist; a stale one is refused too.
  write_file(path, created->source + "# edited elsewhere\n");
  // The appended line changes the text, so the revision from the first save is now stale.
  const std::string edited = read_file(path);
  for (const std::optional<std::string>& expected : {std::optional<std::string>(), std::optional(created->revision)}) {
    auto refused = save_document(path, document_named("Orders"), expected);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "FILE_CONFLICT: " + kConflict + " (" + path.string() + ")");
    EXPECT_EQ(read_file(path), edited);
    EXPECT_EQ(wexl_test::listing(collection), (std::vector<std::string>{"Orders.wexl", "collection.wexl"}));
  }
  // The same document gives the same bytes as the first save, so writing is repeatable and the
  // line added from outside is gone.
  auto replaced = save_document(path, document_named("Orders"), revision(edited));
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_EQ(read_file(path), created->source);
}

TEST_F(Documents, SaveRefusesBeforeWritingAnything) {
  struct Case {
    const char* label;
    fs::path path;
    std::string name;
    std::string display;
  };
  // Three locations are needed: the fixture's valid collection, one with the older collection.toml
  // marker, and a directory without a marker.
  write_file(dir.path() / "legacy" / "collection.toml", wexl_test::kMarker);
  fs::create_directories(dir.path() / "bare");
  const fs::path a = collection / "a.wexl";
  for (const Case& c : {
           Case{"name differs", a, "b",
                "WEXL_SCHEMA: Request filename must match its document name; use Rename to change it (" + a.string() +
                    ")"},
           Case{"no marker", dir.path() / "bare" / "a.wexl", "a",
                "WEXL_MISSING_FIELD: Collection marker not found (" +
                    (dir.path() / "bare" / "collection.wexl").string() + ")"},
           Case{"older collection", dir.path() / "legacy" / "a.wexl", "a",
                "MIGRATION_REQUIRED: Legacy collection requires migration; run requests migrate --collection DIR or "
                "choose Migrate in the desktop app (" +
                    (dir.path() / "legacy").string() + ")"},
           Case{"extension", collection / "a.toml", "a",
                "WEXL_SCHEMA: Request documents must use the .wexl extension (" + (collection / "a.toml").string() +
                    ")"},
       }) {
    // No target file exists and no revision is given, so a conflict cannot be the cause and each
    // refusal comes from the condition in its label.
    auto refused = save_document(c.path, document_named(c.name), std::nullopt);
    ASSERT_FALSE(refused) << c.label;
    EXPECT_EQ(refused.error().display(), c.display) << c.label;
    EXPECT_FALSE(fs::exists(c.path)) << c.label;
  }
  EXPECT_EQ(wexl_test::listing(collection), (std::vector<std::string>{"collection.wexl"}));
}

// What a collection could not read back is never written, and a file too
// large to have been read has no revision a save could hold.
TEST_F(Documents, SavesNothingBeyondTheFileLimit) {
  core::Document big = document_named("Big");
  // The description alone fills the limit, so the name and syntax around it push the file over.
  big.description = std::string(kMaxCollectionFileBytes, 'x');
  const fs::path path = collection / "Big.wexl";
  auto refused = save_document(path, big, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "FILE_ERROR: Unable to access file (larger than 4 MiB, the most a collection reads from one file) (" +
                path.string() + ")");
  EXPECT_EQ(wexl_test::listing(collection), (std::vector<std::string>{"collection.wexl"}));

  const fs::path huge = collection / "Huge.wexl";
  // A fatal assertion inside a helper returns from the helper alone, and this macro makes the test
  // stop as well. The file is 1 GiB in length, and being sparse it need not take up that much
  // disk.
  ASSERT_NO_FATAL_FAILURE(wexl_test::sparse_file(huge, off_t{1} << 30));
  auto over = save_document(huge, document_named("Huge"), revision(""));
  ASSERT_FALSE(over);
  // An existing file over the limit is reported as a conflict, not as a size error, and the size
  // check below shows that it was not replaced.
  EXPECT_EQ(over.error().display(), "FILE_CONFLICT: " + kConflict + " (" + huge.string() + ")");
  EXPECT_EQ(fs::file_size(huge), std::uintmax_t{1} << 30);
}

// Comparing the revision and replacing the file must act as one step. If two writers could both
// pass the comparison before either wrote, more than one would succeed and the later one would
// silently overwrite the earlier.
TEST_F(Documents, ConcurrentSavesWithOneRevisionLetExactlyOneThrough) {
  const fs::path path = collection / "Orders.wexl";
  auto created = save_document(path, document_named("Orders"), std::nullopt);
  ASSERT_TRUE(created);
  for (int round = 0; round < 20; ++round) {
    // Read again in each round, because the previous winner has changed the file.
    const std::string current = revision(read_file(path));
    std::atomic<int> succeeded{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
      // The index is captured by value because the loop changes it while threads are starting; the
      // rest may be captured by reference, as the threads are joined within the round. Round and
      // index in the description make each text different, so a winning save always makes the
      // revision held by the others stale.
      writers.emplace_back([&, i] {
        core::Document document = document_named("Orders");
        document.description = "writer " + std::to_string(round) + "/" + std::to_string(i);
        if (save_document(path, document, current)) ++succeeded;
      });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(succeeded.load(), 1) << round;
  }
  EXPECT_EQ(wexl_test::listing(collection), (std::vector<std::string>{"Orders.wexl", "collection.wexl"}));
}

TEST_F(Documents, LoadsBesideAMarkerOnlyWhenItReads) {
  write_file(collection / "Orders.wexl", wexl_test::document_text("Orders"));
  write_file(dir.path() / "loose" / "Orders.wexl", wexl_test::document_text("Orders"));
  write_file(dir.path() / "broken" / "Orders.wexl", wexl_test::document_text("Orders"));
  // An unclosed array, so the marker exists but cannot be parsed. A missing marker does not stop
  // the editor from loading a document, but a broken one does, and the error names the marker
  // instead of the document.
  write_file(dir.path() / "broken" / "collection.wexl", "version = [\n");
  EXPECT_TRUE(load_document(collection / "Orders.wexl"));
  EXPECT_TRUE(load_document_for_editing(dir.path() / "loose" / "Orders.wexl"));
  auto refused = load_document_for_editing(dir.path() / "broken" / "Orders.wexl");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().path, dir.path() / "broken" / "collection.wexl");
  EXPECT_EQ(refused.error().code, "WEXL_SYNTAX");

  auto missing = load_document_for_editing(collection / "Missing.wexl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Unable to access file (entity not found)");
}

TEST_F(Documents, TheEditorGetsABadNameAsADiagnostic) {
  // The filename is valid and the name inside is not. The editor still gets the document, with the
  // problem as its last diagnostic, so that it can be corrected; load_document refuses the same
  // file.
  write_file(collection / "ok.wexl", wexl_test::document_text("con:tab"));
  auto loaded = load_document_for_editing(collection / "ok.wexl");
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_FALSE(loaded->diagnostics.empty());
  const core::Diagnostic& last = loaded->diagnostics.back();
  EXPECT_EQ(last.code, "WEXL_SCHEMA");
  EXPECT_EQ(last.message, "Request name is empty, reserved, or contains invalid filename characters");
  EXPECT_EQ(last.field, "name");
  EXPECT_EQ(last.path, (collection / "ok.wexl").string());
  EXPECT_FALSE(load_document(collection / "ok.wexl"));

  // Here the filename itself breaks the rule, and that is refused even for editing.
  write_file(collection / "con:tab.wexl", wexl_test::document_text("con:tab"));
  auto refused = load_document_for_editing(collection / "con:tab.wexl");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Request name is empty, reserved, or contains invalid filename characters");
  EXPECT_EQ(refused.error().path, collection / "con:tab.wexl");
}

TEST_F(Documents, RenameMovesTheDocumentOrChangesNothing) {
  const fs::path path = collection / "Orders.wexl";
  auto saved = save_document(path, document_named("Orders"), std::nullopt);
  ASSERT_TRUE(saved);

  // Renaming to the current name succeeds and keeps the revision, although the target file exists.
  auto same = rename_document(path, "Orders", saved->revision);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->revision, saved->revision);

  // The content is not a document, so finding it intact shows that the target was left alone. The
  // conflict names the target path, not the source.
  write_file(collection / "Taken.wexl", "taken");
  auto onto = rename_document(path, "Taken", saved->revision);
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error().display(), "FILE_CONFLICT: " + kConflict + " (" + (collection / "Taken.wexl").string() + ")");
  EXPECT_EQ(read_file(collection / "Taken.wexl"), "taken");
  EXPECT_EQ(read_file(path), saved->source);

  auto stale = rename_document(path, "Fresh", revision("stale"));
  ASSERT_FALSE(stale);
  EXPECT_FALSE(fs::exists(collection / "Fresh.wexl"));

  // The first revision still works because the refused renames did not touch the source.
  auto moved = rename_document(path, "Fresh", saved->revision);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(moved->path, collection / "Fresh.wexl");
  // The name inside the document changes along with the filename, which keeps the two equal as
  // save_document demands.
  EXPECT_EQ(moved->document.name, "Fresh");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(Documents, DeleteNeedsTheCurrentRevision) {
  const fs::path path = collection / "Orders.wexl";
  auto saved = save_document(path, document_named("Orders"), std::nullopt);
  ASSERT_TRUE(saved);
  // For a save, no revision means that the file must not exist yet; deleting an existing file
  // without one is refused.
  EXPECT_FALSE(delete_document(path, std::nullopt));
  EXPECT_FALSE(delete_document(path, revision("other")));
  EXPECT_TRUE(fs::exists(path));
  ASSERT_TRUE(delete_document(path, saved->revision));
  EXPECT_FALSE(fs::exists(path));
  // Once the file is gone, the error is a missing file and not a conflict, even though no revision
  // is given.
  auto again = delete_document(path, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Unable to access file (entity not found)");
}

}  // namespace
