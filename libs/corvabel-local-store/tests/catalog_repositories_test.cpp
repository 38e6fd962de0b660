// The profile, table-list, key-schema, tracked-collection and filter-path
// repositories over a real migrated store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvabel/local_store/aws_profile_repository.hpp"
#include "corvabel/local_store/dynamo_table_repository.hpp"
#include "corvabel/local_store/table_filter_path_repository.hpp"
#include "corvabel/local_store/table_schema_repository.hpp"
#include "corvabel/local_store/tracked_collections.hpp"
#include "store_fixture.hpp"

namespace corvabel::local_store {
namespace {

using models::AwsProfile;
using models::NewAwsProfile;
using test::exec;
using test::one;
using test::rows;

class ProfileRepository : public test::StoreTest {};

TEST_F(ProfileRepository, LooksUpExactNamesAndListsInByteOrder) {
  AwsProfileRepository repo(db_);
  const NewAwsProfile profiles[] = {{"alpha", std::nullopt}, {"Zeta", "http://localhost:8000"}, {"beta", std::nullopt}};
  ASSERT_TRUE(repo.upsert_profiles(profiles));

  // Differs from the stored "alpha" only in case, so a lookup that ignored case would wrongly
  // succeed here.
  auto missing = repo.get_by_name("ALPHA");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ProfileError::Kind::not_found);
  EXPECT_EQ(missing.error().message(), "Profile not found: ALPHA");

  auto all = repo.get_all();
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& p : *all) names.push_back(p.name);
  // 'Z' is byte 90 and 'a' is 97, so "Zeta" comes before "alpha"; an alphabetical order ignoring
  // case would put it last.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "beta"}));
  EXPECT_EQ(repo.get_by_name("Zeta")->endpoint_url, "http://localhost:8000");

  // An empty batch is a success with an empty result.
  EXPECT_TRUE(repo.upsert_profiles({})->empty());
}

TEST_F(ProfileRepository, UpsertReplacesOrClearsTheEndpointAndKeepsTheRow) {
  AwsProfileRepository repo(db_);
  const NewAwsProfile first[] = {{"dev", "http://a"}, {"prod", std::nullopt}};
  ASSERT_TRUE(repo.upsert_profiles(first));
  // Taken before the later writes. Each case compares the whole profile with this id, so deleting
  // and reinserting the row under a new id would fail the test.
  const std::int32_t dev_id = repo.get_by_name("dev")->id;

  // One batch to write and the endpoint that "dev" must have afterwards. The cases run in order on
  // one store, so each starts from what the previous one left.
  struct Case {
    std::vector<NewAwsProfile> write;
    std::optional<std::string> dev_endpoint;
  };
  const Case cases[] = {
      {{{"dev", "http://b"}}, "http://b"},
      {{{"dev", std::nullopt}}, std::nullopt},
      // A name given twice is written twice: the later endpoint stays.
      {{{"dev", "http://c"}, {"dev", "http://d"}}, "http://d"},
  };
  for (const Case& tc : cases) {
    auto stored = repo.upsert_profiles(tc.write);
    ASSERT_TRUE(stored) << stored.error().message();
    // One profile comes back per name, even in the last case, where the batch holds "dev" twice.
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->front(), (AwsProfile{dev_id, "dev", tc.dev_endpoint}));
  }
  // Names not given stay as they were.
  EXPECT_EQ(repo.get_all()->size(), 2u);
}

