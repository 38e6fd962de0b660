/*
 * Checks that secret environment values move between a variable list and a secret store without
 * staying in the text written to the file. Saving goes through keep, which puts secret values in
 * the store and returns the list to write with those values emptied; resolve later fills the empty
 * ones in place and returns the secrets it could not read. Entries are separated by scope (a
 * collection folder or global), environment and variable name. The fixture tests share one
 * in-memory store between the code under test and the assertions, and a counting store checks how
 * many calls a save or a read costs.
 */
#include <gtest/gtest.h>

#include <platform/secrets/memory_secret_store.hpp>

#include "corvabel/wexl/collections/environment_secrets.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace secrets = platform::secrets;
using namespace corvabel::wexl::collections;

// GoogleTest builds a new fixture for each test, so each one starts with an empty store. The store
// is declared before environment_secrets because members are built in that order and
// environment_secrets works on this very store: failures set on it later show up in its results.
class EnvironmentSecretsTest : public ::testing::Test {
 protected:
  wexl_test::TestDir dir;
  secrets::MemorySecretStore store;
  EnvironmentSecrets environment_secrets{store};
  // The fixture makes no Orders folder, so a scope can be built for a folder that is not there
  // yet.
  SecretScope orders = SecretScope::collection(dir.path() / "Orders");

  // Empty match attributes select all entries, so this counts values across scopes and
  // environments. It reads the search result unchecked and is meant for a store that has not been
  // told to fail.
  std::size_t kept_values() { return store.search({})->size(); }
};

TEST_F(EnvironmentSecretsTest, SecretValuesLeaveTheFileAndComeBackFromTheStore) {
  // The three kinds a save must tell apart: a plain value, a secret with a value, and a secret
  // with none. The two flags are enabled, then secret.
  const std::vector<StoredEnvVar> edited = {
      {"region", "eu-west-1", true, false}, {"token", "SuperSecret123", true, true}, {"empty", "", false, true}};
  auto to_write = environment_secrets.keep(orders, "dev", edited);
  ASSERT_TRUE(to_write.has_value()) << to_write.error();
  // Just the token's value is emptied. Names, flags and order stay, since the file still has to
  // list the secret for resolve to find it again.
  EXPECT_EQ(*to_write,
            (std::vector<StoredEnvVar>{
                {"region", "eu-west-1", true, false}, {"token", "", true, true}, {"empty", "", false, true}}));
  EXPECT_EQ(environment_text(*to_write).find("SuperSecret123"), std::string::npos);
  // The secret with an empty value takes no entry in the store.
  EXPECT_EQ(kept_values(), 1U);

  std::vector<StoredEnvVar> read = *to_write;
  // An empty result means no secret was unreadable. The secret that had no value counts as read,
  // not as a failure.
  ASSERT_TRUE(environment_secrets.resolve(orders, "dev", read).empty());
  EXPECT_EQ(read, edited);
  // Another environment, collection or the global scope has none of them.
  for (const auto& [scope, environment] : {std::pair{orders, std::string("prod")},
                                           std::pair{SecretScope::collection(dir.path() / "Other"), std::string("dev")},
                                           std::pair{SecretScope::global(), std::string("dev")}}) {
    // resolve changes the list it is given, so each lookup works on a copy of what was written.
    std::vector<StoredEnvVar> elsewhere = *to_write;
    ASSERT_TRUE(environment_secrets.resolve(scope, environment, elsewhere).empty());
    EXPECT_EQ(elsewhere[1].value, "");
  }
}

