#pragma once

// The application data directory as the shell sees it: QOVA_APP_DATA_DIR when
// set, otherwise the shell's own data folder.

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string_view>

#include "corvabel/app/shell_paths.hpp"
#include "platform/base/error.hpp"

namespace corvabel::app::runtime_paths {

// The override when set, else the shell's folder; the shell's failure
// (ErrorCode::other, its text) when it cannot name one. Not created here.
[[nodiscard]] std::expected<std::filesystem::path, platform::base::Error> app_data_dir(const ShellPaths& shell);

// app_data_dir joined with one file name.
[[nodiscard]] std::expected<std::filesystem::path, platform::base::Error> app_data_file(const ShellPaths& shell,
                                                                                        std::string_view name);

// app_data_dir with `parts` joined unchecked (corvabel::app::paths::join_app_data_path).
[[nodiscard]] std::expected<std::filesystem::path, platform::base::Error> app_data_path(
    const ShellPaths& shell, std::initializer_list<std::string_view> parts);

// app_data_dir with `parts` joined checked: for ids that arrive from outside.
[[nodiscard]] std::expected<std::filesystem::path, platform::base::Error> app_data_path_checked(
    const ShellPaths& shell, std::initializer_list<std::string_view> parts);

}  // namespace corvabel::app::runtime_paths
