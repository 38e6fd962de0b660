/*
 * Discovers the Athena catalogs, databases, tables and workgroups of one region, stores them in
 * the local SQLite database and loads them back for display. A discovery lists the catalogs first,
 * runs bounded branches from catalog to databases to tables, and reads the workgroups once those
 * branches have ended. The metadata calls pass a region limiter and a global one, and the SDK
 * client records them in the call ledger. One shared context carries the run's identity,
 * timestamp, limiter and first failure. Failing to list or store the catalogs ends the discovery,
 * while failures further down become branch errors beside a partial result. The write-ahead log is
 * synced before that result is returned.
 */
#include "corvabel_lib/service/athena_service.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include <sqlite3.h>

#include <fmt/format.h>

#include <corvabel/athena/athena_metadata_repository.hpp>
#include <corvabel/athena/sdk.hpp>
#include <corvabel/aws_tracing/aws_failure_extraction.hpp>
#include <corvabel/aws_tracing/sdk_failure.hpp>
#include <corvabel/local_store/db_state.hpp>
#include <platform/async/bounded.hpp>
#include <platform/base/log.hpp>
#include <platform/base/random.hpp>
#include <platform/base/rfc3339.hpp>

#include "corvabel_lib/store/db_access.hpp"

namespace corvabel_lib::service::athena_service {

namespace athena_detail {

namespace async = platform::async;
namespace aws = platform::aws::athena;
namespace ledger = aws_call_ledger;
using corvabel::aws_tracing::AwsService;

// An absent text becomes an explicit JSON null, so the key stays in the summary: a request without
// a workgroup is recorded as "workgroup": null and not as a missing key.
platform::json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? platform::json::Value(*text) : platform::json::Value(nullptr);
}

// Keeps "no parameters given" apart from "an empty set given": an absent map stays nullopt, while
// an empty map becomes an empty StringMap.
std::optional<StringMap<std::string>> parameters_of(const std::optional<std::map<std::string, std::string>>& given) {
  if (!given) return std::nullopt;
  return StringMap<std::string>(given->begin(), given->end());
}

// An absent time and one that render_timestamp rejects both end as nullopt, so a timestamp that
// can't be rendered costs only its own field and not the table it belongs to.
std::optional<std::string> rendered(const std::optional<aws::EpochTime>& time) {
  if (!time) return std::nullopt;
  auto text = corvabel::athena::sdk::render_timestamp(*time);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Recording is best effort. A ledger that can't open a record yields nullopt, which the guard
// accepts, and the listing functions go on to ask AWS all the same.
std::optional<ledger::AwsCallRun> start_call(const host::AppHandle& app, ledger::AwsCallContext context) {
  auto started = ledger::start_aws_call(app, std::move(context));
  if (!started) return std::nullopt;  // the call still runs, unrecorded
  return std::move(*started);
}

// Closes the ledger record as failed and returns the caller's copy of the failure.
AwsError failed(const host::AppHandle& app, ledger::CancelUnfinishedCall& guard, const AwsErrorContext& recorded,
                const AwsErrorContext& kept, const platform::aws::CallFailure& failure) {
  // Taking the run out of the guard hands the closing of the record to this function. With no run
  // to take, the ledger step is skipped. The ledger's own result is dropped, so trouble there
  // can't hide the AWS failure from the caller.
  if (auto started = guard.take()) {
    (void)ledger::fail_aws_call(app, std::move(*started),
                                corvabel::aws_tracing::aws_error_from_extraction(
                                    recorded, corvabel::aws_tracing::extract_aws_failure(failure)));
  }
  // Built outside the branch above, so the caller gets the error whether or not a ledger record
  // existed.
  return corvabel::aws_tracing::aws_error_from_extraction(kept, corvabel::aws_tracing::extract_aws_failure(failure));
}

// Counterpart of failed() for a call that AWS answered. It must run after the last page is read,
// because the summary holds totals over the whole listing, and a result the ledger can't store
// doesn't affect the data returned.
void succeeded(const host::AppHandle& app, ledger::CancelUnfinishedCall& guard, platform::json::Object summary) {
  if (auto started = guard.take()) {
    (void)ledger::finish_aws_call(app, std::move(*started), platform::json::Value(std::move(summary)));
  }
}

platform::json::Object one_member(std::string key, platform::json::Value value) {
  platform::json::Object object;
  object.add(std::move(key), std::move(value));
  return object;
}

// A fresh task per call, so a pending call owns its arguments and client.
async::Task<std::expected<std::vector<AthenaCatalogSummary>, AwsError>> list_catalogs(
    const AthenaSdkMetadataClient* self, std::shared_ptr<const aws::AthenaClient> client,
    std::optional<std::string> workgroup) {
  const AwsErrorContext error_context = self->error_context("ListDataCatalogs", self->resource);
  // The context exists twice because failed() builds two errors from one failure, one for the
  // ledger record and one for the caller.
  const AwsErrorContext kept = error_context;
  platform::json::Object request_summary;
  request_summary.add("region", self->region);
  request_summary.add("workgroup", text_or_null(workgroup));
  auto context = self->call_context("ListDataCatalogs", self->resource)
                     .with_request_summary(platform::json::Value(std::move(request_summary)));
  // Opened once for the whole listing, before the first page is asked for, so a listing of three
  // pages is one ledger record and not three.
  ledger::CancelUnfinishedCall guard(self->app, start_call(self->app, std::move(context)));
  std::vector<aws::DataCatalogSummary> entries;
  std::optional<std::string> token;
  do {
    aws::ListDataCatalogsRequest request;
    // Empty on the first round, which asks for the first page. A moved-from optional still counts
    // as engaged, so the loop condition is only meaningful because token is assigned again from
    // the reply before it is tested.
    request.next_token = std::move(token);
    request.work_group = workgroup;
    auto asking = client->list_data_catalogs(std::move(request));
    auto page = co_await std::move(asking);
    // A failure on a later page drops the pages already read: the caller gets either the complete
    // list or an error, never a part that looks complete.
    if (!page) co_return std::unexpected(failed(self->app, guard, error_context, kept, page.error()));
    if (page->data_catalogs_summary) {
      for (auto& entry : *page->data_catalogs_summary) entries.push_back(std::move(entry));
    }
    token = std::move(page->next_token);
  } while (token);
  // Counts the entries as AWS sent them, before nameless ones are dropped. With five entries of
  // which one has no name, the ledger shows 5 and the caller gets four summaries.
  succeeded(self->app, guard, one_member("catalogCount", entries.size()));
  std::vector<AthenaCatalogSummary> catalogs;
  for (const auto& entry : entries) {
    if (auto summary = catalog_summary_from_aws(entry)) catalogs.push_back(std::move(*summary));
  }
  co_return catalogs;
}

// Same paging as list_catalogs, with the catalog as the ledger's resource. Entries are converted
// page by page, and since a nameless database is kept with an empty name, the recorded count
// equals the size of the returned list.
async::Task<std::expected<std::vector<AthenaDatabaseSummary>, AwsError>> list_databases(
    const AthenaSdkMetadataClient* self, std::shared_ptr<const aws::AthenaClient> client, std::string catalog,
    std::optional<std::string> workgroup) {
  const AwsErrorContext error_context = self->error_context("ListDatabases", catalog);
  const AwsErrorContext kept = error_context;
  platform::json::Object request_summary;
  request_summary.add("region", self->region);
  request_summary.add("catalogName", catalog);
  request_summary.add("workgroup", text_or_null(workgroup));
  auto context = self->call_context("ListDatabases", catalog)
                     .with_request_summary(platform::json::Value(std::move(request_summary)));
  ledger::CancelUnfinishedCall guard(self->app, start_call(self->app, std::move(context)));
  std::vector<AthenaDatabaseSummary> databases;
  std::optional<std::string> token;
  do {
    aws::ListDatabasesRequest request;
    request.catalog_name = catalog;
    request.next_token = std::move(token);
    // The workgroup is copied, not moved, because the request is built anew for each page and the
    // later ones need it too.
    request.work_group = workgroup;
    auto asking = client->list_databases(std::move(request));
    auto page = co_await std::move(asking);
    if (!page) co_return std::unexpected(failed(self->app, guard, error_context, kept, page.error()));
    if (page->database_list) {
      for (const auto& entry : *page->database_list) databases.push_back(database_summary_from_aws(entry));
    }
    token = std::move(page->next_token);
  } while (token);
  succeeded(self->app, guard, one_member("databaseCount", databases.size()));
  co_return databases;
}

async::Task<std::expected<std::vector<AthenaTableSummary>, AwsError>> list_tables(
    const AthenaSdkMetadataClient* self, std::shared_ptr<const aws::AthenaClient> client, std::string catalog,
    std::string database, std::optional<std::string> workgroup) {
  // Names the listed scope as catalog.database, so catalog "main" and database "sales" are
  // recorded as "main.sales". The ledger context and the error context must get the same text for
  // a failure to match its record.
  const std::string resource = catalog + "." + database;
  const AwsErrorContext error_context = self->error_context("ListTableMetadata", resource);
  const AwsErrorContext kept = error_context;
  platform::json::Object request_summary;
  request_summary.add("region", self->region);
  request_summary.add("catalogName", catalog);
  request_summary.add("databaseName", database);
  request_summary.add("workgroup", text_or_null(workgroup));
  auto context = self->call_context("ListTableMetadata", resource)
                     .with_request_summary(platform::json::Value(std::move(request_summary)));
  ledger::CancelUnfinishedCall guard(self->app, start_call(self->app, std::move(context)));
  std::vector<AthenaTableSummary> tables;
  std::optional<std::string> token;
  do {
    aws::ListTableMetadataRequest request;
    request.catalog_name = catalog;
    request.database_name = database;
    request.next_token = std::move(token);
    request.work_group = workgroup;
    auto asking = client->list_table_metadata(std::move(request));
    auto page = co_await std::move(asking);
    if (!page) co_return std::unexpected(failed(self->app, guard, error_context, kept, page.error()));
    if (page->table_metadata_list) {
      for (const auto& entry : *page->table_metadata_list) tables.push_back(table_summary_from_aws(entry));
    }
    token = std::move(page->next_token);
  } while (token);
  succeeded(self->app, guard, one_member("tableCount", tables.size()));
  co_return tables;
}

// Returns names only; the details of each workgroup need a get_workgroup call of their own. The
// pages are kept whole and walked after the last one has arrived.
async::Task<std::expected<std::vector<std::string>, AwsError>> list_workgroups(
    const AthenaSdkMetadataClient* self, std::shared_ptr<const aws::AthenaClient> client) {
  const AwsErrorContext error_context = self->error_context("ListWorkGroups", self->resource);
  const AwsErrorContext kept = error_context;
  auto context = self->call_context("ListWorkGroups", self->resource)
                     .with_request_summary(platform::json::Value(one_member("region", self->region)));
  ledger::CancelUnfinishedCall guard(self->app, start_call(self->app, std::move(context)));
  std::vector<aws::ListWorkGroupsResponse> pages;
  std::optional<std::string> token;
  do {
    aws::ListWorkGroupsRequest request;
    request.next_token = std::move(token);
    auto asking = client->list_work_groups(std::move(request));
    auto page = co_await std::move(asking);
    if (!page) co_return std::unexpected(failed(self->app, guard, error_context, kept, page.error()));
    // Copied and not moved, since the whole page, its token included, is moved into the list on
    // the next line. Swapping the two lines would read the token from a moved-from page.
    token = page->next_token;
    pages.push_back(std::move(*page));
  } while (token);
  std::size_t count = 0;
  std::vector<std::string> names;
  for (const auto& page : pages) {
    if (!page.work_groups) continue;
    for (const auto& entry : *page.work_groups) {
      // Counts before the name check, so the ledger shows what AWS returned: three entries of
      // which one is nameless are recorded as 3, while two names go to the caller.
      ++count;
      if (entry.name) names.push_back(*entry.name);
    }
  }
  succeeded(self->app, guard, one_member("workgroupCount", count));
  co_return names;
}

// A single request without paging. The name is copied into the request because the summary, the
// error contexts and the message for an empty reply use it as well.
async::Task<std::expected<AthenaWorkgroupSummary, AwsError>> get_workgroup(
    const AthenaSdkMetadataClient* self, std::shared_ptr<const aws::AthenaClient> client, std::string name) {
  const AwsErrorContext error_context = self->error_context("GetWorkGroup", name);
  const AwsErrorContext kept = error_context;
  platform::json::Object request_summary;
  request_summary.add("region", self->region);
  request_summary.add("workgroup", name);
  auto context =
      self->call_context("GetWorkGroup", name).with_request_summary(platform::json::Value(std::move(request_summary)));
  ledger::CancelUnfinishedCall guard(self->app, start_call(self->app, std::move(context)));
  aws::GetWorkGroupRequest request;
  request.work_group = name;
  auto asking = client->get_work_group(std::move(request));
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(failed(self->app, guard, error_context, kept, reply.error()));
  if (!reply->work_group) {
    // AWS did answer, so the ledger record is closed as a success with a null workgroup, even
    // though the caller gets an error. The record describes the call, the return value describes
    // whether there is something to use.
    succeeded(self->app, guard, one_member("workgroup", nullptr));
    co_return std::unexpected(
        ledger::app_error(kept, fmt::format("Athena GetWorkGroup returned no workgroup for {}", name)));
  }
  succeeded(self->app, guard, one_member("workgroup", text_or_null(reply->work_group->name)));
  co_return workgroup_summary_from_aws(*reply->work_group);
}

}  // namespace athena_detail

namespace detail = athena_detail;

// ---- Converters ------------------------------------------------------------------------

std::optional<AthenaCatalogSummary> catalog_summary_from_aws(const platform::aws::athena::DataCatalogSummary& catalog) {
  // A catalog without a name is dropped, because the name is what its databases are listed by and
  // part of what its id is made from.
  if (!catalog.catalog_name) return std::nullopt;
  return AthenaCatalogSummary{*catalog.catalog_name, catalog.type, catalog.connection_type, catalog.status,
                              catalog.error};
}

// Unlike a catalog, a nameless database is kept, with an empty name. Absent parameters stay absent
// instead of turning into an empty map.
AthenaDatabaseSummary database_summary_from_aws(const platform::aws::athena::Database& database) {
  return AthenaDatabaseSummary{database.name.value_or(std::string()), database.description,
                               detail::parameters_of(database.parameters)};
}

// A column without a type is given as "string", so code that reads the columns finds a type in
// place. The comment is passed on as it came, absent or not.
AthenaColumn column_from_aws(const platform::aws::athena::Column& column) {
  return AthenaColumn{column.name.value_or(std::string()), column.type.value_or("string"), column.comment};
}

// Partition keys go into a list of their own and are not repeated among the columns. An absent
// list and an empty one look the same afterwards: both leave the vector empty.
AthenaTableSummary table_summary_from_aws(const platform::aws::athena::TableMetadata& table) {
  AthenaTableSummary summary;
  summary.name = table.name.value_or(std::string());
  if (table.columns) {
    for (const auto& column : *table.columns) summary.columns.push_back(column_from_aws(column));
  }
  if (table.partition_keys) {
    for (const auto& column : *table.partition_keys) summary.partition_keys.push_back(column_from_aws(column));
  }
  summary.table_type = table.table_type;
  summary.create_time = detail::rendered(table.create_time);
  summary.last_access_time = detail::rendered(table.last_access_time);
  summary.parameters = detail::parameters_of(table.parameters);
  return summary;
}

// Each level of the configuration is optional and is checked before it is entered, so a missing
// part leaves the fields under it as the summary type initialises them. A reply without any
// configuration still yields the name, state and description.
AthenaWorkgroupSummary workgroup_summary_from_aws(const platform::aws::athena::WorkGroup& workgroup) {
  AthenaWorkgroupSummary summary;
  summary.name = workgroup.name.value_or(std::string());
  summary.state = workgroup.state;
  summary.description = workgroup.description;
  if (const auto& configuration = workgroup.configuration) {
    if (const auto& engine = configuration->engine_version) {
      summary.selected_engine_version = engine->selected_engine_version;
      summary.effective_engine_version = engine->effective_engine_version;
    }
    if (const auto& results = configuration->result_configuration) {
      summary.output_location = results->output_location;
      if (results->encryption_configuration) {
        summary.encryption_option = results->encryption_configuration->encryption_option;
      }
    }
    if (const auto& managed = configuration->managed_query_results_configuration) {
      // Within a present configuration a missing flag counts as off. workgroup_from_summary uses
      // this value to decide whether queries can run, so "not stated" must not read as "enabled".
      summary.managed_query_results_enabled = managed->enabled.value_or(false);
    }
    summary.enforce_workgroup_configuration = configuration->enforce_work_group_configuration.value_or(false);
  }
  return summary;
}

// ---- The metadata client -------------------------------------------------------------------

AthenaSdkMetadataClient::AthenaSdkMetadataClient(host::AppHandle app_handle, std::string profile_name,
                                                 std::string region_name, std::string resource_name,
                                                 aws_call_ledger::AwsCallScope call_scope,
                                                 std::shared_ptr<const platform::aws::athena::AthenaClient> athena)
    : app(std::move(app_handle)),
      profile(std::move(profile_name)),
      region(std::move(region_name)),
      resource(std::move(resource_name)),
      scope(std::move(call_scope)),
      client(std::move(athena)) {}

// Describes a call for the ledger. Profile, region and resource match what error_context puts into
// an error for the same call; the scope appears only here.
aws_call_ledger::AwsCallContext AthenaSdkMetadataClient::call_context(std::string_view operation,
                                                                      std::string_view call_resource) const {
  return aws_call_ledger::AwsCallContext(std::string(operation), corvabel::aws_tracing::AwsService::athena)
      .with_scope(scope)
      .with_profile(profile)
      .with_region(region)
      .with_resource(std::string(call_resource));
}

// Describes a call for error messages. It copies the texts it is given, so the context stays valid
// after the string views passed in are gone.
AwsErrorContext AthenaSdkMetadataClient::error_context(std::string_view operation,
                                                       std::string_view call_resource) const {
  AwsErrorContext context;
  context.operation = std::string(operation);
  context.service = corvabel::aws_tracing::AwsService::athena;
  context.profile = profile;
  context.region = region;
  context.resource = std::string(call_resource);
  return context;
}

// The public methods hand the task their own shared_ptr to the SDK client and move the arguments
// in, so a caller's temporaries may go away while the call is pending. This object itself is
// passed as a plain pointer and has to stay alive until the task ends.
MetadataCall<std::vector<AthenaCatalogSummary>> AthenaSdkMetadataClient::list_catalogs(
    std::optional<std::string> workgroup) const {
  return detail::list_catalogs(this, client, std::move(workgroup));
}

MetadataCall<std::vector<AthenaDatabaseSummary>> AthenaSdkMetadataClient::list_databases(
    std::string catalog, std::optional<std::string> workgroup) const {
  return detail::list_databases(this, client, std::move(catalog), std::move(workgroup));
}

MetadataCall<std::vector<AthenaTableSummary>> AthenaSdkMetadataClient::list_tables(
    std::string catalog, std::string database, std::optional<std::string> workgroup) const {
  return detail::list_tables(this, client, std::move(catalog), std::move(database), std::move(workgroup));
}

MetadataCall<std::vector<std::string>> AthenaSdkMetadataClient::list_workgroups() const {
  return detail::list_workgroups(this, client);
}

MetadataCall<AthenaWorkgroupSummary> AthenaSdkMetadataClient::get_workgroup(std::string name) const {
  return detail::get_workgroup(this, client, std::move(name));
}

// ---- Limits --------------------------------------------------------------------------------

const std::shared_ptr<platform::async::Semaphore>& athena_global_metadata_limiter() {
  // Made on first use and shared by the whole process, so discoveries of different regions compete
  // for the same permits. Initialisation of a function-local static is thread safe in C++, which
  // makes the first call from several threads sound.
  static const std::shared_ptr<platform::async::Semaphore> limiter =
      std::make_shared<platform::async::Semaphore>(kGlobalMetadataPermits);
  return limiter;
}

// Runs one metadata call while holding a region permit and a global permit. The result has two
// layers: the outer error is a closed limiter's text, meaning the call was not awaited, and the
// inner expected is the call's own outcome. Callers must check the outer layer before they look at
// the inner one.
template <class T>
platform::async::Task<Limited<T>> call_with_metadata_limits(std::shared_ptr<platform::async::Semaphore> region_limiter,
                                                            MetadataCall<T> call) {
  // The region permit comes first, so a call that queues behind others of its own region doesn't
  // hold a global permit that another region could use. Taking the two in the same order
  // everywhere also keeps callers from waiting on each other in a circle.
  auto region_waiting = region_limiter->acquire();
  auto region_permit = co_await std::move(region_waiting);
  if (!region_permit) co_return std::unexpected(std::string(kRegionLimiterClosed));
  // The region permit goes back with this frame if the global limiter is closed.
  const auto& global = athena_global_metadata_limiter();
  auto global_waiting = global->acquire();
  auto global_permit = co_await std::move(global_waiting);
  if (!global_permit) co_return std::unexpected(std::string(kGlobalLimiterClosed));
  // Awaited only once both permits are held. Its failure is not turned into an outer error here
  // but travels inside outcome, so the permits are given back in the same way for success and
  // failure.
  auto outcome = co_await std::move(call);
  // Both permits go back here, before the caller stores anything.
  *global_permit = platform::async::SemaphorePermit();
  *region_permit = platform::async::SemaphorePermit();
  co_return outcome;
}

// The template's body is in this source file, so other translation units can link only against the
// result types instantiated here. The five lines match the five calls of the metadata client; a
// call with a new result type needs a line of its own.
template platform::async::Task<Limited<std::vector<AthenaCatalogSummary>>> call_with_metadata_limits(
    std::shared_ptr<platform::async::Semaphore>, MetadataCall<std::vector<AthenaCatalogSummary>>);
template platform::async::Task<Limited<std::vector<AthenaDatabaseSummary>>> call_with_metadata_limits(
    std::shared_ptr<platform::async::Semaphore>, MetadataCall<std::vector<AthenaDatabaseSummary>>);
template platform::async::Task<Limited<std::vector<AthenaTableSummary>>> call_with_metadata_limits(
    std::shared_ptr<platform::async::Semaphore>, MetadataCall<std::vector<AthenaTableSummary>>);
template platform::async::Task<Limited<std::vector<std::string>>> call_with_metadata_limits(
    std::shared_ptr<platform::async::Semaphore>, MetadataCall<std::vector<std::string>>);
template platform::async::Task<Limited<AthenaWorkgroupSummary>> call_with_metadata_limits(
    std::shared_ptr<platform::async::Semaphore>, MetadataCall<AthenaWorkgroupSummary>);

// ---- The discovery context ----------------------------------------------------------------

AthenaDiscoveryContext::AthenaDiscoveryContext(std::string profile_name, std::string account, std::string region_name,
                                               std::optional<std::string> run_workgroup)
    : discovered_at(platform::base::format_rfc3339(std::chrono::system_clock::now(),
                                                   platform::base::FractionDigits::automatic,
                                                   platform::base::UtcSuffix::plus_zero)),
      discovery_id(platform::base::uuid_v4()),
      profile(std::move(profile_name)),
      account_id(std::move(account)),
      region(std::move(region_name)),
      region_limiter(std::make_shared<platform::async::Semaphore>(kRegionMetadataPermits)),
      workgroup(std::move(run_workgroup)) {}

// Returns the message for the branch error and remembers one failure for the whole run. The first
// one stays, except that an ended sign-in replaces a failure of another kind. With failures in the
// order throttled, sign-in ended, access denied, the throttling is stored first, the ended sign-in
// replaces it, and the third changes nothing.
std::string AthenaDiscoveryContext::branch_failed(const AwsError& error) {
  std::string message = error.user_message;
  // Branches share this context, so comparing and replacing the stored failure has to be one step.
  // Without the lock, a later ordinary failure could overwrite an ended sign-in stored in between.
  std::lock_guard lock(mutex_);
  if (!first_branch_failure_) {
    first_branch_failure_ = error;
  } else if (!corvabel::aws_tracing::sign_in_ended(*first_branch_failure_) &&
             corvabel::aws_tracing::sign_in_ended(error)) {
    first_branch_failure_ = error;
  }
  return message;
}

// Hands the failure out and leaves the slot empty, so a second call returns nullopt. Calling it
// while branches still run would miss failures that come later; discover_region_with_client calls
// it after they have finished.
std::optional<AwsError> AthenaDiscoveryContext::take_first_branch_failure() {
  std::lock_guard lock(mutex_);
  return std::exchange(first_branch_failure_, std::nullopt);
}

// ---- Errors ----------------------------------------------------------------------------------

AthenaDiscoveryResult AthenaService::failed_region(const AwsError& error) {
  AthenaDiscoveryResult result;
  result.error = error.user_message;
  return result;
}

// The fourth member, the workgroup name, is empty for failures in the catalog tree. The
// initialisers follow the member order, so a member added in the middle of the struct must be
// added here and in workgroup_discovery_error.
AthenaDiscoveryError AthenaService::discovery_error(std::string region, std::optional<std::string> catalog_name,
                                                    std::optional<std::string> database_name, std::string operation,
                                                    std::string message) {
  return AthenaDiscoveryError{std::move(region), std::move(catalog_name), std::move(database_name),
                              std::nullopt,      std::move(operation),    std::move(message)};
}

// The mirror of discovery_error: catalog and database are empty and the workgroup name is set. The
// name is empty as well when the failure concerns the whole list, as with ListWorkGroups.
AthenaDiscoveryError AthenaService::workgroup_discovery_error(std::string region,
                                                              std::optional<std::string> workgroup_name,
                                                              std::string operation, std::string message) {
  return AthenaDiscoveryError{std::move(region),         std::nullopt,         std::nullopt,
                              std::move(workgroup_name), std::move(operation), std::move(message)};
}

// Context for failures of the region as a whole that carry only a text, such as a closed limiter,
// a failed catalog write or a failed sync. They are labelled with ListDataCatalogs, the call a
// region discovery starts with, and have no resource.
AwsErrorContext AthenaService::region_error_context(std::string_view profile, std::string_view region) {
  AwsErrorContext context;
  context.operation = "ListDataCatalogs";
  context.service = corvabel::aws_tracing::AwsService::athena;
  context.profile = std::string(profile);
  context.region = std::string(region);
  return context;
}

void AthenaService::append_branch_errors(std::vector<AthenaDiscoveryError>& errors,
                                         std::vector<AthenaDiscoveryError> more) {
  for (auto& error : more) {
    // Once the list is full the remaining errors are dropped, so the earliest ones survive. The
    // cap counts what is already in the list: if it were 10 and the list held 8, only the first
    // two of five new errors would be added. It applies on merging, so it bounds both a catalog's
    // list and the region's.
    if (errors.size() >= kMaxBranchErrors) return;
    errors.push_back(std::move(error));
  }
}

// ---- Records -----------------------------------------------------------------------------------

AthenaCatalog AthenaService::catalog_from_summary(const AthenaDiscoveryContext& context,
                                                  const AthenaCatalogSummary& summary) {
  AthenaCatalog record;
  record.id = corvabel::athena::athena_catalog_id(context.profile, context.account_id, context.region, summary.name);
  record.profile = context.profile;
  record.account_id = context.account_id;
  record.region = context.region;
  record.name = summary.name;
  record.discovered_at = context.discovered_at;
  record.type = summary.catalog_type;
  record.connection_type = summary.connection_type;
  record.status = summary.status;
  record.error = summary.error;
  return record;
}

AthenaDatabase AthenaService::database_from_summary(const AthenaDiscoveryContext& context,
                                                    std::string_view catalog_name,
                                                    const AthenaDatabaseSummary& summary) {
  AthenaDatabase record;
  record.id = corvabel::athena::athena_database_id(context.profile, context.account_id, context.region, catalog_name,
                                                   summary.name);
  // Built from the same four values as the id in catalog_from_summary, which is what links a
  // database to its catalog. A change to the inputs in one place has to be made in the other.
  record.catalog_id =
      corvabel::athena::athena_catalog_id(context.profile, context.account_id, context.region, catalog_name);
  record.profile = context.profile;
  record.account_id = context.account_id;
  record.region = context.region;
  record.catalog_name = std::string(catalog_name);
  record.name = summary.name;
  record.discovered_at = context.discovered_at;
  record.description = summary.description;
  record.parameters = summary.parameters;
  return record;
}

// Like database_from_summary one level down: database_id must be built from the same inputs as the
// id of the database record, otherwise the table would point to a parent that isn't there.
AthenaTable AthenaService::table_from_summary(const AthenaDiscoveryContext& context, std::string_view catalog_name,
                                              std::string_view database_name, const AthenaTableSummary& summary) {
  AthenaTable record;
  record.id = corvabel::athena::athena_table_id(context.profile, context.account_id, context.region, catalog_name,
                                                database_name, summary.name);
  record.database_id = corvabel::athena::athena_database_id(context.profile, context.account_id, context.region,
                                                            catalog_name, database_name);
  record.profile = context.profile;
  record.account_id = context.account_id;
  record.region = context.region;
  record.catalog_name = std::string(catalog_name);
  record.database_name = std::string(database_name);
  record.name = summary.name;
  record.columns = summary.columns;
  record.partition_keys = summary.partition_keys;
  record.discovered_at = context.discovered_at;
  record.table_type = summary.table_type;
  record.created_at = summary.create_time;
  // The summary holds two timestamps, creation and last access, and updated_at takes the second.
  // Reading a table can therefore move this value without its definition having changed.
  record.updated_at = summary.last_access_time;
  record.parameters = summary.parameters;
  return record;
}

namespace athena_detail {

// Unicode white space as UTF-8, for trimming an output location.
std::size_t space_at(std::string_view text, std::size_t at) {
  static constexpr std::string_view kWide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                               "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                               "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  const char c = text[at];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view space : kWide) {
    if (text.substr(at).starts_with(space)) return space.size();
  }
  return 0;
}

// True for a text of white space only, and for an empty one, since the loop then doesn't run. For
// a U+00A0 followed by a space the position goes 0, 2, 3 and reaches the end; the first character
// that is not white space ends the search.
bool blank(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t width = space_at(text, at);
    if (width == 0) return false;
    at += width;
  }
  return true;
}

