#pragma once

#include <atomic>

// Athena metadata: the client that lists a region's data catalogues,
// databases, tables and workgroups (every call in the AWS call ledger), the
// discovery of one region through it (bounded concurrency, each scope stored
// as soon as it is read, failed branches reported beside what was found),
// the records built from what was read, and the reload of the stored records
// for the application state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <corvabel/aws_tracing/aws_error.hpp>
#include <corvabel/aws_tracing/error_context.hpp>
#include <corvabel/protocol/app_state.hpp>
#include <corvabel/protocol/tables/discovery.hpp>
#include <platform/async/semaphore.hpp>
#include <platform/async/task.hpp>
#include <platform/aws/athena/athena_client.hpp>
#include <platform/json/value.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/service/aws_call_ledger.hpp"

namespace corvabel_lib::service::athena_service {

using corvabel::aws_tracing::AwsError;
using corvabel::aws_tracing::AwsErrorContext;
using corvabel::protocol::app::AthenaCatalog;
using corvabel::protocol::app::AthenaColumn;
using corvabel::protocol::app::AthenaDatabase;
using corvabel::protocol::app::AthenaTable;
using corvabel::protocol::app::AthenaWorkgroup;
using corvabel::protocol::app::StringMap;
using corvabel::protocol::tables::AthenaDiscoveryError;
using corvabel::protocol::tables::AthenaDiscoveryResult;

// ---- What the metadata client reads ------------------------------------------------

struct AthenaCatalogSummary {
  std::string name;
  std::optional<std::string> catalog_type;
  std::optional<std::string> connection_type;
  std::optional<std::string> status;
  std::optional<std::string> error;
  friend bool operator==(const AthenaCatalogSummary&, const AthenaCatalogSummary&) = default;
};

struct AthenaDatabaseSummary {
  std::string name;
  std::optional<std::string> description;
  std::optional<StringMap<std::string>> parameters;
  friend bool operator==(const AthenaDatabaseSummary&, const AthenaDatabaseSummary&) = default;
};

struct AthenaTableSummary {
  std::string name;
  std::vector<AthenaColumn> columns;
  std::vector<AthenaColumn> partition_keys;
  std::optional<std::string> table_type;
  std::optional<std::string> create_time;       // RFC 3339, UTC
  std::optional<std::string> last_access_time;  // RFC 3339, UTC
  std::optional<StringMap<std::string>> parameters;
  friend bool operator==(const AthenaTableSummary&, const AthenaTableSummary&) = default;
};

struct AthenaWorkgroupSummary {
  std::string name;
  std::optional<std::string> state;
  std::optional<std::string> description;
  std::optional<std::string> selected_engine_version;
  std::optional<std::string> effective_engine_version;
  std::optional<std::string> output_location;
  std::optional<std::string> encryption_option;
  bool managed_query_results_enabled = false;
  bool enforce_workgroup_configuration = false;
  friend bool operator==(const AthenaWorkgroupSummary&, const AthenaWorkgroupSummary&) = default;
};

// None when the entry has no catalogue name.
[[nodiscard]] std::optional<AthenaCatalogSummary> catalog_summary_from_aws(
    const platform::aws::athena::DataCatalogSummary& catalog);
[[nodiscard]] AthenaDatabaseSummary database_summary_from_aws(const platform::aws::athena::Database& database);
// A time outside the years 1 to 9999 leaves its field absent.
[[nodiscard]] AthenaTableSummary table_summary_from_aws(const platform::aws::athena::TableMetadata& table);
// A column without type is of type "string".
[[nodiscard]] AthenaColumn column_from_aws(const platform::aws::athena::Column& column);
[[nodiscard]] AthenaWorkgroupSummary workgroup_summary_from_aws(const platform::aws::athena::WorkGroup& workgroup);

template <class T>
using MetadataCall = platform::async::Task<std::expected<T, AwsError>>;

// The five metadata reads of one profile and region. Each call is lazy:
// nothing is sent until it is first awaited. The list calls gather every page.
class AthenaMetadataClient {
 public:
  virtual ~AthenaMetadataClient() = default;
  [[nodiscard]] virtual MetadataCall<std::vector<AthenaCatalogSummary>> list_catalogs(
      std::optional<std::string> workgroup) const = 0;
  [[nodiscard]] virtual MetadataCall<std::vector<AthenaDatabaseSummary>> list_databases(
      std::string catalog, std::optional<std::string> workgroup) const = 0;
  [[nodiscard]] virtual MetadataCall<std::vector<AthenaTableSummary>> list_tables(
      std::string catalog, std::string database, std::optional<std::string> workgroup) const = 0;
  [[nodiscard]] virtual MetadataCall<std::vector<std::string>> list_workgroups() const = 0;
  [[nodiscard]] virtual MetadataCall<AthenaWorkgroupSummary> get_workgroup(std::string name) const = 0;
};

// The metadata client over the Athena service client: one ledger record per
// operation (all its pages), request summaries redacted, failures as the
// shared AwsError naming the operation, profile, region and resource.
class AthenaSdkMetadataClient final : public AthenaMetadataClient {
 public:
  // `resource` names the account-level calls: the profile's endpoint URL
  // (without user name and password) or "region:{region}".
  AthenaSdkMetadataClient(host::AppHandle app, std::string profile, std::string region, std::string resource,
                          aws_call_ledger::AwsCallScope scope,
                          std::shared_ptr<const platform::aws::athena::AthenaClient> client);

