/*
 * Works out the per-user data and log folders by the XDG convention. from_process_environment()
 * copies the variables once, so later changes to the environment do not reach the object; both
 * getters then pick a base with xdg_base() and append the identifier. The folders are only named,
 * not created.
 */
#include "corvabel/app/shell_paths.hpp"

#include <cstdlib>

namespace corvabel::app {
namespace {

// The text is copied because a later change to the environment may invalidate the pointer from
// getenv().
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The XDG base folder: the variable when it holds an absolute path, else
// HOME joined with the default.
std::expected<std::filesystem::path, platform::base::Error> xdg_base(const std::optional<std::string>& xdg,
                                                                     const std::optional<std::string>& home,
                                                                     std::string_view fallback, std::string_view what) {
  // A relative value is ignored: XDG_DATA_HOME "data" with HOME "/home/u" gives
  // "/home/u/.local/share".
  if (xdg && !xdg->empty() && xdg->front() == '/') return std::filesystem::path(*xdg);
  if (home && !home->empty() && home->front() == '/') return std::filesystem::path(*home) / fallback;
  return std::unexpected(platform::base::Error{
      platform::base::ErrorCode::other, "cannot resolve the " + std::string(what) + " directory: HOME is not set", 0});
}

}  // namespace

ShellPaths::ShellPaths(std::string identifier, Environment environment)
    : identifier_(std::move(identifier)), environment_(std::move(environment)) {}

ShellPaths ShellPaths::from_process_environment(std::string identifier) {
  return ShellPaths(std::move(identifier), Environment{env("HOME"), env("XDG_DATA_HOME"), env("XDG_STATE_HOME")});
}

std::expected<std::filesystem::path, platform::base::Error> ShellPaths::app_data_dir() const {
  auto base = xdg_base(environment_.xdg_data_home, environment_.home, ".local/share", "application data");
  if (!base) return base;
  return *base / identifier_;
}

std::expected<std::filesystem::path, platform::base::Error> ShellPaths::app_log_dir() const {
  auto base = xdg_base(environment_.xdg_state_home, environment_.home, ".local/state", "application log");
  if (!base) return base;
  // HOME "/home/u" and the identifier "app", without XDG_STATE_HOME, give
  // "/home/u/.local/state/app/logs".
  return *base / identifier_ / "logs";
}

}  // namespace corvabel::app
