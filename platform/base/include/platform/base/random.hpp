#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "platform/base/error.hpp"

namespace platform::base {

// Fills `out` from OpenSSL's cryptographically secure generator.
[[nodiscard]] std::expected<void, Error> random_bytes(std::span<std::byte> out);

// A random (version 4, RFC 9562 variant) UUID in lower-case hyphenated form,
// e.g. "1b4e28ba-2fa1-41d2-883f-0016d3cca427". Aborts the process if the
// secure generator fails, which leaves nothing safe to continue with.
[[nodiscard]] std::string uuid_v4();

// True for a hyphenated UUID of 36 characters (any version, either case).
[[nodiscard]] bool is_uuid(std::string_view text) noexcept;

}  // namespace platform::base
