/*
 * Splits a cluster ARN at its colons and accepts it if each part fits, giving one and the same
 * diagnostic for every kind of failure.
 */
#include "corvabel/core/wexl/dsql/cluster_arn.hpp"

#include <algorithm>
#include <array>

#include "../unicode_white_space.hpp"

namespace corvabel::core::wexl::dsql {

namespace {

Diagnostic invalid_reference() {
  return Diagnostic(codes::invalid_cluster_reference, "Expected an Aurora DSQL cluster ARN").with_field("clusterArn");
}

}  // namespace

std::expected<ClusterArn, Diagnostic> ClusterArn::parse(std::string_view text) {
  // Six parts at most: the sixth keeps the rest, colons included.
  std::array<std::string_view, 6> parts;
  std::string_view rest = text;
  for (std::size_t i = 0; i < 5; ++i) {
    const std::size_t colon = rest.find(':');
    // Fewer than five colons means a missing part, so "arn:aws:dsql" is refused here.
    if (colon == std::string_view::npos) {
      return std::unexpected(invalid_reference());
    }
    parts[i] = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  parts[5] = rest;

  const std::string_view partition = parts[1];
  // The prefix test comes first, so the offset of 3 stays within the text. "aws" and "aws-cn"
  // pass; "aws2" doesn't.
  const bool partition_ok =
      partition.starts_with("aws") &&
      std::all_of(partition.begin() + 3, partition.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
  constexpr std::string_view cluster_prefix = "cluster/";
  if (parts[0] != "arn" || !partition_ok || parts[2] != "dsql" || parts[3].empty() || parts[4].empty() ||
      detail::contains_unicode_white_space(text) || !parts[5].starts_with(cluster_prefix)) {
    return std::unexpected(invalid_reference());
  }
  const std::string_view identifier = parts[5].substr(cluster_prefix.size());
  // The sixth part may still hold colons, so "cluster/abc:1" gets this far and is refused, as are
  // "cluster/abc/1" and a bare "cluster/".
  if (identifier.empty() || identifier.find_first_of("/:") != std::string_view::npos) {
    return std::unexpected(invalid_reference());
  }
  return ClusterArn{partition, parts[3], parts[4], identifier};
}

}  // namespace corvabel::core::wexl::dsql
