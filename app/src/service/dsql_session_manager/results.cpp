/*
 * Turns stored Arrow data into the text cells and column descriptions of the result grid, and
 * chooses where an export is saved. Columns can be described from an Arrow schema or from decoded
 * column specs; both routes pass the type name through the same annotation lookup, so they give
 * the same kind of entry. A window is converted row by row, one optional string per cell. The
 * functions share no mutable state, and only the export path code touches the file system.
 */
#include "corvabel_lib/service/dsql_session_manager/results.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include <corvabel/sql_results/export/export.hpp>

namespace corvabel_lib::service::dsql_session_manager::results {
namespace {

namespace arrow = platform::arrow;

// Matched exactly and with case, so "numeric" is annotated while "text" or "NUMERIC" is not. The
// array size is written out and has to grow with the list.
constexpr std::array<std::string_view, 13> kAnnotated{"bool",      "bytea",       "date",     "time",    "timetz",
                                                      "timestamp", "timestamptz", "interval", "numeric", "json",
                                                      "jsonb",     "uuid",        "inet"};

// Only the text is folded to lower case, so the suffix must already be lower case: "Report.CSV"
// ends with ".csv". Folding is limited to ASCII and does not depend on the locale.
bool ascii_iends_with(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char a = tail[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != suffix[i]) return false;
  }
  return true;
}

// The result is a view into the caller's text, which must outlive it. Blanks inside the text stay.
std::string_view trim_blanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> annotation_for(std::string_view type_name) {
  for (std::string_view annotated : kAnnotated) {
    if (annotated == type_name) return std::string(type_name);
  }
  return std::nullopt;
}

// The type name comes from the field's "dsql.type" metadata. A field without it is listed as
// "unknown", which has no annotation.
std::vector<DsqlResultColumn> result_columns(const arrow::Schema& schema) {
  std::vector<DsqlResultColumn> out;
  out.reserve(schema.fields.size());
  for (const arrow::Field& field : schema.fields) {
    auto type = field.metadata.find("dsql.type");
    std::string type_name = type == field.metadata.end() ? std::string("unknown") : type->second;
    // Looked up before type_name is moved into the column on the next line.
    std::optional<std::string> annotation = annotation_for(type_name);
    out.push_back({field.name, std::move(type_name), std::move(annotation)});
  }
  return out;
}

// Columns go through resolve_columns with the domain map first, and the name shown is that of the
// resolved decode type.
std::vector<DsqlResultColumn> columns_from_meta(std::span<const corvabel::dsql::decode::ColumnSpec> columns,
                                                const corvabel::dsql::decode::DomainMap& domains) {
  std::vector<DsqlResultColumn> out;
  for (const auto& column : corvabel::dsql::decode::resolve_columns(columns, domains)) {
    std::string type_name(column.decode_type.name());
    std::optional<std::string> annotation = annotation_for(type_name);
    out.push_back({column.name, std::move(type_name), std::move(annotation)});
  }
  return out;
}

// A finite value keeps the text passed in; the others get fixed spellings. NaN is tested first
// because it compares false with everything and its sign is not shown.
std::string float_text(std::string text, double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return text;
}

// SQL NULL is nullopt, which keeps it distinct from an empty string.
std::optional<std::string> cell_text(const arrow::Array& column, std::int64_t row) {
  if (column.is_null(row)) return std::nullopt;
  switch (column.type().id()) {
    case arrow::TypeId::Boolean:
      return std::string(column.bool_value(row) ? "t" : "f");
    case arrow::TypeId::Int16:
    case arrow::TypeId::Int32:
    case arrow::TypeId::Int64:
      return std::to_string(column.int_value(row));
    // The export's own routine, so a cell reads as the same digits in the grid
    // and in an exported file (std::to_chars' fixed form writes every binary
    // digit of a large or tiny value instead of the shortest ones).
    case arrow::TypeId::Float32:
    case arrow::TypeId::Float64:
      return corvabel::sql_results::export_::float_text(column.float_value(row), column.type().fixed_width());
    case arrow::TypeId::Binary: {
      static constexpr char kHex[] = "0123456789abcdef";
      const std::string_view bytes = column.bytes_value(row);
      std::string out = "\\x";
      out.reserve(2 + bytes.size() * 2);
      for (const char c : bytes) {
        // The cast to unsigned matters: where char is signed, a byte from 0x80 up would be
        // negative and give a bad index into kHex. Bytes 1F A0 come out as \x1fa0.
        const auto b = static_cast<unsigned char>(c);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
      return out;
    }
    case arrow::TypeId::Utf8:
      return std::string(column.bytes_value(row));
  }
  // Reached only for a type id outside the cases above; the cell is then empty text, not NULL.
  return std::string();
}

// Arrow stores values by column and the grid wants rows, so each row gathers its cell from every
// column in column order. A batch without rows gives an empty list.
std::vector<std::vector<std::optional<std::string>>> window_rows(const arrow::RecordBatch& batch) {
  std::vector<std::vector<std::optional<std::string>>> rows(static_cast<std::size_t>(batch.num_rows()));
  for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
    auto& cells = rows[static_cast<std::size_t>(r)];
    cells.reserve(batch.num_columns());
    for (std::size_t c = 0; c < batch.num_columns(); ++c) cells.push_back(cell_text(batch.column(c), r));
  }
  return rows;
}

// The name is checked in full before the folder is created, so a refused name leaves no new
// directory. The path returned is free at the time of the check but not reserved; export_result
// settles the final name when it writes.
std::expected<std::filesystem::path, std::string> export_path(const std::filesystem::path& folder,
                                                              std::string_view name_in, bool json) {
  const std::string_view name = trim_blanks(name_in);
  if (name.empty()) return std::unexpected(std::string("Export filename cannot be empty"));
  if (std::filesystem::path(name).is_absolute())
    return std::unexpected(std::string("Export filename must not be an absolute path"));
  // A NUL would cut the name short at the system call: refused like a separator.
  if (name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos || name == "." || name == "..")
    return std::unexpected(std::string("Export filename cannot contain path separators"));
  const std::string_view extension = json ? "json" : "csv";
  std::string file(name);
  // For CSV, "report" and "report." both become "report.csv", "Report.CSV" stays as it is, and
  // "data.json" becomes "data.json.csv".
  if (!ascii_iends_with(name, fmt::format(".{}", extension))) {
    while (!file.empty() && file.back() == '.') file.pop_back();
    file += fmt::format(".{}", extension);
  }
  // The file system's limit for one name (NAME_MAX), in bytes.
  constexpr std::size_t kMaxNameBytes = 255;
  if (file.size() > kMaxNameBytes)
    return std::unexpected(fmt::format(
        "Export filename is too long: a file name can have at most {} bytes with its extension, and this one has {}. "
        "Choose a shorter name.",
        kMaxNameBytes, file.size()));
  std::error_code error;
  // A folder that already exists is not an error here.
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(fmt::format("Failed to create the export folder: {}", error.message()));
  // The link itself is examined, not its target, so a dangling symbolic link still counts as
  // taken.
  const auto taken = [](const std::filesystem::path& candidate) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(candidate, ignored));
  };
  std::filesystem::path path = folder / file;
  if (!taken(path)) return path;
  const std::string stem = std::filesystem::path(file).stem().string();
  const std::string suffix = std::filesystem::path(file).extension().string();
  // If "report.csv" is taken, "report_1.csv" is tried, then "report_2.csv", until a free name
  // turns up.
  for (std::uint64_t n = 1;; ++n) {
    // A numbered name still fits the limit: the stem gives way, never in
    // the middle of a UTF-8 sequence.
    const std::string number = fmt::format("_{}{}", n, suffix);
    // With a 251-byte stem and ".csv", the ending "_1.csv" takes 6 bytes, so 249 stem bytes are
    // kept. If the byte at the cut is a UTF-8 continuation byte (10xxxxxx), the cut moves back to
    // the start of that character.
    std::size_t keep = std::min(stem.size(), kMaxNameBytes - number.size());
    while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    std::filesystem::path candidate = folder / (stem.substr(0, keep) + number);
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace corvabel_lib::service::dsql_session_manager::results
