/*
 * Searches the requested regions for DynamoDB tables, Athena databases and DSQL clusters, and
 * reports progress as events. A run is checked and registered, which cancels the profile's
 * previous run, then waits for the profile's turn lock, searches its regions side by side and
 * refreshes the app state. Each region runs one cell per requested service; a cell sends a running
 * event when it opens and a final event when it ends. Cancellation travels through the run's
 * token: a stopped region takes down its cells before it returns, and the turn lock is held until
 * then, so two searches of one profile do not overlap.
 */
#include "corvabel_lib/service/discovery_run.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include <corvabel/aws_auth/local_endpoint.hpp>
#include <corvabel/aws_tracing/aws_failure_extraction.hpp>
#include <platform/async/join_set.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/select.hpp>
#include <platform/async/semaphore.hpp>
#include <platform/base/log.hpp>
#include <platform/base/random.hpp>
#include <platform/json/writer.hpp>

#include "corvabel_lib/host/state_refresh.hpp"
#include "corvabel_lib/service/athena_service.hpp"
#include "corvabel_lib/service/dsql_discovery.hpp"
#include "corvabel_lib/service/aws_profile_service.hpp"
#include "corvabel_lib/service/dynamo_table_service.hpp"

namespace corvabel_lib::service::discovery_run {

namespace discovery_detail {

namespace async = platform::async;
using payload::DiscoveryCellStatus;
using payload::DiscoveryRunEvent;

constexpr std::string_view kLogTarget = "corvabel_lib::service::discovery_run";
// Regions searched at the same time within one run. With 12 regions, 8 start at once and the other
// 4 each wait for a permit.
constexpr std::size_t kRegionPermits = 8;

// Blank after trimming: only white space (ASCII, or the UTF-8 forms of the
// Unicode spaces a pasted region name may carry).
bool blank_region_name(std::string_view name) {
  static constexpr std::string_view kWide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                               "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                               "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  while (!name.empty()) {
    const char c = name.front();
    // The range from '\t' to '\r' is codes 9 to 13: tab, line feed, vertical tab, form feed and
    // carriage return.
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      name.remove_prefix(1);
      continue;
    }
    const auto* wide = std::find_if(std::begin(kWide), std::end(kWide),
                                    [&](std::string_view space) { return name.starts_with(space); });
    if (wide == std::end(kWide)) return false;
    // The wide spaces take two or three bytes in UTF-8, so the whole matched sequence is removed,
    // not one byte.
    name.remove_prefix(wide->size());
  }
  return true;
}

bool contains_service(const std::vector<TableType>& list, TableType service) {
  return std::find(list.begin(), list.end(), service) != list.end();
}

platform::json::Value aws_error_value(const AwsError& error) {
  // The error becomes a JSON value by being written as text and parsed again; if the parse fails,
  // the event carries a default value instead.
  auto parsed = platform::json::parse(platform::json::to_json_text(error));
  return parsed ? std::move(*parsed) : platform::json::Value();
}

std::optional<platform::json::Value> aws_error_value(const std::optional<AwsError>& error) {
  if (!error) return std::nullopt;
  return aws_error_value(*error);
}

// Fills only what every event has; the caller adds count, pages, partial or error where they
// apply.
DiscoveryRunEvent cell_event(const RegionCells& cells, TableType service, DiscoveryCellStatus status) {
  DiscoveryRunEvent event;
  event.region = cells.region();
  event.service = service;
  event.status = status;
  return event;
}

DiscoveryCellStatus failure_status(const AwsError& error) {
  return corvabel::aws_tracing::is_access_denied(error) ? DiscoveryCellStatus::denied : DiscoveryCellStatus::failed;
}

template <class T>
async::Task<std::optional<T>> absent_member() {
  co_return std::nullopt;
}

// The progress hook of a DynamoDB cell: keeps the latest page count for the
// final event and reports each page as "running".
struct DynamoProgress {
  std::shared_ptr<RegionCells> cells;
  // Shared, because the hook is passed on by value: the copy that counts pages and the one the
  // cell body keeps must see the same number. It stays 0 when no page is reported.
  std::shared_ptr<std::uint32_t> pages = std::make_shared<std::uint32_t>(0);
  void operator()(std::uint32_t count, std::uint32_t page_count) const {
    *pages = page_count;
    auto event = cell_event(*cells, TableType::dynamodb, DiscoveryCellStatus::running);
    event.count = count;
    event.pages = page_count;
    cells->send(event);
  }
};

// A failed listing does not fail the task. It goes out as a denied or failed event and comes back
// as a result with its error text set, so the region's other cells carry on.
async::Task<std::optional<payload::DynamoDiscoveryResult>> dynamodb_cell_body(
    std::shared_ptr<const RegionServices> services, std::shared_ptr<RegionCells> cells) {
  DynamoProgress progress{cells};
  auto listing = services->dynamodb(cells->region(), progress);
  auto listed = co_await std::move(listing);
  payload::DynamoDiscoveryResult result;
  if (listed) {
    auto event = cell_event(*cells, TableType::dynamodb, DiscoveryCellStatus::done);
    // The count is read before the tables are moved into the result below.
    event.count = static_cast<std::uint32_t>(listed->size());
    event.pages = *progress.pages;
    cells->send(event);
    result.tables = std::move(*listed);
  } else {
    auto event = cell_event(*cells, TableType::dynamodb, failure_status(listed.error()));
    event.error = aws_error_value(listed.error());
    cells->send(event);
    result.error = listed.error().user_message;
  }
  co_return result;
}

async::Task<std::optional<payload::AthenaDiscoveryResult>> athena_cell_body(
    std::shared_ptr<const RegionServices> services, std::shared_ptr<RegionCells> cells) {
  auto searching = services->athena(cells->region());
  auto found = co_await std::move(searching);
  if (found) {
    auto event = cell_event(*cells, TableType::athena, DiscoveryCellStatus::done);
    event.count = static_cast<std::uint32_t>(found->result.databases.size());
    // Failed branches do not make the cell fail: it ends as done, marked partial, with the
    // databases that were found. Three databases and one branch error give count 3 and partial
    // true.
    event.partial = !found->result.branch_errors.empty();
    event.error = aws_error_value(found->error);
    cells->send(event);
    co_return std::move(found->result);
  }
  auto event = cell_event(*cells, TableType::athena, failure_status(found.error()));
  event.error = aws_error_value(found.error());
  cells->send(event);
  payload::AthenaDiscoveryResult failed_region;
  failed_region.error = found.error().user_message;
  co_return failed_region;
}

// A notice decides before the error text does. A result with both an access_denied notice and an
// error is denied, not failed; without a notice, the error alone decides between failed and done.
DiscoveryCellStatus dsql_status(const payload::DsqlDiscoveryResult& result) {
  if (result.notice) {
    switch (result.notice->kind) {
      case payload::DsqlDiscoveryNoticeKind::access_denied:
        return DiscoveryCellStatus::denied;
      case payload::DsqlDiscoveryNoticeKind::unsupported_region:
        return DiscoveryCellStatus::unavailable;
      case payload::DsqlDiscoveryNoticeKind::timeout:
        return DiscoveryCellStatus::failed;
    }
  }
  return result.error ? DiscoveryCellStatus::failed : DiscoveryCellStatus::done;
}

async::Task<std::optional<payload::DsqlDiscoveryResult>> dsql_cell_body(std::shared_ptr<const RegionServices> services,
                                                                        std::shared_ptr<RegionCells> cells) {
  auto searching = services->dsql(cells->region());
  auto found = co_await std::move(searching);
  auto event = cell_event(*cells, TableType::dsql, dsql_status(found.result));
  // Only a finished search gives a count, so a denied or failed cell does not look like one that
  // found 0 clusters.
  if (event.status == DiscoveryCellStatus::done) event.count = static_cast<std::uint32_t>(found.result.clusters.size());
  event.error = aws_error_value(found.error);
  cells->send(event);
  co_return std::move(found.result);
}

// A cell of a region: its task (empty when the cell was not requested, and
// once its result is taken) and a semaphore that gets a permit once the
// task's frame is gone, also after an abort.
template <class T>
struct CellRun {
  async::JoinHandle<T> task;
  std::shared_ptr<async::Semaphore> ended;
  // Points into the region's result, which must outlive each wait for this cell.
  T* out;
};

template <class T>
CellRun<T> run_cell(bool requested, async::Task<T> cell, T& out) {
  // A cell that was not requested starts with its permit there, so waiting for it returns at once;
  // a requested one starts at 0 and gets its permit when the task finishes.
  CellRun<T> run{{}, std::make_shared<async::Semaphore>(requested ? 0 : 1), &out};
  if (requested) {
    run.task = async::spawn(std::move(cell));
    run.task.on_finish([ended = run.ended] { ended->add_permits(1); });
  }
  return run;
}

// How waiting for the cells went: all ended with their results taken, the
// run was cancelled first, or a cell broke off (which breaks off its region).
struct CellWait {
  bool stopped = false;
  std::optional<std::string> failure;
  // True only when no wait was cut short and no cell broke off. A service error that a cell
  // reported in its result still counts as ended.
  bool ended() const { return !stopped && !failure; }
};

// The cell's end is looked at before the cancellation, so a cell that ended as
// the run was cancelled keeps its result.
template <class T>
async::Task<CellWait> wait_for_cell(CellRun<T>& cell, async::CancellationToken token) {
  // Index 0 means the cell has ended, index 1 that the run was cancelled. The permit taken here
  // goes back when this wait returns, so the same cell can be waited for again.
  auto racing = async::select(cell.ended->acquire(), token.cancelled());
  auto raced = co_await std::move(racing);
  if (raced.index() == 1) co_return CellWait{true, std::nullopt};
  // Either the cell was not requested or an earlier wait took its result; in both cases there is
  // nothing left to join.
  if (!cell.task) co_return CellWait{};
  auto joined = co_await cell.task;
  // Clearing the handle marks the result as taken, so a second wait does not join the same task
  // again.
  cell.task = async::JoinHandle<T>();
  if (joined) {
    *cell.out = std::move(*joined);
    co_return CellWait{};
  }
  // A task that failed by itself gives its detail text. Other errors, such as the one left by an
  // abort, give their general message.
  if (joined.error().code == async::ErrorCode::task_failed) co_return CellWait{false, joined.error().detail};
  co_return CellWait{false, joined.error().message()};
}

// The cells in order, up to the first that does not end.
template <class A, class B, class C>
async::Task<CellWait> wait_for_cells(CellRun<A>& a, CellRun<B>& b, CellRun<C>& c, async::CancellationToken token) {
  auto first = wait_for_cell(a, token);
  CellWait waited = co_await std::move(first);
  if (!waited.ended()) co_return waited;
  auto second = wait_for_cell(b, token);
  waited = co_await std::move(second);
  if (!waited.ended()) co_return waited;
  auto third = wait_for_cell(c, token);
  co_return co_await std::move(third);
}

// Aborts the cells and waits until all of them are gone.
template <class A, class B, class C>
async::Task<void> stop_cells(CellRun<A>& a, CellRun<B>& b, CellRun<C>& c) {
  a.task.abort();
  b.task.abort();
  c.task.abort();
  // An abort only asks a task to end. The permit shows that its frame is gone, so taking one from
  // each cell is the actual wait, and it passes at once for a cell that has ended or never ran.
  for (const auto& ended : {a.ended, b.ended, c.ended}) {
    auto waiting = ended->acquire();
    (void)co_await std::move(waiting);
  }
}

// One region: a permit of the run's semaphore for the whole search, the
// requested cells opened in the order dynamodb, athena, dsql, then run side
// by side; none when the run's token is cancelled first (the region was
// stopped). A stopped region aborts its cells and waits until they are gone,
// so nothing of a stopped search still runs once its run gives up the
// profile's turn to a newer one.
async::Task<std::optional<payload::DiscoverTablesRegionResult>> search_region(
    async::CancellationToken token, std::shared_ptr<async::Semaphore> permits,
    std::shared_ptr<const RegionServices> services, std::shared_ptr<const std::vector<TableType>> list,
    std::shared_ptr<RegionCells> cells) {
  auto acquiring = async::select(permits->acquire(), token.cancelled());
  auto acquired = co_await std::move(acquiring);
  // Stopped while still queued: no cell was opened, so no event was sent for this region.
  if (acquired.index() == 1) co_return std::nullopt;
  // Kept in this frame until the region returns, so that its place stays taken while its cells are
  // being stopped too.
  auto permit = std::move(std::get<0>(acquired));
  // Throwing makes the region's task fail, which search logs and answers with failed events for
  // the region's services.
  if (!permit) throw std::runtime_error(permit.error().message());
  payload::DiscoverTablesRegionResult result;
  result.region = cells->region();
  // Every cell opens before any of them runs, so a fast listing's progress
  // never comes before a slower cell's opening event. Only the requested
  // cells run: one not requested is a known none, never a task still to be
  // scheduled when the run is cancelled.
  auto dynamo_cell = dynamodb_cell(*list, services, cells);
  auto athena_opened = athena_cell(*list, services, cells);
  auto dsql_opened = dsql_cell(*list, services, cells);
  // From here on the cells run and write into result through their out pointers, so result must
  // stay in this frame until they are gone.
  auto dynamo = run_cell(contains_service(*list, TableType::dynamodb), std::move(dynamo_cell), result.dynamodb);
  auto athena = run_cell(contains_service(*list, TableType::athena), std::move(athena_opened), result.athena);
  auto dsql = run_cell(contains_service(*list, TableType::dsql), std::move(dsql_opened), result.dsql);

  auto waiting = wait_for_cells(dynamo, athena, dsql, token);
  const CellWait waited = co_await std::move(waiting);
  if (waited.ended()) co_return result;
  // The other cells are gone before the region reports, so none of them
  // sends an event after the region's open cells were failed, and none still
  // runs once a newer run takes the profile's turn.
  auto stopping = stop_cells(dynamo, athena, dsql);
  co_await std::move(stopping);
  // Thrown only after the cells have stopped. The whole region is given up, including results of
  // cells that had already ended.
  if (waited.failure) throw std::runtime_error(*waited.failure);
  // A cell's final event and its end come with no pause between them, so an
  // abort cannot part them: a region whose every cell had sent its final
  // event when the run was cancelled keeps its result.
  auto keeping = wait_for_cells(dynamo, athena, dsql, async::CancellationToken());
  const CellWait kept = co_await std::move(keeping);
  if (!kept.ended()) co_return std::nullopt;
  co_return result;
}

// Cuts off the fraction, so 1,999 microseconds give 1. A negative time gives 0, as the cast to an
// unsigned type would turn it into a huge number.
std::uint64_t whole_milliseconds(async::Duration elapsed) {
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

async::Task<std::expected<payload::DiscoveryRunSummary, std::string>> run_body(
    host::AppHandle app, payload::DiscoverTablesRequest request, std::string run_id,
    std::vector<TableType> local_exclusions, SharedSink sink, ServicesFactory make_services) {
  // 1-3. Checks, in this order; nothing is registered when one fails.
  if (auto configured = aws_profile_service::ensure_profile_configured(request.profile_name); !configured) {
    co_return std::unexpected(std::move(configured.error()));
  }
  for (const auto& region : request.regions) {
    if (blank_region_name(region)) co_return std::unexpected(std::string("Region names cannot be empty"));
  }
  auto runs = app.try_state<DiscoveryRuns>();
  if (!runs) co_return std::unexpected(std::string("Failed to get discovery run state"));

  // 4. Registration.
  RegisteredRun registered = runs->register_run(request.profile_name, run_id);

  // 5-7. The service list, less the local-endpoint exclusions and what the
  // services cannot search.
  std::vector<TableType> list = request.requested_table_types();
  auto endpoint = aws_profile_service::profile_endpoint_snapshot(app, request.profile_name);
  // If the endpoint cannot be read, the run goes on as not local, and local_exclusions is not
  // applied.
  const bool local =
      endpoint && corvabel::aws_auth::is_local_endpoint(corvabel::aws_auth::normalize_endpoint_url(*endpoint));
  std::shared_ptr<const RegionServices> services =
      make_services ? make_services(app, request)
                    : std::make_shared<AwsRegionServices>(
                          app, request.profile_name, request.workgroup,
                          aws_call_ledger::AwsCallScope{std::nullopt, request.flow_id, request.tab_id});
  // With DynamoDB, Athena and DSQL requested on a local endpoint and only DSQL excluded there,
  // DynamoDB and Athena remain. The exclusions have no effect on other endpoints.
  std::erase_if(list, [&](TableType service) {
    return (local && contains_service(local_exclusions, service)) || !services->offers(service);
  });

  // 8-13. The search, under the profile's turn lock.
  auto searching = search(std::move(registered), services, std::move(request.regions), std::move(list), sink);
  payload::DiscoveryRunSummary summary = co_await std::move(searching);

  // 14. The state refresh.
  auto refreshing = host::refresh_app_state(app);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) {
    co_return std::unexpected("Failed to refresh app state after table discovery: " + refreshed.error());
  }
  co_return summary;
}

}  // namespace discovery_detail

