#pragma once

// What the SSO commands share: the SSO and SSO OIDC clients of a profile,
// the profile's token file with a process-wide lock that serialises its
// renewals and remembers the refresh token the service refused, the
// conversions of service replies, and the renewal of a cached token.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <platform/async/mutex.hpp>
#include <platform/async/task.hpp>
#include <platform/aws/client_config.hpp>
#include <platform/aws/sso/sso_client.hpp>
#include <platform/aws/sso_oidc/sso_oidc_client.hpp>

#include "corvabel/aws_auth/aws_profile.hpp"
#include "corvabel/aws_auth/sso_cache.hpp"

namespace corvabel::aws_auth::sso {

inline constexpr std::string_view kLogTarget = "corvabel_aws_auth::sso";

using aws_tracing::AccountInfo;
using sso_cache::SsoSession;

enum class SsoErrorKind { config, invalid_state, cache };

struct SsoError {
  SsoErrorKind kind = SsoErrorKind::config;
  std::string text;

  // "Configuration error: {}", "Invalid state: {}", "Cache error: {}".
  [[nodiscard]] std::string message() const;
};

// The SSO portal and SSO OIDC clients of one profile. Copies share the clients.
class SsoLoginManager {
 public:
  // Both clients from `shared` (its region is the SSO region) with a 15 s
  // operation time-out and no endpoint override: they always address the
  // services' own hosts, except where the test endpoint table names
  // "sso" or "sso-oidc".
  [[nodiscard]] static SsoLoginManager for_aws(const platform::aws::ClientConfig& shared, std::string start_url,
                                               std::string label);
  // "missing sso_region", then "missing sso_start_url" (Config); the label
  // is "sso-" and the start URL without "https://", cut before its first ".".
  [[nodiscard]] static std::expected<SsoLoginManager, SsoError> from_profile(const AwsProfile& profile);

  [[nodiscard]] const std::string& start_url() const noexcept { return start_url_; }
  [[nodiscard]] const std::string& label() const noexcept { return label_; }
  [[nodiscard]] const platform::aws::sso::SsoClient& sso() const noexcept { return *sso_; }
  [[nodiscard]] const platform::aws::sso_oidc::SsoOidcClient& oidc() const noexcept { return *oidc_; }

 private:
  std::string start_url_;
  std::string label_;
  std::shared_ptr<const platform::aws::sso::SsoClient> sso_;
  std::shared_ptr<const platform::aws::sso_oidc::SsoOidcClient> oidc_;
};

// "sso-" and the start URL's host up to its first dot.
[[nodiscard]] std::string session_label(std::string_view start_url);

class LockedTokenFile;

// The token file of one profile in the SSO token cache.
class TokenFile {
 public:
  TokenFile(sso_cache::SsoCache cache, std::string start_url, std::optional<std::string> session_name)
      : cache_(std::move(cache)), start_url_(std::move(start_url)), session_name_(std::move(session_name)) {}

  // "Cache error: missing sso_start_url", or the cache's failure.
  [[nodiscard]] static std::expected<TokenFile, SsoError> for_profile(const AwsProfile& profile);

  [[nodiscard]] std::filesystem::path path() const { return cache_.path_of(start_url_, session_name_); }
  [[nodiscard]] const std::string& start_url() const noexcept { return start_url_; }
  [[nodiscard]] const std::optional<std::string>& session_name() const noexcept { return session_name_; }

  [[nodiscard]] std::expected<std::optional<SsoSession>, sso_cache::CacheError> load() const;
  // Waits for this path's process-wide lock (FIFO). Never fails.
  [[nodiscard]] platform::async::Task<LockedTokenFile> lock() const;
  // load(); a file that does not parse is read again after 50 ms (another
  // writer may be replacing it), and when it still does not parse counts as
  // none, with a warning. Takes no lock.
  [[nodiscard]] platform::async::Task<std::expected<std::optional<SsoSession>, SsoError>> read() const;

