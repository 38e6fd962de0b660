/*
 * Builds and caches DynamoDB clients, lists the tables of a profile and region, keeps that list
 * and the table schemas in the local SQLite store, and reads Scan pages. A discovery goes from the
 * profile's endpoint through the account lookup and ListTables to a sorted TableListing, which a
 * background task stores while the caller already uses it. The AWS requests sent here run under a
 * ledger record that is opened first and finished or failed afterwards. The client cache and the
 * store are reached through the app handle, each behind its own lock, and neither lock is held
 * across a co_await. The page helpers near the end serve both Scan and Query.
 */
#include "corvabel_lib/service/dynamo_table_service.hpp"
#include "corvabel_lib/store/db_access.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <utility>

#include <corvabel/aws_auth/local_endpoint.hpp>
#include <corvabel/aws_auth/shared_config.hpp>
#include <corvabel/aws_tracing/redaction.hpp>
#include <corvabel/aws_tracing/sdk_failure.hpp>
#include <corvabel/dynamodb/pagination_cursor.hpp>
#include <corvabel/dynamodb/query.hpp>
#include <corvabel/dynamodb/request_summary.hpp>
#include <corvabel/dynamodb/table_arn.hpp>
#include <corvabel/dynamodb/table_description.hpp>
#include <corvabel/dynamodb/table_ops.hpp>
#include <corvabel/dynamodb/table_page.hpp>
#include <corvabel/dynamodb/table_payloads.hpp>
#include <corvabel/local_store/aws_profile_repository.hpp>
#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/dynamo_table_repository.hpp>
#include <corvabel/local_store/table_schema_repository.hpp>
#include <platform/async/notify.hpp>
#include <platform/async/run_blocking.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>
#include <platform/aws/sts/sts_client.hpp>
#include <platform/base/log.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>
#include <platform/sqlite/transaction.hpp>

#include "corvabel_lib/service/aws_profile_service.hpp"
#include "corvabel_lib/service/logging.hpp"
#include "corvabel_lib/service/table_filter_path_service.hpp"
#include "service/dynamo_table_pages.hpp"

namespace corvabel_lib::service::dynamo_table_service {

namespace {
namespace table_service_detail {

namespace ddb = platform::aws::dynamodb;
namespace local_store = corvabel::local_store;
namespace ledger = aws_call_ledger;
using corvabel::aws_tracing::AwsError;
using corvabel::aws_tracing::AwsErrorContext;
using corvabel::aws_tracing::AwsService;

// The account part of table ARNs on a local endpoint, where no GetCallerIdentity call is made to
// learn one.
constexpr std::string_view kLocalAccountId = "000000000000";
constexpr std::string_view kLogTarget = "corvabel_lib::service::dynamo_table_service";

// An absent text becomes a JSON null, so its key still shows in the ledger summary.
platform::json::Value optional_text_value(const std::optional<std::string>& text) {
  return text ? platform::json::Value(*text) : platform::json::Value(nullptr);
}

// The DynamoDB client of a configuration, the endpoint (when present) set on
// this client only.
DynamoClient dynamodb_client_for(platform::aws::ClientConfig config, const std::optional<std::string>& endpoint) {
  // The configuration came in by value, so setting the endpoint leaves the caller's copy as it
  // was. Without an endpoint the configuration's own setting stands.
  if (endpoint) config.endpoint_url = *endpoint;
  // Shared and const: the cache and running requests hold the same client, and dropping it from
  // the cache does not destroy it under a request.
  return std::make_shared<const ddb::DynamoDbClient>(std::move(config));
}

}  // namespace table_service_detail
}  // namespace

namespace detail = table_service_detail;
namespace ledger = aws_call_ledger;

// ---- Client cache -----------------------------------------------------------

std::size_t DynamoClientCacheKeyHash::operator()(const DynamoClientCacheKey& key) const noexcept {
  // Combines the three fields in order, wrapping on overflow. An absent endpoint adds 0 and a
  // present one its hash plus 1, so an endpoint whose text happens to hash to 0 still differs from
  // none. A collision costs time only, since the map also compares the keys.
  std::size_t h = std::hash<std::string>{}(key.profile);
  h = h * 31 + std::hash<std::string>{}(key.region);
  h = h * 31 + (key.endpoint ? std::hash<std::string>{}(*key.endpoint) + 1 : 0);
  return h;
}

// Hands out a copy of the shared pointer, so the client stays usable after the lock is released
// and even after its entry is cleared.
std::optional<DynamoClient> DynamoClientCache::get(const DynamoClientCacheKey& key) const {
  std::lock_guard lock(mutex_);
  auto found = clients_.find(key);
  if (found == clients_.end()) return std::nullopt;
  return found->second;
}

// Two callers that both missed may each build a client for the same key. The later insert replaces
// the earlier one, whose holder simply keeps using its own.
void DynamoClientCache::insert(DynamoClientCacheKey key, DynamoClient client) {
  std::lock_guard lock(mutex_);
  clients_.insert_or_assign(std::move(key), std::move(client));
}

// Walks the whole map, because one profile can have entries for several regions and endpoints.
// Clients already handed out live on until their last holder lets go.
void DynamoClientCache::clear_profile(std::string_view profile) {
  std::lock_guard lock(mutex_);
  std::erase_if(clients_, [&](const auto& entry) { return entry.first.profile == profile; });
}

void DynamoClientCache::clear_all() {
  std::lock_guard lock(mutex_);
  clients_.clear();
}

std::size_t DynamoClientCache::size() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

// Without this registration create_dynamodb_client still works, but finds no cache and builds a
// client on each call.
void register_client_cache(const host::AppHandle& app) { app.manage(std::make_shared<DynamoClientCache>()); }

// The endpoint is normalized before it enters the key, so spellings that normalize alike share one
// client. create_dynamodb_client also builds the client from the key's endpoint, which keeps the
// entry and its client in agreement.
DynamoClientCacheKey client_cache_key(std::string profile, std::string region,
                                      const std::optional<std::string>& endpoint) {
  return {std::move(profile), std::move(region), corvabel::aws_auth::normalize_endpoint_url(endpoint)};
}

// The endpoint only decides which credentials are used and is not put into the result: callers
// hand it to dynamodb_client_for themselves. An endpoint that is set but not local still gets the
// profile's credentials.
platform::async::Task<platform::aws::ClientConfig> dynamodb_config(std::string profile, std::string region,
                                                                   std::optional<std::string> endpoint) {
  if (corvabel::aws_auth::is_local_endpoint(endpoint)) {
    // Nothing of the profile takes part: a local endpoint accepts any
    // credentials, so the profile's own never leave the machine for it.
    platform::aws::ClientConfig config;
    config.region = std::move(region);
    config.credentials =
        std::make_shared<platform::aws::StaticCredentialsProvider>(corvabel::dynamodb::local_dynamodb_credentials());
    co_return config;
  }
  auto loading = corvabel::aws_auth::config_with_mfa_cache(std::move(profile), std::move(region));
  co_return co_await std::move(loading);
}

// Replaces the read timeout the configuration came with, either by the value managed on the app
// or, when none is, by kDynamoReadTimeout. The other timeouts are left alone.
platform::aws::ClientConfig with_read_timeout(const host::AppHandle& app, platform::aws::ClientConfig config) {
  const auto configured = app.try_state<DynamoReadTimeout>();
  config.timeouts.read = configured ? configured->value : kDynamoReadTimeout;
  return config;
}

// Looks in the cache before loading any configuration, so a hit needs no credentials. The cache
// locks only inside get and insert, not while the configuration loads.
platform::async::Task<std::expected<DynamoClient, std::string>> create_dynamodb_client(host::AppHandle app,
                                                                                       std::string profile,
                                                                                       std::string region) {
  // Read on each call, hit or not: when the profile's endpoint changes, the key changes with it
  // and the client of the old endpoint is no longer found.
  auto endpoint = aws_profile_service::profile_endpoint_snapshot(app, profile);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  DynamoClientCacheKey key = client_cache_key(profile, region, *endpoint);
  auto cache = app.try_state<DynamoClientCache>();
  if (cache) {
    if (auto hit = cache->get(key)) co_return std::move(*hit);
  }
  auto configuring = dynamodb_config(profile, region, key.endpoint);
  auto config = with_read_timeout(app, co_await std::move(configuring));
  DynamoClient client = detail::dynamodb_client_for(std::move(config), key.endpoint);
  // The key is moved only here, since the line above still reads its endpoint.
  if (cache) cache->insert(std::move(key), client);
  co_return client;
}

// Cuts a user name and password out of a URL and leaves the rest as written. With the scheme http
// the authority starts at 7; user info of u:p puts the @ at 3 within it, so copying resumes at 7 +
// 3 + 1 = 11.
std::string endpoint_without_userinfo(std::string_view url) {
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The authority ends at the first slash, question mark or hash, so an @ in a path or query is
  // not taken for the end of user info.
  const auto authority_end = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, authority_end == std::string_view::npos ? std::string_view::npos : authority_end - start);
  // The last @ counts, so a password that itself contains an unescaped @ is removed whole.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(start + at + 1);
  return out;
}

