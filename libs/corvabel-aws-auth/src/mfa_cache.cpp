#include "corvabel/aws_auth/mfa_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <platform/base/file.hpp>
#include <platform/base/hash.hpp>
#include <platform/base/utf.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/aws_auth/aws_profile_manager.hpp"

namespace corvabel::aws_auth {
namespace {

namespace json = platform::json;

std::expected<std::string, CacheError> required_string(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.find(key);
  if (v == nullptr) return std::unexpected(CacheError{CacheErrorKind::json, fmt::format("missing field `{}`", key)});
  if (!v->is_string()) {
    return std::unexpected(CacheError{CacheErrorKind::json, fmt::format("invalid type: {}, expected a string for `{}`",
                                                                        json::to_string(v->kind()), key)});
  }
  return v->as_string();
}

}  // namespace

std::expected<MfaCache, CacheError> MfaCache::create() {
  const auto home = home_directory();
  if (!home) return std::unexpected(CacheError{CacheErrorKind::no_home_directory, {}});
  std::filesystem::path dir = *home / ".aws" / "cli" / "cache";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // The folder holds keys: whatever we create of it is private, whatever the umask.
    if (auto made = platform::base::create_private_directories(dir); !made) {
      return std::unexpected(CacheError{CacheErrorKind::io, made.error().message});
    }
  }
  return MfaCache(std::move(dir));
}

std::filesystem::path MfaCache::cache_path_for_profile(std::string_view profile) const {
  return cache_dir_ / (platform::base::sha1_hex(profile) + ".json");
}

std::expected<std::optional<platform::aws::Credentials>, CacheError> MfaCache::load(
    std::string_view profile, std::chrono::system_clock::time_point now) const {
  const auto path = cache_path_for_profile(profile);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto text = platform::base::read_file(path);
  if (!text) return std::unexpected(CacheError{CacheErrorKind::io, "the cache file could not be read"});
  if (!platform::base::is_valid_utf8(*text)) {
    return std::unexpected(CacheError{CacheErrorKind::io, "stream did not contain valid UTF-8"});
  }
  // Every member is kept so that a repeated key of our own is refused, while
  // keys we ignore (other tools write their own) may repeat.
  auto doc = json::parse(*text, {.duplicate_keys = json::ParseOptions::DuplicateKeys::keep});
  if (!doc) return std::unexpected(CacheError{CacheErrorKind::json, doc.error().to_string()});
  if (!doc->is_object()) return std::unexpected(CacheError{CacheErrorKind::json, "expected an object"});
  for (std::string_view key : {"Version", "AccessKeyId", "SecretAccessKey", "SessionToken", "Expiration"}) {
    if (doc->as_object().count(key) > 1) {
      return std::unexpected(CacheError{CacheErrorKind::json, fmt::format("duplicate field `{}`", key)});
    }
  }
  const json::Value* version = doc->find("Version");
  if (version == nullptr) return std::unexpected(CacheError{CacheErrorKind::json, "missing field `Version`"});
  const bool version_ok = version->is_number() && version->to_uint64() && *version->to_uint64() <= 255;
  if (!version_ok) {
    return std::unexpected(CacheError{CacheErrorKind::json, "invalid value for `Version`, expected u8"});
  }
  auto key_id = required_string(*doc, "AccessKeyId");
  if (!key_id) return std::unexpected(key_id.error());
  auto secret = required_string(*doc, "SecretAccessKey");
  if (!secret) return std::unexpected(secret.error());
  auto token = required_string(*doc, "SessionToken");
  if (!token) return std::unexpected(token.error());
  auto expiration_text = required_string(*doc, "Expiration");
  if (!expiration_text) return std::unexpected(expiration_text.error());
  const auto expiration = platform::base::parse_rfc3339(*expiration_text);
  if (!expiration) return std::unexpected(CacheError{CacheErrorKind::json, "invalid date-time for `Expiration`"});
  if (!(*expiration > now)) return std::nullopt;
  const auto expiry = std::chrono::time_point_cast<std::chrono::seconds>(*expiration);
  return platform::aws::Credentials(std::move(*key_id), std::move(*secret), std::move(*token),
                                    std::chrono::system_clock::time_point(expiry), "mfa-cache");
}

std::expected<void, CacheError> MfaCache::store(std::string_view profile, std::string_view access_key_id,
                                                std::string_view secret_access_key, std::string_view session_token,
                                                platform::base::UtcTime expiration) const {
  std::string text;
  json::Writer w(text, json::Layout::pretty);
  w.begin_object();
  w.member("Version", 1);
  w.member("AccessKeyId", access_key_id);
  w.member("SecretAccessKey", secret_access_key);
  w.member("SessionToken", session_token);
  w.member("Expiration", platform::base::format_rfc3339(expiration, platform::base::FractionDigits::automatic));
  w.end_object();
  const auto path = cache_path_for_profile(profile);
  auto written = platform::base::write_file_atomic(path, text, 0600);
  // The text holds the secret; wipe our copy.
  std::fill(text.begin(), text.end(), '\0');
  if (!written) return std::unexpected(CacheError{CacheErrorKind::io, written.error().message});
  return {};
}

std::string MfaCache::debug_text() const {
  return fmt::format("MfaCache {{ cache_dir: \"{}\" }}", cache_dir_.string());
}

}  // namespace corvabel::aws_auth
