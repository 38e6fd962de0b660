// The DSQL repository over a real migrated store: clusters, network settings,
// saved connections, the catalogue cache and stored descriptions.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvabel/local_store/dsql_repository.hpp"
#include "platform/base/random.hpp"
#include "platform/sqlite/transaction.hpp"
#include "store_fixture.hpp"

namespace corvabel::local_store {
namespace {

namespace pd = corvabel::protocol::dsql;
using test::exec;
using test::one;
using test::rows;

constexpr std::string_view kUnreadablePrefix = "Stored DSQL value could not be read: ";

// Builds a described, active cluster whose ARN and id come from the same parts, so equal arguments
// name the same cluster. For example "dev", "r1", "a" gives
// "arn:aws:dsql:r1:111111111111:cluster/a". The ARN and the id must be worked out before the
// strings are moved into the fields, since a moved-from string no longer has a dependable value.
pd::DsqlCluster dsql_test_cluster(std::string profile, std::string region, std::string id,
                                  std::string account = "111111111111") {
  pd::DsqlCluster c;
  c.arn = "arn:aws:dsql:" + region + ":" + account + ":cluster/" + id;
  c.id = dsql_cluster_id(profile, account, region, id);
  c.identifier = id;
  c.profile = std::move(profile);
  c.account_id = std::move(account);
  c.region = std::move(region);
  c.status = "ACTIVE";
  c.described = true;
  c.discovered_at = "2026-01-01T00:00:00+00:00";
  return c;
}

class DsqlClusters : public test::StoreTest {};

TEST_F(DsqlClusters, ClusterIdIsTheSha1OfTheNulTerminatedParts) {
  // The literal pins how the id is derived. Ids are written into the store, so another recipe
  // would give a cluster a different id from the one already stored for it.
  EXPECT_EQ(dsql_cluster_id("p", "a", "r", "c"), "dsql-cluster-1ac1c949f0aadd02c3878267119e28ef9786bda1");
}

TEST_F(DsqlClusters, TablesMissingFromAnOlderStoreReadAsEmpty) {
  // Opened directly and not through migrated_store, so the file has no tables. The four reads
  // below turn that into an empty result.
  auto bare = platform::sqlite::Connection::open((path_.parent_path() / "bare.db").string());
  ASSERT_TRUE(bare);
  DsqlRepository repo(*bare);
  EXPECT_EQ(repo.list_clusters().value(), std::vector<pd::DsqlCluster>{});
  EXPECT_EQ(repo.network_for("arn").value(), std::nullopt);
  EXPECT_EQ(repo.vpc_endpoint_hosts_for_service("svc").value(), std::vector<std::string>{});
  EXPECT_EQ(repo.list_connections().value(), std::vector<pd::DsqlConnection>{});
  // Unguarded reads report the missing table.
  auto missing = repo.connection("id");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Database error: no such table: dsql_connection");
}

TEST_F(DsqlClusters, SameArnUnderTwoProfilesIsTwoRowsMatchedExactly) {
  DsqlRepository repo(db_);
  auto a = dsql_test_cluster("dev", "eu-west-1", "abc");
  auto b = a;
  b.profile = "ops";
  // The id has to follow the profile: b is a copy that still carries a's id, and the table accepts
  // an id only once.
  b.id = dsql_cluster_id("ops", b.account_id, b.region, "abc");
  ASSERT_TRUE(repo.add_manual_cluster(a));
  ASSERT_TRUE(repo.add_manual_cluster(b));
  EXPECT_EQ(one(db_, "SELECT count(DISTINCT id) FROM dsql_cluster"), "2");
  EXPECT_EQ(repo.cluster_by_arn("qa", a.arn).value(), std::nullopt);
  std::string upper = a.arn;
  // Turns the last letter of the ARN, the 'c' of "abc", into 'C'. A lookup that ignored letter
  // case would still find the row.
  upper[upper.size() - 1] = 'C';
  EXPECT_EQ(repo.cluster_by_arn("dev", upper).value(), std::nullopt);
  EXPECT_EQ(repo.cluster_by_arn("ops", a.arn).value()->id, b.id);
}

TEST_F(DsqlClusters, AddingAStoredClusterReturnsItUnchangedAndWritesNothing) {
  DsqlRepository repo(db_);
  auto found = dsql_test_cluster("dev", "eu-west-1", "abc");
  // The first argument is the scope of the search: profile, region and optionally an account. The
  // flag tells whether the search ran to its end, and the last argument is the discovery id
  // recorded on the rows it found.
  ASSERT_TRUE(repo.upsert_discovered_clusters({"dev", "eu-west-1", std::nullopt}, true, {{found}}, "d1"));
  const auto before = rows(db_, "SELECT * FROM dsql_cluster");
  // The manual copy differs from the stored row in two fields, so an overwrite of either would
  // show in the table comparison at the end.
  auto manual = found;
  manual.status = "DELETING";
  manual.described = false;
  auto added = repo.add_manual_cluster(manual);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->source, pd::DsqlClusterSource::discovered);
  EXPECT_EQ(added->status, "ACTIVE");
  EXPECT_EQ(rows(db_, "SELECT * FROM dsql_cluster"), before);
}

TEST_F(DsqlClusters, RefreshKeepsSourceAndDiscoveryIdOrStoresAManualRow) {
  DsqlRepository repo(db_);
  // No row exists yet, so the refresh stores one itself. It counts as manual and has no discovery
  // id, because no search has seen it.
  auto fresh = repo.refresh_cluster(dsql_test_cluster("dev", "eu-west-1", "new"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->source, pd::DsqlClusterSource::manual);
  EXPECT_FALSE(fresh->is_stale);
  EXPECT_EQ(one(db_, "SELECT source, last_seen_discovery_id, is_stale FROM dsql_cluster"), "manual|NULL|0");

  auto old = dsql_test_cluster("dev", "eu-west-1", "old");
  ASSERT_TRUE(repo.upsert_discovered_clusters({"dev", "eu-west-1", std::nullopt}, true, {{old}}, "d1"));
  // A complete search of the same scope that finds nothing marks the row stale. It does not touch
  // last_seen_discovery_id, which is still d1 in the final query.
  ASSERT_TRUE(repo.upsert_discovered_clusters({"dev", "eu-west-1", std::nullopt}, true, {}, "d2"));
  EXPECT_TRUE(repo.cluster_by_arn("dev", old.arn).value()->is_stale);
  old.status = "IDLE";
  // The stale flag is set on the argument on purpose: the refreshed row comes back with it
  // cleared, so the caller's value is not taken over.
  old.is_stale = true;
  auto refreshed = repo.refresh_cluster(old);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->source, pd::DsqlClusterSource::discovered);
  EXPECT_FALSE(refreshed->is_stale);
  EXPECT_EQ(one(db_,
                "SELECT status, source, last_seen_discovery_id, is_stale FROM dsql_cluster WHERE identifier = "
                "'old'"),
            "IDLE|discovered|d1|0");
}

// Runs one search of (dev, r1) per case over the same five rows. A row turns stale only if the
// search was complete, the row was itself discovered under that profile and region, its account
// matches when the scope names one, and it was not found again. With account 111111111111 named, a
// is marked but b, which belongs to 222222222222, is left alone. The manual m is not marked in any
// case.
TEST_F(DsqlClusters, DiscoveryMarksStaleOnlyWhatItsScopeShouldHaveSeen) {
  struct Case {
    const char* name;
    bool complete;
    std::optional<std::string> account;
    std::vector<std::string> found;
    std::set<std::string> stale;
  };
  const Case cases[] = {
      {"cut short, nothing found", false, std::nullopt, {}, {}},
      {"complete, no account", true, std::nullopt, {}, {"a", "b"}},
      {"complete, account named", true, "111111111111", {}, {"a"}},
      {"complete, a found again", true, std::nullopt, {"a"}, {"b"}},
      {"cut short, a found", false, std::nullopt, {"a"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's store lasts through the whole loop, so the rows of the previous case must go
    // before the same clusters are seeded again.
    exec(db_, "DELETE FROM dsql_cluster");
    DsqlRepository repo(db_);
    // a and b: discovered in (dev, r1) under two accounts; m: manual in (dev, r1);
    // o: discovered in another region; q: discovered under another profile.
    const auto a = dsql_test_cluster("dev", "r1", "a");
    const auto b = dsql_test_cluster("dev", "r1", "b", "222222222222");
    const auto o = dsql_test_cluster("dev", "r2", "o");
    const auto q = dsql_test_cluster("qa", "r1", "q");
    // The seeding searches are passed as incomplete. An incomplete search marks nothing stale, so
    // the rows start out fresh.
    ASSERT_TRUE(repo.upsert_discovered_clusters({"dev", "r1", std::nullopt}, false, {{a, b}}, "d0"));
    ASSERT_TRUE(repo.upsert_discovered_clusters({"dev", "r2", std::nullopt}, false, {{o}}, "d0"));
    ASSERT_TRUE(repo.upsert_discovered_clusters({"qa", "r1", std::nullopt}, false, {{q}}, "d0"));
    ASSERT_TRUE(repo.add_manual_cluster(dsql_test_cluster("dev", "r1", "m")));

    std::vector<pd::DsqlCluster> found;
    for (const auto& id : c.found) found.push_back(dsql_test_cluster("dev", "r1", id));
    ASSERT_TRUE(repo.upsert_discovered_clusters({"dev", "r1", c.account}, c.complete, found, "d1"));
    std::set<std::string> stale;
    // The list is held in a named value because, before C++23, a range-for over
    // list_clusters().value() does not keep the temporary result alive. Where value() returns a
    // reference, the loop would read from a destroyed list.
    const auto listed_list_clusters = repo.list_clusters().value();
    for (const auto& stored : listed_list_clusters) {
      if (stored.is_stale) stale.insert(stored.identifier);
    }
    EXPECT_EQ(stale, c.stale);
  }
}

// Unlike add_manual_cluster, a discovery overwrites the stored row and turns its source from
// manual to discovered. Entries of one search are applied in the order given: both share id and
// ARN, so CREATING is written first and ACTIVE replaces it.
TEST_F(DsqlClusters, DiscoveryTakesOverAManualRowAndTheLaterDuplicateWins) {
  DsqlRepository repo(db_);
  ASSERT_TRUE(repo.add_manual_cluster(dsql_test_cluster("dev", "r1", "a")));
  auto first = dsql_test_cluster("dev", "r1", "a");
  first.status = "CREATING";
  auto second = first;
  second.status = "ACTIVE";
  ASSERT_TRUE(repo.upsert_discovered_clusters({"dev", "r1", std::nullopt}, true, {{first, second}}, "d9"));
  EXPECT_EQ(one(db_, "SELECT status, source, last_seen_discovery_id FROM dsql_cluster"), "ACTIVE|discovered|d9");
}

TEST_F(DsqlClusters, PeersAndTagsAreStoredAsCompactJsonTagsByKey) {
  DsqlRepository repo(db_);
  auto c = dsql_test_cluster("dev", "r1", "a");
  c.peer_cluster_arns = {"b", "a"};
  c.tags = {{"z", "1"}, {"a", "2"}};
  ASSERT_TRUE(repo.add_manual_cluster(c));
  ASSERT_TRUE(repo.add_manual_cluster(dsql_test_cluster("dev", "r1", "empty")));
  // Peers keep the order given, so "b" stays before "a", whereas tags are sorted by key and z,
  // given first, is written second. Empty collections are stored as [] and {} and not as NULL.
  EXPECT_EQ(rows(db_, "SELECT peer_cluster_arns_json, tags_json FROM dsql_cluster ORDER BY identifier"),
            (std::vector<std::string>{R"(["b","a"]|{"a":"2","z":"1"})", "[]|{}"}));
  EXPECT_EQ(repo.cluster_by_arn("dev", c.arn).value(), c);
}

TEST_F(DsqlClusters, AnUnreadableRowFailsTheWholeList) {
  // Each statement spoils row b in one way: a source word in the wrong letter case, a repeated tag
  // key, a peer that is a number, an object where the peer array belongs, and a tag value that is
  // not a string. Row a stays readable, so a list that skipped bad rows would return a instead of
  // failing.
  const char* corruptions[] = {
      "UPDATE dsql_cluster SET source = 'Manual' WHERE identifier = 'b'",
      R"(UPDATE dsql_cluster SET tags_json = '{"a":"1","a":"2"}' WHERE identifier = 'b')",
      "UPDATE dsql_cluster SET peer_cluster_arns_json = '[1]' WHERE identifier = 'b'",
      "UPDATE dsql_cluster SET peer_cluster_arns_json = '{}' WHERE identifier = 'b'",
      R"(UPDATE dsql_cluster SET tags_json = '{"a":true}' WHERE identifier = 'b')",
  };
  for (const char* corruption : corruptions) {
    SCOPED_TRACE(corruption);
    exec(db_, "DELETE FROM dsql_cluster");
    DsqlRepository repo(db_);
    ASSERT_TRUE(repo.add_manual_cluster(dsql_test_cluster("dev", "r1", "a")));
    ASSERT_TRUE(repo.add_manual_cluster(dsql_test_cluster("dev", "r1", "b")));
    exec(db_, corruption);
    auto listed = repo.list_clusters();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), DsqlStoreError::Kind::unreadable);
    EXPECT_TRUE(listed.error().message().starts_with(kUnreadablePrefix)) << listed.error().message();
  }
}

TEST_F(DsqlClusters, AConstraintBreakRollsTheWholeDiscoveryBack) {
  DsqlRepository repo(db_);
  auto taken = dsql_test_cluster("dev", "r1", "a");
  ASSERT_TRUE(repo.add_manual_cluster(taken));
  auto clash = dsql_test_cluster("dev", "r1", "b");
  clash.id = taken.id;  // same id under another ARN
  // The valid cluster c stands before the clash, so its write comes ahead of the failing one. Its
  // absence afterwards shows that the transaction was undone as a whole, and a is still manual.
  auto written = repo.upsert_discovered_clusters({"dev", "r1", std::nullopt}, true,
                                                 {{dsql_test_cluster("dev", "r1", "c"), clash}}, "d1");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), DsqlStoreError::Kind::database);
  EXPECT_TRUE(written.error().message().starts_with("Database error: UNIQUE constraint failed"))
      << written.error().message();
  EXPECT_EQ(rows(db_, "SELECT identifier, source FROM dsql_cluster"), std::vector<std::string>{"a|manual"});
}

