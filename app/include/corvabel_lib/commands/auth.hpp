#pragma once

// The sign-in commands of SSO and MFA profiles: the SSO device sign-in
// (start, poll, complete), the SSO session check with token renewal, the
// credentials check of other profiles and the MFA sign-in. Every AWS call
// goes through the AWS call ledger. All asynchronous; errors are JSON strings.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <platform/async/task.hpp>
#include <platform/base/rfc3339.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::auth {

// start_sso_login {"profileName", "flowId"?, "tabId"?}: StartSsoLoginResponse.
platform::async::Task<ipc::CommandReply> start_sso_login(ipc::CommandCall call);
// poll_sso_login {"profileName", "clientId", "clientSecret", "deviceCode",
// "registrationExpiresAt"?, "flowId"?, "tabId"?}: PollSsoLoginResponse.
platform::async::Task<ipc::CommandReply> poll_sso_login(ipc::CommandCall call);
// complete_sso_login (the same arguments): CompleteSsoLoginResponse.
platform::async::Task<ipc::CommandReply> complete_sso_login(ipc::CommandCall call);
// check_sso_session {"profileName", "flowId"?, "tabId"?}: SsoSessionStatus.
platform::async::Task<ipc::CommandReply> check_sso_session(ipc::CommandCall call);
// check_auth_status {"profileName", "flowId"?, "tabId"?}: NonSsoStatus.
platform::async::Task<ipc::CommandReply> check_auth_status(ipc::CommandCall call);
// complete_mfa_login {"profileName", "tokenCode", "flowId"?, "tabId"?}: NonSsoStatus.
platform::async::Task<ipc::CommandReply> complete_mfa_login(ipc::CommandCall call);

// Time texts of the replies: RFC 3339 in UTC, whole seconds, "Z".
[[nodiscard]] std::string rfc3339_utc(platform::base::UtcTime time);
// None for 0, negative, or beyond 9999-12-31T23:59:59Z.
[[nodiscard]] std::optional<std::string> registration_expires_at(std::int64_t unix_seconds);
// None outside the supported range or for impossible nanoseconds (only the
// last second of a minute may carry 1e9..2e9-1, a leap second).
[[nodiscard]] std::optional<std::string> rfc3339_utc_from_aws_time(std::int64_t seconds, std::uint32_t nanos);
[[nodiscard]] std::string rfc3339_utc_from_system_time(std::chrono::system_clock::time_point time);
// None for 0 or negative seconds.
[[nodiscard]] std::optional<std::string> device_authorization_expires_at(platform::base::UtcTime now,
                                                                         std::int32_t seconds);

}  // namespace corvabel_lib::commands::auth