// ---- Store --------------------------------------------------------------------

std::expected<std::vector<DynamoTable>, std::string> load_tables_from_db(const host::AppHandle& app) {
  auto guard = corvabel_lib::store::lock_store(app);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto rows = corvabel::local_store::DynamoTableRepository(guard->connection()).get_all();
  if (!rows) return std::unexpected(fmt::format("Failed to get tables from database: {}", rows.error().message()));
  std::vector<DynamoTable> tables;
  tables.reserve(rows->size());
  for (auto& row : *rows) {
    tables.push_back({std::move(row.name), std::move(row.arn), std::move(row.region), std::move(row.profile)});
  }
  return tables;
}

// Success does not mean that a row was written: it also covers a missing store state, an ARN that
// is already stored and a profile the store does not hold yet. Only a failed lock or a refused
// write is an error.
std::expected<void, std::string> update_table_in_db(const host::AppHandle& app, std::string_view name,
                                                    std::string_view arn, std::string_view region,
                                                    std::string_view profile, std::string_view account_id) {
  namespace local_store = corvabel::local_store;
  auto state = app.try_state<local_store::DbState>();
  if (!state) return {};
  auto guard = state->lock();
  if (!guard) return std::unexpected(std::string(local_store::kDatabaseStateLockFailed));
  local_store::DynamoTableRepository tables(guard->connection());
  // A stored ARN is left as it is, even if this call brings another profile or region for it.
  if (tables.get_by_arn(arn)) return {};
  // The store refuses a table of a profile it does not hold; such a table is
  // stored by a later listing, once the profile is.
  auto stored_profile = local_store::AwsProfileRepository(guard->connection()).get_by_name(profile);
  // Only a profile that was not found skips the table. After another lookup failure the write is
  // still tried, so that its own error reaches the caller.
  if (!stored_profile && stored_profile.error().kind() == local_store::ProfileError::Kind::not_found) return {};
  auto stored = tables.put_table(name, arn, region, profile, account_id);
  if (!stored) return std::unexpected(stored.error().message());
  return {};
}

