#include "corvabel_lib/service/snapshot_sql.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <corvabel/snapshots/artifact.hpp>
#include <platform/arrow/ipc/c_stream_writer.hpp>
#include <platform/base/base64.hpp>
#include <platform/base/random.hpp>
#include <platform/duckdb/database.hpp>
#include <platform/duckdb/prepared_statement.hpp>
#include <platform/json/writer.hpp>

#include "corvabel_lib/service/snapshot_files.hpp"
#include "corvabel_lib/service/snapshot_history.hpp"
#include "platform/base/log.hpp"

namespace corvabel_lib::service::snapshot_query_service {

// The watch over one running query: a thread that turns the time limit into
// a stop and, once the query is stopped, interrupts its connection every
// 10 ms until the query returns. DuckDB forgets an interrupt when its next
// statement starts, so a single one can fall between two statements.
// Without a control it does nothing.
class SnapshotQueryWatch {
 public:
  explicit SnapshotQueryWatch(SnapshotQueryControl* control) : control_(control) {
    if (control_ == nullptr) return;
    {
      std::lock_guard lock(control_->mutex_);
      control_->ended_ = false;
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;
    const auto now = std::chrono::steady_clock::now();
    // A limit too far away to be a time point is no limit.
    if (const auto limit = control_->time_limit();
        limit && *limit < std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::time_point::max() - now)) {
      deadline = now + *limit;
    }
    try {
      thread_ = std::thread([this, deadline] { run(deadline); });
    } catch (const std::system_error& error) {
      // A stop still interrupts the statement running when it comes.
      platform::base::log::warn("corvabel_lib::service::snapshot_query_service",
                                "Snapshot query watch could not start: {}", error.what());
    }
  }
  SnapshotQueryWatch(const SnapshotQueryWatch&) = delete;
  SnapshotQueryWatch& operator=(const SnapshotQueryWatch&) = delete;
  ~SnapshotQueryWatch() {
    if (control_ == nullptr) return;
    {
      std::lock_guard lock(control_->mutex_);
      control_->ended_ = true;
      control_->connection_ = nullptr;
    }
    control_->changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // `connection` is the one a stop interrupts until detach.
  void attach(platform::duckdb::Connection& connection) {
    if (control_ == nullptr) return;
    std::lock_guard lock(control_->mutex_);
    control_->connection_ = &connection;
  }
  void detach() {
    if (control_ == nullptr) return;
    std::lock_guard lock(control_->mutex_);
    control_->connection_ = nullptr;
  }

  // The stopped query's answer; nothing while it may go on.
  [[nodiscard]] std::optional<std::string> stop_message() const {
    if (control_ == nullptr) return std::nullopt;
    const auto reason = control_->stopped();
    if (!reason) return std::nullopt;
    return snapshot_query_stop_message(*reason, control_->time_limit().value_or(std::chrono::milliseconds(0)));
  }

 private:
  void run(std::optional<std::chrono::steady_clock::time_point> deadline) {
    SnapshotQueryControl& control = *control_;
    std::unique_lock lock(control.mutex_);
    while (!control.ended_) {
      if (control.reason_) {
        if (control.connection_ != nullptr) control.connection_->interrupt();
        control.changed_.wait_for(lock, std::chrono::milliseconds(10));
      } else if (deadline) {
        control.changed_.wait_until(lock, *deadline);
        if (!control.reason_ && std::chrono::steady_clock::now() >= *deadline) {
          control.reason_ = SnapshotQueryStop::timed_out;
        }
      } else {
        control.changed_.wait(lock);
      }
    }
  }

  SnapshotQueryControl* control_;
  std::thread thread_;
};

void SnapshotQueryControl::stop(SnapshotQueryStop reason) {
  {
    std::lock_guard lock(mutex_);
    if (!reason_) reason_ = reason;
    if (connection_ != nullptr) connection_->interrupt();
  }
  changed_.notify_all();
}

std::optional<SnapshotQueryStop> SnapshotQueryControl::stopped() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

namespace {

namespace fs = std::filesystem;
namespace duck = platform::duckdb;
namespace json = platform::json;
namespace log = platform::base::log;
using Clock = std::chrono::steady_clock;
using corvabel::protocol::snapshots::SnapshotArtifactFormat;
using corvabel::protocol::snapshots::SnapshotArtifactStatus;

constexpr std::string_view kSqlTarget = "corvabel_lib::service::snapshot_query_service";
constexpr std::string_view kQuerySourceType = "dynamo-snapshot";
constexpr std::string_view kRequired = "SQL query is required";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string_view format_text(SnapshotArtifactFormat format) {
  switch (format) {
    case SnapshotArtifactFormat::parquet:
      return "parquet";
    case SnapshotArtifactFormat::duckdb:
      return "duckdb";
    case SnapshotArtifactFormat::jsonl_gzip:
      return "jsonl-gzip";
    case SnapshotArtifactFormat::csv:
      return "csv";
  }
  return "parquet";
}

// Ready and on disk, with the snapshot's own files opened (see
// SnapshotFiles); those of the table's other snapshots only once a
// statement turns out to read "history".
std::expected<SnapshotFiles, std::string> open_storage(const SnapshotSummary& record, const fs::path& data_dir) {
  if (record.artifact_status != SnapshotArtifactStatus::ready) {
    return std::unexpected(std::string("Snapshot storage is not ready"));
  }
  struct stat info {};
  if (::stat(record.artifact_path.c_str(), &info) != 0) {
    return std::unexpected(std::string("Snapshot storage is missing from disk"));
  }
  if (record.artifact_format == SnapshotArtifactFormat::duckdb) {
    return std::unexpected(std::string("DuckDB snapshot artifacts are not supported yet"));
  }
  return SnapshotFiles::open(record, data_dir);
}

// Whether DuckDB asks for `name` as the view "history": DuckDB matches
// names without regard to ASCII case.
bool names_history(std::string_view name) {
  constexpr std::string_view kName = "history";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

// What a query database may read: the files opened for it, by the private
// names they were given in the query's own folder, and nothing else (the
// history's files are linked there only once a statement reads it). Spill
// files go to a folder of their own below the data folder.
duck::AccessPolicy query_policy(const SnapshotFiles& files, const fs::path& data_dir) {
  duck::AccessPolicy policy;
  policy.allowed_directories = files.folders();
  policy.temp_directory = data_dir / "snapshot_queries" / ".spill" / platform::base::uuid_v4();
  return policy;
}

// What one query may take of a desktop that keeps running everything else:
// a quarter of the memory, half of the cores, and for spill files a quarter
// of the free disk below the data folder, at most 32 GiB. DuckDB's own
// defaults (80 % of the memory, 90 % of the free disk, every core) would
// starve the rest of the session.
duck::ResourceLimits query_limits(const fs::path& data_dir) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::uint64_t kMostSpill = 32 * 1024 * kMiB;
  duck::ResourceLimits limits;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0) {
    const std::uint64_t memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    limits.memory_limit = fmt::format("{}MiB", std::max<std::uint64_t>(memory / 4 / kMiB, 256));
  }
  limits.threads = std::max(1U, std::thread::hardware_concurrency() / 2);
  // The data folder may not exist yet: its nearest existing parent holds the spill.
  std::error_code ec;
  fs::path at = fs::absolute(data_dir, ec);
  while (!at.empty() && !fs::exists(at, ec) && at.has_parent_path() && at.parent_path() != at) at = at.parent_path();
  struct statvfs disk {};
  if (!at.empty() && ::statvfs(at.c_str(), &disk) == 0) {
    const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * static_cast<std::uint64_t>(disk.f_frsize);
    limits.max_temp_directory_size = fmt::format("{}MiB", std::min(free / 4, kMostSpill) / kMiB);
  }
  return limits;
}

// A result file being written, removed unless it was finished: a failed or
// stopped attempt leaves nothing in the result folder.
class UnfinishedFile {
 public:
  explicit UnfinishedFile(fs::path path) : path_(std::move(path)) {}
  UnfinishedFile(const UnfinishedFile&) = delete;
  UnfinishedFile& operator=(const UnfinishedFile&) = delete;
  ~UnfinishedFile() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
  }
  void finished() { path_.clear(); }

