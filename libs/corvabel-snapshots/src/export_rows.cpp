#include "export_rows.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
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
// The most a DECIMAL held in 64 bits takes.
constexpr std::uint32_t kNarrowDigits = 18;

std::string os_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The export file's bytes, gunzipped when it is gzip (zlib reads a plain
// file through unchanged), appended to a buffer on demand. A thread of its
// own inflates ahead, so that gunzipping overlaps the scan.
class Input {
 public:
  // With `whole_lines`, a chunk ends at a line feed (the bytes after its
  // last one open the next chunk), except the file's last chunk and those of
  // a line longer than kLongestLine.
  explicit Input(const fs::path& path, bool whole_lines = false)
      : file_(gzopen(path.c_str(), "rb")), whole_lines_(whole_lines) {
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
  // The next chunk itself; false at the end of the file or on a read error.
  bool next(std::string& chunk) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !chunks_.empty() || finished_; });
    if (chunks_.empty()) return false;
    chunk = std::move(chunks_.front());
    chunks_.pop_front();
    lock.unlock();
    changed_.notify_all();
    return true;
  }
  // Only once more() or next() has answered false.
  [[nodiscard]] const std::string& read_error() const { return error_; }

 private:
  // Gunzipping is the one part of a scan that no second thread can share, so
  // it keeps well ahead of the threads that read the chunks.
  static constexpr std::size_t kChunksAhead = 8;
  static constexpr std::size_t kLongestLine = 4 * kReadChunk;

  void read_ahead() {
    // whole_lines_: the bytes after the last line feed read so far.
    std::string rest;
    for (;;) {
      std::string chunk = std::move(rest);
      rest.clear();
      const std::size_t kept = chunk.size();
      chunk.resize(kept + kReadChunk);
      const int n = gzread(file_, chunk.data() + kept, static_cast<unsigned>(kReadChunk));
      chunk.resize(kept + static_cast<std::size_t>(std::max(n, 0)));
      if (n > 0 && whole_lines_) {
        // Only the bytes just read: a file without line feeds is not searched again and again.
        const void* line_feed = ::memrchr(chunk.data() + kept, '\n', static_cast<std::size_t>(n));
        if (line_feed != nullptr) {
          const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(line_feed) - chunk.data()) + 1;
          rest.assign(chunk, end);
          chunk.resize(end);
        } else if (chunk.size() < kLongestLine) {
          rest = std::move(chunk);
          std::lock_guard lock(mutex_);
          if (stopping_) return;
          continue;
        }
        // A longer line (one JSON array on a single line) goes in chunks
        // that end anywhere: the reader puts the rows they cut together.
      }
      std::unique_lock lock(mutex_);
      if (n <= 0) {
        if (n < 0) {
          int code = 0;
          const char* text = gzerror(file_, &code);
          error_ = code == Z_ERRNO ? os_text(errno) : std::string(text == nullptr ? "read failed" : text);
        }
        // What came after the last line feed is the file's last chunk.
        if (!chunk.empty()) chunks_.push_back(std::move(chunk));
        finished_ = true;
        lock.unlock();
        changed_.notify_all();
        return;
      }
      changed_.wait(lock, [this] { return chunks_.size() < kChunksAhead || stopping_; });
      if (stopping_) return;
      chunks_.push_back(std::move(chunk));
      lock.unlock();
      changed_.notify_all();
    }
  }

  gzFile file_ = nullptr;
  const bool whole_lines_;
  std::string error_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> chunks_;
  bool finished_ = false;
  bool stopping_ = false;
};

// Rows as JSON Lines, and where each of them ends.
struct RowsText {
  std::string text;
  std::vector<std::size_t> ends;
};