// ---- Networks and connections --------------------------------------------------

class DsqlConnections : public test::StoreTest {
 protected:
  // Saves without an id, which creates a connection or finds the one with the same profile, ARN
  // and role, and returns its id. EXPECT is used because ASSERT needs a function returning void;
  // after a failure the id is empty. The streamed error text is evaluated only when the check
  // fails, so error() is not called on a successful result.
  std::string save(DsqlRepository& repo, std::string profile, std::string arn, std::string role = "admin") {
    auto saved = repo.save_connection(
        {std::move(profile), std::move(arn), std::move(role), std::nullopt, pd::DsqlTitleColour::neutral},
        "2026-01-01T00:00:00+00:00");
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? saved->connection.id : std::string();
  }
  // Stores a catalogue listing the single table public.t and a description of that same table, the
  // pair that cached() looks for. The connection must exist already, because both caches refer to
  // it by foreign key. A failing ASSERT here leaves only this helper, not the calling test.
  void cache_catalogue(DsqlRepository& repo, const std::string& id) {
    pd::DsqlCatalog catalog{id, {{"public"}}, {{"public", "t", pd::DsqlRelationKind::table, 1, std::nullopt}}, "now"};
    ASSERT_TRUE(repo.replace_catalog(catalog, std::vector<DsqlStoredDomain>{}));
    pd::DsqlStoredTableDescription stored;
    stored.description.schema = "public";
    stored.description.name = "t";
    stored.loaded_at = "now";
    ASSERT_TRUE(repo.store_description(id, stored));
  }
  // True only when the catalogue and the description are both present. False means that at least
  // one of them is gone.
  bool cached(DsqlRepository& repo, const std::string& id) {
    return repo.cached_catalog(id).value().has_value() &&
           repo.stored_description(id, "public", "t").value().has_value();
  }
};

