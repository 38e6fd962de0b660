#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace corvabel::app {

// The application's reverse-domain identifier; it names its per-user folders.
inline constexpr std::string_view kAppIdentifier = "com.corvabel.desktop";

// The desktop shell's own folders on Linux, after the XDG base-directory
// rules: data in $XDG_DATA_HOME/<identifier> (default ~/.local/share), logs in
// $XDG_STATE_HOME/<identifier>/logs (default ~/.local/state). A relative XDG
// value is ignored, as the rules say. Nothing is created here.
class ShellPaths {
 public:
  // The environment values the folders derive from; unset is none.
  struct Environment {
    std::optional<std::string> home;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> xdg_state_home;
  };

  ShellPaths(std::string identifier, Environment environment);

  // Reads HOME, XDG_DATA_HOME and XDG_STATE_HOME now.
  [[nodiscard]] static ShellPaths from_process_environment(std::string identifier = std::string(kAppIdentifier));

  // Fail (ErrorCode::other) only when neither the XDG variable nor an
  // absolute HOME names a base folder.
  [[nodiscard]] std::expected<std::filesystem::path, platform::base::Error> app_data_dir() const;
  [[nodiscard]] std::expected<std::filesystem::path, platform::base::Error> app_log_dir() const;

 private:
  std::string identifier_;
  Environment environment_;
};

}  // namespace corvabel::app
