/*
 * Streams the stored batches of a result into an open descriptor as CSV lines or one JSON array.
 * export_result settles the row selection and the column keys, writes the header or opening
 * bracket, then reads one batch at a time and formats each row into a reused line that goes
 * through the buffered writer. The batch list of the snapshot decides which batches are read, so
 * it is checked against the Arrow file on the way. Nothing is rolled back: an error can leave part
 * of the output in the descriptor.
 */
#include "corvabel/sql_results/export/export.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <platform/base/utf.hpp>

#include "../text_space.hpp"
#include "corvabel/sql_results/store/result_store.hpp"
#include "platform/arrow/io.hpp"
#include "platform/arrow/ipc.hpp"
#include "platform/json/number.hpp"
#include "platform/json/parser.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"

namespace corvabel::sql_results::export_ {

namespace pa = platform::arrow;

namespace export_detail {

constexpr std::size_t kBufferSize = 8 * 1024;

// Bytes to a file descriptor through an 8 KiB buffer.
class BufferedFdWriter {
 public:
  // Borrows the descriptor and never closes it. There is no flush on destruction, so bytes still
  // buffered are lost unless flush() is called last.
  explicit BufferedFdWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

  // Flushes first when the new bytes would not fit: with 8000 bytes held, 300 more make 8300,
  // above 8192, so the 8000 go out and the 300 are buffered. A piece of 8192 bytes or more skips
  // the buffer, but only after the flush, which keeps the bytes in order.
  std::expected<void, SqlResultError> write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kBufferSize) {
      if (auto r = flush(); !r) return r;
      if (bytes.size() >= kBufferSize) return write_all(bytes);
    }
    buffer_.append(bytes);
    return {};
  }

  // Empties the buffer even when the write failed, so a later call does not send the same bytes
  // again.
  std::expected<void, SqlResultError> flush() {
    auto r = write_all(buffer_);
    buffer_.clear();
    return r;
  }

