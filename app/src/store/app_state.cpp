/*
 * Keeps the list of tables in a compact form and converts the application state to and from its
 * payload and its event text. TableList holds its entries sorted by full key; an entry whose key
 * is its ARN and ends with its name stores just the name and indexes into pools of shared
 * prefixes, regions and profiles, while other entries keep a full record in whole_. assign chooses
 * between the two forms, and compare, key_into and view hide the choice from the rest. The payload
 * conversions go through these, so a table comes back with the same key and fields whichever form
 * held it.
 */
#include "corvabel_lib/store/app_state.hpp"

#include <algorithm>
#include <utility>

#include <platform/json/writer.hpp>

namespace corvabel_lib::store::app_state {
namespace {

// Both maps order their keys alike, so each entry goes at the end: the end
// is the hint, and no key is compared along the tree.
template <class To, class From, class Convert>
StringMap<To> convert_map(From&& from, Convert convert) {
  StringMap<To> out;
  // Both callers pass a const map, so std::move yields a const rvalue here and the converters read
  // the value without emptying the source.
  for (auto& [key, value] : from) out.emplace_hint(out.end(), key, convert(std::move(value)));
  return out;
}

// The place of `text` in `pool`, added when new; none once the pool is full.
std::optional<std::uint16_t> place_in(std::vector<std::string>& pool, std::string_view text, std::uint16_t limit) {
  for (std::size_t i = 0; i < pool.size(); ++i) {
    if (pool[i] == text) return static_cast<std::uint16_t>(i);
  }
  // Checked after the search, so a full pool still resolves texts it already holds. With a limit
  // of 3, the indexes given out are 0 to 2; callers pass kWhole as the limit, so no index can
  // equal that mark.
  if (pool.size() >= limit) return std::nullopt;
  pool.emplace_back(text);
  return static_cast<std::uint16_t>(pool.size() - 1);
}

}  // namespace

// Fills `entry` in the compact form if it can, else in the whole form. For key and ARN
// "x:table/Orders" with name "Orders", the prefix "x:table/" goes to the pool and the entry's text
// is "Orders". An ARN unlike the key, a key not ending with the name, or a full pool leads to the
// whole form.
void TableList::assign(Entry& entry, std::string_view key, std::string_view name, std::string_view arn,
                       std::string_view region, std::string_view profile) {
  std::optional<std::uint16_t> prefix_at, region_at, profile_at;
  if (arn == key && key.ends_with(name) &&
      (prefix_at = place_in(prefixes_, key.substr(0, key.size() - name.size()), kWhole)) &&
      (region_at = place_in(regions_, region, kWhole)) && (profile_at = place_in(profiles_, profile, kWhole))) {
    // An entry turning from whole to compact must drop its old record, or whole_ would keep one
    // that no entry refers to.
    if (entry.region == kWhole) {
      if (auto held = whole_.find(key); held != whole_.end()) whole_.erase(held);
    }
    entry.text.assign(name);
    entry.prefix = *prefix_at;
    entry.region = *region_at;
    entry.profile = *profile_at;
    return;
  }
  whole_.insert_or_assign(std::string(key),
                          DynamoTable{std::string(name), std::string(arn), std::string(region), std::string(profile)});
  // In the whole form the text is the full key, which is how view finds the record in whole_. The
  // prefix and profile indexes are not read while region is kWhole.
  entry.text.assign(key);
  entry.region = kWhole;
}

// Orders the entry's full key against `key` without building it. With prefix "t/" and text "b"
// against "t/c", the prefixes match and "b" against "c" gives a negative result.
int TableList::compare(const Entry& entry, std::string_view key) const {
  if (entry.region == kWhole) return std::string_view(entry.text).compare(key);
  const std::string_view prefix = prefixes_[entry.prefix];
  // A key shorter than the prefix orders as against the prefix alone (never equal).
  if (key.size() < prefix.size()) return prefix.compare(key);
  // The key is cut to the prefix's length: compared uncut, a longer key would already count as
  // different and the entry's own text would never be reached.
  if (const int at_prefix = prefix.compare(key.substr(0, prefix.size())); at_prefix != 0) return at_prefix;
  return std::string_view(entry.text).compare(key.substr(prefix.size()));
}

void TableList::key_into(const Entry& entry, std::string& out) const {
  if (entry.region == kWhole) {
    out.assign(entry.text);
  } else {
    out.assign(prefixes_[entry.prefix]).append(entry.text);
  }
}

void TableList::set(std::string_view key, std::string_view name, std::string_view arn, std::string_view region,
                    std::string_view profile) {
  // The binary search relies on entries_ being sorted by full key. Replacing an entry keeps its
  // key and so its place, and a new one goes in exactly where the search stopped.
  auto at = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [this](const Entry& entry, std::string_view k) { return compare(entry, k) < 0; });
  if (at != entries_.end() && compare(*at, key) == 0) {
    assign(*at, key, name, arn, region, profile);
    return;
  }
  Entry entry;
  assign(entry, key, name, arn, region, profile);
  entries_.insert(at, std::move(entry));
}

