/*
 * Checks how collections are created, loaded and discovered on a real file system. Each test lays
 * out a small tree in its own temporary folder, with links, FIFOs or oversized files where needed,
 * then compares the loaded names and the exact error texts. The rule running through them is that
 * a bad document or environment becomes a diagnostic beside whatever else loads, while a bad
 * marker fails its whole collection. Diagnostics of a loaded collection carry canonical paths;
 * errors about a marker or a file opened directly carry the path as it was given.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <fstream>

#include <corvabel/dynamodb/wexl_export/output.hpp>
#include <platform/toml/parser.hpp>

#include "corvabel/wexl/collections/collections.hpp"
#include "corvabel/wexl/collections/documents.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvabel::wexl::collections;
using wexl_test::read_file;
using wexl_test::sparse_file;
using wexl_test::write_file;

// Gives the names in the order the collection holds them, so comparisons with it check the sorting
// too. The name comes from inside the document, not from its filename.
std::vector<std::string> request_names(const WexlCollection& collection) {
  std::vector<std::string> names;
  for (const StoredDocument& request : collection.requests) names.push_back(request.document.name);
  return names;
}

// The displayed form is code, message and path in one text, such as "FILE_ERROR: ... (path)", so
// one comparison covers all three.
std::vector<std::string> displays(const std::vector<StorageError>& errors) {
  std::vector<std::string> texts;
  for (const StorageError& error : errors) texts.push_back(error.display());
  return texts;
}

// Bytes this process has had from read(2) so far: what shows that a file was
// not read.
std::uint64_t bytes_read_so_far() {
  // The kernel counts rchar for each read call, even when the page cache serves it, so a cached
  // file cannot pass as unread.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  // Each line is a key with its colon, a space and a number, so splitting on whitespace leaves the
  // colon on the key.
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
  // and zero returned.
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// The expected text for a file over the limit, the same for documents, environments and markers;
// only the path differs.
std::string too_large(const fs::path& path) {
  return "FILE_ERROR: Unable to access file (larger than 4 MiB, the most a collection reads from one file) (" +
         path.string() + ")";
}

TEST(CreateCollection, WritesTheMarkerAndLoadsTheNewCollection) {
  wexl_test::TestDir dir;
  // Neither folder exists yet: creating the collection has to make its parents as well.
  const fs::path base = dir.path() / "base" / "nested";
  auto created = create_collection(base, "Orders");
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->path, fs::canonical(base / "Orders"));
  EXPECT_TRUE(created->requests.empty());
  // The marker is the only thing written; no environments folder is made in advance.
  EXPECT_EQ(wexl_test::listing(base / "Orders"), (std::vector<std::string>{"collection.wexl"}));

  auto marker = platform::toml::parse(read_file(base / "Orders" / "collection.wexl"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker->find("version")->as_value()->as_string(), "1.0");
  EXPECT_EQ(*marker->find("type")->as_value()->as_string(), "corvabel-collection");
  const std::string created_at = *marker->find("created")->as_value()->as_string();
  // The sample has 30 characters: 19 up to the seconds, a point, nine digits of fraction and the
  // Z. Comparing the length and the characters at 19 and at the end fixes the format without
  // knowing the time.
  ASSERT_EQ(created_at.size(), std::string("2024-01-02T03:04:05.123456789Z").size()) << created_at;
  EXPECT_EQ(created_at[19], '.');
  EXPECT_EQ(created_at.back(), 'Z');

  // An existing collection is left as it was.
  auto again = create_collection(base, "Orders");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(),
            "FILE_ERROR: Unable to access file (entity already exists) (" + (base / "Orders").string() + ")");
}

// Covers a trailing dot, a leading space, a trailing tab, the empty name, both dot folders and two
// names with a separator. The error names the base folder, as there is no valid collection path to
// name.
TEST(CreateCollection, RefusesNamesThatAreNoLocalFilenames) {
  wexl_test::TestDir dir;
  for (const char* name : {"bad.", " lead", "", ".", "..", "a/b", "../escape", "tab\t"}) {
    auto refused = create_collection(dir.path(), name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().display(),
              "COLLECTION_NAME_INVALID: Collection name is empty or contains invalid filename characters (" +
                  dir.path().string() + ")");
  }
  // The refusal comes before anything is created in the base.
  EXPECT_TRUE(wexl_test::listing(dir.path()).empty());
}

TEST(LoadCollection, ReadsOnlyItsOwnDocumentsAndEnvironments) {
  wexl_test::TestDir dir;
  const fs::path c = dir.path() / "c";
  write_file(c / "collection.wexl", wexl_test::kMarker);
  // Next to a current marker the older marker name is simply ignored. On its own it asks for a
  // migration, as a later test shows.
  write_file(c / "collection.toml", "ignored = true\n");
  write_file(c / "b.wexl", wexl_test::document_text("b"));
  // An unknown key does not stop the document: "a" is loaded and also gets a diagnostic, whereas
  // the malformed document below gets a diagnostic only.
  write_file(c / "a.wexl", wexl_test::document_text("a") + "bogus = 1\n");
  write_file(c / "broken.wexl", "version = [\n");
  // The extension must match exactly in case and end the name, a bare ".wexl" has no name, and
  // documents in subfolders are not listed.
  for (const char* ignored : {"Notes.WEXL", "notes.wexl.bak", ".wexl", "sub/d.wexl"}) {
    write_file(c / ignored, wexl_test::document_text("x"));
  }
  write_file(c / "environments" / "dev.json", "[[\"k\", \"v\", true, false]]");
  write_file(c / "environments" / "bad.json", "{");
  // The extension is case-sensitive for environments as well: this file appears neither among them
  // nor among the problems.
  write_file(c / "environments" / "Prod.JSON", "[]");

  auto loaded = load_collection(c);
  ASSERT_TRUE(loaded) << loaded.error().display();
  // "b" was written first, so this order comes from sorting and not from the time of creation.
  EXPECT_EQ(request_names(*loaded), (std::vector<std::string>{"a", "b"}));
  const std::vector<std::string> problems = displays(loaded->diagnostics);
  // Documents are reported first, in name order, and environments after them, which the three
  // indexes below depend on.
  ASSERT_EQ(problems.size(), 3U);
  EXPECT_EQ(loaded->diagnostics[0].path, fs::canonical(c) / "a.wexl");  // loaded with a diagnostic
  EXPECT_EQ(loaded->diagnostics[1].path, fs::canonical(c) / "broken.wexl");
  EXPECT_EQ(problems[2], "ENVIRONMENT_INVALID: Collection environment is not valid JSON environment data (" +
                             (fs::canonical(c) / "environments" / "bad.json").string() + ")");
  ASSERT_EQ(loaded->environments.size(), 1U);
  // A stored variable is an array of four, and its places map to the fields in order: name, value,
  // then the two flags.
  EXPECT_EQ(loaded->environments.at("dev").variables, (std::vector<StoredEnvVar>{{"k", "v", true, false}}));

  // A run chooses one environment: only that one's file has to be read.
  auto chosen = collection_environments(c, "bad");
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().code, "ENVIRONMENT_INVALID");
  auto other = collection_environments(c, "dev");
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_EQ(other->size(), 1U);
}

// An environment file the collection cannot open at all (a FIFO, a folder,
// a dangling link, a link loop) is listed with why, as an unreadable one
// is, and blocks only the runs that choose it; no open of it waits.
TEST(LoadCollection, ListsTheEnvironmentFilesItCannotOpenWithTheirReasons) {
  wexl_test::TestDir dir;
  const fs::path c = dir.path() / "c";
  write_file(c / "collection.wexl", wexl_test::kMarker);
  write_file(c / "environments" / "dev.json", "[]");
  const fs::path environments = c / "environments";
  // A plain open of a FIFO for reading waits until a writer comes. None ever does here, so a
  // loader that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((environments / "fifo.json").c_str(), 0600), 0);
  fs::create_directory(environments / "folder.json");
  // The target is never created, so following the link ends in "not found" even though the link
  // itself is listed.
  fs::create_symlink(environments / "gone", environments / "dangling.json");
  // The link points at itself, so resolving it fails with the loop error instead of "not found".
  fs::create_symlink(environments / "loop.json", environments / "loop.json");
  // Only the folder is made canonical: asking for the canonical path of the looping or dangling
  // link would throw.
  const fs::path canonical = fs::canonical(c) / "environments";

  auto loaded = load_collection(c);
  ASSERT_TRUE(loaded) << loaded.error().display();
  // The diagnostics come in name order, not in the order the files were made.
  EXPECT_EQ(displays(loaded->diagnostics),
            (std::vector<std::string>{
                "FILE_ERROR: Unable to access file (entity not found) (" + (canonical / "dangling.json").string() + ")",
                "FILE_ERROR: Unable to access file (not a regular file) (" + (canonical / "fifo.json").string() + ")",
                "FILE_ERROR: Unable to access file (not a regular file) (" + (canonical / "folder.json").string() + ")",
                "FILE_ERROR: Unable to access file (filesystem loop or indirection limit (e.g. symlink loop)) (" +
                    (canonical / "loop.json").string() + ")"}));
  EXPECT_EQ(loaded->environments.size(), 1U);
  for (const char* name : {"fifo", "folder", "dangling", "loop"}) {
    auto chosen = collection_environments(c, name);
    ASSERT_FALSE(chosen) << name;
    // The error must name the environment that was asked for, not just the first unreadable one in
    // the folder.
    EXPECT_EQ(chosen.error().path.filename(), std::string(name) + ".json");
  }
  auto other = collection_environments(c, "dev");
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_EQ(other->size(), 1U);
}

TEST(LoadCollection, RefusesADocumentThatLinksOutOfItWithoutReadingIt) {
  wexl_test::TestDir dir;
  const fs::path c = dir.path() / "c";
  write_file(c / "collection.wexl", wexl_test::kMarker);
  write_file(c / "b.wexl", wexl_test::document_text("b"));
  write_file(dir.path() / "outside" / "Passwd.wexl", wexl_test::document_text("Passwd"));
  fs::create_symlink(dir.path() / "outside" / "Passwd.wexl", c / "Passwd.wexl");
  // A link that stays inside the collection's folder is a document like any other.
  write_file(c / "kept" / "Alias.wexl", wexl_test::document_text("Alias"));
  // The target is relative to the link's own folder. The real file lies in a subfolder that is not
  // listed, so "Alias" appears once, through the link.
  fs::create_symlink("kept/Alias.wexl", c / "Alias.wexl");
  ASSERT_EQ(::mkfifo((c / "Fifo.wexl").c_str(), 0600), 0);

  auto loaded = load_collection(c);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(request_names(*loaded), (std::vector<std::string>{"Alias", "b"}));
  const std::string refusal = "FILE_ERROR: Request document is a link to a file outside its collection (" +
                              (fs::canonical(c) / "Passwd.wexl").string() + ")";
  // The FIFO is passed over when listing: this one refusal is the only diagnostic. It gets an
  // error of its own only when opened by its path, below.
  EXPECT_EQ(displays(loaded->diagnostics), (std::vector<std::string>{refusal}));

  // Opened by its path, the link is refused the same way, and a FIFO at once.
  auto linked = load_document_for_editing(c / "Passwd.wexl");
  ASSERT_FALSE(linked);
  // Opening a document by its path has to find the collection around it first, since only that
  // tells what counts as outside.
  EXPECT_EQ(linked.error().message, "Request document is a link to a file outside its collection");
  auto fifo = load_document_for_editing(c / "Fifo.wexl");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().display(),
            "FILE_ERROR: Unable to access file (not a regular file) (" + (c / "Fifo.wexl").string() + ")");
  // Outside any collection the same document loads.
  EXPECT_TRUE(load_document_for_editing(dir.path() / "outside" / "Passwd.wexl"));
}

// A cloned repository can hold a file of any size: one beyond the limit is
// listed as refused without being read, whichever kind of file it is and
// whichever way it is reached.
TEST(LoadCollection, RefusesEveryFileBeyondTheLimitWithoutReadingIt) {
  wexl_test::TestDir dir;
  const fs::path c = dir.path() / "c";
  write_file(c / "collection.wexl", wexl_test::kMarker);
  write_file(c / "b.wexl", wexl_test::document_text("b"));
  // Fills a valid document up to an exact size with one long TOML comment, so that size is the
  // only thing that can refuse it. The size must be at least that of the document with its "#", or
  // the subtraction would wrap around.
  const auto padded = [](const std::string& name, std::size_t size) {
    std::string text = wexl_test::document_text(name) + "#";
    return text + std::string(size - text.size(), 'x');
  };
  // The limit is inclusive: a file of exactly that many bytes loads, and one byte more is refused.
  write_file(c / "AtLimit.wexl", padded("AtLimit", kMaxCollectionFileBytes));
  write_file(c / "OverLimit.wexl", padded("OverLimit", kMaxCollectionFileBytes + 1));
  // A sparse file reports 1 GiB without that much being written, so the test stays quick while the
  // size is far over the limit.
  sparse_file(c / "Huge.wexl", off_t{1} << 30);
  write_file(c / "environments" / "dev.json", "[]");
  sparse_file(c / "environments" / "huge.json", off_t{1} << 30);
  const fs::path canonical = fs::canonical(c);

  // Taken right before the load and again right after it, so writing the files and checking the
  // results do not count.
  const std::uint64_t before = bytes_read_so_far();
  auto loaded = load_collection(c);
  const std::uint64_t read = bytes_read_so_far() - before;
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(request_names(*loaded), (std::vector<std::string>{"AtLimit", "b"}));
  EXPECT_EQ(displays(loaded->diagnostics),
            (std::vector<std::string>{too_large(canonical / "Huge.wexl"), too_large(canonical / "OverLimit.wexl"),
                                      too_large(canonical / "environments" / "huge.json")}));
  EXPECT_EQ(loaded->environments.size(), 1U);
  // The bound is 8 MiB for a limit of 4 MiB. The document at the limit and the few small files fit
  // under it, but reading OverLimit whole as well would already add up to more than twice the
  // limit.
  EXPECT_LT(read, 2 * kMaxCollectionFileBytes) << "only the document at the limit is read whole";

  // Opened by its path, for the editor or strictly, and the environments a
  // run is prepared with.
  auto opened = load_document_for_editing(c / "Huge.wexl");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), too_large(c / "Huge.wexl"));
  // The strict loader is held to the same limit as the editor's.
  auto strict = load_document(c / "OverLimit.wexl");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().display(), too_large(c / "OverLimit.wexl"));
  auto environments = collection_environments(c, "huge");
  ASSERT_FALSE(environments);
  EXPECT_EQ(environments.error().display(), too_large(c / "environments" / "huge.json"));

  // A marker beyond the limit fails its collection as a whole, in discovery too.
  const fs::path base = dir.path() / "base";
  // This base is kept apart from the collection above, so the discovery sees nothing but the
  // oversized marker.
  sparse_file(base / "big" / "collection.wexl", off_t{1} << 30);
  auto marked = load_collection(base / "big");
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().display(), too_large(base / "big" / "collection.wexl"));
  const CollectionDiscovery found = discover_collections({base});
  EXPECT_TRUE(found.collections.empty());
  EXPECT_EQ(displays(found.diagnostics), (std::vector<std::string>{too_large(base / "big" / "collection.wexl")}));
}

// Every file a collection reads must lie in its folder once resolved: below
// the top level and through folder links as well, for documents, environment
// files and the marker. Links that stay inside still load.
TEST(LoadCollection, ReadsNothingThatResolvesOutsideItsFolder) {
  wexl_test::TestDir dir;
  // Three collections share the base: c has links among its documents and environments, envs has a
  // linked environments folder, and marked has a linked marker.
  const fs::path base = dir.path() / "base", outside = dir.path() / "outside";
  const fs::path c = base / "c", envs = base / "envs", marked = base / "marked";
  write_file(outside / "Secret.wexl", wexl_test::document_text("Secret"));
  write_file(outside / "Linked.wexl", wexl_test::document_text("Linked"));
  write_file(outside / "dev.json", "[[\"k\", \"v\", true, false]]");
  write_file(outside / "markers" / "collection.wexl", wexl_test::kMarker);

  write_file(c / "collection.wexl", wexl_test::kMarker);
  write_file(c / "kept" / "Kept.wexl", wexl_test::document_text("Kept"));
  fs::create_directories(c / "sub");
  fs::create_symlink(outside / "Secret.wexl", c / "sub" / "Sub.wexl");
  fs::create_directory_symlink(outside, c / "dirlink");
  // This link stays within the collection, so what lies behind it is judged by where it finally
  // leads: Kept loads through it and Sub does not.
  fs::create_directory_symlink(c / "sub", c / "sublink");
  // The target is resolved from the link's own folder, c/sub, so the step up ends in c/kept and
  // stays inside.
  fs::create_symlink("../kept/Kept.wexl", c / "sub" / "Kept.wexl");
  fs::create_directory_symlink("kept", c / "inlink");
  fs::create_directories(c / "environments");
  fs::create_symlink(outside / "dev.json", c / "environments" / "dev.json");
  write_file(c / "environments" / "own.json", "[]");
  write_file(envs / "collection.wexl", wexl_test::kMarker);
  // The environments folder itself leaves the collection, so no file in it may be read, although
  // dev.json there is an ordinary file.
  fs::create_directory_symlink(outside, envs / "environments");
  fs::create_directories(marked);
  fs::create_symlink(outside / "markers" / "collection.wexl", marked / "collection.wexl");
  // An ordinary document inside its folder. It is still refused below, because the marker that
  // makes the folder a collection resolves outside.
  write_file(marked / "Own.wexl", wexl_test::document_text("Own"));

  const std::string leaves = "Request document is a link to a file outside its collection";
  // The path with ".." climbs out of sub and then enters the outside folder through dirlink, so
  // the check has to work on the resolved path and not on its text.
  const struct {
    fs::path path;
    std::string refusal;  // empty: loads
  } cases[] = {
      {c / "sub" / "Sub.wexl", leaves},
      {c / "dirlink" / "Linked.wexl", leaves},
      {c / "sublink" / "Sub.wexl", leaves},
      {c / "sub" / ".." / "dirlink" / "Secret.wexl", leaves},
      {c / "sub" / "Kept.wexl", ""},
      {c / "inlink" / "Kept.wexl", ""},
      {c / "sublink" / "Kept.wexl", ""},
      {outside / "Linked.wexl", ""},  // in no collection
      {marked / "Own.wexl", "Collection marker is a link to a file outside its collection"},
  };
  for (const auto& [path, refusal] : cases) {
    // Both loaders must give the same answer for each path; neither is a way around the other.
    for (const auto load : {&load_document_for_editing, &load_document}) {
      auto loaded = load(path);
      ASSERT_EQ(loaded.has_value(), refusal.empty()) << path << (loaded ? "" : ": " + loaded.error().display());
      if (!loaded) {
        EXPECT_EQ(loaded.error().message, refusal) << path;
      }
    }
  }

  const fs::path canonical = fs::canonical(c);
  const std::string environment_leaves = "Collection environment is a link to a file outside its collection";
  const CollectionDiscovery found = discover_collections({base});
  ASSERT_EQ(found.collections.size(), 2U);
  // The linked documents in c do not show up here: they lie below the top level, which loading the
  // collection does not list. Only the environment link is left to report.
  EXPECT_EQ(displays(found.collections[0].diagnostics),
            (std::vector<std::string>{"FILE_ERROR: " + environment_leaves + " (" +
                                      (canonical / "environments" / "dev.json").string() + ")"}));
  // The refused dev.json does not take own.json with it.
  EXPECT_EQ(found.collections[0].environments.size(), 1U);
  EXPECT_EQ(found.collections[1].path, fs::canonical(envs));
  EXPECT_EQ(found.collections[1].environments.size(), 0U);
  // A linked environments folder is reported once, as a whole, and the collection still loads
  // without environments.
  ASSERT_EQ(found.collections[1].diagnostics.size(), 1U);
  EXPECT_EQ(found.collections[1].diagnostics[0].message, environment_leaves);
  EXPECT_EQ(displays(found.diagnostics),
            (std::vector<std::string>{"FILE_ERROR: Collection marker is a link to a file outside its collection (" +
                                      (marked / "collection.wexl").string() + ")"}));
  // Choosing the environment for a run gives the same refusal as listing it did.
  auto environments = collection_environments(c, "dev");
  ASSERT_FALSE(environments);
  EXPECT_EQ(environments.error().message, environment_leaves);
}

// What killed exports staged next to their destinations, in any folder of
// the collection, goes when it is loaded; nothing outside it is reached
// through a link, and a live export's file stays.
TEST(LoadCollection, RemovesWhatKilledExportsStagedInAnyOfItsFolders) {
  wexl_test::TestDir dir;
  const fs::path c = dir.path() / "c";
  write_file(c / "collection.wexl", wexl_test::kMarker);
  write_file(c / "b.wexl", wexl_test::document_text("b"));
  // One file at the top level and others one and three folders down, so the clean-up has to
  // descend the whole tree.
  const std::vector<std::string> abandoned = {".wexl-export-a1B2c3", "out/.wexl-export-d4E5f6",
                                              "out/2024/06/.wexl-export-g7H8i9"};
  for (const std::string& name : abandoned) write_file(c / name, "{\"pk\":\"a\"}\n");
  write_file(c / "out" / "done.jsonl", "{\"pk\":\"a\"}\n");
  // It has the name of an abandoned export, but the only way to it from the collection is the link
  // made next. Its content is compared afterwards.
  write_file(dir.path() / "outside" / ".wexl-export-j1K2l3", "theirs\n");
  fs::create_symlink(dir.path() / "outside", c / "linked");
  // The output has to stay alive across the load: its staging file lies in the same folder as an
  // abandoned one, and the load must tell the two apart.
  auto live = corvabel::dynamodb::wexl_export::ExportOutput::create(
      c / "out" / "live.jsonl", corvabel::dynamodb::wexl_export::ExportFormat::jsonl);
  ASSERT_TRUE(live.has_value());

  ASSERT_TRUE(load_collection(c));
  for (const std::string& name : abandoned) EXPECT_FALSE(fs::exists(c / name)) << name;
  EXPECT_TRUE(fs::exists(live->staging_path()));
  // A finished export next to the abandoned file is left untouched.
  EXPECT_EQ(read_file(c / "out" / "done.jsonl"), "{\"pk\":\"a\"}\n");
  EXPECT_EQ(read_file(dir.path() / "outside" / ".wexl-export-j1K2l3"), "theirs\n");
}

TEST(LoadCollection, NeedsACurrentMarker) {
  wexl_test::TestDir dir;
  fs::create_directories(dir.path() / "none");
  // The content is that of a valid marker; only the older filename makes the load ask for a
  // migration.
  write_file(dir.path() / "old" / "collection.toml", wexl_test::kMarker);
  auto none = load_collection(dir.path() / "none");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "WEXL_MISSING_FIELD: Collection marker not found (" +
                                        (dir.path() / "none" / "collection.wexl").string() + ")");
  auto old = load_collection(dir.path() / "old");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().code, "MIGRATION_REQUIRED");
  // A folder that does not exist gives the same code as one without a marker.
  auto plain = load_collection(dir.path() / "nowhere");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().code, "WEXL_MISSING_FIELD");
}

TEST(DiscoverCollections, ListsEachCollectionOnceBesideItsProblems) {
  wexl_test::TestDir dir;
  const fs::path one = dir.path() / "one", two = dir.path() / "two";
  write_file(one / "b" / "collection.wexl", wexl_test::kMarker);
  write_file(one / "b" / "r.wexl", wexl_test::document_text("r"));
  // Only the older marker: the folder is listed among the legacy paths, neither as a collection
  // nor as a problem.
  write_file(one / "a" / "collection.toml", wexl_test::kMarker);
  // A folder with no marker of either name is passed over without a diagnostic.
  write_file(one / "plain" / "readme.txt", "not a collection");
  write_file(one / "broken" / "collection.wexl", "version = [\n");
  write_file(two / "c" / "collection.wexl", wexl_test::kMarker);
  write_file(two / "c" / "bad.wexl", "nope = [\n");
  // The link leads to a collection already found under the first base. Comparing canonical paths
  // keeps it from being listed twice.
  fs::create_directory_symlink(one / "b", two / "link-to-b");
  write_file(one / "collection.wexl", wexl_test::kMarker);  // a base is never a collection itself

  // The first base is given twice and the last does not exist: the repeat must add nothing, and
  // the missing one must not stop the others.
  const CollectionDiscovery found = discover_collections({one, two, one, dir.path() / "missing"});
  ASSERT_EQ(found.collections.size(), 2U);
  EXPECT_EQ(found.collections[0].path, fs::canonical(one / "b"));
  EXPECT_EQ(request_names(found.collections[0]), (std::vector<std::string>{"r"}));
  EXPECT_EQ(found.collections[1].path, fs::canonical(two / "c"));
  // A problem inside a collection stays with that collection. The discovery's own list holds only
  // the broken marker and the missing base.
  EXPECT_EQ(found.collections[1].diagnostics.size(), 1U);
  // Legacy paths are reported as they were reached, not made canonical like the path of a loaded
  // collection.
  EXPECT_EQ(found.legacy_paths, (std::vector<fs::path>{one / "a"}));
  const std::vector<std::string> problems = displays(found.diagnostics);
  ASSERT_EQ(problems.size(), 2U);
  EXPECT_EQ(found.diagnostics[0].path, one / "broken" / "collection.wexl");
  EXPECT_EQ(problems[1],
            "FILE_ERROR: Unable to access file (entity not found) (" + (dir.path() / "missing").string() + ")");
}

// A discovery after a change re-reads the changed file only, and answers
// what an uncached discovery answers.
TEST(DiscoverCollections, ACacheReReadsOnlyChangedDocuments) {
  wexl_test::TestDir dir;
  const fs::path base = dir.path() / "base";
  for (const char* name : {"a", "b"}) {
    write_file(base / name / "collection.wexl", wexl_test::kMarker);
    for (const char* request : {"r1", "r2", "r3"}) write_file(base / name / (std::string(request) + ".wexl"), wexl_test::document_text(request));
  }
  // With a settle window of zero even files written a moment ago may be kept, so the counts below
  // depend only on what changed.
  DocumentCache cache(std::chrono::nanoseconds(0));
  // Joins each filename with its source text, so a stale cached document would differ from a fresh
  // read even under an unchanged name.
  const auto sources = [](const CollectionDiscovery& found) {
    std::vector<std::string> out;
    for (const auto& collection : found.collections)
      for (const auto& request : collection.requests) out.push_back(request.path.filename().string() + ":" + request.source);
    return out;
  };

  ASSERT_EQ(discover_collections({base}, &cache).collections.size(), 2U);
  // Two collections with three documents each make six reads; the markers are not counted.
  EXPECT_EQ(cache.reads(), 6U);
  (void)discover_collections({base}, &cache);
  EXPECT_EQ(cache.reads(), 6U) << "nothing changed: nothing is read";

  // The extra comment line makes the file longer as well as newer.
  write_file(base / "b" / "r2.wexl", wexl_test::document_text("r2") + "# edited outside\n");
  const CollectionDiscovery changed = discover_collections({base}, &cache);
  EXPECT_EQ(cache.reads(), 7U) << "one change re-reads one file";
  // The discovery without a cache reads everything again and leaves the count alone, so it can
  // serve as the reference.
  EXPECT_EQ(sources(changed), sources(discover_collections({base})));

  fs::remove(base / "a" / "r1.wexl");
  const CollectionDiscovery removed = discover_collections({base}, &cache);
  // Noticing a removal takes no read: the five documents left still come from the cache.
  EXPECT_EQ(cache.reads(), 7U);
  EXPECT_EQ(sources(removed), sources(discover_collections({base})));
  // The first collection is "a", which keeps r2 and r3; a cached r1 must not come back.
  EXPECT_EQ(removed.collections[0].requests.size(), 2U);
}

// A file changed within the settle window could change again within the
// same timestamp tick unseen: it is read again until it has settled.
TEST(DiscoverCollections, ACacheKeepsNoFreshlyChangedDocument) {
  wexl_test::TestDir dir;
  const fs::path base = dir.path() / "base";
  write_file(base / "c" / "collection.wexl", wexl_test::kMarker);
  write_file(base / "c" / "r.wexl", wexl_test::document_text("r"));
  // With a window of an hour, a file written by this test cannot settle while it runs.
  DocumentCache cache(std::chrono::hours(1));
  (void)discover_collections({base}, &cache);
  (void)discover_collections({base}, &cache);
  // One document and two discoveries make two reads: the first result was not reused, although the
  // file did not change.
  EXPECT_EQ(cache.reads(), 2U);
}

}  // namespace
