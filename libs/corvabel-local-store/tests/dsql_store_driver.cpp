// dsql-store DATA_DIR OPERATION [ARGS_JSON]
//
// Opens the store under DATA_DIR as start-up does (creating and migrating it),
// runs the DSQL repository operation of that name with ARGS_JSON, a JSON array
// of its arguments in order, and prints the result as compact JSON (none and
// nothing as null). A store failure prints its message to stderr and exits 1;
// a bad command line exits 2.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "corvabel/local_store/dsql_repository.hpp"
#include "corvabel/local_store/store.hpp"
#include "platform/json/parser.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace corvabel::local_store {

namespace json = platform::json;

// Sits in the namespace of DsqlDiscoveryScope so that a call can find it by the type of its
// argument. An object without "account" is accepted; one without "profile" or "region" is refused.
json::ReadResult from_json(const json::Value& v, DsqlDiscoveryScope& out) {
  return json::Record("DsqlDiscoveryScope")
      .required("profile", out.profile)
      .required("region", out.region)
      .optional("account", out.account)
      .read(v);
}

// The keys are camelCase while the members are snake_case, so renaming a member leaves the command
// line unchanged but renaming a key does not. A draft may come without "id" or "titleColour".
json::ReadResult from_json(const json::Value& v, DsqlConnectionDraft& out) {
  return json::Record("DsqlConnectionDraft")
      .optional("id", out.id)
      .required("profileName", out.profile_name)
      .required("clusterArn", out.cluster_arn)
      .required("role", out.role)
      .defaulted("titleColour", out.title_colour)
      .read(v);
}

// The numeric value of the outcome is the index into the table of names, so the table must list
// its names in the order of the enumerators and grow with them.
void to_json(json::Writer& w, const SavedConnection& saved) {
  w.begin_object()
      .member("outcome", kDsqlSaveOutcomeNames[static_cast<std::size_t>(saved.outcome)])
      .member("connection", saved.connection)
      .member("identityChanged", saved.identity_changed)
      .end_object();
}

}  // namespace corvabel::local_store

namespace {

namespace json = platform::json;
namespace ls = corvabel::local_store;
namespace payload = corvabel::protocol::dsql;

// Thrown for a bad command line and turned into exit status 2 by main. Store failures do not use
// it: they come back as result values and lead to exit status 1.
struct UsageError {
  std::string message;
};

// Argument `index` of the call, read as T.
class Args {
 public:
  explicit Args(const json::Array& values) : values_(values) {}

  // Checks just the index it is asked for, so elements beyond those an operation reads are
  // ignored.
  template <class T>
  T at(std::size_t index) const {
    // Indexes start at 0 but messages count from 1: at(0) on an empty array reports "missing
    // argument 1".
    if (index >= values_.size()) throw UsageError{"missing argument " + std::to_string(index + 1)};
    auto read = json::read<T>(values_[index]);
    if (!read) throw UsageError{"argument " + std::to_string(index + 1) + ": " + read.error().message};
    return std::move(*read);
  }