void TableList::set_listing(const TableListing& listing) {
  // The new entries: every one of a first listing, so room for them all is
  // taken once rather than by doubling (pages never written cost nothing).
  std::vector<Entry> added;
  added.reserve(listing.names.size());
  std::string arn;
  auto from = entries_.begin();
  for (const std::string& name : listing.names) {
    arn.assign(listing.arn_prefix).append(name);
    // The search resumes from the last position, so the names must come in ascending byte order
    // and without repeats: an earlier name would be missed, and a new name given twice would be
    // added twice. New entries wait in `added`, which keeps `from` valid, since entries_ is not
    // resized during this loop.
    from = std::lower_bound(from, entries_.end(), arn,
                            [this](const Entry& entry, std::string_view k) { return compare(entry, k) < 0; });
    if (from != entries_.end() && compare(*from, arn) == 0) {
      assign(*from, arn, name, arn, listing.region, listing.profile);
    } else {
      Entry entry;
      assign(entry, arn, name, arn, listing.region, listing.profile);
      added.push_back(std::move(entry));
    }
  }
  if (added.empty()) return;
  if (entries_.empty()) {
    entries_ = std::move(added);
    return;
  }
  // Both runs are in key order: merged from the back, each entry moves once.
  std::size_t kept = entries_.size();
  std::size_t adding = added.size();
  entries_.resize(kept + adding);
  std::string kept_key, added_key;
  // `to` starts each round at kept + adding, so the slot written lies past the kept entries not
  // yet moved. With a, d kept and b added, d goes to slot 2 and b to slot 1; the loop then ends,
  // as a is already in place.
  for (std::size_t to = entries_.size(); adding > 0;) {
    --to;
    if (kept > 0) key_into(entries_[kept - 1], kept_key);
    key_into(added[adding - 1], added_key);
    if (kept > 0 && kept_key > added_key) {
      entries_[to] = std::move(entries_[--kept]);
    } else {
      entries_[to] = std::move(added[--adding]);
    }
  }
}

// `key` must be the entry's full key, because a compact entry returns it as the ARN. The views
// borrow from `key`, the entry and the list, so they hold only while none of these changes.
TableList::View TableList::view(const Entry& entry, std::string_view key) const {
  if (entry.region == kWhole) {
    // Dereferenced unchecked: assign writes the record in whole_ whenever it marks an entry
    // kWhole.
    const DynamoTable& table = whole_.find(entry.text)->second;
    return {table.name, table.arn, table.region, table.profile};
  }
  return {entry.text, key, regions_[entry.region], profiles_[entry.profile]};
}

// Compares the texts, not the stored indexes: pools fill in order of arrival, so equal lists may
// number the same region differently, or hold the same table in different forms.
bool operator==(const TableList& a, const TableList& b) {
  if (a.entries_.size() != b.entries_.size()) return false;
  std::string a_key, b_key;
  for (std::size_t i = 0; i < a.entries_.size(); ++i) {
    a.key_into(a.entries_[i], a_key);
    b.key_into(b.entries_[i], b_key);
    if (a_key != b_key) return false;
    const TableList::View x = a.view(a.entries_[i], a_key), y = b.view(b.entries_[i], b_key);
    if (x.name != y.name || x.arn != y.arn || x.region != y.region || x.profile != y.profile) return false;
  }
  return true;
}

payload::AppEnvironment to_payload(const Environment& environment) {
  payload::AppEnvironment out{environment.name, {}};
  out.variables.reserve(environment.variables.size());
  for (const EnvVarState& v : environment.variables) {
    out.variables.push_back({v.name, v.value, v.enabled, v.is_secret, v.unreadable});
  }
  return out;
}

Environment from_payload(payload::AppEnvironment environment) {
  Environment out{std::move(environment.name), {}};
  out.variables.reserve(environment.variables.size());
  for (payload::AppEnvVarState& v : environment.variables) {
    out.variables.push_back({std::move(v.name), std::move(v.value), v.enabled, v.is_secret, std::move(v.unreadable)});
  }
  return out;
}

std::vector<payload::AppDynamoRequestCollection> to_payload(const std::vector<DynamoRequestCollection>& collections) {
  std::vector<payload::AppDynamoRequestCollection> out;
  out.reserve(collections.size());
  for (const DynamoRequestCollection& c : collections) {
    payload::AppDynamoRequestCollection pc{c.folder_name, c.folder_path, c.requests, {}};
    for (const auto& [name, env] : c.collection_environments) pc.collection_environments.emplace(name, to_payload(env));
    out.push_back(std::move(pc));
  }
  return out;
}

payload::AppStatePayload to_payload(const AppState& state) {
  payload::AppStatePayload out = to_payload_without_tables(state);
  // The end is only a hint: a key that belongs elsewhere is still placed correctly, just more
  // slowly.
  state.tables.for_each([&](const std::string& key, const TableList::View& t) {
    out.databases.emplace_hint(out.databases.end(), key,
                               payload::AppDynamoTable{std::string(t.name), std::string(t.arn), std::string(t.region),
                                                       std::string(t.profile)});
  });
  return out;
}