namespace detail = discovery_detail;

// ---- Registry ---------------------------------------------------------------------

RegisteredRun DiscoveryRuns::register_run(const std::string& profile, const std::string& run_id) {
  std::lock_guard lock(mutex_);
  platform::async::CancellationToken token;
  // The cancel for this run came first. It is used up here, and the run gets a cancelled token
  // with a lock of its own; it never enters by_profile_, so the profile's current run is left
  // alone.
  if (auto early = early_cancels_.find(run_id); early != early_cancels_.end()) {
    early_cancels_.erase(early);
    token.cancel();
    return {token, std::make_shared<platform::async::Mutex>()};
  }
  std::shared_ptr<platform::async::Mutex> turn;
  if (auto previous = by_profile_.find(profile); previous != by_profile_.end()) {
    // The newer run takes over the same lock object. It can be registered at once, but search must
    // wait until the old run has stopped and let go of the lock.
    previous->second.token.cancel();
    turn = previous->second.profile_lock;
  } else {
    turn = std::make_shared<platform::async::Mutex>();
  }
  by_profile_.insert_or_assign(profile, ProfileRun{run_id, token, turn});
  return {token, turn};
}

void DiscoveryRuns::cancel(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  // The map is keyed by profile, so a run id has to be looked for entry by entry.
  for (const auto& [profile, entry] : by_profile_) {
    if (entry.run_id == run_id) {
      entry.token.cancel();
      return;
    }
  }
  // No registered run has this id, so it is kept for register_run. For example, cancel of "r1"
  // followed by registering "r1" gives a token that is already cancelled, and the search ends
  // without opening a region.
  early_cancels_.insert(run_id);
}