// Searches without regard to ASCII case: "PySpark engine version 3" is lowered to "pyspark engine
// version 3" and matches. Only A to Z are changed, so the result doesn't depend on the locale and
// other bytes of a UTF-8 text stay as they are.
bool contains_spark(const std::optional<std::string>& version) {
  if (!version) return false;
  std::string lower = *version;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return lower.find("spark") != std::string::npos;
}

}  // namespace athena_detail

std::optional<std::string> AthenaService::redacted_output_location(const std::optional<std::string>& location) {
  if (!location || detail::blank(*location)) return std::nullopt;
  constexpr std::string_view kScheme = "s3://";
  if (!location->starts_with(kScheme)) return std::string("[redacted]");
  const std::string_view rest = std::string_view(*location).substr(kScheme.size());
  const std::string_view bucket = rest.substr(0, rest.find('/'));
  if (bucket.empty()) return std::string("s3://[redacted]/...");
  return fmt::format("s3://{}/...", bucket);
}

AthenaWorkgroup AthenaService::workgroup_from_summary(const AthenaDiscoveryContext& context,
                                                      const AthenaWorkgroupSummary& summary) {
  AthenaWorkgroup record;
  record.id = corvabel::athena::athena_workgroup_id(context.profile, context.account_id, context.region, summary.name);
  record.profile = context.profile;
  record.account_id = context.account_id;
  record.region = context.region;
  record.name = summary.name;
  record.discovered_at = context.discovered_at;
  record.state = summary.state;
  record.description = summary.description;
  record.selected_engine_version = summary.selected_engine_version;
  record.effective_engine_version = summary.effective_engine_version;
  // The raw location (a bucket path that may name customers or projects) is never kept.
  record.output_location_redacted = redacted_output_location(summary.output_location);
  // Derived from the redacted text, which is present for whatever was not blank. An unrecognised
  // location shown as "[redacted]" still counts as set.
  record.has_output_location = record.output_location_redacted.has_value();
  record.enforce_workgroup_configuration = summary.enforce_workgroup_configuration;
  record.managed_query_results_enabled = summary.managed_query_results_enabled;
  record.encryption_option = summary.encryption_option;
  // Either version is enough. A workgroup whose selected version is a general word such as "AUTO"
  // is still recognised when its effective version names Spark.
  record.is_spark = detail::contains_spark(summary.selected_engine_version) ||
                    detail::contains_spark(summary.effective_engine_version);
  // The state must be exactly "ENABLED"; an absent state compares unequal and makes the workgroup
  // not ready. Results also need somewhere to go: an enabled SQL workgroup without an output
  // location is ready only if managed query results are on.
  record.is_query_ready = summary.state == std::optional<std::string>("ENABLED") && !record.is_spark &&
                          (record.has_output_location || summary.managed_query_results_enabled);
  return record;
}

