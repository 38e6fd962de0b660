// The result files of Athena editor queries: where they live, how they are
// written (Arrow IPC stream, through a temporary name), how the front end
// gives one back, the pruning of old query folders, and the CSV and JSON
// exports of a result file into the user's Downloads folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include <corvabel/app/unique_file.hpp>
#include <platform/arrow/ipc/any_stream_reader.hpp>
#include <platform/arrow/ipc/stream_writer.hpp>
#include <platform/base/random.hpp>
#include <platform/base/utf.hpp>

#include "corvabel_lib/service/athena_query_service.hpp"
#include "corvabel_lib/service/tools_service.hpp"
#include "export_files.hpp"

namespace corvabel_lib::service::athena_query_service {

namespace athena_results_detail {

namespace fs = std::filesystem;
namespace arrow = platform::arrow;

// Joined to the app data directory in athena_query_base_dir, create_private_dir and
// prune_old_query_results; all three must use this one name, or files would be written where
// pruning does not look.
constexpr std::string_view kQueriesFolder = "athena-queries";
using namespace ::corvabel_lib::service::export_files;

// The Arrow stream writer's output: straight to the descriptor.
class FdOutputStream final : public arrow::OutputStream {
 public:
  explicit FdOutputStream(int fd) noexcept : fd_(fd) {}
  // A nonzero result of write_fully is an error number, which becomes the message of the Arrow
  // error, so the stream writer's callers can report the system's reason.
  std::expected<void, arrow::Error> write(std::span<const std::uint8_t> bytes) override {
    if (const int error = write_fully(fd_, bytes.data(), bytes.size()); error != 0) {
      return std::unexpected(arrow::Error{errno_text(error)});
    }
    return {};
  }

 private:
  // Borrowed and not closed here: the OwnedFd in write_athena_arrow_ipc has to outlive the stream.
  int fd_;
};

// The path's components as the platform normalises them: interior "." and
// empty segments (repeated or trailing separators) do not count.
std::vector<std::string> normalized_components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const std::string& text = part.native();
    // "/a/./b/" gives "/", "a", "b". The leading "/" stays, so a relative path cannot match an
    // absolute root, and ".." stays too, because validate_athena_result_path_lexical looks for it
    // in this list.
    if (text.empty() || text == ".") continue;
    parts.push_back(text);
  }
  return parts;
}

// Compares whole components, not characters: "/q/id-10" does not lie under "/q/id-1" although the
// text begins the same. A path equal to the root counts as inside. The size test comes first, as
// std::equal would otherwise read past the end of a shorter path.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  const auto p = normalized_components(path);
  const auto r = normalized_components(root);
  return p.size() >= r.size() && std::equal(r.begin(), r.end(), p.begin());
}

// The canonical checks shared by the acknowledgement and the export.
std::expected<void, std::string> check_canonical_inside(const fs::path& query_dir, const fs::path& path,
                                                        std::string_view unresolved_path_message) {
  std::error_code error;
  // Both sides are resolved before they are compared. That way a link above the app data directory
  // does not cause a false refusal, while a link inside the query folder that leads elsewhere is
  // caught. canonical also fails on a path that does not exist, hence the two messages.
  const fs::path dir = fs::canonical(query_dir, error);
  if (error) return std::unexpected(std::string("Athena query result directory does not exist"));
  const fs::path resolved = fs::canonical(path, error);
  if (error) return std::unexpected(std::string(unresolved_path_message));
  if (!starts_with_components(resolved, dir)) {
    return std::unexpected(std::string("Athena query result path is outside the allowed directory"));
  }
  return {};
}

// Creates the folder and its missing parents; the query folders and their
// root are the owner's only.
std::error_code create_private_dir(const fs::path& app_data_dir, const fs::path& query_dir) {
  std::error_code error;
  // An existing folder is no error here. The mode of a new one depends on the process umask, so
  // the chmod below sets it outright, also on folders left from earlier runs.
  fs::create_directories(query_dir, error);
  if (error) return error;
  const fs::path root = app_data_dir / kQueriesFolder;
  // With an empty query id both paths are the same folder, and the second chmod changes nothing.
  for (const fs::path& dir : {root, query_dir}) {
    if (::chmod(dir.c_str(), 0700) != 0) return std::error_code(errno, std::generic_category());
  }
  return {};
}