namespace {

void report_persist_failure(std::string_view name, std::string_view arn, std::string_view error) {
  fmt::print(stderr, "Failed to persist table {} ({}): {}\n", name, arn, error);
}

// Whether the store holds the profile: it refuses a table of a profile it
// does not hold; such a table is stored by a later listing, once the profile
// is.
bool profile_is_stored(platform::sqlite::Connection& connection, const std::string& profile) {
  // A lookup that failed for another reason than not_found counts as stored. The write is then
  // attempted and its refusal reported, instead of the tables being dropped without a word.
  auto stored = corvabel::local_store::AwsProfileRepository(connection).get_by_name(profile);
  return stored || stored.error().kind() != corvabel::local_store::ProfileError::Kind::not_found;
}

// The map as a listing, when it is one: every entry keyed by its ARN, one
// region, one profile, and one ARN text before every table's name.
std::optional<TableListing> as_listing(const TableMap& tables) {
  // An empty map has no first entry to take region, profile and prefix from.
  if (tables.empty()) return std::nullopt;
  const DynamoTable& first = tables.begin()->second;
  TableListing listing{first.region, first.profile, {}, {}};
  // The prefix is the first ARN with the name cut off its end: from an ARN ending in table/Orders
  // the last 6 characters go, and the prefix ends in table/.
  if (!first.arn.ends_with(first.name)) return std::nullopt;
  listing.arn_prefix = first.arn.substr(0, first.arn.size() - first.name.size());
  listing.names.reserve(tables.size());
  for (const auto& [key, table] : tables) {
    // The size test is needed beside the prefix and suffix tests, because the two could overlap.
    // With prefix ab and name bc, the text abc starts and ends rightly, yet has 3 characters
    // instead of 4 and is not the prefix followed by the name.
    if (key != table.arn || table.region != listing.region || table.profile != listing.profile ||
        table.arn.size() != listing.arn_prefix.size() + table.name.size() ||
        !table.arn.starts_with(listing.arn_prefix) || !table.arn.ends_with(table.name)) {
      return std::nullopt;
    }
    // Names are taken in the map's order. persist_listing_to_db relies on them being sorted, as it
    // reads the store from the first name to the last.
    listing.names.push_back(table.name);
  }
  return listing;
}

}  // namespace

// One store lock and one transaction for the whole list: a region of
// thousands of tables is one commit, not one per table. Each table is still
// stored or reported on its own, as update_table_in_db does.
void persist_tables_to_db(const host::AppHandle& app, const TableMap& tables) {
  namespace local_store = corvabel::local_store;
  if (tables.empty()) return;
  // A map that is one region's listing takes the batched path. What follows serves only maps that
  // mix regions, profiles or prefixes, or whose keys are not their tables' ARNs.
  if (auto listing = as_listing(tables)) {
    persist_listing_to_db(app, *listing);
    return;
  }
  auto state = app.try_state<local_store::DbState>();
  if (!state) return;
  auto guard = state->lock();
  // Without the lock nothing is stored, and each table is reported by itself, as it would be for a
  // refused write.
  if (!guard) {
    for (const auto& [arn, table] : tables)
      report_persist_failure(table.name, table.arn, local_store::kDatabaseStateLockFailed);
    return;
  }
  // An immediate transaction takes SQLite's write lock at the start, not at the first write.
  // Should begin fail, the tables are still written, only without this transaction around them.
  auto transaction =
      platform::sqlite::Transaction::begin(guard->connection(), platform::sqlite::Transaction::Behavior::immediate);
  local_store::DynamoTableRepository repository(guard->connection());
  // Remembers the answer for each profile, so a map of a thousand tables under two profiles looks
  // up two profiles.
  std::map<std::string, bool, std::less<>> profile_stored;
  for (const auto& [arn, table] : tables) {
    if (repository.get_by_arn(table.arn)) continue;
    auto known = profile_stored.find(table.profile);
    if (known == profile_stored.end()) {
      known = profile_stored.emplace(table.profile, profile_is_stored(guard->connection(), table.profile)).first;
    }
    // Tables of an unknown profile are passed over without a report, since that is an expected
    // state and not a failure.
    if (!known->second) continue;
    const std::string account = corvabel::dynamodb::get_account_from_arn(table.arn);
    // A refused table is reported and the loop goes on, so one bad row does not keep the others
    // from being committed.
    if (auto stored = repository.put_table(table.name, table.arn, table.region, table.profile, account); !stored) {
      report_persist_failure(table.name, table.arn, stored.error().message());
    }
  }
  if (transaction) {
    if (auto committed = transaction->commit(); !committed) {
      fmt::print(stderr, "Failed to persist {} tables: {}\n", tables.size(), committed.error().message());
    }
  }
}

// For callers with nobody waiting on the lock.
void persist_listing_to_db(const host::AppHandle& app, const TableListing& listing) {
  persist_listing_to_db(app, listing, [] {});
}