// ---- Store -------------------------------------------------------------------------------------

namespace athena_detail {

// Whether the store keeps a write-ahead log. Only then may a commit leave its
// sync to later: a commit that skipped it can be lost to a power cut until
// the log is synced, but never leaves the file inconsistent.
bool keeps_write_ahead_log(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr) != SQLITE_OK) return false;
  bool wal = false;
  if (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    // Compared before the statement is finalized, because SQLite owns the text and frees it with
    // the statement.
    wal = mode != nullptr && std::string_view(mode) == "wal";
  }
  sqlite3_finalize(statement);
  return wal;
}

// One repository write under the shared store lock, held for that write only.
// A region discovery's writes skip the sync of their commit (the discovery
// syncs the log once when it ends); the connection waits for the disk again
// at every commit before the lock is released.
template <class Write>
std::expected<void, std::string> locked_write(const host::AppHandle& app, const AthenaDiscoveryContext& context,
                                              Write write) {
  auto guard = corvabel_lib::store::lock_store(app);
  if (!guard) return std::unexpected(std::move(guard.error()));
  sqlite3* db = guard->connection().handle();
  // Both conditions are needed. The flag is set by BatchedStoreSync for a region discovery, which
  // promises a later sync; the journal mode is asked for on each write, since skipping the sync is
  // only acceptable with a write-ahead log.
  const bool batched = context.batch_store_syncs && keeps_write_ahead_log(db);
  if (batched) {
    (void)sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  }
  corvabel::athena::AthenaMetadataRepository repository(guard->connection());
  auto written = write(repository);
  if (batched) {
    (void)sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    // Marked also after a failed write: what it may have committed is synced.
    context.unsynced_store_writes.store(true);
  }
  // Checked only after the synchronous setting has been put back, so a failed write can't leave
  // the connection in the relaxed mode.
  if (!written) return std::unexpected(written.error().message());
  return {};
}