// The rows, written to one file after another so that DuckDB reads them on
// several threads: a file holds `part_rows` rows, or as many times that as
// fit an eighth of the rows written before it (so that a big export makes a
// few dozen files, not thousands), and the next one opens with the next row.
class Output {
 public:
  Output(fs::path first, std::size_t part_rows) : first_(std::move(first)), part_rows_(part_rows) { open_next(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) {
      for (const auto& file : files_) ::unlink(file.c_str());
    }
  }
  [[nodiscard]] int error() const { return error_; }
  // The whole rows of `rows`: a file never ends inside a row.
  bool write(const RowsText& rows) {
    std::size_t from = 0;
    for (std::size_t row = 0; row < rows.ends.size();) {
      if (fd_ < 0 && !open_next()) return false;
      const std::size_t limit = part_rows_ * std::max<std::size_t>(1, before_file_ / 8 / part_rows_);
      const std::size_t taken = std::min(limit - in_file_, rows.ends.size() - row);
      const std::size_t to = rows.ends[row + taken - 1];
      if (!write_all(std::string_view(rows.text).substr(from, to - from))) return false;
      from = to;
      row += taken;
      in_file_ += taken;
      if (in_file_ == limit && !close_file()) return false;
    }
    return true;
  }
  // The files written, in the rows' order (the first one even when no row
  // was written); they stay on disk once this is called.
  std::expected<std::vector<fs::path>, std::string> finish() {
    if (fd_ >= 0 && !close_file()) return std::unexpected(os_text(error_));
    kept_ = true;
    return files_;
  }