namespace {

// The payload of everything but the tables and the DSQL lists.
payload::AppStatePayload payload_without_tables_or_dsql(const AppState& state) {
  payload::AppStatePayload out;
  out.profiles.reserve(state.profiles.size());
  for (const AWSProfile& p : state.profiles) out.profiles.push_back({p.name, p.endpoint_url, p.profile_type});
  out.athena = state.athena;
  out.request_collections = to_payload(state.request_collections);
  for (const auto& [name, env] : state.environments) {
    out.environments.emplace_hint(out.environments.end(), name, to_payload(env));
  }
  out.table_exports = state.table_exports;
  return out;
}

}  // namespace

// The state is const here, so the DSQL lists are copied; to_event_json lends them instead, which
// is why it takes a mutable state.
payload::AppStatePayload to_payload_without_tables(const AppState& state) {
  payload::AppStatePayload out = payload_without_tables_or_dsql(state);
  out.dsql_clusters = state.dsql_clusters;
  out.dsql_connections = state.dsql_connections;
  return out;
}

// While this runs, the state's DSQL lists are moved out, so nothing else may read or change the
// state until it returns.
std::string to_event_json(AppState& state) {
  // Reserved up front: grown by doubling, a text of many thousands of tables
  // or connections would hold up to twice its size while it is written, and
  // copy itself at every doubling.
  std::size_t size = 4096;
  state.tables.for_each([&](const std::string& key, const TableList::View& t) {
    // An estimate: lengths of 50 for key and ARN, 6 for name, 9 for region and 7 for profile add
    // 122 + 64 = 186. Too low a total costs a regrowth, not a wrong text.
    size += key.size() + t.name.size() + t.arn.size() + t.region.size() + t.profile.size() + 64;
  });
  for (const payload::DsqlConnection& c : state.dsql_connections) {
    size += c.id.size() + c.profile_name.size() + c.cluster_arn.size() + c.role.size() + 128 +
            (c.last_used_at ? c.last_used_at->size() : 0);
  }
  // The DSQL lists are written where they are: lent to the payload for the
  // write and handed back (also when the write throws), never copied (a
  // store of thousands of saved connections is written at every save).
  payload::AppStatePayload rest = payload_without_tables_or_dsql(state);
  rest.dsql_clusters = std::move(state.dsql_clusters);
  rest.dsql_connections = std::move(state.dsql_connections);
  // Declared after `rest`, so it is destroyed first and the lists go back while `rest` still
  // exists.
  struct GiveBack {
    AppState& state;
    payload::AppStatePayload& rest;
    ~GiveBack() {
      state.dsql_clusters = std::move(rest.dsql_clusters);
      state.dsql_connections = std::move(rest.dsql_connections);
    }
  } give_back{state, rest};
  std::string text;
  text.reserve(size);
  platform::json::Writer writer(text);
  // `rest` carries no tables; the callback writes them straight from the list, without building a
  // payload map of copied strings.
  payload::write_without_athena_metadata(writer, rest, [&](platform::json::Writer& w) {
    w.begin_object();
    state.tables.for_each([&](const std::string& key, const TableList::View& t) {
      payload::write_dynamo_table(w.key(key), t.name, t.arn, t.region, t.profile);
    });
    w.end_object();
  });
  return text;
}

// Copied straight from the payload (which the caller still emits), never
// through a whole copy of it first.
AppState from_payload(const payload::AppStatePayload& p) {
  AppState out;
  out.profiles.reserve(p.profiles.size());
  for (const payload::AppAwsProfile& profile : p.profiles) {
    out.profiles.push_back({profile.name, profile.endpoint_url, profile.profile_type});
  }
  // set takes any pair of key and ARN, falling back to the whole form where they differ. Keys
  // arriving in the list's own order are each inserted at the end and shift nothing.
  for (const auto& [key, t] : p.databases) out.tables.set(key, t.name, t.arn, t.region, t.profile);
  out.athena = p.athena;
  out.dsql_clusters = p.dsql_clusters;
  out.dsql_connections = p.dsql_connections;
  out.request_collections.reserve(p.request_collections.size());
  for (const payload::AppDynamoRequestCollection& c : p.request_collections) {
    DynamoRequestCollection dc{c.folder_name, c.folder_path, c.requests, {}};
    dc.collection_environments = convert_map<Environment>(
        c.collection_environments, [](const payload::AppEnvironment& e) { return from_payload(e); });
    out.request_collections.push_back(std::move(dc));
  }
  out.environments =
      convert_map<Environment>(p.environments, [](const payload::AppEnvironment& e) { return from_payload(e); });
  out.table_exports = p.table_exports;
  return out;
}

}  // namespace corvabel_lib::store::app_state