// A file can still hold a secret's value in plain form. Such a value is used as it stands until
// the next save moves it to the store.
TEST_F(EnvironmentSecretsTest, AValueStillInAFileIsReadAsItIsAndMovesOutOnSave) {
  ASSERT_TRUE(
      environment_secrets.keep(orders, "dev", std::vector<StoredEnvVar>{{"token", "in the store", true, true}}));
  std::vector<StoredEnvVar> legacy = {{"token", "in the file", true, true}};
  ASSERT_TRUE(environment_secrets.resolve(orders, "dev", legacy).empty());
  // The store holds a different value under the same name, and the one in the file wins.
  EXPECT_EQ(legacy[0].value, "in the file");
  auto to_write = environment_secrets.keep(orders, "dev", legacy);
  ASSERT_TRUE(to_write.has_value());
  EXPECT_EQ((*to_write)[0].value, "");
  std::vector<StoredEnvVar> again = *to_write;
  ASSERT_TRUE(environment_secrets.resolve(orders, "dev", again).empty());
  // The save replaced the older stored value, so the emptied entry now resolves to what the file
  // had held.
  EXPECT_EQ(again[0].value, "in the file");
}

TEST_F(EnvironmentSecretsTest, ValuesNoLongerSecretOrClearedGoAndOnlyAnUnreadOneLeftEmptyStays) {
  // Five secrets in one environment, each going through a different change in the second save. The
  // same name "a" is then kept for prod, to show that the save for dev leaves other environments
  // alone.
  ASSERT_TRUE(environment_secrets.keep(orders, "dev",
                                       std::vector<StoredEnvVar>{{"a", "1", true, true},
                                                                 {"b", "2", true, true},
                                                                 {"c", "3", true, true},
                                                                 {"d", "4", true, true},
                                                                 {"e", "5", true, true}}));
  ASSERT_TRUE(environment_secrets.keep(orders, "prod", std::vector<StoredEnvVar>{{"a", "p", true, true}}));
  // a removed, b renamed to b2, c made plain, d cleared, e left empty where
  // its value could not be read.
  const std::vector<std::string> unread = {"e"};
  // Both d and e are saved with an empty value, but just e is listed as unread. For d that means
  // the user cleared it, so 4 is removed; for e it means the value was not known, so 5 must
  // survive the save.
  ASSERT_TRUE(environment_secrets.keep(orders, "dev",
                                       std::vector<StoredEnvVar>{{"b2", "2", true, true},
                                                                 {"c", "3", true, false},
                                                                 {"d", "", true, true},
                                                                 {"e", "", true, true}},
                                       unread));
  // Asks for the old names as well as the new ones, all as secrets, so an entry left behind by the
  // removal, the rename or the change to plain would show up as a value.
  std::vector<StoredEnvVar> read = {{"a", "", true, true},  {"b", "", true, true}, {"b2", "", true, true},
                                    {"c", "", true, true},  {"d", "", true, true}, {"e", "", true, true}};
  ASSERT_TRUE(environment_secrets.resolve(orders, "dev", read).empty());
  std::vector<std::string> values;
  for (const StoredEnvVar& v : read) values.push_back(v.value);
  EXPECT_EQ(values, (std::vector<std::string>{"", "", "2", "", "", "5"}));
  std::vector<StoredEnvVar> prod = {{"a", "", true, true}};
  ASSERT_TRUE(environment_secrets.resolve(orders, "prod", prod).empty());
  EXPECT_EQ(prod[0].value, "p");

  ASSERT_TRUE(environment_secrets.forget(orders, "dev").has_value());
  // Forgetting dev drops its two remaining entries, b2 and e, and leaves the one of prod.
  EXPECT_EQ(kept_values(), 1U);
}

