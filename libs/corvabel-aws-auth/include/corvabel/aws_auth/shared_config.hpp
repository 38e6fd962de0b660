#pragma once

// The client configuration of a profile: what every AWS service client of
// the application is built from.

#include <optional>
#include <string>
#include <string_view>

#include <platform/async/task.hpp>
#include <platform/aws/client_config.hpp>

namespace corvabel::aws_auth {

// AWS_REGION, AWS_DEFAULT_REGION, the profile's `region` (of the shared
// files as they are now), then "us-east-1". Blank values count as unset.
[[nodiscard]] std::string default_region_chain(std::string_view profile);

// The shared configuration of `profile`: the given region or the chain
// above; the profile's credentials (ProfileCredentialsProvider); the
// endpoint settings of the environment and of the profile. Never fails: a
// broken file or unknown profile surfaces as a credentials failure at the
// first call.
[[nodiscard]] platform::aws::ClientConfig load_shared_config(std::string_view profile,
                                                             const std::optional<std::string>& region);

// As load_shared_config, except that a profile whose credential root is a
// standard profile with an MFA device gets CachedMfaProvider for its own
// name. Never fails: every failure on the MFA path gives the plain
// configuration.
[[nodiscard]] platform::async::Task<platform::aws::ClientConfig> config_with_mfa_cache(
    std::string profile, std::optional<std::string> region);

}  // namespace corvabel::aws_auth
