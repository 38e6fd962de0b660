#include "corvabel_lib/service/snapshot_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <platform/base/byte_reader.hpp>
#include <platform/base/file.hpp>
#include <platform/base/random.hpp>

namespace corvabel_lib::service::snapshot_query_service {

// Named, not anonymous: these files are compiled together with others.
namespace snapshot_files_detail {

namespace fs = std::filesystem;
using corvabel::protocol::snapshots::SnapshotArtifactFormat;
using corvabel::protocol::snapshots::SnapshotSummary;
using platform::base::FileDescriptor;

// Never through a link, never blocking on a FIFO, never a terminal.
constexpr int kOpenFile = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
constexpr int kOpenFolder = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string symlink_refusal(const fs::path& path) {
  return fmt::format("Snapshot storage holds a symbolic link, which snapshot queries do not follow: {}", path.string());
}

std::string hard_link_refusal(const fs::path& path) {
  return fmt::format("Snapshot storage holds a hard link, which snapshot queries do not read: {}", path.string());
}

std::string unchecked(const std::string& why) { return "Snapshot storage could not be checked: " + why; }

// The folder's entry names, sorted, read through a copy of `folder`.
std::expected<std::vector<std::string>, std::string> entry_names(int folder) {
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(unchecked(errno_text(errno)));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    ::close(copy);
    return std::unexpected(unchecked(errno_text(error)));
  }
  // fdopendir reads from the descriptor's offset, which the copy shares.
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return std::unexpected(unchecked(errno_text(error)));
  std::sort(names.begin(), names.end());
  return names;
}

// A link anywhere below `root` (or `root` itself) refuses the query with its
// path. This walk goes by path and only words the refusal early; what the
// query reads is checked again on the opened files.
std::expected<void, std::string> refuse_links_below(const fs::path& root, bool recursive) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(root, ec))) return std::unexpected(symlink_refusal(root));
  if (!recursive) {
    if (fs::is_regular_file(fs::symlink_status(root, ec)) && fs::hard_link_count(root, ec) > 1 && !ec) {
      return std::unexpected(hard_link_refusal(root));
    }
    return {};
  }
  // Links are listed, never followed, so the walk stays inside the folder.
  fs::recursive_directory_iterator walk(root, fs::directory_options::none, ec);
  for (const fs::recursive_directory_iterator end; !ec && walk != end; walk.increment(ec)) {
    if (walk->is_symlink(ec)) return std::unexpected(symlink_refusal(walk->path()));
    std::error_code inner;
    if (walk->is_regular_file(inner) && walk->hard_link_count(inner) > 1 && !inner) {
      return std::unexpected(hard_link_refusal(walk->path()));
    }
  }
  if (ec) return std::unexpected(unchecked(ec.message()));
  return {};
}

// One opened file, and the name it goes by in the private folder.
struct Opened {
  FileDescriptor fd;
  std::string folder;  // empty: directly in the private folder
  std::string name;
};

// Opens `name` in `folder` as a file the query may read: a regular file
// with one link. A link refuses; anything else, or a name gone meanwhile,
// is nothing.
std::expected<std::optional<FileDescriptor>, std::string> open_file_at(int folder, const std::string& name,
                                                                       const fs::path& shown) {
  FileDescriptor fd(::openat(folder, name.c_str(), kOpenFile));
  if (fd.get() < 0) {
    if (errno == ELOOP) return std::unexpected(symlink_refusal(shown));
    if (errno == ENOENT) return std::optional<FileDescriptor>();
    return std::unexpected(unchecked(fmt::format("{}: {}", shown.string(), errno_text(errno))));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(unchecked(errno_text(errno)));
  if (!S_ISREG(info.st_mode)) return std::optional<FileDescriptor>();
  // None is a file removed since it was opened: still the snapshot's own.
  if (info.st_nlink > 1) return std::unexpected(hard_link_refusal(shown));
  return std::optional<FileDescriptor>(std::move(fd));
}

// Whether the opened file has the Parquet magic at both ends: what a build
// left under the final name when it failed or was killed (empty, or cut
// short) has no footer and would make every history query fail.
bool finished_parquet(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < 8) return false;
  char head[4] = {};
  char tail[4] = {};
  return ::pread(fd, head, 4, 0) == 4 && ::pread(fd, tail, 4, info.st_size - 4) == 4 &&
         std::string_view(head, 4) == "PAR1" && std::string_view(tail, 4) == "PAR1";
}

