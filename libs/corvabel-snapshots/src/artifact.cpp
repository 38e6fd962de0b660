#include "corvabel/snapshots/artifact.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <platform/base/byte_reader.hpp>
#include <platform/base/file.hpp>
#include <platform/base/hash.hpp>
#include <platform/base/utf.hpp>
#include <platform/duckdb/prepared_statement.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "export_rows.hpp"

namespace corvabel::snapshots {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace duck = platform::duckdb;

namespace {

constexpr std::string_view kPartFile = "part-0.parquet";
constexpr std::string_view kPartialFile = "part-0.parquet.partial";
constexpr std::string_view kRowsFile = "rows.jsonl.partial";
constexpr std::size_t kRowGroupRows = 61'440;

// The path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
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

std::string os_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// DuckDB's cast of a text to DECIMAL gathers the digits at the target's
// scale before it applies an exponent, so "123456789012345678E-10" fails
// as DECIMAL(18,10) though its value fits. A number written with an
// exponent is first rewritten without one ("15E-1" -> "1.5"); every other
// text passes unchanged.
constexpr std::string_view kPlainDecimalMacros[] = {
    "CREATE OR REPLACE TEMP MACRO snapshot_shift_point(sign, digits, point) AS sign || CASE "
    "WHEN point <= 0 THEN '0.' || repeat('0', -point) || digits "
    "WHEN point >= length(digits) THEN digits || repeat('0', point - length(digits)) "
    "ELSE substr(digits, 1, point) || '.' || substr(digits, point + 1) END",
    "CREATE OR REPLACE TEMP MACRO snapshot_plain_parts(p) AS "
    "snapshot_shift_point(p.s, p.i || p.f, length(p.i) + CAST(p.e AS INTEGER))",
    "CREATE OR REPLACE TEMP MACRO snapshot_plain_decimal(x) AS CASE "
    "WHEN strpos(x, 'e') = 0 AND strpos(x, 'E') = 0 THEN x "
    "ELSE snapshot_plain_parts(regexp_extract(x, '^(-?)([0-9]*)[.]?([0-9]*)[eE]([-+]?[0-9]+)$', ['s', 'i', 'f', 'e'])) "
    "END",
};

bool is_number_kind(export_rows::ColumnKind kind) {
  return kind == export_rows::ColumnKind::bigint || kind == export_rows::ColumnKind::decimal;
}

// The rows with their named types. JSON rows come from the scan's files,
// where every number and nested value is a string of its exact text; a CSV
// export is read as it is, every field as text, and cast here.
std::string select_typed_rows(const std::vector<export_rows::Column>& columns, const std::vector<fs::path>& sources,
                              bool is_csv) {
  using export_rows::ColumnKind;
  std::string projection;
  std::string reads;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& column = columns[i];
    const std::string raw = "c" + std::to_string(column.row_key);
    const bool through_text = column.kind == ColumnKind::json || (is_number_kind(column.kind) && column.exponents);
    const bool read_as_text = is_csv || through_text;
    if (i > 0) {
      projection += ", ";
      reads += ", ";
    }
    reads += sql_string_literal(raw) + ": " + sql_string_literal(read_as_text ? "VARCHAR" : column.duckdb_type());
    // A CSV field that is empty is a missing value, or an empty text in a
    // column that held texts (the CSV cannot tell the two apart).
    const std::string field = is_csv ? "nullif(" + raw + ", '')" : raw;
    if (column.kind == ColumnKind::text) {
      projection += is_csv && column.texts ? "coalesce(" + raw + ", '')" : raw;
    } else if (is_number_kind(column.kind) && column.exponents) {
      projection += "CAST(snapshot_plain_decimal(" + field + ") AS " + column.duckdb_type() + ")";
    } else if (read_as_text) {
      projection += "CAST(" + field + " AS " + column.duckdb_type() + ")";
    } else {
      projection += raw;
    }
    projection += " AS " + duck::quoted_identifier(column.name);
  }
  std::error_code ec;
  // One file by its path, several as a list that DuckDB reads in its order.
  std::string paths;
  for (const fs::path& source : sources) {
    if (!paths.empty()) paths += ", ";
    paths += sql_string_literal(path_text(fs::absolute(source, ec)));
  }
  if (sources.size() > 1) paths = "[" + paths + "]";
  if (is_csv) {
    return "SELECT " + projection + " FROM read_csv(" + paths +
           ", header = true, auto_detect = false, delim = ',', quote = '\"', escape = '\"', "
           "allow_quoted_nulls = false, columns = {" +
           reads + "})";
  }
  return "SELECT " + projection + " FROM read_json(" + paths +
         ", format = 'newline_delimited', records = true, auto_detect = false, compression = 'uncompressed', "
         "columns = {" +
         reads + "})";
}

// Removes the snapshot folder a build made unless the build got through.
class UnfinishedSnapshot {
 public:
  explicit UnfinishedSnapshot(fs::path dir) : dir_(std::move(dir)) {}
  UnfinishedSnapshot(const UnfinishedSnapshot&) = delete;
  UnfinishedSnapshot& operator=(const UnfinishedSnapshot&) = delete;
  ~UnfinishedSnapshot() {
    if (dir_.empty()) return;
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  void finished() { dir_.clear(); }

 private:
  fs::path dir_;
};

// A finished Parquet file of its own at `path`: a regular file with one
// link (never a link's target), with the Parquet magic at both ends, and
// what it says of its columns (none for a file that names no attribute).
// Nothing for anything else. Its time of last writing goes to `written`.
std::optional<std::optional<std::vector<SnapshotColumn>>> finished_snapshot_file(const fs::path& path,
                                                                                 timespec& written) {
  platform::base::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      info.st_size < 8) {
    return std::nullopt;
  }
  written = info.st_mtim;
  auto file = finished_file(fd.get(), info.st_size);
  if (!file) return std::nullopt;
  return std::move(file->columns);
}

// The names the other snapshots of the table gave their attributes, oldest
// first (by when each file was written, then by path), as their files'
// metadata keeps them. A file that does not read (or names no attribute)
// gives none: it cannot hold a saved query to a name.
std::vector<NamedAttribute> earlier_names(const fs::path& table_dir, const fs::path& own_dir) {
  struct File {
    fs::path path;
    timespec written{};
    std::vector<SnapshotColumn> columns;
  };
  std::vector<File> files;
  std::error_code ec;
  for (fs::directory_iterator it(table_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path folder = it->path();
    if (folder == own_dir || !folder.filename().native().starts_with("snapshot_id=")) continue;
    std::error_code inner;
    if (!it->is_directory(inner) || it->is_symlink(inner)) continue;
    for (fs::directory_iterator file(folder, inner), last; !inner && file != last; file.increment(inner)) {
      File found{file->path(), {}, {}};
      if (found.path.extension() != ".parquet") continue;
      auto columns = finished_snapshot_file(found.path, found.written);
      if (columns && *columns) {
        found.columns = std::move(**columns);
        files.push_back(std::move(found));
      }
    }
  }
  std::ranges::sort(files, [](const File& a, const File& b) {
    if (a.written.tv_sec != b.written.tv_sec) return a.written.tv_sec < b.written.tv_sec;
    if (a.written.tv_nsec != b.written.tv_nsec) return a.written.tv_nsec < b.written.tv_nsec;
    return a.path < b.path;
  });
  std::vector<NamedAttribute> earlier;
  for (const auto& file : files) {
    for (const auto& column : file.columns) {
      if (column.attribute) earlier.push_back({*column.attribute, column.name});
    }
  }
  return earlier;
}

// The connection a build runs its statements on, asked for once the export
// has been scanned.
using ConnectionSource = std::function<std::expected<duck::Connection*, std::string>()>;

std::expected<SnapshotArtifact, std::string> build_artifact(const ConnectionSource& connect,
                                                            const fs::path& export_file_path, bool is_csv,
                                                            const ExportKinds* csv_kinds, std::string_view snapshot_id,
                                                            std::string_view table_name, std::string_view table_arn,
                                                            const fs::path& base_dir) {
  // The id names the folder removed below: nothing but a plain name may pass.
  if (!is_valid_snapshot_id(snapshot_id)) return std::unexpected(std::string(kInvalidSnapshotId));

  struct stat export_info {};
  if (::stat(export_file_path.c_str(), &export_info) != 0) {
    return std::unexpected(std::string("Export file is missing from disk"));
  }

  const fs::path dir = snapshot_partition_dir(base_dir, table_name, table_arn, snapshot_id);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir, ec))) {
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected("Failed to reset snapshot directory: " + ec.message());
  }
  // A snapshot is a copy of a whole table: its folders are the user's alone.
  if (auto made = platform::base::create_private_directories(dir); !made) {
    return std::unexpected("Failed to create snapshot directory: " + made.error().message);
  }
  UnfinishedSnapshot unfinished(dir);

  const fs::path target = dir / kPartFile;
  // Written under names that no reader's "*.parquet" takes, so that a
  // build that is killed never leaves a half file where a snapshot (or the
  // table's history) would read it.
  const fs::path partial = dir / kPartialFile;
  const fs::path rows = dir / kRowsFile;
  const auto failed = [](const std::string& reason) {
    return std::unexpected("Failed to build snapshot artifact: " + reason);
  };

  auto scanned = is_csv ? export_rows::scan_csv_export(export_file_path, csv_kinds)
                        : export_rows::scan_json_export(export_file_path, rows, {.part_rows = kRowGroupRows});
  auto connected = connect();
  if (!connected) return std::unexpected(std::move(connected.error()));
  duck::Connection& connection = **connected;
  if (!scanned) return failed(scanned.error());
  // An attribute keeps the SQL name the table's earlier snapshots gave it.
  if (!scanned->columns.empty()) export_rows::assign_names(scanned->columns, earlier_names(dir.parent_path(), dir));
  struct RemoveRows {
    const std::vector<fs::path>& files;
    ~RemoveRows() {
      for (const auto& file : files) ::unlink(file.c_str());
    }
  } remove_rows{scanned->row_files};
  const std::string destination = sql_string_literal(path_text(fs::absolute(partial, ec)));
  std::string select;
  std::string options = "FORMAT PARQUET";
  std::vector<SnapshotColumn> file_columns;
  if (scanned->columns.empty()) {
    // Nothing to name (no items, or no attributes): DuckDB's own reading
    // of the file makes the same empty snapshot as ever.
    const std::string source = sql_string_literal(path_text(fs::absolute(export_file_path, ec)));
    select = "SELECT * FROM " + std::string(is_csv ? "read_csv_auto" : "read_json_auto") + "(" + source + ")";
  } else {
    select = select_typed_rows(scanned->columns, is_csv ? std::vector<fs::path>{export_file_path} : scanned->row_files,
                               is_csv);
    for (const auto& column : scanned->columns) {
      file_columns.push_back({column.name, column.duckdb_type(), column.attribute});
    }
    auto metadata = serialize_schema_json(file_columns);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    // Row groups of half DuckDB's default size: DuckDB writes the groups on
    // several threads, but the last one only once every row has been read,
    // so a smaller last group ends the build sooner and an export of a few
    // hundred thousand items is written on four threads rather than two. The
    // file grows by a few hundredths; its rows and columns are the same.
    // Each file of the scan's rows holds whole groups, which DuckDB then
    // writes as they are read, without gathering them again.
    options += ", ROW_GROUP_SIZE " + std::to_string(kRowGroupRows);
    options += ", KV_METADATA {" + std::string(kColumnsMetadataKey) + ": " + sql_string_literal(*metadata) + "}";
    const bool rewrites = std::ranges::any_of(
        scanned->columns, [](const export_rows::Column& c) { return is_number_kind(c.kind) && c.exponents; });
    if (rewrites) {
      for (const std::string_view macro : kPlainDecimalMacros) {
        if (auto made = connection.execute(std::string(macro)); !made) return failed(made.error().message);
      }
    }
  }
  auto copy = connection.prepare("COPY (" + select + ") TO " + destination + " (" + options + ")");
  if (!copy) return failed(copy.error().message);
  if (auto done = copy->execute(); !done) return failed(done.error().message);
  for (const auto& file : scanned->row_files) ::unlink(file.c_str());
  if (::chmod(partial.c_str(), 0600) != 0) return failed(os_text(errno));
  if (::rename(partial.c_str(), target.c_str()) != 0) return failed(os_text(errno));

  SnapshotArtifact artifact;
  artifact.path = dir;
  std::vector<SnapshotColumn> columns;
  if (scanned->columns.empty()) {
    auto described = describe_parquet_schema_with_connection(connection, dir);
    if (!described) return std::unexpected(std::move(described.error()));
    columns = std::move(*described);
  } else {
    // The types named above are the file's; DuckDB adds the folder's
    // "snapshot_id=" as the last column when it reads the snapshot.
    columns = std::move(file_columns);
    columns.push_back({"snapshot_id", "VARCHAR", std::nullopt});
  }
  if (!columns.empty()) {
    auto schema = serialize_schema_json(columns);
    if (!schema) return std::unexpected(std::move(schema.error()));
    artifact.schema_json = std::move(*schema);
  }
  auto size = directory_size_bytes(dir);
  if (!size) return std::unexpected(std::move(size.error()));
  artifact.size = *size;
  unfinished.finished();
  return artifact;
}

