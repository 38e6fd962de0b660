#include "export_rows.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include <platform/json/number.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::snapshots::export_rows {

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

constexpr std::size_t kReadChunk = 1 << 20;
constexpr std::size_t kWriteChunk = 1 << 20;
// DECIMAL's widest precision in DuckDB.
constexpr std::uint32_t kMaxDigits = 38;
// The most a DECIMAL held in 64 bits takes.
constexpr std::uint32_t kNarrowDigits = 18;

std::string os_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The export file's bytes, gunzipped when it is gzip (zlib reads a plain
// file through unchanged), appended to a buffer on demand. A thread of its
// own inflates ahead, so that gunzipping overlaps the scan.
class Input {
 public:
  explicit Input(const fs::path& path) : file_(gzopen(path.c_str(), "rb")) {
    if (file_ == nullptr) {
      error_ = os_text(errno == 0 ? ENOMEM : errno);
      return;
    }
    gzbuffer(file_, 256 * 1024);
    reader_ = std::thread([this] { read_ahead(); });
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (reader_.joinable()) reader_.join();
    if (file_ != nullptr) gzclose(file_);
  }
  [[nodiscard]] const std::string& open_error() const { return error_; }

  // Drops buffer[0, keep_from), then appends the next chunk; false at the
  // end of the file or on a read error (see read_error).
  bool more(std::string& buffer, std::size_t& keep_from) {
    buffer.erase(0, keep_from);
    keep_from = 0;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !chunks_.empty() || finished_; });
    if (chunks_.empty()) return false;
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    lock.unlock();
    changed_.notify_all();
    buffer += chunk;
    return true;
  }
  // Only once more() has answered false.
  [[nodiscard]] const std::string& read_error() const { return error_; }

 private:
  static constexpr std::size_t kChunksAhead = 4;

  void read_ahead() {
    for (;;) {
      std::string chunk(kReadChunk, '\0');
      const int n = gzread(file_, chunk.data(), static_cast<unsigned>(kReadChunk));
      std::unique_lock lock(mutex_);
      if (n <= 0) {
        if (n < 0) {
          int code = 0;
          const char* text = gzerror(file_, &code);
          error_ = code == Z_ERRNO ? os_text(errno) : std::string(text == nullptr ? "read failed" : text);
        }
        finished_ = true;
        lock.unlock();
        changed_.notify_all();
        return;
      }
      chunk.resize(static_cast<std::size_t>(n));
      changed_.wait(lock, [this] { return chunks_.size() < kChunksAhead || stopping_; });
      if (stopping_) return;
      chunks_.push_back(std::move(chunk));
      lock.unlock();
      changed_.notify_all();
    }
  }

  gzFile file_ = nullptr;
  std::string error_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> chunks_;
  bool finished_ = false;
  bool stopping_ = false;
};

class Output {
 public:
  explicit Output(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) error_ = errno;
    buffer_.reserve(kWriteChunk + 64 * 1024);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int error() const { return error_; }
  std::string& buffer() { return buffer_; }
  bool flush_if_full() { return buffer_.size() < kWriteChunk || flush(); }
  bool flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return true;
  }
  bool close() {
    const bool flushed = flush();
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0 && error_ == 0) error_ = errno;
    return flushed && closed == 0;
  }

 private:
  int fd_ = -1;
  int error_ = 0;
  std::string buffer_;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON value starting at data[i], or npos when the data ends