// The text of column `c` in row `r` of the batch, when it holds one.
std::optional<std::string_view> cell_text(const arrow::AnyBatch& batch, std::size_t c, std::int64_t r) {
  const arrow::AnyArray& column = batch.columns[c];
  // Columns of another type, and dictionary-encoded ones, read as absent in every row, so the
  // exports show them as empty or null instead of failing. The returned view points into the batch
  // and is good only as long as the batch is.
  if (column.type().kind != arrow::AnyKind::Utf8 || column.is_dictionary() || column.is_null(r)) return std::nullopt;
  return column.bytes_value(r);
}

void append_csv_record(std::string& out, const std::vector<std::optional<std::string_view>>& fields) {
  if (fields.size() == 1 && (!fields[0] || fields[0]->empty())) {
    out.append("\"\"\n");  // a lone empty field would read back as no record at all
    return;
  }
  // An absent field adds nothing between its commas, so the plain values a, absent, b give "a,,b".
  // A record with no fields at all is an empty line.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (fields[i]) append_csv_field(out, *fields[i]);
  }
  out.push_back('\n');
}

// Walks every chosen row of the stream, batch by batch, in file order. The
// reader's columns point into the batch's message as read from the file, so
// a batch is held once, not a second time decoded.
template <class OnRow>
std::expected<void, std::string> walk_rows(arrow::ipc::AnyStreamReader& reader,
                                           const std::optional<std::unordered_set<std::uint64_t>>& chosen,
                                           OnRow&& on_row) {
  // Counts rows over the whole stream and is not reset for each batch, because the chosen indices
  // refer to the file: after a first batch of 100 rows, row 5 of the second is position 105.
  std::uint64_t position = 0;
  std::vector<std::optional<std::string_view>> values;
  for (;;) {
    // There are two layers: an outer failure is a read error, while an empty inner value marks the
    // end of the stream. Keeping the result in this scope keeps the batch, and the views into it,
    // alive during the callbacks.
    auto next = reader.next();
    if (!next) return std::unexpected(fmt::format("Failed to read Arrow batch: {}", next.error().message));
    if (!*next) return {};
    const arrow::AnyBatch& batch = **next;
    for (std::int64_t r = 0; r < batch.num_rows; ++r, ++position) {
      // The position advances in the loop header, so a skipped row still counts. A chosen index
      // beyond the last row matches nothing and is not reported.
      if (chosen && !chosen->contains(position)) continue;
      values.clear();
      for (std::size_t c = 0; c < batch.columns.size(); ++c) values.push_back(cell_text(batch, c, r));
      // The first failure of the callback ends the walk and is handed to the caller unchanged.
      if (auto done = on_row(values); !done) return done;
    }
  }
}

// The CSV export: the header of labels, then one record per chosen row.
std::expected<void, std::string> write_arrow_csv(arrow::ipc::AnyStreamReader& reader,
                                                 const std::vector<std::string>& labels,
                                                 const std::optional<std::unordered_set<std::uint64_t>>& chosen,
                                                 int fd) {
  BufferedFdWriter out(fd);
  std::string record;
  std::vector<std::optional<std::string_view>> header(labels.begin(), labels.end());
  append_csv_record(record, header);
  // The header goes out before any row is read, so a result without rows still exports its column
  // names.
  if (const int error = out.put(record); error != 0) {
    return std::unexpected(fmt::format("Failed to write CSV header: {}", errno_text(error)));
  }
  auto walked =
      walk_rows(reader, chosen,
                [&](const std::vector<std::optional<std::string_view>>& values) -> std::expected<void, std::string> {
                  record.clear();
                  // Sized by the labels and not by the batch, so that each record has as many
                  // fields as the header. Missing columns stay empty and surplus ones are dropped.
                  std::vector<std::optional<std::string_view>> fields(labels.size());
                  for (std::size_t i = 0; i < labels.size() && i < values.size(); ++i) fields[i] = values[i];
                  append_csv_record(record, fields);
                  if (const int error = out.put(record); error != 0) {
                    return std::unexpected(fmt::format("Failed to write CSV row: {}", errno_text(error)));
                  }
                  return {};
                });
  if (!walked) return walked;
  // Earlier puts may have left data in the buffer, so a full disk may show up only here; the
  // export counts as done only after this check.
  if (const int error = out.flush(); error != 0) {
    return std::unexpected(fmt::format("Failed to flush CSV: {}", errno_text(error)));
  }
  return {};
}

