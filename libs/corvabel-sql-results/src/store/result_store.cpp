/*
 * Looks results up by id in a registry shared with the writers and reads, sorts, exports or
 * discards them. Nearly every operation starts from snapshot, which gathers folder, description
 * and schema under the locks; the file work that follows runs with no lock held, so a result may
 * be acknowledged in the meantime. read_window also serves results still being written, while
 * sorting and exporting go through finished_snapshot and refuse those. ack takes the entry out of
 * the registry before it deletes the folder.
 */
#include "corvabel/sql_results/store/result_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "corvabel/sql_results/fs_util.hpp"
#include "platform/arrow/io.hpp"
#include "platform/arrow/ipc.hpp"

namespace corvabel::sql_results::store {

namespace pa = platform::arrow;
namespace fs = std::filesystem;

// A negative descriptor means that there is nothing to close.
ResultFile::~ResultFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Opens result.arrow anew on each call and hands the descriptor to the ResultFile, which closes
// it. A missing file is reported as an unknown result, since the folder may have been removed
// after the snapshot was taken.
std::expected<ResultFile, SqlResultError> Snapshot::open_file() const {
  const auto path = dir / "result.arrow";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected(SqlResultError::not_found(meta.id));
    return std::unexpected(SqlResultError::io(errno));
  }
  return ResultFile(fd);
}

// The state behind a store. The registry has a shared pointer of its own because create_registered
// is handed it for each new writer, which is how results become visible to lookups here.
struct ResultStore::Inner {
  fs::path root;
  std::shared_ptr<writer::Registry> registry = std::make_shared<writer::Registry>();
  std::uint64_t max_rows = 0;
  std::uint64_t max_bytes = 0;
};

ResultStore ResultStore::with_writer_options(fs::path root, std::uint64_t max_rows, std::uint64_t max_bytes) {
  auto inner = std::make_shared<Inner>();
  inner->root = std::move(root);
  inner->max_rows = max_rows;
  inner->max_bytes = max_bytes;
  return ResultStore(std::move(inner));
}

const fs::path& ResultStore::root() const noexcept { return inner_->root; }

std::expected<writer::ResultWriter, SqlResultError> ResultStore::create_writer(std::string_view source,
                                                                               pa::SchemaPtr schema) {
  return writer::ResultWriter::create_registered(inner_->root, source, std::move(schema), inner_->max_rows,
                                                 inner_->max_bytes, inner_->registry);
}

// Fails with not_found both for an id that is not registered and for a result marked as discarded,
// so callers cannot tell the two apart. The registry stays locked until the return, which keeps
// ack from erasing the entry while it is being read.
std::expected<Snapshot, SqlResultError> ResultStore::snapshot(std::string_view id) const {
  if (auto r = fs_util::validate_result_id(id); !r) return std::unexpected(r.error());
  // Lock order: registry, then the result's own state.
  std::lock_guard registry_lock(inner_->registry->mutex);
  auto it = inner_->registry->entries.find(std::string(id));
  if (it == inner_->registry->entries.end()) return std::unexpected(SqlResultError::not_found(std::string(id)));
  const auto& entry = it->second;
  std::lock_guard shared_lock(entry.shared->mutex);
  if (entry.shared->discarded) return std::unexpected(SqlResultError::not_found(std::string(id)));
  return Snapshot{entry.dir, entry.shared->meta, entry.schema};
}

// The gate for operations that need the whole result: one that is not yet complete gives
// still_writing instead of a snapshot.
std::expected<Snapshot, SqlResultError> ResultStore::finished_snapshot(std::string_view id) const {
  auto snap = snapshot(id);
  if (snap && !snap->meta.complete) return std::unexpected(SqlResultError::still_writing(std::string(id)));
  return snap;
}

std::expected<pa::SchemaPtr, SqlResultError> ResultStore::schema(std::string_view id) const {
  auto snap = snapshot(id);
  if (!snap) return std::unexpected(snap.error());
  return snap->schema;
}

