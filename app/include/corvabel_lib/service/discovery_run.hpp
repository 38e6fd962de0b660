#pragma once

// Discovery runs: one profile searched across several regions at once for
// the data sources the user can open. Each (region, service) pair is a cell
// that opens "running", may report progress, and ends with exactly one final
// status; every change goes to the run's event sink while the run goes on.
// Per profile one run searches at a time: a newer run stops the older one
// and waits for its turn lock. Runs live in memory only.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <corvabel/aws_tracing/aws_error.hpp>
#include <corvabel/protocol/tables/discovery.hpp>
#include <platform/async/cancellation_token.hpp>
#include <platform/async/mutex.hpp>
#include <platform/async/task.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/service/aws_call_ledger.hpp"

namespace corvabel_lib::service::discovery_run {

namespace payload = corvabel::protocol::tables;
using corvabel::aws_tracing::AwsError;
using payload::TableType;

// Takes one event; called from several region tasks at once.
using EventSink = std::function<void(const payload::DiscoveryRunEvent&)>;
using SharedSink = std::shared_ptr<const EventSink>;

inline constexpr std::string_view kNewerSearchStopped = "A newer search for this profile stopped this one.";

// ---- Registry -----------------------------------------------------------------

struct RegisteredRun {
  platform::async::CancellationToken token;
  std::shared_ptr<platform::async::Mutex> profile_lock;
};

// The process-wide registry of runs. Entries are replaced by a profile's
// next run and never removed; early cancels stay until their run registers.
class DiscoveryRuns {
 public:
  // A run id cancelled before it registered starts cancelled with a lock of
  // its own and leaves the profile's current run alone. Otherwise the
  // profile's previous run is cancelled and its turn lock handed on.
  [[nodiscard]] RegisteredRun register_run(const std::string& profile, const std::string& run_id);
  // Cancels the registered run with this id, or remembers the id.
  void cancel(const std::string& run_id);
  [[nodiscard]] bool has_early_cancel(std::string_view run_id) const;

 private:
  struct ProfileRun {
    std::string run_id;
    platform::async::CancellationToken token;
    std::shared_ptr<platform::async::Mutex> profile_lock;
  };
  mutable std::mutex mutex_;  // "discovery runs lock": map and set work only
  std::map<std::string, ProfileRun, std::less<>> by_profile_;
  std::set<std::string, std::less<>> early_cancels_;
};

// Registers the empty registry (the first registration wins).
void register_discovery_runs(const host::AppHandle& app);

// ---- Cells ----------------------------------------------------------------------

// The event outlet of one region of a run.
class RegionCells {
 public:
  RegionCells(std::string region, SharedSink sink) : region_(std::move(region)), sink_(std::move(sink)) {}

  [[nodiscard]] const std::string& region() const noexcept { return region_; }
  // Records an ending (any status but "running") and hands the event to the
  // sink outside the lock; without a sink the event is dropped unrecorded.
  void send(const payload::DiscoveryRunEvent& event);
  // Sends "failed" for each listed service whose cell has not ended, in
  // list order.
  void fail_open_cells(const std::vector<TableType>& services);