// The JSON export: one array of objects keyed by the labels.
std::expected<void, std::string> write_arrow_json(arrow::ipc::AnyStreamReader& reader,
                                                  const std::vector<std::string>& labels,
                                                  const std::optional<std::unordered_set<std::uint64_t>>& chosen,
                                                  bool pretty, int fd) {
  BufferedFdWriter out(fd);
  if (const int error = out.put("["); error != 0) {
    return std::unexpected(fmt::format("Failed to start JSON export: {}", errno_text(error)));
  }
  // Decides both the comma before an element and the form of the closing bracket: without any row
  // the output is "[]", also when pretty.
  bool first = true;
  std::string element;
  auto walked =
      walk_rows(reader, chosen,
                [&](const std::vector<std::optional<std::string_view>>& values) -> std::expected<void, std::string> {
                  element.clear();
                  // The comma is written ahead of each later element and not after each one, since
                  // the walk does not know which row is the last.
                  if (!first) element.push_back(',');
                  if (pretty) element.append("\n  ");
                  first = false;
                  element.push_back('{');
                  // One column "a" holding "1" gives {"a":"1"} in compact form; the pretty form
                  // puts each key on its own line, four spaces in.
                  for (std::size_t i = 0; i < labels.size(); ++i) {
                    if (i > 0) element.push_back(',');
                    if (pretty) element.append("\n    ");
                    append_json_string(element, labels[i]);
                    element.append(pretty ? ": " : ":");
                    // An absent cell becomes null while an empty text becomes "", so the two stay
                    // apart. Values are written as JSON strings even when they look like numbers,
                    // since the stored cells are text.
                    const std::optional<std::string_view> value = i < values.size() ? values[i] : std::nullopt;
                    if (value) {
                      append_json_string(element, *value);
                    } else {
                      element.append("null");
                    }
                  }
                  // Skipped without labels, so that an object with no keys stays "{}" instead of
                  // being split over two lines.
                  if (pretty && !labels.empty()) element.append("\n  ");
                  element.push_back('}');
                  if (const int error = out.put(element); error != 0) {
                    return std::unexpected(fmt::format("Failed to write JSON row: {}", errno_text(error)));
                  }
                  return {};
                });
  if (!walked) return walked;
  if (const int error = out.put(pretty && !first ? "\n]" : "]"); error != 0) {
    return std::unexpected(fmt::format("Failed to finalize JSON export: {}", errno_text(error)));
  }
  if (const int error = out.flush(); error != 0) {
    return std::unexpected(fmt::format("Failed to finalize JSON export: {}", errno_text(error)));
  }
  return {};
}

// Bit `i` of a validity bitmap, growing it by zero bytes as needed.
void set_valid(std::vector<std::uint8_t>& bits, std::size_t i, bool valid) {
  // Arrow counts bits from the least significant: row 10 is in byte 1, bit 2, mask 4.
  const std::size_t byte = i / 8;
  if (bits.size() <= byte) bits.resize(byte + 1, 0);
  const auto mask = static_cast<std::uint8_t>(1u << (i % 8));
  bits[byte] = valid ? static_cast<std::uint8_t>(bits[byte] | mask) : static_cast<std::uint8_t>(bits[byte] & ~mask);
}

// A text column of `rows` absent cells.
std::shared_ptr<arrow::ArrayData> null_column(std::size_t rows) {
  auto data = std::make_shared<arrow::ArrayData>();
  data->type = arrow::TypeId::Utf8;
  data->length = static_cast<std::int64_t>(rows);
  // Arrow needs one more offset than there are cells, as cell i runs from offset i to offset i +
  // 1. All zeros make each cell empty, and the single zero of a column without rows is the start
  // that append_cell builds on.
  data->offsets.assign(rows + 1, 0);
  // Every bit clear; a column without rows (or, later, without a null) has
  // no bitmap at all, as the library's builders leave it.
  if (rows > 0) data->validity.assign((rows + 7) / 8, 0);
  return data;
}