// Returns the rows from offset up to offset + limit, cut off at the rows known so far. With
// batches of 100, 100 and 50 rows, offset 150 and limit 80 give end 230, first 1 and last 3; batch
// 1 then yields its rows 50 to 99 and batch 2 its rows 0 to 29, 80 rows in all.
std::expected<ResultWindow, SqlResultError> ResultStore::read_window(std::string_view id, std::uint64_t offset,
                                                                     std::uint64_t limit) const {
  auto snap = snapshot(id);
  if (!snap) return std::unexpected(snap.error());
  const auto& meta = snap->meta;
  const auto total = meta.row_count;
  // The sum sticks at the maximum instead of wrapping round, so a huge limit simply means
  // everything from offset on.
  const auto wanted_end = limit > std::numeric_limits<std::uint64_t>::max() - offset
                              ? std::numeric_limits<std::uint64_t>::max()
                              : offset + limit;
  const auto end = std::min(wanted_end, total);
  ResultWindow window{pa::RecordBatch::empty(snap->schema), offset, total, meta.complete};
  // A limit of zero or an offset at or past the last row gives an empty batch that still carries
  // the schema, without opening the file.
  if (offset >= end) return window;

  const auto& batches = meta.batches;
  // Both binary searches rely on the batches being in row order. The first skips batches that end
  // at or before offset, the second stops at the first batch that starts at or after end, so the
  // range from first to last excludes last.
  const auto first = static_cast<std::size_t>(
      std::partition_point(batches.begin(), batches.end(),
                           [&](const writer::BatchMeta& b) { return b.row_offset + b.row_count <= offset; }) -
      batches.begin());
  const auto last =
      static_cast<std::size_t>(std::partition_point(batches.begin(), batches.end(),
                                                    [&](const writer::BatchMeta& b) { return b.row_offset < end; }) -
                               batches.begin());

  auto file = snap->open_file();
  if (!file) return std::unexpected(file.error());
  pa::FdInputFile input(file->fd());
  std::vector<pa::RecordBatch> read;
  if (meta.complete) {
    auto reader = pa::ipc::FileReader::open(input);
    if (!reader) return std::unexpected(SqlResultError::arrow(reader.error().message));
    // The batch indices come from the metadata but are used on the file's footer, so the two must
    // agree on the count before any index is used.
    if (reader->num_batches() != batches.size()) {
      return std::unexpected(SqlResultError::corrupt(meta.id, "record batch count differs from metadata"));
    }
    for (std::size_t i = first; i < last; ++i) {
      auto batch = reader->read_batch(i);
      if (!batch) return std::unexpected(SqlResultError::arrow(batch.error().message));
      read.push_back(std::move(*batch));
    }
  } else {
    // No footer yet: each batch is read straight from where the description says it lies.
    for (std::size_t i = first; i < last; ++i) {
      const auto& b = batches[i];
      // The sum sizes the buffer below; if it wrapped round, the buffer would be far too small for
      // the batch.
      if (b.body_len > std::numeric_limits<std::size_t>::max() - b.metadata_len) {
        return std::unexpected(SqlResultError::corrupt(meta.id, "record batch is missing"));
      }
      std::vector<std::uint8_t> message(static_cast<std::size_t>(b.metadata_len + b.body_len), 0);
      std::size_t done = 0;
      while (done < message.size()) {
        const auto n =
            ::pread(file->fd(), message.data() + done, message.size() - done, static_cast<off_t>(b.byte_offset + done));
        // pread may return fewer bytes than asked for, so the loop goes on from done until the
        // message is full. A return of zero means that the file ends before the described batch
        // does.
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(SqlResultError::io(errno));
        }
        if (n == 0) return std::unexpected(SqlResultError::io_text("failed to fill whole buffer"));
        done += static_cast<std::size_t>(n);
      }
      auto batch = pa::ipc::decode_record_batch(snap->schema, message);
      if (!batch) return std::unexpected(SqlResultError::arrow(batch.error().message));
      read.push_back(std::move(*batch));
    }
  }
  std::vector<pa::RecordBatch> slices;
  for (std::size_t k = 0; k < read.size(); ++k) {
    const auto& b = batches[first + k];
    // The slice bounds below are worked out from the metadata, so a batch with a different number
    // of rows could be cut outside its data.
    if (static_cast<std::uint64_t>(read[k].num_rows()) != b.row_count) {
      return std::unexpected(SqlResultError::corrupt(meta.id, "record batch row count differs from metadata"));
    }
    const auto from = std::max(offset, b.row_offset);
    const auto to = std::min(b.row_offset + b.row_count, end);
    slices.push_back(
        read[k].slice(static_cast<std::int64_t>(from - b.row_offset), static_cast<std::int64_t>(to - from)));
  }
  // A window inside one batch needs no joining; a window over several is concatenated so that the
  // caller gets a single batch either way.
  if (slices.size() == 1) {
    window.batch = std::move(slices.front());
  } else {
    auto joined = pa::concatenate(snap->schema, slices);
    if (!joined) return std::unexpected(SqlResultError::arrow(joined.error().message));
    window.batch = std::move(*joined);
  }
  return window;
}

