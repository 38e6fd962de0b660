/*
 * Turns a cluster ARN into its region, account, cluster ID and partition, and builds the cluster's
 * public host name from them. parse trims the text, splits it at colons and has arn_problem check
 * the parts, so the error names the first problem found; the identity is built only when there is
 * none. Regions are judged by shape in is_region_name and by prefix in region_matches, so no list
 * of regions has to be kept up to date.
 */
#include <fmt/format.h>

#include <array>
#include <vector>

#include "corvabel/dsql/auth.hpp"
#include "engine_text.hpp"

namespace corvabel::dsql {
namespace {

bool identity_is_lower_alnum(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Splits on ':' into at most `max` parts; the last keeps further colons.
std::vector<std::string_view> split_arn(std::string_view arn, std::size_t max) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Stops one part short of `max` so the rest goes whole into the last one. With max 6 a resource
  // "cluster/x:y" stays in one piece and then fails the ID check on its colon, instead of passing
  // as "cluster/x".
  while (parts.size() + 1 < max) {
    const std::size_t colon = arn.find(':', start);
    if (colon == std::string_view::npos) break;
    parts.push_back(arn.substr(start, colon - start));
    start = colon + 1;
  }
  parts.push_back(arn.substr(start));
  return parts;
}

// Returns the first problem as text, or nothing if the parts are valid. `partition` is set on the
// way, because the later region check depends on it; on an early failure it keeps the caller's
// value.
std::optional<std::string> arn_problem(const std::vector<std::string_view>& parts, AwsPartition& partition) {
  using engine_text::quoted;
  if (parts.size() != 6 || parts[0] != "arn")
    return std::string("expected an ARN of the form arn:aws:dsql:<region>:<account>:cluster/<id>");
  if (parts[1] == "aws")
    partition = AwsPartition::Aws;
  else if (parts[1] == "aws-cn")
    partition = AwsPartition::AwsCn;
  else if (parts[1] == "aws-us-gov")
    partition = AwsPartition::AwsUsGov;
  else
    return fmt::format("unsupported partition {} (expected aws, aws-cn or aws-us-gov)", quoted(parts[1]));
  if (parts[2] != "dsql") return fmt::format("the service is {}, not \"dsql\"", quoted(parts[2]));
  // Both checks are needed: cn-north-1 has a valid shape but is refused under the partition aws.
  if (!is_region_name(parts[3]) || !region_matches(partition, parts[3]))
    return fmt::format("the region {} is not a valid {} region", quoted(parts[3]), to_string(partition));
  bool account_ok = parts[4].size() == 12;
  for (char c : parts[4]) account_ok = account_ok && c >= '0' && c <= '9';
  if (!account_ok) return fmt::format("the account {} is not a 12-digit AWS account ID", quoted(parts[4]));
  constexpr std::string_view kPrefix = "cluster/";
  if (!parts[5].starts_with(kPrefix))
    return fmt::format("the resource {} is not a cluster (expected cluster/<id>)", quoted(parts[5]));
  const std::string_view id = parts[5].substr(kPrefix.size());
  bool id_ok = !id.empty() && id.size() <= 63;
  for (char c : id) id_ok = id_ok && identity_is_lower_alnum(c);
  if (!id_ok) return fmt::format("the cluster ID {} must be 1-63 lowercase letters and digits", quoted(id));
  return std::nullopt;
}

}  // namespace

std::string_view to_string(AwsPartition partition) noexcept {
  // Indexed by the enumerator's value, so the order must match AwsPartition.
  static constexpr std::array<std::string_view, 3> names{"aws", "aws-cn", "aws-us-gov"};
  return names[static_cast<std::size_t>(partition)];
}

bool region_matches(AwsPartition partition, std::string_view region) noexcept {
  switch (partition) {
    case AwsPartition::Aws:
      // Aws takes whatever the other two prefixes don't claim, so a new commercial region passes
      // without a change here.
      return !region.starts_with("cn-") && !region.starts_with("us-gov-");
    case AwsPartition::AwsCn:
      return region.starts_with("cn-");
    case AwsPartition::AwsUsGov:
      return region.starts_with("us-gov-");
  }
  return false;
}

std::string_view dsql_endpoint_suffix(AwsPartition partition) noexcept {
  // Only the China partition has a suffix of its own; GovCloud shares the common one.
  return partition == AwsPartition::AwsCn ? "on.amazonwebservices.com.cn" : "on.aws";
}

// Wants at least three non-empty parts of lower-case letters and digits joined by dashes, 32
// characters at most. us-east-1 has two dashes and ends in a part of length 1, so it passes;
// us-east has one dash too few, and us--east-1 fails at its second dash because the part before it
// is empty.
bool is_region_name(std::string_view text) noexcept {
  if (text.empty() || text.size() > 32) return false;
  std::size_t dashes = 0;
  std::size_t part_length = 0;
  for (char c : text) {
    if (c == '-') {
      if (part_length == 0) return false;
      ++dashes;
      part_length = 0;
    } else if (identity_is_lower_alnum(c)) {
      ++part_length;
    } else {
      return false;
    }
  }
  return dashes >= 2 && part_length > 0;
}

std::expected<ClusterIdentity, DsqlError> ClusterIdentity::parse(std::string_view text) {
  const std::string_view arn = engine_text::trim_white_space(text);
  const auto parts = split_arn(arn, 6);
  AwsPartition partition = AwsPartition::Aws;
  if (auto problem = arn_problem(parts, partition))
    return std::unexpected(
        DsqlError::config(fmt::format("Invalid cluster ARN {}: {}", engine_text::quoted(arn), *problem)));
  // Indexing up to parts[5] relies on arn_problem having required six parts, and substr(8) drops
  // the "cluster/" it has checked. The parts are views into the input, hence the copies.
  return ClusterIdentity{std::string(arn), std::string(parts[3]), std::string(parts[4]),
                         std::string(parts[5].substr(8)), partition};
}

std::string ClusterIdentity::public_host() const {
  // Cluster ID abc in us-east-1 gives abc.dsql.us-east-1.on.aws.
  return fmt::format("{}.dsql.{}.{}", cluster_id, region, dsql_endpoint_suffix(partition));
}

}  // namespace corvabel::dsql