// What counts is whether the settings in force differ before and after the save, and a cluster
// without a row counts as having the defaults. So storing the defaults over no row clears nothing,
// while storing a private link over no row does. A different CA digest alone is already a change,
// even though the trust mode stays the same.
TEST_F(DsqlConnections, SavingANetworkClearsCataloguesOnlyWhenTheSettingsInForceChange) {
  pd::DsqlClusterNetwork defaults;
  defaults.cluster_arn = "arn:c";
  auto private_link = defaults;
  private_link.route = pd::DsqlRouteKind::private_link_no_private_dns;
  private_link.vpc_endpoint_host = "vpce-1.example";
  auto digest_only = defaults;
  digest_only.custom_ca_sha256 = "ab";

  struct Case {
    const char* name;
    std::vector<pd::DsqlClusterNetwork> before;
    pd::DsqlClusterNetwork saved;
    bool cleared;
  };
  const Case cases[] = {
      {"defaults over no row", {}, defaults, false},
      {"the same network twice", {private_link}, private_link, false},
      {"anything else over no row", {}, private_link, true},
      {"only the CA digest, trust system", {defaults}, digest_only, true},
      {"back to the defaults", {private_link}, defaults, true},
      {"another cluster's ARN",
       {},
       [&] {
         auto n = private_link;
         n.cluster_arn = "arn:other";
         return n;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from exactly the networks in its before list, which means no row at all
    // where that list is empty.
    exec(db_, "DELETE FROM dsql_connection; DELETE FROM dsql_cluster_network");
    DsqlRepository repo(db_);
    for (const auto& n : c.before) ASSERT_TRUE(repo.save_network(n));
    const auto dev = save(repo, "dev", "arn:c");
    const auto ops = save(repo, "ops", "arn:c", "reader");
    cache_catalogue(repo, dev);
    cache_catalogue(repo, ops);
    ASSERT_TRUE(repo.save_network(c.saved));
    // A network belongs to a cluster ARN and not to a connection, so a change reaches the
    // connections of both profiles and both roles.
    EXPECT_EQ(cached(repo, dev), !c.cleared);
    EXPECT_EQ(cached(repo, ops), !c.cleared);
    EXPECT_EQ(repo.network_for(c.saved.cluster_arn).value(), c.saved);
  }
}

TEST_F(DsqlConnections, ASavedNetworkIsStoredWholeAndAbsentValuesCleared) {
  DsqlRepository repo(db_);
  EXPECT_EQ(repo.network_for("arn:c").value(), std::nullopt);
  pd::DsqlClusterNetwork n;
  n.cluster_arn = "arn:c";
  n.route = pd::DsqlRouteKind::private_link_private_dns;
  n.endpoint_service_name = "com.amazonaws.svc";
  n.tls_level = pd::DsqlTlsLevel::require;
  n.trust_mode = pd::DsqlTrustMode::custom_ca_only;
  ASSERT_TRUE(repo.save_network(n));
  // The row is compared in full, in column order: enums are stored as camel-case words and unset
  // optional values as NULL.
  EXPECT_EQ(one(db_, "SELECT * FROM dsql_cluster_network"),
            "arn:c|privateLinkPrivateDns|com.amazonaws.svc|NULL|NULL|serviceHost|require|customCaOnly|NULL");
  // A second save for the same ARN has to write NULL over the earlier service name. An update that
  // skipped absent values would leave the old one in force.
  n.endpoint_service_name.reset();
  ASSERT_TRUE(repo.save_network(n));
  EXPECT_EQ(one(db_, "SELECT endpoint_service_name IS NULL FROM dsql_cluster_network"), "1");
  // The word written for this mode is 'system'. Stored words are matched by exact letter case, so
  // the capital makes the row unreadable.
  exec(db_, "UPDATE dsql_cluster_network SET trust_mode = 'System'");
  auto unreadable = repo.network_for("arn:c");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with(kUnreadablePrefix));
}

TEST_F(DsqlConnections, AFailingClearLeavesThePreviousNetworkAndCatalogues) {
  DsqlRepository repo(db_);
  const auto id = save(repo, "dev", "arn:c");
  cache_catalogue(repo, id);
  // The trigger makes the clearing of descriptions fail in the middle of save_network. Being TEMP,
  // it exists only on the connection that created it, so it must be made on db_, the connection
  // the repository writes through.
  exec(db_,
       "CREATE TEMP TRIGGER refuse BEFORE DELETE ON main.dsql_catalog_description BEGIN "
       "SELECT RAISE(ABORT, 'refused'); END");
  pd::DsqlClusterNetwork n;
  n.cluster_arn = "arn:c";
  // A setting has to change here. Without a change save_network would not clear the caches, and
  // the trigger would not fire.
  n.tls_level = pd::DsqlTlsLevel::require;
  auto saved = repo.save_network(n);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "Database error: refused");
  // The network row must go together with the failed clear; otherwise new settings would stand
  // beside catalogues loaded under the old ones.
  EXPECT_EQ(one(db_, "SELECT count(*) FROM dsql_cluster_network"), "0");
  exec(db_, "DROP TRIGGER refuse");
  EXPECT_TRUE(cached(repo, id));
}