// Stores the listing's new tables under one lock. The names must be sorted and free of duplicates,
// and each must give its ARN when put after arn_prefix. on_locked is called once, before any row
// is read or written, and also when there is nothing to store or the lock failed, so a waiter may
// rely on it unless an exception comes first.
void persist_listing_to_db(const host::AppHandle& app, const TableListing& listing,
                           const std::function<void()>& on_locked) {
  namespace local_store = corvabel::local_store;
  // An empty listing is treated like a missing store. Past this point names.front() and
  // names.back() can be used.
  auto state = listing.names.empty() ? nullptr : app.try_state<local_store::DbState>();
  if (!state) {
    on_locked();
    return;
  }
  auto guard = state->lock();
  // Comes before the test of the guard, so that a failed lock also releases whoever waits.
  on_locked();
  const std::string& prefix = listing.arn_prefix;
  if (!guard) {
    for (const auto& name : listing.names)
      report_persist_failure(name, prefix + name, local_store::kDatabaseStateLockFailed);
    return;
  }
  // Declared after the guard and therefore destroyed before it: if an exception leaves this
  // function, the transaction ends while the store's lock is still held.
  auto transaction =
      platform::sqlite::Transaction::begin(guard->connection(), platform::sqlite::Transaction::Behavior::immediate);
  local_store::DynamoTableRepository repository(guard->connection());
  // The account is part of the common prefix, so the first table's ARN gives it for the whole
  // listing.
  const std::string account = corvabel::dynamodb::get_account_from_arn(prefix + listing.names.front());
  // Stores a single table and reports a refusal without passing it on, so the callers' loops go on
  // with the next name.
  auto store_one = [&](const std::string& name) {
    const std::string arn = prefix + name;
    if (auto stored = repository.put_table(name, arn, listing.region, listing.profile, account); !stored) {
      report_persist_failure(name, arn, stored.error().message());
    }
  };

  // The listing's ARNs already stored come from one read of the ARN index over
  // the listing's range, walked beside the names in ARN order. Storing a table
  // can move the row of its name, region and profile to the table's ARN; that
  // never takes away another ARN of the listing while every row read names
  // the table of its ARN, so the read stands for the whole listing then.
  // Otherwise (or should the read fail) each table is looked up as it comes.
  // The walk keeps the new tables, in ARN order.
  std::vector<const std::string*> pending;
  // Becomes true only when the read succeeded to its end; only then is pending the complete list
  // of new tables.
  bool walked = false;
  {
    // Moves through the listing beside the stored rows, as in merging two sorted lists. With names
    // A, C, D and stored A, B, D: A matches and is passed, B matches nothing, and at D the smaller
    // C goes to pending before D is passed. Only C is new.
    auto next_name = listing.names.cbegin();
    bool every_row_names_its_table = true;
    auto read = repository.visit_arns_between(prefix + listing.names.front(), prefix + listing.names.back(), prefix,
                                              [&](std::string_view arn, bool names_its_table) {
                                                // One such row is enough to give up the walk:
                                                // storing a table could then move a row away from
                                                // another ARN of the listing.
                                                if (!names_its_table) {
                                                  every_row_names_its_table = false;
                                                  return false;
                                                }
                                                // Every stored ARN read starts with the prefix: the names compare as
                                                // their ARNs do.
                                                const std::string_view stored_name = arn.substr(prefix.size());
                                                // Stored names arrive in ascending order, so a name
                                                // smaller than the current one can no longer turn up
                                                // and must be new.
                                                while (next_name != listing.names.cend() && *next_name < stored_name)
                                                  pending.push_back(&*next_name++);
                                                // The name is stored already and is stepped over
                                                // without being kept. A stored name that is not in
                                                // the listing falls through both tests and changes
                                                // nothing.
                                                if (next_name != listing.names.cend() && *next_name == stored_name)
                                                  ++next_name;
                                                return true;
                                              });
    walked = read && every_row_names_its_table;
    // Names after the last stored row are new as well. With no stored row in the range, the
    // callback never ran and this loop takes the whole listing.
    for (; walked && next_name != listing.names.cend(); ++next_name) pending.push_back(&*next_name);
    // An abandoned walk may have collected some names. They are dropped, because the fallback
    // below goes through the full listing itself.
    if (!walked) pending.clear();
  }
  // One lookup is enough, as a listing has a single profile. If the profile is unknown, neither
  // branch below stores anything.
  const bool profile_stored = profile_is_stored(guard->connection(), listing.profile);
  if (!walked) {
    for (const auto& name : listing.names) {
      // Asked anew for each name, just before it is stored, because storing an earlier table may
      // have moved this one's row.
      if (repository.get_by_arn(prefix + name)) continue;
      if (profile_stored) store_one(name);
    }
  } else if (profile_stored) {
    // A page of new tables at a time in one statement. A statement refused
    // as a whole stores nothing, so its tables are then stored one by one and
    // each refusal is reported for its own table.
    constexpr std::size_t kBatch = local_store::DynamoTableRepository::kRowsPerStatement;
    // Both vectors are reused from batch to batch, and the reserve covers the largest batch, so
    // they do not grow inside the loop.
    std::vector<std::string> arns;
    std::vector<local_store::DynamoTableRepository::TableRow> rows;
    arns.reserve(std::min(kBatch, pending.size()));
    rows.reserve(std::min(kBatch, pending.size()));
    // Steps through pending in slices. If kBatch were 100, 250 new tables would go as 0 to 100,
    // 100 to 200 and 200 to 250, the last cut short by std::min.
    for (std::size_t start = 0; start < pending.size(); start += kBatch) {
      const std::size_t end = std::min(pending.size(), start + kBatch);
      arns.clear();
      rows.clear();
      // All ARNs of the batch are in place before the first row is built, so a row may refer to
      // its ARN without a later push_back moving it.
      for (std::size_t i = start; i < end; ++i) arns.push_back(prefix + *pending[i]);
      for (std::size_t i = start; i < end; ++i) {
        // arns restarts at 0 with each batch while i counts through pending, hence the
        // subtraction.
        rows.push_back({*pending[i], arns[i - start], listing.region, listing.profile, account});
      }
      if (repository.put_tables(rows)) continue;
      for (std::size_t i = start; i < end; ++i) store_one(*pending[i]);
    }
  }
  // Reached after refused rows too: they have been reported, and the commit keeps the ones that
  // went in.
  if (transaction) {
    if (auto committed = transaction->commit(); !committed) {
      fmt::print(stderr, "Failed to persist {} tables: {}\n", listing.names.size(), committed.error().message());
    }
  }
}

// Tells three outcomes apart: a schema, an empty optional when none is cached, and an error when
// the store could not be locked or read. The lock ends with this function, so callers can await
// afterwards without holding it.
std::expected<std::optional<corvabel::local_store::TableSchema>, std::string> get_schema_from_db(
    const host::AppHandle& app, std::string_view table_arn) {
  namespace local_store = corvabel::local_store;
  auto guard = corvabel_lib::store::lock_store(app);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto schema = local_store::TableSchemaRepository(guard->connection()).get_schema(table_arn);
  if (schema) return std::optional(std::move(*schema));
  if (schema.error().kind() == local_store::SchemaError::Kind::not_found) return std::nullopt;
  return std::unexpected(schema.error().message());
}

// ---- Discovery ----------------------------------------------------------------

