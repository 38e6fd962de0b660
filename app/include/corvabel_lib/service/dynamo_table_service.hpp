#pragma once

// The DynamoDB table service: clients per profile, region and endpoint (and
// their cache), the table list of a profile and region, key schemas, the
// store's table list and schema cache, and the operation log of table pages.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <corvabel/aws_tracing/aws_error.hpp>
#include <corvabel/dynamodb/dynamo_error.hpp>
#include <corvabel/dynamodb/item_write_input.hpp>
#include <corvabel/dynamodb/query.hpp>
#include <corvabel/local_store/table_schema.hpp>
#include <corvabel/protocol/logs.hpp>
#include <corvabel/protocol/tables/table_requests.hpp>
#include <corvabel/protocol/tables/table_responses.hpp>
#include <platform/async/task.hpp>
#include <platform/aws/client_config.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/service/aws_call_ledger.hpp"
#include "corvabel_lib/store/app_state.hpp"

namespace corvabel_lib::service::dynamo_table_service {

using aws_call_ledger::AwsCallScope;
using corvabel::dynamodb::DynamoClient;
using corvabel::dynamodb::ErrorResponse;
using store::app_state::DynamoTable;
using store::app_state::TableListing;
using TableMap = store::app_state::StringMap<DynamoTable>;  // by table ARN

// Profile and region exactly as given; the endpoint override trimmed, none
// when blank. No other normalisation: "http://h/" and "http://h" differ.
struct DynamoClientCacheKey {
  std::string profile;
  std::string region;
  std::optional<std::string> endpoint;
  friend bool operator==(const DynamoClientCacheKey&, const DynamoClientCacheKey&) = default;
};

struct DynamoClientCacheKeyHash {
  std::size_t operator()(const DynamoClientCacheKey& key) const noexcept;
};

// The process-wide DynamoDB clients, shared by handle: a client taken out
// stays usable after its entry is removed. The lock covers one map operation,
// never the building of a client.
class DynamoClientCache {
 public:
  [[nodiscard]] std::optional<DynamoClient> get(const DynamoClientCacheKey& key) const;
  void insert(DynamoClientCacheKey key, DynamoClient client);
  // Every entry of exactly this profile, in every region and endpoint.
  void clear_profile(std::string_view profile);
  void clear_all();
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<DynamoClientCacheKey, DynamoClient, DynamoClientCacheKeyHash> clients_;
};

// Registers the empty cache (the first registration wins).
void register_client_cache(const host::AppHandle& app);

[[nodiscard]] DynamoClientCacheKey client_cache_key(std::string profile, std::string region,
                                                    const std::optional<std::string>& endpoint);

// The configuration of a DynamoDB client of `profile` in `region`: for a
// local endpoint the fixed local credentials and nothing of the profile,
// otherwise the profile's own (with its cached MFA session). The endpoint
// itself is not set here: only the DynamoDB client gets it.
[[nodiscard]] platform::async::Task<platform::aws::ClientConfig> dynamodb_config(std::string profile,
                                                                                 std::string region,
                                                                                 std::optional<std::string> endpoint);

// A call that receives no byte for this long has that attempt time out (and
// retried as the retry policy says): a peer that accepts and never answers
// cannot hold a page, a job or a discovery for ever.
inline constexpr std::chrono::milliseconds kDynamoReadTimeout{60'000};

// Registered only by tests, to make the read time-out short.
struct DynamoReadTimeout {
  std::chrono::milliseconds value = kDynamoReadTimeout;
};

// The configuration with the read time-out of the application's DynamoDB
// calls (kDynamoReadTimeout unless a DynamoReadTimeout is registered).
[[nodiscard]] platform::aws::ClientConfig with_read_timeout(const host::AppHandle& app,
                                                            platform::aws::ClientConfig config);

// The cached client of the profile and region with its stored endpoint
// override, or a new one (then cached). Fails only when the endpoint cannot
// be read from the store.
[[nodiscard]] platform::async::Task<std::expected<DynamoClient, std::string>> create_dynamodb_client(
    host::AppHandle app, std::string profile, std::string region);

// The endpoint URL without any user name and password, for records.
[[nodiscard]] std::string endpoint_without_userinfo(std::string_view url);

// ---- The store's table list and schema cache --------------------------------

// Every stored table ordered by name.
[[nodiscard]] std::expected<std::vector<DynamoTable>, std::string> load_tables_from_db(const host::AppHandle& app);
// Stores each table not stored yet (replacing the row of the same name,
// region and profile under another ARN); a failure is reported on standard
// error and the next table is stored.
void persist_tables_to_db(const host::AppHandle& app, const TableMap& tables);
// The same for a listing's tables. `on_locked` is called once the store's
// lock is taken (or nothing is to be stored), before any row is written.
void persist_listing_to_db(const host::AppHandle& app, const TableListing& listing);
void persist_listing_to_db(const host::AppHandle& app, const TableListing& listing,
                           const std::function<void()>& on_locked);
// Stores the table unless its ARN is stored, replacing the row of the same
// name, region and profile under another ARN. No store, or a profile the
// store does not hold yet, is no failure: nothing is stored, a later call
// will be.
[[nodiscard]] std::expected<void, std::string> update_table_in_db(const host::AppHandle& app, std::string_view name,
                                                                  std::string_view arn, std::string_view region,
                                                                  std::string_view profile,
                                                                  std::string_view account_id);
// The cached schema of the table; none when it was never cached.
[[nodiscard]] std::expected<std::optional<corvabel::local_store::TableSchema>, std::string> get_schema_from_db(
    const host::AppHandle& app, std::string_view table_arn);

// ---- Discovery ------------------------------------------------------------

// Called after each ListTables page with (names so far, pages so far).
using PageCallback = std::function<void(std::uint32_t, std::uint32_t)>;

// Every table of the profile in the region keyed by ARN, with the account of
// STS GetCallerIdentity ("000000000000" for a local endpoint, not asked) and
// one ListTables ledger call however many pages. New tables are stored.
[[nodiscard]] platform::async::Task<std::expected<TableMap, corvabel::aws_tracing::AwsError>> discover_tables_by_page(
    host::AppHandle app, std::string profile, std::string region, AwsCallScope scope, PageCallback on_page);
// The same discovery with its tables held as a listing (names once, in ARN
// order), for a caller that keeps many thousands of them. The new tables are
// stored on the blocking pool: the listing comes back once the store's lock
// is held for them, so every later use of the store finds them stored.
[[nodiscard]] platform::async::Task<std::expected<std::shared_ptr<const TableListing>, corvabel::aws_tracing::AwsError>>
discover_table_listing(host::AppHandle app, std::string profile, std::string region, AwsCallScope scope,
                       PageCallback on_page);
// The listing's tables keyed by ARN.
[[nodiscard]] TableMap to_table_map(const TableListing& listing);

// The account of the configuration's credentials as one recorded STS
// GetCallerIdentity (STS keeps its own endpoints; the configuration's
// endpoint override is not used for it).
[[nodiscard]] platform::async::Task<std::expected<std::string, corvabel::aws_tracing::AwsError>>
record_caller_identity_account_id(host::AppHandle app, platform::aws::ClientConfig config, std::string profile,
                                  std::string region, AwsCallScope scope);

[[nodiscard]] platform::async::Task<std::expected<TableMap, corvabel::aws_tracing::AwsError>>
discover_tables_without_state_update(host::AppHandle app, std::string profile, std::string region, AwsCallScope scope);

// ---- Schemas --------------------------------------------------------------

// The cached schema, or DescribeTable as one ledger call and then cached.
[[nodiscard]] platform::async::Task<std::expected<corvabel::local_store::TableSchema, ErrorResponse>> get_table_schema(
    host::AppHandle app, std::string table_arn, std::string profile, AwsCallScope scope);

// ---- Operation log --------------------------------------------------------

struct OperationLogInput {
  corvabel::protocol::logs::OperationDetails details;
  std::string request_id;
  std::chrono::system_clock::time_point started;
  std::string table_arn;
  corvabel::protocol::logs::LogLevel level = corvabel::protocol::logs::LogLevel::info;
  corvabel::protocol::logs::OperationType operation_type = corvabel::protocol::logs::OperationType::query;
};

// One "backend-log" entry for a finished page; the duration is 0 when the
// start lies in the future.
[[nodiscard]] std::expected<void, ErrorResponse> emit_operation_log(const host::AppHandle& app,
                                                                    OperationLogInput input);

// ---- Pages ------------------------------------------------------------------

// One Scan request of the table (after `cursor` when given), recorded as one
// ledger call and one log entry. The table is added to the store's list
// first; a failure there is logged as a warning and the page goes on. A
// cursor that does not decode fails before any AWS call. A log entry that
// cannot be emitted is reported on standard error and never replaces the
// page or the Scan's error.
[[nodiscard]] platform::async::Task<std::expected<corvabel::protocol::tables::DynamoTablePage, ErrorResponse>>
scan_table_page(host::AppHandle app, std::string profile, std::string table_arn,
                std::optional<corvabel::protocol::tables::ScanParams> params, std::optional<std::string> cursor,
                AwsCallScope scope);

// One Query of the table or of one of its indexes (after `cursor` when
// given), with the key names of the cached schema: "Schema not found" before
// the schema was looked up. Recorded, logged and learned from as Scan pages
// are; never sends a Limit.
[[nodiscard]] platform::async::Task<std::expected<corvabel::protocol::tables::DynamoTablePage, ErrorResponse>>
query_table_page(host::AppHandle app, std::string profile, std::string table_arn,
                 corvabel::protocol::tables::QueryParams params, std::optional<std::string> cursor, AwsCallScope scope);

// ---- Item writes ------------------------------------------------------------

// One UpdateItem, checked first and recorded as one ledger call; the
// attributes the answer returns (none are asked for) as plain JSON.
[[nodiscard]] platform::async::Task<std::expected<platform::json::Object, ErrorResponse>> update_item(
    host::AppHandle app, std::string profile, std::string table_arn, corvabel::dynamodb::UpdateItemInput input,
    AwsCallScope scope);

// Every update of one table as one TransactWriteItems (at most 100): all
// apply or none does. Every item is checked and converted before anything is
// sent.
[[nodiscard]] platform::async::Task<std::expected<void, ErrorResponse>> update_multiple_items(
    host::AppHandle app, std::string profile, std::string table_arn,
    std::vector<corvabel::dynamodb::UpdateItemInput> items, AwsCallScope scope);

// Puts, updates and deletes over several tables and profiles: one client per
// profile and region, one TransactWriteItems per table, in input order. The
// first failure ends the call; transactions sent before it stay applied.
[[nodiscard]] platform::async::Task<std::expected<void, ErrorResponse>> batch_write_items(
    host::AppHandle app, std::vector<corvabel::dynamodb::BatchWriteInput> inputs, AwsCallScope scope);

}  // namespace corvabel_lib::service::dynamo_table_service
