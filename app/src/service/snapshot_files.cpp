#include "corvabel_lib/service/snapshot_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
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
  struct stat info {};
};

// Opens `name` in `folder` as a file the query may read: a regular file
// with one link. A link refuses; anything else, or a name gone meanwhile,
// is nothing. What the open file is goes to `info`.
std::expected<std::optional<FileDescriptor>, std::string> open_file_at(int folder, const std::string& name,
                                                                       const fs::path& shown, struct stat& info) {
  FileDescriptor fd(::openat(folder, name.c_str(), kOpenFile));
  if (fd.get() < 0) {
    if (errno == ELOOP) return std::unexpected(symlink_refusal(shown));
    if (errno == ENOENT) return std::optional<FileDescriptor>();
    return std::unexpected(unchecked(fmt::format("{}: {}", shown.string(), errno_text(errno))));
  }
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(unchecked(errno_text(errno)));
  if (!S_ISREG(info.st_mode)) return std::optional<FileDescriptor>();
  // None is a file removed since it was opened: still the snapshot's own.
  if (info.st_nlink > 1) return std::unexpected(hard_link_refusal(shown));
  return std::optional<FileDescriptor>(std::move(fd));
}

// The opened file as a snapshot of the history, when it is a finished
// Parquet file: what a build left under the final name when it failed or
// was killed (empty, cut short, no footer that reads) would make every
// history query fail, and is left out.
std::optional<HistoryFile> finished_parquet(int fd, const struct stat& info, const std::string& folder,
                                            const std::string& name) {
  auto finished = corvabel::snapshots::finished_file(fd, info.st_size);
  if (!finished) return std::nullopt;
  HistoryFile file;
  file.folder = folder;
  file.name = name;
  file.written_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  file.columns = std::move(finished->columns);
  file.schema = std::move(finished->schema);
  return file;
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
    struct stat info {};
    auto fd = open_file_at(folder.get(), name, shown / name, info);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (*fd) files.push_back({std::move(**fd), folder_name, name, info});
  }
  return files;
}

// An entry of a folder and its type (DT_*), as the folder lists it.
struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The entries of the folder open at `folder`, sorted by name, read from
// its start.
std::expected<std::vector<Entry>, std::string> folder_entries(int folder) {
  if (::lseek(folder, 0, SEEK_SET) != 0) return std::unexpected(unchecked(errno_text(errno)));
  std::vector<Entry> entries;
  alignas(8) char buffer[32 * 1024];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(unchecked(errno_text(errno)));
    }
    if (n == 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
      at += entry->d_reclen;
    }
  }
  std::ranges::sort(entries, {}, &Entry::name);
  return entries;
}

// What the entry `name` of `folder` is, without following a link: its
// listed type, or looked up where the listing does not say. `info` is
// filled when looked up.
unsigned char entry_type(int folder, const Entry& entry, struct stat& info, bool& looked_up) {
  looked_up = false;
  if (entry.type != DT_UNKNOWN) return entry.type;
  looked_up = true;
  if (::fstatat(folder, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISLNK(info.st_mode)) return DT_LNK;
  if (S_ISDIR(info.st_mode)) return DT_DIR;
  if (S_ISREG(info.st_mode)) return DT_REG;
  return DT_UNKNOWN;
}

// A link anywhere below the folder open at `folder` (shown as `shown`)
// refuses the query with its path: a symbolic link, or a regular file with
// more than one link. Walked through the opened folders, never following a
// link.
std::expected<void, std::string> refuse_links_in(int folder, const fs::path& shown, int depth = 0) {
  if (depth > 64) return std::unexpected(unchecked(shown.string() + ": folders nested too deep"));
  auto entries = folder_entries(folder);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const Entry& entry : *entries) {
    struct stat info {};
    bool looked_up = false;
    const unsigned char type = entry_type(folder, entry, info, looked_up);
    const fs::path at = shown / entry.name;
    if (type == DT_LNK) return std::unexpected(symlink_refusal(at));
    if (type == DT_REG) {
      if (!looked_up && ::fstatat(folder, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(info.st_mode)) return std::unexpected(symlink_refusal(at));
      if (S_ISREG(info.st_mode) && info.st_nlink > 1) return std::unexpected(hard_link_refusal(at));
    } else if (type == DT_DIR) {
      FileDescriptor inner(::openat(folder, entry.name.c_str(), kOpenFolder));
      if (inner.get() < 0) {
        if (errno == ELOOP) return std::unexpected(symlink_refusal(at));
        if (errno == ENOENT) continue;
        return std::unexpected(unchecked(fmt::format("{}: {}", at.string(), errno_text(errno))));
      }
      if (auto below = refuse_links_in(inner.get(), at, depth + 1); !below) return below;
    }
  }
  return {};
}

}  // namespace snapshot_files_detail