 private:
  fs::path path_;
};

std::string limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  const auto counted = [](long long n, std::string_view unit) {
    return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s");
  };
  if (ms > 0 && ms % 3'600'000 == 0) return counted(ms / 3'600'000, "hour");
  if (ms > 0 && ms % 60'000 == 0) return counted(ms / 60'000, "minute");
  if (ms % 1000 == 0) return counted(ms / 1000, "second");
  return fmt::format("{} ms", ms);
}

void trace_result(const SnapshotSummary& record, const SnapshotQueryResult& result, std::uint64_t limit) {
  if (!snapshot_query_trace_enabled()) return;
  log::info(kSqlTarget, "{}",
            fmt::format("snapshot_query_result snapshot_id={} row_count={} truncated={} elapsed_ms={} limit={}",
                        record.snapshot_id, result.row_count, result.truncated, result.elapsed_ms, limit));
}

// A result file written through an 8 KiB buffer; writes larger than the
// buffer go straight to the file.
class SnapshotResultFile final : public platform::arrow::OutputStream {
 public:
  explicit SnapshotResultFile(int fd) : fd_(fd) { buffer_.reserve(kCapacity); }
  SnapshotResultFile(const SnapshotResultFile&) = delete;
  SnapshotResultFile& operator=(const SnapshotResultFile&) = delete;
  ~SnapshotResultFile() override { ::close(fd_); }

  std::expected<void, platform::arrow::Error> write(std::span<const std::uint8_t> bytes) override {
    if (buffer_.size() + bytes.size() > kCapacity) {
      if (auto r = flush(); !r) return r;
    }
    if (bytes.size() >= kCapacity) return write_all(bytes.data(), bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::expected<void, platform::arrow::Error> flush() {
    auto r = write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
    return r;
  }

 private:
  static constexpr std::size_t kCapacity = 8 * 1024;
  std::expected<void, platform::arrow::Error> write_all(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const auto n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(platform::arrow::Error{std::error_code(errno, std::generic_category()).message()});
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }
  int fd_;
  std::vector<std::uint8_t> buffer_;
};

// Makes each missing folder from the data folder down to `base`, readable
// by the user alone: result files hold table data.
std::expected<void, std::string> make_private_dirs(const fs::path& data_dir, const fs::path& base) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(ec.message());
  fs::path at = data_dir;
  for (const auto& part : base.lexically_relative(data_dir)) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
  }
  return {};
}

// A query's connection, interrupted by a stop while this lives; declared
// after the connection, so it lets go of it first.
class WatchedConnection {
 public:
  WatchedConnection(SnapshotQueryWatch& watch, duck::Connection& connection) : watch_(watch) {
    watch_.attach(connection);
  }
  WatchedConnection(const WatchedConnection&) = delete;
  WatchedConnection& operator=(const WatchedConnection&) = delete;
  ~WatchedConnection() { watch_.detach(); }

 private:
  SnapshotQueryWatch& watch_;
};

