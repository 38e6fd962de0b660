#pragma once

#include <expected>
#include <string_view>

#include "corvabel/core/wexl/diagnostic.hpp"

namespace corvabel::core::wexl::dsql {

// An Aurora DSQL cluster ARN as request documents name it in "clusterArn":
// arn:{partition}:dsql:{region}:{account}:cluster/{identifier}. The parts are
// views into the parsed text, which must outlive the record.
struct ClusterArn {
  std::string_view partition;
  std::string_view region;
  std::string_view account;
  std::string_view cluster_id;

  // Checks and splits `text`: "arn"; a partition "aws" followed only by
  // small ASCII letters or "-"; "dsql"; a non-empty region and account; then
  // "cluster/" and a non-empty identifier without "/" or ":". No white space
  // anywhere and no trimming. Any failure is WEXL_INVALID_CLUSTER_REFERENCE
  // "Expected an Aurora DSQL cluster ARN" on the field "clusterArn".
  [[nodiscard]] static std::expected<ClusterArn, Diagnostic> parse(std::string_view text);

  friend bool operator==(const ClusterArn&, const ClusterArn&) = default;
};

}  // namespace corvabel::core::wexl::dsql