using namespace snapshot_files_detail;

fs::path pinned_files_root(const fs::path& data_dir) { return data_dir / "snapshot_queries" / ".pins"; }

std::size_t history_pin_budget() {
  constexpr std::size_t kFewest = 8;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kFewest;
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return std::max<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), kFewest);
}

std::expected<SnapshotFiles, std::string> SnapshotFiles::open(const SnapshotSummary& record, const fs::path& data_dir) {
  fs::path artifact = fs::path(record.artifact_path).lexically_normal();
  if (!artifact.has_filename() && artifact.has_parent_path()) artifact = artifact.parent_path();
  const bool parquet = record.artifact_format == SnapshotArtifactFormat::parquet;
  const bool in_table = parquet && artifact.has_parent_path() && artifact.parent_path() != artifact;
  // What the query reads first: the snapshot's own folder (or its one file).
  if (auto refused = refuse_links_below(artifact, in_table); !refused) {
    return std::unexpected(std::move(refused.error()));
  }

  SnapshotFiles files;
  std::vector<Opened> opened;
  FileDescriptor table;
  if (!parquet) {
    const fs::path parent = artifact.has_parent_path() ? artifact.parent_path() : fs::path(".");
    FileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (folder.get() < 0) return std::unexpected(std::string("Snapshot storage is missing from disk"));
    struct stat info {};
    auto fd = open_file_at(folder.get(), artifact.filename().string(), artifact, info);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (!*fd) return std::unexpected(unchecked(artifact.string() + " is not a regular file"));
    opened.push_back({std::move(**fd), {}, artifact.filename().string(), info});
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
  }

  // The private folder: one link per opened file, by its original names.
  const fs::path folder = pinned_files_root(data_dir) / platform::base::uuid_v4();
  if (auto created = platform::base::create_private_directories(folder); !created) {
    return std::unexpected(unchecked(created.error().message));
  }
  files.folder_ = folder;
  if (parquet) {
    // Below the pins root, one folder per table for the links of its
    // history, kept while this process runs: a link only ever names a
    // descriptor of the process that made it, and one a killed process left
    // is never in reach of another's queries.
    const std::string table_name = files.table_dir_.filename().string();
    files.history_dir_ =
        pinned_files_root(data_dir) / "history" / std::to_string(::getpid()) /
        (table_name.empty() || table_name == "." || table_name == ".." ? std::string("-") : table_name);
    if (auto created = platform::base::create_private_directories(files.history_dir_); !created) {
      return std::unexpected(unchecked(created.error().message));
    }
  }
  for (auto& file : opened) {
    fs::path at = folder;
    if (!file.folder.empty()) {
      at /= file.folder;
      if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(unchecked(errno_text(errno)));
    }
    at /= file.name;
    const std::string target = fmt::format("/proc/self/fd/{}", file.fd.get());
    if (::symlink(target.c_str(), at.c_str()) != 0) return std::unexpected(unchecked(errno_text(errno)));
    files.own_.push_back({file.fd.release(), file.name, at, file.info});
    files.snapshot_.push_back(std::move(at));
  }
  std::sort(files.snapshot_.begin(), files.snapshot_.end());
  if (parquet) files.table_ = table.release();
  return files;
}