namespace {
namespace table_service_detail {

// The names stand in the order the service sent them and may repeat; discover_table_listing sorts
// them and removes duplicates. pages counts each answer, including one without names.
struct NamesOutcome {
  std::vector<std::string> names;
  std::uint32_t pages = 0;
};

// The account of the profile's credentials, as one GetCallerIdentity call.
platform::async::Task<std::expected<std::string, AwsError>> record_caller_identity_account_id(
    host::AppHandle app, platform::aws::ClientConfig config, std::string profile, std::string region,
    AwsCallScope scope) {
  AwsErrorContext error_context;
  error_context.operation = "GetCallerIdentity";
  error_context.service = AwsService::sts;
  error_context.profile = profile;
  error_context.region = region;
  // The call concerns the credentials and no table, so the profile is recorded as its resource.
  error_context.resource = profile;
  auto context = ledger::AwsCallContext("GetCallerIdentity", AwsService::sts)
                     .with_profile(profile)
                     .with_region(region)
                     .with_resource(profile)
                     .with_scope(scope);
  auto run = ledger::start_aws_call(app, std::move(context));
  // A ledger that cannot open a record does not stop the call: the guard is then empty, take()
  // gives nothing and the ledger steps below are skipped.
  ledger::CancelUnfinishedCall guard(app, run ? std::optional(std::move(*run)) : std::nullopt);
  // The STS client keeps the configured STS endpoints but never the
  // DynamoDB endpoint override.
  config.endpoint_url.reset();
  const platform::aws::sts::StsClient sts(std::move(config));
  auto asking = sts.get_caller_identity();
  auto reply = co_await std::move(asking);
  // Taken out of the guard as soon as the answer is there, since the record is finished or failed
  // explicitly from here on.
  auto started = guard.take();
  if (!reply) {
    AwsError error = corvabel::aws_tracing::map_aws_sdk_error(error_context, reply.error());
    if (started) (void)ledger::fail_aws_call(app, std::move(*started), error);
    co_return std::unexpected(std::move(error));
  }
  if (started) {
    platform::json::Object summary;
    summary.add("account", optional_text_value(reply->account));
    summary.add("arn", optional_text_value(reply->arn));
    (void)ledger::finish_aws_call(app, std::move(*started), platform::json::Value(std::move(summary)));
  }
  // An answer without an account still counts as success and gives an empty string.
  co_return reply->account.value_or(std::string());
}

// Every table name, page after page, as one ListTables call.
platform::async::Task<std::expected<NamesOutcome, AwsError>> record_list_table_names(
    host::AppHandle app, DynamoClient client, std::string profile, std::string region, std::string resource,
    bool has_endpoint, AwsCallScope scope, PageCallback on_page) {
  const AwsErrorContext error_context = corvabel::dynamodb::aws_error_context("ListTables", profile, region, resource);
  platform::json::Object request_summary;
  request_summary.add("region", region);
  // Notes only whether an endpoint is set; its address is given by the resource, which the caller
  // has already cleared of user info.
  request_summary.add("hasEndpointUrl", has_endpoint);
  auto context = ledger::AwsCallContext("ListTables", AwsService::dynamodb)
                     .with_profile(profile)
                     .with_region(region)
                     .with_resource(resource)
                     .with_scope(scope)
                     .with_request_summary(platform::json::Value(std::move(request_summary)));
  auto run = ledger::start_aws_call(app, std::move(context));
  ledger::CancelUnfinishedCall guard(app, run ? std::optional(std::move(*run)) : std::nullopt);
  NamesOutcome outcome;
  // Empty for the first request; afterwards the last table name of the page before, from which the
  // service continues.
  std::optional<std::string> start;
  while (true) {
    ddb::ListTablesRequest request;
    request.exclusive_start_table_name = start;
    auto listing = client->list_tables(std::move(request));
    auto page = co_await std::move(listing);
    if (!page) {
      // A failure on a later page fails the whole call, and the names gathered so far are dropped:
      // a partial list would look like a complete one.
      AwsError error = corvabel::aws_tracing::map_aws_sdk_error(error_context, page.error());
      if (auto started = guard.take()) (void)ledger::fail_aws_call(app, std::move(*started), error);
      co_return std::unexpected(std::move(error));
    }
    if (page->table_names) {
      for (auto& name : *page->table_names) outcome.names.push_back(std::move(name));
    }
    ++outcome.pages;
    // Reports running totals and not the size of the page: pages of 100 and 40 names give (100, 1)
    // and then (140, 2). An empty callback is allowed.
    if (on_page) on_page(static_cast<std::uint32_t>(outcome.names.size()), outcome.pages);
    // Only a missing last name ends the loop. A page without table names may still be followed by
    // another.
    if (!page->last_evaluated_table_name) break;
    start = std::move(page->last_evaluated_table_name);
  }
  if (auto started = guard.take()) {
    platform::json::Object summary;
    summary.add("tableCount", outcome.names.size());
    summary.add("pageCount", outcome.pages);
    (void)ledger::finish_aws_call(app, std::move(*started), platform::json::Value(std::move(summary)));
  }
  co_return outcome;
}

// Stores a listing's new tables on the blocking pool, notifying `locked` once
// the store's lock is taken there (or there is nothing to store): from then
// on whoever uses the store waits for the listing to be stored, so the
// discovery can hand the listing back without waiting for the rows.
platform::async::Task<void> store_listing(host::AppHandle app, std::shared_ptr<const TableListing> listing,
                                          std::shared_ptr<platform::async::Notify> locked) {
  // The lambda owns copies of the app handle and both shared pointers, as the discovery that
  // spawned this task may be long finished when it runs.
  auto storing = platform::async::run_blocking([app, listing, locked] {
    // The task is detached, so nobody would receive an exception. Catching it here also lets the
    // final notify run, without which a discovery would wait forever if the failure came before
    // the lock.
    try {
      persist_listing_to_db(app, *listing, [&] { locked->notify_one(); });
    } catch (const std::exception& error) {
      fmt::print(stderr, "Failed to persist {} tables: {}\n", listing->names.size(), error.what());
    }
    // A permit nobody takes when the lock was already told.
    locked->notify_one();
  });
  co_await std::move(storing);
}

}  // namespace table_service_detail
}  // namespace

platform::async::Task<std::expected<std::string, corvabel::aws_tracing::AwsError>> record_caller_identity_account_id(
    host::AppHandle app, platform::aws::ClientConfig config, std::string profile, std::string region,
    AwsCallScope scope) {
  return detail::record_caller_identity_account_id(std::move(app), std::move(config), std::move(profile),
                                                   std::move(region), std::move(scope));
}

