// The older collection layer and the state edits over it: names that would
// leave the folder, what reaches the disk, and what the state keeps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "corvabel/wexl/legacy/collections.hpp"
#include "corvabel/wexl/legacy/environments.hpp"
#include "corvabel/wexl/legacy/refresh.hpp"
#include "corvabel/wexl/legacy/requests.hpp"
#include "test_support.hpp"

#include <platform/secrets/memory_secret_store.hpp>

namespace legacy_collections_test {

namespace fs = std::filesystem;
namespace older = corvabel::wexl::legacy;
namespace payload = corvabel::protocol::app;
namespace json = platform::json;
using wexl_test::read_file;
using wexl_test::TestDir;
using wexl_test::write_file;

// A marker the loader accepts: a folder whose collection.toml holds this text counts as a
// collection. The migration test also compares a marker byte for byte against it, to see that an
// existing one is left alone.
const std::string kMarker = "version = \"1.0\"\ntype = \"corvabel-collection\"\ncreated = \"2024-01-02T03:04:05Z\"\n";

// Text of a request file with a single delete operation, enough for the loader to accept it. The
// name is spliced in unescaped, so pass one without quotes or backslashes. In TOML,
// [operations.keyValues] belongs to the latest [[operations]] element, so the order of these
// tables matters.
std::string request_file(const std::string& name) {
  return "name = \"" + name +
         "\"\n\n[[operations]]\ntype = \"delete\"\nname = \"d\"\ntableArn = \"arn\"\n\n[operations.keyValues]\n"
         "pk = \"a\"\n\n[variables]\n";
}

// A request with one put whose two numbers a double could not carry: 1.50 would lose its trailing
// zero, and the 38-digit integer would be rounded. Saving and loading it therefore shows whether
// digits are kept as written. The parse results are dereferenced unchecked, so the literals must
// stay valid JSON.
older::DynamoRequest put_request(const std::string& name) {
  older::DynamoRequest request;
  request.name = name;
  corvabel::wexl::legacy_format::PutOperation put;
  put.name = "p";
  put.table_arn = "arn";
  put.item.emplace("price", *json::parse("1.50"));
  put.item.emplace("big", *json::parse("12345678901234567890123456789012345678"));
  request.operations.emplace_back(std::move(put));
  return request;
}

// Counts files and folders at every depth below the folder, leaving out the folder itself. A tree
// of base/c alone gives 2. The iterator throws if the folder does not exist.
std::size_t entries_in(const fs::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(folder)) ++n;
  return n;
}

TEST(LegacyCollections, NamesThatWouldLeaveTheFolderAreRefusedBeforeAnyPath) {
  TestDir dir;
  const fs::path collection = dir.path() / "base" / "c";
  fs::create_directories(collection);
  // Covers an empty name, a space at either end, a trailing dot, both kinds of slash, a control
  // character and punctuation such as ':' and '|'. Each must be refused by all five calls below.
  for (const char* name : {"../evil", "", " a", "a ", "a.", "..", "a/b", "a\\b", "a\x01", "a:b", "a|b"}) {
    auto saved = older::save_request_to_collection(collection, put_request(name));
    ASSERT_FALSE(saved.has_value()) << name;
    EXPECT_EQ(saved.error().display(), "Request name contains invalid characters") << name;
    auto loaded = older::load_request_from_collection(collection, name);
    EXPECT_EQ(loaded.error().display(), "Request name contains invalid characters") << name;
    // No request "x" exists here, yet the error is about the new name: the name is checked before
    // the source is looked up. With a valid new name the same call reports the missing request
    // instead.
    auto renamed = older::rename_request_in_collection(collection, "x", name);
    EXPECT_EQ(renamed.error().display(), "Request name contains invalid characters") << name;
    auto env = older::write_collection_environment(collection, name, {});
    EXPECT_EQ(env.error().display(), "Environment names must be valid local filenames.") << name;
    auto removed = older::delete_collection_environment(collection, name);
    EXPECT_EQ(removed.error().display(), "Environment names must be valid local filenames.") << name;
  }
  // Counted from the test folder and not from the collection, because "../evil" would land beside
  // c, in base. Refused environment names must not leave an "environments" folder behind either.
  EXPECT_EQ(entries_in(dir.path()), 2U);  // base and c, nothing else
  // The marker is collection.toml, so a request of that name would overwrite it. Every letter case
  // is refused, since some file systems treat Collection.toml as the same file, and the message
  // keeps the lower-case spelling.
  for (const char* name : {"collection", "Collection", "COLLECTION"}) {
    EXPECT_EQ(older::save_request_to_collection(collection, put_request(name)).error().display(),
              "Request name 'collection' is reserved for system use");
  }
  // Just the whole word is reserved, not names that begin with it. The save also works without a
  // marker in the folder.
  EXPECT_TRUE(older::save_request_to_collection(collection, put_request("collection-2")).has_value());
}