TEST_F(DsqlConnections, SaveConnectionCreatesFindsEditsAndRefuses) {
  DsqlRepository repo(db_);
  auto created = repo.save_connection({"dev", "arn:c", "admin", std::nullopt, pd::DsqlTitleColour::blue}, "t0");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->outcome, DsqlSaveOutcome::created);
  const auto id = created->connection.id;
  // Character 14 of a UUID's text is its version digit: eight digits, a hyphen, four digits and
  // another hyphen come before it. The shape is checked first, so the index is in range.
  EXPECT_TRUE(platform::base::is_uuid(id) && id[14] == '4') << id;
  EXPECT_EQ(one(db_, "SELECT title_colour, created_at, last_used_at FROM dsql_connection"), "blue|t0|NULL");

  // The same profile, ARN and role without an id finds the stored connection. The new colour and
  // time are ignored, and the caller learns this from the outcome.
  auto existing = repo.save_connection({"dev", "arn:c", "admin", std::nullopt, pd::DsqlTitleColour::rose}, "t1");
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->outcome, DsqlSaveOutcome::existing);
  EXPECT_EQ(existing->connection, created->connection);
  EXPECT_EQ(one(db_, "SELECT title_colour, created_at FROM dsql_connection"), "blue|t0");

  // This connection owns the identity (dev, arn:c, reader), which the edits below run into.
  const auto other = save(repo, "dev", "arn:c", "reader");
  cache_catalogue(repo, id);

  // Two things are wrong here: the id is unknown, and the identity is already taken by the reader
  // connection. The unknown id is the one reported.
  auto missing = repo.save_connection({"dev", "arn:c", "reader", std::string("nope"), pd::DsqlTitleColour::teal}, "t");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "DSQL connection nope was not found");

  // The edit would turn the admin connection into a second reader. It is refused as a whole, so
  // the colour sent along with it is not stored either.
  auto duplicate = repo.save_connection({"dev", "arn:c", "reader", id, pd::DsqlTitleColour::teal}, "t");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message(), "A connection for this profile, cluster and role already exists");
  EXPECT_EQ(one(db_, "SELECT role, title_colour FROM dsql_connection WHERE id = '" + id + "'"), "admin|blue");

  // Only the colour changes, so the identity and the cached catalogue stay.
  auto colour = repo.save_connection({"dev", "arn:c", "admin", id, pd::DsqlTitleColour::teal}, "t");
  ASSERT_TRUE(colour);
  EXPECT_EQ(colour->outcome, DsqlSaveOutcome::updated);
  EXPECT_FALSE(colour->identity_changed);
  EXPECT_EQ(colour->connection.title_colour, pd::DsqlTitleColour::teal);
  EXPECT_TRUE(cached(repo, id));

  // The role is part of the identity, so this edit drops the cached catalogue and description. The
  // row itself stays, with its id and its creation time t0.
  auto role = repo.save_connection({"dev", "arn:c", "writer", id, pd::DsqlTitleColour::teal}, "t");
  ASSERT_TRUE(role);
  EXPECT_TRUE(role->identity_changed);
  EXPECT_FALSE(role->connection.is_admin);
  EXPECT_FALSE(cached(repo, id));
  EXPECT_EQ(one(db_, "SELECT id, created_at FROM dsql_connection WHERE role = 'writer'"), id + "|t0");
  (void)other;
}

