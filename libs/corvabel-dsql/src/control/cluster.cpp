/*
 * Turns ARNs, listing summaries and user input into cluster records, links clusters that belong
 * together across regions, and shapes errors for display. Both ways of making a ClusterArn pass
 * through ClusterIdentity::parse, so typed parts must meet the same rules as a complete ARN.
 * link_multi_region_peers works from the details of the clusters, so these must be filled in
 * before it runs. The error half builds timeout errors and picks out the failures that amount to a
 * notice about a region.
 */
#include "corvabel/dsql/control/cluster.hpp"

#include <array>
#include <set>

#include <fmt/format.h>
#include <corvabel/aws_tracing/error_context.hpp>

#include "corvabel/dsql/auth.hpp"
#include "engine_text.hpp"

namespace corvabel::dsql::control {

namespace cluster_detail {

// The order must match ClusterStatus::Value, because parse casts an index to a Value and text()
// uses the Value as an index. Index 1 is "ACTIVE", for example, so a new status has to go in the
// same place in both.
constexpr std::array<std::string_view, 10> kStatusTexts = {
    "CREATING", "ACTIVE",  "IDLE",   "INACTIVE",      "UPDATING",
    "DELETING", "DELETED", "FAILED", "PENDING_SETUP", "PENDING_DELETE",
};

// A text shorter than the prefix gives false: substr stops at the end of the text instead of
// throwing.
bool begins_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Changes only A to Z, whatever the locale, and leaves other bytes, such as those of UTF-8 text,
// as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace cluster_detail

std::expected<ClusterArn, DsqlError> ClusterArn::parse(std::string_view text) {
  auto identity = ClusterIdentity::parse(engine_text::trim_white_space(text));
  if (!identity) return std::unexpected(std::move(identity.error()));
  return ClusterArn{std::string(to_string(identity->partition)), std::move(identity->region),
                    std::move(identity->account), std::move(identity->cluster_id)};
}

std::expected<ClusterArn, DsqlError> ClusterArn::from_parts(std::string_view cluster_id, std::string_view region,
                                                            std::string_view account) {
  ClusterArn arn;
  arn.cluster_id = std::string(engine_text::trim_white_space(cluster_id));
  arn.region = std::string(engine_text::trim_white_space(region));
  arn.account = std::string(engine_text::trim_white_space(account));
  // The partition is not asked for but derived from the region: "cn-north-1" gives aws-cn,
  // "us-gov-west-1" gives aws-us-gov, and anything else, even an empty region, gives aws.
  if (cluster_detail::begins_with(arn.region, "cn-")) {
    arn.partition = "aws-cn";
  } else if (cluster_detail::begins_with(arn.region, "us-gov-")) {
    arn.partition = "aws-us-gov";
  } else {
    arn.partition = "aws";
  }
  // Checks the parts by writing them out as an ARN and parsing that. The parsed result is used
  // only for its error, which is wrapped as a configuration error.
  auto checked = ClusterIdentity::parse(arn.text());
  if (!checked)
    return std::unexpected(
        DsqlError::config(fmt::format("Cannot build an Aurora DSQL cluster ARN: {}", checked.error().display())));
  return arn;
}

std::string ClusterArn::text() const {
  return fmt::format("arn:{}:dsql:{}:{}:cluster/{}", partition, region, account, cluster_id);
}

// The match is exact and case-sensitive. An unknown status is not an error: its text is kept, so
// text() can return it unchanged. This needs a default-constructed status to hold Value::Other.
ClusterStatus ClusterStatus::parse(std::string_view text) {
  for (std::size_t i = 0; i < cluster_detail::kStatusTexts.size(); ++i)
    if (text == cluster_detail::kStatusTexts[i]) return ClusterStatus(static_cast<Value>(i));
  ClusterStatus other;
  other.other_ = std::string(text);
  return other;
}

// For an unknown status the view points into this object, so it must not outlive it.
std::string_view ClusterStatus::text() const noexcept {
  if (value_ == Value::Other) return other_;
  return cluster_detail::kStatusTexts[static_cast<std::size_t>(value_)];
}

DiscoveredCluster DiscoveredCluster::from_summary(ClusterSummary summary, std::string_view listed_region) {
  DiscoveredCluster cluster;
  // Parsing has to come before the ARN is moved out of the summary below. An ARN that does not
  // parse is no failure; the region that was listed is used instead.
  auto parsed = ClusterArn::parse(summary.arn);
  cluster.region = parsed ? std::move(parsed->region) : std::string(listed_region);
  cluster.arn = std::move(summary.arn);
  cluster.identifier = std::move(summary.identifier);
  return cluster;
}

std::string DiscoveredCluster::public_endpoint() const {
  if (details && details->endpoint && !details->endpoint->empty()) return *details->endpoint;
  // One suffix whatever the partition: this is a fallback for display and
  // lookups, the connection engine builds its own host per partition.
  return fmt::format("{}.dsql.{}.{}", identifier, region, dsql_endpoint_suffix(AwsPartition::Aws));
}

std::expected<DiscoveredCluster, DsqlError> manual_cluster(ManualClusterInput input) {
  std::expected<ClusterArn, DsqlError> arn =
      std::holds_alternative<std::string>(input)
          ? ClusterArn::parse(std::get<std::string>(input))
          : ClusterArn::from_parts(std::get<ManualClusterParts>(input).cluster_id,
                                   std::get<ManualClusterParts>(input).region,
                                   std::get<ManualClusterParts>(input).account);
  if (!arn) return std::unexpected(std::move(arn.error()));
  DiscoveredCluster cluster;
  // The ARN is rebuilt from its parsed parts, so white space around the input does not reach the
  // stored text.
  cluster.arn = arn->text();
  cluster.identifier = arn->cluster_id;
  cluster.region = arn->region;
  cluster.manual = true;
  return cluster;
}

// Links run both ways: if A lists B but B has no details, B still gets A as a peer. All links are
// gathered before any cluster is updated, because a later cluster can add a peer to an earlier
// one.
void link_multi_region_peers(std::vector<DiscoveredCluster>& clusters) {
  std::map<std::string, std::set<std::string>> links;
  for (const DiscoveredCluster& cluster : clusters) {
    if (!cluster.details || !cluster.details->multi_region) continue;
    for (const std::string& peer : cluster.details->multi_region->clusters) {
      if (peer == cluster.arn) continue;
      links[cluster.arn].insert(peer);
      links[peer].insert(cluster.arn);
    }
  }
  for (DiscoveredCluster& cluster : clusters) {
    // Starting from the peers already known keeps them and makes a repeated call harmless. The set
    // also removes duplicates and leaves the peers sorted by ARN.
    std::set<std::string> peers(cluster.peers.begin(), cluster.peers.end());
    if (auto found = links.find(cluster.arn); found != links.end())
      peers.insert(found->second.begin(), found->second.end());
    peers.erase(cluster.arn);
    cluster.peers.assign(peers.begin(), peers.end());
  }
}

DsqlError timeout_error(std::string_view operation, std::string_view region, std::string_view resource,
                        std::chrono::nanoseconds limit) {
  aws_tracing::AwsErrorContext context;
  context.operation = std::string(operation);
  context.service = aws_tracing::AwsService::dsql;
  context = std::move(context).with_region(region).with_resource(resource);
  // Whole seconds and the remainder are converted apart: a limit of 1500 ms gives 1 plus
  // 500,000,000 ns, so the message says 1.5 s.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(limit);
  const double seconds =
      static_cast<double>(whole.count()) + static_cast<double>((limit - whole).count()) / 1'000'000'000.0;
  aws_tracing::AwsError error = aws_tracing::unknown_error(context, fmt::format("timed out after {} s", seconds));
  error.failure_kind = aws_tracing::AwsFailureKind::timeout;
  error.retryable = true;
  return DsqlError::aws(std::move(error));
}

bool mentions_dns_failure(std::string_view text) {
  // The phrases must be in lower case, because they are searched for in lowered text.
  static constexpr std::array<std::string_view, 5> kPhrases = {
      "dns error", "failed to lookup address", "name or service not known", "nodename nor servname", "no such host",
  };
  const std::string lowered = cluster_detail::ascii_lower(text);
  for (std::string_view phrase : kPhrases)
    if (lowered.find(phrase) != std::string::npos) return true;
  return false;
}

// Checks run from the most direct sign to the least: HTTP status 403, then the error code, then
// the kind of failure. An error that does not come from AWS gives no notice, nor does one that
// fits none of the cases.
std::optional<RegionNotice> region_notice(const DsqlError& error) {
  const aws_tracing::AwsError* aws = error.aws_error();
  if (aws == nullptr) return std::nullopt;
  auto notice = [aws](RegionNotice::Kind kind) { return RegionNotice{kind, aws->user_message}; };
  if (aws->http_status == 403) return notice(RegionNotice::Kind::AccessDenied);
  if (aws->aws_error_code) {
    const std::string& code = *aws->aws_error_code;
    if (code == "AuthFailure" || code == "AccessDenied" || code == "AccessDeniedException" ||
        code == "UnauthorizedOperation")
      return notice(RegionNotice::Kind::AccessDenied);
  }
  switch (aws->failure_kind) {
    case aws_tracing::AwsFailureKind::dispatch: {
      // A failed dispatch counts as an unavailable region only if it looks like a DNS failure. The
      // message, the error chain and the raw text are searched in turn until one matches; a
      // refused connection, for instance, gives no notice.
      bool dns = mentions_dns_failure(aws->message);
      if (!dns && aws->error_chain)
        for (const std::string& entry : *aws->error_chain)
          if ((dns = mentions_dns_failure(entry))) break;
      if (!dns && aws->raw) dns = mentions_dns_failure(*aws->raw);
      if (dns) return notice(RegionNotice::Kind::Unavailable);
      return std::nullopt;
    }
    case aws_tracing::AwsFailureKind::construction:
      return notice(RegionNotice::Kind::Unavailable);
    default:
      return std::nullopt;
  }
}

}  // namespace corvabel::dsql::control
