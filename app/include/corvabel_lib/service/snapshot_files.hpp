#pragma once

// The files one snapshot query may read, fixed before it starts.
//
// A path checked first and opened later by DuckDB can lead somewhere else by
// then: a link renamed into the snapshot folder, a file swapped for another.
// So each file is opened here, without following a link, as a direct entry
// of the folder opened the same way, and kept only when the opened file is a
// regular file with a single link; DuckDB is then given, in a folder private
// to the query, one link per file to the descriptor held open here
// ("/proc/self/fd/N"). Whatever the snapshot folder holds later, the query
// reads the files opened before it started, and those only. The private
// names keep the original folder and file names, so Hive partitioning
// ("snapshot_id=") and compression by extension (".gz") read as before.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <corvabel/protocol/snapshots.hpp>

namespace corvabel_lib::service::snapshot_query_service {

// The folder below which every query keeps its private links to the files
// it opened; what a killed query left there is removed at the next start.
[[nodiscard]] std::filesystem::path pinned_files_root(const std::filesystem::path& data_dir);

class SnapshotFiles {
 public:
  // The snapshot's own files: for a Parquet snapshot its folder's ".parquet"
  // files and, for "history", the finished ".parquet" files of every
  // "snapshot_id=" folder of its table; for another format the one artifact
  // file. A symbolic link or a file with more than one link where one of
  // them would be read refuses the query, with its path; anything that is
  // not a regular file is left out. The private folder lies below
  // pinned_files_root(data_dir).
  [[nodiscard]] static std::expected<SnapshotFiles, std::string> open(
      const corvabel::protocol::snapshots::SnapshotSummary& record, const std::filesystem::path& data_dir);

  SnapshotFiles(SnapshotFiles&& other) noexcept;
  SnapshotFiles& operator=(SnapshotFiles&&) = delete;
  SnapshotFiles(const SnapshotFiles&) = delete;
  SnapshotFiles& operator=(const SnapshotFiles&) = delete;
  // Closes the files and removes the private folder.
  ~SnapshotFiles();

  // The paths to give DuckDB, sorted.
  [[nodiscard]] const std::vector<std::filesystem::path>& snapshot() const noexcept { return snapshot_; }
  [[nodiscard]] const std::vector<std::filesystem::path>& history() const noexcept { return history_; }
  // Every path above, once: all that the query's database may open.
  [[nodiscard]] const std::vector<std::filesystem::path>& readable() const noexcept { return readable_; }

 private:
  SnapshotFiles() = default;
  std::filesystem::path folder_;
  std::vector<int> descriptors_;
  std::vector<std::filesystem::path> snapshot_;
  std::vector<std::filesystem::path> history_;
  std::vector<std::filesystem::path> readable_;
};

}  // namespace corvabel_lib::service::snapshot_query_service