// A query's result must show what DuckDB shows. A column that DuckDB's
// Arrow form does not carry exactly (see columns_inexact_in_arrow) is read
// as DuckDB's own text of it: the grid and both saves then show that text,
// never an offset dropped, a wrapped interval or internal bytes.
std::expected<duck::PreparedStatement, std::string> prepare_query(duck::Connection& connection,
                                                                  const std::string& sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected("Failed to prepare query: " + statement.error().message);
  if (const auto n = statement->parameter_count(); n > 0) {
    return std::unexpected(fmt::format("Failed to run query: expected 0 parameters, but the statement has {}", n));
  }
  const std::vector<bool> inexact = statement->columns_inexact_in_arrow();
  if (std::ranges::find(inexact, true) == inexact.end()) return std::move(*statement);
  // Positional names for the columns: a result may hold one name twice.
  const std::vector<std::string> names = statement->column_names();
  std::string projection;
  std::string positions;
  for (std::size_t i = 0; i < inexact.size(); ++i) {
    const std::string position = fmt::format("c{}", i);
    if (i > 0) {
      projection += ", ";
      positions += ", ";
    }
    positions += position;
    projection += inexact[i] ? fmt::format("CAST({} AS VARCHAR)", position) : position;
    projection += " AS " + duck::quoted_identifier(i < names.size() ? names[i] : position);
  }
  auto texts =
      connection.prepare(fmt::format("SELECT {} FROM ({}) AS snapshot_text({})", projection, sql, positions));
  if (!texts) return std::unexpected("Failed to prepare query: " + texts.error().message);
  return std::move(*texts);
}

// What a statement asked of "history" while it was prepared.
struct HistoryAsked {
  bool asked = false;                           // DuckDB's binder asked for a table of that name
  bool made = false;                            // its rows are read from kHistoryRows
  bool unmade = false;                          // they could not be made: DuckDB's own failure stands
  std::vector<std::vector<std::string>> files;  // what kHistoryRows is called with
};

// The statement prepared on a connection whose database tells `history`
// (see open_query_database) when DuckDB's binder asks for a table named
// "history": only then are the table's other snapshots found and their rows
// made readable, and the statement prepared again. A column, a text or a
// common table expression of that name asks for nothing. A link found among
// those snapshots refuses the query; a history that cannot be made
// otherwise leaves DuckDB's own failure of the statement, with a warning.
std::expected<duck::PreparedStatement, std::string> prepare_statement(duck::Connection& connection,
                                                                      const SnapshotSummary& record,
                                                                      SnapshotFiles& files, const std::string& sql,
                                                                      HistoryAsked& history) {
  history.asked = false;
  history.unmade = history.unmade || record.artifact_format != SnapshotArtifactFormat::parquet || !files.has_history();
  auto statement = prepare_query(connection, sql);
  if (statement || !history.asked || history.made || history.unmade) return statement;
  if (auto made = create_history_rows(connection, files); !made) {
    if (made.error().refuses) return std::unexpected(std::move(made.error().message));
    log::warn(kSqlTarget, "{}", fmt::format("Failed to create history view: {}", made.error().message));
    history.unmade = true;
  } else {
    history.made = true;
    history.files = std::move(*made);
  }
  return prepare_query(connection, sql);
}

// A query's database, which may read only the files opened for it, and
// tells `history` (which must outlive it) when a statement asks for
// "history", and reads its rows once they are made.
std::expected<duck::Database, std::string> open_query_database(const SnapshotFiles& files, const fs::path& data_dir,
                                                               HistoryAsked& history) {
  auto db = duck::Database::open_in_memory(query_policy(files, data_dir), query_limits(data_dir));
  if (!db) return std::unexpected(std::move(db.error().message));
  db->on_missing_table(
      [&history](std::string_view name) -> std::expected<std::optional<duck::Database::TableInstead>, std::string> {
        if (!names_history(name)) return std::nullopt;
        history.asked = true;
        if (history.made) return duck::Database::TableInstead{std::string(kHistoryRows), history.files};
        if (history.unmade) return std::nullopt;
        // Not yet made: the statement stops here and is prepared again once it is.
        return std::unexpected(std::string("the history is made when a statement reads it"));
      });
  return std::move(*db);
}