TEST_F(DsqlConnections, ANestedSaveIsUndoneWithItsCallersTransaction) {
  {
    // SQLite refuses a BEGIN inside an open transaction, so the two saves have to work within this
    // one. Their success is provisional until the outer transaction ends.
    auto outer = platform::sqlite::Transaction::begin(db_);
    ASSERT_TRUE(outer);
    DsqlRepository repo(db_);
    save(repo, "dev", "arn:c");
    pd::DsqlClusterNetwork n;
    n.cluster_arn = "arn:c";
    ASSERT_TRUE(repo.save_network(n));
    ASSERT_TRUE(outer->rollback());
  }
  // The sum of the two counts is zero only if both tables are empty.
  EXPECT_EQ(one(db_, "SELECT (SELECT count(*) FROM dsql_connection) + (SELECT count(*) FROM dsql_cluster_network)"),
            "0");
}

TEST_F(DsqlConnections, AdminIsExactlyTheRoleAdmin) {
  DsqlRepository repo(db_);
  // Near misses of one role under the same profile and cluster: a comparison that trimmed spaces
  // or ignored letter case would put more than one entry into admins.
  for (const char* role : {"admin", "Admin", "admin ", "ADMIN"}) save(repo, "dev", "arn:c", role);
  std::vector<std::string> admins;
  const auto listed_list_connections = repo.list_connections().value();
  for (const auto& c : listed_list_connections) {
    if (c.is_admin) admins.push_back(c.role);
  }
  EXPECT_EQ(admins, std::vector<std::string>{"admin"});
}

TEST_F(DsqlConnections, ListIsByCreationThenIdAndOneBadColourFailsIt) {
  // Inserted directly so that ids and times can be chosen. c has the earliest time t0 and comes
  // first; a and b share t1, so their ids decide.
  exec(db_,
       "INSERT INTO dsql_connection (id, profile_name, cluster_arn, role, title_colour, created_at) VALUES "
       "('b', 'p', 'arn', 'r1', 'green', 't1'), ('a', 'p', 'arn', 'r2', 'violet', 't1'), "
       "('c', 'p', 'arn', 'r3', 'neutral', 't0')");
  DsqlRepository repo(db_);
  std::vector<std::string> ids;
  const auto in_order = repo.list_connections().value();
  for (const auto& c : in_order) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
  // One colour word in the wrong letter case fails the whole list; the bad row is not silently
  // left out.
  exec(db_, "UPDATE dsql_connection SET title_colour = 'Green' WHERE id = 'b'");
  auto listed = repo.list_connections();
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().message().starts_with(kUnreadablePrefix));
}

// The list is in the order SQLite itself gives "ORDER BY created_at, id":
// texts by their bytes, unsigned (a UTF-8 lead byte after every ASCII one),
// a prefix before its longer texts, equal times by id.
TEST_F(DsqlConnections, ListOrderIsTheStoresOwnTextOrder) {
  exec(db_,
       "INSERT INTO dsql_connection (id, profile_name, cluster_arn, role, title_colour, created_at) VALUES "
       "('e', 'p', 'arn', 'r1', 'green', '2026-01-1\xC3\xA9'), ('d', 'p', 'arn', 'r2', 'green', '2026-01-10'), "
       "('c', 'p', 'arn', 'r3', 'green', '2026-01-1'), ('b', 'p', 'arn', 'r4', 'green', '2026-01-1~'), "
       "('a', 'p', 'arn', 'r5', 'green', '2026-01-10'), ('\xC3\xA0', 'p', 'arn', 'r6', 'green', '2026-01-1'), "
       "('B', 'p', 'arn', 'r7', 'green', '2026-01-1'), ('f', 'p', 'arn', 'r8', 'green', '')");
  DsqlRepository repo(db_);
  const auto connections = repo.list_connections().value();
  std::string listed;
  for (const auto& c : connections) listed += c.id + ",";
  // The expected text is also built by SQLite, so the list is held against the database's own
  // order as well as the literal below. The trailing comma matches the one the loop adds after
  // each id.
  EXPECT_EQ(listed, one(db_,
                        "SELECT group_concat(id, ',') || ',' FROM "
                        "(SELECT id FROM dsql_connection ORDER BY created_at, id)"));
  // f has the empty time and comes first. B, c and \xC3\xA0 share '2026-01-1' and go by id bytes
  // 0x42, 0x63, 0xC3. Then come a and d with '2026-01-10', b with '~' (0x7E, after '0' at 0x30),
  // and e, whose time goes on with 0xC3. Comparing bytes as signed would make 0xC3 negative and
  // move e and \xC3\xA0 forward.
  EXPECT_EQ(listed, "f,B,c,\xC3\xA0,a,d,b,e,");
}

TEST_F(DsqlConnections, DeleteRemovesTheCachesButKeepsTheNetwork) {
  DsqlRepository repo(db_);
  // Deleting an unknown id is no error but yields false, and touching one simply succeeds.
  EXPECT_FALSE(repo.delete_connection("nope").value());
  EXPECT_TRUE(repo.touch_connection("nope", "t"));
  const auto id = save(repo, "dev", "arn:c");
  ASSERT_TRUE(repo.touch_connection(id, "t5"));
  EXPECT_EQ(repo.connection(id).value()->last_used_at, "t5");
  cache_catalogue(repo, id);
  pd::DsqlClusterNetwork n;
  n.cluster_arn = "arn:c";
  ASSERT_TRUE(repo.save_network(n));
  EXPECT_TRUE(repo.delete_connection(id).value());
  // Joins the six counts into one text, a digit per table, so a mismatch shows which table kept
  // rows. The last digit is the network, which belongs to the cluster and outlives the connection.
  EXPECT_EQ(one(db_,
                "SELECT (SELECT count(*) FROM dsql_connection) || (SELECT count(*) FROM dsql_catalog_load) || "
                "(SELECT count(*) FROM dsql_catalog_schema) || (SELECT count(*) FROM dsql_catalog_table) || "
                "(SELECT count(*) FROM dsql_catalog_description) || (SELECT count(*) FROM dsql_cluster_network)"),
            "000001");
}

