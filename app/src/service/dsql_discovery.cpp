/*
 * Finds the Aurora DSQL clusters that one profile can see in one region and turns them into rows
 * for the local store. A region run builds a control client that records its calls in the ledger,
 * lists the clusters page by page, describes them concurrently and links multi-region peers, all
 * but the client setup under one overall time limit. The result then becomes a failure, a notice
 * or a list of clusters, and only a list is stored. Many tasks here borrow the client or a vector
 * element, so the owner has to stay alive until they have finished.
 */
#include "corvabel_lib/service/dsql_discovery.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <corvabel/aws_auth/shared_config.hpp>
#include <corvabel/aws_tracing/aws_failure_extraction.hpp>
#include <corvabel/local_store/dsql_repository.hpp>
#include <platform/async/bounded.hpp>
#include <platform/async/timeout.hpp>
#include <platform/base/log.hpp>
#include <platform/base/random.hpp>
#include <platform/base/rfc3339.hpp>
#include <platform/json/value.hpp>

#include "corvabel_lib/service/dsql_service.hpp"

namespace corvabel_lib::service::dsql_discovery {

namespace dsql_discovery_detail {

namespace async = platform::async;
namespace ledger = aws_call_ledger;
namespace tables = corvabel::protocol::tables;

// Pagination warnings are logged under the control target, while region failures and skipped
// clusters use the service's own target below.
constexpr std::string_view kControlLogTarget = "corvabel_dsql::control";
constexpr std::string_view kLogTarget = "corvabel_lib::service::dsql_discovery";
constexpr std::string_view kRegionTimeoutMessage = "Aurora DSQL discovery didn't answer in time.";

// Gives an empty optional when the ledger can't start a record, which the guard accepts, so
// recorded and unrecorded calls follow the same path.
std::optional<ledger::AwsCallRun> open_dsql_record(const host::AppHandle& app, ledger::AwsCallContext context) {
  auto started = ledger::start_aws_call(app, std::move(context));
  if (!started) return std::nullopt;  // the call still runs, unrecorded
  return std::move(*started);
}

// Prefers the AWS error carried by the failure, and builds one from the call's context only when
// there is none.
AwsError dsql_failure_record(const DsqlError& error, std::string_view operation, const LedgerDsqlControlApi& api,
                             std::string_view resource) {
  if (const AwsError* carried = error.aws_error()) return *carried;
  return corvabel::dsql::to_aws_error(error, operation, api.profile(), api.region(), resource);
}

// Closes the record of a finished call, whatever its result type. The summary is used on success
// alone; a failure is recorded with its AWS error instead.
template <class T>
void close_dsql_record(const LedgerDsqlControlApi& api, ledger::CancelUnfinishedCall& guard,
                       const control::ControlResult<T>& result, std::string_view operation, std::string_view resource,
                       std::optional<platform::json::Value> summary) {
  auto started = guard.take();
  // There is nothing to close when no record was opened for this call.
  if (!started) return;
  if (result) {
    (void)ledger::finish_aws_call(api.app(), std::move(*started), std::move(summary));
  } else {
    (void)ledger::fail_aws_call(api.app(), std::move(*started),
                                dsql_failure_record(result.error(), operation, api, resource));
  }
}

// Builds a one-entry object: the key "clusterCount" with 3 clusters gives {"clusterCount": 3}.
platform::json::Value count_summary(std::string key, std::size_t count) {
  platform::json::Object object;
  object.add(std::move(key), count);
  return platform::json::Value(std::move(object));
}

// Wraps one ListClusters page in a ledger record, so a listing of three pages leaves three
// records. `api` and `inner` are borrowed and must outlive the task.
async::Task<control::ControlResult<control::ClusterPage>> recorded_list(const LedgerDsqlControlApi* api,
                                                                        const control::DsqlControlApi* inner,
                                                                        std::optional<std::string> token) {
  // A listing names no single cluster, so the region stands in as the resource.
  const std::string resource = api->region();
  auto calling = inner->list_clusters(std::move(token));
  // Keeps the open record across the await below; it is taken out again only once the call has
  // answered.
  ledger::CancelUnfinishedCall guard(api->app(),
                                     open_dsql_record(api->app(), api->call_context("ListClusters", resource)));
  auto page = co_await std::move(calling);
  std::optional<platform::json::Value> summary;
  // The count may be read only from a successful page, since an error result has no clusters to
  // look at.
  if (page) summary = count_summary("clusterCount", page->clusters.size());
  close_dsql_record(*api, guard, page, "ListClusters", resource, std::move(summary));
  co_return page;
}

// Same pattern as recorded_list, with the cluster identifier as the resource and no summary.
async::Task<control::ControlResult<control::ClusterDetails>> recorded_get(const LedgerDsqlControlApi* api,
                                                                          const control::DsqlControlApi* inner,
                                                                          std::string identifier) {
  // Needs its own copy, because the identifier is moved into the call on the next line and the
  // record is opened after that.
  const std::string resource = identifier;
  auto calling = inner->get_cluster(std::move(identifier));
  ledger::CancelUnfinishedCall guard(api->app(),
                                     open_dsql_record(api->app(), api->call_context("GetCluster", resource)));
  auto details = co_await std::move(calling);
  close_dsql_record(*api, guard, details, "GetCluster", resource, std::nullopt);
  co_return details;
}

// Follows recorded_get for the endpoint service lookup; the identifier is again copied before it
// is moved.
async::Task<control::ControlResult<control::VpcEndpointService>> recorded_service_name(
    const LedgerDsqlControlApi* api, const control::DsqlControlApi* inner, std::string identifier) {
  const std::string resource = identifier;
  auto calling = inner->get_vpc_endpoint_service_name(std::move(identifier));
  ledger::CancelUnfinishedCall guard(
      api->app(), open_dsql_record(api->app(), api->call_context("GetVpcEndpointServiceName", resource)));
  auto answer = co_await std::move(calling);
  close_dsql_record(*api, guard, answer, "GetVpcEndpointServiceName", resource, std::nullopt);
  co_return answer;
}

// One page under the call limit; a page that does not answer in time is the
// control plane's time-out error.
async::Task<control::ControlResult<control::ClusterPage>> limited_page(const control::DsqlControlApi& api,
                                                                       std::optional<std::string> token,
                                                                       const std::string& region,
                                                                       std::chrono::nanoseconds limit) {
  // The limit applies to this one page, so a listing of several pages may take longer than `limit`
  // in total.
  auto limited = async::timeout(std::chrono::duration_cast<async::Duration>(limit), api.list_clusters(std::move(token)));
  auto page = co_await std::move(limited);
  if (!page) co_return std::unexpected(control::timeout_error("ListClusters", region, region, limit));
  // The outer layer is unwrapped here; what is returned may still be the service's own error for
  // the page.
  co_return std::move(*page);
}

// Describes one cluster in place. `slot` refers to an element of the caller's vector, which must
// not grow, shrink or be destroyed while the task runs.
async::Task<void> describe_into(const control::DsqlControlApi& api, control::DiscoveredCluster& slot,
                                std::chrono::nanoseconds limit) {
  // The slot is moved from until the next statement writes the answer back, so nothing else may
  // read it in between.
  auto describing = control::describe_cluster(api, std::move(slot), limit);
  slot = co_await std::move(describing);
}

std::optional<tables::DsqlDiscoveryNotice> timeout_notice() {
  return tables::DsqlDiscoveryNotice{tables::DsqlDiscoveryNoticeKind::timeout, std::string(kRegionTimeoutMessage)};
}

}  // namespace dsql_discovery_detail

namespace ddetail = dsql_discovery_detail;

// ---- Recorded control plane --------------------------------------------------------

LedgerDsqlControlApi::LedgerDsqlControlApi(host::AppHandle app, std::string profile, std::string region,
                                           std::shared_ptr<const control::DsqlControlApi> inner,
                                           aws_call_ledger::AwsCallScope scope, control::ControlEndpoint endpoint)
    : app_(std::move(app)),
      profile_(std::move(profile)),
      region_(std::move(region)),
      inner_(std::move(inner)),
      scope_(std::move(scope)),
      endpoint_(std::move(endpoint)) {}

// Builds a new context for each record from the members, which are left intact because the same
// client serves many calls.
aws_call_ledger::AwsCallContext LedgerDsqlControlApi::call_context(std::string_view operation,
                                                                   std::string_view resource) const {
  return aws_call_ledger::AwsCallContext(std::string(operation), corvabel::aws_tracing::AwsService::dsql)
      .with_scope(scope_)
      .with_profile(profile_)
      .with_region(region_)
      .with_resource(std::string(resource));
}

// The task gets `this` and the inner client as plain pointers, so whoever awaits it must keep this
// object alive.
platform::async::Task<control::ControlResult<control::ClusterPage>> LedgerDsqlControlApi::list_clusters(
    std::optional<std::string> page_token) const {
  return ddetail::recorded_list(this, inner_.get(), std::move(page_token));
}

platform::async::Task<control::ControlResult<control::ClusterDetails>> LedgerDsqlControlApi::get_cluster(
    std::string identifier) const {
  return ddetail::recorded_get(this, inner_.get(), std::move(identifier));
}

platform::async::Task<control::ControlResult<control::VpcEndpointService>>
LedgerDsqlControlApi::get_vpc_endpoint_service_name(std::string identifier) const {
  return ddetail::recorded_service_name(this, inner_.get(), std::move(identifier));
}

// Puts the recording client around the SDK client. Both get the same profile and region, so errors
// and ledger records name the same place.
std::shared_ptr<const LedgerDsqlControlApi> control_api_with_sdk(host::AppHandle app,
                                                                 const platform::aws::ClientConfig& config,
                                                                 std::string profile, std::string region,
                                                                 aws_call_ledger::AwsCallScope scope) {
  auto [client, endpoint] = control::dsql_control_client(config, region);
  // Profile and region are passed as copies here because the next statement still has to move them
  // into the wrapper.
  auto sdk = std::make_shared<const control::SdkDsqlControlApi>(
      control::SdkDsqlControlApi::with_context(control::SdkDsqlControlApi(std::move(client)), profile, region));
  return std::make_shared<const LedgerDsqlControlApi>(std::move(app), std::move(profile), std::move(region),
                                                      std::move(sdk), std::move(scope), std::move(endpoint));
}

platform::async::Task<std::shared_ptr<const LedgerDsqlControlApi>> control_api(host::AppHandle app,
                                                                               std::string profile,
                                                                               std::string region,
                                                                               aws_call_ledger::AwsCallScope scope) {
  // Passes copies of profile and region, as both are needed again once the configuration has
  // arrived.
  auto configuring = corvabel::aws_auth::config_with_mfa_cache(profile, region);
  platform::aws::ClientConfig config = co_await std::move(configuring);
  co_return control_api_with_sdk(std::move(app), config, std::move(profile), std::move(region), std::move(scope));
}

// ---- Discovery -------------------------------------------------------------------------

platform::async::Task<RegionDiscovery> list_and_describe(const control::DsqlControlApi& api, std::string region,
                                                         DiscoveryLimits limits) {
  // All pages are collected before the first cluster is described, so a page that fails ends the
  // run without any describe calls, and the pages read before it are discarded.
  std::vector<control::ClusterSummary> summaries;
  // Remembers the tokens handed out so far, so that a service that repeats one can't keep the loop
  // going.
  std::set<std::string> seen_tokens;
  std::optional<std::string> token;
  std::uint32_t pages = 0;
  bool truncated = false;
  while (true) {
    // Checked before asking for another page. With max_pages 2 and a third page waiting, two pages
    // are read and the list is marked truncated; if the second page has no token, the loop ends
    // below and the list counts as complete.
    if (pages >= limits.max_pages) {
      truncated = true;
      break;
    }
    ++pages;
    auto asking = ddetail::limited_page(api, token, region, limits.call_timeout);
    auto page = co_await std::move(asking);
    if (!page) {
      // Some errors say something about the region rather than about a broken run. They become a
      // notice, which keeps the original error so that region_outcome can still report it.
      if (auto notice = control::region_notice(page.error())) {
        co_return RegionNoticed{std::move(*notice), std::move(page.error())};
      }
      co_return std::move(page.error());
    }
    for (auto& summary : page->clusters) summaries.push_back(std::move(summary));
    // An empty token means the end of the list, just like a missing one.
    if (!page->next_token || page->next_token->empty()) break;
    // With the tokens A, B, A, the insert fails on the third page. The clusters of that page are
    // already collected and kept, but the list counts as truncated because its true end was not
    // reached.
    if (!seen_tokens.insert(*page->next_token).second) {
      platform::base::log::warn(ddetail::kControlLogTarget, "DSQL ListClusters repeated a pagination token in {}; stopping",
                                region);
      truncated = true;
      break;
    }
    token = std::move(page->next_token);
  }

  std::vector<control::DiscoveredCluster> clusters;
  clusters.reserve(summaries.size());
  // The vector has to be complete before the tasks below take references into it; a later
  // push_back could move its elements.
  for (auto& summary : summaries) clusters.push_back(control::DiscoveredCluster::from_summary(std::move(summary), region));
  std::vector<platform::async::Task<void>> describing;
  describing.reserve(clusters.size());
  // Each task writes to its own element, so they can overlap without sharing a slot, and the order
  // of the listing is kept.
  for (auto& cluster : clusters) describing.push_back(ddetail::describe_into(api, cluster, limits.call_timeout));
  // The bound keeps a region with many clusters from sending all its GetCluster calls at once.
  auto running = platform::async::run_bounded(std::move(describing), limits.describe_concurrency);
  co_await std::move(running);
  // Works on the whole list, so it must wait until no task is writing to an element any more.
  control::link_multi_region_peers(clusters);
  co_return RegionListed{std::move(region), std::move(clusters), truncated};
}

// Converts a cluster to its stored form. An ARN that can't be parsed is the one way this fails; a
// cluster without details is still converted, with `described` set to false.
std::expected<DsqlCluster, DsqlError> cluster_to_protocol(std::string_view profile,
                                                          const control::DiscoveredCluster& cluster,
                                                          std::string_view discovered_at) {
  auto parsed = control::ClusterArn::parse(cluster.arn);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  DsqlCluster out;
  // Account, region and cluster id come from the ARN, not from the cluster's other fields. The
  // profile is part of the input too, so the id depends on who looked as well as on the cluster.
  out.id = corvabel::local_store::dsql_cluster_id(profile, parsed->account, parsed->region, parsed->cluster_id);
  out.arn = cluster.arn;
  out.identifier = cluster.identifier;
  out.profile = std::string(profile);
  out.account_id = parsed->account;
  out.region = parsed->region;
  out.endpoint = cluster.public_endpoint();
  out.peer_cluster_arns = cluster.peers;
  // Without a description, status, encryption, tags and the other fields in this block keep their
  // defaults.
  if (const auto& details = cluster.details) {
    out.status = std::string(details->status.text());
    if (details->multi_region && details->multi_region->witness_region) {
      out.witness_region = details->multi_region->witness_region;
    }
    if (details->encryption) {
      out.encryption_type = details->encryption->encryption_type;
      out.encryption_status = details->encryption->encryption_status;
      out.kms_key_arn = details->encryption->kms_key_arn;
    }
    out.deletion_protection = details->deletion_protection;
    out.created_at = details->created_at;
    for (const auto& [key, value] : details->tags) out.tags.emplace(key, value);
  }
  out.source = cluster.manual ? corvabel::protocol::dsql::DsqlClusterSource::manual
                              : corvabel::protocol::dsql::DsqlClusterSource::discovered;
  // Tells a reader whether the defaults above are real answers; describe_and_store also uses it to
  // choose how to store the row.
  out.described = cluster.details.has_value();
  out.discovered_at = std::string(discovered_at);
  out.is_stale = false;
  return out;
}

// Sorts the result into one of three outcomes. Only the last one, a listing, sets `persist`, so a
// failed or noticed region never reaches the store.
DsqlRegionOutcome region_outcome(std::string_view profile, std::string_view region, RegionDiscovery result,
                                 std::string_view discovered_at) {
  DsqlRegionOutcome outcome;
  if (auto* failed = std::get_if<DsqlError>(&result)) {
    const std::string text = failed->display();
    platform::base::log::warn(ddetail::kLogTarget, "Aurora DSQL discovery failed in {}: {}", region, text);
    outcome.failure = text;
    // The text is set for every failure, the structured error only when the failure carries one.
    if (const AwsError* carried = failed->aws_error()) outcome.error = *carried;
    return outcome;
  }
  if (auto* noticed = std::get_if<RegionNoticed>(&result)) {
    namespace tables = corvabel::protocol::tables;
    // Any kind other than AccessDenied is reported as an unsupported region.
    const bool denied = noticed->notice.kind == control::RegionNotice::Kind::AccessDenied;
    outcome.notice = tables::DsqlDiscoveryNotice{
        denied ? tables::DsqlDiscoveryNoticeKind::access_denied : tables::DsqlDiscoveryNoticeKind::unsupported_region,
        noticed->notice.message};
    // A refused call keeps its AWS error for the caller; an unsupported region is described by the
    // notice alone.
    if (denied) {
      if (const AwsError* carried = noticed->failure.aws_error()) outcome.error = *carried;
    }
    return outcome;
  }
  auto& listed = std::get<RegionListed>(result);
  // Both pointers refer to errors inside `listed.clusters`, so that vector must stay unchanged
  // until one of them is copied after the loop.
  const AwsError* first = nullptr;
  const AwsError* first_sign_in_ended = nullptr;
  for (const auto& cluster : listed.clusters) {
    if (cluster.describe_error) {
      if (const AwsError* carried = cluster.describe_error->aws_error()) {
        if (!first) first = carried;
        // An ended sign-in is tracked separately because it outranks earlier errors. If cluster 1
        // was throttled and cluster 3 reports an ended sign-in, the outcome carries the error of
        // cluster 3.
        if (!first_sign_in_ended && corvabel::aws_tracing::sign_in_ended(*carried)) first_sign_in_ended = carried;
      }
    }
    // Clusters whose description failed are converted as well, so they still appear as undescribed
    // rows.
    auto converted = cluster_to_protocol(profile, cluster, discovered_at);
    if (!converted) {
      platform::base::log::warn(ddetail::kLogTarget, "Skipping a DSQL cluster with an unreadable ARN: {}",
                                converted.error().display());
      // One unreadable ARN costs only its own row; the rest of the region is still returned.
      continue;
    }
    outcome.clusters.push_back(std::move(*converted));
  }
  if (first_sign_in_ended) {
    outcome.error = *first_sign_in_ended;
  } else if (first) {
    outcome.error = *first;
  }
  // The plan holds its own copy of the rows. A truncated listing is marked as not complete, so the
  // store isn't told that clusters missing from it are gone.
  outcome.persist = PersistPlan{outcome.clusters, !listed.truncated};
  return outcome;
}

std::string discovery_time_now() {
  return platform::base::format_rfc3339(std::chrono::system_clock::now(), platform::base::FractionDigits::automatic,
                                        platform::base::UtcSuffix::plus_zero);
}

namespace dsql_discovery_detail {

// Writes a listed region to the local store and puts a storage failure into the outcome. Outcomes
// without a plan return at once and leave the stored rows alone.
void store_outcome(const host::AppHandle& app, std::string_view profile, std::string_view region,
                   DsqlRegionOutcome& outcome) {
  if (!outcome.persist) return;
  const PersistPlan& plan = *outcome.persist;
  corvabel::local_store::DsqlDiscoveryScope scope;
  scope.profile = std::string(profile);
  scope.region = std::string(region);
  // The account is known only from the rows themselves, so an empty listing leaves it unset in the
  // scope.
  if (!plan.clusters.empty()) scope.account = plan.clusters.front().account_id;
  // A new id for each write lets the rows of one run be told apart from those of another.
  const std::string discovery_id = platform::base::uuid_v4();
  auto stored = dsql_service::with_db(app, [&](corvabel::local_store::DsqlRepository& repository) {
    return repository.upsert_discovered_clusters(scope, plan.complete, plan.clusters, discovery_id);
  });
  if (!stored) {
    // The storage message replaces the result's failure text, and the AWS error is cleared so that
    // it isn't shown as the cause of a local problem. The clusters stay in the outcome.
    outcome.failure = std::move(stored.error());
    outcome.error.reset();
  }
}

}  // namespace dsql_discovery_detail

platform::async::Task<DsqlRegionOutcome> discover_region_with_api(host::AppHandle app,
                                                                  std::shared_ptr<const control::DsqlControlApi> api,
                                                                  std::string profile, std::string region,
                                                                  DiscoveryLimits limits) {
  // Taken once before the first call, so all rows of this run share one time, that of its start.
  const std::string discovered_at = discovery_time_now();
  // This limit spans all pages and descriptions together, on top of the limit for each call. `api`
  // and `region` live in this frame, which keeps the reference inside the task valid.
  auto limited = platform::async::timeout(std::chrono::duration_cast<platform::async::Duration>(kRegionDiscoveryLimit),
                                          list_and_describe(*api, region, limits));
  auto result = co_await std::move(limited);
  // A time-out drops everything gathered so far, including clusters already described, and becomes
  // a notice without a plan, so nothing is stored.
  if (!result) {
    DsqlRegionOutcome timed_out;
    timed_out.notice = ddetail::timeout_notice();
    co_return timed_out;
  }
  DsqlRegionOutcome outcome = region_outcome(profile, region, std::move(*result), discovered_at);
  // Storing happens after the timed part has ended, so the limit can't cut off a write halfway.
  ddetail::store_outcome(app, profile, region, outcome);
  co_return outcome;
}

// Builds the recording client for the region and runs the discovery with the default limits.
platform::async::Task<DsqlRegionOutcome> discover_region(host::AppHandle app, std::string profile,
                                                         std::string region, aws_call_ledger::AwsCallScope scope) {
  // The client is built inside the overall limit's span in spirit: building
  // it makes no call, and the MFA cache answers from memory or disk.
  auto building = control_api(app, profile, region, std::move(scope));
  // This await lies outside the timed part, so time spent loading the configuration doesn't count
  // towards the region's limit.
  std::shared_ptr<const LedgerDsqlControlApi> api = co_await std::move(building);
  // Ownership of the client passes to the discovery task, which keeps it alive for all the calls
  // it makes.
  auto discovering = discover_region_with_api(std::move(app), std::move(api), std::move(profile), std::move(region));
  co_return co_await std::move(discovering);
}

}  // namespace corvabel_lib::service::dsql_discovery