bool DiscoveryRuns::has_early_cancel(std::string_view run_id) const {
  std::lock_guard lock(mutex_);
  return early_cancels_.find(run_id) != early_cancels_.end();
}

void register_discovery_runs(const host::AppHandle& app) { app.manage(std::make_shared<DiscoveryRuns>()); }

// ---- Cells ------------------------------------------------------------------------

void RegionCells::send(const payload::DiscoveryRunEvent& event) {
  // Without a sink nothing is recorded either; ended_ serves only to decide which events are still
  // owed.
  if (!sink_) return;
  // Any status but running is final for its service. It is noted before the event goes out, and
  // the lock is released before the sink is called, so the lock does not keep sink calls from
  // overlapping.
  if (event.status != payload::DiscoveryCellStatus::running) {
    std::lock_guard lock(mutex_);
    ended_.push_back(event.service);
  }
  (*sink_)(event);
}

// Gives each listed service without a final event a failed one, so that no cell is left showing as
// running. If DynamoDB ended and Athena did not, only Athena gets an event. The region's cells
// must be gone first, or one could still send its own final event.
void RegionCells::fail_open_cells(const std::vector<TableType>& services) {
  for (TableType service : services) {
    bool ended = false;
    {
      // Released before send, which locks the same mutex.
      std::lock_guard lock(mutex_);
      ended = detail::contains_service(ended_, service);
    }
    if (!ended) send(detail::cell_event(*this, service, payload::DiscoveryCellStatus::failed));
  }
}