TEST_F(DsqlConnections, VpcEndpointHostsAreDistinctSortedAndOfTheService) {
  // z.host is stored for two clusters and must come back once. The row without a host and the row
  // of the other service must not appear.
  exec(db_,
       "INSERT INTO dsql_cluster_network (cluster_arn, route, endpoint_service_name, vpc_endpoint_host, token_host, "
       "tls_level, trust_mode) VALUES "
       "('a', 'public', 'svc', 'z.host', 'serviceHost', 'verifyFull', 'system'), "
       "('b', 'public', 'svc', 'A.host', 'serviceHost', 'verifyFull', 'system'), "
       "('c', 'public', 'svc', 'z.host', 'serviceHost', 'verifyFull', 'system'), "
       "('d', 'public', 'svc', NULL, 'serviceHost', 'verifyFull', 'system'), "
       "('e', 'public', 'other', 'b.host', 'serviceHost', 'verifyFull', 'system')");
  DsqlRepository repo(db_);
  EXPECT_EQ(repo.vpc_endpoint_hosts_for_service("svc").value(), (std::vector<std::string>{"A.host", "z.host"}));
}

// Another process's write lock: a save reads before it writes, and must wait
// for the lock with the busy time-out instead of failing at once.
TEST_F(DsqlConnections, ASaveWaitsForAnotherWritersLock) {
  auto holder = platform::sqlite::Connection::open(path_.string(), store_open_options());
  ASSERT_TRUE(holder);
  exec(*holder, "BEGIN IMMEDIATE; INSERT INTO tracked_collections (path, created_at) VALUES ('/held', 'now')");

  // The saving connection tells when SQLite makes it wait; only then is the
  // lock let go.
  struct Waiting {
    // The mutex guards both flags: the saving thread sets them and the main thread reads them. The
    // struct is declared before the saver connection and so is destroyed after it, which keeps the
    // pointer held by the busy handler valid.
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool done = false;
  } state;
  auto saver = test::migrated_store(path_);
  // SQLite keeps one busy handler per connection, so this one replaces any busy time-out set when
  // the connection was opened. The lambda captures nothing, as a C callback requires, and gets its
  // state through the context pointer.
  sqlite3_busy_handler(
      saver.handle(),
      [](void* context, int tries) -> int {
        auto* waiting = static_cast<Waiting*>(context);
        {
          // The lock covers only the flag and is released before the notification and the sleep,
          // so the woken main thread can take it at once.
          std::lock_guard lock(waiting->mutex);
          waiting->waiting = true;
        }
        waiting->changed.notify_all();
        sqlite3_sleep(1);
        // With at least 1 ms of sleep per try, SQLite is told to go on for about a minute or more.
        // Returning 0 ends the wait, and the save then fails as busy.
        return tries < 60000 ? 1 : 0;
      },
      &state);
  std::optional<DsqlResult<SavedConnection>> saved;
  std::thread saving([&] {
    DsqlRepository repo(saver);
    saved = repo.save_connection({"dev", "arn:c", "admin", std::nullopt, pd::DsqlTitleColour::blue}, "t0");
    {
      // Covers a save that ends without entering the busy handler, for instance one refused at
      // once. Without done the main thread would wait for ever.
      std::lock_guard lock(state.mutex);
      state.done = true;
    }
    state.changed.notify_all();
  });
  {
    std::unique_lock lock(state.mutex);
    // The condition is tested before the first wait, so a notification sent earlier is not missed,
    // and a spurious wake-up does not let the lock go too soon.
    state.changed.wait(lock, [&] { return state.waiting || state.done; });
  }
  exec(*holder, "COMMIT");
  saving.join();
  ASSERT_TRUE(saved.has_value() && saved->has_value()) << saved->error().message();
  EXPECT_EQ(one(db_, "SELECT count(*) FROM dsql_connection"), "1");
}