namespace snapshot_files_detail {

// What one entry of the table's folder holds for the history: the finished
// files of a snapshot folder, opened and checked, or why the entry refuses
// the query.
struct EntryScan {
  std::string refusal;
  struct Found {
    FileDescriptor fd;
    HistoryFile file;
  };
  std::vector<Found> found;
};

// Looks at `entry` of the table's folder (open at `table`, shown as
// `table_dir`) once, through the opened folders: a link anywhere below it
// refuses, and each ".parquet" file of a "snapshot_id=" folder is opened,
// checked and kept. `own_folder` (the snapshot's own, opened with it) is
// only checked for links.
EntryScan scan_entry(int table, const fs::path& table_dir, const Entry& entry, const std::string& own_folder) {
  EntryScan scan;
  const auto refuse = [&](std::string why) {
    scan.refusal = std::move(why);
    scan.found.clear();
    return std::move(scan);
  };
  const fs::path shown = table_dir / entry.name;
  struct stat info {};
  bool looked_up = false;
  const unsigned char type = entry_type(table, entry, info, looked_up);
  if (type == DT_LNK) return refuse(symlink_refusal(shown));
  if (type == DT_REG) {
    if (!looked_up && ::fstatat(table, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return scan;
    if (S_ISLNK(info.st_mode)) return refuse(symlink_refusal(shown));
    if (S_ISREG(info.st_mode) && info.st_nlink > 1) return refuse(hard_link_refusal(shown));
    return scan;
  }
  if (type != DT_DIR) return scan;
  FileDescriptor folder(::openat(table, entry.name.c_str(), kOpenFolder));
  if (folder.get() < 0) {
    if (errno == ELOOP) return refuse(symlink_refusal(shown));
    if (errno == ENOENT) return scan;  // the snapshot was deleted meanwhile
    return refuse(unchecked(fmt::format("{}: {}", shown.string(), errno_text(errno))));
  }
  if (!entry.name.starts_with("snapshot_id=") || entry.name == own_folder) {
    if (auto below = refuse_links_in(folder.get(), shown); !below) return refuse(std::move(below.error()));
    return scan;
  }
  auto inside = folder_entries(folder.get());
  if (!inside) return refuse(std::move(inside.error()));
  for (const Entry& item : *inside) {
    const fs::path at = shown / item.name;
    struct stat item_info {};
    bool item_looked_up = false;
    const unsigned char item_type = entry_type(folder.get(), item, item_info, item_looked_up);
    if (item_type == DT_LNK) return refuse(symlink_refusal(at));
    if (item_type == DT_DIR) {
      FileDescriptor inner(::openat(folder.get(), item.name.c_str(), kOpenFolder));
      if (inner.get() < 0) {
        if (errno == ELOOP) return refuse(symlink_refusal(at));
        if (errno == ENOENT) continue;
        return refuse(unchecked(fmt::format("{}: {}", at.string(), errno_text(errno))));
      }
      if (auto below = refuse_links_in(inner.get(), at); !below) return refuse(std::move(below.error()));
      continue;
    }
    if (item_type != DT_REG) continue;
    if (fs::path(item.name).extension() != ".parquet") {
      if (!item_looked_up && ::fstatat(folder.get(), item.name.c_str(), &item_info, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      if (S_ISLNK(item_info.st_mode)) return refuse(symlink_refusal(at));
      if (S_ISREG(item_info.st_mode) && item_info.st_nlink > 1) return refuse(hard_link_refusal(at));
      continue;
    }
    auto fd = open_file_at(folder.get(), item.name, at, item_info);
    if (!fd) return refuse(std::move(fd.error()));
    if (!*fd) continue;
    if (auto file = finished_parquet((*fd)->get(), item_info, entry.name, item.name)) {
      scan.found.push_back({std::move(**fd), std::move(*file)});
    }
  }
  return scan;
}

// `scan` of each of `entries`, on a few threads when there are many: the
// opening and checking of a table's snapshots is most of what a history
// costs before DuckDB reads it.
std::vector<EntryScan> scan_entries(int table, const fs::path& table_dir, const std::vector<Entry>& entries,
                                    const std::string& own_folder) {
  std::vector<EntryScan> scans(entries.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < entries.size(); i = next++) {
      try {
        scans[i] = scan_entry(table, table_dir, entries[i], own_folder);
      } catch (const std::exception& error) {
        scans[i].found.clear();
        scans[i].refusal = unchecked(error.what());
      }
    }
  };
  constexpr std::size_t kEntriesAThread = 128;
  const std::size_t helpers = std::min<std::size_t>(
      {entries.size() / kEntriesAThread, std::max(1U, std::thread::hardware_concurrency() / 2) - 1, 7});
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers: this thread reads the rest
    }
  }
  work();
  for (auto& thread : threads) thread.join();
  return scans;
}

}  // namespace snapshot_files_detail

std::expected<const HistoryListing*, HistoryError> SnapshotFiles::history(std::size_t budget,
                                                                          const HistoryBatch& batch) {
  if (refusal_) return std::unexpected(HistoryError{*refusal_, true});
  if (listing_ && listing_->pinned) return &*listing_;
  listing_.reset();
  // A refused history stays refused for the rest of the query.
  const auto refused = [this](std::string message) {
    refusal_ = message;
    return std::unexpected(HistoryError{std::move(message), true});
  };
  if (table_ < 0) return refused("Snapshot storage path is missing a parent directory");
  auto entries = folder_entries(table_);
  if (!entries) return refused(std::move(entries.error()));

  HistoryListing listing;
  // The files open now that this look opened (not the snapshot's own),
  // with their links, and the files of the batch being gathered.
  std::vector<int> fds;
  std::vector<fs::path> links;
  std::vector<HistoryFile> gathered;
  bool batched = false;
  const auto close_gathered = [&] {
    for (const auto& link : links) ::unlink(link.c_str());
    for (const int fd : fds) ::close(fd);
    links.clear();
    fds.clear();
    gathered.clear();
  };
  struct CloseOnReturn {
    const decltype(close_gathered)& close;
    bool keep = false;
    ~CloseOnReturn() {
      if (!keep) close();
    }
  } closer{close_gathered};
  const auto read_batch = [&]() -> std::expected<void, HistoryError> {
    batched = true;
    if (gathered.empty()) return {};
    auto read = batch(gathered);
    close_gathered();
    if (!read) return std::unexpected(HistoryError{std::move(read.error()), false});
    return {};
  };
  // Holds an opened file of the history under its private name: in the
  // table's own link folders, kept for later queries (making and removing
  // a folder per snapshot would cost a query more than reading it), with
  // the query's own prefix keeping its names apart.
  const auto take = [&](EntryScan::Found& found) -> std::expected<void, HistoryError> {
    if (fds.size() >= budget) {
      if (auto read = read_batch(); !read) return read;
    }
    const fs::path at_folder = history_dir_ / found.file.folder;
    if (::mkdir(at_folder.c_str(), 0700) != 0 && errno != EEXIST) return refused(unchecked(errno_text(errno)));
    found.file.path = at_folder / (folder_.filename().string() + "-" + found.file.name);
    const std::string target = fmt::format("/proc/self/fd/{}", found.fd.get());
    if (::symlink(target.c_str(), found.file.path.c_str()) != 0) return refused(unchecked(errno_text(errno)));
    links.push_back(found.file.path);
    fds.push_back(found.fd.release());
    listing.files.push_back(found.file);
    gathered.push_back(std::move(found.file));
    return {};
  };
  const auto take_own = [&] {
    // The folder opened with the snapshot, not the one its name may lead to now.
    for (const Own& own : own_) {
      if (auto file = finished_parquet(own.fd, own.info, own_folder_, own.name)) {
        file->path = own.path;
        listing.files.push_back(*file);
        gathered.push_back(std::move(*file));
      }
    }
  };

  if (entries->size() <= budget) {
    // Every file can be held: all entries looked at together, then linked.
    std::vector<EntryScan> scans = scan_entries(table_, table_dir_, *entries, own_folder_);
    for (const EntryScan& scan : scans) {
      if (!scan.refusal.empty()) return refused(scan.refusal);
    }
    for (std::size_t i = 0; i < scans.size(); ++i) {
      if ((*entries)[i].name == own_folder_) take_own();
      for (auto& found : scans[i].found) {
        if (auto taken = take(found); !taken) return std::unexpected(std::move(taken.error()));
      }
    }
  } else {
    for (const Entry& entry : *entries) {
      EntryScan scan = scan_entry(table_, table_dir_, entry, own_folder_);
      if (!scan.refusal.empty()) return refused(std::move(scan.refusal));
      if (entry.name == own_folder_) take_own();
      for (auto& found : scan.found) {
        if (auto taken = take(found); !taken) return std::unexpected(std::move(taken.error()));
      }
    }
  }
  if (batched) {
    if (auto read = read_batch(); !read) return std::unexpected(std::move(read.error()));
  } else {
    // All held until the query ends.
    closer.keep = true;
    history_fds_ = std::move(fds);
    history_links_ = std::move(links);
    listing.pinned = true;
  }
  std::ranges::sort(listing.files, {}, &HistoryFile::path);
  listing_.emplace(std::move(listing));
  return &*listing_;
}

void SnapshotFiles::release_history() noexcept {
  // The link goes first: no name leads to a descriptor number once it is
  // free for another file.
  for (const auto& link : history_links_) ::unlink(link.c_str());
  for (const int fd : history_fds_) ::close(fd);
  history_links_.clear();
  history_fds_.clear();
}

SnapshotFiles::SnapshotFiles(SnapshotFiles&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      history_dir_(std::exchange(other.history_dir_, {})),
      table_dir_(std::exchange(other.table_dir_, {})),
      own_folder_(std::exchange(other.own_folder_, {})),
      own_(std::exchange(other.own_, {})),
      table_(std::exchange(other.table_, -1)),
      snapshot_(std::exchange(other.snapshot_, {})),
      history_fds_(std::exchange(other.history_fds_, {})),
      history_links_(std::exchange(other.history_links_, {})),
      listing_(std::exchange(other.listing_, std::nullopt)),
      refusal_(std::exchange(other.refusal_, std::nullopt)) {}

SnapshotFiles::~SnapshotFiles() {
  release_history();
  for (const Own& own : own_) ::close(own.fd);
  if (table_ >= 0) ::close(table_);
  if (!folder_.empty()) {
    // Links only: removing them never reaches the files they name.
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

}  // namespace corvabel_lib::service::snapshot_query_service