 private:
  bool open_next() {
    fs::path path = files_.empty() ? first_ : fs::path(first_.string() + "-" + std::to_string(files_.size()));
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = errno;
      return false;
    }
    files_.push_back(std::move(path));
    return true;
  }
  bool write_all(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool close_file() {
    const int closed = ::close(fd_);
    fd_ = -1;
    before_file_ += in_file_;
    in_file_ = 0;
    if (closed != 0) {
      error_ = errno;
      return false;
    }
    return true;
  }

  const fs::path first_;
  const std::size_t part_rows_;
  std::vector<fs::path> files_;
  int fd_ = -1;
  int error_ = 0;
  std::size_t in_file_ = 0;      // rows
  std::size_t before_file_ = 0;  // rows
  bool kept_ = false;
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

// The attribute names every thread of one scan has met, each under one
// number for the whole scan, found by the raw key text of a row (the common
// case: one spelling per attribute) and by the decoded name. Numbers are
// handed out in the order threads happen to meet names, so they only name
// the rows' members; the columns' order comes from the pieces' own order.
class SharedNames {
 public:
  std::expected<std::size_t, std::string> number_of_raw(std::string_view raw_key) {
    std::lock_guard lock(mutex_);
    if (auto found = by_raw_.find(raw_key); found != by_raw_.end()) return found->second;
    auto decoded = json::parse(raw_key);
    if (!decoded || !decoded->is_string()) return std::unexpected(std::string("Invalid attribute name in export row"));
    const std::string& name = decoded->as_string();
    std::size_t number = names_.size();
    if (auto found = by_name_.find(name); found != by_name_.end()) {
      number = found->second;
    } else {
      names_.push_back(name);
      by_name_.emplace(name, number);
    }
    by_raw_.emplace(std::string(raw_key), number);
    return number;
  }
  [[nodiscard]] std::string name(std::size_t number) const {
    std::lock_guard lock(mutex_);
    return names_[number];
  }

 private:
  mutable std::mutex mutex_;
  NameIndex by_raw_;
  NameIndex by_name_;
  std::vector<std::string> names_;
};

// What one stretch of the export held: the columns in the order it first
// met them, and the kinds of value each held there (by name number).
struct PieceColumns {
  std::vector<std::size_t> order;
  std::vector<ColumnStats> stats;
  std::vector<char> met;
};

// One thread's way to the shared numbers, keeping those it has asked for.
class ColumnLookup {
 public:
  explicit ColumnLookup(SharedNames& shared) : shared_(shared) {}
  std::expected<std::size_t, std::string> index_of_raw(std::string_view raw_key, PieceColumns& piece) {
    std::size_t number = 0;
    if (auto found = known_.find(raw_key); found != known_.end()) {
      number = found->second;
    } else {
      auto asked = shared_.number_of_raw(raw_key);
      if (!asked) return asked;
      number = *asked;
      known_.emplace(std::string(raw_key), number);
    }
    if (number >= piece.met.size()) {
      piece.met.resize(number + 1, 0);
      piece.stats.resize(number + 1);
    }
    if (piece.met[number] == 0) {
      piece.met[number] = 1;
      piece.order.push_back(number);
    }
    return number;
  }

 private:
  SharedNames& shared_;
  NameIndex known_;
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
std::expected<void, std::string> scan_item(std::string_view item, ColumnLookup& lookup, PieceColumns& piece,
                                           std::string& out) {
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
    auto index = lookup.index_of_raw(item.substr(i, key_end - i), piece);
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
    ColumnStats& stats = piece.stats[*index];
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

enum class Stopped : std::uint8_t { at_end, inside_row, failed };

// Where a scan of a stretch of the export stopped.
struct RangeScan {
  Stopped stopped = Stopped::at_end;
  // inside_row: the start of the row the stretch does not hold whole.
  std::size_t stop = 0;
  int arrays_open = 0;
  std::uint64_t rows = 0;
  std::string error;  // failed
};

// Reads the items of `data` as the file's top level, between two items and
// inside `arrays_open` arrays at its start: blanks, the one array's "[",
// "," and "]", and whole item objects.
RangeScan scan_range(std::string_view data, int arrays_open, ColumnLookup& lookup, PieceColumns& piece, RowsText& out) {
  RangeScan scan;
  std::size_t i = 0;
  const auto stop = [&](Stopped how, std::string error = {}) {
    scan.stopped = how;
    scan.stop = i;
    scan.arrays_open = arrays_open;
    scan.error = std::move(error);
    return scan;
  };
  for (;;) {
    while (i < data.size() && (is_blank(data[i]) || (arrays_open > 0 && data[i] == ','))) ++i;
    if (i >= data.size()) return stop(Stopped::at_end);
    const char c = data[i];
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
    if (c != '{') return stop(Stopped::failed, "Export row is not an object");
    const std::size_t end = value_end(data, i);
    if (end == std::string_view::npos) return stop(Stopped::inside_row);
    if (auto scanned_item = scan_item(data.substr(i, end - i), lookup, piece, out.text); !scanned_item) {
      return stop(Stopped::failed, std::move(scanned_item.error()));
    }
    out.ends.push_back(out.text.size());
    ++scan.rows;
    i = end;
  }
}

// A stretch of the export, most often ending at a line feed, read on a
// thread as if the top level started there inside `arrays_open` arrays.
// That guess holds when the stretch before ended right at its end in the
// same state, as it does for JSON Lines; otherwise its results are dropped
// and the stretch is read again from where the one before stopped. Any cut
// works that way: a row either lies whole in one stretch or is read again
// whole, and no row looks back before its own start.
struct Piece {
  std::string text;
  int arrays_open = 0;
  RangeScan scan;
  PieceColumns columns;
  RowsText rows;
  std::exception_ptr thrown;
  enum class State : std::uint8_t { queued, running, done } state = State::queued;

  void read(ColumnLookup& lookup) {
    try {
      rows.text.reserve(text.size() + text.size() / 4);
      scan = scan_range(text, arrays_open, lookup, columns, rows);
    } catch (...) {
      thrown = std::current_exception();
    }
  }
};

// Threads reading pieces, started as pieces wait for one (up to `most`).
// Whoever waits for a piece that no thread has taken yet reads it itself, so
// the scan goes on, one piece at a time, even without any thread.
class Readers {
 public:
  Readers(SharedNames& names, std::size_t most) : names_(names), most_(most) {}
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  ~Readers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  void submit(Piece& piece) {
    std::lock_guard lock(mutex_);
    queue_.push_back(&piece);
    if (queue_.size() > idle_ && threads_.size() < most_) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        // Fewer threads: the waiting side reads what none takes.
      }
    }
    work_.notify_one();
  }

  void finish(Piece& piece, ColumnLookup& own) {
    std::unique_lock lock(mutex_);
    if (piece.state == Piece::State::queued) {
      if (auto queued = std::find(queue_.begin(), queue_.end(), &piece); queued != queue_.end()) queue_.erase(queued);
      piece.state = Piece::State::running;
      lock.unlock();
      piece.read(own);
      lock.lock();
      piece.state = Piece::State::done;
      return;
    }
    done_.wait(lock, [&] { return piece.state == Piece::State::done; });
  }

 private:
  void run() {
    ColumnLookup lookup(names_);
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      Piece& piece = *queue_.front();
      queue_.pop_front();
      piece.state = Piece::State::running;
      lock.unlock();
      piece.read(lookup);
      lock.lock();
      piece.state = Piece::State::done;
      done_.notify_all();
    }
  }

  SharedNames& names_;
  const std::size_t most_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Piece*> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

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
      return fmt::format("DECIMAL({},{})", integer_digits + scale <= kNarrowDigits ? kNarrowDigits : kMaxDecimalDigits,
                         scale);
  }
  return "VARCHAR";
}