// A batch is all or nothing, whether it opens its own transaction or runs inside the caller's.
TEST_F(ProfileRepository, FailureLeavesNothingOfTheBatch) {
  AwsProfileRepository repo(db_);
  const NewAwsProfile earlier[] = {{"a", "http://old"}};
  ASSERT_TRUE(repo.upsert_profiles(earlier));
  // Refuses the third of five names, so the failure comes in the middle of the batch. ABORT by
  // itself undoes only the failing statement; rows written by earlier statements disappear only if
  // the batch rolls back.
  exec(db_,
       "CREATE TRIGGER refuse BEFORE INSERT ON aws_profiles WHEN NEW.name = 'c' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const NewAwsProfile profiles[] = {{"a", {}}, {"b", {}}, {"c", {}}, {"d", {}}, {"e", {}}};
  auto result = repo.upsert_profiles(profiles);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Database error: refused");
  EXPECT_EQ(rows(db_, "SELECT name, endpoint_url FROM aws_profiles ORDER BY name"),
            (std::vector<std::string>{"a|http://old"}));
  // The failed batch must also close its transaction, or the BEGIN below would fail.
  EXPECT_FALSE(db_.in_transaction());

  // Inside a caller's transaction the batch is a savepoint of it.
  exec(db_, "DROP TRIGGER refuse; BEGIN");
  // Succeeds now that the trigger is gone, but inside the open transaction. Had the batch
  // committed on its own, the ROLLBACK could not take its rows back.
  ASSERT_TRUE(repo.upsert_profiles(profiles));
  exec(db_, "ROLLBACK");
  // Only "a" is left; "b" to "e" went with the rollback.
  EXPECT_EQ(repo.get_all()->size(), 1u);
}

// Updating never creates a profile: an unknown name is not_found and the table stays empty.
TEST_F(ProfileRepository, UpdateEndpointOfAStoredProfileOnly) {
  AwsProfileRepository repo(db_);
  auto missing = repo.update_profile_endpoint("ghost", "http://x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Profile not found: ghost");
  EXPECT_EQ(one(db_, "SELECT count(*) FROM aws_profiles"), "0");

  const NewAwsProfile dev[] = {{"dev", "http://a"}};
  ASSERT_TRUE(repo.upsert_profiles(dev));
  // The surrounding spaces are expected back, so the repository stores the text as given, without
  // trimming.
  EXPECT_EQ(repo.update_profile_endpoint("dev", " http://b ")->endpoint_url, " http://b ");
  EXPECT_EQ(repo.update_profile_endpoint("dev", std::nullopt)->endpoint_url, std::nullopt);
  // The helper shows an SQL NULL as the text "NULL", which tells a cleared endpoint from an empty
  // one.
  EXPECT_EQ(one(db_, "SELECT endpoint_url FROM aws_profiles"), "NULL");
}

// The refresh writes what the AWS files say; an endpoint the user set stays
// through it until the files name a new one.
TEST_F(ProfileRepository, EndpointSetByTheUserOutlivesRefreshesUntilTheFilesNameANewOne) {
  AwsProfileRepository repo(db_);
  // One action and the endpoint expected after it. In user, the outer optional says whether this
  // is a user step at all, and the inner one is the endpoint, empty when the user clears it. A
  // step with no outer value is a refresh that uses files.
  struct Step {
    const char* what;
    std::optional<std::optional<std::string>> user;  // set by the user, else a refresh
    std::optional<std::string> files;                // the refresh's endpoint
    std::optional<std::string> stored;
  };
  const Step steps[] = {
      {"first refresh", std::nullopt, std::nullopt, std::nullopt},
      {"user sets one", std::optional<std::string>("http://user"), std::nullopt, "http://user"},
      {"refresh without one keeps it", std::nullopt, std::nullopt, "http://user"},
      {"and again", std::nullopt, std::nullopt, "http://user"},
      {"files name one", std::nullopt, "http://files", "http://files"},
      {"user sets another", std::optional<std::string>("http://user-2"), std::nullopt, "http://user-2"},
      {"files unchanged keep it", std::nullopt, "http://files", "http://user-2"},
      {"files name a new one", std::nullopt, "http://files-2", "http://files-2"},
      {"files drop it: mirrored, so cleared", std::nullopt, std::nullopt, std::nullopt},
      {"files name one again", std::nullopt, "http://files-3", "http://files-3"},
      {"user clears it", std::optional<std::string>(), std::nullopt, std::nullopt},
      {"files unchanged keep it cleared", std::nullopt, "http://files-3", std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.user) {
      // The conditional tests the inner optional, so a user step without an endpoint passes
      // nullopt. The view borrows from steps, which outlives the call.
      auto updated =
          repo.update_profile_endpoint("dev", *step.user ? std::optional<std::string_view>(**step.user) : std::nullopt);
      ASSERT_TRUE(updated) << updated.error().message();
    } else {
      // A refresh goes through the batch upsert, the same call for the first step, which creates
      // the row, and for the later ones.
      const NewAwsProfile dev[] = {{"dev", step.files}};
      ASSERT_TRUE(repo.upsert_profiles(dev));
    }
    EXPECT_EQ(repo.get_by_name("dev")->endpoint_url, step.stored);
  }
}

// Tables refer to a profile by foreign key, so "dev" and "ops" must exist before a table can be
// added. The tests use "ghost" as the name that is missing.
class TableListRepository : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    exec(db_, "INSERT INTO aws_profiles (name) VALUES ('dev'), ('ops')");
  }
};