TEST(LegacyCollections, CreatesSavesLoadsAndRenamesWithExactDigits) {
  TestDir dir;
  const fs::path base = dir.path() / "base";
  // The base folder is not made beforehand, so creating a collection has to create its parent as
  // well.
  auto created = older::create_collection(base, "shop");
  ASSERT_TRUE(created.has_value()) << created.error().display();
  EXPECT_EQ(created->folder_path, (base / "shop").string());
  EXPECT_TRUE(fs::is_regular_file(base / "shop" / "collection.toml"));
  EXPECT_EQ(older::create_collection(base, "shop").error().display(), "Collection 'shop' already exists");
  // base/.. is the test folder, which exists, so this name is refused as a duplicate and not for
  // its characters. The next name matches no folder and gets the character error.
  EXPECT_EQ(older::create_collection(base, "..").error().display(), "Collection '..' already exists");
  EXPECT_EQ(older::create_collection(base, "a:b").error().display(), "Collection name contains invalid characters");
  EXPECT_EQ(older::create_collection(base, "").error().display(), "Collection name cannot be empty");

  const fs::path shop = base / "shop";
  ASSERT_TRUE(older::save_request_to_collection(shop, put_request("a")).has_value());
  auto loaded = older::requests::load_request(shop, "a");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  // Besides the exact digits, this fixes the shape of the output: "big" comes before "price"
  // although put_request adds them the other way round, and unset optional fields are written as
  // null, not left out.
  EXPECT_EQ(json::to_json_text(loaded->operations),
            R"([{"type":"put","name":"p","tableArn":"arn","profileName":null,)"
            R"("item":{"big":12345678901234567890123456789012345678,"price":1.50},"conditionExpression":null,)"
            R"("expressionAttributeNames":null,"expressionAttributeValues":null,"dependsOn":null}])");

  auto renamed = older::rename_request_in_collection(shop, "a", "b");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().display();
  EXPECT_EQ(renamed->name, "b");
  EXPECT_FALSE(fs::exists(shop / "a.toml"));
  ASSERT_TRUE(older::save_request_to_collection(shop, put_request("c")).has_value());
  EXPECT_EQ(older::rename_request_in_collection(shop, "b", "c").error().display(), "Request 'c' already exists");
  // Renaming a request to its own name is no silent success: the target file exists, so it is
  // refused like any other taken name.
  EXPECT_EQ(older::rename_request_in_collection(shop, "b", "b").error().display(), "Request 'b' already exists");
  EXPECT_EQ(older::rename_request_in_collection(shop, "x", "y").error().display(), "Request 'x' does not exist");
}