Column column_for(std::string attribute, const ColumnStats& stats) {
  Column column;
  column.attribute = std::move(attribute);
  column.texts = stats.strings;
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
    column.exponents = stats.exponents;
  }
  return column;
}

void assign_names(std::vector<Column>& columns, const std::vector<NamedAttribute>& earlier) {
  std::vector<std::string> attributes;
  attributes.reserve(columns.size());
  for (const auto& column : columns) attributes.push_back(column.attribute);
  std::vector<std::string> names = snapshot_column_names(attributes, earlier);
  for (std::size_t i = 0; i < columns.size(); ++i) columns[i].name = std::move(names[i]);
}

std::expected<ScannedExport, std::string> scan_json_export(const fs::path& export_path, const fs::path& rows_path,
                                                           const ScanOptions& options) {
  Input input(export_path, true);
  if (!input.open_error().empty()) return std::unexpected(input.open_error());
  Output output(rows_path, std::max<std::size_t>(1, options.part_rows));
  if (output.error() != 0) return std::unexpected(os_text(output.error()));

  const std::size_t piece_bytes = std::max<std::size_t>(1, options.piece_bytes);
  const std::size_t threads =
      options.threads != 0 ? options.threads : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  SharedNames names;
  ColumnLookup own(names);
  // Pieces in file order, read ahead by the readers; declared before them so
  // that the readers stop before the pieces go.
  std::deque<std::unique_ptr<Piece>> pending;
  Readers readers(names, threads);
  const std::size_t most_pending = threads + 2;

  // The guess for every piece but the first: a file that opens with "[" is
  // one array, read inside it.
  int guess = -1;
  const auto send = [&](std::string text) {
    int arrays_open = guess;
    if (guess < 0) {
      const std::size_t first = text.find_first_not_of(" \t\r\n");
      if (first == std::string::npos) return;  // blanks only: nothing to read
      guess = text[first] == '[' ? 1 : 0;
      arrays_open = 0;
    }
    auto& piece = *pending.emplace_back(std::make_unique<Piece>());
    piece.text = std::move(text);
    piece.arrays_open = arrays_open;
    readers.submit(piece);
  };
  // A chunk ends at a line feed (or the file's end); a long one is cut at
  // the first line feed after every `piece_bytes`.
  const auto send_chunk = [&](std::string chunk) {
    std::size_t from = 0;
    while (chunk.size() - from > piece_bytes) {
      const std::size_t line_end = chunk.find('\n', from + piece_bytes - 1);
      if (line_end == std::string::npos || line_end + 1 >= chunk.size()) break;
      send(chunk.substr(from, line_end + 1 - from));
      from = line_end + 1;
    }
    if (from == 0) {
      send(std::move(chunk));
    } else {
      send(chunk.substr(from));
    }
  };
  bool read_all = false;

  // What the pieces read, in file order.
  ScannedExport scanned;
  std::vector<std::size_t> order;
  std::vector<ColumnStats> stats;
  std::vector<char> met;
  // Where the file's reading stands after the pieces taken so far.
  int arrays_open = 0;
  std::string carry;  // the start of a row that the last piece did not hold whole
  for (;;) {
    while (!read_all && pending.size() < most_pending) {
      std::string chunk;
      if (input.next(chunk)) {
        send_chunk(std::move(chunk));
      } else {
        read_all = true;
      }
    }
    if (pending.empty()) break;
    Piece& piece = *pending.front();
    readers.finish(piece, own);
    if (piece.thrown) std::rethrow_exception(piece.thrown);
    std::string rescanned_text;
    RangeScan rescanned;
    PieceColumns rescanned_columns;
    RowsText rescanned_rows;
    const bool guessed_right = carry.empty() && piece.arrays_open == arrays_open;
    if (!guessed_right) {
      rescanned_text = std::move(carry) + piece.text;
      carry.clear();
      rescanned = scan_range(rescanned_text, arrays_open, own, rescanned_columns, rescanned_rows);
    }
    const std::string& text = guessed_right ? piece.text : rescanned_text;
    const RangeScan& scan = guessed_right ? piece.scan : rescanned;
    const PieceColumns& columns = guessed_right ? piece.columns : rescanned_columns;
    const RowsText& rows = guessed_right ? piece.rows : rescanned_rows;

    for (const std::size_t number : columns.order) {
      if (number >= met.size()) {
        met.resize(number + 1, 0);
        stats.resize(number + 1);
      }
      if (met[number] == 0) {
        met[number] = 1;
        order.push_back(number);
      }
      merge_stats(stats[number], columns.stats[number]);
    }
    scanned.rows += scan.rows;
    if (!output.write(rows)) return std::unexpected(os_text(output.error()));
    if (scan.stopped == Stopped::failed) return std::unexpected(scan.error);
    arrays_open = scan.arrays_open;
    if (scan.stopped == Stopped::inside_row) carry.assign(text, scan.stop);
    pending.pop_front();
  }
  if (!input.read_error().empty()) return std::unexpected(input.read_error());
  if (!carry.empty()) return std::unexpected(std::string("Export file ends inside a row"));
  auto files = output.finish();
  if (!files) return std::unexpected(std::move(files.error()));
  scanned.row_files = std::move(*files);
  for (const std::size_t number : order) {
    scanned.columns.push_back(column_for(names.name(number), stats[number]));
    scanned.columns.back().row_key = number;
  }
  assign_names(scanned.columns);
  return scanned;
}

std::expected<ScannedExport, std::string> scan_csv_export(const fs::path& export_path, const ExportKinds* kinds) {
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
        const ColumnStats* known = kinds == nullptr ? nullptr : kinds->find(field);
        stats.push_back(known != nullptr ? *known : ColumnStats{});
        // Without the export's kinds every field is a text, as it stands.
        if (kinds == nullptr) stats.back().strings = true;
      } else if (column < stats.size() && field.empty()) {
        stats[column].empty_fields = true;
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
  for (std::size_t c = 0; c < names.size(); ++c) {
    scanned.columns.push_back(column_for(std::move(names[c]), stats[c]));
    scanned.columns.back().row_key = c;
  }
  assign_names(scanned.columns);
  return scanned;
}

}  // namespace corvabel::snapshots::export_rows
