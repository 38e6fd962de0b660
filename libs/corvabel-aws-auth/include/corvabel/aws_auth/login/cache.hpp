#pragma once

// The one way the sign-in caches write a file (the SSO token cache and the
// AWS sign-in cache): their files hold tokens, so they are never seen half
// written and never readable by others.

#include <expected>
#include <filesystem>
#include <string_view>

#include <platform/base/error.hpp>

namespace corvabel::aws_auth::login::cache {

// Writes `bytes` to `directory`/`file_name`: creates the folder with any
// missing parents, sets it to 0700 (also when it existed), writes a private
// temporary file (0600, fsynced) in it and renames it over the target. On
// any failure the target is as it was and no temporary file remains.
[[nodiscard]] std::expected<void, platform::base::Error> atomic_write_file(const std::filesystem::path& directory,
                                                                           std::string_view file_name,
                                                                           std::string_view bytes);

}  // namespace corvabel::aws_auth::login::cache
