#pragma once

// The SSO token cache: one JSON file per SSO session (per start URL for a
// profile without a session name) in ~/.aws/sso/cache. The AWS command-line
// tools and the AWS SDKs read and write the same files, so the file name
// and the layout are theirs to the byte.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <platform/base/rfc3339.hpp>
#include <platform/base/secret_string.hpp>

namespace corvabel::aws_auth::sso_cache {

inline constexpr std::string_view kLogTarget = "corvabel_aws_auth::sso_cache";

enum class CacheErrorKind { io, json, cache_directory_not_found, home_directory_not_found, missing_start_url };

struct CacheError {
  CacheErrorKind kind = CacheErrorKind::io;
  std::string detail;  // the system or JSON error's text (a position, never file content)

  // "IO error: {}", "JSON error: {}", "Cache directory not found",
  // "Home directory not found", "Missing start URL".
  [[nodiscard]] std::string message() const;
};

enum class SsoTokenAction { use, refresh, refresh_expired, expired };

// One token file. Members are written in this order; absent ones are left out.
struct SsoSession {
  platform::base::SecretString access_token;
  platform::base::UtcTime expires_at{};
  std::optional<std::string> client_id;
  std::optional<platform::base::SecretString> client_secret;
  std::optional<platform::base::SecretString> refresh_token;
  std::optional<std::string> start_url;
  std::optional<std::string> region;
  std::optional<platform::base::UtcTime> registration_expires_at;

  // Expired at or after expires_at; renewable from 300 s before it when
  // `can_refresh` (the caller holds everything a renewal needs).
  [[nodiscard]] SsoTokenAction action(bool can_refresh, platform::base::UtcTime now) const noexcept;
};

inline constexpr std::chrono::seconds kRenewalWindow{300};

// Lower-case hex SHA-1 of the session name when there is one (an empty one
// included), else of the start URL as given, and ".json".
[[nodiscard]] std::string token_file_name(std::string_view start_url, const std::optional<std::string>& session_name);

// The file's text: two-blank indented JSON, members in order, no final newline.
[[nodiscard]] std::string session_json(const SsoSession& session);
// Parses a token file's text; the error is the position only.
[[nodiscard]] std::expected<SsoSession, CacheError> parse_session(std::string_view text);

class SsoCache {
 public:
  // ~/.aws/sso/cache, created (0700) when nothing is there.
  [[nodiscard]] static std::expected<SsoCache, CacheError> create();
  explicit SsoCache(std::filesystem::path cache_dir) : cache_dir_(std::move(cache_dir)) {}

  [[nodiscard]] const std::filesystem::path& cache_dir() const noexcept { return cache_dir_; }
  [[nodiscard]] std::filesystem::path path_of(std::string_view start_url,
                                              const std::optional<std::string>& session_name) const;

  // None when the file does not exist.
  [[nodiscard]] std::expected<std::optional<SsoSession>, CacheError> load_session(
      std::string_view start_url, const std::optional<std::string>& session_name) const;
  // Replaces the file atomically (login::cache::atomic_write_file).
  [[nodiscard]] std::expected<void, CacheError> save_session(std::string_view start_url,
                                                             const std::optional<std::string>& session_name,
                                                             const SsoSession& session) const;

 private:
  std::filesystem::path cache_dir_;
};

}  // namespace corvabel::aws_auth::sso_cache