TEST_F(EnvironmentSecretsTest, RefusalsAndStoreFailuresWriteNothing) {
  // Entries are keyed by name, so two secrets of one name would overwrite each other. The save is
  // refused before the first of them is stored.
  auto twice = environment_secrets.keep(orders, "dev",
                                        std::vector<StoredEnvVar>{{"t", "1", true, true}, {"t", "2", true, true}});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), "Two secret variables are named 't': give each secret variable a name of its own.");
  EXPECT_EQ(kept_values(), 0U);

  // The failure stays in force for the calls that follow, until another one is set.
  store.fail_with("the keyring is locked", secrets::SecretFailure::locked);
  auto failed = environment_secrets.keep(orders, "dev", std::vector<StoredEnvVar>{{"t", "1", true, true}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Unable to store the secret value of 't': the keyring is locked");
  // Every secret the store cannot read is named with why; a plain variable,
  // and a value still in the file, need no store.
  std::vector<StoredEnvVar> read = {
      {"t", "", true, true}, {"plain", "", true, false}, {"inFile", "x", true, true}, {"u", "", false, true}};
  EXPECT_EQ(environment_secrets.resolve(orders, "dev", read),
            (std::vector<UnreadableSecret>{{"t", "the keyring is locked", secrets::SecretFailure::locked},
                                           {"u", "the keyring is locked", secrets::SecretFailure::locked}}));
  // A failed read leaves the value empty instead of putting some text in its place.
  EXPECT_EQ(read[0].value, "");
  // For a store that does not answer, the reason shown is a general one and the store's own text
  // is dropped; the locked case above passed its text through.
  store.fail_with("the keyring did not answer", secrets::SecretFailure::not_answering);
  EXPECT_EQ(
      environment_secrets.resolve(orders, "dev", read),
      (std::vector<UnreadableSecret>{{"t", "the keyring is not available", secrets::SecretFailure::not_answering},
                                     {"u", "the keyring is not available", secrets::SecretFailure::not_answering}}));
}

TEST_F(EnvironmentSecretsTest, AValueLargerThanAnySecretIsRefusedAndNothingIsKept) {
  // Exactly the limit of 65,536 bytes; one more character gives the 65,537 named in the error.
  const std::string most(secrets::kMaxSecretValueBytes, 'x');
  // The valid variable comes first on purpose: it must not be kept either, so sizes are checked
  // before anything is stored.
  auto refused = environment_secrets.keep(
      orders, "dev", std::vector<StoredEnvVar>{{"small", "kept?", true, true}, {"blob", most + "y", true, true}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "The secret value of 'blob' holds 65537 bytes: a secret value may hold at most 64 KiB, far more than any "
            "token, key or password. Keep a value that large outside the environment.");
  EXPECT_EQ(kept_values(), 0U);
  // A plain value of that size is no secret's, and one at the limit is kept.
  EXPECT_TRUE(environment_secrets.keep(orders, "dev", std::vector<StoredEnvVar>{{"blob", most + "y", true, false}}));
  EXPECT_TRUE(environment_secrets.keep(orders, "dev", std::vector<StoredEnvVar>{{"blob", most, true, true}}));
  EXPECT_EQ(kept_values(), 1U);
}

// A store that counts how it is asked.
class CountingStore final : public secrets::SecretStore {
 public:
  // The calls below are forwarded to an in-memory store, so results are real while the counters
  // record the traffic. Single writes and removals share one counter; batches have their own.
  [[nodiscard]] secrets::StoreKind kind() const override { return secrets::StoreKind::memory; }
  [[nodiscard]] secrets::StorePlace place() override { return inner.place(); }
  secrets::SecretResult<std::optional<platform::base::SecretString>> lookup(const secrets::Attributes& a) override {
    ++lookups;
    return inner.lookup(a);
  }
  secrets::SecretResult<void> store(const secrets::Attributes& a, std::string_view l, std::string_view v) override {
    ++changes;
    return inner.store(a, l, v);
  }
  secrets::SecretResult<void> remove(const secrets::Attributes& match) override {
    ++changes;
    return inner.remove(match);
  }
  secrets::SecretResult<std::vector<secrets::Attributes>> search(const secrets::Attributes& match) override {
    ++searches;
    return inner.search(match);
  }
  secrets::SecretResult<secrets::SecretsRead> read_all(const secrets::Attributes& match) override {
    ++reads;
    return inner.read_all(match);
  }
  secrets::BatchOutcome apply(const secrets::SecretBatch& batch) override {
    ++batches;
    return inner.apply(batch);
  }

  // Public, like the counters, so that a test can look at the calls directly.
  secrets::MemorySecretStore inner;
  int lookups = 0, changes = 0, searches = 0, reads = 0, batches = 0;
};

// A save is one batch of the store, and reading an environment, or a whole
// scope of them, is one read: never a call a variable.
TEST(EnvironmentSecretsCalls, ASaveIsOneBatchAndAScopeIsReadOnce) {
  wexl_test::TestDir dir;
  CountingStore store;
  const EnvironmentSecrets environment_secrets(store);
  const SecretScope scope = SecretScope::collection(dir.path() / "Orders");
  std::vector<StoredEnvVar> variables;
  // Enough variables that one call for each would stand out clearly from the counts expected
  // below.
  for (int i = 0; i < 200; ++i)
    variables.push_back({"v" + std::to_string(i), "value-" + std::to_string(i), true, true});
  for (const char* environment : {"dev", "prod", "test"}) {
    ASSERT_TRUE(environment_secrets.keep(scope, environment, variables, {}, variables).has_value());
  }
  // Three saves of 200 secrets make 3 batches, not 600 writes, and these saves look nothing up in
  // the store first.
  EXPECT_EQ(store.batches, 3);
  EXPECT_EQ(store.lookups + store.searches + store.reads, 0);

  // The same list with its values emptied, as a save would leave it in the file.
  std::vector<StoredEnvVar> empty = variables;
  for (StoredEnvVar& variable : empty) variable.value.clear();
  // One read takes in the whole scope; fill then serves the three environments from that result
  // without going back to the store.
  const StoredSecrets read = environment_secrets.read(scope);
  for (const char* environment : {"dev", "prod", "test"}) {
    std::vector<StoredEnvVar> listed = empty;
    EXPECT_TRUE(read.fill(environment, listed).empty());
    EXPECT_EQ(listed, variables);
  }
  EXPECT_EQ(store.reads, 1);
  std::vector<StoredEnvVar> one = empty;
  EXPECT_TRUE(environment_secrets.resolve(scope, "dev", one).empty());
  // resolve makes a read of its own and does not reuse the earlier result, so the count goes from
  // 1 to 2.
  EXPECT_EQ(store.reads, 2);
  // Nothing to read: the store is not asked.
  std::vector<StoredEnvVar> plain = {{"region", "eu", true, false}};
  EXPECT_TRUE(environment_secrets.resolve(scope, "dev", plain).empty());
  EXPECT_EQ(store.reads, 2);
}

TEST_F(EnvironmentSecretsTest, EveryPathToOneFolderNamesTheSameSecrets) {
  fs::create_directories(dir.path() / "Orders");
  fs::create_symlink(dir.path() / "Orders", dir.path() / "link");
  // The expected folder is canonical too, because the path of the test directory may itself run
  // through a symbolic link.
  const std::string canonical = fs::canonical(dir.path() / "Orders").native();
  for (const fs::path& path :
       {dir.path() / "Orders", dir.path() / "Orders/", dir.path() / "link", dir.path() / "Orders" / ".." / "Orders"}) {
    // A trailing slash, a link and a step through the parent folder must all end in the same
    // folder text, or one collection would have several separate sets of secrets.
    EXPECT_EQ(SecretScope::collection(path).folder, canonical) << path;
  }
  // Names D-Bus cannot carry as they are stay apart.
  ASSERT_TRUE(environment_secrets.keep(
      orders, "dev",
      std::vector<StoredEnvVar>{
          {std::string("a\0b", 3), "1", true, true}, {"a", "2", true, true}, {"\xff", "3", true, true}}));
  // The explicit length 3 keeps the NUL inside the name; a plain literal would end at "a" and
  // collide with the second variable. The third name is a byte that is not valid UTF-8.
  std::vector<StoredEnvVar> read = {
      {std::string("a\0b", 3), "", true, true}, {"a", "", true, true}, {"\xff", "", true, true}};
  ASSERT_TRUE(environment_secrets.resolve(orders, "dev", read).empty());
  EXPECT_EQ(read[0].value, "1");
  EXPECT_EQ(read[1].value, "2");
  EXPECT_EQ(read[2].value, "3");
}

}  // namespace