TEST_F(TableListRepository, AddsLooksUpAndListsByName) {
  DynamoTableRepository repo(db_);
  EXPECT_TRUE(repo.get_all()->empty());
  // "orders" and "Orders" differ only in case and must both be accepted as separate tables.
  for (const char* name : {"orders", "Orders", "archive"}) {
    const std::string arn = std::string("arn:aws:dynamodb:eu-west-1:123:table/") + name;
    auto added = repo.add_table(name, arn, "eu-west-1", "dev", "123");
    ASSERT_TRUE(added) << added.error().message();
    // add_table returns the row as stored: reading it back by ARN gives an equal record.
    EXPECT_EQ(*repo.get_by_arn(arn), *added);
  }
  auto all = repo.get_all();
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& t : *all) names.push_back(t.name);
  // Byte order again: 'O' is 79, 'a' is 97 and 'o' is 111.
  EXPECT_EQ(names, (std::vector<std::string>{"Orders", "archive", "orders"}));

  auto missing = repo.get_by_arn("arn:none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Table not found: arn:none");
}

// Three ways for an insert to be refused, each with its own message, and none of them may leave a
// row.
TEST_F(TableListRepository, RefusesDuplicatesAndUnknownProfiles) {
  DynamoTableRepository repo(db_);
  ASSERT_TRUE(repo.add_table("t", "arn:1", "eu-west-1", "dev", "123"));
  struct Case {
    const char* arn;
    const char* profile;
    std::string message;
  };
  // All cases reuse the name "t" and the region of the stored table. The first repeats only the
  // ARN, as its profile differs, and gets the specific message. The second has a new ARN but the
  // same name, region and profile, and the third has a free key but no such profile; both show
  // SQLite's constraint text.
  const Case cases[] = {
      {"arn:1", "ops", "Table already exists: arn:1"},
      {"arn:2", "dev",
       "Database error: UNIQUE constraint failed: dynamo_table.name, dynamo_table.region, dynamo_table.profile"},
      {"arn:3", "ghost", "Database error: FOREIGN KEY constraint failed"},
  };
  for (const Case& tc : cases) {
    auto added = repo.add_table("t", tc.arn, "eu-west-1", tc.profile, "123");
    ASSERT_FALSE(added) << tc.arn;
    EXPECT_EQ(added.error().message(), tc.message);
  }
  // Just the table added at the start is there, with its first profile.
  EXPECT_EQ(rows(db_, "SELECT arn || '|' || profile FROM dynamo_table"), (std::vector<std::string>{"arn:1|dev"}));
}

