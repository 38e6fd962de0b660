// Single-cluster lookups of the DSQL screens: adding a cluster by hand,
// refreshing one cluster's description and resolving how to reach a cluster
// through a VPC endpoint.

#include <algorithm>
#include <utility>

#include <corvabel/aws_auth/shared_config.hpp>
#include <platform/async/timeout.hpp>
#include <platform/json/value.hpp>

#include "corvabel_lib/service/aws_profile_service.hpp"
#include "corvabel_lib/service/dsql_discovery.hpp"
#include "corvabel_lib/service/dsql_service.hpp"

namespace corvabel_lib::service::dsql_discovery {

namespace dsql_lookup_detail {

namespace async = platform::async;
namespace ledger = aws_call_ledger;
namespace proto = corvabel::protocol::dsql;

// Only these six ASCII characters count as blank, so other space characters, such as a pasted
// no-break space, stay in the text.
constexpr std::string_view kBlank = " \t\n\r\f\v";

// Returns a trimmed copy, and an empty string when the text holds nothing but blanks, so callers
// need one empty() test for both cases. For "  us-east-1\n" start is 2 and end is 10, which gives
// a length of 9.
std::string trim_text(std::string_view text) {
  const auto start = text.find_first_not_of(kBlank);
  // Without this early return, substr would be given npos as its start and throw
  // std::out_of_range.
  if (start == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(kBlank);
  return std::string(text.substr(start, end - start + 1));
}

// Works on ASCII letters alone and ignores the locale; every other byte, including those of UTF-8
// sequences, passes unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The size test has to come first: std::equal with three iterators reads as many characters from b
// as a has, and would run past the end of a shorter b.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The current UTC time as RFC 3339 with "+00:00".
std::string lookup_time_now() { return discovery_time_now(); }

// Runs one page request with a ledger record around it. Both pointers are borrowed, so their
// owners must outlive the task, while the name and token are taken by value and live in the
// coroutine frame.
async::Task<control::ControlResult<control::VpcEndpointPage>> recorded_endpoints(
    const LedgerDsqlControlApi* control, const control::VpcEndpointApi* inner, std::string service_name,
    std::optional<std::string> token) {
  constexpr std::string_view kOperation = "DescribeVpcEndpoints";
  // Copied before the next statement moves service_name away, because the record and a converted
  // error still need it.
  const std::string resource = service_name;
  auto calling = inner->describe_vpc_endpoints(std::move(service_name), std::move(token));
  std::optional<ledger::AwsCallRun> opened;
  // A record that can't be opened leaves `opened` empty, and the request goes ahead without one.
  if (auto started = ledger::start_aws_call(control->app(), control->call_context(kOperation, resource))) {
    opened = std::move(*started);
  }
  // The guard holds the open run across the await. If the task is dropped there, for example by a
  // time-out around it, take() is never reached and the run is still in the guard's hands.
  ledger::CancelUnfinishedCall guard(control->app(), std::move(opened));
  auto page = co_await std::move(calling);
  if (auto started = guard.take()) {
    if (page) {
      platform::json::Object summary;
      // This counts the endpoints of this page, not of the whole lookup.
      summary.add("endpointCount", page->endpoints.size());
      (void)ledger::finish_aws_call(control->app(), std::move(*started), platform::json::Value(std::move(summary)));
    } else {
      // An error that already carries AWS details is recorded as it is; any other is converted,
      // with operation, profile, region and resource added for context.
      const AwsError* carried = page.error().aws_error();
      (void)ledger::fail_aws_call(control->app(), std::move(*started),
                                  carried ? *carried
                                          : corvabel::dsql::to_aws_error(page.error(), kOperation, control->profile(),
                                                                         control->region(), resource));
    }
  }
  co_return page;
}

// Describes, converts and stores a cluster built by hand; `keep_undescribed`
// stores a failed description as an undescribed row (adding), else the
// description failure is the result (refreshing).
async::Task<std::expected<DsqlCluster, std::string>> describe_and_store(host::AppHandle app, std::string profile,
                                                                         control::DiscoveredCluster cluster,
                                                                         ledger::AwsCallScope scope,
                                                                         bool keep_undescribed) {
  // The region is copied out of `cluster` here, before `cluster` is moved into the describe step.
  // The profile is passed as a copy because the conversion below needs it again.
  auto opening = control_api(app, profile, cluster.region, std::move(scope));
  std::shared_ptr<const LedgerDsqlControlApi> api = co_await std::move(opening);
  // The describe task refers to *api, so the shared pointer above must stay in this frame until
  // the await is done.
  auto describing = control::describe_cluster(*api, std::move(cluster), kLookupLimit);
  control::DiscoveredCluster described = co_await std::move(describing);
  // A refresh stops here before anything is written, so a failed description leaves the stored row
  // as it was.
  if (!described.details && !keep_undescribed) {
    co_return std::unexpected(described.describe_error ? described.describe_error->display()
                                                       : std::string("GetCluster failed"));
  }
  auto converted = cluster_to_protocol(profile, described, lookup_time_now());
  if (!converted) co_return std::unexpected(converted.error().display());
  // The choice follows whether a description was obtained, not `keep_undescribed`: a newly added
  // cluster that was described goes through refresh_cluster, and add_manual_cluster gets just the
  // undescribed ones.
  auto stored = dsql_service::with_db(app, [&](corvabel::local_store::DsqlRepository& repository) {
    return converted->described ? repository.refresh_cluster(*converted) : repository.add_manual_cluster(*converted);
  });
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // The row is already stored at this point, so an error from the state refresh reaches the caller
  // although the write succeeded.
  auto refreshing = dsql_service::refresh_app_state(app);
  if (auto refreshed = co_await std::move(refreshing); !refreshed) co_return std::unexpected(refreshed.error());
  co_return std::move(*stored);
}

}  // namespace dsql_lookup_detail

namespace ldetail = dsql_lookup_detail;

LedgerVpcEndpointApi::LedgerVpcEndpointApi(std::shared_ptr<const control::VpcEndpointApi> inner,
                                           std::shared_ptr<const LedgerDsqlControlApi> control)
    : inner_(std::move(inner)), control_(std::move(control)) {}

// The task borrows this object's two pointers, so the object must live until the task has
// finished.
platform::async::Task<control::ControlResult<control::VpcEndpointPage>> LedgerVpcEndpointApi::describe_vpc_endpoints(
    std::string service_name, std::optional<std::string> next_token) const {
  return ldetail::recorded_endpoints(control_.get(), inner_.get(), std::move(service_name), std::move(next_token));
}

// Merges live endpoint names with stored hosts, live ones first. With a live "a.internal" and a
// stored " A.INTERNAL", the result holds just "a.internal", because the first spelling wins.
std::vector<std::string> vpc_endpoint_hosts(const std::vector<control::VpcEndpointDns>& endpoints,
                                            const std::vector<std::string>& stored_hosts) {
  std::vector<std::string> hosts;
  const auto take = [&hosts](std::string_view candidate) {
    std::string name = ldetail::trim_text(candidate);
    // A wildcard name stands for many hosts and can't be connected to as it is, so it is dropped
    // along with blank entries.
    if (name.empty() || name.starts_with("*.")) return;
    for (const auto& taken : hosts) {
      if (ldetail::equal_ignoring_ascii_case(taken, name)) return;
    }
    hosts.push_back(std::move(name));
  };
  for (const auto& endpoint : endpoints) {
    // An endpoint without a state is skipped just like one in another state, since neither is
    // known to accept connections.
    if (!endpoint.state || !ldetail::equal_ignoring_ascii_case(*endpoint.state, "available")) continue;
    for (const auto& name : endpoint.dns_names) take(name);
  }
  // Stored hosts have no state to check, so they are kept even when the lookup found no endpoint.
  for (const auto& host : stored_hosts) take(host);
  return hosts;
}

std::string vpc_endpoint_lookup_note(const DsqlError& error) {
  if (const AwsError* carried = error.aws_error()) {
    const auto& code = carried->aws_error_code;
    // Either sign is enough: status 403 without a known code, or one of these codes under another
    // status.
    if (carried->http_status == 403 ||
        (code && (*code == "AuthFailure" || *code == "AccessDenied" || *code == "AccessDeniedException" ||
                  *code == "UnauthorizedOperation"))) {
      return "This profile can't list VPC endpoints (ec2:DescribeVpcEndpoints). They often live in a shared "
             "networking account. " +
             std::string(kManualDnsHint);
    }
  }
  // Trailing full stops go because the sentence below adds its own: "Rate exceeded." becomes
  // "DescribeVpcEndpoints failed: Rate exceeded. " followed by the hint.
  std::string text = error.display();
  while (!text.empty() && text.back() == '.') text.pop_back();
  return "DescribeVpcEndpoints failed: " + text + ". " + std::string(kManualDnsHint);
}

// Turns the form's input into a cluster, then describes and stores it. Missing input is reported
// before any AWS call is made.
platform::async::Task<std::expected<DsqlCluster, std::string>> add_manual_cluster(
    host::AppHandle app, corvabel::protocol::dsql::DsqlAddClusterRequest request) {
  const std::string profile = ldetail::trim_text(request.profile_name);
  if (profile.empty()) co_return std::unexpected(std::string("Choose an AWS profile."));
  control::ManualClusterInput input;
  const std::string arn = request.cluster_arn ? ldetail::trim_text(*request.cluster_arn) : std::string();
  // A non-blank ARN wins: identifier and Region are then ignored, and no caller identity is looked
  // up.
  if (!arn.empty()) {
    input = arn;
  } else {
    if (!request.identifier) {
      co_return std::unexpected(std::string("Paste a cluster ARN, or enter an identifier and Region."));
    }
    const std::string region = request.region ? ldetail::trim_text(*request.region) : std::string();
    if (region.empty()) co_return std::unexpected(std::string("Enter the cluster's Region, or paste its ARN."));
    // The account of the profile's caller identity; this lookup is not
    // recorded in the ledger.
    auto asking = aws_profile_service::get_caller_identity_for_profile(profile);
    // The account is taken from the profile, so a cluster that belongs to another account has to
    // be added by its ARN.
    auto identity = co_await std::move(asking);
    if (!identity) co_return std::unexpected("Couldn't read the profile's account: " + identity.error().display_text());
    if (!identity->account || identity->account->empty()) {
      co_return std::unexpected(std::string("Couldn't read the profile's account; paste the cluster ARN instead."));
    }
    input = control::ManualClusterParts{ldetail::trim_text(*request.identifier), region, *identity->account};
  }
  auto cluster = control::manual_cluster(std::move(input));
  if (!cluster) co_return std::unexpected(cluster.error().display());
  aws_call_ledger::AwsCallScope scope{std::nullopt, std::nullopt, std::move(request.tab_id)};
  // With true, a cluster that can't be described is still stored, as an undescribed row.
  auto storing = ldetail::describe_and_store(std::move(app), profile, std::move(*cluster), std::move(scope), true);
  co_return co_await std::move(storing);
}

platform::async::Task<std::expected<DsqlCluster, std::string>> refresh_cluster(host::AppHandle app,
                                                                               std::string profile,
                                                                               std::string cluster_arn,
                                                                               aws_call_ledger::AwsCallScope scope) {
  // An ARN that is rejected here ends the refresh before a client is built.
  auto cluster = control::manual_cluster(control::ManualClusterInput(std::move(cluster_arn)));
  if (!cluster) co_return std::unexpected(cluster.error().display());
  auto storing =
      ldetail::describe_and_store(std::move(app), std::move(profile), std::move(*cluster), std::move(scope), false);
  co_return co_await std::move(storing);
}

// Reports problems through `notes` instead of an error. Without a service name there is nothing to
// search for, so those cases return early, while a failed endpoint search still goes on to the
// stored hosts.
platform::async::Task<corvabel::protocol::dsql::DsqlPrivateLinkResolution> privatelink_resolution(
    host::AppHandle app, const control::DsqlControlApi& control_plane, const control::VpcEndpointApi& endpoints,
    std::string cluster_id) {
  namespace async = platform::async;
  corvabel::protocol::dsql::DsqlPrivateLinkResolution resolution;
  // Each of the two lookups has its own kLookupLimit, so both together can take up to twice that
  // long.
  auto naming = async::timeout(std::chrono::duration_cast<async::Duration>(kLookupLimit),
                               control_plane.get_vpc_endpoint_service_name(std::move(cluster_id)));
  auto named = co_await std::move(naming);
  // The result has two layers: the outer one is empty on a time-out, the inner one holds the
  // service's own error.
  if (!named) {
    resolution.notes = "GetVpcEndpointServiceName didn't answer in time.";
    co_return resolution;
  }
  if (!*named) {
    resolution.notes = "GetVpcEndpointServiceName failed: " + named->error().display();
    co_return resolution;
  }
  const std::string service_name = (*named)->service_name;
  resolution.endpoint_service_name = service_name;
  // An empty string is treated like a missing endpoint, so the field is set only when there is a
  // host to show.
  if ((*named)->cluster_vpc_endpoint && !(*named)->cluster_vpc_endpoint->empty()) {
    resolution.cluster_vpc_endpoint = (*named)->cluster_vpc_endpoint;
  }

  std::vector<control::VpcEndpointDns> found;
  auto looking = async::timeout(std::chrono::duration_cast<async::Duration>(kLookupLimit),
                                control::describe_vpc_endpoints_for_service(endpoints, service_name));
  auto looked = co_await std::move(looking);
  if (!looked) {
    resolution.notes = "DescribeVpcEndpoints didn't answer in time. " + std::string(kManualDnsHint);
  } else if (!*looked) {
    resolution.notes = vpc_endpoint_lookup_note(looked->error());
  } else {
    found = std::move(**looked);
  }
  // Read even after a failed search, so that hosts entered earlier still reach the caller. If this
  // read fails, the list is built from the live endpoints alone.
  auto stored = dsql_service::with_db(app, [&](corvabel::local_store::DsqlRepository& repository) {
    return repository.vpc_endpoint_hosts_for_service(service_name);
  });
  resolution.vpc_endpoint_hosts = vpc_endpoint_hosts(found, stored ? *stored : std::vector<std::string>{});
  co_return resolution;
}

platform::async::Task<std::expected<corvabel::protocol::dsql::DsqlPrivateLinkResolution, std::string>>
resolve_privatelink(host::AppHandle app, std::string profile, std::string cluster_arn,
                    aws_call_ledger::AwsCallScope scope) {
  // The ARN supplies both the Region for the clients and the cluster id for the lookup.
  auto parsed = control::ClusterArn::parse(cluster_arn);
  if (!parsed) co_return std::unexpected(parsed.error().display());
  auto configuring = corvabel::aws_auth::config_with_mfa_cache(profile, parsed->region);
  platform::aws::ClientConfig config = co_await std::move(configuring);
  auto control_plane = control_api_with_sdk(app, config, profile, parsed->region, std::move(scope));
  auto ec2 = std::make_shared<const control::Ec2QueryVpcEndpointApi>(
      control::Ec2QueryVpcEndpointApi(config, parsed->region).with_profile(profile));
  const LedgerVpcEndpointApi endpoints(std::move(ec2), control_plane);
  // The task refers to `endpoints` and *control_plane, which live in this frame. It must be
  // awaited here; handing it back unawaited would leave it with dangling references.
  auto resolving = privatelink_resolution(std::move(app), *control_plane, endpoints, parsed->cluster_id);
  co_return co_await std::move(resolving);
}

}  // namespace corvabel_lib::service::dsql_discovery
