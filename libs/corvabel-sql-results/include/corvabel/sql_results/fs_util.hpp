#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "corvabel/sql_results/error.hpp"

namespace corvabel::sql_results::fs_util {

// A result id is a UUID in canonical form: 36 characters, lower-case hex in
// groups of 8-4-4-4-12. Anything else fails with InvalidId. Ids that pass
// are single safe path components.
[[nodiscard]] std::expected<void, SqlResultError> validate_result_id(std::string_view id);

// A source name is 1 to 64 of a-z, 0-9, "_" and "-". Anything else fails
// with InvalidSource naming it.
[[nodiscard]] std::expected<void, SqlResultError> validate_source(std::string_view source);

// Writes a private file so readers see the old file or the whole new one:
// a temporary "{name}.{32 hex}.tmp" beside the target, created exclusively
// with mode 0600, written, fsynced, then renamed over the target. On failure
// the temporary is removed and the target is untouched. The folder is not
// synced after the rename.
[[nodiscard]] std::expected<void, SqlResultError> write_private_file_atomically(const std::filesystem::path& target,
                                                                                std::string_view bytes);

}  // namespace corvabel::sql_results::fs_util
