#pragma once

// The one way the sign-in caches write a file (the SSO token cache and the
// AWS sign-in cache): their files hold tokens, so they are never seen half
// written and never readable by others.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include <corvabel/aws_auth/login/error.hpp>
#include <corvabel/aws_auth/login/protocol.hpp>
#include <platform/base/error.hpp>

namespace corvabel::aws_auth::login::cache {

// Writes `bytes` to `directory`/`file_name`: creates the folder with any
// missing parents, sets it to 0700 (also when it existed), writes a private
// temporary file (0600, fsynced) in it and renames it over the target. On
// any failure the target is as it was and no temporary file remains. A
// folder (or the folder a link leads to) that belongs to another user or is
// sticky (shared, like /tmp) is left as it is and refused, the error saying
// why.
[[nodiscard]] std::expected<void, platform::base::Error> atomic_write_file(const std::filesystem::path& directory,
                                                                           std::string_view file_name,
                                                                           std::string_view bytes);

// The AWS sign-in cache the AWS tools read back: `explicit_directory` when
// given, else AWS_LOGIN_CACHE_DIRECTORY when set (even empty: persisting
// into an empty path then fails rather than writing to the working
// directory), else ~/.aws/login/cache. `LoginError::CacheWrite` without a
// home directory. Touches no file.
[[nodiscard]] std::expected<std::filesystem::path, LoginError> directory(
    const std::optional<std::filesystem::path>& explicit_directory);

// The cache file name of a session: lower-case hex SHA-256 of the trimmed
// `login_session`, then ".json".
[[nodiscard]] std::string file_name(std::string_view login_session);

// Writes the signed-in session (keys, tokens, the mode's client id and the
// DPoP key as SEC1 PEM) atomically into `directory`. The keys expire
// "expiresIn" seconds after now. Every failure is `LoginError::CacheWrite`.
[[nodiscard]] std::expected<void, LoginError> persist(const std::filesystem::path& directory,
                                                      std::string_view login_session, std::string_view account_id,
                                                      const Tokens& tokens, const Secrets& secrets);

// The same with the time of writing given.
[[nodiscard]] std::expected<void, LoginError> persist_at(const std::filesystem::path& directory,
                                                         std::string_view login_session, std::string_view account_id,
                                                         const Tokens& tokens, const Secrets& secrets,
                                                         std::chrono::system_clock::time_point now);

}  // namespace corvabel::aws_auth::login::cache
