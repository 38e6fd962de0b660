#pragma once

// The application state held for the front end (profiles, cached tables,
// Athena metadata, DSQL clusters and connections, legacy request collections,
// global environments, table exports) and its conversions to and from the
// payload the front end receives. Memory only; it ends with the process.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <corvabel/protocol/app_state.hpp>

namespace corvabel_lib::store::app_state {

namespace payload = corvabel::protocol::app;
template <class T>
using StringMap = payload::StringMap<T>;

struct AWSProfile {
  std::string name;
  std::optional<std::string> endpoint_url;
  std::optional<std::string> profile_type;
  friend bool operator==(const AWSProfile&, const AWSProfile&) = default;
};

struct DynamoTable {
  std::string name;
  std::string arn;
  std::string region;
  std::string profile;
  friend bool operator==(const DynamoTable&, const DynamoTable&) = default;
};

// One listing of a profile's tables in a region, held as the state needs it:
// the table names in ARN order, each once, and what every table of it shares
// (each table's ARN is `arn_prefix` followed by its name).
struct TableListing {
  std::string region;
  std::string profile;
  std::string arn_prefix;
  std::vector<std::string> names;
};

// The state's tables by table ARN, in ARN order, each held in less than its
// record: a table as a listing gives it (its record's ARN is its key, its
// name the key's end) is its name and the places of its ARN's prefix, its
// region and its profile in lists all tables share; any other record is kept
// whole beside.
class TableList {
 public:
  // A table's record, read where it is held.
  struct View {
    std::string_view name;
    std::string_view arn;
    std::string_view region;
    std::string_view profile;
  };

  // Sets the table under `key`, replacing the one there.
  void set(std::string_view key, std::string_view name, std::string_view arn, std::string_view region,
           std::string_view profile);
  // Sets every table of the listing under its ARN, in one pass: the known
  // ones where they are held, the new ones merged in after.
  void set_listing(const TableListing& listing);
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  // Calls f(key, View) for every table, in key order. The key and the View
  // hold only until f returns.
  template <class F>
  void for_each(F&& f) const {
    std::string key;
    for (const Entry& entry : entries_) {
      key_into(entry, key);
      f(std::as_const(key), view(entry, key));
    }
  }
  // Equal when both hold the same records under the same keys.
  friend bool operator==(const TableList& a, const TableList& b);

 private:
  // A region place of kWhole: the record is in whole_ under the key.
  static constexpr std::uint16_t kWhole = UINT16_MAX;
  struct Entry {
    std::string text;  // the table's name; the whole key when its record is held whole
    std::uint16_t prefix = 0;
    std::uint16_t region = 0;
    std::uint16_t profile = 0;
  };
  void assign(Entry& entry, std::string_view key, std::string_view name, std::string_view arn, std::string_view region,
              std::string_view profile);
  // The entry's key against `key`, as std::string_view::compare.
  [[nodiscard]] int compare(const Entry& entry, std::string_view key) const;
  void key_into(const Entry& entry, std::string& out) const;
  // `key` is the entry's.
  [[nodiscard]] View view(const Entry& entry, std::string_view key) const;

  std::vector<Entry> entries_;  // by key
  std::map<std::string, DynamoTable, std::less<>> whole_;
  std::vector<std::string> prefixes_;
  std::vector<std::string> regions_;
  std::vector<std::string> profiles_;
};

struct EnvVarState {
  std::string name;
  std::string value;
  bool enabled = false;
  bool is_secret = false;
  std::optional<std::string> unreadable = std::nullopt;  // why a secret value could not be read
  friend bool operator==(const EnvVarState&, const EnvVarState&) = default;
};

struct Environment {
  std::string name;
  std::vector<EnvVarState> variables;
  friend bool operator==(const Environment&, const Environment&) = default;
};

struct DynamoRequestCollection {
  std::string folder_name;
  std::string folder_path;
  // The older request records in their IPC form: the state only carries them.
  std::vector<payload::DynamoRequest> requests;
  StringMap<Environment> collection_environments;
  friend bool operator==(const DynamoRequestCollection&, const DynamoRequestCollection&) = default;
};

struct AppState {
  std::vector<AWSProfile> profiles;
  TableList tables;                      // by table ARN
  payload::SharedAthenaMetadata athena;  // shared with the payloads, never copied
  std::vector<payload::DsqlCluster> dsql_clusters;
  std::vector<payload::DsqlConnection> dsql_connections;
  std::vector<DynamoRequestCollection> request_collections;
  StringMap<Environment> environments;  // global, by name
  std::vector<payload::ExportJobSummary> table_exports;
  friend bool operator==(const AppState&, const AppState&) = default;
};

// Field for field; map keys stay exactly as given, never recomputed from a record.
[[nodiscard]] payload::AppStatePayload to_payload(const AppState& state);
[[nodiscard]] AppState from_payload(const payload::AppStatePayload& payload);
// The payload of everything but the tables (its "databases" is empty).
[[nodiscard]] payload::AppStatePayload to_payload_without_tables(const AppState& state);
// The text of AppStateWithoutAthenaMetadata{to_payload(state)}, written from
// the state itself: its tables and DSQL lists are never copied into a
// payload (the lists are moved out for the write and back, so the state is
// the same when it returns).
[[nodiscard]] std::string to_event_json(AppState& state);

[[nodiscard]] payload::AppEnvironment to_payload(const Environment& environment);
[[nodiscard]] std::vector<payload::AppDynamoRequestCollection> to_payload(
    const std::vector<DynamoRequestCollection>& collections);
[[nodiscard]] Environment from_payload(payload::AppEnvironment environment);

}  // namespace corvabel_lib::store::app_state
