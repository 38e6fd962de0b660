/*
 * Saves, reads and deletes DSQL connections and the network settings of their clusters in the
 * local SQLite store, imports CA bundles as files named by their digest, and reloads the app's
 * lists from the store. A save checks its input before it opens a transaction: the ARN is parsed,
 * then the route and trust settings are tried against it. Both kinds of save end in one helper
 * that reads the old settings, writes the new ones and reports whether the settings in force
 * changed. Failures come back as display text. Saving and deleting leave the app's lists alone;
 * refreshing them is a separate call.
 */
#include "corvabel_lib/service/dsql_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <corvabel/app/paths.hpp>
#include <corvabel/dsql/auth.hpp>
#include <corvabel/dsql/transport/route.hpp>
#include <corvabel/dsql/transport/tls.hpp>
#include <platform/base/byte_reader.hpp>
#include <platform/base/file.hpp>
#include <platform/base/hash.hpp>
#include <platform/sqlite/transaction.hpp>

#include "corvabel_lib/app_runtime.hpp"

namespace corvabel_lib::service::dsql_service {
namespace {

namespace conn_proto = corvabel::protocol::dsql;
namespace conn_store = corvabel::local_store;

// White space as the engine trims it: ASCII and the Unicode space characters.
bool connection_white_space_at(std::string_view text, std::size_t at, std::size_t& length) {
  // The cast matters where char is signed: a byte such as 0xC2 would be negative there and pass
  // the test for ASCII below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const std::size_t left = text.size() - at;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    length = 1;
    return (b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20;
  }
  std::uint32_t cp = 0;
  // UTF-8 with two bytes: the lead gives five bits and its follower six, so C2 A0 becomes (0x02 <<
  // 6) | 0x20 = 0xA0, the no-break space. The test on left keeps byte(1) inside a text that ends
  // in the middle of a character.
  if ((b0 & 0xE0) == 0xC0 && left >= 2) {
    length = 2;
    cp = ((b0 & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
  } else if ((b0 & 0xF0) == 0xE0 && left >= 3) {
    length = 3;
    // Three bytes give 4 + 6 + 6 bits: E2 80 83 becomes 0x2000 | 0 | 3 = 0x2003, inside the range
    // 0x2000 to 0x200A tested below.
    cp = ((b0 & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
  } else {
    // Four-byte characters, stray continuation bytes and characters cut off by the end of the text
    // are no white space. The length is not set here, so it may be used only after a true answer.
    return false;
  }
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The result is a view into the caller's text and must not outlive it. Text of white space alone
// gives an empty view.
std::string_view connection_trim(std::string_view text) {
  std::size_t start = 0;
  std::size_t length = 0;
  while (start < text.size() && connection_white_space_at(text, start, length)) start += length;
  std::size_t end = text.size();
  while (end > start) {
    // Going backwards, the start of the last character has to be found first. For "x" followed by
    // C2 A0, end is 3; at steps from 2 over the continuation byte to 1, the two bytes are white
    // space, and end becomes 1.
    std::size_t at = end - 1;
    while (at > start && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    // The character found must end exactly at end. With the bytes 78 20 80, at stops on the space
    // at 1, but 1 + 1 is not 3, so the stray 80 stays and trimming stops.
    if (!connection_white_space_at(text, at, length) || at + length != end) break;
    end = at;
  }
  return text.substr(start, end - start);
}

// An immediate transaction takes SQLite's write lock at its start. The saves read before they
// write, and a deferred transaction could find the store locked by another writer when it moves
// from reading to writing.
constexpr auto kConnectionWriteTransaction = platform::sqlite::Transaction::Behavior::immediate;

// The value existing leaves the switch by break and shares the final return, so a value outside
// the enumerators also gets a defined answer.
conn_proto::DsqlSaveConnectionOutcome outcome_of(conn_store::DsqlSaveOutcome outcome) {
  switch (outcome) {
    case conn_store::DsqlSaveOutcome::created:
      return conn_proto::DsqlSaveConnectionOutcome::created;
    case conn_store::DsqlSaveOutcome::updated:
      return conn_proto::DsqlSaveConnectionOutcome::updated;
    case conn_store::DsqlSaveOutcome::existing:
      break;
  }
  return conn_proto::DsqlSaveConnectionOutcome::existing;
}

// Stores `network` and answers whether the settings in force changed; inside
// the caller's transaction.
conn_store::DsqlResult<bool> replace_network(conn_store::DsqlRepository& repository,
                                             const conn_proto::DsqlClusterNetwork& network) {
  // The old settings must be read before the save, which would otherwise leave nothing to compare
  // with.
  auto before = repository.network_for(network.cluster_arn);
  if (!before) return std::unexpected(std::move(before.error()));
  if (auto saved = repository.save_network(network); !saved) return std::unexpected(std::move(saved.error()));
  return network_changed(network.cluster_arn, *before, network);
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The most a file offered as a CA bundle may hold: a bundle of every public
// root CA is about 200 KB, so anything larger is no CA bundle (and is not
// read whole).
constexpr std::size_t kMaxCaBundleBytes = 1u << 20;
constexpr std::string_view kCaBundleTooLarge = "The CA bundle is larger than 1 MiB.";

// Too large is a result and not an error, so each caller decides what it means: an import refuses
// the file, while the check of a stored bundle counts it as no match.
enum class CaRead : std::uint8_t { ok, too_large };

// The content of `file`, which must be a regular file (a FIFO or a device
// could block or never end) of at most `max_bytes`; the system's text on
// failure.
std::expected<std::pair<CaRead, std::string>, std::string> read_regular_file(const std::filesystem::path& file,
                                                                             std::size_t max_bytes) {
  auto opened = platform::base::open_regular_file(file);
  if (!opened) {
    if (opened.error().kind == platform::base::OpenError::system) return std::unexpected(errno_text(opened.error().os_error));
    return std::unexpected(std::move(opened.error().text));
  }
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(opened->get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal that interrupts the read before it delivers data is no failure; the same read is
      // tried again.
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    // The limit is tested before the append, so content never grows past max_bytes. With 1 MiB,
    // sixteen full reads of 65536 bytes are accepted, and one byte more gives too_large.
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) return std::pair{CaRead::too_large, std::string()};
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return std::pair{CaRead::ok, std::move(content)};
}

}  // namespace

// Resolving the route is a trial: the route itself is dropped and only its error is used. Both
// saves call this before they touch the store.
std::expected<void, std::string> validate_network(const conn_proto::DsqlClusterNetwork& network,
                                                  const corvabel::dsql::ClusterIdentity& identity) {
  if (auto route = corvabel::dsql::transport::resolve_route(identity, std::nullopt, network); !route) {
    return std::unexpected(route.error().display());
  }
  if (network.trust_mode != conn_proto::DsqlTrustMode::system && !network.custom_ca_sha256) {
    return std::unexpected(std::string("Import a CA bundle to use custom CA trust."));
  }
  return {};
}

// Compares the effective settings and not the stored records, so either side may be absent. A
// setting added to the network record must be added to this comparison too, or changing it alone
// is reported as no change.
bool network_changed(std::string_view cluster_arn, const std::optional<conn_proto::DsqlClusterNetwork>& before,
                     const std::optional<conn_proto::DsqlClusterNetwork>& after) {
  const auto a = conn_store::effective_network(cluster_arn, before);
  const auto b = conn_store::effective_network(cluster_arn, after);
  return a.route != b.route || a.endpoint_service_name != b.endpoint_service_name ||
         a.cluster_vpc_endpoint != b.cluster_vpc_endpoint || a.vpc_endpoint_host != b.vpc_endpoint_host ||
         a.token_host != b.token_host || a.tls_level != b.tls_level || a.trust_mode != b.trust_mode ||
         a.custom_ca_sha256 != b.custom_ca_sha256;
}

std::expected<SavedConnection, std::string> save_connection(platform::sqlite::Connection& store,
                                                            const conn_proto::DsqlSaveConnectionRequest& request,
                                                            std::string_view now) {
  const std::string_view profile = connection_trim(request.profile_name);
  if (profile.empty()) return std::unexpected(std::string("Choose an AWS profile for this connection."));
  if (connection_trim(request.role).empty()) {
    return std::unexpected(std::string("Enter a database role, for example admin."));
  }
  auto identity = corvabel::dsql::ClusterIdentity::parse(connection_trim(request.cluster_arn));
  if (!identity) return std::unexpected(identity.error().display());
  // A copy, because the ARN sent with the network is overwritten by the one parsed from the
  // request. The settings are thus always filed under the cluster that the connection names.
  conn_proto::DsqlClusterNetwork network = request.network;
  network.cluster_arn = identity->arn;
  if (auto valid = validate_network(network, *identity); !valid) return std::unexpected(std::move(valid.error()));

  // The profile goes in trimmed and the ARN as parsed. The role was trimmed only to test for blank
  // and is passed on as sent.
  conn_store::DsqlConnectionDraft draft{std::string(profile), identity->arn, request.role, request.id,
                                        request.title_colour};
  // The connection and its network are written in one transaction, so both saves belong to the
  // same unit of work.
  auto saved = platform::sqlite::with_transaction(
      store,
      [&]() -> conn_store::DsqlResult<SavedConnection> {
        conn_store::DsqlRepository repository(store);
        auto stored = repository.save_connection(draft, now);
        if (!stored) return std::unexpected(std::move(stored.error()));
        SavedConnection out{std::move(stored->connection), outcome_of(stored->outcome), stored->identity_changed,
                            false};
        // When the store answers that the connection already exists, the network in the request is
        // not saved, and both change flags are returned as false.
        if (stored->outcome == conn_store::DsqlSaveOutcome::existing) {
          out.identity_changed = false;
          return out;
        }
        auto changed = replace_network(repository, network);
        if (!changed) return std::unexpected(std::move(changed.error()));
        out.network_changed = *changed;
        return out;
      },
      kConnectionWriteTransaction);
  if (!saved) return std::unexpected(saved.error().message());
  return std::move(*saved);
}

std::expected<bool, std::string> delete_connection(platform::sqlite::Connection& store, std::string_view id) {
  conn_store::DsqlRepository repository(store);
  auto deleted = repository.delete_connection(id);
  if (!deleted) return std::unexpected(deleted.error().message());
  return *deleted;
}

// Success with an empty optional is a different answer from an error; callers have to test both
// levels.
std::expected<std::optional<conn_proto::DsqlClusterNetwork>, std::string> get_cluster_network(
    platform::sqlite::Connection& store, std::string_view cluster_arn) {
  conn_store::DsqlRepository repository(store);
  auto network = repository.network_for(cluster_arn);
  if (!network) return std::unexpected(network.error().message());
  return std::move(*network);
}

// Changes only the network of a cluster, without touching a connection. The answer is whether the
// settings in force changed, so saving equal settings succeeds with false.
std::expected<bool, std::string> save_cluster_network(platform::sqlite::Connection& store,
                                                      const conn_proto::DsqlClusterNetwork& network) {
  auto identity = corvabel::dsql::ClusterIdentity::parse(network.cluster_arn);
  if (!identity) return std::unexpected(identity.error().display());
  if (auto valid = validate_network(network, *identity); !valid) return std::unexpected(std::move(valid.error()));
  auto changed = platform::sqlite::with_transaction(
      store,
      [&]() -> conn_store::DsqlResult<bool> {
        conn_store::DsqlRepository repository(store);
        return replace_network(repository, network);
      },
      kConnectionWriteTransaction);
  if (!changed) return std::unexpected(changed.error().message());
  return *changed;
}

std::expected<conn_proto::DsqlCaImport, std::string> import_ca(const std::filesystem::path& data_dir,
                                                               const std::filesystem::path& file) {
  auto read = read_regular_file(file, kMaxCaBundleBytes);
  if (!read) return std::unexpected("Couldn't read the CA bundle: " + read.error());
  if (read->first == CaRead::too_large) return std::unexpected(std::string(kCaBundleTooLarge));
  auto contents = corvabel::dsql::transport::read_ca_import(read->second);
  if (!contents) return std::unexpected(contents.error().display());
  // What is stored, and named by its digest, is the certificates alone as
  // OpenSSL writes them again; nothing of the file's own text is kept.
  const std::string& bundle = contents->bundle;
  // The digest covers the rewritten certificates and not the file offered, so two files that yield
  // the same bundle end up as one stored file.
  std::string digest = platform::base::sha256_hex(bundle);
  auto target = corvabel::app::paths::dsql_ca_path(data_dir, digest);
  if (!target) return std::unexpected(std::string("Invalid CA bundle reference."));

  // The folder and the bundles are the owner's only, also where an earlier
  // version left them readable by others.
  if (auto created = platform::base::create_private_directories(target->parent_path()); !created) {
    return std::unexpected("Couldn't create the CA folder: " + created.error().message);
  }
  if (::chmod(target->parent_path().c_str(), 0700) != 0) {
    return std::unexpected("Couldn't create the CA folder: " + errno_text(errno));
  }
  // A file of that name holds the bundle only when its bytes still hash to
  // the name; anything else (a write cut short by an older version, a file
  // changed since) is replaced.
  bool stored = false;
  // A stored file that is absent, unreadable or over the limit leaves stored false and is written
  // anew; none of these fails the import.
  if (auto existing = read_regular_file(*target, kMaxCaBundleBytes); existing && existing->first == CaRead::ok) {
    stored = platform::base::sha256_hex(existing->second) == digest;
  }
  if (stored) {
    (void)::chmod(target->c_str(), 0600);
  } else if (auto written = platform::base::write_file_atomic(*target, bundle, 0600); !written) {
    return std::unexpected("Couldn't store the CA bundle: " + written.error().message);
  }
  // The digest is moved out only here, since the path and the check of the stored file needed it
  // before.
  return conn_proto::DsqlCaImport{std::move(digest), static_cast<std::uint32_t>(contents->certificate_count), {}};
}

// Both lists must load; an error in either one fails the whole call, so no caller gets clusters
// without their connections.
std::expected<DsqlAppState, std::string> load_app_state_from_db(const host::AppHandle& app) {
  return with_db(
      app, [](corvabel::local_store::DsqlRepository& repository) -> corvabel::local_store::DsqlResult<DsqlAppState> {
        auto clusters = repository.list_clusters();
        if (!clusters) return std::unexpected(std::move(clusters.error()));
        auto connections = repository.list_connections();
        if (!connections) return std::unexpected(std::move(connections.error()));
        return DsqlAppState{std::move(*clusters), std::move(*connections)};
      });
}

// The app handle is taken by value, so the coroutine keeps its own copy while suspended. When
// loading fails, the function returns before the replacement, and the lists in the app stay as
// they were.
platform::async::Task<std::expected<void, std::string>> refresh_app_state(host::AppHandle app) {
  auto loaded = load_app_state_from_db(app);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto replacing = app_runtime::replace_dsql_lists(app, std::move(loaded->clusters), std::move(loaded->connections));
  co_return co_await std::move(replacing);
}

}  // namespace corvabel_lib::service::dsql_service
