#pragma once

// When an endpoint counts as absent, and when it names this machine. Every
// part that chooses between AWS and a local emulator asks these.

#include <optional>
#include <string>
#include <string_view>

namespace corvabel::aws_auth {

// Trimmed of surrounding white space; none when nothing is left.
[[nodiscard]] std::optional<std::string> normalize_endpoint_url(const std::optional<std::string>& url);

// False for none or blank; else is_local_endpoint_url of the trimmed text.
[[nodiscard]] bool is_local_endpoint(const std::optional<std::string>& url);

// True when the host (scheme, user information, port and trailing dots
// dropped, ASCII case ignored) is localhost, 127.0.0.1 or ::1. Never fails.
[[nodiscard]] bool is_local_endpoint_url(std::string_view url);

}  // namespace corvabel::aws_auth
