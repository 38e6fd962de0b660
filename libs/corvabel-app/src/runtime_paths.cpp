/*
 * Resolves the application data folder and paths below it. The other functions start from
 * app_data_dir(), so the environment override applies to them as well, and a failure to find the
 * folder is passed on unchanged.
 */
#include "corvabel/app/runtime_paths.hpp"

#include "corvabel/app/paths.hpp"

namespace corvabel::app::runtime_paths {

std::expected<std::filesystem::path, platform::base::Error> app_data_dir(const ShellPaths& shell) {
  // With an override the shell is not asked, so this works even where its own folder cannot be
  // resolved.
  if (auto dir = corvabel::app::paths::app_data_dir_override()) return *std::move(dir);
  return shell.app_data_dir();
}

std::expected<std::filesystem::path, platform::base::Error> app_data_file(const ShellPaths& shell,
                                                                          std::string_view name) {
  auto dir = app_data_dir(shell);
  if (!dir) return dir;
  return *dir / std::filesystem::path(std::string(name));
}

std::expected<std::filesystem::path, platform::base::Error> app_data_path(
    const ShellPaths& shell, std::initializer_list<std::string_view> parts) {
  auto dir = app_data_dir(shell);
  if (!dir) return dir;
  return corvabel::app::paths::join_app_data_path(*dir, parts);
}

std::expected<std::filesystem::path, platform::base::Error> app_data_path_checked(
    const ShellPaths& shell, std::initializer_list<std::string_view> parts) {
  auto dir = app_data_dir(shell);
  if (!dir) return dir;
  // Only the join differs from app_data_path(); here it can fail as well.
  return corvabel::app::paths::join_app_data_path_checked(*dir, parts);
}

}  // namespace corvabel::app::runtime_paths