// A plain function, not a coroutine: the opening event is sent during the call, before the
// returned task is started. The search relies on this to open all cells before any of them runs.
platform::async::Task<std::optional<payload::DynamoDiscoveryResult>> dynamodb_cell(
    const std::vector<TableType>& requested, std::shared_ptr<const RegionServices> services,
    std::shared_ptr<RegionCells> cells) {
  if (!detail::contains_service(requested, TableType::dynamodb)) {
    return detail::absent_member<payload::DynamoDiscoveryResult>();
  }
  cells->send(detail::cell_event(*cells, TableType::dynamodb, payload::DiscoveryCellStatus::running));
  return detail::dynamodb_cell_body(std::move(services), std::move(cells));
}

// Opens like dynamodb_cell, with the event sent by the call itself and the search left to the
// returned task.
platform::async::Task<std::optional<payload::AthenaDiscoveryResult>> athena_cell(
    const std::vector<TableType>& requested, std::shared_ptr<const RegionServices> services,
    std::shared_ptr<RegionCells> cells) {
  if (!detail::contains_service(requested, TableType::athena)) {
    return detail::absent_member<payload::AthenaDiscoveryResult>();
  }
  cells->send(detail::cell_event(*cells, TableType::athena, payload::DiscoveryCellStatus::running));
  return detail::athena_cell_body(std::move(services), std::move(cells));
}

