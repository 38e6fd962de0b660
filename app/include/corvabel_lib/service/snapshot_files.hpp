#pragma once

// The files one snapshot query may read.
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
// every other snapshot of the table, which "history" reads, only when the
// query turns out to read it, each opened and checked once, and held open
// until the query ends as long as the process may hold that many (past that,
// a bounded number at a time, see history()). The private names keep the
// original folder and file names, so Hive partitioning ("snapshot_id=") and
// compression by extension (".gz") read as before.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <corvabel/protocol/snapshots.hpp>
#include <corvabel/snapshots/artifact.hpp>

namespace corvabel_lib::service::snapshot_query_service {

// The folder below which every query keeps its private links to the files
// it opened; what a killed query left there is removed at the next start.
[[nodiscard]] std::filesystem::path pinned_files_root(const std::filesystem::path& data_dir);

// How many files of a table's snapshots a query may hold open at once for
// "history": a quarter of the process's soft open-file limit (at least 8),
// which leaves as many to DuckDB, which opens each file again as it reads
// it, and half to the rest of the application. The process raises its soft
// limit to the hard one at start, so a table has to hold very many
// snapshots before its history is read in batches.
[[nodiscard]] std::size_t history_pin_budget();

// One finished file of a snapshot of the table, found for "history".
struct HistoryFile {
  std::filesystem::path path;  // the private name DuckDB is given
  std::string folder;          // its "snapshot_id=" folder
  std::string name;
  // When the file was last written (its build's end): the order of the
  // table's snapshots, oldest first, with the path after it.
  std::int64_t written_ns = 0;
  // What the file says of its columns (each with the attribute it holds);
  // none for a file written before builds said so.
  std::optional<std::vector<corvabel::snapshots::SnapshotColumn>> columns;
  // Its schema as its footer encodes it: files alike there read alike.
  std::string schema;
};

// The finished files of every snapshot of the table, as one look found them.
struct HistoryListing {
  std::vector<HistoryFile> files;  // sorted by path
  // Every file is held open until the query ends; otherwise each was open
  // only while its batch was read.
  bool pinned = false;
};

// Reads a batch of history files while they are open.
using HistoryBatch = std::function<std::expected<void, std::string>(std::span<const HistoryFile>)>;

// Why the history could not be had: its files (a link found, a folder that
// cannot be read), which refuses the query, or a failure to read them (a
// batch's own), after which the query goes on without the history.
struct HistoryError {
  std::string message;
  bool refuses = true;
};

class SnapshotFiles {
 public:
  // The snapshot's own files: for a Parquet snapshot its folder's ".parquet"
  // files, for another format the one artifact file, opened and linked now.
  // A symbolic link or a file with more than one link below the snapshot's
  // folder (or as the artifact) refuses the query, with its path; anything
  // that is not a regular file is left out. The private folder lies below
  // pinned_files_root(data_dir).
  [[nodiscard]] static std::expected<SnapshotFiles, std::string> open(
      const corvabel::protocol::snapshots::SnapshotSummary& record, const std::filesystem::path& data_dir);

  SnapshotFiles(SnapshotFiles&& other) noexcept;
  SnapshotFiles& operator=(SnapshotFiles&&) = delete;
  SnapshotFiles(const SnapshotFiles&) = delete;
  SnapshotFiles& operator=(const SnapshotFiles&) = delete;
  // Closes the files and removes the private folder.
  ~SnapshotFiles();

  // The folders that hold every private name: all the query's database may
  // read. Besides the query's own folder, the table's folder of history
  // links, shared by this process's queries of the table: what it holds
  // leads only to the table's snapshot files, each checked by the query that
  // linked it, and no link outlives the descriptor it names.
  [[nodiscard]] std::vector<std::filesystem::path> folders() const {
    std::vector<std::filesystem::path> out{folder_};
    if (!history_dir_.empty()) out.push_back(history_dir_);
    return out;
  }
  // The snapshot's own files, sorted.
  [[nodiscard]] const std::vector<std::filesystem::path>& snapshot() const noexcept { return snapshot_; }
  // Whether the snapshot has a history: a Parquet snapshot in its table's folder.
  [[nodiscard]] bool has_history() const noexcept { return table_ >= 0; }

  // The finished ".parquet" files of every "snapshot_id=" folder of the
  // table (this snapshot's included), each opened and checked once (a
  // symbolic link or a file with more than one link anywhere below the
  // table's folder refuses, with its path) and linked under its private
  // name. While they number no more than `budget` they all stay open until
  // this closes, `batch` is never called, and a later call answers the same
  // listing without looking again. A table with more is read `budget` files
  // at a time: each batch goes to `batch` while its files are open, and they
  // close after it; a later call looks again. Only with has_history().
  [[nodiscard]] std::expected<const HistoryListing*, HistoryError> history(std::size_t budget,
                                                                           const HistoryBatch& batch);
  // Why history() refused the query, once it has; every later call refuses the same.
  [[nodiscard]] const std::optional<std::string>& refusal() const noexcept { return refusal_; }

 private:
  SnapshotFiles() = default;
  void release_history() noexcept;

  std::filesystem::path folder_;
  std::filesystem::path history_dir_;  // the table's folder of history links
  std::filesystem::path table_dir_;
  std::string own_folder_;  // the snapshot's own "snapshot_id=" folder
  struct Own {
    int fd = -1;
    std::string name;
    std::filesystem::path path;
    struct stat info {};
  };
  std::vector<Own> own_;
  int table_ = -1;  // the table's snapshot folder, for history
  std::vector<std::filesystem::path> snapshot_;
  // The history's files held open until this closes, and their links.
  std::vector<int> history_fds_;
  std::vector<std::filesystem::path> history_links_;
  std::optional<HistoryListing> listing_;
  std::optional<std::string> refusal_;
};

}  // namespace corvabel_lib::service::snapshot_query_service