TEST_F(DsqlConnections, WritersOnSeveralConnectionsAllSave) {
  constexpr int kWriters = 8;
  constexpr int kSaves = 10;
  std::vector<platform::sqlite::Connection> connections;
  // The connections are all opened here, one after another, so only the saves compete. The vector
  // must not grow once the threads hold references into it.
  for (int w = 0; w < kWriters; ++w) connections.push_back(test::migrated_store(path_));
  std::latch start(kWriters);
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the threads already run; everything
    // else outlives them until the joins.
    writers.emplace_back([&, w] {
      DsqlRepository repo(connections[static_cast<std::size_t>(w)]);
      // Holds each writer until all eight have arrived, so that their saves overlap.
      start.arrive_and_wait();
      for (int i = 0; i < kSaves; ++i) {
        // Each writer has its own profile and each round its own ARN, so the 8 * 10 saves have 80
        // different identities. None is answered with an existing row, and the table must end with
        // 80.
        const std::string arn = "arn:c" + std::to_string(i);
        auto saved = repo.save_connection(
            {"p" + std::to_string(w), arn, "admin", std::nullopt, pd::DsqlTitleColour::blue}, "t");
        // Failures are counted and checked after the joins, since a fatal assertion inside a
        // thread would leave only the lambda and not the test.
        if (!saved) ++failures;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(one(db_, "SELECT count(*) FROM dsql_connection"), std::to_string(kWriters * kSaves));
}

// ---- Catalogue cache and stored descriptions --------------------------------------

class DsqlCatalogueCache : public DsqlConnections {
 protected:
  // The base fixture must be set up first, because it provides db_. The caches refer to a
  // connection by foreign key, so one is saved for the tests to use as id_.
  void SetUp() override {
    DsqlConnections::SetUp();
    DsqlRepository repo(db_);
    id_ = save(repo, "dev", "arn:c");
  }
  // Lists the tables in the order given and each schema once, at the first table that names it:
  // a.x, b.y, a.z gives the schemas a, b and three tables.
  pd::DsqlCatalog catalogue(std::vector<std::pair<std::string, std::string>> tables) {
    pd::DsqlCatalog c{id_, {}, {}, "2026-01-01T00:00:00+00:00"};
    std::set<std::string> schemas;
    for (const auto& [schema, name] : tables) {
      if (schemas.insert(schema).second) c.schemas.push_back({schema});
      c.tables.push_back({schema, name, pd::DsqlRelationKind::table, std::nullopt, std::nullopt});
    }
    return c;
  }
  // Stores a description for id_ alone; it does not add the table to the catalogue. The loading
  // time has a fraction of a second, which must read back character for character.
  void describe(DsqlRepository& repo, std::string schema, std::string table, std::string ddl = "") {
    pd::DsqlStoredTableDescription stored;
    stored.description.schema = std::move(schema);
    stored.description.name = std::move(table);
    stored.description.ddl = std::move(ddl);
    stored.loaded_at = "2026-01-02T00:00:00.5+00:00";
    ASSERT_TRUE(repo.store_description(id_, stored));
  }
  std::vector<std::string> described() {
    return rows(db_, "SELECT schema_name || '.' || table_name FROM dsql_catalog_description ORDER BY 1");
  }
  std::string id_;
};

TEST_F(DsqlCatalogueCache, NothingStoredReadsAsNone) {
  DsqlRepository repo(db_);
  // The connection exists but has no caches. Each read succeeds with an empty optional, which
  // keeps "nothing stored" apart from a failed read.
  EXPECT_EQ(repo.cached_catalog(id_).value(), std::nullopt);
  EXPECT_EQ(repo.cached_domains(id_).value(), std::nullopt);
  EXPECT_EQ(repo.stored_description(id_, "public", "t").value(), std::nullopt);
}

TEST_F(DsqlCatalogueCache, TablesKeepOneNumberingAcrossSchemasAndReadBackInOrder) {
  DsqlRepository repo(db_);
  // Schema a appears again after b. Positions run through the whole catalogue, so a.z gets 2;
  // numbering within each schema would give it 1 and lose the order of the tables.
  auto c = catalogue({{"a", "x"}, {"b", "y"}, {"a", "z"}});
  c.tables[1].kind = pd::DsqlRelationKind::materialized_view;
  // Larger than 4,294,967,295, so the estimate survives only if 64 bits are kept all the way
  // through the store.
  c.tables[1].estimated_rows = 9'000'000'000;
  c.tables[2].comment = "note";
  c.is_stale = true;
  ASSERT_TRUE(repo.replace_catalog(c, std::nullopt));
  EXPECT_EQ(rows(db_, "SELECT schema_name, name, kind, position FROM dsql_catalog_table ORDER BY position"),
            (std::vector<std::string>{"a|x|table|0", "b|y|materializedView|1", "a|z|table|2"}));
  auto cached = repo.cached_catalog(id_);
  ASSERT_TRUE(cached && *cached);
  // The catalogue was saved with the flag set and reads back without it: staleness is not part of
  // what is stored.
  c.is_stale = false;
  EXPECT_EQ(**cached, c);
  EXPECT_EQ(repo.cached_domains(id_).value(), std::nullopt);
}

TEST_F(DsqlCatalogueCache, DomainsAreWrittenInOrderAndReadStrictly) {
  DsqlRepository repo(db_);
  ASSERT_TRUE(repo.replace_catalog(catalogue({}), std::vector<DsqlStoredDomain>{}));
  // An empty list means that the domains were loaded and there are none. It stays distinct from
  // nullopt, which means that none were stored.
  EXPECT_EQ(repo.cached_domains(id_).value(), std::vector<DsqlStoredDomain>{});
  // The first oid is the largest unsigned 32-bit number; passing through a signed 32-bit integer
  // would turn it into -1. The modifier, by contrast, is signed and may really be -1.
  const std::vector<DsqlStoredDomain> domains{{4294967295u, "public", "email", 25, -1}, {7, "s", "d", 1043, 36}};
  ASSERT_TRUE(repo.replace_catalog(catalogue({}), domains));
  EXPECT_EQ(one(db_, "SELECT domains_json FROM dsql_catalog_load"),
            R"([{"oid":4294967295,"schema":"public","name":"email","baseTypeOid":25,"baseTypeModifier":-1},)"
            R"({"oid":7,"schema":"s","name":"d","baseTypeOid":1043,"baseTypeModifier":36}])");
  EXPECT_EQ(repo.cached_domains(id_).value(), domains);

  struct Case {
    const char* text;
    bool readable;
  };
  // The one readable text shows that key order is free and unknown keys are ignored. The others
  // fail for a missing key, a repeated key, a negative oid, an oid given as text, an array in
  // place of the entry object, and an object in place of the outer array.
  const Case cases[] = {
      {R"([{"name":"d","extra":[1],"baseTypeModifier":2,"schema":"s","baseTypeOid":3,"oid":4}])", true},
      {R"([{"oid":4,"schema":"s","name":"d","baseTypeOid":3}])", false},
      {R"([{"oid":4,"oid":4,"schema":"s","name":"d","baseTypeOid":3,"baseTypeModifier":2}])", false},
      {R"([{"oid":-4,"schema":"s","name":"d","baseTypeOid":3,"baseTypeModifier":2}])", false},
      {R"([{"oid":"4","schema":"s","name":"d","baseTypeOid":3,"baseTypeModifier":2}])", false},
      {R"([[4,"s","d",3,2]])", false},
      {R"({"oid":4})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto update = db_.prepare("UPDATE dsql_catalog_load SET domains_json = ?");
    ASSERT_TRUE(update);
    update->bind_text(1, c.text);
    ASSERT_TRUE(update->execute());
    auto read = repo.cached_domains(id_);
    EXPECT_EQ(read.has_value(), c.readable);
    if (!read) {
      EXPECT_TRUE(read.error().message().starts_with(kUnreadablePrefix));
    }
  }
}

TEST_F(DsqlCatalogueCache, AReloadKeepsDescriptionsOfListedTablesOnly) {
  DsqlRepository repo(db_);
  ASSERT_TRUE(repo.replace_catalog(catalogue({{"public", "keep"}, {"public", "Gone"}, {"s", "drop"}}), std::nullopt));
  describe(repo, "public", "keep", "old columns");
  describe(repo, "public", "Gone");
  describe(repo, "s", "drop");
  // The number serves as a mark on the stored row: if it is still 2 after the reload, the row was
  // left in place and not written anew.
  exec(db_, "UPDATE dsql_catalog_description SET format_version = 2 WHERE table_name = 'keep'");
  // The new catalogue has "gone" where the old one had "Gone". Names are compared by exact letter
  // case, so the description of "Gone" is dropped along with that of s.drop.
  ASSERT_TRUE(repo.replace_catalog(catalogue({{"public", "keep"}, {"public", "gone"}}), std::nullopt));
  EXPECT_EQ(described(), std::vector<std::string>{"public.keep"});
  EXPECT_EQ(one(db_, "SELECT format_version FROM dsql_catalog_description"), "2");
  // An empty catalogue removes the remaining description but still leaves its load row. The read
  // therefore returns a catalogue without tables and not the "nothing stored" answer.
  ASSERT_TRUE(repo.replace_catalog(catalogue({}), std::nullopt));
  EXPECT_EQ(described(), std::vector<std::string>{});
  EXPECT_EQ(one(db_, "SELECT count(*) FROM dsql_catalog_load"), "1");
  auto empty = repo.cached_catalog(id_).value();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->schemas.empty() && empty->tables.empty());
}

TEST_F(DsqlCatalogueCache, DescriptionsAreReplacedAndOnlyVersionOneIsSeen) {
  DsqlRepository repo(db_);
  describe(repo, "public", "t", "first");
  describe(repo, "public", "t", "second");
  EXPECT_EQ(one(db_, "SELECT count(*) FROM dsql_catalog_description"), "1");
  auto stored = repo.stored_description(id_, "public", "t").value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->description.ddl, "second");
  EXPECT_EQ(stored->loaded_at, "2026-01-02T00:00:00.5+00:00");
  // Pins the key order and the explicit nulls and empty lists of the stored JSON. Only the
  // beginning is compared.
  EXPECT_TRUE(one(db_, "SELECT description_json FROM dsql_catalog_description")
                  .starts_with(R"({"schema":"public","name":"t","kind":"table","columns":[],"primaryKey":[],)"
                               R"("indexes":[],"foreignKeys":[],"estimatedRows":null,"comment":null,"ddl":"second",)"
                               R"("editability":{"editable":false,"reason":null,"keyColumns":[]}})"));
  // A row of another format version reads as absent and not as an error. The next store for that
  // table replaces it and sets the version back to 1.
  exec(db_, "UPDATE dsql_catalog_description SET format_version = 2");
  EXPECT_EQ(repo.stored_description(id_, "public", "t").value(), std::nullopt);
  describe(repo, "public", "t", "third");
  EXPECT_EQ(one(db_, "SELECT format_version FROM dsql_catalog_description"), "1");

  // The row has version 1 again at this point, so its JSON is really parsed. The repeated key then
  // makes it unreadable, where another version would only have read as absent.
  exec(db_, R"(UPDATE dsql_catalog_description SET description_json = '{"schema":"public","schema":"x"}')");
  auto unreadable = repo.stored_description(id_, "public", "t");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with(kUnreadablePrefix));
}

TEST_F(DsqlCatalogueCache, AKindInAnotherLetterCaseFailsTheRead) {
  DsqlRepository repo(db_);
  ASSERT_TRUE(repo.replace_catalog(catalogue({{"public", "t"}}), std::nullopt));
  exec(db_, "UPDATE dsql_catalog_table SET kind = 'Table'");
  auto read = repo.cached_catalog(id_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), DsqlStoreError::Kind::unreadable);
}