// Follows the same pattern as the other two cells; services not in the list get a task without a
// result and no event.
platform::async::Task<std::optional<payload::DsqlDiscoveryResult>> dsql_cell(
    const std::vector<TableType>& requested, std::shared_ptr<const RegionServices> services,
    std::shared_ptr<RegionCells> cells) {
  if (!detail::contains_service(requested, TableType::dsql)) {
    return detail::absent_member<payload::DsqlDiscoveryResult>();
  }
  cells->send(detail::cell_event(*cells, TableType::dsql, payload::DiscoveryCellStatus::running));
  return detail::dsql_cell_body(std::move(services), std::move(cells));
}

// ---- Region services ----------------------------------------------------------------

AwsRegionServices::AwsRegionServices(host::AppHandle app, std::string profile, std::optional<std::string> workgroup,
                                     aws_call_ledger::AwsCallScope scope)
    : app_(std::move(app)), profile_(std::move(profile)), workgroup_(std::move(workgroup)), scope_(std::move(scope)) {}

// Other table types are removed from the run's list before the search, so no cell is opened for
// them.
bool AwsRegionServices::offers(TableType service) const {
  return service == TableType::dynamodb || service == TableType::athena || service == TableType::dsql;
}

platform::async::Task<std::expected<DynamoTables, AwsError>> AwsRegionServices::dynamodb(std::string region,
                                                                                         ProgressFn progress) const {
  auto listing =
      dynamo_table_service::discover_tables_by_page(app_, profile_, std::move(region), scope_, std::move(progress));
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  DynamoTables tables;
  // Copies the listed tables into the protocol's type under the same keys; only name, ARN, region
  // and profile are carried over.
  for (auto& [arn, table] : *listed) {
    tables.emplace(arn, corvabel::protocol::app::AppDynamoTable{table.name, table.arn, table.region, table.profile});
  }
  co_return tables;
}