// Appends one cell as row `row` (the column's length) of a text column.
void append_cell(arrow::ArrayData& data, std::size_t row, const std::optional<std::string>& cell) {
  // Appending "ab", absent, "c" to an empty column gives the bytes "abc", the offsets 0, 2, 2, 3
  // and the validity bits 1, 0, 1, the first row being the lowest bit. A present cell touches the
  // bitmap only if there is one already.
  if (cell) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(cell->data());
    data.bytes.insert(data.bytes.end(), bytes, bytes + cell->size());
    if (!data.validity.empty()) set_valid(data.validity, row, true);
  } else {
    if (data.validity.empty()) {
      // The bitmap starts at the first absent cell: every earlier one is present.
      for (std::size_t i = 0; i < row; ++i) set_valid(data.validity, i, true);
    }
    // This call also creates the bitmap when row 0 is the absent one: the loop above does nothing
    // then, and set_valid grows the vector from empty.
    set_valid(data.validity, row, false);
  }
  // The new end is also the start of the next cell. An absent cell adds no bytes and so repeats
  // the previous offset.
  data.offsets.push_back(static_cast<std::int32_t>(data.bytes.size()));
  ++data.length;
}

}  // namespace athena_results_detail

namespace results_detail = athena_results_detail;

// Any text that matches neither name gives no format, leaving the caller to decide how to report
// it.
std::optional<AthenaQueryExportFormat> AthenaQueryExportFormat::from_str(std::string_view text) {
  if (results_detail::ascii_iequals(text, "json")) return AthenaQueryExportFormat{Kind::json};
  if (results_detail::ascii_iequals(text, "csv")) return AthenaQueryExportFormat{Kind::csv};
  return std::nullopt;
}

AthenaResultRows::AthenaResultRows(std::size_t width, const std::vector<Row>& rows) {
  // Must come before the rows: push_back fills only the columns that exist and would otherwise
  // just count.
  set_width(width);
  for (const Row& row : rows) push_back(row);
}

void AthenaResultRows::set_width(std::size_t width) {
  // The first nonzero width is final and later calls are ignored. Rows counted before it are made
  // up for by starting each column with size_ absent cells, which keeps all columns equally long.
  if (!columns_.empty()) return;
  columns_.reserve(width);
  for (std::size_t c = 0; c < width; ++c) columns_.push_back(results_detail::null_column(size_));
}

void AthenaResultRows::push_back(const Row& row) {
  static const std::optional<std::string> absent;
  // The row is fitted to the width: with three columns, a row of two cells gets an absent third,
  // and a fourth cell would be dropped.
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    results_detail::append_cell(*columns_[c], size_, c < row.size() ? row[c] : absent);
  }
  // Advanced only after all columns have their cell, since append_cell takes it as the index of
  // the new row. It counts rows even while there are no columns.
  ++size_;
}

// Indices are not checked: row must be below the row count and column below the width. The view
// points into the column's bytes, so a later push_back or clear may invalidate it.
std::optional<std::string_view> AthenaResultRows::cell(std::size_t row, std::size_t column) const {
  const platform::arrow::ArrayData& data = *columns_[column];
  // No bitmap means that every cell is present, so it has to be tested before it is indexed.
  if (!data.validity.empty() && ((data.validity[row / 8] >> (row % 8)) & 1) == 0) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(data.bytes.data());
  return std::string_view(bytes + data.offsets[row],
                          static_cast<std::size_t>(data.offsets[row + 1] - data.offsets[row]));
}

void AthenaResultRows::clear() {
  // Each column is replaced by a fresh one and not emptied in place, so whoever shares the old
  // column data keeps it intact. The width survives, and push_back can go on at once.
  for (auto& column : columns_) column = results_detail::null_column(0);
  size_ = 0;
}

std::vector<platform::arrow::Array> AthenaResultRows::arrays() const {
  std::vector<platform::arrow::Array> arrays;
  arrays.reserve(columns_.size());
  for (const auto& column : columns_) arrays.emplace_back(column);
  return arrays;
}