// Rows into an Arrow IPC stream file that the front end reads by path.
std::expected<SnapshotQueryResult, std::string> execute_query_arrow(const SnapshotSummary& record, SnapshotFiles& files,
                                                                    const std::string& sql, std::uint64_t limit,
                                                                    const fs::path& data_dir,
                                                                    SnapshotQueryWatch& watch) {
  const auto start = Clock::now();
  const bool trace = snapshot_query_trace_enabled();
  HistoryAsked history;
  auto db = open_query_database(files, data_dir, history);
  if (!db) return std::unexpected(std::move(db.error()));
  auto connection = db->connect();
  if (!connection) return std::unexpected(connection.error().message);
  WatchedConnection watched(watch, *connection);
  if (auto stop = watch.stop_message()) return std::unexpected(*stop);
  if (auto views = prepare_snapshot_views(*connection, record, files); !views) return std::unexpected(views.error());
  const auto prepared_at = Clock::now();
  auto statement = prepare_statement(*connection, record, files, sql, history);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto reader = statement->stream_arrow();
  if (!reader) return std::unexpected("Failed to run query: " + reader.error().message);
  const auto queried_at = Clock::now();
  SnapshotQueryResult result;
  const ArrowSchema& schema = reader->schema();
  for (std::int64_t i = 0; i < schema.n_children; ++i) {
    result.columns.emplace_back(schema.children[i]->name ? schema.children[i]->name : "");
  }
  std::vector<duck::ArrowBatch> kept;
  std::uint64_t kept_rows = 0, pulled = 0;
  for (;;) {
    auto batch = reader->next();
    if (!batch) return std::unexpected(batch.error().message);
    if (!*batch) break;
    const auto length = static_cast<std::uint64_t>(std::max<std::int64_t>(0, (*batch)->length()));
    pulled = pulled > std::numeric_limits<std::uint64_t>::max() - length ? std::numeric_limits<std::uint64_t>::max()
                                                                         : pulled + length;
    if (kept_rows < limit && length > 0) {
      kept_rows += std::min(length, limit - kept_rows);
      kept.push_back(std::move(**batch));
    }
  }
  const auto read_at = Clock::now();
  if (auto stop = watch.stop_message()) return std::unexpected(*stop);

  const auto base = snapshot_query_base_dir(data_dir, record.snapshot_id);
  if (auto dirs = make_private_dirs(data_dir, base); !dirs) {
    return std::unexpected("Failed to create snapshot query directory: " + dirs.error());
  }
  const auto path = base / fmt::format("query-{}.arrow", platform::base::uuid_v4());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected("Failed to create Arrow IPC file: " +
                           std::error_code(errno, std::generic_category()).message());
  }
  UnfinishedFile unfinished(path);
  SnapshotResultFile file(fd);
  auto writer = platform::arrow::ipc::CStreamWriter::open(file, schema);
  if (!writer) return std::unexpected("Failed to initialize Arrow IPC writer: " + writer.error().message);
  std::uint64_t remaining = kept_rows;
  for (const auto& batch : kept) {
    // A long write of a large result still ends at a stop.
    if (auto stop = watch.stop_message()) return std::unexpected(*stop);
    const auto rows = std::min<std::uint64_t>(remaining, static_cast<std::uint64_t>(batch.length()));
    if (auto r = writer->write(batch.array(), static_cast<std::int64_t>(rows)); !r) {
      return std::unexpected("Failed to write Arrow batch: " + r.error().message);
    }
    remaining -= rows;
  }
  if (auto r = writer->finish(); !r)
    return std::unexpected("Failed to finalize Arrow IPC stream: " + r.error().message);
  if (auto r = file.flush(); !r) return std::unexpected("Failed to finalize Arrow IPC stream: " + r.error().message);
  unfinished.finished();
  const auto written_at = Clock::now();

  result.arrow_ipc_path = path.string();
  result.row_count = kept_rows;
  result.truncated = pulled > limit;
  result.elapsed_ms = ms_since(start);
  if (trace) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    const auto ms = [](Clock::time_point a, Clock::time_point b) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
    };
    log::info(kSqlTarget, "{}",
              fmt::format("snapshot_query_arrow snapshot_id={} format={} prep_ms={} query_ms={} read_ms={} "
                          "write_ms={} total_ms={} rows={} cols={} ipc_bytes={}",
                          record.snapshot_id, format_text(record.artifact_format), ms(start, prepared_at),
                          ms(prepared_at, queried_at), ms(queried_at, read_at), ms(read_at, written_at),
                          ms_since(start), kept_rows, result.columns.size(), ec ? 0 : size));
  }
  trace_result(record, result, limit);
  return result;
}

// Rows inline as JSON values.
std::expected<SnapshotQueryResult, std::string> execute_query(const SnapshotSummary& record, SnapshotFiles& files,
                                                              const std::string& sql, std::uint64_t limit,
                                                              const fs::path& data_dir, SnapshotQueryWatch& watch) {
  const auto start = Clock::now();
  const bool trace = snapshot_query_trace_enabled();
  HistoryAsked history;
  auto db = open_query_database(files, data_dir, history);
  if (!db) return std::unexpected(std::move(db.error()));
  auto connection = db->connect();
  if (!connection) return std::unexpected(connection.error().message);
  WatchedConnection watched(watch, *connection);
  if (auto stop = watch.stop_message()) return std::unexpected(*stop);
  if (auto views = prepare_snapshot_views(*connection, record, files); !views) return std::unexpected(views.error());
  const auto prepared_at = Clock::now();
  auto statement = prepare_statement(*connection, record, files, sql, history);
  if (!statement) return std::unexpected(std::move(statement.error()));
  SnapshotQueryResult result;
  result.columns = statement->column_names();
  auto reader = statement->stream();
  if (!reader) return std::unexpected("Failed to run query: " + reader.error().message);
  const auto queried_at = Clock::now();
  std::vector<std::vector<json::Value>> rows;
  std::uint64_t read = 0;
  for (;;) {
    auto chunk = reader->next();
    if (!chunk) return std::unexpected(chunk.error().message);
    if (!*chunk) break;
    const auto& c = **chunk;
    for (std::size_t r = 0; r < c.size(); ++r) {
      ++read;
      if (rows.size() >= limit) continue;
      std::vector<json::Value> row;
      row.reserve(c.column_count());
      for (std::size_t col = 0; col < c.column_count(); ++col) row.push_back(value_to_json(c.cell(col, r)));
      rows.push_back(std::move(row));
    }
  }
  if (trace) {
    const auto serialize_start = Clock::now();
    std::string text;
    json::Writer w(text);
    w.begin_array();
    for (const auto& row : rows) {
      w.begin_array();
      for (const auto& v : row) w.value(v);
      w.end_array();
    }
    w.end_array();
    log::info(kSqlTarget, "{}",
              fmt::format("snapshot_query_trace snapshot_id={} format={} prep_ms={} query_ms={} row_ms={} "
                          "total_ms={} rows={} cols={} rows_bytes=Some({}) serialize_ms=Some({})",
                          record.snapshot_id, format_text(record.artifact_format),
                          std::chrono::duration_cast<std::chrono::milliseconds>(prepared_at - start).count(),
                          std::chrono::duration_cast<std::chrono::milliseconds>(queried_at - prepared_at).count(),
                          ms_since(queried_at), ms_since(start), read, result.columns.size(), text.size(),
                          ms_since(serialize_start)));
  }
  result.truncated = read > limit;
  result.row_count = rows.size();
  result.rows = std::move(rows);
  result.elapsed_ms = ms_since(start);
  trace_result(record, result, limit);
  return result;
}