TEST(LegacyCollections, EnvironmentFilesArePrivateAndReadBack) {
  TestDir dir;
  const fs::path c = dir.path() / "c";
  // Quotes, a backslash, a newline and a non-ASCII letter make the JSON escaping prove itself when
  // the whole list is compared after loading. The last flag is set, yet the value comes back from
  // the file: this function writes what it is given, and keeping secrets out of the file is left
  // to the state edits.
  const std::vector<older::StoredEnvVar> variables = {{"k", "v \"q\" \\ \n é", true, true}};
  auto written = older::write_collection_environment(c, "prod.eu", variables);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  // The extension is added to the full name. Replacing what follows the last dot would turn
  // "prod.eu" into prod.json.
  const fs::path file = c / "environments" / "prod.eu.json";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  ASSERT_TRUE(older::write_collection_environment(c, "empty", {}).has_value());
  EXPECT_EQ(read_file(c / "environments" / "empty.json"), "[]");
  // Loading must pass over this file because its extension is not lower-case .json. Were it read,
  // its broken content would fail the whole load; as it is, just "prod.eu" and "empty" are
  // counted.
  write_file(c / "environments" / "Prod.JSON", "broken");
  auto environments = older::load_collection_environments(c);
  ASSERT_TRUE(environments.has_value()) << environments.error().display();
  ASSERT_EQ(environments->size(), 2U);
  EXPECT_EQ(environments->at("prod.eu").variables, variables);

  ASSERT_TRUE(older::delete_collection_environment(c, "empty").has_value());
  EXPECT_EQ(older::delete_collection_environment(c, "empty").error().display(), "Environment file does not exist");
  EXPECT_TRUE(fs::is_directory(c / "environments"));
}

TEST(LegacyCollections, LoadsMarkedFoldersAndSkipsWhatIsNoRequest) {
  TestDir dir;
  const fs::path base = dir.path() / "base";
  write_file(base / "c" / "collection.toml", kMarker);
  write_file(base / "c" / "q1.toml", request_file("q1"));
  // Broken TOML costs this one request, not the collection: c still loads with q1 alone.
  write_file(base / "c" / "q2.toml", "not = [toml");
  write_file(base / "c" / "notes.txt", "x");
  fs::create_directories(base / "c" / "old");
  // A marker that cannot be parsed still marks its folder, which loads with 0 requests. The next
  // one parses but names another type, and that folder is left out.
  write_file(base / "broken-marker" / "collection.toml", "[[[");
  write_file(base / "other" / "collection.toml",
             "version = \"1.0\"\ntype = \"other\"\ncreated = \"2024-01-02T03:04:05Z\"\n");
  write_file(base / "unmarked" / "q.toml", request_file("q"));
  write_file(base / "collection.toml", kMarker);  // the base itself is never a collection

  // The second path does not exist, and that is not an error: the result holds what base yields.
  auto loaded = older::load_request_collections_from_paths(std::vector<fs::path>{base, dir.path() / "missing"});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  std::map<std::string, std::size_t> requests;
  // Keying by folder name makes the comparison independent of the order in which the folders are
  // listed.
  for (const auto& collection : *loaded) requests[collection.folder_name] = collection.requests.size();
  EXPECT_EQ(requests, (std::map<std::string, std::size_t>{{"broken-marker", 0}, {"c", 1}}));

  // Environments are stricter than requests: one unreadable file fails the load of every
  // collection, where the broken q2.toml was skipped.
  write_file(base / "c" / "environments" / "dev.json", "[{");
  auto failed = older::load_request_collections_from_paths(std::vector<fs::path>{base});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, older::CorvabelAppError::Kind::json);
  EXPECT_NE(failed.error().display().find("at line 1 column"), std::string::npos) << failed.error().display();
}