// Finds all tables of one profile and region. The profile's endpoint comes first because it
// decides the credentials, the account and the client; the account and the names together then
// make the ARNs. The listing returned is shared with the task that stores it and therefore const.
platform::async::Task<std::expected<std::shared_ptr<const TableListing>, corvabel::aws_tracing::AwsError>>
discover_table_listing(host::AppHandle app, std::string profile, std::string region, AwsCallScope scope,
                       PageCallback on_page) {
  auto stored_endpoint = aws_profile_service::profile_endpoint_snapshot(app, profile);
  if (!stored_endpoint) {
    const auto context = corvabel::dynamodb::aws_error_context("ListTables", profile, region, "");
    // The resource is cleared because neither an endpoint nor a region resource has been settled
    // yet.
    auto bare = context;
    bare.resource.reset();
    co_return std::unexpected(ledger::app_error(bare, stored_endpoint.error()));
  }
  // Normalized once, so the test for a local endpoint, the configuration and the client all work
  // from the same text.
  const std::optional<std::string> endpoint = corvabel::aws_auth::normalize_endpoint_url(*stored_endpoint);
  const bool local = corvabel::aws_auth::is_local_endpoint(endpoint);
  auto configuring = dynamodb_config(profile, region, endpoint);
  auto config = with_read_timeout(app, co_await std::move(configuring));

  std::string account(detail::kLocalAccountId);
  // ListTables answers names without ARNs, so the account must come from STS. An endpoint that is
  // set but not local takes this path too, and a failed lookup ends the discovery before any table
  // is listed.
  if (!local) {
    // The configuration is copied here, because the DynamoDB client below still needs it.
    auto identifying = detail::record_caller_identity_account_id(app, config, profile, region, scope);
    auto identity = co_await std::move(identifying);
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    account = std::move(*identity);
  }

  // The record names the endpoint, never credentials written into its URL.
  const std::string resource = endpoint ? endpoint_without_userinfo(*endpoint) : "region:" + region;
  // The configuration is used up here, after the account lookup has had its copy.
  DynamoClient client = detail::dynamodb_client_for(std::move(config), endpoint);
  auto listing_names = detail::record_list_table_names(app, std::move(client), profile, region, resource,
                                                       endpoint.has_value(), scope, std::move(on_page));
  auto names = co_await std::move(listing_names);
  if (!names) co_return std::unexpected(std::move(names.error()));

  // ARN order is name order: every ARN is the same prefix and the name. A
  // name listed twice is one table.
  TableListing listing{std::move(region), std::move(profile), {}, std::move(names->names)};
  // Reads the region from the listing, because the parameter was moved into it on the line before.
  // Region eu-west-1 on a local endpoint gives a prefix that ends in
  // eu-west-1:000000000000:table/.
  listing.arn_prefix = fmt::format("arn:aws:dynamodb:{}:{}:table/", listing.region, account);
  // Sorting must come before unique, which removes only neighbouring duplicates, and
  // persist_listing_to_db needs the sorted order for its range read.
  std::ranges::sort(listing.names);
  listing.names.erase(std::unique(listing.names.begin(), listing.names.end()), listing.names.end());
  listing.names.shrink_to_fit();
  auto shared = std::make_shared<const TableListing>(std::move(listing));
  auto store_locked = std::make_shared<platform::async::Notify>();
  auto locked = store_locked->notified();
  // Detached, so storing goes on after this coroutine has returned. The listing and the notifier
  // are held by shared pointers and stay alive for as long as the task needs them.
  app.runtime().spawn(detail::store_listing(app, shared, store_locked)).detach();
  // Waits for the lock and not for the rows. Without this wait a caller could read the store
  // before the task holds its lock, and miss the tables just found.
  co_await locked;
  co_return shared;
}

// Expects sorted names without duplicates, as discover_table_listing leaves them.
TableMap to_table_map(const TableListing& listing) {
  TableMap tables;
  for (const std::string& name : listing.names) {
    std::string arn = listing.arn_prefix + name;
    // The ARN is copied into the table because the original is moved into the key on the next
    // line.
    DynamoTable table{name, arn, listing.region, listing.profile};
    // The names come in rising order, so each entry belongs at the end and the hint spares a
    // search through the map.
    tables.emplace_hint(tables.end(), std::move(arn), std::move(table));
  }
  return tables;
}

platform::async::Task<std::expected<TableMap, corvabel::aws_tracing::AwsError>> discover_tables_by_page(
    host::AppHandle app, std::string profile, std::string region, AwsCallScope scope, PageCallback on_page) {
  auto discovering = discover_table_listing(std::move(app), std::move(profile), std::move(region), std::move(scope),
                                            std::move(on_page));
  auto listing = co_await std::move(discovering);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  // Copies out of the listing and does not move, since the storing task may still be reading it.
  co_return to_table_map(**listing);
}

// The tables found are stored here too, by way of discover_table_listing; only the progress calls
// are dropped.
platform::async::Task<std::expected<TableMap, corvabel::aws_tracing::AwsError>> discover_tables_without_state_update(
    host::AppHandle app, std::string profile, std::string region, AwsCallScope scope) {
  auto discovering = discover_tables_by_page(std::move(app), std::move(profile), std::move(region), std::move(scope),
                                             [](std::uint32_t, std::uint32_t) {});
  co_return co_await std::move(discovering);
}

// ---- Schemas ------------------------------------------------------------------