json::Value number_from_f64(double d) {
  if (std::isnan(d)) return json::Value("NaN");
  if (std::isinf(d)) return json::Value(d > 0 ? "inf" : "-inf");
  return json::Value(d);
}

std::string_view unit_text(duck::Cell::Unit unit) {
  switch (unit) {
    case duck::Cell::Unit::second:
      return "Second";
    case duck::Cell::Unit::millisecond:
      return "Millisecond";
    case duck::Cell::Unit::microsecond:
      return "Microsecond";
    case duck::Cell::Unit::nanosecond:
      return "Nanosecond";
  }
  return "Microsecond";
}

}  // namespace

std::string snapshot_query_stop_message(SnapshotQueryStop reason, std::chrono::milliseconds time_limit) {
  switch (reason) {
    case SnapshotQueryStop::cancelled:
      return "Snapshot query was cancelled";
    case SnapshotQueryStop::timed_out:
      return fmt::format("Snapshot query stopped after its time limit of {}", limit_text(time_limit));
    case SnapshotQueryStop::closing:
      return "Snapshot query was stopped: the application is closing";
  }
  return "Snapshot query was cancelled";
}

void to_json(json::Writer& w, const SnapshotColumnInfo& column) {
  w.begin_object();
  w.member("name", column.name);
  w.member("dataType", column.data_type);
  if (column.attribute) w.member("attribute", *column.attribute);
  if (column.history_data_type) w.member("historyDataType", *column.history_data_type);
  w.end_object();
}

void to_json(json::Writer& w, const SnapshotQueryResult& result) {
  w.begin_object();
  w.member("columns", result.columns);
  if (result.rows) {
    w.key("rows");
    w.begin_array();
    for (const auto& row : *result.rows) {
      w.begin_array();
      for (const auto& v : row) w.value(v);
      w.end_array();
    }
    w.end_array();
  }
  if (result.arrow_ipc_base64) w.member("arrowIpcBase64", *result.arrow_ipc_base64);
  if (result.arrow_ipc_path) w.member("arrowIpcPath", *result.arrow_ipc_path);
  w.key("rowCount").unsigned_integer(result.row_count);
  w.member("truncated", result.truncated);
  w.key("elapsedMs").unsigned_integer(result.elapsed_ms);
  w.end_object();
}

std::expected<std::string, std::string> check_snapshot_statement(std::string_view sql) {
  std::string_view text = trim(sql);
  if (text.empty()) return std::unexpected(std::string(kRequired));
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  text = trim(text);
  enum class State { normal, single, dbl, line, block } state = State::normal;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (state) {
      case State::normal:
        if (c == ';') return std::unexpected(std::string("Only a single SQL statement is supported"));
        if (c == '\'')
          state = State::single;
        else if (c == '"')
          state = State::dbl;
        else if (c == '-' && next == '-')
          state = State::line, ++i;
        else if (c == '/' && next == '*')
          state = State::block, ++i;
        break;
      case State::single:
        if (c == '\'') {
          if (next == '\'')
            ++i;
          else
            state = State::normal;
        }
        break;
      case State::dbl:
        if (c == '"') {
          if (next == '"')
            ++i;
          else
            state = State::normal;
        }
        break;
      case State::line:
        if (c == '\n') state = State::normal;
        break;
      case State::block:
        if (c == '*' && next == '/') state = State::normal, ++i;
        break;
    }
  }
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (text.substr(i, 2) == "--") {
      const auto end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else if (text.substr(i, 2) == "/*") {
      const auto end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      break;
    }
  }
  const std::string_view rest = trim(text.substr(i));
  if (rest.empty()) return std::unexpected(std::string(kRequired));
  std::string head(rest.substr(0, 6));
  for (auto& ch : head) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (!head.starts_with("select") && !head.starts_with("with")) {
    return std::unexpected(std::string("Only SELECT queries are supported for snapshots"));
  }
  return std::string(text);
}

std::uint64_t effective_limit(std::optional<std::uint64_t> max_rows) noexcept {
  if (!max_rows) return 1000;
  return *max_rows == 0 ? 1 : *max_rows;
}

std::string limited_sql(std::string_view statement, std::uint64_t limit) {
  // DuckDB refuses a LIMIT beyond a signed 64-bit integer.
  constexpr auto kLargestLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (limit >= kLargestLimit) return fmt::format("SELECT * FROM ({}) AS snapshot_query", statement);
  return fmt::format("SELECT * FROM ({}) AS snapshot_query LIMIT {}", statement, limit + 1);
}

namespace {

// DuckDB counts a line feed, a carriage return alone and the two together
// as one line break each.
std::size_t line_breaks(std::string_view text) {
  std::size_t breaks = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++breaks;
  }
  return breaks;
}

// Where line `number` (from 1) of `text` starts; npos past its last line.
std::size_t line_start(std::string_view text, std::size_t number) {
  std::size_t start = 0;
  for (std::size_t line = 1; line < number; ++line) {
    const auto at = text.find_first_of("\r\n", start);
    if (at == std::string_view::npos) return std::string_view::npos;
    start = at + (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1);
  }
  return start;
}

// A quoted line of DuckDB's error: "LINE n: " and the line's text, cut
// short by DuckDB with "..." at either end when the line is long.
struct QuotedLine {
  std::size_t number = 0;
  std::string_view head;  // "LINE n: "
  std::string_view body;
};