platform::async::Task<std::expected<AthenaOutcome, AwsError>> AwsRegionServices::athena(std::string region) const {
  namespace athena = athena_service;
  // Read again for every region, so each Athena search uses the endpoint stored at that moment.
  // Unlike in run_body, a failed read ends the cell here.
  auto stored_endpoint = aws_profile_service::profile_endpoint_snapshot(app_, profile_);
  if (!stored_endpoint) {
    co_return std::unexpected(aws_call_ledger::app_error(athena::AthenaService::region_error_context(profile_, region),
                                                         stored_endpoint.error()));
  }
  const std::optional<std::string> endpoint = corvabel::aws_auth::normalize_endpoint_url(*stored_endpoint);
  auto configuring = dynamo_table_service::dynamodb_config(profile_, region, endpoint);
  platform::aws::ClientConfig config = co_await std::move(configuring);

  std::string account_id = "000000000000";  // what a local endpoint answers for
  // The account id is looked up only for a non-local endpoint, and a failed lookup ends the cell
  // before any Athena call is made.
  if (!corvabel::aws_auth::is_local_endpoint(endpoint)) {
    auto identifying = dynamo_table_service::record_caller_identity_account_id(app_, config, profile_, region, scope_);
    auto identity = co_await std::move(identifying);
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    account_id = std::move(*identity);
  }

  // Records and errors name the endpoint, never credentials written into its URL.
  std::string resource = endpoint ? dynamo_table_service::endpoint_without_userinfo(*endpoint) : "region:" + region;
  // Must be set before the config is moved into the client below.
  if (endpoint) config.endpoint_url = *endpoint;
  auto client = std::make_shared<const athena::AthenaSdkMetadataClient>(
      app_, profile_, region, std::move(resource), scope_,
      std::make_shared<const platform::aws::athena::AthenaClient>(std::move(config)));
  auto discovering = athena::AthenaService::discover_region_with_client(app_, std::move(client), profile_,
                                                                        std::move(account_id), region, workgroup_);
  auto discovered = co_await std::move(discovering);
  if (!discovered) co_return std::unexpected(std::move(discovered.error()));
  // The first branch failure travels beside the result, so the cell can end as done and still send
  // the error with its event.
  co_return AthenaOutcome{std::move(discovered->result), std::move(discovered->first_branch_failure)};
}

