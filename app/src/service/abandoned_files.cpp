#include "corvabel_lib/service/abandoned_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <corvabel/dynamodb/wexl_export/output.hpp>
#include <corvabel/protocol/exports.hpp>
#include <corvabel/protocol/snapshots.hpp>
#include <corvabel/wexl/snapshot/snapshot.hpp>
#include <platform/base/log.hpp>

#include "corvabel_lib/service/full_table_export/output.hpp"
#include "corvabel_lib/service/full_table_export/persistence.hpp"
#include "corvabel_lib/service/full_table_export/planner.hpp"
#include "corvabel_lib/service/snapshot_files.hpp"
#include "corvabel_lib/service/snapshot_store.hpp"

namespace corvabel_lib::service::abandoned_files {
namespace {

namespace fs = std::filesystem;
namespace log = platform::base::log;
namespace exports = corvabel::protocol::exports;
constexpr std::string_view kTarget = "corvabel_lib::service::abandoned_files";
constexpr std::string_view kSnapshotFolderPrefix = "snapshot_id=";

// The descriptor that holds this process's shared lock on its data folder;
// closed (and the lock released) when the process ends.
class DataFolderClaim {
 public:
  explicit DataFolderClaim(int fd) noexcept : fd_(fd) {}
  DataFolderClaim(const DataFolderClaim&) = delete;
  DataFolderClaim& operator=(const DataFolderClaim&) = delete;
  ~DataFolderClaim() { ::close(fd_); }