 private:
  // A reference, not a copy: the array must outlive this object, as the one in main does.
  const json::Array& values_;
};

template <class T>
std::string print_result(const ls::DsqlResult<T>& result) {
  if (!result) return {};
  // A void result has no value to pass to to_json_text. The branch not taken is discarded at
  // compile time, so that call is never instantiated for void.
  if constexpr (std::is_void_v<T>) {
    return "null";
  } else {
    return json::to_json_text(*result);
  }
}

using Operation = std::function<std::pair<std::string, std::optional<std::string>>(ls::DsqlRepository&, const Args&)>;

// Puts results of different types into one shape: the printed text, and a failure message that is
// set only when the operation failed. Callers must test the second member first, since the text is
// empty on failure.
template <class T>
std::pair<std::string, std::optional<std::string>> outcome(const ls::DsqlResult<T>& result) {
  if (!result) return {{}, result.error().message()};
  return {print_result(result), std::nullopt};
}

// Each entry converts its own arguments, so operations with different signatures share one
// function type. The transparent comparator std::less<> lets main look up a string_view without
// building a string.
std::map<std::string, Operation, std::less<>> operations() {
  using R = ls::DsqlRepository;
  using S = std::string;
  // Where one call reads several arguments, C++ leaves their order of evaluation open, so with two
  // bad arguments either may be the one reported.
  return {
      {"has_table", [](R& r, const Args& a) { return outcome(r.has_table(a.at<S>(0))); }},
      {"list_clusters", [](R& r, const Args&) { return outcome(r.list_clusters()); }},
      {"cluster_by_arn", [](R& r, const Args& a) { return outcome(r.cluster_by_arn(a.at<S>(0), a.at<S>(1))); }},
      {"add_manual_cluster",
       [](R& r, const Args& a) { return outcome(r.add_manual_cluster(a.at<payload::DsqlCluster>(0))); }},
      {"refresh_cluster",
       [](R& r, const Args& a) { return outcome(r.refresh_cluster(a.at<payload::DsqlCluster>(0))); }},
      {"upsert_discovered_clusters",
       [](R& r, const Args& a) {
         // Read in its own statement, so a bad cluster list is reported as argument 3 before the
         // other arguments are looked at.
         const auto clusters = a.at<std::vector<payload::DsqlCluster>>(2);
         return outcome(
             r.upsert_discovered_clusters(a.at<ls::DsqlDiscoveryScope>(0), a.at<bool>(1), clusters, a.at<S>(3)));
       }},
      {"network_for", [](R& r, const Args& a) { return outcome(r.network_for(a.at<S>(0))); }},
      {"save_network",
       [](R& r, const Args& a) { return outcome(r.save_network(a.at<payload::DsqlClusterNetwork>(0))); }},
      {"vpc_endpoint_hosts_for_service",
       [](R& r, const Args& a) { return outcome(r.vpc_endpoint_hosts_for_service(a.at<S>(0))); }},
      {"connection", [](R& r, const Args& a) { return outcome(r.connection(a.at<S>(0))); }},
      {"save_connection",
       [](R& r, const Args& a) { return outcome(r.save_connection(a.at<ls::DsqlConnectionDraft>(0), a.at<S>(1))); }},
      {"list_connections", [](R& r, const Args&) { return outcome(r.list_connections()); }},
      {"touch_connection", [](R& r, const Args& a) { return outcome(r.touch_connection(a.at<S>(0), a.at<S>(1))); }},
      {"delete_connection", [](R& r, const Args& a) { return outcome(r.delete_connection(a.at<S>(0))); }},
      {"replace_catalog",
       [](R& r, const Args& a) {
         // The domain list may be an empty optional, but its place in the array must still be
         // filled: at() throws for a missing index whatever the type.
         return outcome(r.replace_catalog(a.at<payload::DsqlCatalog>(0),
                                          a.at<std::optional<std::vector<ls::DsqlStoredDomain>>>(1)));
       }},
      {"cached_catalog", [](R& r, const Args& a) { return outcome(r.cached_catalog(a.at<S>(0))); }},
      {"cached_domains", [](R& r, const Args& a) { return outcome(r.cached_domains(a.at<S>(0))); }},
      {"forget_catalog", [](R& r, const Args& a) { return outcome(r.forget_catalog(a.at<S>(0))); }},
      {"store_description",
       [](R& r, const Args& a) {
         return outcome(r.store_description(a.at<S>(0), a.at<payload::DsqlStoredTableDescription>(1)));
       }},
      {"stored_description",
       [](R& r, const Args& a) { return outcome(r.stored_description(a.at<S>(0), a.at<S>(1), a.at<S>(2))); }},
  };
}

// The store's set-up prints its console lines on stdout; this program's
// stdout carries only the result, so they go to stderr.
std::expected<platform::sqlite::Connection, ls::DbError> open_store(const std::filesystem::path& data_dir) {
  // Text already buffered for stdout has to leave before the descriptor is switched, or it would
  // come out on stderr.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  // The result is held until stdout is restored, so the descriptor is put back whether set-up
  // succeeded or returned an error.
  auto connection = ls::setup_db_at(data_dir / ls::kStoreFileName);
  // Pushes the set-up lines out while the descriptor still points at stderr. Left in the buffer,
  // they would appear on the real stdout ahead of the result.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return connection;
}

}  // namespace

int main(int argc, char** argv) {
  // argc counts the program name, so 3 means no ARGS_JSON and 4 means it was given.
  if (argc < 3 || argc > 4) {
    std::fputs("usage: dsql-store DATA_DIR OPERATION [ARGS_JSON]\n", stderr);
    return 2;
  }
  const std::string_view name = argv[2];
  try {
    // Stays empty when ARGS_JSON is left out, which suits list_clusters; an operation that needs
    // arguments then reports argument 1 as missing. It is declared out here because Args refers to
    // it later.
    json::Array args;
    if (argc == 4) {
      auto parsed = json::parse(argv[3]);
      if (!parsed || !parsed->is_array()) throw UsageError{"ARGS_JSON must be a JSON array"};
      args = parsed->as_array();
    }
    // Needs no store, so it is answered before open_store and DATA_DIR is not touched.
    if (name == "dsql_cluster_id") {
      const Args a(args);
      std::printf("%s\n", json::to_json_text(ls::dsql_cluster_id(a.at<std::string>(0), a.at<std::string>(1),
                                                                 a.at<std::string>(2), a.at<std::string>(3)))
                              .c_str());
      return 0;
    }
    const auto table = operations();
    // Looked up before the store is opened, so a mistyped operation does not create or migrate
    // anything.
    const auto operation = table.find(name);
    if (operation == table.end()) throw UsageError{"unknown operation " + std::string(name)};
    auto connection = open_store(argv[1]);
    if (!connection) {
      std::fprintf(stderr, "%s\n", connection.error().message().c_str());
      return 1;
    }
    ls::DsqlRepository repository(*connection);
    // Arguments are converted inside this call, after the store is open. One of the wrong type
    // therefore exits 2 although the store has already been created or migrated.
    const auto [printed, failure] = operation->second(repository, Args(args));
    if (failure) {
      std::fprintf(stderr, "%s\n", failure->c_str());
      return 1;
    }
    std::printf("%s\n", printed.c_str());
    return 0;
  } catch (const UsageError& error) {
    std::fprintf(stderr, "dsql-store: %s\n", error.message.c_str());
    return 2;
  }
}