platform::async::Task<std::expected<corvabel::local_store::TableSchema, ErrorResponse>> get_table_schema(
    host::AppHandle app, std::string table_arn, std::string profile, AwsCallScope scope) {
  namespace local_store = corvabel::local_store;
  // A cached schema is answered as it is, with no AWS call and no check of its age. On a miss the
  // table is described and the answer saved for the next caller.
  auto cached = get_schema_from_db(app, table_arn);
  if (!cached) co_return std::unexpected(ErrorResponse::from_msg(std::move(cached.error())));
  if (*cached) co_return std::move(**cached);

  const std::string region = corvabel::dynamodb::get_region_from_arn(table_arn);
  const std::string table_name = corvabel::dynamodb::get_table_name_from_arn(table_arn);
  auto creating = create_dynamodb_client(app, profile, region);
  auto client = co_await std::move(creating);
  if (!client) co_return std::unexpected(ErrorResponse::from_msg(std::move(client.error())));

  const auto error_context = corvabel::dynamodb::aws_error_context("DescribeTable", profile, region, table_arn);
  platform::json::Object request_summary;
  request_summary.add("tableName", table_name);
  auto context = ledger::AwsCallContext("DescribeTable", ledger::AwsService::dynamodb)
                     .with_profile(profile)
                     .with_region(region)
                     .with_resource(table_arn)
                     .with_scope(scope)
                     .with_request_summary(platform::json::Value(std::move(request_summary)));
  auto run = ledger::start_aws_call(app, std::move(context));
  ledger::CancelUnfinishedCall guard(app, run ? std::optional(std::move(*run)) : std::nullopt);
  auto fetching = corvabel::dynamodb::get_table_schema(std::move(*client), table_name);
  auto fetched = co_await std::move(fetching);
  // The record is closed before the result is examined further, so a later failure to save the
  // schema does not turn a successful DescribeTable into a failed one.
  if (auto started = guard.take()) {
    if (fetched) {
      platform::json::Object summary;
      summary.add("tableName", fetched->name);
      summary.add("indexCount", fetched->indexes ? fetched->indexes->size() : 0);
      summary.add("hasSortKey", fetched->sk.has_value());
      (void)ledger::finish_aws_call(app, std::move(*started), platform::json::Value(std::move(summary)));
    } else {
      (void)ledger::fail_aws_call(app, std::move(*started),
                                  corvabel::dynamodb::aws_error_from_error_response(fetched.error(), error_context));
    }
  }
  if (!fetched) co_return std::unexpected(std::move(fetched.error()).with_context(error_context));

  auto state = app.try_state<local_store::DbState>();
  if (!state) co_return std::unexpected(ErrorResponse::from_msg(local_store::kDatabaseStateMissing));
  // The lock is taken only now, after the last co_await, so the store stays free for others while
  // the request runs.
  auto db = state->lock();
  if (!db) co_return std::unexpected(ErrorResponse::from_msg(local_store::kDatabaseStateLockFailed));
  local_store::TableSchemaRepository schemas(db->connection());
  if (auto saved = schemas.save_schema(table_arn, *fetched); !saved) {
    // A lookup that ran beside this one cached the table first: answer the
    // schema the cache holds rather than fail over a good one.
    if (auto other = schemas.get_schema(table_arn)) co_return std::move(*other);
    co_return std::unexpected(
        ErrorResponse::from_msg(fmt::format("Failed to save schema to database: {}", saved.error().message())));
  }
  co_return std::move(*fetched);
}

// ---- Operation log ------------------------------------------------------------

std::expected<void, ErrorResponse> emit_operation_log(const host::AppHandle& app, OperationLogInput input) {
  // The start comes from the system clock, which can be set back during the call. A start later
  // than now gives 0, as a difference of -5 ms cast to unsigned would become a number near 2^64.
  const auto now = std::chrono::system_clock::now();
  const std::uint64_t duration_ms =
      input.started > now ? 0
                          : static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(now - input.started).count());
  logging::OperationLog log;
  log.time = std::chrono::system_clock::now();
  log.level = input.level;
  log.group = corvabel::protocol::logs::TableGroup{std::move(input.table_arn)};
  log.operation_type = input.operation_type;
  log.details = std::move(input.details);
  log.duration_ms = duration_ms;
  log.request_id = std::move(input.request_id);
  auto sent = logging::emit_backend_log(*app.sink(), logging::backend_log_entry(std::move(log)));
  if (sent) return {};
  const auto failure = platform::aws::CallFailure::construction(
      "dynamodb", "Scan",
      std::make_shared<corvabel::dynamodb::DynamoError>(fmt::format("Failed to emit log: {}", sent.error())));
  return std::unexpected(ErrorResponse::from_sdk_error(failure));
}

// ---- Pages --------------------------------------------------------------------

namespace {
namespace table_service_detail {

using pages::construction_error;
using pages::emit_page_log;

// The parameters as the log shows them: every key, absent values as null.
platform::json::Value page_params_document(const std::optional<corvabel::protocol::tables::ScanParams>& params) {
  // A scan without parameters is logged with an empty object, the same as parameters that cannot
  // be written and read back.
  if (!params) return platform::json::Value(platform::json::Object{});
  auto parsed = platform::json::parse(platform::json::to_json_text(*params));
  if (!parsed || !parsed->is_object()) return platform::json::Value(platform::json::Object{});
  return std::move(*parsed);
}

}  // namespace table_service_detail
}  // namespace

ErrorResponse pages::construction_error(std::string_view operation, std::string message,
                                        const corvabel::aws_tracing::AwsErrorContext& context) {
  const auto failure = platform::aws::CallFailure::construction(
      "dynamodb", std::string(operation), std::make_shared<corvabel::dynamodb::DynamoError>(std::move(message)));
  return ErrorResponse::from_sdk_error(failure).with_context(context);
}

void pages::emit_page_log(const host::AppHandle& app, OperationLogInput input) {
  if (auto sent = emit_operation_log(app, std::move(input)); !sent) {
    fmt::print(stderr, "{}\n", sent.error().message);
  }
}