// first. Only strings and nesting are tracked; DuckDB and the JSON cast
// check the rest.
std::size_t value_end(std::string_view data, std::size_t i) {
  const std::size_t n = data.size();
  const char first = data[i];
  if (first == '"') {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (data[j] == '\\') {
        ++j;
      } else if (data[j] == '"') {
        return j + 1;
      }
    }
    return std::string_view::npos;
  }
  if (first == '{' || first == '[') {
    std::size_t depth = 0;
    for (std::size_t j = i; j < n; ++j) {
      const char c = data[j];
      if (c == '"') {
        const std::size_t end = value_end(data, j);
        if (end == std::string_view::npos) return end;
        j = end - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return std::string_view::npos;
  }
  for (std::size_t j = i; j < n; ++j) {
    const char c = data[j];
    if (c == ',' || c == '}' || c == ']' || is_blank(c)) return j;
  }
  return std::string_view::npos;
}

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using NameIndex = std::unordered_map<std::string, std::size_t, TransparentHash, std::equal_to<>>;

// Columns by first appearance, found by the raw key text of a row (the
// common case: one spelling per attribute) and by the decoded name.
class ColumnTable {
 public:
  std::expected<std::size_t, std::string> index_of_raw(std::string_view raw_key) {
    if (auto found = by_raw_.find(raw_key); found != by_raw_.end()) return found->second;
    auto decoded = json::parse(raw_key);
    if (!decoded || !decoded->is_string()) return std::unexpected(std::string("Invalid attribute name in export row"));
    const std::size_t index = index_of(decoded->as_string());
    by_raw_.emplace(std::string(raw_key), index);
    return index;
  }
  std::size_t index_of(std::string_view name) {
    if (auto found = by_name_.find(name); found != by_name_.end()) return found->second;
    const std::size_t index = names_.size();
    names_.emplace_back(name);
    stats_.emplace_back();
    by_name_.emplace(std::string(name), index);
    return index;
  }
  ColumnStats& stats(std::size_t index) { return stats_[index]; }
  std::vector<Column> columns() const {
    std::vector<Column> out;
    out.reserve(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i) out.push_back(column_for(names_[i], stats_[i]));
    assign_names(out);
    return out;
  }

 private:
  NameIndex by_raw_;
  NameIndex by_name_;
  std::vector<std::string> names_;
  std::vector<ColumnStats> stats_;
};

void append_member_key(std::string& out, std::size_t index, bool first) {
  out += first ? "{\"c" : ",\"c";
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, index);
  out.append(digits, end);
  out += "\":";
}

// One item object (complete, starting with "{"): notes its members and
// appends its row.
std::expected<void, std::string> scan_item(std::string_view item, ColumnTable& table, std::string& out) {
  std::size_t i = 1;
  bool first = true;
  const auto skip_blanks = [&] {
    while (i < item.size() && is_blank(item[i])) ++i;
  };
  const auto malformed = [] { return std::unexpected(std::string("Export row is not valid JSON")); };
  skip_blanks();
  if (i < item.size() && item[i] == '}') {
    out += "{}\n";
    return {};
  }
  while (i < item.size()) {
    skip_blanks();
    if (i >= item.size() || item[i] != '"') return malformed();
    const std::size_t key_end = value_end(item, i);
    if (key_end == std::string_view::npos) return malformed();
    auto index = table.index_of_raw(item.substr(i, key_end - i));
    if (!index) return std::unexpected(std::move(index.error()));
    i = key_end;
    skip_blanks();
    if (i >= item.size() || item[i] != ':') return malformed();
    ++i;
    skip_blanks();
    if (i >= item.size()) return malformed();
    const std::size_t end = value_end(item, i);
    if (end == std::string_view::npos) return malformed();
    const std::string_view value = item.substr(i, end - i);
    ColumnStats& stats = table.stats(*index);
    const char c = value.front();
    if (c == 'n' && value == "null") {
      // A DynamoDB NULL: no kind, the column's NULL.
    } else {
      append_member_key(out, *index, first);
      first = false;
      if (c == '"') {
        stats.strings = true;
        out += value;
      } else if (c == '{' || c == '[') {
        (c == '{' ? stats.objects : stats.arrays) = true;
        json::append_quoted(out, value);
      } else if (value == "true" || value == "false") {
        stats.booleans = true;
        out += value;
      } else if (json::is_json_number(value)) {
        note_number(stats, value);
        out.push_back('"');
        out += value;
        out.push_back('"');
      } else {
        return malformed();
      }
    }
    i = end;
    skip_blanks();
    if (i < item.size() && item[i] == ',') {
      ++i;
      continue;
    }
    if (i < item.size() && item[i] == '}') break;
    return malformed();
  }
  out += first ? "{}\n" : "}\n";
  return {};
}

}  // namespace