// An older collection reads only what lies in its folder once resolved, and
// no file beyond the most a collection reads from one file.
TEST(LegacyCollections, ReadsNothingOutsideItsFolderOrBeyondTheLimit) {
  TestDir dir;
  const fs::path base = dir.path() / "base", c = base / "c", outside = dir.path() / "outside";
  write_file(c / "collection.toml", kMarker);
  write_file(c / "q1.toml", request_file("q1"));
  write_file(outside / "secret.toml", request_file("secret"));
  write_file(outside / "dev.json", "[]");
  fs::create_symlink(outside / "secret.toml", c / "secret.toml");
  // Asks for 1 << 30 bytes, 256 times the 4 MiB limit. A fatal assertion in a helper returns from
  // the helper alone, so the wrapper is needed to stop this test too.
  ASSERT_NO_FATAL_FAILURE(wexl_test::sparse_file(c / "big.toml", off_t{1} << 30));

  auto loaded = older::load_request_collections_from_paths(std::vector<fs::path>{base});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  ASSERT_EQ(loaded->size(), 1U);
  // Loading the folder skips the link and the oversized file without an error. Asking for either
  // by name, as below, reports the reason.
  ASSERT_EQ(loaded->front().requests.size(), 1U);
  EXPECT_EQ(loaded->front().requests.front().name, "q1");
  EXPECT_EQ(older::load_request_from_collection(c, "secret").error().display(),
            "Request document is a link to a file outside its collection");
  EXPECT_EQ(older::load_request_from_collection(c, "big").error().display(),
            "Unable to access file (larger than 4 MiB, the most a collection reads from one file)");

  fs::create_directories(c / "environments");
  fs::create_symlink(outside / "dev.json", c / "environments" / "dev.json");
  auto linked = older::load_collection_environments(c);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().display(), "Collection environment is a link to a file outside its collection");
  // The link has to go first, or its error could be reported in place of the size error expected
  // next.
  fs::remove(c / "environments" / "dev.json");
  ASSERT_NO_FATAL_FAILURE(wexl_test::sparse_file(c / "environments" / "big.json", off_t{1} << 30));
  auto big = older::load_collection_environments(c);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().display(),
            "Unable to access file (larger than 4 MiB, the most a collection reads from one file)");
}

TEST(LegacyCollections, MarksOnlyFoldersHoldingARequestTheReaderAccepts) {
  TestDir dir;
  const fs::path base = dir.path() / "base";
  write_file(base / "q" / "get.toml", request_file("get"));
  write_file(base / "proj" / "Cargo.toml", "[package]\nname = \"proj\"\nversion = \"0.1.0\"\n");
  write_file(base / "marked" / "collection.toml", kMarker);
  // An empty collection.wexl does not keep the folder from being marked, since its r.toml is an
  // accepted request.
  write_file(base / "newer" / "collection.wexl", "");
  write_file(base / "newer" / "r.toml", request_file("r"));
  auto count = older::migrate_collections_to_markers(std::vector<fs::path>{base});
  ASSERT_TRUE(count.has_value()) << count.error().display();
  // The 2 are q and newer. Cargo.toml is valid TOML but no request, so proj stays unmarked, and
  // marked already had its marker and is not counted.
  EXPECT_EQ(*count, 2U);
  EXPECT_TRUE(fs::exists(base / "q" / "collection.toml"));
  EXPECT_TRUE(fs::exists(base / "newer" / "collection.toml"));
  EXPECT_FALSE(fs::exists(base / "proj" / "collection.toml"));
  EXPECT_EQ(read_file(base / "marked" / "collection.toml"), kMarker);
  // A second run finds nothing left to mark, so migrating again is harmless.
  EXPECT_EQ(*older::migrate_collections_to_markers(std::vector<fs::path>{base}), 0U);
}