  [[nodiscard]] aws_call_ledger::AwsCallContext call_context(std::string_view operation,
                                                             std::string_view resource) const;
  [[nodiscard]] AwsErrorContext error_context(std::string_view operation, std::string_view resource) const;

  [[nodiscard]] MetadataCall<std::vector<AthenaCatalogSummary>> list_catalogs(
      std::optional<std::string> workgroup) const override;
  [[nodiscard]] MetadataCall<std::vector<AthenaDatabaseSummary>> list_databases(
      std::string catalog, std::optional<std::string> workgroup) const override;
  [[nodiscard]] MetadataCall<std::vector<AthenaTableSummary>> list_tables(
      std::string catalog, std::string database, std::optional<std::string> workgroup) const override;
  [[nodiscard]] MetadataCall<std::vector<std::string>> list_workgroups() const override;
  [[nodiscard]] MetadataCall<AthenaWorkgroupSummary> get_workgroup(std::string name) const override;

  const host::AppHandle app;
  const std::string profile;
  const std::string region;
  const std::string resource;
  const aws_call_ledger::AwsCallScope scope;
  const std::shared_ptr<const platform::aws::athena::AthenaClient> client;
};

// ---- One region's discovery ------------------------------------------------------------

inline constexpr std::size_t kRegionMetadataPermits = 16;
inline constexpr std::size_t kGlobalMetadataPermits = 32;
inline constexpr std::size_t kBranchesInProgress = 16;
inline constexpr std::size_t kMaxBranchErrors = 25;
inline constexpr std::string_view kRegionLimiterClosed = "Athena region metadata limiter closed";
inline constexpr std::string_view kGlobalLimiterClosed = "Athena global metadata limiter closed";

// The process's limiter of metadata calls in flight, made on first use.
[[nodiscard]] const std::shared_ptr<platform::async::Semaphore>& athena_global_metadata_limiter();

// Shared by every branch of one region's discovery.
struct AthenaDiscoveryContext {
  AthenaDiscoveryContext(std::string profile, std::string account_id, std::string region,
                         std::optional<std::string> workgroup);

  std::string discovered_at;  // RFC 3339 with "+00:00"; every record and row of the discovery
  std::string discovery_id;   // a new UUID v4
  std::string profile;
  std::string account_id;
  std::string region;
  std::shared_ptr<platform::async::Semaphore> region_limiter;
  std::optional<std::string> workgroup;
  // Set by the region discovery for its own writes: each scope commits
  // without waiting for the disk, and the discovery syncs the store's log
  // once before it ends (also when abandoned), which makes every one of
  // them durable. Writes made without it wait for the disk at each commit.
  bool batch_store_syncs = false;
  mutable std::atomic<bool> unsynced_store_writes{false};

  // Keeps the first failed call below the region level, or the first that
  // means the sign-in ended once one does; returns its user message.
  std::string branch_failed(const AwsError& error);
  [[nodiscard]] std::optional<AwsError> take_first_branch_failure();

 private:
  std::mutex mutex_;  // "first branch failure lock": compare and store only
  std::optional<AwsError> first_branch_failure_;
};

// A call's own outcome, or the text of the limiter that was closed.
template <class T>
using Limited = std::expected<std::expected<T, AwsError>, std::string>;

// Runs the call while holding a permit of the region limiter and one of the
// process limiter (taken in that order, both given back when the call ends).
template <class T>
[[nodiscard]] platform::async::Task<Limited<T>> call_with_metadata_limits(
    std::shared_ptr<platform::async::Semaphore> region_limiter, MetadataCall<T> call);

struct CatalogBranchOutcome {
  std::vector<AthenaDiscoveryError> errors;
  StringMap<AthenaDatabase> databases;
  StringMap<AthenaTable> tables;
};

struct WorkgroupScopeOutcome {
  StringMap<AthenaWorkgroup> workgroups;
  std::vector<AthenaDiscoveryError> errors;
};

struct RegionDiscovery {
  AthenaDiscoveryResult result;
  std::optional<AwsError> first_branch_failure;
};

// The active Athena records, each map keyed by record id.
struct AthenaMetadataMaps {
  StringMap<AthenaCatalog> catalogs;
  StringMap<AthenaDatabase> databases;
  StringMap<AthenaTable> tables;
  StringMap<AthenaWorkgroup> workgroups;
};

class AthenaService {
 public:
  // One region: the catalogues (their failure or a failed catalogue write
  // fails the region), then each catalogue's databases and tables, then the
  // workgroups; a failure below the region level is a branch error of the
  // result (at most 25). Every scope is stored as soon as it is read.
  [[nodiscard]] static platform::async::Task<std::expected<RegionDiscovery, AwsError>> discover_region_with_client(
      host::AppHandle app, std::shared_ptr<const AthenaMetadataClient> client, std::string profile,
      std::string account_id, std::string region, std::optional<std::string> workgroup);