// This search has no separate failure path: the notice and error text go into the result, where
// dsql_status reads them, and the structured error goes to the event.
platform::async::Task<DsqlOutcome> AwsRegionServices::dsql(std::string region) const {
  auto discovering = dsql_discovery::discover_region(app_, profile_, std::move(region), scope_);
  dsql_discovery::DsqlRegionOutcome found = co_await std::move(discovering);
  DsqlOutcome outcome;
  outcome.result.clusters = std::move(found.clusters);
  outcome.result.notice = std::move(found.notice);
  outcome.result.error = std::move(found.failure);
  outcome.error = std::move(found.error);
  co_return outcome;
}

// ---- Runs -----------------------------------------------------------------------------

platform::async::Task<payload::DiscoveryRunSummary> search(RegisteredRun registered,
                                                           std::shared_ptr<const RegionServices> services,
                                                           std::vector<std::string> regions,
                                                           std::vector<TableType> service_list, SharedSink sink) {
  namespace async = platform::async;
  // Held until this coroutine ends. An older run of the profile was cancelled at registration, so
  // the wait lasts until its regions have stopped.
  auto turn = co_await registered.profile_lock->lock();
  payload::DiscoveryRunSummary summary;
  // Looked at after the wait, because a newer run may have come meanwhile. If A is running and B
  // and then C are registered, B finds itself cancelled when it gets the lock and returns without
  // sending any event.
  if (registered.token.is_cancelled()) {
    summary.cancelled = true;
    co_return summary;
  }

  auto& clock = async::current_runtime().clock();
  const auto started = clock.now();
  auto permits = std::make_shared<async::Semaphore>(detail::kRegionPermits);
  auto list = std::make_shared<const std::vector<TableType>>(std::move(service_list));
  std::vector<std::shared_ptr<RegionCells>> cells;
  // One slot per region, so results keep the order of the request whichever region finishes first.
  std::vector<std::optional<payload::DiscoverTablesRegionResult>> slots(regions.size());
  // Tasks are joined in the order they finish, and the id leads back to the region's index for its
  // slot, name and cells.
  std::map<async::TaskId, std::size_t> region_of_task;
  async::JoinSet<std::optional<payload::DiscoverTablesRegionResult>> tasks;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    cells.push_back(std::make_shared<RegionCells>(regions[i], sink));
    auto body = detail::search_region(registered.token, permits, services, list, cells.back());
    region_of_task.emplace(tasks.spawn(std::move(body)), i);
  }

  bool region_stopped = false;
  // Ends when no task is left, so every region has stopped by the time the summary is built and
  // the lock is released.
  while (auto ended = co_await tasks.join_next()) {
    const std::size_t index = region_of_task.at(ended->id);
    if (ended->result) {
      if (*ended->result) {
        slots[index] = std::move(**ended->result);
      } else {
        // An empty result is how search_region says that it was stopped.
        region_stopped = true;
      }
    } else if (ended->result.error().code == async::ErrorCode::cancelled) {
      region_stopped = true;
    } else {
      platform::base::log::error(detail::kLogTarget, "Discovery in {} panicked: {}", regions[index],
                                 ended->result.error().detail);
      // The region's cells were stopped before its task failed, so no late event can follow these.
      // The other regions go on, and this one is missing from the results without marking the run
      // as cancelled.
      cells[index]->fail_open_cells(*list);
    }
  }

  for (auto& slot : slots) {
    // Regions without a result are skipped: with a, b and c requested and b stopped, the results
    // are a, c.
    if (slot) summary.results.push_back(std::move(*slot));
  }
  // Taken from what happened to the regions, not from the token: a run cancelled after its last
  // region had finished is still reported as complete.
  summary.cancelled = region_stopped;
  summary.duration_ms = detail::whole_milliseconds(clock.now() - started);
  co_return summary;
}