// An in-memory database for one build, opened on a thread of its own while
// the build scans the export (opening DuckDB takes a while of its own). A
// failure to open is the build's failure, as when the database opened first.
class DatabaseBeside {
 public:
  explicit DatabaseBeside(duck::AccessPolicy policy) : policy_(std::move(policy)) {
    try {
      opener_ = std::thread([this] { open(); });
    } catch (const std::system_error&) {
      open();
    }
  }
  DatabaseBeside(const DatabaseBeside&) = delete;
  DatabaseBeside& operator=(const DatabaseBeside&) = delete;
  ~DatabaseBeside() {
    if (opener_.joinable()) opener_.join();
  }
  std::expected<duck::Connection*, std::string> connection() {
    if (opener_.joinable()) opener_.join();
    if (!error_.empty()) return std::unexpected(error_);
    return &*connection_;
  }

 private:
  void open() {
    auto db = duck::Database::open_in_memory(policy_);
    if (!db) {
      error_ = std::move(db.error().message);
      return;
    }
    auto connection = db->connect();
    if (!connection) {
      error_ = std::move(connection.error().message);
      return;
    }
    db_.emplace(std::move(*db));
    connection_.emplace(std::move(*connection));
  }

  const duck::AccessPolicy policy_;
  // The connection is closed before its database.
  std::optional<duck::Database> db_;
  std::optional<duck::Connection> connection_;
  std::string error_;
  std::thread opener_;
};