std::optional<QuotedLine> quoted_line(std::string_view line) {
  constexpr std::string_view kLine = "LINE ";
  if (!line.starts_with(kLine)) return std::nullopt;
  std::size_t at = kLine.size();
  std::size_t number = 0;
  while (at < line.size() && at < kLine.size() + 9 && line[at] >= '0' && line[at] <= '9') {
    number = number * 10 + static_cast<std::size_t>(line[at] - '0');
    ++at;
  }
  if (at == kLine.size() || !line.substr(at).starts_with(": ")) return std::nullopt;
  return QuotedLine{number, line.substr(0, at + 2), line.substr(at + 2)};
}

// The column of the caret of a caret line (blanks, then "^").
std::optional<std::size_t> caret_column(std::string_view line) {
  const auto caret = line.find_first_not_of(' ');
  if (caret == std::string_view::npos || line.substr(caret) != "^") return std::nullopt;
  return caret;
}

// The quoted line and its caret moved into the statement, which lies at
// [begin, end) of `limited`: the quote keeps only the statement's text,
// with "..." where DuckDB cut the statement's own text (not the wrapper's),
// and the caret stays under its character. DuckDB's cut counts columns:
// the wrapper's text is plain ASCII, one column a character, so dropping it
// moves the caret by as many columns. Empty when the error lies in the
// wrapper's text before the statement or the quote holds none of it; none
// when the lines are not DuckDB's quote of `limited`.
std::optional<std::string> moved_quote(const QuotedLine& quote, std::size_t caret, std::string_view limited,
                                       std::size_t begin, std::size_t end, std::size_t lines_before) {
  constexpr std::string_view kCut = "...";
  const std::size_t start = line_start(limited, quote.number);
  if (quote.number == 0 || start == std::string_view::npos) return std::nullopt;
  const auto stop = limited.find_first_of("\r\n", start);
  const std::string_view line = limited.substr(start, stop == std::string_view::npos ? stop : stop - start);
  // Which ends of the quote are DuckDB's cuts, and where its text lies in
  // the line: without a cut in front it starts the line, without one behind
  // it ends it. A text of the user's own that starts or ends with "..." is
  // tried as such last.
  std::optional<std::size_t> offset;
  bool cut_front = false;
  bool cut_back = false;
  std::string_view text;
  const auto place = [&](bool front, bool back) {
    const std::size_t marks = (front ? kCut.size() : 0) + (back ? kCut.size() : 0);
    if ((front && !quote.body.starts_with(kCut)) || (back && !quote.body.ends_with(kCut)) ||
        quote.body.size() < marks) {
      return false;
    }
    text = quote.body.substr(front ? kCut.size() : 0, quote.body.size() - marks);
    if (!front && !back) {
      if (line == text) offset = 0;
    } else if (line.size() <= text.size()) {
      return false;
    } else if (!front) {
      if (line.starts_with(text)) offset = 0;
    } else if (!back) {
      if (line.ends_with(text)) offset = line.size() - text.size();
    } else if (const auto found = line.find(text, 1); found != std::string_view::npos) {
      offset = found;
    }
    cut_front = front;
    cut_back = back;
    return offset.has_value();
  };
  if (!place(true, true) && !place(true, false) && !place(false, true) && !place(false, false)) return std::nullopt;
  const std::size_t lead = quote.head.size() + (cut_front ? kCut.size() : 0);
  if (caret < lead) return std::nullopt;
  const std::size_t from = start + *offset;
  const std::size_t to = from + text.size();
  const std::size_t shown_from = std::max(from, begin);
  const std::size_t shown_to = std::min(to, end);
  const std::size_t columns_before = caret - lead;  // from the quote's first character to the error
  const std::size_t dropped = shown_from - from;    // wrapper text in front
  if (shown_from >= shown_to || columns_before < dropped) return std::string();
  const bool front = cut_front && from > begin;
  const bool back = cut_back && to < end;
  const std::string head = fmt::format("LINE {}: ", quote.number + lines_before);
  const std::size_t column = head.size() + (front ? kCut.size() : 0) + columns_before - dropped;
  return fmt::format("{}{}{}{}\n{}^", head, front ? kCut : "", limited.substr(shown_from, shown_to - shown_from),
                     back ? kCut : "", std::string(column, ' '));
}

}  // namespace

std::string error_in_statement(std::string_view message, std::string_view limited, std::string_view statement,
                               std::string_view written) {
  const auto at = statement.empty() ? std::string_view::npos : limited.find(statement);
  if (at == std::string_view::npos) return std::string(message);
  // The user's lines are counted in the text as written: the blank lines the
  // statement was trimmed of come first.
  const auto in_written = written.find(statement);
  const std::size_t lines_before =
      in_written == std::string_view::npos ? 0 : line_breaks(written.substr(0, in_written));
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0;;) {
    const auto found = message.find('\n', pos);
    lines.push_back(message.substr(pos, found == std::string_view::npos ? found : found - pos));
    if (found == std::string_view::npos) break;
    pos = found + 1;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto quote = quoted_line(lines[i]);
    const auto caret = i + 1 < lines.size() ? caret_column(lines[i + 1]) : std::nullopt;
    auto moved =
        quote && caret ? moved_quote(*quote, *caret, limited, at, at + statement.size(), lines_before) : std::nullopt;
    if (!moved) {
      out.emplace_back(lines[i]);
      continue;
    }
    // An error in the wrapper's own text: the message says it, and a quote
    // of text the user never wrote would only mislead.
    if (!moved->empty()) out.push_back(std::move(*moved));
    ++i;
  }
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += out[i];
  }
  return joined;
}

namespace {

// The paths as the elements of an SQL list.
std::string snapshot_path_list(const std::vector<fs::path>& paths) {
  std::string list;
  for (const auto& path : paths) {
    if (!list.empty()) list += ", ";
    list += corvabel::snapshots::sql_string_literal(path.string());
  }
  return list;
}

}  // namespace

