/*
 * Prunes old log archives in three steps: the folder is listed and match picks out the archive
 * names, the matches are sorted oldest first, and the surplus at the front is unlinked. Deletion
 * starts only after the listing has ended, so it cannot disturb the iteration.
 */
#include "corvabel/app/log/log_retention.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "platform/base/utf.hpp"

namespace corvabel::app::log {
namespace {

namespace fs = std::filesystem;

enum class ArchiveKind { backup = 0, log = 1 };  // a backup counts as older

struct Archive {
  // Compared as text: with fixed-width fields from year down to second, text order is time order.
  std::string stamp;
  ArchiveKind kind;
  fs::path path;
};

bool is_stamp(std::string_view text) {
  return text.size() == 19 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '_'; });
}

std::optional<Archive> match(const fs::path& path, std::string_view prefix) {
  const std::string name = path.filename().string();
  if (!platform::base::is_valid_utf8(name)) return std::nullopt;
  // The size test comes first, so the index stays in range. Requiring "_" after the prefix keeps
  // the live file out: for prefix "main", "main.log" has "." there.
  if (name.size() <= prefix.size() || !name.starts_with(prefix) || name[prefix.size()] != '_') return std::nullopt;
  const std::string_view rest = std::string_view(name).substr(prefix.size() + 1);
  if (rest.size() < 19 || !is_stamp(rest.substr(0, 19))) return std::nullopt;
  const std::string_view extension = rest.substr(19);
  if (extension == ".log") return Archive{std::string(rest.substr(0, 19)), ArchiveKind::log, path};
  if (extension == ".log.bak") return Archive{std::string(rest.substr(0, 19)), ArchiveKind::backup, path};
  return std::nullopt;
}

platform::base::Error fs_error(std::string_view what, const fs::path& path, std::error_code code) {
  return platform::base::Error{platform::base::ErrorCode::io,
                               std::string(what) + " " + path.string() + ": " + code.message(), code.value()};
}

}  // namespace

std::expected<std::size_t, platform::base::Error> prune_log_archives(const fs::path& directory, std::string_view prefix,
                                                                     std::size_t keep) {
  std::error_code code;
  fs::directory_iterator it(directory, code);
  if (code == std::errc::no_such_file_or_directory) return 0;
  if (code) return std::unexpected(fs_error("failed to list", directory, code));

  std::vector<Archive> archives;
  for (; it != fs::directory_iterator(); it.increment(code)) {
    if (code) break;  // an unreadable entry ends the listing; what was read still counts
    if (auto archive = match(it->path(), prefix)) archives.push_back(std::move(*archive));
  }
  // Also guards the unsigned subtraction below, which would wrap round if there were fewer
  // archives than keep.
  if (archives.size() <= keep) return 0;

  std::sort(archives.begin(), archives.end(), [](const Archive& a, const Archive& b) {
    return std::tie(a.stamp, a.kind, a.path) < std::tie(b.stamp, b.kind, b.path);
  });
  // With 7 archives and keep 5 the excess is 2, so entries 0 and 1, the oldest, go.
  const std::size_t excess = archives.size() - keep;
  for (std::size_t i = 0; i < excess; ++i) {
    // unlink, not remove: a folder with an archive's name is not deleted.
    if (::unlink(archives[i].path.c_str()) != 0) {
      // Archives unlinked in earlier rounds stay deleted, though the caller gets the error and no
      // count.
      return std::unexpected(
          fs_error("failed to delete", archives[i].path, std::error_code(errno, std::generic_category())));
    }
  }
  return excess;
}

}  // namespace corvabel::app::log