 private:
  std::expected<void, SqlResultError> write_all(std::string_view bytes) {
    // One write may take fewer bytes than offered, so the loop goes on with the rest; a call
    // interrupted by a signal before writing anything is repeated.
    while (!bytes.empty()) {
      const auto n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(SqlResultError::io(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  int fd_;
  std::string buffer_;
};

// Stored texts are UTF-8 already; a byte that is not is written as U+FFFD so
// the file stays valid JSON.
void append_json_string(std::string& out, std::string_view s) { platform::json::append_quoted(out, s); }

// Quotes a field only when it holds a comma, a quote or a line break, and doubles inner quotes:
// a"b becomes "a""b".
void append_csv_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out.push_back('"');
  for (const char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// The array pointer refers into the current batch, so a Column must not outlive that batch.
struct Column {
  const pa::Array* array;
  ValueKind kind;
  annotations::TextKind text_kind;
};

// The CSV field text of one cell.
void append_csv_cell(std::string& out, const Column& col, std::int64_t row) {
  const auto& a = *col.array;
  // A null gives an empty field, the same output as an empty text.
  if (a.is_null(row)) return;
  switch (col.kind) {
    case ValueKind::Integer:
      out += fmt::format("{}", a.int_value(row));
      break;
    case ValueKind::Float:
      append_csv_field(out, float_text(a.float_value(row), a.type().fixed_width()));
      break;
    case ValueKind::Boolean:
      out += a.bool_value(row) ? "true" : "false";
      break;
    case ValueKind::Text:
      append_csv_field(out, a.bytes_value(row));
      break;
    case ValueKind::Binary:
      out += bytea_hex(a.bytes_value(row));
      break;
  }
}

// Parses the whole text just to learn whether it is valid; the parsed value is dropped and the
// caller embeds the original bytes.
bool is_embeddable_json(std::string_view text) { return platform::json::parse(text).has_value(); }

void append_json_value(std::string& out, const Column& col, std::int64_t row) {
  const auto& a = *col.array;
  if (a.is_null(row)) {
    out += "null";
    return;
  }
  switch (col.kind) {
    case ValueKind::Integer:
      out += fmt::format("{}", a.int_value(row));
      break;
    case ValueKind::Float: {
      const auto text = float_text(a.float_value(row), a.type().fixed_width());
      // NaN and the infinities have no JSON number form, so they are written as strings.
      if (is_json_number(text)) {
        out += text;
      } else {
        append_json_string(out, text);
      }
      break;
    }
    case ValueKind::Boolean:
      out += a.bool_value(row) ? "true" : "false";
      break;
    case ValueKind::Binary:
      append_json_string(out, bytea_hex(a.bytes_value(row)));
      break;
    case ValueKind::Text: {
      const auto text = a.bytes_value(row);
      // Annotated text is copied unquoted only after it passes the check for its kind, so a
      // numeric 1.50 keeps its trailing zero while a numeric NaN, or json text that does not
      // parse, falls back to a quoted string.
      if ((col.text_kind == annotations::TextKind::Numeric && is_json_number(text)) ||
          (col.text_kind == annotations::TextKind::Json && is_embeddable_json(text))) {
        out += text;
      } else {
        append_json_string(out, text);
      }
      break;
    }
  }
}

SqlResultError corrupt(const store::Snapshot& snapshot, std::string reason) {
  return SqlResultError::corrupt(snapshot.meta.id, std::move(reason));
}

}  // namespace export_detail

std::expected<ExportFormat, std::string> export_format_from_json(const platform::json::Value& value) {
  std::string_view name;
  if (const auto* s = value.if_string()) {
    name = *s;
  } else if (const auto* o = value.if_object(); o && o->size() == 1 && (*o)[0].value.is_null()) {
    name = (*o)[0].key;
  } else {
    return std::unexpected(std::string("invalid type: expected `csv` or `json`"));
  }
  if (name == "csv") return ExportFormat::Csv;
  if (name == "json") return ExportFormat::Json;
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected `csv` or `json`", platform::base::echo_text(name)));
}

platform::json::ReadResult from_json(const platform::json::Value& value, ExportFormat& out) {
  static constexpr std::array<std::string_view, 2> kNames{"csv", "json"};
  return platform::json::read_enum(value, out, kNames);
}

ValueKind value_kind(pa::DataType type) noexcept {
  switch (type.id()) {
    case pa::TypeId::Boolean:
      return ValueKind::Boolean;
    case pa::TypeId::Int16:
    case pa::TypeId::Int32:
    case pa::TypeId::Int64:
      return ValueKind::Integer;
    case pa::TypeId::Float32:
    case pa::TypeId::Float64:
      return ValueKind::Float;
    case pa::TypeId::Binary:
      return ValueKind::Binary;
    case pa::TypeId::Utf8:
      return ValueKind::Text;
  }
  return ValueKind::Text;
}

// Gives one key per name, in the same order. Generated keys go into the same set as given names,
// so a later column really named like a generated key is renamed in turn instead of clashing.
std::vector<std::string> dedupe_column_keys(std::span<const std::string> names) {
  std::set<std::string, std::less<>> used;
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string candidate = text_space::trim_unicode_space(names[i]).empty() ? fmt::format("col_{}", i) : names[i];
    if (used.insert(candidate).second) {
      keys.push_back(std::move(candidate));
      continue;
    }
    // Ends because each n gives a different text and the set is finite.
    for (std::uint64_t n = 2;; ++n) {
      auto tried = fmt::format("{}_{}", candidate, n);
      if (used.insert(tried).second) {
        keys.push_back(std::move(tried));
        break;
      }
    }
  }
  return keys;
}

// The width matters for 4-byte values: a stored 0.1 prints as 0.1, whereas the digits of its
// widened double would be longer.
std::string float_text(double value, int width) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Shortest round trip at the value's own width, positional (std::to_chars
  // with chars_format::fixed writes every binary digit from 2^53 on instead).
  return width == 4 ? platform::json::plain_decimal_text_single(static_cast<float>(value))
                    : platform::json::plain_decimal_text(value);
}

std::string bytea_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + bytes.size() * 2);
  for (const char ch : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside the table
    // without this cast.
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

bool is_json_number(std::string_view text) noexcept { return platform::json::is_json_number(text); }

std::expected<std::uint64_t, SqlResultError> export_result(int fd, const store::Snapshot& snapshot, ExportFormat format,
                                                           const ExportOptions& options) {
  using namespace export_detail;
  std::vector<std::uint64_t> selection;
  if (options.row_indices) {
    // An empty selection is refused, while an absent one means every row.
    if (options.row_indices->empty()) {
      return std::unexpected(
          SqlResultError{SqlResultError::Kind::InvalidExport, {}, "No rows selected for export", {}, 0});
    }
    selection = *options.row_indices;
    // Sorting serves the binary search per batch and lets unique, which drops only neighbours,
    // remove all repeats. Rows therefore come out in stored order, once each: 5, 2, 5 exports rows
    // 2 and 5.
    std::sort(selection.begin(), selection.end());
    selection.erase(std::unique(selection.begin(), selection.end()), selection.end());
  }
  const auto& fields = snapshot.schema->fields;
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.name);
  const auto keys = dedupe_column_keys(names);

  BufferedFdWriter out(fd);
  std::vector<std::string> json_keys;
  std::string line;
  if (format == ExportFormat::Json) {
    // Keys are quoted and escaped once here and reused for each row.
    for (const auto& k : keys) {
      std::string encoded;
      append_json_string(encoded, k);
      json_keys.push_back(std::move(encoded));
    }
    line = "[";
  } else {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i) line.push_back(',');
      append_csv_field(line, keys[i]);
    }
    if (keys.size() == 1 && keys[0].empty()) line = "\"\"";
    line.push_back('\n');
  }
  if (auto r = out.write(line); !r) return std::unexpected(r.error());

  auto file = snapshot.open_file();
  if (!file) return std::unexpected(file.error());
  pa::FdInputFile input(file->fd());
  auto reader = pa::ipc::FileReader::open(input);
  if (!reader) return std::unexpected(SqlResultError::arrow(reader.error().message));
  const auto& batches = snapshot.meta.batches;
  if (reader->num_batches() != batches.size()) {
    return std::unexpected(corrupt(snapshot, "record batch count differs from metadata"));
  }

  std::uint64_t written = 0;
  std::vector<Column> columns;
  std::vector<std::int64_t> rows;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const auto& meta = batches[b];
    rows.clear();
    if (options.row_indices) {
      // Finds the first selected position at or after the batch start, so the subtraction below
      // cannot wrap. With row_offset 100 and row_count 50, a selection of 20, 120, 149, 150 yields
      // local rows 20 and 49 and stops at 150. Positions that fall in no batch are skipped without
      // an error and are missing from the returned count.
      auto it = std::lower_bound(selection.begin(), selection.end(), meta.row_offset);
      for (; it != selection.end() && *it - meta.row_offset < meta.row_count; ++it) {
        rows.push_back(static_cast<std::int64_t>(*it - meta.row_offset));
      }
      // A batch without selected rows is not read from the file at all.
      if (rows.empty()) continue;
    }
    if (b >= reader->num_batches()) return std::unexpected(corrupt(snapshot, "record batch is missing"));
    auto batch = reader->read_batch(b);
    if (!batch) return std::unexpected(SqlResultError::arrow(batch.error().message));
    // The selection was placed by "meta.json": a batch of another size would
    // shift every row after it.
    if (static_cast<std::uint64_t>(batch->num_rows()) != meta.row_count) {
      return std::unexpected(corrupt(snapshot, "record batch row count differs from metadata"));
    }
    // Rebuilt for each batch because the array pointers belong to the batch just read.
    columns.clear();
    for (std::size_t c = 0; c < fields.size(); ++c) {
      columns.push_back({&batch->column(c), value_kind(fields[c].type), annotations::text_kind(fields[c])});
    }
    if (!options.row_indices) {
      for (std::int64_t r = 0; r < batch->num_rows(); ++r) rows.push_back(r);
    }
    for (const auto r : rows) {
      line.clear();
      if (format == ExportFormat::Csv) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
          if (c) line.push_back(',');
          append_csv_cell(line, columns[c], r);
        }
        // A lone null or empty cell would leave a blank line, which many CSV readers skip; the
        // quoted empty field keeps the row.
        if (columns.size() == 1 && line.empty()) line = "\"\"";
        line.push_back('\n');
      } else {
        // The separator goes before each row but the first. It depends on the running total, not
        // on the batch, so it stays right across batches and skipped ones.
        if (written) line.push_back(',');
        if (options.pretty) line += "\n  ";
        line.push_back('{');
        for (std::size_t c = 0; c < columns.size(); ++c) {
          if (c) line.push_back(',');
          if (options.pretty) line += "\n    ";
          line += json_keys[c];
          line += options.pretty ? ": " : ":";
          append_json_value(line, columns[c], r);
        }
        // Without columns the braces stay together as {} in pretty mode too.
        if (options.pretty && !columns.empty()) line += "\n  ";
        line.push_back('}');
      }
      if (auto w = out.write(line); !w) return std::unexpected(w.error());
      ++written;
    }
  }
  if (format == ExportFormat::Json) {
    // With no rows written, pretty output also ends as [] on one line.
    if (auto w = out.write(written && options.pretty ? "\n]" : "]"); !w) return std::unexpected(w.error());
  }
  // The last buffered bytes reach the descriptor only here, so a full disk may first show up at
  // this step.
  if (auto w = out.flush(); !w) return std::unexpected(w.error());
  return written;
}

}  // namespace corvabel::sql_results::export_
