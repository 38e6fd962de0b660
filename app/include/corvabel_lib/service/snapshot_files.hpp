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
// reads the files opened for it, and those only, while they are open. The
// snapshot's own files are opened before the query starts; the files of
// every other snapshot of the table, which "history" reads, a bounded
// number at a time (HistoryPins), so that no count of snapshots runs the
// process out of descriptors. The private names keep the original folder
// and file names, so Hive partitioning ("snapshot_id=") and compression by
// extension (".gz") read as before.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <corvabel/protocol/snapshots.hpp>

namespace corvabel_lib::service::snapshot_query_service {

// The folder below which every query keeps its private links to the files
// it opened; what a killed query left there is removed at the next start.
[[nodiscard]] std::filesystem::path pinned_files_root(const std::filesystem::path& data_dir);

// How many files a query keeps opened for "history" at once: an eighth of
// the process's open-file limit, between 8 and 256, so that a table with
// any number of snapshots leaves DuckDB and the rest of the application
// their descriptors.
[[nodiscard]] std::size_t history_pin_budget();

// One finished file of a snapshot of the table, found for "history".
struct HistoryFile {
  std::filesystem::path path;  // the private name DuckDB is given
  std::string folder;          // its "snapshot_id=" folder
  std::string name;
  // When the file was last written (its build's end): the order of the
  // table's snapshots, oldest first, with the path after it.
  std::int64_t written_ns = 0;
};

class SnapshotFiles;

// History files opened and linked in the private folder while this lives;
// the links go and the files close with it.
class HistoryPins {
 public:
  HistoryPins(HistoryPins&& other) noexcept;
  HistoryPins& operator=(HistoryPins&&) = delete;
  HistoryPins(const HistoryPins&) = delete;
  HistoryPins& operator=(const HistoryPins&) = delete;
  ~HistoryPins();

  // The private names of the files pinned, in the order asked: a file
  // gone, or no longer a finished Parquet file, is left out.
  [[nodiscard]] const std::vector<std::filesystem::path>& paths() const noexcept { return paths_; }

 private:
  friend class SnapshotFiles;
  HistoryPins() = default;
  std::vector<int> descriptors_;
  std::vector<std::filesystem::path> links_;
  std::vector<std::filesystem::path> paths_;
};

class SnapshotFiles {
 public:
  // The snapshot's own files: for a Parquet snapshot its folder's ".parquet"
  // files, for another format the one artifact file, opened and linked
  // now. With `history`, a Parquet snapshot also finds the finished
  // ".parquet" files of every "snapshot_id=" folder of its table, each
  // opened once to be checked and closed again: they are opened for good
  // only when pinned (pin_history), a bounded number at a time. A symbolic
  // link or a file with more than one link where one of them would be read
  // refuses the query, with its path; anything that is not a regular file
  // is left out. The private folder lies below pinned_files_root(data_dir).
  [[nodiscard]] static std::expected<SnapshotFiles, std::string> open(
      const corvabel::protocol::snapshots::SnapshotSummary& record, const std::filesystem::path& data_dir,
      bool history = true);

  SnapshotFiles(SnapshotFiles&& other) noexcept;
  SnapshotFiles& operator=(SnapshotFiles&&) = delete;
  SnapshotFiles(const SnapshotFiles&) = delete;
  SnapshotFiles& operator=(const SnapshotFiles&) = delete;
  // Closes the files and removes the private folder.
  ~SnapshotFiles();

  // The paths to give DuckDB, sorted.
  [[nodiscard]] const std::vector<std::filesystem::path>& snapshot() const noexcept { return snapshot_; }
  // The history's files, sorted by path; none without `history`.
  [[nodiscard]] const std::vector<HistoryFile>& history() const noexcept { return history_; }
  // Every path above, once: all that the query's database may open.
  [[nodiscard]] const std::vector<std::filesystem::path>& readable() const noexcept { return readable_; }

  // Opens `files` (of history()) again, checked as when they were found,
  // and links each under its private name. The snapshot's own files are
  // pinned already and stay so.
  [[nodiscard]] std::expected<HistoryPins, std::string> pin_history(std::span<const HistoryFile> files) const;

  // Whether history() was looked for (`history` asked, a Parquet snapshot).
  [[nodiscard]] bool lists_history() const noexcept { return table_ >= 0; }

  // Pins kept until this closes: the history of a query that reads its
  // files where they are, without copying them first.
  void keep(HistoryPins pins) { kept_.emplace(std::move(pins)); }
  [[nodiscard]] const HistoryPins* kept_history() const noexcept { return kept_ ? &*kept_ : nullptr; }

 private:
  SnapshotFiles() = default;
  std::filesystem::path folder_;
  std::filesystem::path table_dir_;
  std::string own_folder_;  // the snapshot's own "snapshot_id=" folder
  std::vector<int> descriptors_;
  int table_ = -1;  // the table's snapshot folder, for history
  std::vector<std::filesystem::path> snapshot_;
  std::vector<HistoryFile> history_;
  std::vector<std::filesystem::path> readable_;
  std::optional<HistoryPins> kept_;  // closed before the files above
};

}  // namespace corvabel_lib::service::snapshot_query_service
