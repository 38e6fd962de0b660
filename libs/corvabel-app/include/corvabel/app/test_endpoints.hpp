#pragma once

// The test endpoint table: in the test modes (corvabel-ipc, corvabel
// --automation) the servers a test runs stand in for the real ones, named in
// CORVABEL_TEST_ENDPOINTS as one JSON object {"name": "base address", ...}
// (for example {"update": "http://127.0.0.1:41234"}). Outside the test modes
// nothing reads it.

#include <optional>
#include <string>
#include <string_view>

namespace corvabel::app {

inline constexpr std::string_view kTestEndpointsVariable = "CORVABEL_TEST_ENDPOINTS";

// The address the table names `name`; none when the variable is unset, is
// not such an object, or has no string under `name`. Read anew on every call.
[[nodiscard]] std::optional<std::string> test_endpoint(std::string_view name);

}  // namespace corvabel::app