// Syncs the store's write-ahead log when the discovery left commits unsynced:
// afterwards every one of them survives a power cut. Fails with SQLite's text.
std::expected<void, std::string> sync_batched_store_writes(const host::AppHandle& app,
                                                           AthenaDiscoveryContext& context) {
  // Reads and clears the mark in one step. When finish() has run, the destructor of
  // BatchedStoreSync finds the mark cleared and returns here without taking the lock, so a normal
  // discovery syncs once.
  if (!context.unsynced_store_writes.exchange(false)) return {};
  auto guard = corvabel_lib::store::lock_store(app);
  if (!guard) return std::unexpected(std::move(guard.error()));
  sqlite3* db = guard->connection().handle();
  sqlite3_file* log = nullptr;
  // Asks SQLite for the file object of the journal, which is the write-ahead log in that mode. A
  // file object without methods is not open and must not be called, hence the third check.
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || log == nullptr ||
      log->pMethods == nullptr) {
    // No log open: nothing was left unsynced in one.
    return {};
  }
  // Goes straight to the file layer, so the log is flushed without a checkpoint or another commit.
  // One call covers the commits appended to the log before it, however many writes the discovery
  // made.
  if (const int rc = log->pMethods->xSync(log, SQLITE_SYNC_FULL); rc != SQLITE_OK) {
    return std::unexpected(std::string(sqlite3_errstr(rc)));
  }
  return {};
}