// Gives a result up for good. Once the entry is erased, lookups no longer find the id, so a second
// ack gets not_found. The two locks are taken one after the other, never together, which fits the
// lock order in snapshot.
std::expected<void, SqlResultError> ResultStore::ack(std::string_view id) {
  if (auto r = fs_util::validate_result_id(id); !r) return std::unexpected(r.error());
  std::optional<writer::Entry> entry;
  {
    std::lock_guard lock(inner_->registry->mutex);
    auto it = inner_->registry->entries.find(std::string(id));
    if (it == inner_->registry->entries.end()) return std::unexpected(SqlResultError::not_found(std::string(id)));
    // Moved out before the erase, because the folder path and the shared state are still needed
    // after the registry is unlocked.
    entry = std::move(it->second);
    inner_->registry->entries.erase(it);
  }
  bool complete;
  {
    std::lock_guard lock(entry->shared->mutex);
    // The flag and the completeness are handled under one lock, so the decision below fits the
    // state in which the writer was told to give up.
    entry->shared->discarded = true;
    complete = entry->shared->meta.complete;
  }
  std::error_code ec;
  fs::remove_all(entry->dir, ec);
  // An unfinished result's writer removes the folder again when it notices.
  if (ec && ec != std::errc::no_such_file_or_directory && complete) return std::unexpected(SqlResultError::io(ec));
  return {};
}

}  // namespace corvabel::sql_results::store

namespace corvabel::sql_results::store {

// Needs only the schema, so it answers for a result that is still being written too.
std::expected<std::vector<sort::SortSupport>, SqlResultError> ResultStore::sort_support(std::string_view id) const {
  auto snap = snapshot(id);
  if (!snap) return std::unexpected(snap.error());
  return sort::sort_support(*snap->schema);
}

// Writes the sorted rows as a new result under the same source and with the same schema, and
// records the original's id and the keys in it. The returned description is that of the new
// result.
std::expected<writer::ResultMeta, SqlResultError> ResultStore::sort_result(std::string_view id,
                                                                           std::span<const sort::SortKey> keys) {
  auto snap = finished_snapshot(id);
  if (!snap) return std::unexpected(snap.error());
  // Planned before the writer is created, so keys that cannot be used leave no new result behind.
  auto plan = sort::plan_sort(*snap->schema, keys);
  if (!plan) return std::unexpected(plan.error());
  auto w = writer::ResultWriter::create_registered(inner_->root, snap->meta.source, snap->schema, inner_->max_rows,
                                                   inner_->max_bytes, inner_->registry);
  if (!w) return std::unexpected(w.error());
  w->set_lineage(snap->meta.id, std::vector<sort::SortKey>(keys.begin(), keys.end()));
  auto sorted = sort::sort_into(*snap, *plan, *w);
  if (!sorted) {
    // Deregisters the new result and removes its folder; a failure there
    // must not hide the sort's own error.
    (void)std::move(*w).abort();
    return std::unexpected(sorted.error());
  }
  return std::move(*w).finish();
}

std::expected<std::uint64_t, SqlResultError> ResultStore::export_to_path(std::string_view id,
                                                                         export_::ExportFormat format,
                                                                         const export_::ExportOptions& options,
                                                                         const std::filesystem::path& path) const {
  // Checked before the file is created, so an unknown or unfinished id leaves no empty file at the
  // path; export_to_fd looks the result up again for itself.
  if (auto snap = finished_snapshot(id); !snap) return std::unexpected(snap.error());
  // Never an existing file, never through a link planted at the path.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(SqlResultError::io(errno));
  auto written = export_to_fd(id, format, options, fd);
  // Some file systems report a failed write only at close, so a failure here spoils an export that
  // seemed to succeed. An earlier export error is kept in preference to it.
  const bool closed = ::close(fd) == 0;
  if (written && !closed) written = std::unexpected(SqlResultError::io(errno));
  if (!written) {
    std::error_code ec;
    // O_EXCL guarantees that this call created the file, so removing a partial export cannot take
    // away one that was there before.
    fs::remove(path, ec);
  }
  return written;
}

// Leaves closing fd to the caller, as export_to_path does once this returns.
std::expected<std::uint64_t, SqlResultError> ResultStore::export_to_fd(std::string_view id,
                                                                       export_::ExportFormat format,
                                                                       const export_::ExportOptions& options,
                                                                       int fd) const {
  auto snap = finished_snapshot(id);
  if (!snap) return std::unexpected(snap.error());
  return export_::export_result(fd, *snap, format, options);
}

}  // namespace corvabel::sql_results::store
