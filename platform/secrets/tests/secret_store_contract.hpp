#pragma once

// What every SecretStore must do, checked against each kind of store.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/secrets/secret_store.hpp"

namespace secrets_test {

namespace secrets = platform::secrets;

// A fresh folder under the system's temporary folder, removed afterwards.
class TestDir {
 public:
  TestDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvabel-secrets-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  ~TestDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file's text; empty when there is none.
inline std::string text_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline const std::vector<std::string>& attribute_names() {
  static const std::vector<std::string> names{"scope", "collection", "environment", "variable"};
  return names;
}

inline secrets::Attributes key(const std::string& collection, const std::string& environment,
                               const std::string& variable) {
  return {{"scope", "collection"}, {"collection", collection}, {"environment", environment}, {"variable", variable}};
}

inline std::string value_of(secrets::SecretStore& store, const secrets::Attributes& attributes) {
  auto found = store.lookup(attributes);
  EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().message);
  if (!found || !found->has_value()) return "<none>";
  return std::string((*found)->expose());
}

// Stores, replaces, finds by exact attributes, searches and removes by a
// subset, with values that hold quotes, backslashes, line breaks and
// non-ASCII text. `reopen` gives a new store object over the same place.
template <class Reopen>
void check_round_trip(secrets::SecretStore& store, Reopen reopen) {
  const std::string folder = "/srv/Orders \"x\"";
  const std::string tricky = "Super\"Secret\\123\n€";
  ASSERT_TRUE(store.store(key(folder, "dev", "token"), "token of dev", "first").has_value());
  ASSERT_TRUE(store.store(key(folder, "dev", "token"), "token of dev", tricky).has_value());
  ASSERT_TRUE(store.store(key(folder, "dev", "password"), "password of dev", "pw").has_value());
  ASSERT_TRUE(store.store(key(folder, "prod", "token"), "token of prod", "prod-token").has_value());
  ASSERT_TRUE(store.store(key("/elsewhere", "dev", "token"), "token", "other").has_value());

  EXPECT_EQ(value_of(store, key(folder, "dev", "token")), tricky);
  EXPECT_EQ(value_of(store, key(folder, "dev", "missing")), "<none>");
  EXPECT_EQ(value_of(store, key("/srv/Orders", "dev", "token")), "<none>");

  auto found = store.search({{"scope", "collection"}, {"collection", folder}, {"environment", "dev"}});
  ASSERT_TRUE(found.has_value()) << found.error().message;
  std::vector<std::string> names;
  for (const auto& attributes : *found) names.push_back(attributes.at("variable"));
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"password", "token"}));

  // A new object over the same place sees the same secrets.
  auto again = reopen();
  EXPECT_EQ(value_of(*again, key(folder, "dev", "token")), tricky);
  ASSERT_TRUE(again->remove({{"scope", "collection"}, {"collection", folder}, {"environment", "dev"}}).has_value());
  EXPECT_EQ(value_of(*again, key(folder, "dev", "token")), "<none>");
  EXPECT_EQ(value_of(*again, key(folder, "dev", "password")), "<none>");
  EXPECT_EQ(value_of(store, key(folder, "prod", "token")), "prod-token");
  EXPECT_EQ(value_of(store, key("/elsewhere", "dev", "token")), "other");
  // Removing what is not there is no failure.
  EXPECT_TRUE(store.remove(key(folder, "dev", "token")).has_value());

  // Many at once. A batch removes exactly the secret each removal names
  // (one naming fewer attributes names none), stores, then sweeps what it
  // matches but neither keeps nor stored; one read gives every value matched.
  const std::string many = "/srv/Many";
  ASSERT_TRUE(store.store(key(many, "dev", "a"), "a", "A1").has_value());
  ASSERT_TRUE(store.store(key(many, "dev", "b"), "b", "B1").has_value());
  ASSERT_TRUE(store.store(key(many, "dev", "c"), "c", "C1").has_value());
  ASSERT_TRUE(store.store(key(many, "prod", "a"), "a", "PA").has_value());
  const secrets::Attributes dev{{"scope", "collection"}, {"collection", many}, {"environment", "dev"}};
  secrets::SecretBatch batch;
  batch.removals = {key(many, "dev", "a"), dev};
  batch.stores.push_back({key(many, "dev", "d"), "d", platform::base::SecretString(tricky)});
  batch.stores.push_back({key(many, "dev", "b"), "b", platform::base::SecretString(std::string_view("B2"))});
  batch.sweep = dev;
  batch.kept = {key(many, "dev", "kept-but-absent")};
  const secrets::BatchOutcome outcome = store.apply(batch);
  ASSERT_FALSE(outcome.error) << outcome.error->message;
  EXPECT_EQ(outcome.removed, 2U);
  EXPECT_EQ(outcome.stored, 2U);
  EXPECT_TRUE(outcome.swept);
  auto read = store.read_all({{"scope", "collection"}, {"collection", many}});
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_FALSE(read->unread.has_value());
  std::map<std::string, std::string> values;
  for (const secrets::FoundSecret& secret : read->found) {
    ASSERT_TRUE(secret.value.has_value() && secret.value->has_value());
    values[secret.attributes.at("environment") + "/" + secret.attributes.at("variable")] =
        std::string((*secret.value)->expose());
  }
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"dev/b", "B2"}, {"dev/d", tricky}, {"prod/a", "PA"}}));
  // A value larger than any secret is refused, and nothing of its batch is made.
  secrets::SecretBatch huge;
  huge.stores.push_back({key(many, "dev", "e"), "e", platform::base::SecretString(std::string_view("E"))});
  huge.stores.push_back({key(many, "dev", "huge"), "huge",
                         platform::base::SecretString(std::string(secrets::kMaxSecretValueBytes + 1, 'x'))});
  EXPECT_TRUE(store.apply(huge).error.has_value());
  EXPECT_EQ(value_of(store, key(many, "dev", "e")), "<none>");
  ASSERT_TRUE(store.remove({{"collection", many}}).has_value());
}

}  // namespace secrets_test
