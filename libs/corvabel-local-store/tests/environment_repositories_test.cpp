/*
 * Runs the environment and environment variable repositories against a store file, checking names,
 * list order, writes that succeed or fail as a whole, and what a deletion leaves on disk. The
 * tests build their repositories over the fixture's db_ and in places read the tables with plain
 * SQL, so that a result does not rest on the repository's own answer. An environment is added
 * first because its id ties the variables to it. One test closes db_ to read the raw file and must
 * reopen it before building new repositories.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corvabel/local_store/environment_repository.hpp"
#include "corvabel/local_store/environment_variable_repository.hpp"
#include "store_fixture.hpp"

namespace corvabel::local_store {
namespace {

using models::NewEnvironmentVariable;
using test::exec;
using test::one;
using test::rows;

// Two distinct times, one with a fraction of a second, compared as exact text: a store that
// reformatted them would fail the tests.
constexpr const char* kT1 = "2026-01-01T00:00:00+00:00";
constexpr const char* kT2 = "2026-02-01T00:00:00.5+00:00";

class Environments : public test::StoreTest {};

TEST_F(Environments, NamesAreUniqueAndCompareExactly) {
  EnvironmentRepository repo(db_);
  auto prod = repo.add_environment("Prod", kT1, kT2);
  ASSERT_TRUE(prod);
  EXPECT_EQ(*prod, (models::Environment{prod->id, "Prod", kT1, kT2}));
  EXPECT_EQ(*repo.get_by_name("Prod"), *prod);

  // The times differ from the first call, so the name alone causes the refusal.
  auto again = repo.add_environment("Prod", kT2, kT2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), EnvironmentError::Kind::already_exists);
  EXPECT_EQ(again.error().message(), "Environment already exists: Prod");
  // Differs from "Prod" only in case and is accepted, so uniqueness is case-sensitive.
  ASSERT_TRUE(repo.add_environment("prod", kT1, kT1));
  ASSERT_TRUE(repo.add_environment("dev", kT1, kT1));

  auto all = repo.get_all();
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& e : *all) names.push_back(e.name);
  // This is byte order: 'P' (0x50) comes before 'd' (0x64) and 'p' (0x70). An order that ignored
  // case would put "dev" first.
  EXPECT_EQ(names, (std::vector<std::string>{"Prod", "dev", "prod"}));

  // Looking up and deleting an unknown name must give the same error; deleting nothing does not
  // count as success.
  for (auto result : {repo.get_by_name("staging").error(), repo.delete_by_name("staging").error()}) {
    EXPECT_EQ(result.kind(), EnvironmentError::Kind::not_found);
    EXPECT_EQ(result.message(), "Environment not found: staging");
  }
}

TEST_F(Environments, DeletingRemovesTheVariablesAndTheirSecretsFromTheFile) {
  EnvironmentRepository environments(db_);
  EnvironmentVariableRepository variables(db_);
  const std::int32_t id = environments.add_environment("prod", kT1, kT1)->id;
  const std::string secret = "s3cr3t-value-that-must-not-linger";
  const NewEnvironmentVariable vars[] = {{id, "TOKEN", secret, true, true, kT1, kT1},
                                         {id, "REGION", "eu-west-1", true, false, kT1, kT1}};
  ASSERT_TRUE(variables.bulk_update_variables(id, vars));

  ASSERT_TRUE(environments.delete_by_name("prod"));
  EXPECT_EQ(one(db_, "SELECT count(*) FROM environment_variables"), "0");
  // Closed before the file is read, so that the bytes are not taken while a connection still holds
  // the store open.
  db_.close();
  std::ifstream file(path_, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // SQLite can leave the content of deleted rows in free space within the file, so a row count of
  // 0 would not show that the secret is gone.
  EXPECT_EQ(bytes.find(secret), std::string::npos);

  // A new environment of the same name starts without variables.
  db_ = test::migrated_store(path_);
  EnvironmentRepository reopened(db_);
  const std::int32_t new_id = reopened.add_environment("prod", kT2, kT2)->id;
  // SQLite may hand out a plain rowid again once the highest row is deleted. A strictly greater id
  // shows that the old one is not reused.
  EXPECT_GT(new_id, id);
  EXPECT_TRUE(EnvironmentVariableRepository(db_).get_all_variables(new_id)->empty());
}

TEST_F(Environments, CreatingWithVariablesStoresBothOrNeither) {
  EnvironmentRepository repo(db_);
  // Given as b, a and read back as a, b, so the returned list is sorted by name. The two flags are
  // opposite within each entry, so swapping them would show.
  const EnvironmentVariableInput vars[] = {{"b", "2", false, true, kT1, kT1}, {"a", "", true, false, kT1, kT1}};
  auto created = repo.add_environment_with_variables("prod", kT1, kT1, vars);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_EQ(created->variables.size(), 2u);
  EXPECT_EQ(created->variables[0].name, "a");
  EXPECT_EQ(created->variables[0].value, "");
  EXPECT_EQ(created->variables[1].environment_id, created->environment.id);
  EXPECT_TRUE(created->variables[1].is_secret);
  EXPECT_FALSE(created->variables[1].enabled);

  // The second "a" breaks the unique constraint. The lookup of "staging" below then shows that the
  // environment was not kept either.
  const EnvironmentVariableInput twice[] = {{"a", "1", true, false, kT1, kT1}, {"a", "2", true, false, kT1, kT1}};
  auto failed = repo.add_environment_with_variables("staging", kT1, kT1, twice);
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().message(),
      "Database error: UNIQUE constraint failed: environment_variables.environment_id, environment_variables.name");
  EXPECT_EQ(repo.get_by_name("staging").error().kind(), EnvironmentError::Kind::not_found);

  auto taken = repo.add_environment_with_variables("prod", kT1, kT1, vars);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "Environment already exists: prod");
  // The 2 are those of the first call, so neither failed call left a variable behind.
  EXPECT_EQ(one(db_, "SELECT count(*) FROM environment_variables"), "2");
}

TEST_F(Environments, BulkUpdateReplacesTheWholeListOrNothing) {
  const std::int32_t id = EnvironmentRepository(db_).add_environment("prod", kT1, kT1)->id;
  EnvironmentVariableRepository repo(db_);
  const NewEnvironmentVariable first[] = {{id, "Zone", "a", true, false, kT1, kT1},
                                          {id, "api", "b", false, true, kT1, kT1}};
  auto stored = repo.bulk_update_variables(id, first);
  ASSERT_TRUE(stored);
  // Kept to show later that a rewrite inserts new rows instead of updating the old ones.
  const std::int32_t highest_first_id = std::max((*stored)[0].id, (*stored)[1].id);

  struct Case {
    const char* name;
    std::vector<NewEnvironmentVariable> write;
    std::string error;                  // empty: success
    std::vector<std::string> expected;  // name=value@updated_at after the call
  };
  // The cases share one store and run in order: the first must leave the initial list at kT1, the
  // second replaces it, and the third empties it.
  const Case cases[] = {
      {"same name twice",
       {{id, "x", "1", true, false, kT2, kT2}, {id, "x", "2", true, false, kT2, kT2}},
       "Database error: UNIQUE constraint failed: environment_variables.environment_id, environment_variables.name",
       {"Zone=a@" + std::string(kT1), "api=b@" + std::string(kT1)}},
      {"rewrite",
       {{id, "api", "b", false, true, kT2, kT2}, {id, "Zone", "c", true, false, kT2, kT2}},
       "",
       {"Zone=c@" + std::string(kT2), "api=b@" + std::string(kT2)}},
      {"empty list", {}, "", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto result = repo.bulk_update_variables(id, tc.write);
    if (tc.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      for (const auto& v : *result) EXPECT_GT(v.id, highest_first_id);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), tc.error);
    }
    // In the rewrite, "api" keeps the value b yet moves to kT2, so unchanged variables are written
    // again too.
    EXPECT_EQ(rows(db_, "SELECT name || '=' || value || '@' || updated_at FROM environment_variables ORDER BY name"),
              tc.expected);
    // A transaction left open by the failed case would get in the way of the next one.
    EXPECT_FALSE(db_.in_transaction());
  }

  // Variables of an environment that does not exist are refused.
  const NewEnvironmentVariable orphan[] = {{999, "a", "1", true, false, kT1, kT1}};
  auto refused = repo.bulk_update_variables(999, orphan);
  ASSERT_FALSE(refused);
  // SQLite enforces foreign keys only on connections that turn them on, so this message also shows
  // that the store's connection does.
  EXPECT_EQ(refused.error().message(), "Database error: FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace corvabel::local_store