// put_table matches on name, region and profile, and replaces the ARN and account of the row it
// finds, where add_table would refuse.
TEST_F(TableListRepository, PutReplacesTheRowOfTheSameNameRegionAndProfile) {
  DynamoTableRepository repo(db_);
  auto first = repo.put_table("t", "arn:aws:dynamodb:eu-west-1:111:table/t", "eu-west-1", "dev", "111");
  ASSERT_TRUE(first) << first.error().message();
  // A second row under "ops", there to show that the move below touches only its own row and to
  // supply an ARN that is already taken.
  ASSERT_TRUE(repo.put_table("u", "arn:aws:dynamodb:eu-west-1:111:table/u", "eu-west-1", "ops", "111"));
  // The profile now sees another account (or a local endpoint): one row, the new ARN.
  auto moved =
      repo.put_table("t", "arn:aws:dynamodb:eu-west-1:000000000000:table/t", "eu-west-1", "dev", "000000000000");
  ASSERT_TRUE(moved) << moved.error().message();
  // The same id means that the row was updated in place, not deleted and inserted anew.
  EXPECT_EQ(moved->id, first->id);
  EXPECT_EQ(moved->account_id, "000000000000");
  EXPECT_EQ(rows(db_, "SELECT arn || '|' || profile FROM dynamo_table ORDER BY id"),
            (std::vector<std::string>{"arn:aws:dynamodb:eu-west-1:000000000000:table/t|dev",
                                      "arn:aws:dynamodb:eu-west-1:111:table/u|ops"}));
  // An ARN is stored once: under another name, region or profile it is refused.
  auto taken = repo.put_table("v", "arn:aws:dynamodb:eu-west-1:111:table/u", "eu-west-1", "dev", "111");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "Database error: UNIQUE constraint failed: dynamo_table.arn");
  // The name and region match the row of "ops", but the profile does not, so this is a new row,
  // and its profile fails the foreign key.
  auto ghost = repo.put_table("u", "arn:u", "eu-west-1", "ghost", "1");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().message(), "Database error: FOREIGN KEY constraint failed");
}

class SchemaCacheRepository : public test::StoreTest {};

// Round trip through save_schema and get_schema, covering each key type, both index kinds and both
// modes, with and without sort keys.
TEST_F(SchemaCacheRepository, SavedSchemasReadBackAsSaved) {
  const TableSchema pk_only{"eu-west-1", "plain", {"id", KeyType::string}, std::nullopt, std::nullopt, Mode::on_demand};
  // Same schema, but with a list that is present and empty instead of absent. The two are not
  // equal in memory, though they are stored alike.
  TableSchema empty_indexes = pk_only;
  empty_indexes.indexes = std::vector<IndexSchema>{};
  // The index names are not in alphabetical order, so comparing the whole schema also checks that
  // indexes come back in the order saved.
  const TableSchema with_indexes{
      "us-east-1",
      "orders",
      {"pk", KeyType::string},
      KeyAttribute{"sk", KeyType::number},
      std::vector<IndexSchema>{
          {"by_date", IndexKind::local, {"pk", KeyType::string}, KeyAttribute{"date", KeyType::string}},
          {"by_customer", IndexKind::global, {"customer", KeyType::binary}, std::nullopt},
          {"by_total", IndexKind::global, {"status", KeyType::string}, KeyAttribute{"total", KeyType::number}},
      },
      Mode::provisioned};

  // The schema is held by reference, so the values above must outlive the cases. indexes_absent
  // marks those that must read back without a list.
  struct Case {
    const char* arn;
    const TableSchema& saved;
    bool indexes_absent;
  };
  const Case cases[] = {
      {"arn:plain", pk_only, true}, {"arn:empty", empty_indexes, true}, {"arn:orders", with_indexes, false}};
  TableSchemaRepository repo(db_);
  for (const Case& tc : cases) {
    ASSERT_TRUE(repo.save_schema(tc.arn, tc.saved)) << tc.arn;
    auto read = repo.get_schema(tc.arn);
    ASSERT_TRUE(read) << read.error().message();
    if (tc.indexes_absent) {
      EXPECT_FALSE(read->indexes.has_value()) << tc.arn;
      // An empty list writes no index rows and so cannot be told from an absent one on reading;
      // the expected value has its list removed to match.
      TableSchema expected = tc.saved;
      expected.indexes.reset();
      EXPECT_EQ(*read, expected);
    } else {
      EXPECT_EQ(*read, tc.saved);
    }
  }
  // In SQL, joining anything with NULL gives NULL, which is the result when a schema without a
  // sort key binds NULL to its columns.
  EXPECT_EQ(one(db_, "SELECT sk_name || '|' || sk_type FROM table_schema WHERE table_arn = 'arn:plain'"), "NULL");
}

