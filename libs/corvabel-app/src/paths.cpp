/*
 * Joins path parts below the application data folder, plainly or through the checks of
 * join_checked(), and derives a certificate file path from a hexadecimal fingerprint. An
 * environment variable can name the data folder itself.
 */
#include "corvabel/app/paths.hpp"

#include <cstdlib>

#include "platform/base/path.hpp"

namespace corvabel::app::paths {

std::optional<std::filesystem::path> app_data_dir_override() {
  // getenv gives the raw bytes; a path on Linux is bytes, so no decoding.
  const char* value = std::getenv("QOVA_APP_DATA_DIR");
  // An empty variable counts as unset; it would otherwise give an empty base path.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path join_app_data_path(const std::filesystem::path& base, std::span<const std::string_view> parts) {
  std::filesystem::path out = base;
  // Parts should be relative: operator/= discards everything before an absolute part.
  for (const std::string_view part : parts) out /= std::filesystem::path(std::string(part));
  return out;
}

std::filesystem::path join_app_data_path(const std::filesystem::path& base,
                                         std::initializer_list<std::string_view> parts) {
  // The span only points at the list's array, which lives until the caller's full expression ends.
  return join_app_data_path(base, std::span<const std::string_view>(parts.begin(), parts.size()));
}

std::expected<std::filesystem::path, platform::base::Error> join_app_data_path_checked(
    const std::filesystem::path& base, std::span<const std::string_view> parts) {
  return platform::base::join_checked(base, parts);
}

std::expected<std::filesystem::path, platform::base::Error> join_app_data_path_checked(
    const std::filesystem::path& base, std::initializer_list<std::string_view> parts) {
  return platform::base::join_checked(base, parts);
}

std::optional<std::filesystem::path> dsql_ca_path(const std::filesystem::path& base, std::string_view fingerprint) {
  if (fingerprint.size() != 64) return std::nullopt;
  std::string name;
  // 64 digits plus the 4 characters of ".pem".
  name.reserve(68);
  for (const char c : fingerprint) {
    if (c >= '0' && c <= '9') {
      name.push_back(c);
    } else if (c >= 'a' && c <= 'f') {
      name.push_back(c);
    } else if (c >= 'A' && c <= 'F') {
      // 'B' becomes 'b', so both spellings of a fingerprint lead to the same file name.
      name.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      // Separators such as ':' are refused too, so the name holds nothing but hexadecimal digits
      // before its extension.
      return std::nullopt;
    }
  }
  name.append(".pem");
  return base / "dsql-ca" / name;
}

}  // namespace corvabel::app::paths