platform::async::Task<std::expected<payload::DiscoveryRunSummary, std::string>> run(
    host::AppHandle app, payload::DiscoverTablesRequest request, std::string run_id,
    std::vector<TableType> local_exclusions, SharedSink sink, ServicesFactory make_services) {
  // The arguments are moved into the coroutine's own frame, so the caller's objects need not
  // outlive this call.
  return detail::run_body(std::move(app), std::move(request), std::move(run_id), std::move(local_exclusions),
                          std::move(sink), std::move(make_services));
}

platform::async::Task<std::expected<payload::DiscoveryRunSummary, std::string>> run_with_events(
    host::AppHandle app, payload::DiscoveryRunRequest request, EventSink sink, ServicesFactory make_services) {
  return detail::run_body(std::move(app), std::move(request.request), std::move(request.run_id),
                          {TableType::athena, TableType::dsql}, std::make_shared<const EventSink>(std::move(sink)),
                          std::move(make_services));
}

namespace discovery_detail {
async::Task<std::expected<std::vector<payload::DiscoverTablesRegionResult>, std::string>> results_without_events(
    host::AppHandle app, payload::DiscoverTablesRequest request, ServicesFactory make_services) {
  // The run gets a generated id and no sink, and leaves out only DSQL on a local endpoint. It is
  // registered like any other, so it also cancels the profile's previous run and can be cancelled
  // by a newer one.
  auto running = run_body(std::move(app), std::move(request), platform::base::uuid_v4(), {TableType::dsql}, nullptr,
                          std::move(make_services));
  auto summary = co_await std::move(running);
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  // This caller gets only a list, which cannot show that regions are missing, so a cancelled run
  // becomes an error and its partial results are dropped.
  if (summary->cancelled) co_return std::unexpected(std::string(kNewerSearchStopped));
  co_return std::move(summary->results);
}
}  // namespace discovery_detail

platform::async::Task<std::expected<std::vector<payload::DiscoverTablesRegionResult>, std::string>> run_without_events(
    host::AppHandle app, payload::DiscoverTablesRequest request, ServicesFactory make_services) {
  return detail::results_without_events(std::move(app), std::move(request), std::move(make_services));
}

}  // namespace corvabel_lib::service::discovery_run