std::expected<void, std::string> create_snapshot_view(duck::Connection& connection, const SnapshotSummary& record,
                                                      const SnapshotFiles& files) {
  if (auto dropped = connection.execute("DROP VIEW IF EXISTS snapshot"); !dropped) {
    return std::unexpected("Failed to reset snapshot view: " + dropped.error().message);
  }
  std::string source;
  switch (record.artifact_format) {
    case SnapshotArtifactFormat::parquet:
      if (files.snapshot().empty()) {
        return std::unexpected("Failed to load snapshot: no Parquet file in " + record.artifact_path);
      }
      source = fmt::format("read_parquet([{}])", snapshot_path_list(files.snapshot()));
      break;
    case SnapshotArtifactFormat::jsonl_gzip:
      source = fmt::format("read_json_auto({})", snapshot_path_list(files.snapshot()));
      break;
    case SnapshotArtifactFormat::csv:
      source = fmt::format("read_csv_auto({})", snapshot_path_list(files.snapshot()));
      break;
    case SnapshotArtifactFormat::duckdb:
      return std::unexpected(std::string("DuckDB snapshot artifacts are not supported yet"));
  }
  if (auto created = connection.execute("CREATE TEMP VIEW snapshot AS SELECT * FROM " + source); !created) {
    return std::unexpected("Failed to load snapshot: " + created.error().message);
  }
  return {};
}

std::expected<void, std::string> prepare_snapshot_views(duck::Connection& connection, const SnapshotSummary& record,
                                                        const SnapshotFiles& files) {
  if (auto view = create_snapshot_view(connection, record, files); !view) return view;
  // "history" is made only once a statement turns out to read it.
  if (auto reset = connection.execute("DROP VIEW IF EXISTS history"); !reset) {
    return std::unexpected("Failed to reset history view: " + reset.error().message);
  }
  return {};
}

std::expected<std::vector<SnapshotColumnInfo>, std::string> describe_snapshot_view(duck::Connection& connection) {
  auto statement = connection.prepare("PRAGMA table_info('snapshot')");
  if (!statement) return std::unexpected("Failed to describe snapshot: " + statement.error().message);
  auto reader = statement->stream();
  if (!reader) return std::unexpected("Failed to read snapshot columns: " + reader.error().message);
  std::vector<SnapshotColumnInfo> columns;
  for (;;) {
    auto chunk = reader->next();
    if (!chunk) return std::unexpected(chunk.error().message);
    if (!*chunk) break;
    for (std::size_t r = 0; r < (*chunk)->size(); ++r) {
      columns.push_back({(*chunk)->cell(1, r).text, (*chunk)->cell(2, r).text});
    }
  }
  return columns;
}

namespace {

// The type "history" gives each of `columns` where it is not the
// snapshot's own (the table's snapshots typed the attribute differently).
// Nothing is said when the history cannot be read.
void note_history_types(const SnapshotSummary& record, const fs::path& data_dir,
                        std::vector<SnapshotColumnInfo>& columns) {
  if (record.artifact_format != SnapshotArtifactFormat::parquet) return;
  auto files = open_storage(record, data_dir);
  if (!files || !files->has_history()) return;
  // A database only for a file that does not say what it holds.
  std::optional<duck::Database> db;
  std::optional<duck::Connection> connection;
  const auto connect = [&]() -> std::expected<duck::Connection*, std::string> {
    if (!connection) {
      auto opened = duck::Database::open_in_memory(query_policy(*files, data_dir), query_limits(data_dir));
      if (!opened) return std::unexpected(std::move(opened.error().message));
      db.emplace(std::move(*opened));
      auto connected = db->connect();
      if (!connected) return std::unexpected(std::move(connected.error().message));
      connection.emplace(std::move(*connected));
    }
    return &*connection;
  };
  auto history = describe_history(*files, connect);
  if (!history) return;
  for (auto& column : columns) {
    std::string name = column.name;
    if (column.attribute) {
      const auto named = history->name_of_attribute.find(*column.attribute);
      if (named == history->name_of_attribute.end()) continue;
      name = named->second;
    }
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const auto typed = history->type_of_column.find(name);
    if (typed == history->type_of_column.end()) continue;
    const auto plain = [](std::string_view type) {
      std::string out;
      for (const char c : type) {
        if (c != ' ') out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      }
      return out;
    };
    if (plain(typed->second) != plain(column.data_type)) column.history_data_type = typed->second;
  }
}

}  // namespace

std::expected<std::vector<SnapshotColumnInfo>, std::string> list_snapshot_columns(const SnapshotSummary& record,
                                                                                  const fs::path& data_dir) {
  auto from = [](std::vector<corvabel::snapshots::SnapshotColumn> columns) {
    std::vector<SnapshotColumnInfo> out;
    for (auto& c : columns) out.push_back({std::move(c.name), std::move(c.data_type), std::move(c.attribute)});
    return out;
  };
  std::vector<SnapshotColumnInfo> columns;
  bool listed = false;
  if (record.schema_json) {
    if (auto parsed = corvabel::snapshots::parse_schema_json(*record.schema_json)) {
      columns = from(std::move(*parsed));
      listed = true;
    }
  }
  if (!listed) {
    auto files = open_storage(record, data_dir);
    if (!files) return std::unexpected(std::move(files.error()));
    auto db = duck::Database::open_in_memory(query_policy(*files, data_dir), query_limits(data_dir));
    if (!db) return std::unexpected(db.error().message);
    auto connection = db->connect();
    if (!connection) return std::unexpected(connection.error().message);
    if (auto view = create_snapshot_view(*connection, record, *files); !view) return std::unexpected(view.error());
    auto described = describe_snapshot_view(*connection);
    if (!described) return described;
    columns = std::move(*described);
  }
  note_history_types(record, data_dir, columns);
  return columns;
}