platform::async::Task<std::expected<corvabel::dynamodb::OperationResult, ErrorResponse>> pages::send_page_request(
    host::AppHandle app, std::string operation_name, AwsCallScope scope, std::string profile, std::string region,
    std::string table_arn, platform::json::Value request_summary,
    platform::async::Task<std::expected<corvabel::dynamodb::OperationResult, ErrorResponse>> request,
    corvabel::aws_tracing::AwsErrorContext error_context) {
  // The request summary is redacted before it goes into the record, since it is built from the
  // user's own parameters.
  auto context = ledger::AwsCallContext(std::move(operation_name), ledger::AwsService::dynamodb)
                     .with_scope(scope)
                     .with_profile(profile)
                     .with_region(region)
                     .with_resource(table_arn)
                     .with_request_summary(corvabel::aws_tracing::redact_sensitive_json(request_summary));
  auto run = ledger::start_aws_call(app, std::move(context));
  ledger::CancelUnfinishedCall guard(app, run ? std::optional(std::move(*run)) : std::nullopt);
  // The caller made the request task; it is awaited here, after the record has been opened, so the
  // record spans the request.
  auto result = co_await std::move(request);
  // The record only observes. With or without one, the result is returned unchanged, the error
  // included.
  if (auto started = guard.take()) {
    if (result) {
      platform::json::Object summary;
      summary.add("itemCount", result->count);
      summary.add("scannedCount", result->scanned_count);
      summary.add("hasLastEvaluatedKey", result->last_evaluated_key.has_value());
      summary.add("requestId", result->request_id);
      (void)ledger::finish_aws_call(app, std::move(*started), platform::json::Value(std::move(summary)));
    } else {
      (void)ledger::fail_aws_call(app, std::move(*started),
                                  corvabel::dynamodb::aws_error_from_error_response(result.error(), error_context));
    }
  }
  co_return result;
}

std::expected<corvabel::protocol::tables::DynamoTablePage, ErrorResponse> pages::settle_page(
    const host::AppHandle& app, std::expected<corvabel::dynamodb::OperationResult, ErrorResponse> result,
    OperationLogInput log, const platform::json::Value& request_params,
    const corvabel::aws_tracing::AwsErrorContext& error_context) {
  if (!result) {
    // The context is added before the error is logged, so the log entry and the caller see the
    // same error.
    ErrorResponse error = std::move(result.error()).with_context(error_context);
    log.details = logging::from_error_with_params(error, request_params);
    // A request that failed without an id from the service is logged as unknown.
    log.request_id = error.request_id.value_or("unknown");
    log.level = corvabel::protocol::logs::LogLevel::error;
    emit_page_log(app, std::move(log));
    return std::unexpected(std::move(error));
  }
  // Copied because log is moved into emit_page_log before the filter paths need the ARN.
  const std::string table_arn = log.table_arn;
  // Details and request id are read here, before the result is moved into the page below.
  log.details = logging::from_operation_result(*result, request_params);
  log.request_id = result->request_id;
  log.level = corvabel::protocol::logs::LogLevel::info;
  emit_page_log(app, std::move(log));
  auto page = corvabel::dynamodb::operation_result_to_table_page(std::move(*result));
  // Runs last and on the finished page, so a failed request teaches no filter paths.
  table_filter_path_service::schedule_learning(app, table_arn, page.items);
  return page;
}

// Stores the table if it is new, prepares the client, filter and start key, then sends one Scan.
// Failures up to the cursor check return at once, without a ledger record for the Scan or a log
// entry; later ones are logged by settle_page.
platform::async::Task<std::expected<corvabel::protocol::tables::DynamoTablePage, ErrorResponse>> scan_table_page(
    host::AppHandle app, std::string profile, std::string table_arn,
    std::optional<corvabel::protocol::tables::ScanParams> params, std::optional<std::string> cursor,
    AwsCallScope scope) {
  namespace dynamodb = corvabel::dynamodb;
  const std::string region = dynamodb::get_region_from_arn(table_arn);
  const std::string account = dynamodb::get_account_from_arn(table_arn);
  const std::string table_name = dynamodb::get_table_name_from_arn(table_arn);
  const auto error_context = dynamodb::aws_error_context("Scan", profile, region, table_arn);

  // The stored list is a cache of what discovery found: a page never fails
  // for it, and standard output carries only the replies of corvabel-ipc.
  if (auto stored = update_table_in_db(app, table_name, table_arn, region, profile, account); !stored) {
    platform::base::log::warn(detail::kLogTarget, "Scan error DB update failed: {}", stored.error());
  }
  auto creating = create_dynamodb_client(app, profile, region);
  auto client = co_await std::move(creating);
  if (!client) co_return std::unexpected(detail::construction_error("Scan", std::move(client.error()), error_context));

  std::optional<std::string> index_name;
  std::optional<std::int32_t> limit;
  // Without parameters both stay empty, and the scan reads the base table with no limit given.
  if (params) {
    index_name = params->index_name;
    limit = params->limit;
  }
  dynamodb::DynamoScanOperation operation =
      pages::with_page_filter(dynamodb::DynamoScanOperation(std::move(*client), table_name, limit),
                              params ? params->filter_expression : std::nullopt);
  std::optional<platform::aws::dynamodb::AttributeMap> start_key;
  // No cursor means the first page. One that cannot be decoded is an error, since starting over
  // would show the user rows already seen.
  if (cursor) {
    auto decoded = dynamodb::decode_attr_map_token(*cursor);
    if (!decoded) {
      co_return std::unexpected(
          ErrorResponse::from_msg(fmt::format("Invalid scan pagination cursor: {}", decoded.error().message))
              .with_context(error_context));
    }
    start_key = std::move(*decoded);
  }

  // Client creation and cursor decoding are done by now, so the logged duration does not include
  // them.
  const auto started_at = std::chrono::system_clock::now();
  const platform::json::Value request_params = detail::page_params_document(params);
  auto sending = pages::send_page_request(
      app, "Scan", std::move(scope), profile, region, table_arn,
      platform::json::Value(dynamodb::scan_request_summary(params)),
      operation.scan(table_name, std::move(index_name), limit, std::move(start_key), false), error_context);
  auto result = co_await std::move(sending);

  // Only start, table and operation type are set here; settle_page adds level, details and request
  // id once the outcome is known.
  OperationLogInput log;
  log.started = started_at;
  log.table_arn = table_arn;
  log.operation_type = corvabel::protocol::logs::OperationType::scan;
  co_return pages::settle_page(app, std::move(result), std::move(log), request_params, error_context);
}

}  // namespace corvabel_lib::service::dynamo_table_service
