#include "corvabel/aws_auth/sso_cache.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <platform/base/file.hpp>
#include <platform/base/hash.hpp>
#include <platform/base/log.hpp>
#include <platform/base/utf.hpp>
#include <platform/json/error.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/aws_auth/aws_profile_manager.hpp"
#include "corvabel/aws_auth/login/cache.hpp"

namespace corvabel::aws_auth::sso_cache {
namespace sso_cache_detail {

namespace json = platform::json;
namespace log = platform::base::log;
using platform::base::UtcTime;

CacheError json_error(json::ErrorKind kind, std::string message, const json::Value& at, std::string_view source) {
  json::Error error;
  error.kind = kind;
  error.message = std::move(message);
  error.offset = at.source_offset();
  error.locate(source);
  return CacheError{CacheErrorKind::json, error.to_string()};
}

// A member that must be a string; null or missing count as absent unless `required`.
std::expected<std::optional<std::string>, CacheError> string_member(const json::Value& doc, std::string_view key,
                                                                    bool required, std::string_view source) {
  const json::Value* v = doc.find(key);
  if (v == nullptr || (v->is_null() && !required)) {
    if (required)
      return std::unexpected(
          json_error(json::ErrorKind::missing_field, fmt::format("missing field `{}`", key), doc, source));
    return std::nullopt;
  }
  if (!v->is_string()) {
    return std::unexpected(json_error(
        json::ErrorKind::invalid_type,
        fmt::format("invalid type: {}, expected a string for `{}`", json::to_string(v->kind()), key), *v, source));
  }
  return v->as_string();
}

std::expected<std::optional<UtcTime>, CacheError> time_member(const json::Value& doc, std::string_view key,
                                                              bool required, std::string_view source) {
  auto text = string_member(doc, key, required, source);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::nullopt;
  // The AWS SDK for Python saves the times of a token it renewed with the
  // zone name ("2032-02-03T04:05:06UTC"); those files are read as UTC too.
  std::string_view time_text = **text;
  std::string with_z;
  if (time_text.ends_with("UTC")) {
    with_z = std::string(time_text.substr(0, time_text.size() - 3)) + "Z";
    time_text = with_z;
  }
  auto time = platform::base::parse_rfc3339(time_text);
  if (!time) {
    return std::unexpected(json_error(json::ErrorKind::invalid_value,
                                      fmt::format("invalid value for `{}`, expected an RFC 3339 date-time", key),
                                      *doc.find(key), source));
  }
  return *time;
}

std::optional<platform::base::SecretString> secret(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return platform::base::SecretString(std::move(*text));
}

}  // namespace sso_cache_detail

using namespace sso_cache_detail;

std::string CacheError::message() const {
  switch (kind) {
    case CacheErrorKind::io:
      return "IO error: " + detail;
    case CacheErrorKind::json:
      return "JSON error: " + detail;
    case CacheErrorKind::cache_directory_not_found:
      return "Cache directory not found";
    case CacheErrorKind::home_directory_not_found:
      return "Home directory not found";
    case CacheErrorKind::missing_start_url:
      return "Missing start URL";
  }
  return "IO error: " + detail;
}

SsoTokenAction SsoSession::action(bool can_refresh, UtcTime now) const noexcept {
  if (now >= expires_at) return can_refresh ? SsoTokenAction::refresh_expired : SsoTokenAction::expired;
  if (can_refresh && now >= expires_at - kRenewalWindow) return SsoTokenAction::refresh;
  return SsoTokenAction::use;
}

std::string token_file_name(std::string_view start_url, const std::optional<std::string>& session_name) {
  return platform::base::sha1_hex(session_name ? std::string_view(*session_name) : start_url) + ".json";
}

std::string session_json(const SsoSession& s) {
  using platform::base::FractionDigits;
  std::string text;
  json::Writer w(text, json::Layout::pretty);
  w.begin_object();
  w.member("accessToken", s.access_token.expose());
  w.member("expiresAt", platform::base::format_rfc3339(s.expires_at, FractionDigits::automatic));
  if (s.client_id) w.member("clientId", *s.client_id);
  if (s.client_secret) w.member("clientSecret", s.client_secret->expose());
  if (s.refresh_token) w.member("refreshToken", s.refresh_token->expose());
  if (s.start_url) w.member("startUrl", *s.start_url);
  if (s.region) w.member("region", *s.region);
  if (s.registration_expires_at) {
    w.member("registrationExpiresAt",
             platform::base::format_rfc3339(*s.registration_expires_at, FractionDigits::automatic));
  }
  w.end_object();
  return text;
}

std::expected<SsoSession, CacheError> parse_session(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(CacheError{CacheErrorKind::json, doc.error().to_string()});
  if (!doc->is_object()) {
    return std::unexpected(json_error(json::ErrorKind::invalid_type, "invalid type, expected an object", *doc, text));
  }
  SsoSession s;
  auto access = string_member(*doc, "accessToken", true, text);
  if (!access) return std::unexpected(std::move(access.error()));
  s.access_token = platform::base::SecretString(std::move(**access));
  auto expires = time_member(*doc, "expiresAt", true, text);
  if (!expires) return std::unexpected(std::move(expires.error()));
  s.expires_at = **expires;
  auto client_id = string_member(*doc, "clientId", false, text);
  if (!client_id) return std::unexpected(std::move(client_id.error()));
  s.client_id = std::move(*client_id);
  auto client_secret = string_member(*doc, "clientSecret", false, text);
  if (!client_secret) return std::unexpected(std::move(client_secret.error()));
  s.client_secret = secret(std::move(*client_secret));
  auto refresh = string_member(*doc, "refreshToken", false, text);
  if (!refresh) return std::unexpected(std::move(refresh.error()));
  s.refresh_token = secret(std::move(*refresh));
  auto start_url = string_member(*doc, "startUrl", false, text);
  if (!start_url) return std::unexpected(std::move(start_url.error()));
  s.start_url = std::move(*start_url);
  auto region = string_member(*doc, "region", false, text);
  if (!region) return std::unexpected(std::move(region.error()));
  s.region = std::move(*region);
  auto registration = time_member(*doc, "registrationExpiresAt", false, text);
  if (!registration) return std::unexpected(std::move(registration.error()));
  s.registration_expires_at = *registration;
  return s;
}

std::expected<SsoCache, CacheError> SsoCache::create() {
  const auto home = home_directory();
  if (!home) return std::unexpected(CacheError{CacheErrorKind::home_directory_not_found, {}});
  std::filesystem::path dir = *home / ".aws" / "sso" / "cache";
  log::info(kLogTarget, "Initializing SSO cache at: \"{}\"", dir.string());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    log::info(kLogTarget, "Creating SSO cache directory: \"{}\"", dir.string());
    // It will hold tokens: whatever we create of it is private.
    if (auto made = platform::base::create_private_directories(dir); !made) {
      return std::unexpected(CacheError{CacheErrorKind::io, made.error().message});
    }
  }
  return SsoCache(std::move(dir));
}

