#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvabel/sql_results/error.hpp"
#include "corvabel/sql_results/export/export.hpp"
#include "corvabel/sql_results/sort/sort.hpp"
#include "corvabel/sql_results/writer/result_meta.hpp"
#include "corvabel/sql_results/writer/result_writer.hpp"
#include "platform/arrow/record_batch.hpp"

namespace corvabel::sql_results::store {

// An open, read-only "result.arrow"; closed on destruction.
class ResultFile {
 public:
  explicit ResultFile(int fd) noexcept : fd_(fd) {}
  ResultFile(ResultFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ResultFile& operator=(ResultFile&&) = delete;
  ~ResultFile();
  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// A copy of a result's description, folder and schema taken under the locks.
struct Snapshot {
  std::filesystem::path dir;
  writer::ResultMeta meta;
  platform::arrow::SchemaPtr schema;

  // Opens "result.arrow": NotFound (the result's id) when it is missing, else Io.
  [[nodiscard]] std::expected<ResultFile, SqlResultError> open_file() const;
};

struct ResultWindow {
  platform::arrow::RecordBatch batch;  // the window's rows under the result schema
  std::uint64_t offset = 0;            // as requested
  std::uint64_t total_rows = 0;        // rows readable when the window was read
  bool complete = false;
};

struct PruneReport {
  std::vector<std::string> removed;  // ids, in the order found
  std::uint64_t failed = 0;
};

// The SQL results of this process: writers for new results, a registry of
// every result written here until acknowledged, row windows while a result
// is written and after. Results of earlier runs are never read, only pruned.
// A cheap handle: copies share one store. Safe to use from several threads.
class ResultStore {
 public:
  // Touches no file.
  [[nodiscard]] static ResultStore with_writer_options(std::filesystem::path root, std::uint64_t max_rows,
                                                       std::uint64_t max_bytes);

  [[nodiscard]] const std::filesystem::path& root() const noexcept;

  // A registered writer of a new result under `source`.
  [[nodiscard]] std::expected<writer::ResultWriter, SqlResultError> create_writer(std::string_view source,
                                                                                  platform::arrow::SchemaPtr schema);
  // InvalidId, NotFound (unknown, acknowledged or discarded).
  [[nodiscard]] std::expected<Snapshot, SqlResultError> snapshot(std::string_view id) const;
  // As snapshot, and StillWriting while the result is not complete.
  [[nodiscard]] std::expected<Snapshot, SqlResultError> finished_snapshot(std::string_view id) const;
  [[nodiscard]] std::expected<platform::arrow::SchemaPtr, SqlResultError> schema(std::string_view id) const;
  // Rows [offset, offset + limit) of what is readable now, reading only the
  // stored batches that hold them.
  [[nodiscard]] std::expected<ResultWindow, SqlResultError> read_window(std::string_view id, std::uint64_t offset,
                                                                        std::uint64_t limit) const;
  // Forgets the result and deletes its folder; a writer still writing it fails
  // at its next operation and removes what is left.
  [[nodiscard]] std::expected<void, SqlResultError> ack(std::string_view id);

  // Per column of the result (finished or still being written), whether and
  // why not it can be sorted locally.
  [[nodiscard]] std::expected<std::vector<sort::SortSupport>, SqlResultError> sort_support(std::string_view id) const;
  // Sorts a finished result into a new registered result of the same source
  // and schema naming it as "sortedFrom"; blocks for the whole sort (callers
  // on the async runtime run it on the blocking pool). A failed sort leaves
  // no new result behind.
  [[nodiscard]] std::expected<writer::ResultMeta, SqlResultError> sort_result(std::string_view id,
                                                                              std::span<const sort::SortKey> keys);
  // Writes a finished result to a new file at `path` (never an existing file
  // or a link), deleted again when the export fails; the rows written.
  [[nodiscard]] std::expected<std::uint64_t, SqlResultError> export_to_path(std::string_view id,
                                                                            export_::ExportFormat format,
                                                                            const export_::ExportOptions& options,
                                                                            const std::filesystem::path& path) const;
  // Writes a finished result into the open file `fd` (left open); the rows
  // written. For a caller that names the file only once it is complete.
  [[nodiscard]] std::expected<std::uint64_t, SqlResultError> export_to_fd(std::string_view id,
                                                                          export_::ExportFormat format,
                                                                          const export_::ExportOptions& options,
                                                                          int fd) const;

 private:
  struct Inner;
  explicit ResultStore(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// Removes result folders under root/<source>/<id> older than `max_age`
// (by "createdAt" of their "meta.json", else the folder's modification time),
// except ids in `keep`. Only real folders with valid source and id names are
// considered; symbolic links are never followed. A missing root is an empty
// report; failures to remove one folder are counted and logged.
[[nodiscard]] std::expected<PruneReport, SqlResultError> prune(const std::filesystem::path& root,
                                                               std::chrono::nanoseconds max_age,
                                                               const std::set<std::string>& keep);
[[nodiscard]] std::expected<PruneReport, SqlResultError> prune_result_dirs(const std::filesystem::path& root,
                                                                           std::chrono::nanoseconds max_age);

}  // namespace corvabel::sql_results::store