  // A region's result with only `error`, the failure's user message.
  [[nodiscard]] static AthenaDiscoveryResult failed_region(const AwsError& error);

  [[nodiscard]] static platform::async::Task<CatalogBranchOutcome> discover_catalog_branch(
      host::AppHandle app, std::shared_ptr<const AthenaMetadataClient> client,
      std::shared_ptr<AthenaDiscoveryContext> context, AthenaCatalogSummary catalog);
  [[nodiscard]] static platform::async::Task<WorkgroupScopeOutcome> discover_workgroup_scope(
      host::AppHandle app, std::shared_ptr<const AthenaMetadataClient> client,
      std::shared_ptr<AthenaDiscoveryContext> context);

  [[nodiscard]] static AthenaDiscoveryError discovery_error(std::string region, std::optional<std::string> catalog_name,
                                                            std::optional<std::string> database_name,
                                                            std::string operation, std::string message);
  [[nodiscard]] static AthenaDiscoveryError workgroup_discovery_error(std::string region,
                                                                      std::optional<std::string> workgroup_name,
                                                                      std::string operation, std::string message);
  // Service Athena, operation "ListDataCatalogs", the profile and region, no resource.
  [[nodiscard]] static AwsErrorContext region_error_context(std::string_view profile, std::string_view region);
  // Appends new errors while `errors` holds fewer than 25.
  static void append_branch_errors(std::vector<AthenaDiscoveryError>& errors, std::vector<AthenaDiscoveryError> more);

  // ---- Records and their store ----
  [[nodiscard]] static AthenaCatalog catalog_from_summary(const AthenaDiscoveryContext& context,
                                                          const AthenaCatalogSummary& summary);
  [[nodiscard]] static AthenaDatabase database_from_summary(const AthenaDiscoveryContext& context,
                                                            std::string_view catalog_name,
                                                            const AthenaDatabaseSummary& summary);
  [[nodiscard]] static AthenaTable table_from_summary(const AthenaDiscoveryContext& context,
                                                      std::string_view catalog_name, std::string_view database_name,
                                                      const AthenaTableSummary& summary);
  [[nodiscard]] static AthenaWorkgroup workgroup_from_summary(const AthenaDiscoveryContext& context,
                                                              const AthenaWorkgroupSummary& summary);
  // "s3://{bucket}/...", "s3://[redacted]/..." or "[redacted]"; none for no usable location.
  [[nodiscard]] static std::optional<std::string> redacted_output_location(const std::optional<std::string>& location);

  // Each write holds the store lock for its one transaction; the failure is
  // the lock's or the repository's text.
  [[nodiscard]] static std::expected<void, std::string> persist_catalog_scope(
      const host::AppHandle& app, const AthenaDiscoveryContext& context, const std::vector<AthenaCatalog>& catalogs);
  [[nodiscard]] static std::expected<void, std::string> persist_database_scope(
      const host::AppHandle& app, const AthenaDiscoveryContext& context, std::string_view catalog_name,
      const std::vector<AthenaDatabase>& databases);
  [[nodiscard]] static std::expected<void, std::string> persist_table_scope(const host::AppHandle& app,
                                                                            const AthenaDiscoveryContext& context,
                                                                            std::string_view catalog_name,
                                                                            std::string_view database_name,
                                                                            const std::vector<AthenaTable>& tables);
  // With every GetWorkGroup answered the scope's unseen workgroups turn
  // stale; otherwise only the given ones are written.
  [[nodiscard]] static std::expected<void, std::string> persist_workgroups(
      const host::AppHandle& app, const AthenaDiscoveryContext& context, const std::vector<AthenaWorkgroup>& workgroups,
      bool complete);

  // Under the shared store lock, the four active loads in the order
  // catalogues, databases, tables, workgroups. The first failure ends the
  // reload with its text ("Database error: {}", "JSON error: {}"); without a
  // store "Failed to get database state", with a poisoned lock "Failed to lock
  // database state".
  [[nodiscard]] static std::expected<AthenaMetadataMaps, std::string> load_metadata_from_db(const host::AppHandle& app);

  // The store's metadata revision, read under the store lock; when it is
  // still `known_revision` nothing else is read and the answer is empty,
  // otherwise what load_metadata_from_db answers, at that revision, in the
  // same hold (the table rows are converted after it). The same failures.
  [[nodiscard]] static std::expected<std::optional<corvabel::protocol::app::AthenaMetadata>, std::string>
  load_metadata_changed_since(const host::AppHandle& app, std::uint64_t known_revision);
};

}  // namespace corvabel_lib::service::athena_service