std::expected<SnapshotQueryResult, std::string> run_snapshot_query(const SnapshotSummary& record, std::string_view sql,
                                                                   std::optional<std::uint64_t> max_rows,
                                                                   const fs::path& data_dir,
                                                                   SnapshotQueryControl* control) {
  SnapshotQueryWatch watch(control);
  auto statement = check_snapshot_statement(sql);
  if (!statement) return std::unexpected(statement.error());
  // Every file the query reads is opened here, before it starts, and read
  // by both attempts.
  auto files = open_storage(record, data_dir);
  if (!files) return std::unexpected(std::move(files.error()));
  if (!corvabel::snapshots::is_valid_snapshot_id(record.snapshot_id)) {
    return std::unexpected(std::string(corvabel::snapshots::kInvalidSnapshotId));
  }
  const auto limit = effective_limit(max_rows);
  const auto limited = limited_sql(*statement, limit);
  auto arrow = execute_query_arrow(record, *files, limited, limit, data_dir, watch);
  if (arrow) return arrow;
  // A stopped query is not run a second time, nor one its files refuse.
  if (auto stop = watch.stop_message()) return std::unexpected(*stop);
  if (const auto& refusal = files->refusal()) return std::unexpected(*refusal);
  log::warn(kSqlTarget, "Falling back to JSON snapshot query result for {}: {}", record.snapshot_id, arrow.error());
  auto rows = execute_query(record, *files, limited, limit, data_dir, watch);
  if (!rows) {
    if (auto stop = watch.stop_message()) return std::unexpected(*stop);
    // The error quotes the statement as the user wrote it, not its wrapper.
    return std::unexpected(error_in_statement(rows.error(), limited, *statement, sql));
  }
  return rows;
}

json::Value value_to_json(const duck::Cell& cell) {
  using Kind = duck::Cell::Kind;
  switch (cell.kind) {
    case Kind::null:
      return json::Value();
    case Kind::boolean:
      return json::Value(cell.boolean);
    case Kind::int64:
      return json::Value(static_cast<long long>(cell.int64));
    case Kind::uint64:
      return json::Value(static_cast<unsigned long long>(cell.uint64));
    case Kind::real:
      return number_from_f64(cell.real);
    case Kind::big:
    case Kind::decimal:
    case Kind::interval:
    case Kind::text:
      return json::Value(cell.text);
    case Kind::timestamp:
    case Kind::time:
      return json::Value(fmt::format("{}:{}", unit_text(cell.unit), cell.int64));
    case Kind::blob:
      return json::Value(platform::base::base64_encode(cell.text));
    case Kind::list: {
      json::Array items;
      for (const auto& item : cell.items) items.push_back(value_to_json(item));
      return json::Value(std::move(items));
    }
    case Kind::structure: {
      json::Object object;
      for (const auto& [name, value] : cell.fields) object.add(name, value_to_json(value));
      return json::Value(std::move(object));
    }
    case Kind::map: {
      // A repeated key keeps its first place and takes the last value.
      json::Object object;
      for (const auto& [key, value] : cell.entries) {
        std::string name;
        if (key.kind == Kind::text) {
          name = key.text;
        } else {
          json::write(name, value_to_json(key));
        }
        object.set(name, value_to_json(value));
      }
      return json::Value(std::move(object));
    }
  }
  return json::Value();
}

fs::path snapshot_query_base_dir(const fs::path& data_dir, std::string_view snapshot_id) {
  return data_dir / "snapshot_queries" / std::string(kQuerySourceType) / std::string(snapshot_id);
}

std::expected<void, std::string> validate_snapshot_query_result_path(const fs::path& base, std::string_view text) {
  const fs::path path{std::string(text)};
  if (!path.is_absolute()) return std::unexpected(std::string("Snapshot query result path must be absolute"));
  // A NUL byte would cut the path short of what it reads as (down to the
  // folder itself); it is as invalid as a "." step.
  bool bad = text.find("/./") != std::string_view::npos || text.find("\\.\\") != std::string_view::npos ||
             text.find('\0') != std::string_view::npos;
  for (const auto& part : path) bad = bad || part == "." || part == "..";
  if (bad) return std::unexpected(std::string("Snapshot query result path is invalid"));
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) {
      return std::unexpected(std::string("Snapshot query result path is outside the allowed directory"));
    }
  }
  return {};
}

std::expected<void, std::string> ack_snapshot_query_result(const fs::path& data_dir, std::string_view source_type,
                                                           std::string_view snapshot_id, std::string_view path) {
  if (source_type != kQuerySourceType) return std::unexpected(std::string("Unsupported snapshot source type"));
  if (!corvabel::snapshots::is_valid_snapshot_id(snapshot_id)) {
    return std::unexpected(std::string(corvabel::snapshots::kInvalidSnapshotId));
  }
  const auto base = snapshot_query_base_dir(data_dir, snapshot_id);
  if (auto checked = validate_snapshot_query_result_path(base, path); !checked) return checked;
  std::error_code ec;
  fs::remove(fs::path{std::string(path)}, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected("Failed to delete snapshot query result: " + ec.message());
  }
  return {};
}

bool snapshot_query_trace_enabled() {
  const char* value = std::getenv("QOVA_SNAPSHOT_QUERY_TRACE");
  if (value == nullptr) return false;
  std::string text(value);
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text == "1" || text == "yes" || text == "true";
}

}  // namespace corvabel_lib::service::snapshot_query_service
