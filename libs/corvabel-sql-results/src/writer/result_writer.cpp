/*
 * Streams one SQL result into an Arrow IPC file in a directory of its own and records where each
 * stored batch lies. Appended rows are cut into slices that wait in State until a row or byte
 * bound is reached. They are then joined into one IPC message, whose length prefix is read back
 * from the captured output to fill a BatchMeta in the mutex-guarded SharedState. Finishing writes
 * the footer and then commits meta.json; a failed write, an abort or the destruction of an open
 * writer deletes the directory instead. The shared discarded flag ends a write from outside State,
 * so it is checked on entry and again before metadata is published.
 */
#include "corvabel/sql_results/writer/result_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "corvabel/sql_results/fs_util.hpp"
#include "counting_writer.hpp"
#include "platform/arrow/ipc.hpp"
#include "platform/base/file.hpp"
#include "platform/base/log.hpp"
#include "platform/base/path.hpp"
#include "platform/base/random.hpp"

namespace corvabel::sql_results::writer {

namespace pa = platform::arrow;
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "corvabel_sql_results::writer";

// Takes the error_code overload so that a failed removal does not throw; callers already hold the
// error they want to return.
void remove_dir_quietly(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}
}  // namespace

bool contains_dictionary(pa::DataType) noexcept { return false; }

// The byte bound is compared with this in-memory size of the slice, not with the length of the
// message in the file.
std::uint64_t slice_bytes(const pa::RecordBatch& batch, std::int64_t first, std::int64_t count) {
  return batch.slice(first, count).memory_size();
}

struct ResultWriter::State {
  std::string id;
  std::string source;
  fs::path dir;
  pa::SchemaPtr schema;
  std::unique_ptr<CountingWriter> output;
  // Opened on *output and declared after it, so it is destroyed first, while the CountingWriter
  // still exists.
  std::optional<pa::ipc::FileWriter> file_writer;
  // Slices accepted by append but not yet in the file; pending_rows and pending_bytes are the sums
  // over them and must be reset together with it.
  std::vector<pa::RecordBatch> pending;
  std::uint64_t pending_rows = 0;
  std::uint64_t pending_bytes = 0;
  // At least 1 after creation. append subtracts pending_rows from it in unsigned arithmetic, so
  // pending_rows must not exceed it.
  std::uint64_t max_rows = 1;
  std::uint64_t max_bytes = 1;
  // Also held by the registry entry, so its fields are read and written under its mutex.
  std::shared_ptr<SharedState> shared;
  // Null for a writer that was not created through create_registered, and after deregister.
  std::shared_ptr<Registry> registry;
  // Set once the result is finished, aborted or failed; the destructor then leaves the files
  // alone.
  bool closed = false;

  void deregister() {
    // Taking the pointer out first makes a second call do nothing. The local is declared before
    // the lock, so the registry outlives the unlock even if this was its last owner.
    auto reg = std::move(registry);
    registry.reset();
    if (!reg) return;
    std::lock_guard lock(reg->mutex);
    auto it = reg->entries.find(id);
    // An entry under this id that holds another SharedState belongs to someone else and stays.
    if (it != reg->entries.end() && it->second.shared == shared) reg->entries.erase(it);
  }