 private:
  friend class LockedTokenFile;
  sso_cache::SsoCache cache_;
  std::string start_url_;
  std::optional<std::string> session_name_;
};

namespace detail {
struct TokenFileLockEntry;
}

// Holding it is holding the token file's lock; dropping it releases the lock.
class LockedTokenFile {
 public:
  LockedTokenFile(const TokenFile& file, std::shared_ptr<detail::TokenFileLockEntry> entry,
                  platform::async::MutexGuard guard) noexcept
      : file_(&file), entry_(std::move(entry)), guard_(std::move(guard)) {}

  [[nodiscard]] const TokenFile& file() const noexcept { return *file_; }
  // Replaces the file atomically.
  [[nodiscard]] std::expected<void, SsoError> write(const SsoSession& session) const;
  // Remembers the session's refresh token as refused (none clears the memory).
  void remember_refused_grant(const SsoSession& session) const;
  // True only when the remembered token equals the session's, byte for byte.
  [[nodiscard]] bool grant_was_refused(const SsoSession& session) const;

 private:
  const TokenFile* file_;
  std::shared_ptr<detail::TokenFileLockEntry> entry_;
  platform::async::MutexGuard guard_;
};

// The renewal rule: the profile names an sso-session; the session has a
// client id, a client secret and a refresh token; its registration ends
// strictly after `now`.
[[nodiscard]] bool is_refreshable(bool profile_has_session_name, const SsoSession& session,
                                  platform::base::UtcTime now) noexcept;

// A new session from a CreateToken reply; "Invalid state: No access token".
[[nodiscard]] std::expected<SsoSession, SsoError> session_from_create_token_output(
    std::string start_url, std::optional<std::string> region, std::string client_id,
    platform::base::SecretString client_secret, std::optional<platform::base::UtcTime> registration_expires_at,
    const platform::aws::sso_oidc::CreateTokenResponse& reply, platform::base::UtcTime now);
// The renewed session: the reply's token and expiry, its refresh token or
// the previous one, everything else copied.
[[nodiscard]] std::expected<SsoSession, SsoError> refreshed_session_from_create_token_output(
    const SsoSession& previous, const platform::aws::sso_oidc::CreateTokenResponse& reply, platform::base::UtcTime now);

[[nodiscard]] AccountInfo account_info_from_list_account(const platform::aws::sso::AccountInfo& account);
[[nodiscard]] std::vector<AccountInfo> accounts_from_list_accounts_output(
    const platform::aws::sso::ListAccountsResponse& page);

// Whether a CreateToken failure means the grant itself was refused (a new
// sign-in is needed) rather than a passing problem.
[[nodiscard]] bool is_refused_grant(const platform::aws::CallFailure& failure);

// The result of a renewal under the token file's lock.
struct RenewUse {
  SsoSession session;
};
struct RenewSignInRequired {
  std::optional<platform::aws::CallFailure> failure;
};
struct RenewUnavailable {
  std::optional<platform::aws::CallFailure> failure;
};
using RenewResult = std::variant<RenewUse, RenewSignInRequired, RenewUnavailable>;

// Sends the refresh-token CreateToken (the caller records it as it likes).
using CreateTokenCall =
    std::function<platform::async::Task<platform::aws::sso_oidc::Outcome<platform::aws::sso_oidc::CreateTokenResponse>>(
        platform::aws::sso_oidc::CreateTokenRequest)>;
// Warnings of the renewal, for the caller to word and log.
enum class RenewWarningKind { read_failed, no_token, save_failed };
using RenewWarning = std::function<void(RenewWarningKind kind, const std::string& detail)>;

// Renews the token of `file` under its lock: reads the file again, uses a
// token another holder renewed meanwhile, skips a refresh token refused
// before, sends CreateToken and writes the renewed session back. A refusal
// is checked against a fresh token written by another program during a
// 250 ms pause before it is remembered. Other failures keep a still-valid
// token. `profile_has_session_name` feeds the renewal rule.
[[nodiscard]] platform::async::Task<RenewResult> renew_token(const TokenFile& file, bool profile_has_session_name,
                                                             CreateTokenCall call, RenewWarning warn);

}  // namespace corvabel::aws_auth::sso