 private:
  std::string region_;
  SharedSink sink_;
  std::mutex mutex_;  // "ended cells lock"
  std::vector<TableType> ended_;
};

// ---- Region services ---------------------------------------------------------------

using DynamoTables = corvabel::protocol::app::StringMap<corvabel::protocol::app::AppDynamoTable>;  // by ARN
// Called after each ListTables page with (names so far, pages so far).
using ProgressFn = std::function<void(std::uint32_t, std::uint32_t)>;

struct AthenaOutcome {
  payload::AthenaDiscoveryResult result;
  std::optional<AwsError> error;  // stands for the failed branches
};

struct DsqlOutcome {
  payload::DsqlDiscoveryResult result;
  std::optional<AwsError> error;
};

// The per-region searches of a run; may be called concurrently.
class RegionServices {
 public:
  virtual ~RegionServices() = default;
  // Whether this implementation can search the service at all; the run
  // leaves out the others as it leaves out local-endpoint exclusions.
  [[nodiscard]] virtual bool offers(TableType service) const = 0;
  [[nodiscard]] virtual platform::async::Task<std::expected<DynamoTables, AwsError>> dynamodb(
      std::string region, ProgressFn progress) const = 0;
  [[nodiscard]] virtual platform::async::Task<std::expected<AthenaOutcome, AwsError>> athena(
      std::string region) const = 0;
  [[nodiscard]] virtual platform::async::Task<DsqlOutcome> dsql(std::string region) const = 0;
};

// The AWS searches for one run's profile, workgroup and call scope: DynamoDB,
// Athena and Aurora DSQL.
class AwsRegionServices final : public RegionServices {
 public:
  AwsRegionServices(host::AppHandle app, std::string profile, std::optional<std::string> workgroup,
                    aws_call_ledger::AwsCallScope scope);
  [[nodiscard]] bool offers(TableType service) const override;
  [[nodiscard]] platform::async::Task<std::expected<DynamoTables, AwsError>> dynamodb(
      std::string region, ProgressFn progress) const override;
  [[nodiscard]] platform::async::Task<std::expected<AthenaOutcome, AwsError>> athena(std::string region) const override;
  [[nodiscard]] platform::async::Task<DsqlOutcome> dsql(std::string region) const override;

 private:
  host::AppHandle app_;
  std::string profile_;
  std::optional<std::string> workgroup_;
  aws_call_ledger::AwsCallScope scope_;
};

// ---- Cell procedures --------------------------------------------------------------
// Each opens its cell at once (the "running" event, when the service is
// requested) and returns the rest of the cell as a task, so a region's
// cells open in the order they are called. An unrequested service sends
// nothing and yields no member.

[[nodiscard]] platform::async::Task<std::optional<payload::DynamoDiscoveryResult>> dynamodb_cell(
    const std::vector<TableType>& requested, std::shared_ptr<const RegionServices> services,
    std::shared_ptr<RegionCells> cells);
[[nodiscard]] platform::async::Task<std::optional<payload::AthenaDiscoveryResult>> athena_cell(
    const std::vector<TableType>& requested, std::shared_ptr<const RegionServices> services,
    std::shared_ptr<RegionCells> cells);
[[nodiscard]] platform::async::Task<std::optional<payload::DsqlDiscoveryResult>> dsql_cell(
    const std::vector<TableType>& requested, std::shared_ptr<const RegionServices> services,
    std::shared_ptr<RegionCells> cells);

// ---- Runs ---------------------------------------------------------------------------

// Builds the services of one run (tests hand in fakes).
using ServicesFactory =
    std::function<std::shared_ptr<const RegionServices>(const host::AppHandle&, const payload::DiscoverTablesRequest&)>;

// The search of a registered run: waits for the profile lock, searches at
// most 8 regions at once and collects their results in request order.
[[nodiscard]] platform::async::Task<payload::DiscoveryRunSummary> search(RegisteredRun registered,
                                                                         std::shared_ptr<const RegionServices> services,
                                                                         std::vector<std::string> regions,
                                                                         std::vector<TableType> service_list,
                                                                         SharedSink sink);

// A whole run: checks, registration, search, then the state refresh.
[[nodiscard]] platform::async::Task<std::expected<payload::DiscoveryRunSummary, std::string>> run(
    host::AppHandle app, payload::DiscoverTablesRequest request, std::string run_id,
    std::vector<TableType> local_exclusions, SharedSink sink, ServicesFactory make_services = {});

// run_discovery: the request's run id, "athena" and "dsql" left out for a
// local endpoint, events to `sink`.
[[nodiscard]] platform::async::Task<std::expected<payload::DiscoveryRunSummary, std::string>> run_with_events(
    host::AppHandle app, payload::DiscoveryRunRequest request, EventSink sink, ServicesFactory make_services = {});

// discover_tables_multi_region: a fresh run id, "dsql" left out for a local
// endpoint, no events; a run stopped by a newer one fails with
// kNewerSearchStopped.
[[nodiscard]] platform::async::Task<std::expected<std::vector<payload::DiscoverTablesRegionResult>, std::string>>
run_without_events(host::AppHandle app, payload::DiscoverTablesRequest request, ServicesFactory make_services = {});

}  // namespace corvabel_lib::service::discovery_run
