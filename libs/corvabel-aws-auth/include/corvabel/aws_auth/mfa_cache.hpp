#pragma once

// The MFA session cache: one small JSON file per profile under
// ~/.aws/cli/cache, named by the SHA-1 of the profile name, holding the
// temporary keys of the last MFA sign-in. Same names and layout as the AWS
// command-line tools, so both read each other's files.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <platform/aws/credentials.hpp>
#include <platform/base/rfc3339.hpp>

namespace corvabel::aws_auth {

enum class CacheErrorKind { no_home_directory, io, json };

struct CacheError {
  CacheErrorKind kind = CacheErrorKind::io;
  std::string detail;  // the input/output or JSON error's text; never file content
};

class MfaCache {
 public:
  // ~/.aws/cli/cache, created with its parents (0700) when absent.
  [[nodiscard]] static std::expected<MfaCache, CacheError> create();
  explicit MfaCache(std::filesystem::path cache_dir) : cache_dir_(std::move(cache_dir)) {}

  [[nodiscard]] const std::filesystem::path& cache_dir() const noexcept { return cache_dir_; }
  // cache_dir / (lower-case hex SHA-1 of the name's bytes) + ".json".
  [[nodiscard]] std::filesystem::path cache_path_for_profile(std::string_view profile) const;

  // Credentials (provider "mfa-cache", expiry in whole seconds) while the
  // stored expiration is strictly later than `now`; none when there is no
  // file or it expired.
  [[nodiscard]] std::expected<std::optional<platform::aws::Credentials>, CacheError> load(
      std::string_view profile, std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  // Replaces the profile's file as a whole: written to a temporary file
  // (mode 0600) in the same folder, then renamed over it, so a reader never
  // sees half a record and a crash leaves no copy of the keys behind (see
  // platform::base::write_file_atomic). Never creates the folder.
  [[nodiscard]] std::expected<void, CacheError> store(std::string_view profile, std::string_view access_key_id,
                                                      std::string_view secret_access_key,
                                                      std::string_view session_token,
                                                      platform::base::UtcTime expiration) const;

  // "MfaCache { cache_dir: ... }".
  [[nodiscard]] std::string debug_text() const;

 private:
  std::filesystem::path cache_dir_;
};

}  // namespace corvabel::aws_auth