// Syncs on every way out of a region discovery, an abandoned one included.
class BatchedStoreSync {
 public:
  BatchedStoreSync(host::AppHandle app, std::shared_ptr<AthenaDiscoveryContext> context)
      : app_(std::move(app)), context_(std::move(context)) {
    context_->batch_store_syncs = true;
  }
  // A copy would owe the same sync and run it from a second destructor, so there is one object per
  // discovery.
  BatchedStoreSync(const BatchedStoreSync&) = delete;
  BatchedStoreSync& operator=(const BatchedStoreSync&) = delete;
  // The path for early returns and for a coroutine destroyed before its end. A destructor can't
  // return the error, so it is logged; callers that must know whether the data is durable call
  // finish() themselves.
  ~BatchedStoreSync() {
    if (auto synced = finish(); !synced) {
      platform::base::log::error(kSyncLogTarget, "Failed to sync the stored Athena metadata: {}", synced.error());
    }
  }
  std::expected<void, std::string> finish() { return sync_batched_store_writes(app_, *context_); }

 private:
  static constexpr std::string_view kSyncLogTarget = "corvabel_lib::service::athena_service";
  host::AppHandle app_;
  std::shared_ptr<AthenaDiscoveryContext> context_;
};

}  // namespace athena_detail

// The scope is passed beside the rows, so even an empty list tells the repository which profile,
// account and region were listed. The lambda captures by reference, which is sound because
// locked_write calls it before returning.
std::expected<void, std::string> AthenaService::persist_catalog_scope(const host::AppHandle& app,
                                                                      const AthenaDiscoveryContext& context,
                                                                      const std::vector<AthenaCatalog>& catalogs) {
  const corvabel::athena::AthenaCatalogScope scope{context.profile, context.account_id, context.region};
  return detail::locked_write(app, context, [&](corvabel::athena::AthenaMetadataRepository& repository) {
    return repository.upsert_catalog_scope_at(scope, catalogs, context.discovery_id, context.discovered_at);
  });
}