// Turns any text into a single path component: separators and dots become "_", so neither "/" nor
// ".." can survive. "ab/../c" becomes "ab____c". Different ids can map to the same name, as "a.b"
// and "a_b" do.
std::string sanitize_path_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      out.push_back(kept ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One "_" for the whole encoded character.
    std::size_t length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    std::size_t step = 1;
    // Takes only the continuation bytes that are really there, so a cut-off character does not
    // swallow its neighbour: the bytes E2 82 followed by "a" give "_a". A stray continuation byte
    // counts as one character.
    while (step < length && i + step < text.size() && (static_cast<unsigned char>(text[i + step]) & 0xC0) == 0x80) {
      ++step;
    }
    out.push_back('_');
    i += step;
  }
  return out;
}

std::filesystem::path athena_query_base_dir(const std::filesystem::path& app_data_dir,
                                            std::string_view query_execution_id) {
  const std::string component = sanitize_path_component(query_execution_id);
  std::filesystem::path dir = app_data_dir / results_detail::kQueriesFolder;
  // An empty id yields the common root folder itself.
  if (!component.empty()) dir /= component;
  return dir;
}

std::expected<std::string, std::string> write_athena_arrow_ipc(const std::filesystem::path& app_data_dir,
                                                               std::string_view query_execution_id,
                                                               const std::vector<std::string>& column_labels,
                                                               const AthenaResultRows& rows) {
  namespace arrow = platform::arrow;
  const std::filesystem::path dir = athena_query_base_dir(app_data_dir, query_execution_id);
  if (const auto error = results_detail::create_private_dir(app_data_dir, dir)) {
    return std::unexpected(fmt::format("Failed to create Athena query directory: {}", error.message()));
  }
  // A random name per call lets one query folder hold several results without one replacing
  // another. The temporary name sits in the same folder, which keeps the later rename within one
  // file system.
  const std::filesystem::path final_path = dir / fmt::format("query-{}.arrow", platform::base::uuid_v4());
  std::filesystem::path temp_path = final_path;
  temp_path += ".tmp";

  auto schema_value = std::make_shared<arrow::Schema>();
  // The fields are all nullable text and take the labels as given, duplicates included;
  // athena_export_labels makes them distinct at export.
  for (const auto& label : column_labels) {
    schema_value->fields.push_back(arrow::Field{label, arrow::TypeId::Utf8, true, {}});
  }
  const arrow::SchemaPtr schema = std::move(schema_value);
  // A statement without result columns (DDL) has no rows to keep: its file is
  // the stream of an empty schema with one empty batch.
  const std::int64_t row_count = column_labels.empty() ? 0 : static_cast<std::int64_t>(rows.size());
  // The held columns go into the batch as they are; a label past them is a
  // column of absent cells, a held column past the labels is left out.
  std::vector<arrow::Array> columns = rows.arrays();
  // Only ever shrinks. Missing columns are added by the loop below, as they need rows.size()
  // absent cells to match the length of the others.
  columns.resize(std::min(columns.size(), column_labels.size()));
  while (columns.size() < column_labels.size()) columns.emplace_back(results_detail::null_column(rows.size()));

  // Called on the spot, so that every failure returns to the single place below that removes the
  // temporary file. The columns are moved from, so it can run only once.
  const auto written = [&]() -> std::expected<void, std::string> {
    auto batch = arrow::RecordBatch::make(schema, std::move(columns), row_count);
    if (!batch) return std::unexpected(fmt::format("Failed to build Arrow batch: {}", batch.error().message));
    // O_EXCL and O_NOFOLLOW make the open fail if the name already exists or is a link, so nothing
    // existing is overwritten. Mode 0600 keeps the result readable by the owner only.
    const results_detail::OwnedFd fd(
        ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
      return std::unexpected(fmt::format("Failed to create Arrow IPC: {}", results_detail::errno_text(errno)));
    results_detail::FdOutputStream out(fd.get());
    auto writer = arrow::ipc::StreamWriter::open(out, schema);
    if (!writer) return std::unexpected(fmt::format("Failed to create Arrow IPC writer: {}", writer.error().message));
    if (auto put = writer->write(*batch); !put) {
      return std::unexpected(fmt::format("Failed to write Arrow IPC: {}", put.error().message));
    }
    // Must precede the rename, because the stream has to be complete before the file gets its
    // final name. A reader sees the whole file under that name or none.
    if (auto finished = writer->finish(); !finished) {
      return std::unexpected(fmt::format("Failed to finalize Arrow IPC: {}", finished.error().message));
    }
    if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
      return std::unexpected(fmt::format("Failed to finalize Arrow IPC file: {}", results_detail::errno_text(errno)));
    }
    return {};
  }();
  if (!written) {
    ::unlink(temp_path.c_str());
    return std::unexpected(written.error());
  }
  if (!platform::base::is_valid_utf8(final_path.native()))
    return std::unexpected(std::string("Invalid Arrow IPC path"));
  return final_path.native();
}