std::filesystem::path SsoCache::path_of(std::string_view start_url,
                                        const std::optional<std::string>& session_name) const {
  return cache_dir_ / token_file_name(start_url, session_name);
}

std::expected<std::optional<SsoSession>, CacheError> SsoCache::load_session(
    std::string_view start_url, const std::optional<std::string>& session_name) const {
  const auto path = path_of(start_url, session_name);
  log::debug(kLogTarget, "Looking for cache file: \"{}\"", path.string());
  auto text = platform::base::read_file(path);
  if (!text) {
    if (text.error().not_found()) {
      log::debug(kLogTarget, "No cache file found");
      return std::nullopt;
    }
    return std::unexpected(CacheError{CacheErrorKind::io, text.error().message});
  }
  // The text holds tokens; wipe our copy whatever happens.
  struct Wipe {
    std::string& t;
    ~Wipe() { std::fill(t.begin(), t.end(), '\0'); }
  } wipe{*text};
  if (!platform::base::is_valid_utf8(*text)) {
    return std::unexpected(CacheError{CacheErrorKind::io, "stream did not contain valid UTF-8"});
  }
  auto session = parse_session(*text);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::optional<SsoSession>(std::move(*session));
}

std::expected<void, CacheError> SsoCache::save_session(std::string_view start_url,
                                                       const std::optional<std::string>& session_name,
                                                       const SsoSession& session) const {
  const auto name = token_file_name(start_url, session_name);
  log::debug(kLogTarget, "Saving SSO session to \"{}\"", (cache_dir_ / name).string());
  std::string text = session_json(session);
  auto written = login::cache::atomic_write_file(cache_dir_, name, text);
  std::fill(text.begin(), text.end(), '\0');
  if (!written) return std::unexpected(CacheError{CacheErrorKind::io, written.error().message});
  log::info(kLogTarget, "Successfully saved SSO session to cache");
  return {};
}

}  // namespace corvabel::aws_auth::sso_cache