// Replaces nothing outside one catalog: the scope names the catalog as well, so the databases of
// other catalogs in the region are not part of this write.
std::expected<void, std::string> AthenaService::persist_database_scope(const host::AppHandle& app,
                                                                       const AthenaDiscoveryContext& context,
                                                                       std::string_view catalog_name,
                                                                       const std::vector<AthenaDatabase>& databases) {
  const corvabel::athena::AthenaDatabaseScope scope{context.profile, context.account_id, context.region,
                                                    std::string(catalog_name)};
  return detail::locked_write(app, context, [&](corvabel::athena::AthenaMetadataRepository& repository) {
    return repository.upsert_database_scope_at(scope, databases, context.discovery_id, context.discovered_at);
  });
}

// The narrowest scope, one database. Each database is written on its own, so branches hold the
// store lock briefly, and one failed write concerns just that database.
std::expected<void, std::string> AthenaService::persist_table_scope(const host::AppHandle& app,
                                                                    const AthenaDiscoveryContext& context,
                                                                    std::string_view catalog_name,
                                                                    std::string_view database_name,
                                                                    const std::vector<AthenaTable>& tables) {
  const corvabel::athena::AthenaTableScope scope{context.profile, context.account_id, context.region,
                                                 std::string(catalog_name), std::string(database_name)};
  return detail::locked_write(app, context, [&](corvabel::athena::AthenaMetadataRepository& repository) {
    return repository.upsert_table_scope_at(scope, tables, context.discovery_id, context.discovered_at);
  });
}

std::expected<void, std::string> AthenaService::persist_workgroups(const host::AppHandle& app,
                                                                   const AthenaDiscoveryContext& context,
                                                                   const std::vector<AthenaWorkgroup>& workgroups,
                                                                   bool complete) {
  const corvabel::athena::AthenaCatalogScope scope{context.profile, context.account_id, context.region};
  return detail::locked_write(app, context, [&](corvabel::athena::AthenaMetadataRepository& repository) {
    // A complete list is written together with its scope, so the repository can tell which stored
    // workgroups are gone. An incomplete one is written as single rows without a scope: if two of
    // three workgroups could be read, the third is not mentioned and must not be taken for
    // deleted.
    return complete ? repository.upsert_workgroup_scope(scope, workgroups, context.discovery_id)
                    : repository.upsert_workgroups(workgroups, context.discovery_id);
  });
}

// Loads the four kinds under one lock, so no writer that uses the lock can change the store
// between them. The first kind that fails ends the load, and what was read before it is discarded.
std::expected<AthenaMetadataMaps, std::string> AthenaService::load_metadata_from_db(const host::AppHandle& app) {
  auto guard = corvabel_lib::store::lock_store(app);
  if (!guard) return std::unexpected(std::move(guard.error()));

  corvabel::athena::AthenaMetadataRepository repository(guard->connection());
  AthenaMetadataMaps maps;
  auto catalogs = repository.load_active_catalogs();
  if (!catalogs) return std::unexpected(catalogs.error().message());
  maps.catalogs = std::move(*catalogs);
  auto databases = repository.load_active_databases();
  if (!databases) return std::unexpected(databases.error().message());
  maps.databases = std::move(*databases);
  auto tables = repository.load_active_tables();
  if (!tables) return std::unexpected(tables.error().message());
  maps.tables = std::move(*tables);
  auto workgroups = repository.load_active_workgroups();
  if (!workgroups) return std::unexpected(workgroups.error().message());
  maps.workgroups = std::move(*workgroups);
  return maps;
}