// Covers the two failures of save_schema: a table row that is refused, and an index row refused
// after its table row went in.
TEST_F(SchemaCacheRepository, SecondSaveFailsAndFailedSavesLeaveNothing) {
  TableSchemaRepository repo(db_);
  const TableSchema first{"r",
                          "t",
                          {"pk", KeyType::string},
                          std::nullopt,
                          std::vector<IndexSchema>{{"g", IndexKind::global, {"x", KeyType::number}, std::nullopt}},
                          Mode::provisioned};
  // Differs in the partition key name, so the read after the refused save shows which of the two
  // schemas is stored.
  TableSchema second = first;
  second.pk.name = "other";
  ASSERT_TRUE(repo.save_schema("arn:t", first));
  auto again = repo.save_schema("arn:t", second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Database error: UNIQUE constraint failed: table_schema.table_arn");
  EXPECT_EQ(*repo.get_schema("arn:t"), first);

  // An index that cannot be stored takes the table row with it.
  exec(db_, "CREATE TRIGGER refuse BEFORE INSERT ON index_schema BEGIN SELECT RAISE(ABORT, 'no index'); END");
  // A new ARN, so the table insert passes and the failure comes from the first index insert,
  // inside the same transaction.
  auto failed = repo.save_schema("arn:u", first);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Database error: no index");
  // not_found proves that the table row was rolled back; a row left behind would read as a valid
  // schema without indexes.
  auto missing = repo.get_schema("arn:u");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SchemaError::Kind::not_found);
  EXPECT_EQ(missing.error().message(), "Schema not found for table: arn:u");
}

// Inserts rows that save_schema would not write, to fix what reading does with them.
TEST_F(SchemaCacheRepository, RowsWrittenByHandReadAsFarAsTheyAreValid) {
  exec(db_,
       "INSERT INTO table_schema (table_arn, region, name, pk_name, pk_type, sk_name, sk_type, billing_mode) "
       "VALUES ('arn:half', 'r', 't', 'pk', 'S', 'sk', NULL, 'PROVISIONED'),"
       "       ('arn:bad', 'r', 't', 'pk', 'S', NULL, NULL, 'PAY_PER_REQUEST')");
  TableSchemaRepository repo(db_);
  auto half = repo.get_schema("arn:half");
  ASSERT_TRUE(half);
  // The sort key has a name but a NULL type, so it is read as absent and the rest of the schema is
  // still usable.
  EXPECT_FALSE(half->sk.has_value());
  auto bad = repo.get_schema("arn:bad");
  ASSERT_FALSE(bad);
  // The mode parser accepts only PROVISIONED and ON_DEMAND. Another text fails the whole read, as
  // a decode error shown with the database prefix.
  EXPECT_EQ(bad.error().message(), "Database error: Invalid mode: PAY_PER_REQUEST");
}

class TrackedCollections : public test::StoreTest {};

TEST_F(TrackedCollections, RecordsEachPathOnceInTheOrderAdded) {
  TrackedCollectionRepository repo(db_);
  EXPECT_TRUE(repo.all()->empty());
  auto first = repo.add("/home/u/requests", "2026-01-01T10:00:00+00:00");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, "/home/u/requests");
  EXPECT_EQ(first->created_at, "2026-01-01T10:00:00+00:00");
  // The trailing slash makes it a different path, since paths are compared as plain text.
  ASSERT_TRUE(repo.add("/home/u/requests/", "2026-01-02T10:00:00+00:00"));
  ASSERT_TRUE(repo.add("/a", "2026-01-03T10:00:00+00:00"));

  // A later time does not help: the path alone decides, and the entry added first stays.
  auto again = repo.add("/home/u/requests", "2026-02-01T00:00:00+00:00");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), TrackedCollectionError::Kind::already_tracked);
  EXPECT_EQ(again.error().message(), "Path already tracked: /home/u/requests");

  auto all = repo.all();
  ASSERT_TRUE(all);
  std::vector<std::string> paths;
  for (const auto& c : *all) paths.push_back(c.path);
  // "/a" was added last and would sort first, so this tells the order added from an order by path.
  EXPECT_EQ(paths, (std::vector<std::string>{"/home/u/requests", "/home/u/requests/", "/a"}));
  // Compares the whole record, so the refused second add left the id and the time unchanged.
  EXPECT_EQ(repo.all()->front(), *first);
}

class FilterPaths : public test::StoreTest {};

