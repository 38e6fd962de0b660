/*
 * Turns a finished table export into a snapshot artifact under the app data folder and a record of
 * it in the local store. The target's row callback gathers CSV kinds; its finish step runs a
 * coroutine that hands the work to a blocking call. There the artifact is built in a staging
 * folder, renamed into place and only then recorded, and a failure between those two steps removes
 * the renamed folder. Typed JSONL is first rewritten as plain JSON on several threads. Checkpoints
 * between steps and a monitor thread that interrupts DuckDB let a cancel take effect.
 */
#include "corvabel/wexl/snapshot/snapshot.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <platform/async/run_blocking.hpp>
#include <platform/base/file.hpp>
#include <platform/base/rfc3339.hpp>
#include <platform/base/utf.hpp>
#include <platform/json/parser.hpp>
#include <platform/sqlite/transaction.hpp>

#include <corvabel/core/wexl/value/attribute_value.hpp>
#include <corvabel/local_store/store.hpp>
#include <corvabel/local_store/table_snapshot_repository.hpp>
#include <corvabel/protocol/snapshots.hpp>

namespace corvabel::wexl::snapshot {

namespace fs = std::filesystem;
namespace async = platform::async;
namespace duck = platform::duckdb;
namespace value = core::wexl::value;
namespace dynamo = dynamodb::wexl;

namespace snapshot_detail {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The system's text of a failed call on `path`.
std::string io_text(int error, const fs::path& path) {
  return errno_text(error) + " at path \"" + path.string() + "\"";
}

// The path as text; bytes that are not UTF-8 become U+FFFD.
std::string lossy_path_text(const fs::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  // Each valid sequence is copied whole; a zero length costs one byte and scanning resumes at the
  // next. The bytes "a", 0xFF, "b" thus give "a", U+FFFD, "b": three bytes become five.
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t n = platform::base::utf8_sequence_length(raw, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(raw, i, n);
      i += n;
    }
  }
  return out;
}

// A staging folder made new (mkdtemp: mode 0700, a name nobody else holds),
// removed with everything in it when dropped.
class StagingDir {
 public:
  StagingDir() = default;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir() {
    // The path is set only once mkdtemp has succeeded, so an empty one means there is nothing to
    // remove.
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Outcome<void> create(const fs::path& parent) {
    // The six X's must end the pattern, and the string must be writable: mkdtemp puts the chosen
    // name into it in place. Lying under `parent`, the folder can later be renamed to another
    // place there without copying.
    std::string pattern = (parent / (std::string(kStagingPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(failure(io_text(errno, parent)));
    path_ = pattern;
    return {};
  }
  [[nodiscard]] const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
};

// The converted rows: "typed-XXXXXX.jsonl" created exclusively (0600) in the
// staging folder, written through a buffer, unlinked when dropped.
class ConvertedRows {
 public:
  ConvertedRows() = default;
  ConvertedRows(const ConvertedRows&) = delete;
  ConvertedRows& operator=(const ConvertedRows&) = delete;
  ~ConvertedRows() {
    // The descriptor is still open here only when finish() was not reached or its flush failed.
    // The unlink is separate, since a finished file stays on disk for DuckDB to read until this
    // object goes.
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Outcome<void> create(const fs::path& dir) {
    std::string pattern = (dir / "typed-XXXXXX.jsonl").string();
    // The 6 is the length of ".jsonl", which mkstemps leaves alone after the X's; a changed suffix
    // needs a changed number.
    const int fd = ::mkstemps(pattern.data(), 6);
    if (fd < 0) return std::unexpected(failure(io_text(errno, dir)));
    fd_ = fd;
    path_ = pattern;
    return {};
  }
  // Appends whole lines (each ending in a newline).
  Outcome<void> append_text(std::string_view text) {
    // The buffer may pass the 64 KiB mark by the size of one append before it is written out.
    // Whatever stays below the mark reaches the file only through finish().
    buffer_.append(text);
    if (buffer_.size() >= kFlushAt) return flush();
    return {};
  }
  // Writes what is buffered and closes the file.
  Outcome<void> finish() {
    if (auto flushed = flush(); !flushed) return flushed;
    // The descriptor is given up before close() is checked, so that the destructor does not close
    // the same number again after a failed close.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(failure(io_text(errno, path_)));
    return {};
  }
  [[nodiscard]] const fs::path& path() const noexcept { return path_; }

 private:
  static constexpr std::size_t kFlushAt = 64 * 1024;
  Outcome<void> flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      // write() may take fewer bytes than offered, so the loop goes on from `done`: of 100 bytes
      // with 60 taken, the next call offers the last 40. A signal that interrupts the call before
      // anything is written leads to a plain retry.
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(failure(io_text(errno, path_)));
      }
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return {};
  }
  int fd_ = -1;
  fs::path path_;
  std::string buffer_;
};

// Owns a descriptor opened elsewhere and closes it on every way out of the reading function.
class ReadFile {
 public:
  explicit ReadFile(int fd) : fd_(fd) {}
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// Rows converted between two looks at the operation's control: every thread
// converting looks at the one control, so looking at every row would make
// them queue for its lock; a cancel still stops the conversion within a
// fraction of a millisecond.
constexpr std::size_t kRowsPerCheckpoint = 64;

// One typed row as the item's plain JSON text and a newline, appended to `out`.
Outcome<void> convert_typed_row(std::string_view line, std::string& out) {
  // Lines are split at the newline alone, so a file with CRLF endings leaves a carriage return to
  // drop here.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto parsed = platform::json::parse(line);
  if (!parsed) return std::unexpected(failure("Cannot read typed snapshot row"));
  auto item = normalized_item(*parsed);
  if (!item) return std::unexpected(std::move(item.error()));
  // The JSON goes straight into the caller's slice text. Should a row fail, that slice is
  // discarded as a whole, so a half-written line does not reach the output file.
  if (auto written = value::write_json(*item, out); !written) return std::unexpected(failure(written.error().message));
  out.push_back('\n');
  return {};
}

// The lines read but not converted yet, in file order.
struct PendingRows {
  std::string text;
  // Offsets are kept instead of string views because `text` grows and may move its storage. Adding
  // "ab" and then "cde" gives (0, 2) and (2, 3).
  std::vector<std::pair<std::size_t, std::size_t>> lines;  // offset and length in `text`
  void clear() {
    text.clear();
    lines.clear();
  }
};

// Converts the pending rows on up to `workers` threads, each a contiguous
// slice, and writes the results in file order; the failure reported is that
// of the first failing row in the file, as if they were converted one by one.
Outcome<void> convert_pending(const PendingRows& rows, std::size_t workers, ConvertedRows& out,
                              const OperationControl& control) {
  const std::size_t count = rows.lines.size();
  if (count == 0) return {};
  // There are never more workers than rows, and at least one even if the caller passes zero.
  workers = std::max<std::size_t>(1, std::min(workers, count));
  // Rounded up so that the slices cover every row. Ten rows on four workers give 3 each: rows 0-2,
  // 3-5, 6-8 and 9. Nine rows on eight workers give 2 each, so slices 5 to 7 start past the end
  // and their loops do not run.
  const std::size_t per_slice = (count + workers - 1) / workers;
  struct Slice {
    std::string text;
    Outcome<void> done;
  };
  // Sized before any thread starts and not resized afterwards, so each thread may hold a reference
  // to its own slice. Threads share only the rows, which they read, and the control.
  std::vector<Slice> slices(workers);
  const auto convert_slice = [&](std::size_t index) {
    Slice& slice = slices[index];
    const std::size_t first = index * per_slice;
    const std::size_t last = std::min(count, first + per_slice);
    for (std::size_t i = first; i < last; ++i) {
      // Counted from the start of the slice, so every slice that has rows looks at the control
      // before its first one, then again at its 65th, 129th and so on.
      if ((i - first) % kRowsPerCheckpoint == 0) {
        slice.done = checkpoint(control);
        if (!slice.done) return;
      }
      const auto [offset, length] = rows.lines[i];
      slice.done = convert_typed_row(std::string_view(rows.text).substr(offset, length), slice.text);
      if (!slice.done) return;
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t index = 1; index < workers; ++index) {
    try {
      helpers.emplace_back(convert_slice, index);
    } catch (const std::system_error&) {
      convert_slice(index);  // no thread to spare: converted here
    }
  }
  // The calling thread takes slice 0 itself, so `workers` counts it and only `workers - 1` helpers
  // are started.
  convert_slice(0);
  for (std::thread& helper : helpers) helper.join();
  // Results are read only after every helper has been joined. Going through the slices in order
  // keeps the file order and finds the earliest failure; slices before it have already been
  // appended by then, so the output is incomplete and the caller must give it up.
  for (Slice& slice : slices) {
    if (!slice.done) return slice.done;
    if (auto written = out.append_text(slice.text); !written) return written;
  }
  return {};
}

// Turns each line of a "dynamodb-jsonl" export into the item's plain JSON,
// one line per item, in file order, streaming through an 8 KiB read buffer.
// The conversion is the costly part, so rows are converted in rounds of a
// few thousand on up to eight threads; memory stays bounded by one round.
Outcome<void> convert_typed_rows(const fs::path& source, ConvertedRows& out, const OperationControl& control) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure(io_text(errno, source)));
  ReadFile file(fd);

  // hardware_concurrency() may return 0 when the count is unknown; the clamp makes that one
  // worker.
  const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  // Eight workers make rounds of 16384 rows and one worker rounds of 2048, so a full round gives
  // each thread 2048 rows.
  const std::size_t round_rows = workers * 2048;
  PendingRows pending_rows;
  const auto add_line = [&](std::string_view line) -> Outcome<void> {
    pending_rows.lines.emplace_back(pending_rows.text.size(), line.size());
    // The line is copied because its view points into the read chunk or `partial`, both of which
    // are reused before the round is converted.
    pending_rows.text.append(line);
    if (pending_rows.lines.size() < round_rows) return {};
    auto done = convert_pending(pending_rows, workers, out, control);
    pending_rows.clear();
    return done;
  };

  char chunk[8192];
  // Holds the start of a line whose newline has not been read yet. With chunks "a\nbc" and "d\n",
  // "a" is added directly, "bc" waits here, and the second chunk completes it to "bcd".
  std::string partial;
  for (;;) {
    const ssize_t n = ::read(file.fd(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure(io_text(errno, source)));
    }
    if (n == 0) break;
    std::string_view data(chunk, static_cast<std::size_t>(n));
    for (;;) {
      const std::size_t end = data.find('\n');
      if (end == std::string_view::npos) {
        partial.append(data);
        break;
      }
      Outcome<void> done;
      if (partial.empty()) {
        done = add_line(data.substr(0, end));
      } else {
        partial.append(data.substr(0, end));
        done = add_line(partial);
        partial.clear();
      }
      if (!done) return done;
      data.remove_prefix(end + 1);
    }
  }
  // A last line without a newline is a row too.
  if (!partial.empty()) {
    if (auto done = add_line(partial); !done) return done;
  }
  // Converts the last round, which is usually not full. finish() must follow, because the file is
  // read by its path next and rows may still sit in the buffer.
  if (auto done = convert_pending(pending_rows, workers, out, control); !done) return done;
  return out.finish();
}

// Moves the built folder onto `final_dir`, never over anything that is there.
Outcome<void> publish(const fs::path& built, const fs::path& final_dir) {
  if (::syscall(SYS_renameat2, AT_FDCWD, built.c_str(), AT_FDCWD, final_dir.c_str(), RENAME_NOREPLACE) == 0)
    return {};
  // Kept at once, since later calls may overwrite errno.
  const int error = errno;
  if (error == EEXIST || error == ENOTEMPTY) return std::unexpected(failure("Snapshot artifact already exists"));
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP)
    return std::unexpected(failure(io_text(error, final_dir)));
  // A file system without no-replace renames: claim the name with an empty
  // folder of our own (refused when anything holds it), then rename onto
  // that folder, which rename(2) replaces only while it is still empty.
  if (::mkdir(final_dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return std::unexpected(failure("Snapshot artifact already exists"));
    return std::unexpected(failure(io_text(errno, final_dir)));
  }
  if (::rename(built.c_str(), final_dir.c_str()) != 0) {
    // Saved before the rmdir, which may change errno. The rmdir takes back the claimed name, but
    // fails harmlessly if something has been put into the folder meanwhile, leaving that content
    // in place.
    const int renamed = errno;
    ::rmdir(final_dir.c_str());
    if (renamed == EEXIST || renamed == ENOTEMPTY) return std::unexpected(failure("Snapshot artifact already exists"));
    return std::unexpected(failure(io_text(renamed, final_dir)));
  }
  return {};
}

// Compares the paths as text, without looking at the disk. For outer "/d/s", "/d/s/x" is inside,
// while "/d/s" itself (relative path "."), "/d/s/../t" (relative path "../t") and a relative inner
// path (no result) are not.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  const fs::path relative = inner.lexically_normal().lexically_relative(outer.lexically_normal());
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// The record holds signed 64-bit sizes. One above 9223372036854775807 is left out instead of
// turning negative.
std::optional<std::int64_t> signed_size(std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

// Null when the result is no map, lacks the key or holds something other than a string there. The
// pointer leads into `result`, so it is valid only while that value lives unchanged.
const std::string* text_member(const Value& result, std::string_view key) {
  const value::Map* map = result.if_map();
  if (map == nullptr) map = result.if_native_map();
  if (map == nullptr) return nullptr;
  auto found = map->find(key);
  return found == map->end() ? nullptr : found->second.if_string();
}

// The export result with "snapshotId" (replacing one it had); a result that
// is no map stays as it is.
Value with_snapshot_id(Value result, const std::string& snapshot_id) {
  value::Map* map = result.if_map();
  if (map == nullptr) map = result.if_native_map();
  if (map != nullptr) map->insert_or_assign("snapshotId", Value::string(snapshot_id));
  return result;
}

// Runs the whole build on the calling thread. Every early return relies on the destructors of the
// locals below to undo what has been done so far, so a new resource needs its place in their
// order.
Outcome<void> build_publish_record(const SnapshotRequest& request, const ArtifactBuilder& builder) {
  const OperationControl& control = request.control;
  const fs::path& data_dir = request.app_data_dir;
  // Released in the reverse order of these declarations: the published
  // folder, the store, the monitor, DuckDB, the converted rows, the staging
  // folder.
  StagingDir staging;
  ConvertedRows converted;
  std::optional<duck::Database> database;
  std::optional<duck::Connection> connection;
  std::optional<InterruptOnCancellation> monitor;
  std::optional<platform::sqlite::Connection> store;
  PublishedArtifact published(std::nullopt);

  if (auto go_on = checkpoint(control); !go_on) return go_on;
  {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return std::unexpected(failure(ec.message() + " at path \"" + data_dir.string() + "\""));
  }
  if (auto made = staging.create(data_dir); !made) return made;

  // The builder reads the export itself unless it holds typed rows, in which case the converted
  // file takes its place. This must be settled before DuckDB is opened, because the access policy
  // is made from `source`.
  fs::path source = request.export_file;
  const bool is_csv = request.format == "csv";
  if (request.format == "dynamodb-jsonl") {
    if (auto made = converted.create(staging.path()); !made) return made;
    if (auto done = convert_typed_rows(request.export_file, converted, control); !done) return done;
    source = converted.path();
  }

  const fs::path built_dir = snapshots::snapshot_partition_dir(staging.path(), request.table_name, request.table_arn,
                                                               request.snapshot_id);
  // The builder may read the source's folder and write the staging folder,
  // nothing else; no extension is ever installed or loaded.
  auto opened = duck::Database::open_in_memory(snapshots::snapshot_build_policy(source, built_dir));
  if (!opened) return std::unexpected(failure("Could not open the snapshot builder"));
  database.emplace(std::move(*opened));
  auto connected = database->connect();
  if (!connected) return std::unexpected(failure("Could not open the snapshot builder"));
  connection.emplace(std::move(*connected));

  // The monitor thread keeps this plain pointer. That holds because the connection stays in its
  // optional, and the monitor, declared after it, is joined before the connection is destroyed.
  duck::Connection* interruptible = &*connection;
  auto started = InterruptOnCancellation::start(control, [interruptible] { interruptible->interrupt(); });
  if (!started) return std::unexpected(std::move(started.error()));
  monitor.emplace(std::move(*started));

  if (auto go_on = checkpoint(control); !go_on) return go_on;
  auto artifact = builder(*connection, source, is_csv, request.csv_kinds.get(), request.snapshot_id, request.table_name,
                          request.table_arn, staging.path());
  // The returned path is what gets renamed into the data folder, so one that is not below the
  // staging folder is refused. The builder's own error text is not passed on.
  if (!artifact || !lies_inside(artifact->path, staging.path()))
    return std::unexpected(failure("Could not build the snapshot artifact"));

  if (auto go_on = checkpoint(control); !go_on) return go_on;
  auto db = local_store::setup_db_at(data_dir / local_store::kStoreFileName);
  if (!db) return std::unexpected(failure(db.error().message()));
  store.emplace(std::move(*db));

  if (auto go_on = checkpoint(control); !go_on) return go_on;
  const fs::path final_dir =
      snapshots::snapshot_partition_dir(data_dir, request.table_name, request.table_arn, request.snapshot_id);
  struct stat seen {};
  // lstat also finds a dangling symbolic link. This is an early refusal only: another process
  // could take the name after it, so publish() makes the deciding check.
  if (::lstat(final_dir.c_str(), &seen) == 0) return std::unexpected(failure("Snapshot artifact already exists"));
  if (auto made = platform::base::create_private_directories(final_dir.parent_path()); !made)
    return std::unexpected(failure(made.error().message));

  if (auto go_on = checkpoint(control); !go_on) return go_on;
  if (auto moved = publish(artifact->path, final_dir); !moved) return moved;
  // From here until the record is committed, any return removes the published folder, so no
  // artifact is left without a record.
  published.arm(final_dir);

  const std::string now = platform::base::format_rfc3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
      platform::base::FractionDigits::automatic, platform::base::UtcSuffix::plus_zero);
  local_store::TableSnapshotChangeset record;
  record.snapshot_id = request.snapshot_id;
  record.source_type = std::string(protocol::snapshots::kDynamoSnapshotSourceType);
  record.table_arn = request.table_arn;
  record.table_name = request.table_name;
  record.output_format = "parquet";
  record.output_file_path = lossy_path_text(final_dir);
  record.output_size_bytes = signed_size(artifact->size);
  record.export_format = request.format;
  record.export_file_path = lossy_path_text(request.export_file);
  struct stat exported {};
  // The export's size is optional: if stat fails, the record is written without it.
  if (::stat(request.export_file.c_str(), &exported) == 0)
    record.export_size_bytes = signed_size(static_cast<std::uint64_t>(exported.st_size));
  record.schema_json = artifact->schema_json;
  record.artifact_status = "ready";
  record.artifact_error = std::nullopt;
  record.created_at = now;
  record.completed_at = now;
  record.is_available = true;
  record.is_deleted = false;
  record.last_checked_at = now;

  // The last point at which a cancel undoes the work. One that comes after the commit leaves both
  // the artifact and its record.
  if (auto go_on = checkpoint(control); !go_on) return go_on;
  local_store::TableSnapshotRepository repository(*store);
  // Immediate: the write lock is awaited with the store's busy timeout, so
  // a busy store delays the record instead of failing it.
  auto written = platform::sqlite::with_transaction(
      *store, [&] { return repository.upsert(record); }, platform::sqlite::Transaction::Behavior::immediate);
  if (!written) return std::unexpected(failure(written.error().message()));

  // The record now refers to the folder, so it must outlive this function.
  published.disarm();
  if (request.export_result.if_map() != nullptr || request.export_result.if_native_map() != nullptr)
    control.diagnostic_result(with_snapshot_id(request.export_result, request.snapshot_id));
  return {};
}

}  // namespace snapshot_detail

Failure failure(std::string message) { return dynamo::error(dynamo::codes::io, std::move(message)); }

Failure terminated(const Termination& termination) { return dynamo::terminated(termination); }

Outcome<void> checkpoint(const OperationControl& control) {
  if (auto go_on = control.checkpoint(); !go_on) return std::unexpected(terminated(go_on.error()));
  return {};
}

// Chooses the cause by time: with a cancel at 5.00 s and DuckDB failing at 5.01 s because of it,
// the termination is reported; a failure at 4.99 s keeps its own message. Equal times count as
// terminated.
Failure after_termination(Failure failed, const OperationControl& control) {
  const std::optional<Termination> ended = control.termination();
  if (ended && ended->at <= failed.failed_at) return terminated(*ended);
  return failed;
}

Outcome<Value> normalized_item(const platform::json::Value& row) {
  auto typed = value::to_attribute_value(value::from_json(row));
  if (!typed) return std::unexpected(failure("Snapshot source row is not a valid typed item"));
  // A row can convert well and still be a scalar or a list; only a map, in either of its two
  // forms, is an item.
  if (typed->if_map() == nullptr && typed->if_native_map() == nullptr)
    return std::unexpected(failure("Snapshot source row must be an item"));
  return std::move(*typed);
}

std::expected<snapshots::SnapshotArtifact, std::string> build_artifact(
    duck::Connection& connection, const fs::path& source, bool is_csv, const snapshots::ExportKinds* csv_kinds,
    std::string_view snapshot_id, std::string_view table_name, std::string_view table_arn, const fs::path& base_dir) {
  // The noted kinds apply to CSV alone. A CSV export without them goes through the general
  // builder, which is told the format by `is_csv`.
  if (is_csv && csv_kinds != nullptr) {
    return snapshots::build_snapshot_artifact_from_csv_export_with_connection(
        connection, source, *csv_kinds, snapshot_id, table_name, table_arn, base_dir);
  }
  return snapshots::build_snapshot_artifact_from_export_with_connection(connection, source, is_csv, snapshot_id,
                                                                        table_name, table_arn, base_dir);
}

// Maps the failure once here, so that a query broken off by the monitor is reported as the cancel
// that caused it.
Outcome<void> register_with_builder(const SnapshotRequest& request, const ArtifactBuilder& builder) {
  auto done = snapshot_detail::build_publish_record(request, builder);
  if (!done) return std::unexpected(after_termination(std::move(done.error()), request.control));
  return {};
}

Outcome<InterruptOnCancellation> InterruptOnCancellation::start(OperationControl control,
                                                                std::function<void()> interrupt) {
  auto stop = std::make_shared<Stop>();
  std::thread thread;
  try {
    thread = std::thread([stop, control = std::move(control), interrupt = std::move(interrupt)] {
      // Linux keeps 15 bytes of a thread's name.
      ::pthread_setname_np(::pthread_self(), std::string("wexl-snapshot-interrupt").substr(0, 15).c_str());
      std::unique_lock lock(stop->mutex);
      for (;;) {
        // Wakes every 10 ms to look at the control, or at once when stopped. The interrupt is
        // repeated on each round after a termination, so one that falls between two queries is
        // followed by another. It runs with the mutex held and so must not destroy this monitor,
        // whose destructor takes the same mutex.
        if (stop->changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return stop->stopped; })) break;
        if (control.termination()) interrupt();
      }
    });
  } catch (const std::system_error&) {
    // Without the monitor a running query could not be broken off, so the snapshot fails instead
    // of going on.
    return std::unexpected(failure("Could not start snapshot cancellation monitoring"));
  }
  return InterruptOnCancellation(std::move(stop), std::move(thread));
}

InterruptOnCancellation::~InterruptOnCancellation() {
  if (!stop_) return;
  {
    // Setting the flag under the mutex keeps the wake-up from being missed between the thread's
    // test and its wait. After the join no further interrupt can come, so what the callback points
    // to may then be destroyed.
    std::lock_guard lock(stop_->mutex);
    stop_->stopped = true;
  }
  stop_->changed.notify_all();
  if (thread_.joinable()) thread_.join();
}

PublishedArtifact::~PublishedArtifact() {
  // Holds a folder only while armed; an error in removing it is dropped, as a destructor has
  // nobody to report it to.
  if (!dir_) return;
  std::error_code ignored;
  fs::remove_all(*dir_, ignored);
}

// `operation` is a reference while the other parameters live in the coroutine's frame. It is read
// only before the single co_await, so it must last at least until then.
async::Task<Outcome<Value>> snapshot_export(Value export_result, const Operation& operation, OperationControl control,
                                            fs::path app_data_dir,
                                            std::shared_ptr<const snapshots::ExportKinds> csv_kinds) {
  control.diagnostic_result(export_result);
  // Gives a failure without a result the latest one noted on the control, or else the export's
  // own, so the caller still learns that the export itself was finished.
  const auto with_partial = [&](Failure failed) {
    if (!failed.result) {
      std::optional<Value> latest = control.last_diagnostic_result();
      failed.result = latest ? std::move(*latest) : export_result;
    }
    return failed;
  };
  if (auto go_on = checkpoint(control); !go_on) co_return std::unexpected(with_partial(std::move(go_on.error())));

  const std::string* output_path = snapshot_detail::text_member(export_result, "outputPath");
  const std::string* format = snapshot_detail::text_member(export_result, "format");
  const std::string* job_id = snapshot_detail::text_member(export_result, "jobId");
  auto table_name = dynamo::table_name(operation);
  const std::optional<std::string_view> table_arn = operation.string("tableArn");
  if (output_path == nullptr || format == nullptr || job_id == nullptr || !table_name || !table_arn)
    co_return std::unexpected(with_partial(failure("Snapshot worker could not finish")));

  // The values are matched by position, and several are strings, so a swapped pair would still
  // compile. `export_result` is copied because the pointers above lead into it and it is needed
  // again after the wait.
  SnapshotRequest request{*output_path,
                          *format,
                          *job_id,
                          std::move(*table_name),
                          std::string(*table_arn),
                          export_result,
                          std::move(app_data_dir),
                          control,
                          std::move(csv_kinds)};
  // Copied out before the request is moved into the blocking call.
  const std::string snapshot_id = request.snapshot_id;
  CancelIfDropped cancel_if_dropped(control);
  // A blocking half that ends abnormally (it threw) is reported as such.
  auto blocking = async::run_blocking([request = std::move(request)]() -> Outcome<void> {
    try {
      return register_with_builder(request, build_artifact);
    } catch (...) {
      return std::unexpected(failure("Snapshot worker could not finish"));
    }
  });
  Outcome<void> done = co_await std::move(blocking);
  // Armed during the whole wait; once the blocking half has returned there is nothing left to
  // cancel.
  cancel_if_dropped.disarm();

  if (done) co_return snapshot_detail::with_snapshot_id(std::move(export_result), snapshot_id);
  // The time check is repeated because the failure made in the catch block above has not been
  // through register_with_builder's.
  co_return std::unexpected(with_partial(after_termination(std::move(done.error()), control)));
}

dynamodb::wexl_export::SnapshotTarget target(fs::path app_data_dir) {
  return [app_data_dir = std::move(app_data_dir)] {
    // One export's: noted on the thread that finishes its file, read once
    // that is done.
    auto kinds = std::make_shared<snapshots::ExportKinds>();
    dynamodb::wexl_export::ExportSnapshot snapshot;
    snapshot.csv_items = [kinds](const platform::json::Object& item) { kinds->note_item(item); };
    // The folder is copied, not moved, since the target may be called again for another export.
    snapshot.finish = [app_data_dir, kinds](const Operation& operation, const OperationControl& control,
                                            Value export_result) {
      return snapshot_export(std::move(export_result), operation, control, app_data_dir, kinds);
    };
    return snapshot;
  };
}

}  // namespace corvabel::wexl::snapshot