  // Drops the unwritten rows, closes the file, raises the discarded flag and only then deletes the
  // directory, so that whoever checks the flag learns of the loss before the files go. A directory
  // that is already gone counts as success.
  std::expected<void, SqlResultError> remove_files() {
    pending.clear();
    pending_rows = 0;
    pending_bytes = 0;
    // The IPC writer goes before the output it writes to.
    file_writer.reset();
    output.reset();  // closes the file without footer
    {
      std::lock_guard lock(shared->mutex);
      shared->discarded = true;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(SqlResultError::io(ec));
    return {};
  }

  // For callers that cannot return a deletion error or already have another one to report; the
  // failure is only logged.
  void discard_files() {
    if (auto r = remove_files(); !r) {
      platform::base::log::warn(kLogTarget, "Failed to delete a discarded SQL result: {}", r.error().message());
    }
  }

  // Fails a write for good: the result is unusable, so it goes away.
  SqlResultError fail(SqlResultError error) {
    // Set first, so that later calls report the result as discarded and the destructor does not
    // clean up again.
    closed = true;
    deregister();
    discard_files();
    return error;
  }

  // Gate for append, flush and finish. If the flag was raised elsewhere, this writer deletes its
  // files here and closes itself.
  std::expected<void, SqlResultError> ensure_live() {
    if (closed) return std::unexpected(SqlResultError::discarded(id));
    bool discarded;
    {
      // The flag is copied in a scope of its own because discard_files below locks the same mutex.
      std::lock_guard lock(shared->mutex);
      discarded = shared->discarded;
    }
    if (!discarded) return {};
    discard_files();
    closed = true;
    return std::unexpected(SqlResultError::discarded(id));
  }

  // Turns the pending slices into one stored batch. With no pending rows it succeeds and stores
  // nothing. On an error the pending rows may already be gone, so callers must treat a failure as
  // final and go through fail.
  std::expected<void, SqlResultError> write_pending() {
    if (pending_rows == 0) return {};
    pa::RecordBatch batch;
    if (pending.size() == 1) {
      batch = std::move(pending.front());
    } else {
      auto joined = pa::concatenate(schema, pending);
      if (!joined) return std::unexpected(SqlResultError::arrow(joined.error().message));
      batch = std::move(*joined);
    }
    pending.clear();
    pending_rows = 0;
    pending_bytes = 0;
    if (!file_writer) return std::unexpected(SqlResultError::discarded(id));
    // The position before the write is the offset of the message, and the capture keeps its first
    // bytes for the prefix check below.
    const auto start = output->position();
    output->start_capture();
    if (auto r = file_writer->write(batch); !r) return std::unexpected(SqlResultError::arrow(r.error().message));
    // The bytes leave the buffer before the batch is listed in the shared metadata, so a listed
    // batch does not still sit in this writer's buffer.
    if (auto r = output->flush_buffer(); !r) {
      return std::unexpected(SqlResultError::arrow(SqlResultError::io(r.error()).message()));
    }
    const auto& prefix = output->prefix();
    // An encapsulated IPC message opens with four 0xff bytes and a four-byte little-endian
    // metadata length; fewer than 8 captured bytes cannot hold both.
    if (output->captured() < 8 || prefix[0] != 0xff || prefix[1] != 0xff || prefix[2] != 0xff || prefix[3] != 0xff) {
      return std::unexpected(SqlResultError::corrupt(id, "unexpected IPC message prefix"));
    }
    // Adds the 8 prefix bytes to the stored length. For example, f8 00 00 00 gives 248 + 8 = 256,
    // so the body starts 256 bytes after start.
    const std::uint64_t metadata_len = (std::uint64_t{prefix[4]} | std::uint64_t{prefix[5]} << 8 |
                                        std::uint64_t{prefix[6]} << 16 | std::uint64_t{prefix[7]} << 24) +
                                       8;
    const auto total = output->position() - start;
    // Without the first test the body length total - metadata_len would wrap around; the second
    // keeps the narrowing to 32 bits exact.
    if (total < metadata_len || metadata_len > 0xffffffffu) {
      return std::unexpected(SqlResultError::corrupt(id, "IPC message is truncated"));
    }
    std::lock_guard lock(shared->mutex);
    // The flag may have been raised while the bytes were being written; the batch is then not
    // published.
    if (shared->discarded) return std::unexpected(SqlResultError::discarded(id));
    auto& meta = shared->meta;
    // The row count before this batch is the index of its first row: two batches of 2 rows get 0
    // and 2.
    meta.batches.push_back(BatchMeta{meta.row_count, static_cast<std::uint64_t>(batch.num_rows()), start,
                                     static_cast<std::uint32_t>(metadata_len), total - metadata_len});
    meta.row_count += static_cast<std::uint64_t>(batch.num_rows());
    return {};
  }
};

ResultWriter::ResultWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ResultWriter::ResultWriter(ResultWriter&&) noexcept = default;

// A writer that was neither finished nor aborted deletes its result. A moved-from writer has a
// null state and does nothing.
ResultWriter::~ResultWriter() {
  if (!state_ || state_->closed) return;
  state_->closed = true;
  state_->deregister();
  state_->discard_files();
}

// Checks source and schema before touching the disk, then builds
// store_root/source/id/result.arrow. State has no cleanup of its own, so until the ResultWriter
// exists each failure after mkdir has to remove the directory itself.
std::expected<ResultWriter, SqlResultError> ResultWriter::create_with_options(const fs::path& store_root,
                                                                              std::string_view source,
                                                                              pa::SchemaPtr schema,
                                                                              std::uint64_t max_rows,
                                                                              std::uint64_t max_bytes) {
  if (auto r = fs_util::validate_source(source); !r) return std::unexpected(r.error());
  if (!schema) return std::unexpected(SqlResultError::schema_mismatch("the result has no schema"));
  for (const auto& field : schema->fields) {
    if (contains_dictionary(field.type)) {
      return std::unexpected(SqlResultError::schema_mismatch(
          fmt::format("column {} is dictionary-encoded, which the result store does not support", field.name)));
    }
  }
  auto state = std::make_unique<State>();
  state->id = platform::base::uuid_v4();
  state->source = std::string(source);
  state->schema = std::move(schema);
  state->max_rows = std::max<std::uint64_t>(max_rows, 1);
  state->max_bytes = std::max<std::uint64_t>(max_bytes, 1);

  const auto source_dir = platform::base::join_checked(store_root, {source});
  if (!source_dir) return std::unexpected(SqlResultError::invalid_source(std::string(source)));
  if (auto r = platform::base::create_private_directories(*source_dir); !r) {
    return std::unexpected(r.error().os_error ? SqlResultError::io(r.error().os_error)
                                              : SqlResultError::io_text(r.error().message));
  }
  state->dir = *source_dir / state->id;
  // mkdir fails on an existing path, so a result does not share a directory with another one. The
  // mode admits only the owner.
  if (::mkdir(state->dir.c_str(), 0700) != 0) return std::unexpected(SqlResultError::io(errno));
  const auto file_path = state->dir / "result.arrow";
  // O_EXCL with O_CREAT refuses an existing file or link, and O_CLOEXEC keeps the descriptor out
  // of programs started by exec.
  const int fd = ::open(file_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // Saved first, because removing the directory can overwrite errno.
    const int e = errno;
    remove_dir_quietly(state->dir);
    return std::unexpected(SqlResultError::io(e));
  }
  ::fchmod(fd, 0600);
  state->output = std::make_unique<CountingWriter>(fd);
  auto file_writer = pa::ipc::FileWriter::open(*state->output, state->schema);
  if (!file_writer) {
    // Closes the file before its directory is removed.
    state->output.reset();
    remove_dir_quietly(state->dir);
    return std::unexpected(SqlResultError::arrow(file_writer.error().message));
  }
  state->file_writer.emplace(std::move(*file_writer));

  state->shared = std::make_shared<SharedState>();
  auto& meta = state->shared->meta;
  meta.id = state->id;
  meta.source = state->source;
  meta.schema_fingerprint = schema_fingerprint(*state->schema);
  meta.created_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return ResultWriter(std::move(state));
}

// Creates the writer, then lists it in the registry with the same SharedState, so that both sides
// see one set of metadata and one discarded flag. The registry must not be null.
std::expected<ResultWriter, SqlResultError> ResultWriter::create_registered(
    const fs::path& store_root, std::string_view source, pa::SchemaPtr schema, std::uint64_t max_rows,
    std::uint64_t max_bytes, std::shared_ptr<Registry> registry) {
  auto writer = create_with_options(store_root, source, std::move(schema), max_rows, max_bytes);
  if (!writer) return writer;
  auto& s = *writer->state_;
  {
    std::lock_guard lock(registry->mutex);
    registry->entries.insert_or_assign(s.id, Entry{s.dir, s.schema, s.shared});
  }
  s.registry = std::move(registry);
  return writer;
}

const std::string& ResultWriter::id() const noexcept { return state_->id; }
const std::string& ResultWriter::source() const noexcept { return state_->source; }
const fs::path& ResultWriter::dir() const noexcept { return state_->dir; }
const pa::SchemaPtr& ResultWriter::schema() const noexcept { return state_->schema; }

// Cuts the batch into slices that respect both bounds. A column mismatch is returned before
// anything is queued and leaves the writer usable, whereas a failed write discards the whole
// result.
std::expected<void, SqlResultError> ResultWriter::append(const pa::RecordBatch& batch) {
  auto& s = *state_;
  if (auto r = s.ensure_live(); !r) return r;
  const auto& fields = s.schema->fields;
  if (batch.num_columns() != fields.size()) {
    return std::unexpected(SqlResultError::schema_mismatch(
        fmt::format("expected {} columns, got {}", fields.size(), batch.num_columns())));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (batch.column(i).type() != fields[i].type) {
      return std::unexpected(SqlResultError::schema_mismatch(
          fmt::format("column {} is {}, expected {}", i, batch.column(i).type().name(), fields[i].type.name())));
    }
  }
  // Puts the columns under the writer's own schema, so that all slices joined later carry the same
  // one.
  auto rewrapped = pa::RecordBatch::make(s.schema, batch.columns(), batch.num_rows());
  if (!rewrapped) return std::unexpected(SqlResultError::schema_mismatch(rewrapped.error().message));

  const auto n = static_cast<std::uint64_t>(rewrapped->num_rows());
  std::uint64_t g = 0;
  // g counts the rows already taken. With max_rows 2, ample bytes and 4 rows, two rounds take 2
  // rows each and store two batches.
  while (g < n) {
    const auto h = std::min(n - g, s.max_rows - s.pending_rows);
    // An oversized last row can stay pending with more bytes than the bound, and a plain
    // subtraction would then wrap around.
    const auto room = s.pending_bytes > s.max_bytes ? 0 : s.max_bytes - s.pending_bytes;
    auto measure = [&](std::uint64_t rows) {
      return slice_bytes(*rewrapped, static_cast<std::int64_t>(g), static_cast<std::int64_t>(rows));
    };
    std::uint64_t c = 0, size = 0;
    const auto whole = measure(h);
    if (whole <= room) {
      c = h;
      size = whole;
    } else if (h >= 2) {
      // The largest prefix that fits, by bisection over the row count.
      std::uint64_t lo = 0, hi = h;
      // lo rows fit and hi rows do not, provided size grows with the row count. With 8 rows of 10
      // bytes and room for 35, mid is 4 (too big), 2 (fits), 3 (fits), so c is 3 and size 30.
      while (hi - lo > 1) {
        const auto mid = lo + (hi - lo) / 2;
        const auto m = measure(mid);
        if (m <= room) {
          lo = mid;
          size = m;
        } else {
          hi = mid;
        }
      }
      c = lo;
      if (c == 0) size = 0;
    }
    if (c == 0 && s.pending_rows == 0) {
      // A row larger than the bound forms a stored batch by itself.
      c = 1;
      size = measure(1);
    }
    // Not even one more row fits beside the pending ones. They are written and the same row is
    // tried again with nothing pending, where at least one row is taken.
    if (c == 0) {
      if (auto r = s.write_pending(); !r) return std::unexpected(s.fail(r.error()));
      continue;
    }
    s.pending.push_back(rewrapped->slice(static_cast<std::int64_t>(g), static_cast<std::int64_t>(c)));
    s.pending_rows += c;
    s.pending_bytes += size;
    g += c;
    // c < h means the byte bound cut the slice short, so the stored batch is full. Otherwise the
    // rows stay pending for the next append, flush or finish.
    if (c < h || s.pending_rows >= s.max_rows) {
      if (auto r = s.write_pending(); !r) return std::unexpected(s.fail(r.error()));
    }
  }
  return {};
}

// Stores the pending rows as a batch even if it is below both bounds; the footer is still left to
// finish.
std::expected<void, SqlResultError> ResultWriter::flush() {
  auto& s = *state_;
  if (auto r = s.ensure_live(); !r) return r;
  if (auto r = s.write_pending(); !r) return std::unexpected(s.fail(r.error()));
  return {};
}

std::expected<ResultMeta, SqlResultError> ResultWriter::finish() && {
  auto& s = *state_;
  if (auto r = s.ensure_live(); !r) return std::unexpected(r.error());
  // The steps sit in a lambda so that each error among them passes through the one fail call
  // below.
  auto steps = [&]() -> std::expected<ResultMeta, SqlResultError> {
    if (auto r = s.write_pending(); !r) return std::unexpected(r.error());
    if (!s.file_writer) return std::unexpected(SqlResultError::discarded(s.id));
    auto file_writer = std::move(*s.file_writer);
    s.file_writer.reset();
    if (auto r = file_writer.finish(); !r) return std::unexpected(SqlResultError::arrow(r.error().message));
    if (auto r = s.output->flush_buffer(); !r) return std::unexpected(SqlResultError::io(r.error()));
    ResultMeta copy;
    {
      std::lock_guard lock(s.shared->mutex);
      copy = s.shared->meta;
    }
    // Set on the copy only; the shared metadata stays incomplete until meta.json is committed.
    copy.complete = true;
    // "meta.json" is written before the rows are synced, so that one journal
    // commit takes both to the disk instead of one commit each (each waits
    // behind whatever else the disk is doing); it replaces nothing until
    // both are synced, and the rows' sync still fails first.
    auto meta = fs_util::StagedFile::write(s.dir / "meta.json", to_json(copy));
    if (auto r = s.output->sync(); !r) return std::unexpected(SqlResultError::io(r.error()));
    s.output.reset();
    if (!meta) return std::unexpected(meta.error());
    if (auto r = std::move(*meta).commit(); !r) return std::unexpected(r.error());
    std::lock_guard lock(s.shared->mutex);
    // A discard during the commit still wins: fail then deletes the directory along with the new
    // meta.json. The lock ends with the lambda, so fail can take the mutex again.
    if (s.shared->discarded) return std::unexpected(SqlResultError::discarded(s.id));
    s.shared->meta = copy;
    return copy;
  };
  auto result = steps();
  if (!result) return std::unexpected(s.fail(result.error()));
  // Closing without deregister leaves the registry entry of a finished result in place.
  s.closed = true;
  return result;
}

// Unlike the destructor, this hands a failed deletion to the caller. On a closed writer it reports
// the result as discarded.
std::expected<void, SqlResultError> ResultWriter::abort() && {
  auto& s = *state_;
  if (s.closed) return std::unexpected(SqlResultError::discarded(s.id));
  s.closed = true;
  s.deregister();
  return s.remove_files();
}

// Counts stored rows only. With max_rows 2, appending 3 small rows gives 2 until a flush stores
// the third.
std::uint64_t ResultWriter::rows_written() const {
  std::lock_guard lock(state_->shared->mutex);
  return state_->shared->meta.row_count;
}

std::uint64_t ResultWriter::max_rows() const noexcept { return state_->max_rows; }

// Call before finish, which copies the metadata into meta.json.
void ResultWriter::set_lineage(std::string source_id, std::vector<sort::SortKey> keys) {
  std::lock_guard lock(state_->shared->mutex);
  state_->shared->meta.sorted_from = std::move(source_id);
  state_->shared->meta.sort = std::move(keys);
}

}  // namespace corvabel::sql_results::writer