 private:
  int fd_;
};

bool flock_retrying(int fd, int operation) noexcept {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The folders directly in `folder`, symbolic links left out (nothing is
// followed out of the data folder); none when it cannot be listed.
std::vector<fs::path> real_folders_in(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return found;
  for (const fs::directory_entry& entry : entries) {
    if (entry.symlink_status(error).type() == fs::file_type::directory && !error) found.push_back(entry.path());
  }
  std::ranges::sort(found);
  return found;
}

bool is_plain_file(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular && !error;
}

void remove_file(const fs::path& path) {
  std::error_code error;
  if (fs::remove(path, error)) {
    log::info(kTarget, "Removed {} left by an interrupted run", path.string());
  } else if (error) {
    log::warn(kTarget, "Unable to remove {}: {}", path.string(), error.message());
  }
}

// Removes `folder` when nothing is left in it.
void remove_if_empty(const fs::path& folder) {
  std::error_code error;
  if (fs::is_empty(folder, error) && !error) fs::remove(folder, error);
}

// "segment-{n}.jsonl", the name the export runner gives segment n.
bool is_segment_file_name(std::string_view name) {
  constexpr std::string_view prefix = "segment-";
  constexpr std::string_view suffix = ".jsonl";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

void remove_snapshot_staging(const fs::path& data_dir) {
  for (const fs::path& folder : real_folders_in(data_dir)) {
    if (!folder.filename().native().starts_with(corvabel::wexl::snapshot::kStagingPrefix)) continue;
    std::error_code error;
    fs::remove_all(folder, error);
    if (error) {
      log::warn(kTarget, "Unable to remove {}: {}", folder.string(), error.message());
    } else {
      log::info(kTarget, "Removed {} left by an interrupted run", folder.string());
    }
  }
}

// The private links of snapshot queries the end of a run cut short: they
// point into that run's own descriptors, so nothing can read through them.
void remove_query_pins(const fs::path& data_dir) {
  const fs::path pins = snapshot_query_service::pinned_files_root(data_dir);
  std::error_code error;
  if (!fs::exists(fs::symlink_status(pins, error))) return;
  fs::remove_all(pins, error);
  if (error) log::warn(kTarget, "Unable to remove {}: {}", pins.string(), error.message());
}

void clean_export_job_folders(const host::AppHandle& app, const fs::path& data_dir) {
  auto records = full_table_export::persistence::with_table_export_repo(
      app, [](corvabel::local_store::TableExportRepository& repository) { return repository.list(); });
  if (!records) {
    log::warn(kTarget, "Export job folders not checked: {}", records.error());
    return;
  }
  std::map<std::string, const corvabel::local_store::TableExportJob*, std::less<>> by_job_id;
  for (const auto& record : *records) by_job_id.emplace(record.job_id, &record);

  for (const fs::path& table_folder : real_folders_in(data_dir / "exports")) {
    for (const fs::path& job_folder : real_folders_in(table_folder)) {
      const std::string job_id = job_folder.filename().string();
      const auto found = by_job_id.find(job_id);
      const corvabel::local_store::TableExportJob* record = found == by_job_id.end() ? nullptr : found->second;
      // A record names the folder only where its own table puts it.
      if (record != nullptr &&
          full_table_export::planner::job_directory_path(data_dir, record->table_name, record->job_id) != job_folder) {
        record = nullptr;
      }
      std::optional<exports::ExportJobStatus> status;
      if (record != nullptr) status = exports::parse_export_job_status(record->status);
      if (record != nullptr && (!status || exports::is_active(*status))) continue;

      std::set<std::string> ours;
      std::error_code error;
      for (const fs::directory_entry& entry : fs::directory_iterator(job_folder, error)) {
        const std::string name = entry.path().filename().string();
        if (is_segment_file_name(name)) ours.insert(name);
      }
      // An output that never completed is a partial copy of the table; a
      // folder without a record keeps its output, which may be whole.
      if (status && *status != exports::ExportJobStatus::completed) {
        for (const auto format : {exports::ExportOutputFormat::jsonl_gzip, exports::ExportOutputFormat::csv}) {
          ours.insert(full_table_export::output::output_file_name(record->table_name, record->job_id, format));
        }
      }
      for (const std::string& name : ours) {
        if (is_plain_file(job_folder / name)) remove_file(job_folder / name);
      }
      remove_if_empty(job_folder);
    }
  }
}

void clean_snapshot_folders(const host::AppHandle& app, const fs::path& data_dir) {
  auto records = snapshot_store::list_snapshot_records(app, corvabel::protocol::snapshots::kDynamoSnapshotSourceType);
  if (!records) {
    log::warn(kTarget, "Snapshot folders not checked: {}", records.error());
    return;
  }
  std::set<std::string, std::less<>> recorded;
  for (const auto& record : *records) recorded.insert(record.snapshot_id);

  for (const fs::path& table_folder : real_folders_in(data_dir / "sql-snapshots" / "v1")) {
    for (const fs::path& snapshot_folder : real_folders_in(table_folder)) {
      const std::string name = snapshot_folder.filename().string();
      if (!name.starts_with(kSnapshotFolderPrefix)) continue;
      if (recorded.contains(std::string_view(name).substr(kSnapshotFolderPrefix.size()))) continue;
      // A snapshot is a folder of Parquet files; anything else in it is left.
      std::vector<fs::path> files;
      bool only_files = true;
      std::error_code error;
      for (const fs::directory_entry& entry : fs::directory_iterator(snapshot_folder, error)) {
        if (!is_plain_file(entry.path())) {
          only_files = false;
          break;
        }
        files.push_back(entry.path());
      }
      if (error || !only_files) continue;
      for (const fs::path& file : files) remove_file(file);
      remove_if_empty(snapshot_folder);
    }
  }
}

}  // namespace

bool claim_data_folder(const host::AppHandle& app, const std::filesystem::path& data_dir) {
  const int fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // Exclusive only for a moment: had anyone the shared lock, this fails and
  // the folder is not ours alone. Then every process shares it while it
  // runs. The switch to shared is not atomic, but a process that takes the
  // exclusive lock in between finds this one still starting, with no work
  // of its own in the folder yet.
  const bool alone = flock_retrying(fd, LOCK_EX | LOCK_NB);
  if (!flock_retrying(fd, LOCK_SH)) {
    ::close(fd);
    return false;
  }
  app.manage(std::make_shared<DataFolderClaim>(fd));
  return alone;
}

void remove_abandoned(const host::AppHandle& app, const std::filesystem::path& data_dir) {
  remove_snapshot_staging(data_dir);
  // Request-document exports without a path of their own stage here.
  corvabel::dynamodb::wexl_export::remove_abandoned_export_files(data_dir / "exports");
  clean_export_job_folders(app, data_dir);
  clean_snapshot_folders(app, data_dir);
  remove_query_pins(data_dir);
}

}  // namespace corvabel_lib::service::abandoned_files
