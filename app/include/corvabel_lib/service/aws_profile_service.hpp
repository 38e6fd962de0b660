#pragma once

// Small services around AWS profiles shared by commands: the profiles of
// the AWS files mirrored into the local store, the stored endpoint override
// of a profile, the check that a profile is configured, and its caller
// identity through STS.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/async/task.hpp>
#include <platform/aws/call_failure.hpp>
#include <platform/json/writer.hpp>

#include <corvabel/aws_tracing/credential_payloads.hpp>

#include "corvabel_lib/host/app_handle.hpp"

namespace corvabel_lib::service::aws_profile_service {

// Who a profile's credentials belong to, exactly as STS answered; written as
// {"user_id", "account", "arn"} with absent ones as null.
using corvabel::aws_tracing::CallerIdentity;
using corvabel::aws_tracing::to_json;

struct ProfileEntry {
  std::string name;
  std::optional<std::string> endpoint_url;
};

// Upserts the entries in order (an entry without endpoint clears a stored
// one). "Failed to get database state", "Failed to lock database state",
// "Failed to add profiles to database: {}".
[[nodiscard]] std::expected<void, std::string> add_profiles_to_db(const host::AppHandle& app,
                                                                  const std::vector<ProfileEntry>& entries);

// The stored endpoint override of a profile, trimmed; none when blank or
// when the store has no such profile. Store failures as their text.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> profile_endpoint_snapshot(
    const host::AppHandle& app, std::string_view profile);

// The profile exists in the AWS files and its source_profile chain resolves;
// otherwise the profile reader's text ("Profile {} not found", ...).
[[nodiscard]] std::expected<void, std::string> ensure_profile_configured(std::string_view profile);

// GetCallerIdentity with the profile's client configuration (its own region
// rules). Records nothing: callers record the call.
[[nodiscard]] platform::async::Task<std::expected<CallerIdentity, platform::aws::CallFailure>>
get_caller_identity_for_profile(std::string profile);

}  // namespace corvabel_lib::service::aws_profile_service
