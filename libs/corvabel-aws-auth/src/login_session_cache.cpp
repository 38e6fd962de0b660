/*
 * Decides where a sign-in is cached and writes it there as one JSON document. directory and
 * file_name give the location, and the credentials provider uses the same two functions to find
 * the file again. persist_at turns the DPoP key into PEM, builds the document in a buffer that is
 * wiped on exit, and hands it to atomic_write_file; persist does the same with the current time.
 */
#include <openssl/crypto.h>

#include <cstdlib>
#include <string>

#include <platform/base/hash.hpp>
#include <platform/base/log.hpp>
#include <platform/base/rfc3339.hpp>
#include <platform/json/writer.hpp>
#include "corvabel/aws_auth/aws_profile_manager.hpp"
#include "corvabel/aws_auth/login/cache.hpp"
#include "corvabel/aws_auth/login/ecdsa.hpp"

namespace corvabel::aws_auth::login::cache {

namespace login_session_cache_detail {

constexpr std::string_view kLogTarget = "corvabel_aws_auth::login::cache";

// Wipes a secret text on every path out of the scope.
struct WipeText {
  // A reference, so the guarded string must be declared before the guard and thus destroyed after
  // it.
  std::string& text;
  explicit WipeText(std::string& t) noexcept : text(t) {}
  WipeText(const WipeText&) = delete;
  WipeText& operator=(const WipeText&) = delete;
  ~WipeText() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace login_session_cache_detail

// The explicit directory wins, then the environment variable, then a folder under the home
// directory. A variable that is set but empty gives an empty path, not the home folder; persist_at
// and login_credentials both refuse such a path.
std::expected<std::filesystem::path, LoginError> directory(
    const std::optional<std::filesystem::path>& explicit_directory) {
  if (explicit_directory) return *explicit_directory;
  if (const char* value = std::getenv("AWS_LOGIN_CACHE_DIRECTORY")) return std::filesystem::path(value);
  const auto home = home_directory();
  if (!home) return std::unexpected(LoginError::CacheWrite);
  return *home / ".aws" / "login" / "cache";
}

// Trimming makes the same session with stray outer spaces map to the same file. Hashing gives a
// name of fixed length, 64 hex digits plus ".json", whatever characters the session contains.
std::string file_name(std::string_view login_session) {
  return platform::base::sha256_hex(trim_white_space(login_session)) + ".json";
}

std::expected<void, LoginError> persist_at(const std::filesystem::path& directory, std::string_view login_session,
                                           std::string_view account_id, const Tokens& tokens, const Secrets& secrets,
                                           std::chrono::system_clock::time_point now) {
  // An empty path would mean the working directory; the keys never go there.
  if (directory.empty()) return std::unexpected(LoginError::CacheWrite);
  // The key is stored because renew_login needs it to sign the proof for each later renewal.
  auto pem = ecdsa::private_key_pem(secrets.dpop_key().expose());
  if (!pem) return std::unexpected(LoginError::CacheWrite);
  const login_session_cache_detail::WipeText wipe_pem{*pem};

  // Fractions of a second are kept: 12:00:00.25 plus 900 seconds gives 12:15:00.25.
  const auto expires =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(now) + std::chrono::seconds(tokens.expires_in);
  const std::string expires_at = platform::base::format_rfc3339(expires);

  std::string bytes;
  // Reserved up front so the buffer holding keys never moves and leaves a copy behind.
  bytes.reserve(1024 + pem->size() * 2 + tokens.access_token.session_token.size() + tokens.refresh_token.size() +
                tokens.id_token.size() + tokens.access_token.secret_access_key.size() + login_session.size());
  const login_session_cache_detail::WipeText wipe_bytes{bytes};
  platform::json::Writer w(bytes);
  w.begin_object().key("accessToken").begin_object();
  // These names must match those in read_cached_login, which rejects the file if one of the five
  // is missing.
  w.member("accessKeyId", tokens.access_token.access_key_id.expose())
      .member("secretAccessKey", tokens.access_token.secret_access_key.expose())
      .member("sessionToken", tokens.access_token.session_token.expose())
      .member("accountId", account_id)
      .member("expiresAt", expires_at)
      .end_object();
  // The provider does not read tokenType and idToken, but a renewal copies them unchanged. It
  // needs the other three.
  w.member("tokenType", tokens.token_type)
      .member("refreshToken", tokens.refresh_token.expose())
      .member("idToken", tokens.id_token.expose())
      .member("clientId", client_id(secrets.mode()))
      .member("dpopKey", *pem)
      .end_object();
  // A replaced byte means the stored text differs from the real value, so nothing is written.
  if (w.replaced_invalid_utf8()) return std::unexpected(LoginError::CacheWrite);

  if (auto saved = atomic_write_file(directory, file_name(login_session), bytes); !saved) {
    platform::base::log::warn(login_session_cache_detail::kLogTarget, "The Login session cache could not be saved: {}",
                              saved.error().message);
    return std::unexpected(LoginError::CacheWrite);
  }
  return {};
}

std::expected<void, LoginError> persist(const std::filesystem::path& directory, std::string_view login_session,
                                        std::string_view account_id, const Tokens& tokens, const Secrets& secrets) {
  return persist_at(directory, login_session, account_id, tokens, secrets, std::chrono::system_clock::now());
}

}  // namespace corvabel::aws_auth::login::cache