// Returns nullopt when the caller already has the current revision, and otherwise the full
// metadata with its revision. "Nothing new" is therefore a success with an empty value, different
// from an error.
std::expected<std::optional<corvabel::protocol::app::AthenaMetadata>, std::string>
AthenaService::load_metadata_changed_since(const host::AppHandle& app, std::uint64_t known_revision) {
  using Metadata = corvabel::protocol::app::AthenaMetadata;
  Metadata metadata;
  std::vector<corvabel::athena::AthenaTableRow> table_rows;
  // Kept unopened with its possible error, because a workgroup failure may be reported only after
  // the table rows have been parsed. It is assigned before the lock is released, so the initial
  // empty map is not what gets checked later.
  std::expected<StringMap<AthenaWorkgroup>, corvabel::athena::AthenaMetadataError> workgroups;
  {
    auto guard = corvabel_lib::store::lock_store(app);
    if (!guard) return std::unexpected(std::move(guard.error()));
    corvabel::athena::AthenaMetadataRepository repository(guard->connection());
    auto current = repository.revision();
    if (!current) return std::unexpected(current.error().message());
    // Compares for equality and not for order. A caller at revision 9 facing a store at revision 4
    // gets a full load, where a "newer than" test would leave it with data that doesn't match the
    // store.
    if (*current == known_revision) return std::optional<Metadata>();
    // Read under the same lock as the rows below, so the number belongs to exactly this data.
    // Taken in a separate lock, a write in between could pair old rows with a new revision, and
    // the caller would then skip that change.
    metadata.revision = *current;
    auto catalogs = repository.load_active_catalogs();
    if (!catalogs) return std::unexpected(catalogs.error().message());
    metadata.catalogs = std::move(*catalogs);
    auto databases = repository.load_active_databases();
    if (!databases) return std::unexpected(databases.error().message());
    metadata.databases = std::move(*databases);
    auto rows = repository.load_active_table_rows();
    if (!rows) return std::unexpected(rows.error().message());
    table_rows = std::move(*rows);
    workgroups = repository.load_active_workgroups();
  }
  // The table columns' JSON, the bulk of the work, is read with the store
  // free; failures come in the order load_metadata_from_db gives them.
  auto tables = corvabel::athena::active_tables_from_rows(std::move(table_rows));
  if (!tables) return std::unexpected(tables.error().message());
  metadata.tables = std::move(*tables);
  if (!workgroups) return std::unexpected(workgroups.error().message());
  metadata.workgroups = std::move(*workgroups);
  return std::optional<Metadata>(std::move(metadata));
}

// ---- Discovery ---------------------------------------------------------------------------------

namespace athena_detail {

// What one database branch brings back: its tables or its errors. Branches return through this
// value instead of writing into the catalog's outcome, where the error cap is applied during the
// merge.
struct DatabaseOutcome {
  StringMap<AthenaTable> tables;
  std::vector<AthenaDiscoveryError> errors;
};

// The message of a failed limited call: the call's failure (recorded as a
// branch failure) or the closed limiter's text.
template <class T>
std::string failure_message(AthenaDiscoveryContext& context, const Limited<T>& outcome) {
  if (!outcome) return outcome.error();
  return context.branch_failed(outcome->error());
}

// One database's tables, appended to `out` when done.
async::Task<void> discover_database(host::AppHandle app, std::shared_ptr<const AthenaMetadataClient> client,
                                    std::shared_ptr<AthenaDiscoveryContext> context, std::string catalog,
                                    std::string database, std::vector<DatabaseOutcome>* out) {
  DatabaseOutcome outcome;
  auto call = client->list_tables(catalog, database, context->workgroup);
  auto limited = call_with_metadata_limits(context->region_limiter, std::move(call));
  auto listed = co_await std::move(limited);
  // The outer check comes first, because reading the inner expected of a closed limiter's result
  // would be undefined. A failed listing leaves before the store is touched, so the stored tables
  // of this database stay as they were.
  if (!listed || !*listed) {
    outcome.errors.push_back(AthenaService::discovery_error(context->region, catalog, database, "ListTableMetadata",
                                                            failure_message(*context, listed)));
    out->push_back(std::move(outcome));
    co_return;
  }
  std::vector<AthenaTable> tables;
  for (const auto& summary : **listed) {
    tables.push_back(AthenaService::table_from_summary(*context, catalog, database, summary));
  }
  // When the write fails the tables are left out of the outcome and only the error is returned, so
  // this branch doesn't report tables that the store refused.
  if (auto stored = AthenaService::persist_table_scope(app, *context, catalog, database, tables); !stored) {
    outcome.errors.push_back(
        AthenaService::discovery_error(context->region, catalog, database, "PersistTables", stored.error()));
    out->push_back(std::move(outcome));
    co_return;
  }
  for (auto& table : tables) {
    // The id is copied out first, because the record that holds it is moved in the same call that
    // uses it as the key. If two tables have the same id, the later one replaces the earlier.
    std::string id = table.id;
    outcome.tables.insert_or_assign(std::move(id), std::move(table));
  }
  out->push_back(std::move(outcome));
}

// Adapts discover_catalog_branch, which returns its outcome, to the Task<void> that run_bounded
// takes, by adding the outcome to the caller's list.
async::Task<void> discover_catalog(host::AppHandle app, std::shared_ptr<const AthenaMetadataClient> client,
                                   std::shared_ptr<AthenaDiscoveryContext> context, AthenaCatalogSummary catalog,
                                   std::vector<CatalogBranchOutcome>* out) {
  auto branch =
      AthenaService::discover_catalog_branch(std::move(app), std::move(client), std::move(context), std::move(catalog));
  out->push_back(co_await std::move(branch));
}

// Reads one workgroup and adds either a record to found or an error to out. An error here is also
// what discover_workgroup_scope uses to tell that the list is incomplete, so a failure must not
// pass silently.
async::Task<void> discover_workgroup(std::shared_ptr<const AthenaMetadataClient> client,
                                     std::shared_ptr<AthenaDiscoveryContext> context, std::string name,
                                     WorkgroupScopeOutcome* out, std::vector<AthenaWorkgroup>* found) {
  auto call = client->get_workgroup(name);
  auto limited = call_with_metadata_limits(context->region_limiter, std::move(call));
  auto read = co_await std::move(limited);
  if (!read || !*read) {
    out->errors.push_back(AthenaService::workgroup_discovery_error(context->region, name, "GetWorkGroup",
                                                                   failure_message(*context, read)));
    co_return;
  }
  found->push_back(AthenaService::workgroup_from_summary(*context, **read));
}

}  // namespace athena_detail

platform::async::Task<CatalogBranchOutcome> AthenaService::discover_catalog_branch(
    host::AppHandle app, std::shared_ptr<const AthenaMetadataClient> client,
    std::shared_ptr<AthenaDiscoveryContext> context, AthenaCatalogSummary catalog) {
  CatalogBranchOutcome outcome;
  auto call = client->list_databases(catalog.name, context->workgroup);
  auto limited = call_with_metadata_limits(context->region_limiter, std::move(call));
  // The permits of this listing are back by the time it returns, before the database branches
  // start. If a catalog kept its region permit while waiting for its databases, enough catalogs
  // could hold them all and no table listing could begin.
  auto listed = co_await std::move(limited);
  if (!listed || !*listed) {
    outcome.errors.push_back(discovery_error(context->region, catalog.name, std::nullopt, "ListDatabases",
                                             detail::failure_message(*context, listed)));
    co_return outcome;
  }
  std::vector<AthenaDatabase> databases;
  for (const auto& summary : **listed) databases.push_back(database_from_summary(*context, catalog.name, summary));
  // The databases are stored before their tables are asked for, so the parent rows are written
  // ahead of the rows that refer to them. If this write fails, no table branch is started for the
  // catalog.
  if (auto stored = persist_database_scope(app, *context, catalog.name, databases); !stored) {
    outcome.errors.push_back(
        discovery_error(context->region, catalog.name, std::nullopt, "PersistDatabases", stored.error()));
    co_return outcome;
  }

  std::vector<detail::DatabaseOutcome> finished;
  finished.reserve((*listed)->size());
  std::vector<platform::async::Task<void>> branches;
  for (const auto& summary : **listed) {
    // Receives the address of the vector and not of an element, so a reallocation would do no
    // harm. The vector lives in this coroutine's frame, which waits below until the branches are
    // done.
    branches.push_back(detail::discover_database(app, client, context, catalog.name, summary.name, &finished));
  }
  // Bounds the database branches of this one catalog. Catalogs run side by side with a bound of
  // their own, so the number of branches can multiply; what limits the AWS calls is the pair of
  // semaphores.
  auto running = platform::async::run_bounded(std::move(branches), kBranchesInProgress);
  co_await std::move(running);

  // The database records were kept until now because the write above needed them as a list. They
  // are included even if listing their tables failed, so a database can appear without tables and
  // with an error beside it.
  for (auto& database : databases) {
    std::string id = database.id;
    outcome.databases.insert_or_assign(std::move(id), std::move(database));
  }
  for (auto& done : finished) {
    for (auto& [id, table] : done.tables) outcome.tables.insert_or_assign(id, std::move(table));
    append_branch_errors(outcome.errors, std::move(done.errors));
  }
  co_return outcome;
}