TEST(LegacyStateEdits, CollectionEnvironmentsOfAnUnlistedFolderTouchNoFile) {
  TestDir dir;
  const fs::path c = dir.path() / "c";
  payload::AppStatePayload state;
  platform::secrets::MemorySecretStore store;
  const corvabel::wexl::collections::EnvironmentSecrets secrets(store);
  auto written = older::environments::update_collection_environment(state, c.string(), "dev", {}, secrets);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(), "Collection not found for folder: " + c.string());
  EXPECT_FALSE(fs::exists(c));

  // Writes the file directly, past the state, so that it exists on disk while no collection is
  // listed. The delete must then refuse and leave it in place.
  ASSERT_TRUE(older::write_collection_environment(c, "dev", {}).has_value());
  auto removed = older::environments::delete_collection_environment(state, c.string(), "dev", secrets);
  EXPECT_EQ(removed.error().display(), "Collection not found");
  EXPECT_TRUE(fs::exists(c / "environments" / "dev.json"));

  // A trailing slash names another folder.
  state.request_collections.push_back({"c", c.string(), {}, {}});
  EXPECT_FALSE(
      older::environments::update_collection_environment(state, c.string() + "/", "dev", {}, secrets).has_value());
  auto listed = older::environments::update_collection_environment(
      state, c.string(), "dev", {{"k", "v", true, false}, {"token", "s3cret", true, true}}, secrets);
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  // The state keeps the value; the file, which users share, does not.
  const auto& dev = listed->request_collections[0].collection_environments.at("dev");
  ASSERT_EQ(dev.variables.size(), 2U);
  EXPECT_EQ(dev.variables[1].value, "s3cret");
  EXPECT_EQ(read_file(c / "environments" / "dev.json").find("s3cret"), std::string::npos);
  // As a reload reads it: the value comes back from the store.
  std::vector<payload::AppDynamoRequestCollection> listed_again = listed->request_collections;
  listed_again[0].collection_environments.at("dev").variables[1].value.clear();
  older::environments::resolve_collection_secrets(listed_again, secrets);
  EXPECT_EQ(listed_again[0].collection_environments.at("dev").variables[1].value, "s3cret");
  // Works on the returned state, because that is the one that holds the environment.
  auto gone = older::environments::delete_collection_environment(*listed, c.string(), "dev", secrets);
  ASSERT_TRUE(gone.has_value()) << gone.error().display();
  EXPECT_TRUE(gone->request_collections[0].collection_environments.empty());
  EXPECT_FALSE(fs::exists(c / "environments" / "dev.json"));
  // Deleting the environment must also remove its secret from the store, which held one a moment
  // ago.
  EXPECT_TRUE(store.search({})->empty());
}

TEST(LegacyStateEdits, SavingReplacesInPlaceOrAddsTheFolder) {
  TestDir dir;
  const fs::path c = dir.path() / "shop";
  payload::AppStatePayload state;
  // The third save reuses the name of the first. It must replace that entry where it stands,
  // giving a, b and not b, a or three requests.
  for (const char* name : {"a", "b", "a"}) {
    auto saved =
        older::requests::save_request_in_state(state, c.string(), older::requests::to_payload(put_request(name)));
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    // Each save returns the next state, so it has to be carried into the following round.
    state = std::move(*saved);
  }
  ASSERT_EQ(state.request_collections.size(), 1U);
  EXPECT_EQ(state.request_collections[0].folder_name, "shop");
  ASSERT_EQ(state.request_collections[0].requests.size(), 2U);
  EXPECT_EQ(state.request_collections[0].requests[0].name, "a");

  // The same folder written with a trailing "/" is another entry, named alike.
  auto slashed =
      older::requests::save_request_in_state(state, c.string() + "/", older::requests::to_payload(put_request("a")));
  ASSERT_TRUE(slashed.has_value()) << slashed.error().display();
  ASSERT_EQ(slashed->request_collections.size(), 2U);
  // The standard filename() of a path ending in "/" is empty, so the name has to come from the
  // part before the slash. The result stays in its own variable, and the steps below go on with
  // the single entry.
  EXPECT_EQ(slashed->request_collections[1].folder_name, "shop");

  auto refused =
      older::requests::save_request_in_state(state, c.string(), older::requests::to_payload(put_request("../a")));
  EXPECT_FALSE(refused.has_value());

  // The state's entry lacks "b" under its old name: the renamed one is appended.
  state.request_collections[0].requests.pop_back();
  auto renamed = older::requests::rename_request_in_state(state, c.string(), "b", "z");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().display();
  EXPECT_EQ(renamed->request_collections[0].requests.back().name, "z");

  // Reloading goes by the disk and not by the entries it is handed. Saving requests wrote no
  // collection.toml into shop, so the entry disappears.
  auto reloaded = older::refresh::reload_request_collections(*renamed, {dir.path()});
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_TRUE(reloaded->request_collections.empty());  // no marker: not a collection on disk
}

}  // namespace legacy_collections_test