// Looks at the text of the path and does not resolve links, so it also works for a file that is
// already gone. Callers follow it with check_canonical_inside for what is on disk.
std::expected<void, std::string> validate_athena_result_path_lexical(const std::filesystem::path& query_dir,
                                                                     const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(std::string("Athena query result path must be absolute"));
  // A NUL byte would cut the path short of what it reads as.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(std::string("Athena query result path is invalid"));
  }
  // Has to come before the prefix comparison: "/q/id/../other" begins with the components of
  // "/q/id" and would pass it.
  for (const auto& part : results_detail::normalized_components(path)) {
    if (part == "..") {
      return std::unexpected(std::string("Athena query result path cannot contain traversal components"));
    }
  }
  std::filesystem::path root = query_dir;
  // The path is absolute by now, so a relative root could not match until it is made absolute too.
  if (!root.is_absolute()) {
    std::error_code error;
    const std::filesystem::path cwd = std::filesystem::current_path(error);
    if (error) return std::unexpected(fmt::format("Failed to resolve current directory: {}", error.message()));
    root = cwd / query_dir;
  }
  if (!results_detail::starts_with_components(path, root)) {
    return std::unexpected(std::string("Athena query result path is outside the allowed directory"));
  }
  return {};
}

// Deletes a result file once the front end is done with it. Acknowledging the same path twice
// succeeds both times, since a missing file is not an error.
std::expected<void, std::string> ack_query_result_path(const std::filesystem::path& app_data_dir,
                                                       std::string_view query_execution_id,
                                                       const std::filesystem::path& path) {
  const std::filesystem::path dir = athena_query_base_dir(app_data_dir, query_execution_id);
  if (auto lexical = validate_athena_result_path_lexical(dir, path); !lexical) return lexical;
  std::error_code error;
  // exists follows links, so a link without a target counts as missing and takes the second
  // branch, where the parent folder is checked in its place. If the parent is missing too, there
  // is nothing to resolve, and the unlink below ends in ENOENT.
  if (std::filesystem::exists(path, error)) {
    if (auto inside = results_detail::check_canonical_inside(dir, path, "Athena query result file does not exist");
        !inside) {
      return inside;
    }
  } else if (path.has_parent_path() && std::filesystem::exists(path.parent_path(), error)) {
    if (auto inside = results_detail::check_canonical_inside(dir, path.parent_path(),
                                                             "Athena query result directory does not exist");
        !inside) {
      return inside;
    }
  }
  // Removes the name itself: for a link, the link goes and its target stays.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("Failed to delete Athena query result: {}", results_detail::errno_text(errno)));
  }
  return {};
}

void prune_old_query_results(const std::filesystem::path& app_data_dir) {
  prune_old_query_results(app_data_dir, std::filesystem::file_time_type::clock::now());
}

void prune_old_query_results(const std::filesystem::path& app_data_dir, std::filesystem::file_time_type now) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::directory_iterator entries(app_data_dir / results_detail::kQueriesFolder, error);
  // Usually there is just no folder yet, and so nothing to prune; any other failure to open it is
  // passed over too.
  if (error) return;
  // One day. A folder's modification time moves when a file in it is created, renamed or removed,
  // so writing a new result renews the whole folder. One exactly a day old is kept, as the
  // comparison below is strict.
  const fs::file_time_type cutoff = now - std::chrono::seconds(86'400);
  for (const fs::directory_entry& entry : entries) {
    // Does not follow links, so a link to a folder is left alone, as are loose files. An entry
    // that cannot be examined is skipped and the others still get their turn.
    const fs::file_status status = entry.symlink_status(error);
    if (error || status.type() != fs::file_type::directory) continue;
    const fs::file_time_type modified = fs::last_write_time(entry.path(), error);
    if (error) continue;
    if (modified < cutoff) fs::remove_all(entry.path(), error);
  }
}