// Lists the workgroup names, reads each one and stores what was read. It has no early end for the
// region: its failures are returned in the outcome and later merged into the branch errors.
platform::async::Task<WorkgroupScopeOutcome> AthenaService::discover_workgroup_scope(
    host::AppHandle app, std::shared_ptr<const AthenaMetadataClient> client,
    std::shared_ptr<AthenaDiscoveryContext> context) {
  WorkgroupScopeOutcome outcome;
  auto call = client->list_workgroups();
  auto limited = call_with_metadata_limits(context->region_limiter, std::move(call));
  auto listed = co_await std::move(limited);
  if (!listed || !*listed) {
    // Nothing is stored: the scope's stored workgroups keep their state.
    outcome.errors.push_back(workgroup_discovery_error(context->region, std::nullopt, "ListWorkGroups",
                                                       detail::failure_message(*context, listed)));
    co_return outcome;
  }
  std::vector<AthenaWorkgroup> found;
  std::vector<platform::async::Task<void>> branches;
  for (const auto& name : **listed) {
    // The branches write into two locals of this frame, errors into outcome and records into
    // found. Both are read only after run_bounded has been awaited.
    branches.push_back(detail::discover_workgroup(client, context, name, &outcome, &found));
  }
  auto running = platform::async::run_bounded(std::move(branches), kBranchesInProgress);
  co_await std::move(running);

  // A workgroup that could not be read must not turn stale: with any
  // GetWorkGroup failed only the ones read are written.
  const bool complete = outcome.errors.empty();
  // Runs for an empty list too. A region that answered with no workgroups counts as complete, so
  // the scope is written with zero rows instead of being left alone.
  if (auto stored = persist_workgroups(app, *context, found, complete); !stored) {
    outcome.errors.push_back(
        workgroup_discovery_error(context->region, std::nullopt, "PersistWorkGroups", stored.error()));
  }
  for (auto& workgroup : found) {
    std::string id = workgroup.id;
    outcome.workgroups.insert_or_assign(std::move(id), std::move(workgroup));
  }
  co_return outcome;
}

// Runs a whole region discovery. An error means the region gave nothing usable: the catalogs could
// not be listed or stored, or the sync failed. A value may still be partial, with the missing
// parts named in its branch errors and the most telling AWS failure in first_branch_failure.
platform::async::Task<std::expected<RegionDiscovery, AwsError>> AthenaService::discover_region_with_client(
    host::AppHandle app, std::shared_ptr<const AthenaMetadataClient> client, std::string profile,
    std::string account_id, std::string region, std::optional<std::string> workgroup) {
  auto context = std::make_shared<AthenaDiscoveryContext>(std::move(profile), std::move(account_id), std::move(region),
                                                          std::move(workgroup));
  // Declared before the first write, so that write is batched already, and ahead of the branch
  // lists. Locals are destroyed in reverse order, so if the coroutine is abandoned the branches go
  // first and the sync then covers what they had written.
  detail::BatchedStoreSync store_sync(app, context);
  auto call = client->list_catalogs(context->workgroup);
  auto limited = call_with_metadata_limits(context->region_limiter, std::move(call));
  auto listed = co_await std::move(limited);
  if (!listed) {
    co_return std::unexpected(
        aws_call_ledger::app_error(region_error_context(context->profile, context->region), listed.error()));
  }
  // An AWS failure is returned as it is, with its own context, and isn't put through
  // branch_failed, since it ends the region instead of one branch.
  if (!*listed) co_return std::unexpected(std::move(listed->error()));
  std::vector<AthenaCatalogSummary> summaries = std::move(**listed);

  std::vector<AthenaCatalog> catalogs;
  // The records are built before the branches start, because the loop below moves the summaries
  // away. They are also stored before any database that refers to them.
  for (const auto& summary : summaries) catalogs.push_back(catalog_from_summary(*context, summary));
  if (auto stored = persist_catalog_scope(app, *context, catalogs); !stored) {
    co_return std::unexpected(
        aws_call_ledger::app_error(region_error_context(context->profile, context->region), stored.error()));
  }

  std::vector<CatalogBranchOutcome> finished;
  finished.reserve(summaries.size());
  std::vector<platform::async::Task<void>> branches;
  for (auto& summary : summaries) {
    branches.push_back(detail::discover_catalog(app, client, context, std::move(summary), &finished));
  }
  auto running = platform::async::run_bounded(std::move(branches), kBranchesInProgress);
  co_await std::move(running);
  // Started only after the catalog branches have finished, so workgroup calls don't compete with
  // them for this discovery's region permits.
  auto reading = discover_workgroup_scope(app, client, context);
  WorkgroupScopeOutcome workgroups = co_await std::move(reading);

  RegionDiscovery discovery;
  for (auto& catalog : catalogs) {
    std::string id = catalog.id;
    discovery.result.catalogs.insert_or_assign(std::move(id), std::move(catalog));
  }
  for (auto& branch : finished) {
    for (auto& [id, database] : branch.databases) discovery.result.databases.insert_or_assign(id, std::move(database));
    for (auto& [id, table] : branch.tables) discovery.result.tables.insert_or_assign(id, std::move(table));
    append_branch_errors(discovery.result.branch_errors, std::move(branch.errors));
  }
  // Added after the catalogs' errors, so workgroup errors get only the room that is left under the
  // cap. If the catalogs have filled the list, none of them appear.
  append_branch_errors(discovery.result.branch_errors, std::move(workgroups.errors));
  discovery.result.workgroups = std::move(workgroups.workgroups);
  // Taken once the catalog and workgroup branches have ended, so it covers both. A caller can tell
  // from it that the sign-in ended, which the plain texts in branch_errors don't show reliably.
  discovery.first_branch_failure = context->take_first_branch_failure();
  // What this discovery stored is durable before anyone is shown it.
  if (auto synced = store_sync.finish(); !synced) {
    co_return std::unexpected(
        aws_call_ledger::app_error(region_error_context(context->profile, context->region), synced.error()));
  }
  co_return discovery;
}

}  // namespace corvabel_lib::service::athena_service