std::expected<SnapshotArtifact, std::string> build_in_memory(const fs::path& export_file_path, bool is_csv,
                                                             const ExportKinds* csv_kinds, std::string_view snapshot_id,
                                                             std::string_view table_name, std::string_view table_arn,
                                                             const fs::path& base_dir) {
  if (!is_valid_snapshot_id(snapshot_id)) return std::unexpected(std::string(kInvalidSnapshotId));
  const fs::path target = snapshot_partition_dir(base_dir, table_name, table_arn, snapshot_id);
  DatabaseBeside database(snapshot_build_policy(export_file_path, target));
  auto built = build_artifact([&] { return database.connection(); }, export_file_path, is_csv, csv_kinds, snapshot_id,
                              table_name, table_arn, base_dir);
  if (!built) {
    if (auto opened = database.connection(); !opened) return std::unexpected(std::move(opened.error()));
  }
  return built;
}

}  // namespace

// Read by the JSON reader's sequence rule (its texts are the failures).
json::ReadResult from_json(const json::Value& v, SnapshotColumn& out) {
  return json::Record("SnapshotColumn")
      .object_only()
      .required("name", out.name)
      .required("dataType", out.data_type)
      .optional("attribute", out.attribute)
      .read(v);
}

bool is_valid_snapshot_id(std::string_view snapshot_id) noexcept {
  if (snapshot_id.empty() || snapshot_id == "." || snapshot_id == "..") return false;
  for (const char c : snapshot_id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string sanitize_table_name(std::string_view table_name) {
  std::string out;
  out.reserve(table_name.size());
  for (std::size_t i = 0; i < table_name.size();) {
    const char c = table_name[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back('_');
    const std::size_t n = platform::base::utf8_sequence_length(table_name, i);
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string build_table_key(std::string_view table_name, std::string_view table_arn) {
  return sanitize_table_name(table_name) + "-" + platform::base::sha1_hex(table_arn).substr(0, 12);
}

fs::path snapshot_table_dir(const fs::path& base, std::string_view table_name, std::string_view table_arn) {
  return base / "sql-snapshots" / "v1" / build_table_key(table_name, table_arn);
}

fs::path snapshot_partition_dir(const fs::path& base, std::string_view table_name, std::string_view table_arn,
                                std::string_view snapshot_id) {
  return snapshot_table_dir(base, table_name, table_arn) / ("snapshot_id=" + std::string(snapshot_id));
}

std::string sql_string_literal(std::string_view text) { return duck::string_literal(text); }

std::expected<std::uint64_t, std::string> directory_size_bytes(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message());
  std::uint64_t total = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) return std::unexpected(os_text(errno));
    if (S_ISDIR(info.st_mode)) {
      auto inner = directory_size_bytes(it->path());
      if (!inner) return inner;
      total = saturating_add(total, *inner);
    } else {
      total = saturating_add(total, static_cast<std::uint64_t>(info.st_size));
    }
  }
  if (ec) return std::unexpected(ec.message());
  return total;
}

std::expected<std::string, std::string> serialize_schema_json(const std::vector<SnapshotColumn>& columns) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& column : columns) {
    w.begin_object().member("name", column.name).member("dataType", column.data_type);
    if (column.attribute) w.member("attribute", *column.attribute);
    w.end_object();
  }
  w.end_array();
  return out;
}

