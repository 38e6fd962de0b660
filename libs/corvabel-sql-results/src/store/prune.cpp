/*
 * Deletes result folders that have grown too old from a tree of two levels, source folders under
 * the root and result folders under those. prune lists both levels, passes over names that fail
 * validation or are in the keep set, and measures age from the creation time in meta.json or,
 * failing that, from the folder's modification time. A folder with neither time stays. Only a root
 * that cannot be listed is returned as an error; a failed deletion is counted in the report and
 * the walk goes on.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "corvabel/sql_results/fs_util.hpp"
#include "corvabel/sql_results/store/result_store.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"

namespace corvabel::sql_results::store {

namespace fs = std::filesystem;
using platform::base::is_valid_utf8;
using platform::base::UtcTime;

namespace {

constexpr std::string_view kLogTarget = "corvabel_sql_results::store";
// A description is a few kilobytes; anything far larger is not one of ours.
constexpr off_t kMaxMetaBytes = 16 * 1024 * 1024;

// Entry names of a folder, with whether each is a real directory (never
// following a symbolic link); nothing when the folder cannot be listed.
struct Listed {
  std::string name;
  bool is_dir;
};

std::expected<std::vector<Listed>, int> list_dir(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(errno);
  std::vector<Listed> out;
  const int dfd = ::dirfd(d);
  while (auto* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that cannot be examined, for instance because it vanished after readdir, is still
    // listed but as no directory, so prune skips it.
    const bool is_dir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    out.push_back({name, is_dir});
  }
  ::closedir(d);
  return out;
}

// "createdAt" of the folder's meta.json, read without following links.
std::optional<UtcTime> created_at(const fs::path& dir) {
  const auto path = dir / "meta.json";
  // O_NONBLOCK keeps the open from hanging on a named pipe called meta.json; the S_ISREG test
  // below then turns such a file away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string bytes;
  // When this test fails, bytes stays empty, the parse yields no description and prune falls back
  // to modified_at.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxMetaBytes) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
  }
  ::close(fd);
  auto meta = writer::result_meta_from_json(bytes);
  if (!meta) return std::nullopt;
  return meta->created_at;
}

std::optional<UtcTime> modified_at(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
  return UtcTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

std::expected<PruneReport, SqlResultError> prune(const fs::path& root, std::chrono::nanoseconds max_age,
                                                 const std::set<std::string>& keep) {
  PruneReport report;
  auto sources = list_dir(root);
  if (!sources) {
    // A root that does not exist yet holds nothing to prune, so the report is empty rather than an
    // error.
    if (sources.error() == ENOENT) return report;
    return std::unexpected(SqlResultError::io(sources.error()));
  }
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  for (const auto& source : *sources) {
    if (!source.is_dir || !is_valid_utf8(source.name) || !fs_util::validate_source(source.name)) continue;
    const auto source_dir = root / source.name;
    auto results = list_dir(source_dir);
    if (!results) continue;
    for (const auto& result : *results) {
      if (!result.is_dir || !is_valid_utf8(result.name) || !fs_util::validate_result_id(result.name)) continue;
      // The match is on the result's name alone, whichever source folder it lies in.
      if (keep.contains(result.name)) continue;
      const auto dir = source_dir / result.name;
      auto base = created_at(dir);
      if (!base) base = modified_at(dir);
      // A time in the future, as after the clock was set back, gives no usable age, so the folder
      // stays.
      if (!base || now < *base) continue;
      // The limit itself is still young enough: with a max_age of one hour, a folder aged exactly
      // 3600 s stays and one a nanosecond older goes.
      if (now - *base <= max_age) continue;
      // remove_all deletes links themselves, never what they point to.
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (!ec) {
        report.removed.push_back(result.name);
      } else if (ec != std::errc::no_such_file_or_directory) {
        platform::base::log::warn(kLogTarget, "Failed to prune an old SQL result: {}", SqlResultError::io(ec).detail);
        ++report.failed;
      }
    }
  }
  return report;
}

std::expected<PruneReport, SqlResultError> prune_result_dirs(const fs::path& root, std::chrono::nanoseconds max_age) {
  return prune(root, max_age, {});
}

}  // namespace corvabel::sql_results::store