std::string Column::duckdb_type() const {
  switch (kind) {
    case ColumnKind::text:
      return "VARCHAR";
    case ColumnKind::json:
      return "JSON";
    case ColumnKind::boolean:
      return "BOOLEAN";
    case ColumnKind::bigint:
      return "BIGINT";
    case ColumnKind::decimal:
      // The narrow width where every value fits: DuckDB writes 128-bit
      // decimals to Parquet several times slower than 64-bit ones.
      return fmt::format("DECIMAL({},{})", integer_digits + scale <= kNarrowDigits ? kNarrowDigits : kMaxDigits, scale);
  }
  return "VARCHAR";
}

void note_number(ColumnStats& stats, std::string_view text) {
  stats.numbers = true;
  if (stats.too_wide) return;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  const std::size_t int_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const std::string_view int_part = text.substr(int_start, i - int_start);
  std::string_view frac_part;
  if (i < text.size() && text[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    frac_part = text.substr(frac_start, i - frac_start);
  }
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      exponent = exponent * 10 + (text[i] - '0');
      if (exponent > 10'000) {
        stats.too_wide = true;
        return;
      }
    }
    if (negative) exponent = -exponent;
  }
  if (frac_part.empty() && exponent == 0 && text.find_first_of(".eE") == std::string_view::npos) {
    if (!json::to_int64(text)) stats.all_bigint = false;
  } else {
    stats.all_bigint = false;
  }
  // The digits as one run with the point `point` digits from its start.
  const long long length = static_cast<long long>(int_part.size() + frac_part.size());
  const long long point = static_cast<long long>(int_part.size()) + exponent;
  long long leading_zeros = 0;
  const long long left = std::clamp(point, 0LL, length);
  for (long long k = 0; k < left; ++k) {
    const char d = k < static_cast<long long>(int_part.size()) ? int_part[static_cast<std::size_t>(k)]
                                                                : frac_part[static_cast<std::size_t>(k) - int_part.size()];
    if (d != '0') break;
    ++leading_zeros;
  }
  const long long integer_digits = point <= 0 ? 0 : (left - leading_zeros) + std::max(0LL, point - length);
  const long long scale = std::max(0LL, length - point);
  if (integer_digits > kMaxDigits || scale > kMaxDigits) {
    stats.too_wide = true;
    return;
  }
  stats.integer_digits = std::max(stats.integer_digits, static_cast<std::uint32_t>(integer_digits));
  stats.scale = std::max(stats.scale, static_cast<std::uint32_t>(scale));
  if (stats.integer_digits + stats.scale > kMaxDigits) stats.too_wide = true;
}

Column column_for(std::string attribute, const ColumnStats& stats) {
  Column column;
  column.attribute = std::move(attribute);
  const int kinds = int{stats.strings} + int{stats.booleans} + int{stats.numbers} + int{stats.objects || stats.arrays};
  if (kinds != 1 || stats.strings) return column;
  if (stats.booleans) {
    column.kind = ColumnKind::boolean;
  } else if (stats.objects || stats.arrays) {
    column.kind = ColumnKind::json;
  } else if (!stats.too_wide) {
    if (stats.scale == 0 && stats.all_bigint) {
      column.kind = ColumnKind::bigint;
    } else {
      column.kind = ColumnKind::decimal;
      column.scale = stats.scale;
      column.integer_digits = stats.integer_digits;
    }
  }
  return column;
}

void assign_names(std::vector<Column>& columns) {
  const auto folded = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  std::unordered_map<std::string, bool> taken{{"snapshot_id", true}};
  // Attributes keep their own names first; only the later of two clashing
  // ones (and one named like the partition column) is renamed.
  std::vector<bool> clash(columns.size(), false);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    clash[i] = !taken.emplace(folded(columns[i].attribute), true).second;
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    columns[i].name = columns[i].attribute;
    if (!clash[i]) continue;
    for (int n = 1;; ++n) {
      std::string candidate = fmt::format("{}_{}", columns[i].attribute, n);
      if (taken.emplace(folded(candidate), true).second) {
        columns[i].name = std::move(candidate);
        break;
      }
    }
  }
}

