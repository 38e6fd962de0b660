/*
 * Checks the private file store alone, then layered under a keyring, and last through
 * open_user_secret_store with no session bus. The layered tests switch the keyring's failure on
 * and off with fail_with and then look at three places: what the layered store answers, what the
 * keyring holds and what the file's text contains. Several write the file directly, to start from
 * contents the store would not produce itself. Reads through the layered store are not passive,
 * since a lookup first tries to move the file's backlog into the keyring, so the order of the
 * checks matters.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <tuple>

#include "platform/secrets/file_secret_store.hpp"
#include "platform/secrets/memory_secret_store.hpp"
#include "platform/secrets/user_secret_store.hpp"
#include "secret_store_contract.hpp"

namespace {

namespace fs = std::filesystem;
namespace secrets = platform::secrets;
using secrets_test::key;
using secrets_test::TestDir;
using secrets_test::text_of;
using secrets_test::value_of;

// The mask drops the file type and keeps the permission, set-id and sticky bits. A path that
// cannot be read gives 0, which fails the comparisons with 0700 and 0600.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(FileSecretStoreTest, KeepsSecretsInAPrivateFileOfAPrivateFolder) {
  TestDir dir;
  // The test does not create the data folder itself, so the mode checked below is the one the
  // folder got when the store was used.
  const fs::path file = dir.path() / "data" / "secrets.json";
  secrets::FileSecretStore store(file);
  secrets_test::check_round_trip(store, [&] { return std::make_unique<secrets::FileSecretStore>(file); });
  EXPECT_EQ(mode_of(dir.path() / "data"), 0700U);
  EXPECT_EQ(mode_of(file), 0600U);
  EXPECT_EQ(text_of(file).find("first"), std::string::npos);  // a replaced value is gone from the file
}

// Each process adds its own keys to one shared file. If two of them read the same contents and
// both wrote back, one key would be lost and the final count would fall short of 4 * 10 = 40.
TEST(FileSecretStoreTest, ChangesOfSeveralProcessesAreAllKept) {
  TestDir dir;
  const fs::path file = dir.path() / "secrets.json";
  constexpr int kWriters = 4;
  constexpr int kEach = 10;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Opened after the fork, so the children share nothing but the file.
      secrets::FileSecretStore store(file);
      for (int i = 0; i < kEach; ++i) {
        if (!store.store(key("/c", "dev", std::to_string(w) + "-" + std::to_string(i)), "l", "v")) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // All writers must have ended before the secrets are counted.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  secrets::FileSecretStore store(file);
  auto found = store.search({{"collection", "/c"}});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), static_cast<std::size_t>(kWriters * kEach));
}

TEST(FileSecretStoreTest, AnUnreadableFileIsAnErrorNotAnEmptyStore) {
  TestDir dir;
  const fs::path file = dir.path() / "secrets.json";
  // The JSON breaks off after the value, so it cannot be parsed. The temporary stream closes at
  // the end of the statement, which puts the text on disk before the store looks at it.
  std::ofstream(file) << "{\"version\":1,\"secrets\":[{\"attributes\":{},\"label\":\"x\",\"value\":\"kept-away\"";
  secrets::FileSecretStore store(file);
  auto looked = store.lookup(key("/c", "dev", "token"));
  ASSERT_FALSE(looked.has_value());
  // The error must not repeat secret text from the file it could not parse.
  EXPECT_EQ(looked.error().message.find("kept-away"), std::string::npos);
  // Nothing is written over it, so what it held is not lost.
  EXPECT_FALSE(store.store(key("/c", "dev", "token"), "l", "v").has_value());
  EXPECT_NE(text_of(file).find("kept-away"), std::string::npos);
}

// The keyring played by a memory store that fails as told, over a real
// private file.
struct Layered {
  // Members are built in this order and destroyed in reverse: file needs dir, fallback needs file,
  // and store is gone before the folder is.
  TestDir dir;
  fs::path file = dir.path() / "secrets.json";
  // Not owned: it points into store and is valid only as long as store lives.
  secrets::MemorySecretStore* keyring = nullptr;
  // A second store over the same path as the one inside store, used to plant values in the file or
  // look at it without setting off a move into the keyring.
  secrets::FileSecretStore fallback{file, secrets_test::attribute_names()};
  std::unique_ptr<secrets::LayeredSecretStore> store;

  Layered() {
    auto memory = std::make_unique<secrets::MemorySecretStore>();
    keyring = memory.get();
    store = std::make_unique<secrets::LayeredSecretStore>(
        std::move(memory), std::make_unique<secrets::FileSecretStore>(file, secrets_test::attribute_names()));
  }
};

TEST(LayeredSecretStoreTest, ReadsBothAndMovesWhatTheFileHoldsIntoTheKeyring) {
  Layered layered;
  ASSERT_TRUE(layered.fallback.store(key("/c", "dev", "old"), "l", "from a headless session").has_value());
  EXPECT_EQ(layered.store->kind(), secrets::StoreKind::memory);
  // This lookup does the move: the value goes into the keyring and is then erased from the file,
  // as the next two checks show.
  EXPECT_EQ(value_of(*layered.store, key("/c", "dev", "old")), "from a headless session");
  EXPECT_EQ(value_of(*layered.keyring, key("/c", "dev", "old")), "from a headless session");
  EXPECT_EQ(value_of(layered.fallback, key("/c", "dev", "old")), "<none>");

  ASSERT_TRUE(layered.store->store(key("/c", "dev", "old"), "l", "new").has_value());
  EXPECT_EQ(value_of(*layered.keyring, key("/c", "dev", "old")), "new");
  EXPECT_EQ(value_of(layered.fallback, key("/c", "dev", "old")), "<none>");

  ASSERT_TRUE(layered.fallback.store(key("/c", "dev", "other"), "l", "x").has_value());
  layered.keyring->fail_with("the keyring did not answer", secrets::SecretFailure::not_answering);
  // Unlike a lookup, search moves nothing. It lists the file's entry alone because the keyring's
  // "old" is out of reach.
  auto found = layered.store->search({{"environment", "dev"}});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), 1U);  // what the file holds, while the keyring cannot be asked
  layered.keyring->fail_with("");
  found = layered.store->search({{"environment", "dev"}});
  ASSERT_TRUE(found.has_value());
  // "old" from the keyring and "other", still in the file.
  EXPECT_EQ(found->size(), 2U);
  // Becomes a sweep with nothing kept, which clears the keyring and then the matching entries of
  // the file.
  ASSERT_TRUE(layered.store->remove({{"environment", "dev"}}).has_value());
  EXPECT_TRUE(layered.store->search({{"environment", "dev"}})->empty());
}

// The first three failures make apply write to the file instead; locked and failed are returned to
// the caller, and the file gets nothing.
TEST(LayeredSecretStoreTest, TheValueSavedLastIsReadWhicheverStoreTookIt) {
  struct Case {
    secrets::SecretFailure failure;
    bool saved;  // the value is kept (in the file) although the keyring cannot take it
  };
  for (const Case& c :
       {Case{secrets::SecretFailure::not_answering, true}, Case{secrets::SecretFailure::no_service, true},
        Case{secrets::SecretFailure::no_default_collection, true}, Case{secrets::SecretFailure::locked, false},
        Case{secrets::SecretFailure::failed, false}}) {
    SCOPED_TRACE(static_cast<int>(c.failure));
    Layered layered;
    // Puts the old value in the keyring, so a newer one in the file has something to win against.
    ASSERT_TRUE(layered.store->store(key("/c", "dev", "token"), "l", "OLD-VALUE-1").has_value());
    layered.keyring->fail_with("the keyring cannot take it", c.failure);
    auto saved = layered.store->store(key("/c", "dev", "token"), "l", "NEW-VALUE-2");
    ASSERT_EQ(saved.has_value(), c.saved);
    EXPECT_EQ(text_of(layered.file).find("NEW-VALUE-2") != std::string::npos, c.saved);
    // The keyring takes values again: the newer one is read, and moves there.
    layered.keyring->fail_with("");
    const std::string newest = c.saved ? "NEW-VALUE-2" : "OLD-VALUE-1";
    // For a saved case this lookup first stores NEW-VALUE-2 over OLD-VALUE-1 in the keyring, then
    // erases it from the file. Otherwise the old value was never replaced.
    EXPECT_EQ(value_of(*layered.store, key("/c", "dev", "token")), newest);
    EXPECT_EQ(value_of(*layered.keyring, key("/c", "dev", "token")), newest);
    // "VALUE" is part of both test values, so neither may be left in the file.
    EXPECT_EQ(text_of(layered.file).find("VALUE"), std::string::npos);
  }
}

TEST(LayeredSecretStoreTest, AValueOnlyTheKeyringHoldsIsNeverReadAsEmptyWhileItCannotBeRead) {
  struct Case {
    secrets::SecretFailure failure;
    std::string reason;
  };
  for (const Case& c : {Case{secrets::SecretFailure::locked, "the keyring is locked"},
                        Case{secrets::SecretFailure::not_answering, "the keyring is not available"},
                        Case{secrets::SecretFailure::no_service, "the keyring is not available"}}) {
    Layered layered;
    // Reaches the keyring, which also notes that a keyring has been used. That note is what turns
    // no_service into an error below instead of an empty answer.
    ASSERT_TRUE(layered.store->store(key("/c", "dev", "apiKey"), "l", "RealApiKey-123").has_value());
    layered.keyring->fail_with("cannot", c.failure);
    auto read = layered.store->lookup(key("/c", "dev", "apiKey"));
    ASSERT_FALSE(read.has_value()) << c.reason;
    EXPECT_EQ(secrets::unreadable_reason(read.error()), c.reason);
  }
  // Where no keyring ever held a value of this folder, the file is all there is.
  Layered headless;
  // Failing from the start, this keyring never takes a value and no use is noted. A secret missing
  // from the file is then simply absent, as the last check expects.
  headless.keyring->fail_with("no Secret Service", secrets::SecretFailure::no_service);
  ASSERT_TRUE(headless.store->store(key("/c", "dev", "kept"), "l", "in the file").has_value());
  EXPECT_EQ(value_of(*headless.store, key("/c", "dev", "kept")), "in the file");
  EXPECT_EQ(value_of(*headless.store, key("/c", "dev", "never-saved")), "<none>");
}

// A removal made while the keyring cannot be reached is read as made at
// once, and made there once it answers, before the values saved after it
// move in: the removed value never comes back. Only a removal the batch
// names exactly is recorded; the sweep of the rest waits for a keyring that
// answers.
TEST(LayeredSecretStoreTest, ARemovalTheKeyringCouldNotMakeIsMadeOnceItAnswers) {
  struct Case {
    secrets::SecretFailure failure;
    std::string saved_after;  // saved again while the keyring still cannot be reached; "" for none
  };
  for (const Case& c : {Case{secrets::SecretFailure::not_answering, ""},
                        Case{secrets::SecretFailure::not_answering, "NEW-VALUE-2"},
                        Case{secrets::SecretFailure::no_service, ""}}) {
    SCOPED_TRACE(static_cast<int>(c.failure));
    Layered layered;
    ASSERT_TRUE(layered.store->store(key("/c", "dev", "tok"), "l", "OLD-VALUE-1").has_value());
    ASSERT_TRUE(layered.store->store(key("/c", "dev", "kept"), "l", "KEPT-VALUE").has_value());
    layered.keyring->fail_with("the keyring cannot be reached", c.failure);
    // Names tok for removal and sweeps environment dev except for kept. The keyring fails on the
    // first step, so the file records the removal of tok and the batch still reports success.
    const secrets::BatchOutcome removed = layered.store->apply(secrets::SecretBatch{
        {key("/c", "dev", "tok")}, {}, secrets::Attributes{{"environment", "dev"}}, {key("/c", "dev", "kept")}});
    ASSERT_FALSE(removed.error) << removed.error->message;
    // The keyring still holds OLD-VALUE-1; the recorded removal answers for it with an empty
    // value.
    EXPECT_EQ(value_of(*layered.store, key("/c", "dev", "tok")), "<none>");
    // Empty although the keyring holds both values: while it is out of reach, search lists only
    // entries of the file.
    EXPECT_TRUE(layered.store->search({{"environment", "dev"}})->empty());
    if (!c.saved_after.empty()) {
      // Saving again erases the recorded removal, which would otherwise delete the new value
      // later.
      ASSERT_TRUE(layered.store->store(key("/c", "dev", "tok"), "l", c.saved_after).has_value());
    }
    const std::string expected = c.saved_after.empty() ? "<none>" : c.saved_after;
    EXPECT_EQ(value_of(*layered.store, key("/c", "dev", "tok")), expected);

    layered.keyring->fail_with("");
    // The first read after recovery settles the backlog: it makes the removal, or stores
    // NEW-VALUE-2 over the old value.
    EXPECT_EQ(value_of(*layered.store, key("/c", "dev", "tok")), expected);
    EXPECT_EQ(value_of(*layered.keyring, key("/c", "dev", "tok")), expected);
    EXPECT_EQ(value_of(*layered.keyring, key("/c", "dev", "kept")), "KEPT-VALUE");
    // Once the backlog is settled, the file's text no longer mentions removals at all.
    EXPECT_EQ(text_of(layered.file).find("removals"), std::string::npos) << text_of(layered.file);
    EXPECT_EQ(text_of(layered.file).find("VALUE"), std::string::npos);
  }
}

// What the private file says of removals is checked before it is believed:
// only one that names exactly one secret (every attribute, nothing more) is
// made, at most kMaxRemovals wait, and a read makes a bounded part of them.
TEST(LayeredSecretStoreTest, ARecordedRemovalReachesOnlyTheOneSecretItNames) {
  Layered layered;
  for (const auto& [folder, environment, variable] :
       {std::tuple{"/c", "dev", "a"}, std::tuple{"/c", "dev", "b"}, std::tuple{"/c", "prod", "a"}}) {
    // Written straight to the keyring, so the file knows nothing of these three values.
    ASSERT_TRUE(layered.keyring->store(key(folder, environment, variable), "l", "KEPT").has_value());
  }
  {
    std::ofstream hostile(layered.file);
    hostile << R"({"version":1,"secrets":[],"removals":[)"
            << R"({"match":{}},)"
            << R"({"match":{"scope":"collection"}},)"
            << R"({"match":{"scope":"collection","collection":"/c","environment":"dev"}},)"
            << R"({"match":{"scope":"collection","collection":"/c","environment":"dev\u0000x","variable":"b"}},)"
            << R"({"match":{"scope":"collection","collection":"/c","environment":"dev","variable":"b","x":"y"}},)"
            << R"({"match":{"scope":"collection","collection":"/c","environment":"dev","variable":"b"},)"
            << R"("kept":[{"scope":"collection"}]},)"
            << R"({"match":{"scope":"collection","collection":"/c","environment":"dev","variable":"a"}}]})";
  }
  // This first read makes the one valid removal in the keyring.
  EXPECT_EQ(value_of(*layered.store, key("/c", "dev", "a")), "<none>");
  EXPECT_EQ(value_of(*layered.store, key("/c", "dev", "b")), "KEPT");
  EXPECT_EQ(value_of(*layered.store, key("/c", "prod", "a")), "KEPT");
  EXPECT_EQ(value_of(*layered.keyring, key("/c", "dev", "a")), "<none>");
  EXPECT_EQ(value_of(*layered.keyring, key("/c", "dev", "b")), "KEPT");
  // The rejected entries are gone as well: they do not survive the rewrite that follows the move.
  EXPECT_EQ(text_of(layered.file).find("removals"), std::string::npos) << text_of(layered.file);

  // A flood of removals (found by the next process): the file keeps the
  // oldest kMaxRemovals, and each read makes only a part of them.
  Layered flooded;
  ASSERT_TRUE(flooded.keyring->store(key("/c", "dev", "b"), "l", "KEPT").has_value());
  {
    std::ofstream flood(flooded.file);
    flood << R"({"version":1,"secrets":[],"removals":[)";
    for (int i = 0; i < 20000; ++i) {
      flood << (i > 0 ? "," : "") << R"({"match":{"scope":"collection","collection":"/c","environment":"dev",)"
            << R"("variable":"gone-)" << i << R"("}})";
    }
    flood << "]}";
  }
  // One lookup makes one pass, which takes at most 100 removals from the front of the list.
  EXPECT_EQ(value_of(*flooded.store, key("/c", "dev", "b")), "KEPT");
  // Reads the file directly, so counting the removals does not make more of them.
  auto held = flooded.fallback.contents();
  ASSERT_TRUE(held.has_value());
  EXPECT_LT(held->removals.size(), secrets::FileSecretStore::kMaxRemovals);
  EXPECT_GT(held->removals.size(), secrets::FileSecretStore::kMaxRemovals / 2);
  // Numbering starts at 0, so the last of the oldest kMaxRemovals entries is kMaxRemovals - 1. The
  // pass took from the front and left it in place.
  EXPECT_EQ(held->removals.back().at("variable"), "gone-" + std::to_string(secrets::FileSecretStore::kMaxRemovals - 1));
}

// No value larger than a secret can be reaches either store.
TEST(LayeredSecretStoreTest, AValueLargerThanAnySecretIsRefusedByBothStores) {
  Layered layered;
  // One byte over the limit, the smallest size that is refused.
  const std::string huge(secrets::kMaxSecretValueBytes + 1, 'x');
  for (secrets::SecretFailure failure : {secrets::SecretFailure::failed, secrets::SecretFailure::not_answering}) {
    // With an empty message the memory store does not fail, so the first round runs against a
    // working keyring and the second against one that would send the value to the file.
    layered.keyring->fail_with(failure == secrets::SecretFailure::failed ? "" : "the keyring did not answer", failure);
    EXPECT_FALSE(layered.store->store(key("/c", "dev", "blob"), "l", huge).has_value());
  }
  layered.keyring->fail_with("");
  EXPECT_EQ(value_of(*layered.keyring, key("/c", "dev", "blob")), "<none>");
  EXPECT_FALSE(layered.fallback.store(key("/c", "dev", "blob"), "l", huge).has_value());
  EXPECT_EQ(text_of(layered.file).find("xxxx"), std::string::npos);
  // Exactly at the limit is still accepted.
  EXPECT_TRUE(layered.fallback.store(key("/c", "dev", "blob"), "l", std::string(secrets::kMaxSecretValueBytes, 'y'))
                  .has_value());

  // One an older version wrote stays readable where it is, and holds no
  // other change of the file back.
  Layered older;
  // Planted as text because the file store refuses a value of this size.
  std::ofstream(older.file) << R"({"version":1,"secrets":[{"attributes":{"scope":"collection","collection":"/c",)"
                            << R"("environment":"dev","variable":"old"},"label":"l","value":")" << huge << R"("}]})";
  older.keyring->fail_with("the keyring did not answer", secrets::SecretFailure::not_answering);
  // Goes to the file, which must accept the new entry and keep the oversized one beside it.
  ASSERT_TRUE(older.store->store(key("/c", "dev", "new"), "l", "NEW-VALUE").has_value());
  older.keyring->fail_with("");
  EXPECT_EQ(value_of(*older.store, key("/c", "dev", "new")), "NEW-VALUE");
  EXPECT_EQ(value_of(*older.keyring, key("/c", "dev", "new")), "NEW-VALUE");  // moved, past the old one
  // Still read from the file: the move leaves out values over the limit, so the keyring never gets
  // this one.
  EXPECT_EQ(value_of(*older.store, key("/c", "dev", "old")), huge);
  EXPECT_EQ(value_of(*older.keyring, key("/c", "dev", "old")), "<none>");
}

TEST(UserSecretStoreTest, WithoutASessionBusTheSecretsGoToThePrivateFile) {
  TestDir dir;
  // No bus to reach: the address names a socket that does not exist.
  const std::string address = "unix:path=" + (dir.path() / "no-bus").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  auto store = secrets::open_user_secret_store("org.corvabel.Test", secrets_test::attribute_names(),
                                               dir.path() / "data" / "secrets.json");
  ASSERT_NE(store, nullptr);
  // Asked before anything is saved: the unreachable bus alone must lead to this answer.
  EXPECT_EQ(store->place(), secrets::StorePlace::private_file);
  ASSERT_TRUE(store->store(key("/c", "dev", "token"), "l", "v").has_value());
  EXPECT_EQ(value_of(*store, key("/c", "dev", "token")), "v");
  // The quotes keep the search from matching the letter v inside a word such as "version".
  EXPECT_NE(text_of(dir.path() / "data" / "secrets.json").find("\"v\""), std::string::npos);
  // The store goes first, so it never runs with the address unset.
  store.reset();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