// Gives each column a distinct, nonblank label, which the JSON export needs for its keys. The
// names "a", "a", "", "a_2" become "a", "a_2", "col_2", "a_2_2": the number in "col_" is the
// position counted from zero.
std::vector<std::string> athena_export_labels(const std::vector<std::string>& field_names) {
  std::vector<std::string> labels;
  labels.reserve(field_names.size());
  std::unordered_set<std::string> taken;
  for (std::size_t i = 0; i < field_names.size(); ++i) {
    std::string base =
        results_detail::trim_unicode_white_space(field_names[i]).empty() ? fmt::format("col_{}", i) : field_names[i];
    std::string label = base;
    // Tests against labels already given out, generated ones included, so a suffix cannot collide
    // with an earlier real name.
    for (std::uint64_t n = 2; taken.contains(label); ++n) label = fmt::format("{}_{}", base, n);
    taken.insert(label);
    labels.push_back(std::move(label));
  }
  return labels;
}

std::expected<std::string, std::string> export_query_result_path(
    const std::filesystem::path& app_data_dir, std::string_view query_execution_id,
    const std::filesystem::path& result_path, AthenaQueryExportFormat format, std::string_view filename,
    const std::optional<std::vector<std::uint64_t>>& row_indices, bool pretty,
    const std::filesystem::path& output_dir) {
  namespace arrow = platform::arrow;
  const std::filesystem::path dir = athena_query_base_dir(app_data_dir, query_execution_id);
  if (auto lexical = validate_athena_result_path_lexical(dir, result_path); !lexical) {
    return std::unexpected(lexical.error());
  }
  // Unlike the acknowledgement, the export needs the file to exist, so a missing one is an error
  // here.
  if (auto inside = results_detail::check_canonical_inside(dir, result_path, "Athena query result file does not exist");
      !inside) {
    return std::unexpected(inside.error());
  }
  // No list at all means all rows; a list that is present but empty is refused before anything is
  // opened or created.
  if (row_indices && row_indices->empty()) return std::unexpected(std::string("No rows selected for export"));

  // Declared ahead of the input and the reader, so it is destroyed after them: the rows are still
  // read through this descriptor while the export is being written.
  const results_detail::OwnedFd source(::open(result_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) {
    return std::unexpected(fmt::format("Failed to open Arrow IPC: {}", results_detail::errno_text(errno)));
  }
  arrow::FdInputFile input(source.get());
  auto reader = arrow::ipc::AnyStreamReader::open(input);
  if (!reader) return std::unexpected(fmt::format("Failed to read Arrow IPC: {}", reader.error().message));
  std::vector<std::string> names;
  for (const auto& field : reader->schema()->fields) names.push_back(field.name);
  const std::vector<std::string> labels = athena_export_labels(names);

  // Checked before the output folder is created, so a refused name leaves nothing behind on disk.
  if (auto checked = results_detail::check_export_filename(filename); !checked) return std::unexpected(checked.error());

  std::error_code error;
  std::filesystem::create_directories(output_dir, error);
  if (error) return std::unexpected(fmt::format("Failed to create downloads directory: {}", error.message()));
  const std::string output_name = results_detail::export_file_name(filename, format.extension());
  const bool json = format.kind == AthenaQueryExportFormat::Kind::json;
  std::optional<std::unordered_set<std::uint64_t>> chosen;
  // The set drops duplicates and the order of selection: indices 7, 3, 3 export row 3 and then row
  // 7, each once.
  if (row_indices) chosen.emplace(row_indices->begin(), row_indices->end());
  // Written without a name and named once complete: a save cut short leaves
  // no partial file under a name the user sees.
  auto target = corvabel::app::write_unique_file(
      output_dir / output_name,
      [&](int fd) {
        // The reader moves forward through the stream, so this callback can produce the rows only
        // once. The pretty flag has no effect on CSV.
        return json ? results_detail::write_arrow_json(*reader, labels, chosen, pretty, fd)
                    : results_detail::write_arrow_csv(*reader, labels, chosen, fd);
      },
      json ? "Failed to write JSON: " : "Failed to write CSV: ");
  if (!target) return std::unexpected(target.error());
  if (!platform::base::is_valid_utf8(target->native())) return std::unexpected(std::string("Invalid export path"));
  return target->native();
}

}  // namespace corvabel_lib::service::athena_query_service