std::expected<std::vector<SnapshotColumn>, std::string> parse_schema_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error().message);
  std::vector<SnapshotColumn> columns;
  if (auto read = json::from_json(*value, columns); !read) return std::unexpected(read.error().message);
  return columns;
}

duck::AccessPolicy snapshot_build_policy(const fs::path& export_file_path, const fs::path& snapshot_dir) {
  std::error_code ec;
  const fs::path export_file = fs::absolute(export_file_path, ec);
  const fs::path target = fs::absolute(snapshot_dir, ec);
  return duck::AccessPolicy{{export_file.parent_path(), target}, {}, {}};
}

std::expected<std::vector<SnapshotColumn>, std::string> describe_parquet_schema(const fs::path& dir) {
  std::error_code ec;
  auto db = duck::Database::open_in_memory(duck::AccessPolicy{{fs::absolute(dir, ec)}, {}, {}});
  if (!db) return std::unexpected(db.error().message);
  auto connection = db->connect();
  if (!connection) return std::unexpected(connection.error().message);
  return describe_parquet_schema_with_connection(*connection, dir);
}

std::expected<std::vector<SnapshotColumn>, std::string> describe_parquet_schema_with_connection(
    duck::Connection& connection, const fs::path& dir) {
  std::error_code ec;
  const std::string pattern = sql_string_literal(path_text(fs::absolute(dir, ec) / "*.parquet"));
  auto statement = connection.prepare("DESCRIBE SELECT * FROM read_parquet(" + pattern + ")");
  if (!statement) return std::unexpected("Failed to describe snapshot: " + statement.error().message);
  auto reader = statement->stream();
  if (!reader) return std::unexpected("Failed to read snapshot columns: " + reader.error().message);
  std::vector<SnapshotColumn> columns;
  for (;;) {
    auto chunk = reader->next();
    if (!chunk) return std::unexpected(chunk.error().message);
    if (!*chunk) break;
    const auto& rows = **chunk;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      SnapshotColumn column;
      if (rows.is_valid(0, r)) column.name = std::string(rows.bytes_at(0, r));
      if (rows.is_valid(1, r)) column.data_type = std::string(rows.bytes_at(1, r));
      columns.push_back(std::move(column));
    }
  }
  return columns;
}

