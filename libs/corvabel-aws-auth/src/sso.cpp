#include "corvabel/aws_auth/sso.hpp"

#include <array>
#include <map>
#include <mutex>

#include <corvabel/app/test_endpoints.hpp>
#include <platform/async/sleep.hpp>
#include <platform/base/log.hpp>

namespace corvabel::aws_auth::sso {

namespace detail {
struct TokenFileLockEntry {
  platform::async::Mutex mutex;
  // Guarded by `mutex`: the refresh token the service last refused for this file.
  std::optional<platform::base::SecretString> refused;
};
}  // namespace detail

namespace sso_detail {

namespace aws = platform::aws;
namespace log = platform::base::log;
using platform::async::Task;
using platform::base::SecretString;
using platform::base::UtcTime;

constexpr auto kOperationTimeout = std::chrono::seconds(15);

struct TokenFileLocks {
  std::mutex mutex;  // held only to look up or insert an entry, never while waiting
  std::map<std::filesystem::path, std::shared_ptr<detail::TokenFileLockEntry>> entries;
};

TokenFileLocks& token_file_locks() {
  static TokenFileLocks locks;
  return locks;
}

aws::ClientConfig service_config(const aws::ClientConfig& shared, std::string_view test_name) {
  aws::ClientConfig config = shared;
  config.credentials = nullptr;
  config.endpoint_url.reset();
  config.endpoint_sources = {};
  aws::Timeouts timeouts = shared.timeouts;
  timeouts.operation = std::chrono::duration_cast<std::chrono::milliseconds>(kOperationTimeout);
  config.timeouts = timeouts;
  if (auto base = corvabel::app::test_endpoint(test_name)) config.endpoint_url = std::move(*base);
  return config;
}

UtcTime expiry_after(UtcTime now, std::int32_t seconds) { return now + std::chrono::seconds(seconds); }

Task<std::expected<std::optional<SsoSession>, SsoError>> read_token_file(const TokenFile* file) {
  auto first = file->load();
  if (!first && first.error().kind == sso_cache::CacheErrorKind::json) {
    co_await platform::async::sleep(std::chrono::milliseconds(50));
    first = file->load();
    if (!first && first.error().kind == sso_cache::CacheErrorKind::json) {
      log::warn(kLogTarget, "The SSO token file does not parse: {}", first.error().message());
      co_return std::optional<SsoSession>();
    }
  }
  if (!first) co_return std::unexpected(SsoError{SsoErrorKind::cache, first.error().message()});
  co_return std::move(*first);
}

Task<LockedTokenFile> lock_token_file(const TokenFile* file) {
  std::shared_ptr<detail::TokenFileLockEntry> entry;
  {
    auto& locks = token_file_locks();
    std::lock_guard map_guard(locks.mutex);
    auto& slot = locks.entries[file->path()];
    if (!slot) slot = std::make_shared<detail::TokenFileLockEntry>();
    entry = slot;
  }
  auto awaiter = entry->mutex.lock();
  platform::async::MutexGuard guard = co_await std::move(awaiter);
  co_return LockedTokenFile(*file, std::move(entry), std::move(guard));
}

}  // namespace sso_detail

using namespace sso_detail;

std::string SsoError::message() const {
  switch (kind) {
    case SsoErrorKind::config:
      return "Configuration error: " + text;
    case SsoErrorKind::invalid_state:
      return "Invalid state: " + text;
    case SsoErrorKind::cache:
      return "Cache error: " + text;
  }
  return text;
}

std::string session_label(std::string_view start_url) {
  std::string_view rest = start_url;
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  if (const auto dot = rest.find('.'); dot != std::string_view::npos) rest = rest.substr(0, dot);
  return "sso-" + std::string(rest);
}

SsoLoginManager SsoLoginManager::for_aws(const aws::ClientConfig& shared, std::string start_url, std::string label) {
  SsoLoginManager m;
  m.start_url_ = std::move(start_url);
  m.label_ = std::move(label);
  m.sso_ = std::make_shared<const aws::sso::SsoClient>(service_config(shared, "sso"));
  m.oidc_ = std::make_shared<const aws::sso_oidc::SsoOidcClient>(service_config(shared, "sso-oidc"));
  return m;
}

std::expected<SsoLoginManager, SsoError> SsoLoginManager::from_profile(const AwsProfile& profile) {
  if (!profile.sso_region) return std::unexpected(SsoError{SsoErrorKind::config, "missing sso_region"});
  if (!profile.sso_start_url) return std::unexpected(SsoError{SsoErrorKind::config, "missing sso_start_url"});
  aws::ClientConfig shared;
  shared.region = *profile.sso_region;
  return for_aws(shared, *profile.sso_start_url, session_label(*profile.sso_start_url));
}

std::expected<TokenFile, SsoError> TokenFile::for_profile(const AwsProfile& profile) {
  if (!profile.sso_start_url) return std::unexpected(SsoError{SsoErrorKind::cache, "missing sso_start_url"});
  auto cache = sso_cache::SsoCache::create();
  if (!cache) return std::unexpected(SsoError{SsoErrorKind::cache, cache.error().message()});
  return TokenFile(std::move(*cache), *profile.sso_start_url, profile.sso_session_name);
}

std::expected<std::optional<SsoSession>, sso_cache::CacheError> TokenFile::load() const {
  return cache_.load_session(start_url_, session_name_);
}

Task<LockedTokenFile> TokenFile::lock() const { return lock_token_file(this); }

Task<std::expected<std::optional<SsoSession>, SsoError>> TokenFile::read() const { return read_token_file(this); }

std::expected<void, SsoError> LockedTokenFile::write(const SsoSession& session) const {
  auto saved = file_->cache_.save_session(file_->start_url_, file_->session_name_, session);
  if (!saved) return std::unexpected(SsoError{SsoErrorKind::cache, saved.error().message()});
  return {};
}

void LockedTokenFile::remember_refused_grant(const SsoSession& session) const {
  entry_->refused = session.refresh_token;
}

bool LockedTokenFile::grant_was_refused(const SsoSession& session) const {
  return entry_->refused && session.refresh_token && entry_->refused->expose() == session.refresh_token->expose();
}

bool is_refreshable(bool profile_has_session_name, const SsoSession& session, UtcTime now) noexcept {
  return profile_has_session_name && session.client_id && session.client_secret && session.refresh_token &&
         session.registration_expires_at && *session.registration_expires_at > now;
}

std::expected<SsoSession, SsoError> session_from_create_token_output(
    std::string start_url, std::optional<std::string> region, std::string client_id, SecretString client_secret,
    std::optional<UtcTime> registration_expires_at, const aws::sso_oidc::CreateTokenResponse& reply, UtcTime now) {
  if (!reply.access_token) return std::unexpected(SsoError{SsoErrorKind::invalid_state, "No access token"});
  SsoSession s;
  s.access_token = *reply.access_token;
  s.expires_at = expiry_after(now, reply.expires_in);
  s.client_id = std::move(client_id);
  s.client_secret = std::move(client_secret);
  s.refresh_token = reply.refresh_token;
  s.start_url = std::move(start_url);
  s.region = std::move(region);
  s.registration_expires_at = registration_expires_at;
  return s;
}

std::expected<SsoSession, SsoError> refreshed_session_from_create_token_output(
    const SsoSession& previous, const aws::sso_oidc::CreateTokenResponse& reply, UtcTime now) {
  if (!reply.access_token) return std::unexpected(SsoError{SsoErrorKind::invalid_state, "No access token"});
  SsoSession s = previous;
  s.access_token = *reply.access_token;
  s.expires_at = expiry_after(now, reply.expires_in);
  if (reply.refresh_token) s.refresh_token = reply.refresh_token;
  return s;
}

AccountInfo account_info_from_list_account(const aws::sso::AccountInfo& account) {
  return AccountInfo{account.account_name.value_or("unknown"), account.account_id.value_or("")};
}

std::vector<AccountInfo> accounts_from_list_accounts_output(const aws::sso::ListAccountsResponse& page) {
  std::vector<AccountInfo> out;
  if (!page.account_list) return out;
  out.reserve(page.account_list->size());
  for (const auto& a : *page.account_list) out.push_back(account_info_from_list_account(a));
  return out;
}

bool is_refused_grant(const aws::CallFailure& failure) {
  static constexpr std::array<std::string_view, 8> kRefused = {
      "AccessDeniedException",       "ExpiredTokenException",        "InvalidClientException",
      "InvalidGrantException",       "InvalidRequestException",      "InvalidScopeException",
      "UnauthorizedClientException", "UnsupportedGrantTypeException"};
  if (failure.service_error() == nullptr) return false;
  const auto code = failure.code();
  if (!code) return false;
  for (auto name : kRefused) {
    if (*code == name) return true;
  }
  return false;
}

Task<RenewResult> renew_token(const TokenFile& file, bool profile_has_session_name, CreateTokenCall call,
                              RenewWarning warn) {
  LockedTokenFile locked = co_await file.lock();
  auto read = co_await file.read();
  if (!read) {
    warn(RenewWarningKind::read_failed, read.error().message());
    co_return RenewUnavailable{};
  }
  if (!*read) co_return RenewSignInRequired{};
  SsoSession current = std::move(**read);

  const UtcTime now = std::chrono::system_clock::now();
  switch (current.action(is_refreshable(profile_has_session_name, current, now), now)) {
    case sso_cache::SsoTokenAction::use:
      co_return RenewUse{std::move(current)};  // another holder renewed it meanwhile
    case sso_cache::SsoTokenAction::expired:
      co_return RenewSignInRequired{};
    case sso_cache::SsoTokenAction::refresh:
    case sso_cache::SsoTokenAction::refresh_expired:
      break;
  }
  if (locked.grant_was_refused(current)) co_return RenewSignInRequired{};

  aws::sso_oidc::CreateTokenRequest request;
  request.client_id = *current.client_id;
  request.client_secret = *current.client_secret;
  request.grant_type = "refresh_token";
  request.refresh_token = current.refresh_token;
  auto pending = call(std::move(request));
  auto reply = co_await std::move(pending);
  if (reply) {
    auto renewed = refreshed_session_from_create_token_output(current, *reply, std::chrono::system_clock::now());
    if (!renewed) {
      warn(RenewWarningKind::no_token, renewed.error().message());
      co_return RenewUnavailable{};
    }
    if (auto written = locked.write(*renewed); !written) {
      warn(RenewWarningKind::save_failed, written.error().message());
    }
    co_return RenewUse{std::move(*renewed)};
  }
  if (is_refused_grant(reply.error())) {
    // Another program may have renewed the token while ours was refused.
    co_await platform::async::sleep(std::chrono::milliseconds(250));
    auto again = co_await file.read();
    if (again && *again && (*again)->access_token.expose() != current.access_token.expose() &&
        (*again)->expires_at > UtcTime(std::chrono::system_clock::now())) {
      co_return RenewUse{std::move(**again)};
    }
    locked.remember_refused_grant(current);
    co_return RenewSignInRequired{std::move(reply.error())};
  }
  if (UtcTime(std::chrono::system_clock::now()) < current.expires_at) co_return RenewUse{std::move(current)};
  co_return RenewUnavailable{std::move(reply.error())};
}

}  // namespace corvabel::aws_auth::sso
