#pragma once

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string_view>

#include "platform/base/error.hpp"

namespace platform::base {

// Joins `parts` below `base` for names that come from outside (ids over IPC,
// names in files), so the result cannot leave `base`: every part must be one
// path component, so an empty part, ".", "..", a part containing "/" (which
// includes absolute parts) or a NUL byte is refused. `base` itself is taken
// as given.
[[nodiscard]] std::expected<std::filesystem::path, Error> join_checked(const std::filesystem::path& base,
                                                                       std::span<const std::string_view> parts);
[[nodiscard]] std::expected<std::filesystem::path, Error> join_checked(const std::filesystem::path& base,
                                                                       std::initializer_list<std::string_view> parts);

// A path ends at its first NUL byte for the system: a text holding one
// names another file than it reads as, so it is refused, never cut.
[[nodiscard]] bool holds_nul(std::string_view path) noexcept;

// What a file operation on such a path answers in place of the system's
// text of an error number.
inline constexpr std::string_view kNulInPathText = "file name contained an unexpected NUL byte";

// True when `part` would be accepted by join_checked.
[[nodiscard]] bool is_safe_path_component(std::string_view part) noexcept;

}  // namespace platform::base