std::expected<ScannedExport, std::string> scan_json_export(const fs::path& export_path, const fs::path& rows_path) {
  Input input(export_path);
  if (!input.open_error().empty()) return std::unexpected(input.open_error());
  Output output(rows_path);
  if (output.error() != 0) return std::unexpected(os_text(output.error()));

  ColumnTable table;
  ScannedExport scanned;
  std::string buffer;
  std::size_t i = 0;
  int arrays_open = 0;
  for (;;) {
    while (i < buffer.size() && (is_blank(buffer[i]) || (arrays_open > 0 && buffer[i] == ','))) ++i;
    if (i >= buffer.size()) {
      if (!input.more(buffer, i)) {
        if (!input.read_error().empty()) return std::unexpected(input.read_error());
        break;
      }
      continue;
    }
    const char c = buffer[i];
    if (c == '[' && arrays_open == 0) {
      ++arrays_open;
      ++i;
      continue;
    }
    if (c == ']' && arrays_open > 0) {
      --arrays_open;
      ++i;
      continue;
    }
    if (c != '{') return std::unexpected(std::string("Export row is not an object"));
    const std::size_t end = value_end(buffer, i);
    if (end == std::string_view::npos) {
      if (!input.more(buffer, i)) {
        if (!input.read_error().empty()) return std::unexpected(input.read_error());
        return std::unexpected(std::string("Export file ends inside a row"));
      }
      continue;
    }
    if (auto scanned_item = scan_item(std::string_view(buffer).substr(i, end - i), table, output.buffer());
        !scanned_item) {
      return std::unexpected(std::move(scanned_item.error()));
    }
    ++scanned.rows;
    i = end;
    if (!output.flush_if_full()) return std::unexpected(os_text(output.error()));
  }
  if (!output.close()) return std::unexpected(os_text(output.error()));
  scanned.columns = table.columns();
  return scanned;
}

std::expected<ScannedExport, std::string> scan_csv_export(const fs::path& export_path) {
  Input input(export_path);
  if (!input.open_error().empty()) return std::unexpected(input.open_error());
  std::vector<std::string> names;
  std::vector<ColumnStats> stats;
  ScannedExport scanned;
  std::string buffer;
  std::size_t i = 0;
  bool header = true;
  std::string field;
  for (;;) {
    // One record: find its end outside quotes first, so that a record is
    // only read once it is whole.
    std::size_t end = i;
    bool quoted = false;
    while (end < buffer.size() && (quoted || buffer[end] != '\n')) {
      if (buffer[end] == '"') quoted = !quoted;
      ++end;
    }
    if (end >= buffer.size()) {
      if (input.more(buffer, i)) continue;
      if (!input.read_error().empty()) return std::unexpected(input.read_error());
      if (i >= buffer.size()) break;
      end = buffer.size();  // the last record without its line feed
    }
    std::string_view record = std::string_view(buffer).substr(i, end - i);
    i = end + 1;
    if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
    std::size_t column = 0;
    std::size_t k = 0;
    for (;;) {
      field.clear();
      if (k < record.size() && record[k] == '"') {
        ++k;
        while (k < record.size()) {
          if (record[k] == '"') {
            if (k + 1 < record.size() && record[k + 1] == '"') {
              field.push_back('"');
              k += 2;
              continue;
            }
            ++k;
            break;
          }
          field.push_back(record[k++]);
        }
      }
      while (k < record.size() && record[k] != ',') field.push_back(record[k++]);
      if (header) {
        names.push_back(field);
        stats.emplace_back();
      } else if (column < stats.size()) {
        if (field.empty()) {
          stats[column].empty_fields = true;
        } else if (json::is_json_number(field)) {
          note_number(stats[column], field);
        } else {
          stats[column].strings = true;
        }
      }
      ++column;
      if (k >= record.size()) break;
      ++k;  // the comma
    }
    if (header) {
      header = false;
    } else {
      if (column != names.size()) {
        return std::unexpected(
            fmt::format("CSV record {} has {} fields, the header {}", scanned.rows + 1, column, names.size()));
      }
      ++scanned.rows;
    }
  }
  for (std::size_t c = 0; c < names.size(); ++c) scanned.columns.push_back(column_for(std::move(names[c]), stats[c]));
  assign_names(scanned.columns);
  return scanned;
}

}  // namespace corvabel::snapshots::export_rows
