#pragma once

// The one reader of the user's AWS shared configuration and credentials
// files. It keeps nothing between calls: every operation reads both files
// afresh, and neither file is ever written.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvabel/aws_auth/aws_profile.hpp"
#include "corvabel/aws_auth/ini_document.hpp"

namespace corvabel::aws_auth {

enum class ProfileErrorKind { read, parse, not_found, invalid_profile };

struct ProfileError {
  ProfileErrorKind kind = ProfileErrorKind::read;
  std::string detail;  // the read error, parse position, or profile name
  std::string reason;  // invalid_profile only

  // "Failed to read AWS config: {}", "Failed to parse AWS config: {}",
  // "Profile {} not found", "Invalid profile {}: {}".
  [[nodiscard]] std::string text() const;
};

// The user's home directory: HOME when set and not empty, else the password
// database; none when neither gives one.
[[nodiscard]] std::optional<std::filesystem::path> home_directory();

// Profile name to its settings, both files merged (see load_profiles).
using ProfileSettings = std::map<std::string, std::string, std::less<>>;
using MergedProfiles = std::map<std::string, ProfileSettings, std::less<>>;

// What the application state keeps of a profile.
struct AppAwsProfile {
  std::string name;
  std::optional<std::string> endpoint_url;  // trimmed; none when blank
  std::string profile_type;                 // "sso" with sso_start_url or sso_session, else "standard"
  friend bool operator==(const AppAwsProfile&, const AppAwsProfile&) = default;
};

class AwsProfileManager {
 public:
  // The paths from AWS_CONFIG_FILE and AWS_SHARED_CREDENTIALS_FILE (taken
  // unchanged, even when empty), else ~/.aws/config and ~/.aws/credentials.
  // Without a home directory: "Failed to read AWS config: Home directory not found".
  [[nodiscard]] static std::expected<AwsProfileManager, ProfileError> create();
  AwsProfileManager(std::filesystem::path config_path, std::filesystem::path credentials_path);

  [[nodiscard]] const std::filesystem::path& config_path() const noexcept { return config_path_; }
  [[nodiscard]] const std::filesystem::path& credentials_path() const noexcept { return credentials_path_; }

  // Every profile of both files, classified and sorted by (lower-cased
  // name, name). Two missing files give an empty list.
  [[nodiscard]] std::expected<std::vector<AwsProfile>, ProfileError> load_profiles() const;
  [[nodiscard]] std::expected<AwsProfile, ProfileError> get_profile(std::string_view name) const;
  // The profile reached by following source_profile; "Invalid profile {}:
  // source_profile cycle detected" for a loop.
  [[nodiscard]] std::expected<AwsProfile, ProfileError> creds_root(std::string_view name) const;

  // The raw merged settings of every profile (credentials-file keys win),
  // and the parsed configuration file when there is one: what the
  // credential providers read.
  struct Loaded {
    MergedProfiles profiles;
    std::optional<IniDocument> config;
    std::string config_text;
  };
  [[nodiscard]] std::expected<Loaded, ProfileError> load_merged() const;

  // Every profile name of both files in byte order, for the application
  // state; unlike load_profiles, an SSO session name alone makes a profile "sso".
  [[nodiscard]] std::expected<std::vector<AppAwsProfile>, ProfileError> get_profiles() const;

 private:
  std::filesystem::path config_path_;
  std::filesystem::path credentials_path_;
};

}  // namespace corvabel::aws_auth
