/*
 * Exercises saving DSQL connections with their network settings, and importing CA bundles. The
 * saving tests work on a real SQLite file brought up to date by the store's own migrations, so
 * triggers and rollbacks behave as in use. The import tests need only a folder: they write a
 * bundle, import it, and compare the stored bytes or the error text. Each test picks its own
 * folder name, because the helper empties the folder it is given.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <corvabel/local_store/dsql_repository.hpp>
#include <corvabel/local_store/migrations.hpp>
#include <corvabel/local_store/store.hpp>
#include <optional>
#include <platform/base/hash.hpp>
#include <platform/sqlite/connection.hpp>
#include <platform/sqlite/migration_runner.hpp>

#include "corvabel_lib/service/dsql_service.hpp"

namespace corvabel_lib::service::dsql_service {
namespace {

namespace fs = std::filesystem;
namespace proto = corvabel::protocol::dsql;

constexpr std::string_view kArn = "arn:aws:dsql:us-east-1:123456789012:cluster/abc";

fs::path connection_test_dir(std::string_view name) {
  auto dir = fs::path(::testing::TempDir()) / ("corvabel_dsql_connections_" + std::string(name));
  // Clears what an earlier run left, since a database found here would already hold rows. Two
  // tests sharing a name would wipe each other's files.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

platform::sqlite::Connection connection_test_store(const fs::path& dir) {
  auto connection =
      platform::sqlite::Connection::open((dir / "corvabel.db").string(), corvabel::local_store::store_open_options());
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot be
  // used in a function that returns one.
  EXPECT_TRUE(connection);
  auto applied = platform::sqlite::MigrationRunner(corvabel::local_store::store_migrations()).run_pending(*connection);
  EXPECT_TRUE(applied);
  return std::move(*connection);
}

proto::DsqlSaveConnectionRequest connection_request(std::string role) {
  proto::DsqlSaveConnectionRequest request;
  // The blanks around the profile and the different ARN inside `network` are deliberate: the save
  // test checks that the first are trimmed and the second is ignored.
  request.profile_name = " dev ";
  request.cluster_arn = std::string(kArn);
  request.role = std::move(role);
  request.network.cluster_arn = "arn:aws:dsql:us-east-1:123456789012:cluster/other";
  return request;
}

TEST(DsqlConnectionServiceTest, NetworkChangedComparesTheSettingsInForce) {
  const proto::DsqlClusterNetwork defaults{std::string(kArn)};
  // Copies the defaults and applies one change, so that each case differs from them in a single
  // setting.
  auto with = [&](auto change) {
    proto::DsqlClusterNetwork n = defaults;
    change(n);
    return n;
  };
  struct Case {
    const char* what;
    std::optional<proto::DsqlClusterNetwork> before;
    std::optional<proto::DsqlClusterNetwork> after;
    bool changed;
  };
  // A side with nothing stored counts as the defaults: saving the defaults over nothing is no
  // change, while saving a `require` TLS level over nothing is one. An absent CA digest and an
  // empty one are different values, though both name no CA.
  const Case cases[] = {
      {"nothing stored, defaults saved", std::nullopt, defaults, false},
      {"the ARN inside does not count", defaults, with([](auto& n) { n.cluster_arn = "x"; }), false},
      {"absent and empty differ", defaults, with([](auto& n) { n.custom_ca_sha256 = ""; }), true},
      {"TLS level", std::nullopt, with([](auto& n) { n.tls_level = proto::DsqlTlsLevel::require; }), true},
      {"token host", defaults, with([](auto& n) { n.token_host = proto::DsqlRouteTokenHost::dsql_host; }), true},
      {"endpoint host", with([](auto& n) { n.vpc_endpoint_host = "a"; }),
       with([](auto& n) { n.vpc_endpoint_host = "b"; }), true},
      {"both absent", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(network_changed(kArn, c.before, c.after), c.changed) << c.what;
}

TEST(DsqlConnectionServiceTest, AFailedNetworkWriteRollsTheConnectionBack) {
  auto dir = connection_test_dir("rollback");
  auto store = connection_test_store(dir);
  // The trigger makes SQLite refuse the insert of the network row, which fails the save partway
  // without touching the service's code.
  ASSERT_TRUE(store.execute_batch(
      "CREATE TRIGGER refuse_network BEFORE INSERT ON dsql_cluster_network BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto saved = save_connection(store, connection_request("admin"), "2026-01-01T00:00:00+00:00");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("refused"), std::string::npos) << saved.error();
  corvabel::local_store::DsqlRepository repository(store);
  auto listed = repository.list_connections();
  ASSERT_TRUE(listed);
  // The connection must not stay behind without its network settings: both writes succeed or
  // neither does.
  EXPECT_TRUE(listed->empty());
}

TEST(DsqlConnectionServiceTest, SaveTrimsProfileAndArnKeepsTheRoleAndIgnoresTheNetworksArn) {
  auto dir = connection_test_dir("save");
  auto store = connection_test_store(dir);
  auto request = connection_request(" admin ");
  request.network.trust_mode = proto::DsqlTrustMode::custom_ca_only;
  request.network.custom_ca_sha256 = std::string(64, 'a');  // never imported: not looked up
  request.cluster_arn = " " + std::string(kArn) + "\t";
  auto saved = save_connection(store, request, "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->outcome, proto::DsqlSaveConnectionOutcome::created);
  EXPECT_EQ(saved->connection.profile_name, "dev");
  EXPECT_EQ(saved->connection.cluster_arn, kArn);
  EXPECT_EQ(saved->connection.role, " admin ");
  // The role is compared with its blanks, so " admin " is not the admin role although it would be
  // after trimming.
  EXPECT_FALSE(saved->connection.is_admin);
  EXPECT_TRUE(saved->network_changed);
  auto network = get_cluster_network(store, kArn);
  // Two layers: the outer one says the read worked, the inner one that a row exists.
  ASSERT_TRUE(network && *network);
  EXPECT_EQ((*network)->trust_mode, proto::DsqlTrustMode::custom_ca_only);
  auto elsewhere = get_cluster_network(store, "arn:aws:dsql:us-east-1:123456789012:cluster/other");
  ASSERT_TRUE(elsewhere);
  // The read succeeds but finds no row, so the settings were stored under the connection's ARN and
  // not under the one inside `network`.
  EXPECT_FALSE(*elsewhere);
}

TEST(DsqlConnectionServiceTest, ImportReadsOnlyARegularFile) {
  auto dir = connection_test_dir("import");
  const fs::path bundle = dir / "missing.pem";
  auto missing = import_ca(dir / "data", bundle);
  ASSERT_FALSE(missing);
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message is left open, as it may depend on the system.
  EXPECT_EQ(missing.error().rfind("Couldn't read the CA bundle: ", 0), 0u) << missing.error();
  auto folder = import_ca(dir / "data", dir);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Couldn't read the CA bundle: not a regular file");
}

// A self-signed CA certificate as OpenSSL writes it.
constexpr std::string_view kCaPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBhjCCAS2gAwIBAgIUO0COUTjw1qDzKt2epp0uvLf8rQswCgYIKoZIzj0EAwIw\n"
    "GTEXMBUGA1UEAwwOSW1wb3J0IFRlc3QgQ0EwHhcNMjYxMjI4MDAyODM2WhcNMzYx\n"
    "MjI1MDAyODM2WjAZMRcwFQYDVQQDDA5JbXBvcnQgVGVzdCBDQTBZMBMGByqGSM49\n"
    "AgEGCCqGSM49AwEHA0IABBO5cTBHmesr7Z0wL0zei3Xf78iuGvV4PblrCrayEQJb\n"
    "emWM+Z5gDSOQK08E3r/AfKL171KNyo91jgWjW8YLZ5ajUzBRMB0GA1UdDgQWBBSs\n"
    "4EiRcaFR2i+4VOX4Cg8o0djRKzAfBgNVHSMEGDAWgBSs4EiRcaFR2i+4VOX4Cg8o\n"
    "0djRKzAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0cAMEQCIG5PgU3Ze9gl\n"
    "GtaFSeC6SFZpHQPF/RYJ/VkR/LkJa9i0AiBk7moORRq8aWIncBgMNR1bJUPmXuA1\n"
    "+1NplZOFkz2b3Q==\n"
    "-----END CERTIFICATE-----\n";

// Binary mode keeps line ends as they are, which matters when the bytes are compared with the text
// that was hashed. A file that cannot be opened reads as an empty string.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stored bundle is the certificate alone, named by the digest of what
// is stored: text after it is not kept, and a key's bare body refuses the
// file with nothing written.
TEST(DsqlConnectionServiceTest, ImportStoresTheCertificatesAloneUnderTheirDigest) {
  auto dir = connection_test_dir("import_kept");
  // Taken over the PEM text, final newline included, and not over the decoded certificate.
  const std::string digest = platform::base::sha256_hex(kCaPem);
  // Both files must give the same digest: the extra line in the second is dropped before hashing.
  for (const std::string& file :
       {std::string(kCaPem), std::string(kCaPem) + "Ask the platform team for a new one.\n"}) {
    const fs::path bundle = dir / "bundle.pem";
    std::ofstream(bundle, std::ios::binary) << file;
    auto imported = import_ca(dir / "data", bundle);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->sha256, digest);
    EXPECT_EQ(imported->certificate_count, 1U);
    EXPECT_EQ(read_bytes(dir / "data" / "dsql-ca" / (digest + ".pem")), kCaPem);
  }
  // The second import lands on the name the first one used, so the folder still holds one file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "data" / "dsql-ca"), fs::directory_iterator()), 1);

  // An EC key's structure (version 1, then the key's octets), bare base64.
  const fs::path keyed = dir / "keyed.pem";
  // There are no BEGIN and END lines around the key, so looking for PEM labels alone would not
  // find it.
  std::ofstream(keyed, std::ios::binary) << kCaPem << "MCUCAQEEIBERERERERERERERERERERERERERERERERERERERERER\n";
  auto refused = import_ca(dir / "fresh", keyed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The CA bundle contains a private key. Import a file that holds only the CA certificates; nothing was "
            "stored.");
  // Not even the data folder appears, so the refusal comes before the first write.
  EXPECT_FALSE(fs::exists(dir / "fresh"));
}

}  // namespace
}  // namespace corvabel_lib::service::dsql_service