// The ".parquet" files of one snapshot folder, each opened as above.
std::expected<std::vector<Opened>, std::string> open_parquet_folder(int table, const std::string& folder_name,
                                                                    const fs::path& shown) {
  FileDescriptor folder(::openat(table, folder_name.c_str(), kOpenFolder));
  if (folder.get() < 0) {
    if (errno == ELOOP) return std::unexpected(symlink_refusal(shown));
    return std::unexpected(unchecked(fmt::format("{}: {}", shown.string(), errno_text(errno))));
  }
  auto names = entry_names(folder.get());
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<Opened> files;
  for (const auto& name : *names) {
    if (fs::path(name).extension() != ".parquet") continue;
    auto fd = open_file_at(folder.get(), name, shown / name);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (*fd) files.push_back({std::move(**fd), folder_name, name});
  }
  return files;
}

// When the opened file was last written, in nanoseconds since the epoch.
std::int64_t written_ns(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

// Whether the entry `name` of `table` is a folder (not following a link).
bool is_folder_at(int table, const std::string& name) {
  struct stat info {};
  return ::fstatat(table, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace snapshot_files_detail

using namespace snapshot_files_detail;

fs::path pinned_files_root(const fs::path& data_dir) { return data_dir / "snapshot_queries" / ".pins"; }

std::size_t history_pin_budget() {
  constexpr std::size_t kFewest = 8;
  constexpr std::size_t kMost = 256;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMost;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 8), kFewest, kMost);
}

std::expected<SnapshotFiles, std::string> SnapshotFiles::open(const SnapshotSummary& record, const fs::path& data_dir,
                                                              bool history) {
  fs::path artifact = fs::path(record.artifact_path).lexically_normal();
  if (!artifact.has_filename() && artifact.has_parent_path()) artifact = artifact.parent_path();
  const bool parquet = record.artifact_format == SnapshotArtifactFormat::parquet;
  const bool in_table = parquet && artifact.has_parent_path() && artifact.parent_path() != artifact;
  history = history && in_table;
  // What the query may read: the table's folder for "history", else the
  // snapshot's own folder (or its one file).
  if (auto refused = refuse_links_below(history ? artifact.parent_path() : artifact, in_table); !refused) {
    return std::unexpected(std::move(refused.error()));
  }

  SnapshotFiles files;
  std::vector<Opened> opened;
  struct Found {
    std::string folder;
    std::string name;
    std::int64_t written_ns = 0;
  };
  std::vector<Found> found;  // the history's files
  FileDescriptor table;
  if (!parquet) {
    const fs::path parent = artifact.has_parent_path() ? artifact.parent_path() : fs::path(".");
    FileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (folder.get() < 0) return std::unexpected(std::string("Snapshot storage is missing from disk"));
    auto fd = open_file_at(folder.get(), artifact.filename().string(), artifact);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (!*fd) return std::unexpected(unchecked(artifact.string() + " is not a regular file"));
    opened.push_back({std::move(**fd), {}, artifact.filename().string()});
  } else if (!in_table) {
    return std::unexpected(std::string("Snapshot storage path is missing a parent directory"));
  } else {
    const fs::path table_dir = artifact.parent_path();
    table = FileDescriptor(::open(table_dir.c_str(), kOpenFolder));
    if (table.get() < 0) {
      if (errno == ELOOP) return std::unexpected(symlink_refusal(table_dir));
      return std::unexpected(std::string("Snapshot storage is missing from disk"));
    }
    const std::string own_name = artifact.filename().string();
    auto own_files = open_parquet_folder(table.get(), own_name, artifact);
    if (!own_files) return std::unexpected(std::move(own_files.error()));
    opened = std::move(*own_files);
    files.table_dir_ = table_dir;
    files.own_folder_ = own_name;
    auto names = history ? entry_names(table.get())
                         : std::expected<std::vector<std::string>, std::string>(std::vector<std::string>{});
    if (!names) return std::unexpected(std::move(names.error()));
    for (const auto& name : *names) {
      if (!name.starts_with("snapshot_id=")) continue;
      if (name == own_name) {
        // The folder opened above, not the one the name may lead to now.
        for (const auto& file : opened) {
          if (finished_parquet(file.fd.get())) found.push_back({name, file.name, written_ns(file.fd.get())});
        }
        continue;
      }
      if (!is_folder_at(table.get(), name)) continue;
      // Checked now and closed again: pin_history opens them for good.
      auto other = open_parquet_folder(table.get(), name, table_dir / name);
      if (!other) return std::unexpected(std::move(other.error()));
      for (const auto& file : *other) {
        if (finished_parquet(file.fd.get())) found.push_back({name, file.name, written_ns(file.fd.get())});
      }
    }
  }

  // The private folder: one link per opened file, by its original names.
  const fs::path folder = pinned_files_root(data_dir) / platform::base::uuid_v4();
  if (auto created = platform::base::create_private_directories(folder); !created) {
    return std::unexpected(unchecked(created.error().message));
  }
  files.folder_ = folder;
  for (auto& file : opened) {
    fs::path at = folder;
    if (!file.folder.empty()) {
      at /= file.folder;
      if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(unchecked(errno_text(errno)));
    }
    at /= file.name;
    const std::string target = fmt::format("/proc/self/fd/{}", file.fd.get());
    if (::symlink(target.c_str(), at.c_str()) != 0) return std::unexpected(unchecked(errno_text(errno)));
    files.descriptors_.push_back(file.fd.release());
    files.snapshot_.push_back(std::move(at));
  }
  for (auto& file : found) {
    files.history_.push_back(
        {folder / file.folder / file.name, std::move(file.folder), std::move(file.name), file.written_ns});
  }
  std::sort(files.snapshot_.begin(), files.snapshot_.end());
  std::ranges::sort(files.history_, {}, &HistoryFile::path);
  files.readable_ = files.snapshot_;
  for (const auto& file : files.history_) files.readable_.push_back(file.path);
  std::sort(files.readable_.begin(), files.readable_.end());
  files.readable_.erase(std::unique(files.readable_.begin(), files.readable_.end()), files.readable_.end());
  if (history) files.table_ = table.release();
  return files;
}

std::expected<HistoryPins, std::string> SnapshotFiles::pin_history(std::span<const HistoryFile> files) const {
  HistoryPins pins;
  for (const HistoryFile& file : files) {
    if (file.folder == own_folder_) {
      // Opened with the snapshot, and linked ever since.
      pins.paths_.push_back(file.path);
      continue;
    }
    const fs::path shown = table_dir_ / file.folder / file.name;
    FileDescriptor folder(::openat(table_, file.folder.c_str(), kOpenFolder));
    if (folder.get() < 0) {
      if (errno == ELOOP) return std::unexpected(symlink_refusal(table_dir_ / file.folder));
      if (errno == ENOENT || errno == ENOTDIR) continue;  // the snapshot was deleted meanwhile
      return std::unexpected(unchecked(fmt::format("{}: {}", shown.string(), errno_text(errno))));
    }
    auto fd = open_file_at(folder.get(), file.name, shown);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (!*fd || !finished_parquet((*fd)->get())) continue;
    const fs::path at_folder = folder_ / file.folder;
    if (::mkdir(at_folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(unchecked(errno_text(errno)));
    }
    const std::string target = fmt::format("/proc/self/fd/{}", (*fd)->get());
    if (::symlink(target.c_str(), file.path.c_str()) != 0) return std::unexpected(unchecked(errno_text(errno)));
    pins.links_.push_back(file.path);
    pins.descriptors_.push_back((*fd)->release());
    pins.paths_.push_back(file.path);
  }
  return pins;
}

HistoryPins::HistoryPins(HistoryPins&& other) noexcept
    : descriptors_(std::exchange(other.descriptors_, {})),
      links_(std::exchange(other.links_, {})),
      paths_(std::exchange(other.paths_, {})) {}

HistoryPins::~HistoryPins() {
  // The link goes first: no name leads to a descriptor number once it is
  // free for another file.
  for (const auto& link : links_) ::unlink(link.c_str());
  for (const int fd : descriptors_) ::close(fd);
}

SnapshotFiles::SnapshotFiles(SnapshotFiles&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      table_dir_(std::exchange(other.table_dir_, {})),
      own_folder_(std::exchange(other.own_folder_, {})),
      descriptors_(std::exchange(other.descriptors_, {})),
      table_(std::exchange(other.table_, -1)),
      snapshot_(std::exchange(other.snapshot_, {})),
      history_(std::exchange(other.history_, {})),
      readable_(std::exchange(other.readable_, {})),
      kept_(std::move(other.kept_)) {
  other.kept_.reset();
}

SnapshotFiles::~SnapshotFiles() {
  kept_.reset();
  for (const int fd : descriptors_) ::close(fd);
  if (table_ >= 0) ::close(table_);
  if (!folder_.empty()) {
    // Links only: removing them never reaches the files they name.
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

}  // namespace corvabel_lib::service::snapshot_query_service
