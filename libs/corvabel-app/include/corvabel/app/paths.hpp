#pragma once

// Where the application keeps its own files. This module knows nothing of the
// desktop shell, so code that runs request documents can use it too.

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "platform/base/error.hpp"

namespace corvabel::app::paths {

// The value of QOVA_APP_DATA_DIR, unchanged (no trimming, no "~" expansion, no
// check that it exists or is absolute); none when unset or empty. Read anew on
// every call.
[[nodiscard]] std::optional<std::filesystem::path> app_data_dir_override();

// `base` with `parts` appended in order by the platform's join rule: a relative
// part goes after a separator, an absolute part replaces everything before it,
// and ".." stays. Only for parts the application itself chose; a part that
// arrives from outside goes through join_app_data_path_checked.
[[nodiscard]] std::filesystem::path join_app_data_path(const std::filesystem::path& base,
                                                       std::span<const std::string_view> parts);
[[nodiscard]] std::filesystem::path join_app_data_path(const std::filesystem::path& base,
                                                       std::initializer_list<std::string_view> parts);

// Like join_app_data_path, for parts that arrive from outside (result, job and
// snapshot ids over IPC): each part must be one plain name, so the result
// stays below `base`. Refuses empty parts, ".", "..", "/" (and so absolute
// parts) and NUL with ErrorCode::invalid_input.
[[nodiscard]] std::expected<std::filesystem::path, platform::base::Error> join_app_data_path_checked(
    const std::filesystem::path& base, std::span<const std::string_view> parts);
[[nodiscard]] std::expected<std::filesystem::path, platform::base::Error> join_app_data_path_checked(
    const std::filesystem::path& base, std::initializer_list<std::string_view> parts);

// base/"dsql-ca"/<fingerprint in lower case>.pem when `fingerprint` is exactly
// 64 ASCII hexadecimal digits of either case; none otherwise.
[[nodiscard]] std::optional<std::filesystem::path> dsql_ca_path(const std::filesystem::path& base,
                                                                std::string_view fingerprint);

}  // namespace corvabel::app::paths