std::expected<SnapshotArtifact, std::string> build_snapshot_artifact_from_export(
    const fs::path& export_file_path, bool is_csv, std::string_view snapshot_id, std::string_view table_name,
    std::string_view table_arn, const fs::path& base_dir) {
  return build_in_memory(export_file_path, is_csv, nullptr, snapshot_id, table_name, table_arn, base_dir);
}

std::expected<SnapshotArtifact, std::string> build_snapshot_artifact_from_csv_export(
    const fs::path& export_file_path, const ExportKinds& kinds, std::string_view snapshot_id,
    std::string_view table_name, std::string_view table_arn, const fs::path& base_dir) {
  return build_in_memory(export_file_path, true, &kinds, snapshot_id, table_name, table_arn, base_dir);
}

std::expected<SnapshotArtifact, std::string> build_snapshot_artifact_from_export_with_connection(
    duck::Connection& connection, const fs::path& export_file_path, bool is_csv, std::string_view snapshot_id,
    std::string_view table_name, std::string_view table_arn, const fs::path& base_dir) {
  return build_artifact([&] { return &connection; }, export_file_path, is_csv, nullptr, snapshot_id, table_name,
                        table_arn, base_dir);
}

std::expected<SnapshotArtifact, std::string> build_snapshot_artifact_from_csv_export_with_connection(
    duck::Connection& connection, const fs::path& export_file_path, const ExportKinds& kinds,
    std::string_view snapshot_id, std::string_view table_name, std::string_view table_arn, const fs::path& base_dir) {
  return build_artifact([&] { return &connection; }, export_file_path, true, &kinds, snapshot_id, table_name, table_arn,
                        base_dir);
}

}  // namespace corvabel::snapshots
