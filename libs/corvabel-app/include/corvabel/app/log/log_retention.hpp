#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/base/error.hpp"

namespace corvabel::app::log {

// Deletes the oldest rotated archives of log file `prefix` in `directory`
// until `keep` remain; returns how many were deleted. Archives are named
// <prefix>_<19 characters of digits, "-" and "_">.log or .log.bak, e.g.
// main_2024-05-01_13-45-10.log; they are ordered by stamp, then ".log.bak"
// before ".log", then path. Other names are never touched. A missing folder
// gives 0; any other failure to list it, or the first failed deletion (which
// stops the pruning), is returned as the error.
[[nodiscard]] std::expected<std::size_t, platform::base::Error> prune_log_archives(
    const std::filesystem::path& directory, std::string_view prefix, std::size_t keep);

}  // namespace corvabel::app::log
