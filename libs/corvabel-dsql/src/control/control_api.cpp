/*
 * Calls the DSQL control API through an SDK client and turns its replies into the program's own
 * result types. Each SdkDsqlControlApi call takes the same path: build an error context, move the
 * arguments into a request, await the client, then pass a failure to api_detail::aws_failure or
 * copy the reply into a plain record. Fields absent from a reply are not errors; they become empty
 * text, false or an unset optional. describe_cluster builds on get_cluster, bounds the wait and
 * stores the outcome, good or bad, in the cluster record it returns.
 */
#include "corvabel/dsql/control/control_api.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include <corvabel/aws_tracing/sdk_failure.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/sleep.hpp>
#include <platform/async/timeout.hpp>
#include <platform/base/rfc3339.hpp>
#include <platform/base/utf.hpp>

namespace corvabel::dsql::control {

namespace api_detail {

// The most of a reply body shown in a message.
constexpr std::size_t kBodyExcerpt = 300;

// The body as one line of valid UTF-8, at most kBodyExcerpt bytes of it.
std::string body_excerpt(std::string_view body) {
  std::string out;
  std::size_t at = 0;
  while (at < body.size() && out.size() < kBodyExcerpt) {
    // A length of 0 marks a byte that starts no valid sequence. Only that byte is replaced, so the
    // loop always moves forward. The size limit is tested between sequences, so a character is
    // never cut in half.
    const std::size_t length = platform::base::utf8_sequence_length(body, at);
    if (length == 0) {
      out += "\uFFFD";
      ++at;
      continue;
    }
    const std::string_view piece = body.substr(at, length);
    // Runs are not merged: "a\r\nb" comes out with two spaces between the letters.
    out += (piece == "\n" || piece == "\r" || piece == "\t") ? std::string_view(" ") : piece;
    at += length;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  std::size_t first = 0;
  while (first < out.size() && out[first] == ' ') ++first;
  out.erase(0, first);
  // Added after the trimming, so that no blank stands between the kept text and the mark.
  if (at < body.size()) out += "\u2026";
  return out;
}

DsqlError aws_failure(const aws_tracing::AwsErrorContext& context, const platform::aws::CallFailure& failure) {
  aws_tracing::AwsFailureExtraction extraction = aws_tracing::extract_aws_failure(failure);
  // A reply that named no error, or could not be read: its status and what
  // its body says are all there is to tell the user.
  const platform::aws::HttpResponse* raw = failure.raw_response();
  // A cancelled call, or a failure with an AWS error code, keeps the extracted message unchanged.
  if (raw && !failure.cancelled() && !extraction.aws_error_code) {
    const std::string body = body_excerpt(raw->body);
    const std::string reply =
        body.empty() ? fmt::format("HTTP {} with an empty body", raw->status) : fmt::format("HTTP {}: {}", raw->status, body);
    // A service failure uses the reply only if the extraction found no message: status 502 with
    // body "Bad\nGateway" gives "HTTP 502: Bad Gateway". A response failure shows both, such as
    // "AWS returned an unreadable response (HTTP 200 with an empty body)".
    if (failure.failure_case() == platform::aws::FailureCase::service && !extraction.message)
      extraction.message = reply;
    else if (failure.failure_case() == platform::aws::FailureCase::response)
      extraction.message = fmt::format("{} ({})", extraction.message.value_or("AWS returned an unreadable response"), reply);
  }
  return DsqlError::aws(aws_tracing::aws_error_from_extraction(context, std::move(extraction)));
}

}  // namespace api_detail

SdkDsqlControlApi::SdkDsqlControlApi(std::shared_ptr<const platform::aws::dsql::DsqlClient> client)
    : client_(std::move(client)) {}

// Works on its own by-value copy and returns it. The client stays the one the object was built
// with: profile and region serve here to describe failures and do not redirect the calls.
SdkDsqlControlApi SdkDsqlControlApi::with_context(SdkDsqlControlApi api, std::optional<std::string> profile,
                                                  std::optional<std::string> region) {
  api.profile_ = std::move(profile);
  api.region_ = std::move(region);
  return api;
}

aws_tracing::AwsErrorContext SdkDsqlControlApi::context(std::string_view operation, std::string_view resource) const {
  aws_tracing::AwsErrorContext context;
  context.operation = std::string(operation);
  context.service = aws_tracing::AwsService::dsql;
  return std::move(context).maybe_profile(profile_).maybe_region(region_).with_resource(resource);
}

platform::async::Task<ControlResult<ClusterPage>> SdkDsqlControlApi::list_clusters(
    std::optional<std::string> page_token) const {
  // A listing has no single cluster to name, so the region stands in as the resource, or empty
  // text when none is set.
  const aws_tracing::AwsErrorContext call_context = context("ListClusters", region_.value_or(std::string()));
  platform::aws::dsql::ListClustersRequest request{.next_token = std::move(page_token)};
  auto calling = client_->list_clusters(std::move(request));
  auto answer = co_await calling;
  if (!answer) {
    ControlResult<ClusterPage> failed = std::unexpected(api_detail::aws_failure(call_context, answer.error()));
    co_return failed;
  }
  ClusterPage page;
  // A reply without a cluster list gives an empty page, not a failure. Its token is still passed
  // on, so a caller should judge the end of the listing by next_token and not by an empty page.
  if (answer->clusters) {
    page.clusters.reserve(answer->clusters->size());
    for (auto& entry : *answer->clusters)
      page.clusters.push_back(
          ClusterSummary{entry.arn.value_or(std::string()), entry.identifier.value_or(std::string())});
  }
  page.next_token = std::move(answer->next_token);
  ControlResult<ClusterPage> listed = std::move(page);
  co_return listed;
}

platform::async::Task<ControlResult<ClusterDetails>> SdkDsqlControlApi::get_cluster(std::string identifier) const {
  // Must come before the request is built: the next statement moves identifier away, and the
  // context needs its text for a later failure.
  const aws_tracing::AwsErrorContext call_context = context("GetCluster", identifier);
  platform::aws::dsql::GetClusterRequest request{.identifier = std::move(identifier)};
  auto calling = client_->get_cluster(std::move(request));
  auto answer = co_await calling;
  if (!answer) {
    ControlResult<ClusterDetails> failed = std::unexpected(api_detail::aws_failure(call_context, answer.error()));
    co_return failed;
  }
  ControlResult<ClusterDetails> details = details_from_answer(std::move(*answer));
  co_return details;
}

platform::async::Task<ControlResult<VpcEndpointService>> SdkDsqlControlApi::get_vpc_endpoint_service_name(
    std::string identifier) const {
  // Takes its copy of identifier before the request below moves it, as in get_cluster.
  const aws_tracing::AwsErrorContext call_context = context("GetVpcEndpointServiceName", identifier);
  platform::aws::dsql::GetVpcEndpointServiceNameRequest request{.identifier = std::move(identifier)};
  auto calling = client_->get_vpc_endpoint_service_name(std::move(request));
  auto answer = co_await calling;
  if (!answer) {
    ControlResult<VpcEndpointService> failed = std::unexpected(api_detail::aws_failure(call_context, answer.error()));
    co_return failed;
  }
  VpcEndpointService service;
  service.service_name = answer->service_name.value_or(std::string());
  // An empty endpoint is treated as absent, so a set value holds text.
  if (answer->cluster_vpc_endpoint && !answer->cluster_vpc_endpoint->empty())
    service.cluster_vpc_endpoint = std::move(answer->cluster_vpc_endpoint);
  ControlResult<VpcEndpointService> named = std::move(service);
  co_return named;
}

std::optional<std::string> creation_time_text(double epoch_seconds) {
  // The span a nanosecond UtcTime holds, with a margin: years 1678 to 2261.
  constexpr double kEarliest = -9'200'000'000.0;
  // At this bound 9.2e9 seconds are 9.2e18 nanoseconds, just under the roughly 9.223e18 that a
  // signed 64-bit count can hold.
  constexpr double kLatest = 9'200'000'000.0;
  // The finite test is needed besides the range: comparisons with NaN are false, so NaN would pass
  // both bounds and reach the integer cast, where the result is undefined.
  if (!std::isfinite(epoch_seconds) || epoch_seconds < kEarliest || epoch_seconds > kLatest) return std::nullopt;
  // A double holds an instant of this era to about a tenth of a microsecond:
  // finer digits would be noise.
  const double micros = std::round(epoch_seconds * 1'000'000.0);
  const platform::base::UtcTime time{std::chrono::microseconds(static_cast<std::int64_t>(micros))};
  return platform::base::format_rfc3339(time, platform::base::FractionDigits::automatic, platform::base::UtcSuffix::z);
}

// Takes the answer by value so that strings, lists and tags can be moved out of it. An unusable
// creation time leaves created_at unset and does not fail the whole description.
ClusterDetails details_from_answer(platform::aws::dsql::GetClusterResponse answer) {
  ClusterDetails details;
  details.identifier = answer.identifier.value_or(std::string());
  details.arn = answer.arn.value_or(std::string());
  if (answer.endpoint && !answer.endpoint->empty()) details.endpoint = std::move(answer.endpoint);
  if (answer.creation_time) details.created_at = creation_time_text(*answer.creation_time);
  // multi_region is set whenever the reply has the properties, even if they list no clusters, so
  // its presence does not prove that there are linked clusters.
  if (answer.multi_region_properties) {
    MultiRegionProperties multi;
    if (answer.multi_region_properties->clusters) multi.clusters = std::move(*answer.multi_region_properties->clusters);
    multi.witness_region = std::move(answer.multi_region_properties->witness_region);
    details.multi_region = std::move(multi);
  }
  if (answer.encryption_details) {
    details.encryption = ClusterEncryption{answer.encryption_details->encryption_type.value_or(std::string()),
                                           answer.encryption_details->encryption_status.value_or(std::string()),
                                           std::move(answer.encryption_details->kms_key_arn)};
  }
  details.status = ClusterStatus::parse(answer.status.value_or(std::string()));
  if (answer.tags) details.tags = std::move(*answer.tags);
  details.deletion_protection = answer.deletion_protection_enabled.value_or(false);
  return details;
}

// On return exactly one of details and describe_error is set, whatever the record held before. The
// coroutine keeps a reference to api, so api must outlive the returned task.
platform::async::Task<DiscoveredCluster> describe_cluster(const DsqlControlApi& api, DiscoveredCluster cluster,
                                                          std::chrono::nanoseconds limit) {
  auto calling = api.get_cluster(cluster.identifier);
  const platform::async::TimePoint start = platform::async::now();
  // The time left on the clock is measured first because start + limit would overflow for a huge
  // limit such as nanoseconds::max().
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::async::TimePoint::max() - start);
  std::optional<ControlResult<ClusterDetails>> answer;
  if (limit >= room) {
    // No instant can be that far away: wait as long as the call takes.
    answer = co_await calling;
  } else {
    const platform::async::TimePoint deadline = start + std::chrono::duration_cast<platform::async::Duration>(limit);
    auto limited = platform::async::timeout_at(deadline, std::move(calling));
    auto finished = co_await std::move(limited);
    // When the deadline wins, answer stays unset. That keeps a timeout apart from a call that
    // finished with an error of its own, and the branches below rely on it.
    if (finished) answer = std::move(*finished);
  }
  if (!answer) {
    cluster.details.reset();
    cluster.describe_error = timeout_error("GetCluster", cluster.region, cluster.identifier, limit);
  } else if (*answer) {
    cluster.details = std::move(**answer);
    cluster.describe_error.reset();
  } else {
    cluster.details.reset();
    cluster.describe_error = std::move(answer->error());
  }
  co_return cluster;
}

}  // namespace corvabel::dsql::control
