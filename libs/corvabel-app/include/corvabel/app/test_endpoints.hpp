#pragma once

// The test endpoint table: in the test modes (corvabel-ipc, corvabel
// --automation) the servers a test runs stand in for the real ones, named in
// CORVABEL_TEST_ENDPOINTS as one JSON object {"name": "base address", ...}
// (for example {"update": "http://127.0.0.1:41234", "sso-oidc": "..."}).
// Only a test mode loads it, once at start; outside them it is never read.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvabel::app {

inline constexpr std::string_view kTestEndpointsVariable = "CORVABEL_TEST_ENDPOINTS";

// Reads the variable (unset: an empty table). Every address must be http or
// https on 127.0.0.1, localhost or [::1], so a stray setting can never send
// tokens elsewhere; otherwise the error names the variable and the entry, and
// the test mode does not start.
[[nodiscard]] std::expected<void, std::string> load_test_endpoints();

// The address the loaded table names `name`; none when no table was loaded
// or it has no such entry.
[[nodiscard]] std::optional<std::string> test_endpoint(std::string_view name);

// Whether `address` is http(s) on a loopback host (127.0.0.1, localhost, [::1]).
[[nodiscard]] bool is_loopback_base_address(std::string_view address) noexcept;

}  // namespace corvabel::app