TEST_F(DsqlCatalogueCache, AFailingReplaceLeavesThePreviousCatalogue) {
  DsqlRepository repo(db_);
  ASSERT_TRUE(repo.replace_catalog(catalogue({{"public", "t"}, {"public", "u"}}), std::vector<DsqlStoredDomain>{}));
  describe(repo, "public", "u");
  // In SQL, || yields NULL if either side is NULL. The catalogue above is stored with an empty
  // domain list, so loaded_at and the domains both show in this snapshot.
  const auto before = rows(
      db_,
      "SELECT schema_name || name || position FROM dsql_catalog_table UNION ALL SELECT loaded_at || domains_json FROM "
      "dsql_catalog_load UNION ALL SELECT table_name FROM dsql_catalog_description");
  // The same table twice in one schema breaks a constraint while the new catalogue is being
  // written. The old rows, including the description of u, which the new catalogue does not list,
  // must all be back afterwards.
  auto failed = repo.replace_catalog(catalogue({{"public", "v"}, {"public", "v"}}), std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), DsqlStoreError::Kind::database);
  EXPECT_EQ(rows(db_,
                 "SELECT schema_name || name || position FROM dsql_catalog_table UNION ALL SELECT loaded_at || "
                 "domains_json FROM "
                 "dsql_catalog_load UNION ALL SELECT table_name FROM dsql_catalog_description"),
            before);
}

TEST_F(DsqlCatalogueCache, CachesOfAConnectionThatIsGoneAreRefused) {
  DsqlRepository repo(db_);
  auto orphan = catalogue({{"public", "t"}});
  // No connection row has this id, so the foreign key refuses both writes. SQLite checks foreign
  // keys only on connections where they are switched on, so this also depends on how the store is
  // opened.
  orphan.connection_id = "no-such-connection";
  auto stored = repo.replace_catalog(orphan, std::nullopt);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "Database error: FOREIGN KEY constraint failed");
  pd::DsqlStoredTableDescription description;
  auto described = repo.store_description("no-such-connection", description);
  ASSERT_FALSE(described);
  EXPECT_EQ(described.error().message(), "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(one(db_, "SELECT count(*) FROM dsql_catalog_load"), "0");
}

TEST_F(DsqlCatalogueCache, ForgetClearsEverythingOfThatConnectionOnly) {
  DsqlRepository repo(db_);
  // The second connection points at the same cluster ARN, so clearing by cluster instead of by
  // connection id would empty its caches too.
  const auto other = save(repo, "ops", "arn:c");
  ASSERT_TRUE(repo.replace_catalog(catalogue({{"public", "t"}}), std::nullopt));
  describe(repo, "public", "t");
  cache_catalogue(repo, other);
  ASSERT_TRUE(repo.forget_catalog(id_));
  EXPECT_EQ(repo.cached_catalog(id_).value(), std::nullopt);
  EXPECT_EQ(repo.stored_description(id_, "public", "t").value(), std::nullopt);
  EXPECT_TRUE(cached(repo, other));
}

}  // namespace
}  // namespace corvabel::local_store