// Observations of one path add up over runs: counts are summed, types are united, the first time
// seen stays and the last one moves on.
TEST_F(FilterPaths, RunsMergeIntoStoredPaths) {
  TableFilterPathRepository repo(db_);
  const FilterPathObservationRecord first_run[] = {{"a", {"string"}, 2}, {"b[]", {"number"}, 5}};
  ASSERT_TRUE(repo.upsert_observations("arn:t", first_run, "2026-01-01T00:00:00+00:00"));
  // The same path twice in one run: the second finds the row the first wrote.
  const FilterPathObservationRecord second_run[] = {{"a", {"number"}, 3}, {"a", {"boolean"}, 1}, {"c", {"null"}, 5}};
  ASSERT_TRUE(repo.upsert_observations("arn:t", second_run, "2026-01-02T00:00:00+00:00"));

  auto listed = repo.list_for_table("arn:t");
  ASSERT_TRUE(listed) << listed.error().message();
  // For "a" the counts are 2 + 3 + 1 = 6, and its types from three observations come back sorted.
  // "b[]" was not in the second run, so it keeps the time of the first.
  EXPECT_EQ(*listed, (std::vector<FilterPathSummaryRecord>{
                         {"a", {"boolean", "number", "string"}, "2026-01-02T00:00:00+00:00", 6},
                         {"b[]", {"number"}, "2026-01-01T00:00:00+00:00", 5},
                         {"c", {"null"}, "2026-01-02T00:00:00+00:00", 5},
                     }));
  // Reads the columns directly, as the summary does not carry the first time seen. The types are
  // stored already merged and sorted.
  EXPECT_EQ(one(db_,
                "SELECT first_seen_at || '|' || observed_types_json FROM table_filter_paths WHERE "
                "normalized_path = 'a'"),
            "2026-01-01T00:00:00+00:00|[\"boolean\",\"number\",\"string\"]");
  // A table with no observations gives an empty list and no error.
  EXPECT_TRUE(repo.list_for_table("arn:other")->empty());
}

// A stored list that is valid but untidy is accepted and tidied on reading; JSON of another shape
// is an error, not an empty list.
TEST_F(FilterPaths, StoredTypeTextsAreReadStrictly) {
  exec(db_,
       "INSERT INTO table_filter_paths (table_arn, normalized_path, observed_types_json, seen_count) VALUES "
       "('arn:ok', 'x', '[\"string\",\"number\",\"string\"]', 1),"
       "('arn:bad', 'y', '{\"not\":\"a list\"}', 1)");
  TableFilterPathRepository repo(db_);
  // Three stored entries become two: the repeated "string" is dropped and the rest are sorted.
  EXPECT_EQ(repo.list_for_table("arn:ok")->front().types, (std::vector<std::string>{"number", "string"}));

  auto listed = repo.list_for_table("arn:bad");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), TableFilterPathRepositoryError::Kind::serialization);
  // The stored text is 16 characters long, so the column reported is that of its closing brace.
  EXPECT_EQ(listed.error().message(),
            "Serialization error: invalid type: map, expected a sequence at line 1 column 16");

  // A run that meets the damaged row keeps none of its writes.
  const FilterPathObservationRecord run[] = {{"z", {"string"}, 1}, {"y", {"string"}, 1}};
  auto merged = repo.upsert_observations("arn:bad", run, "2026-01-01T00:00:00+00:00");
  ASSERT_FALSE(merged);
  EXPECT_EQ(one(db_, "SELECT count(*) FROM table_filter_paths WHERE normalized_path = 'z'"), "0");
  // The failed run must not leave its transaction open on the shared connection.
  EXPECT_FALSE(db_.in_transaction());
}

// The text is compared exactly: no spaces after commas, entries sorted whatever the order given,
// and a quote inside a name escaped. No types give an empty array, not an empty text.
TEST(FilterPathTypes, SerializeAsACompactSortedArray) {
  EXPECT_EQ(serialize_types({"string", "number", "a\"b"}), R"(["a\"b","number","string"])");
  EXPECT_EQ(serialize_types({}), "[]");
}

}  // namespace
}  // namespace corvabel::local_store
