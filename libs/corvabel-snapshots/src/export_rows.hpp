#pragma once

// The rows of an export file made ready for DuckDB with every value exact.
//
// DuckDB's own readers guess column types from a sample and read JSON
// numbers through doubles, so a snapshot left to them loses digits and fails
// on attributes that appear late. Instead one pass over the whole export
// notes what kinds of value every attribute holds and, for a JSON export,
// writes the rows again with every number as its text, which DuckDB then
// reads into the column types named here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace corvabel::snapshots::export_rows {

// What one attribute held over every row.
struct ColumnStats {
  bool strings = false;
  bool booleans = false;
  bool objects = false;
  bool arrays = false;
  bool numbers = false;
  // Of the numbers: all written as plain integers that fit a signed 64-bit one.
  bool all_bigint = true;
  // Digits left of the point and right of it, the most any number needed.
  std::uint32_t integer_digits = 0;
  std::uint32_t scale = 0;
  // A number that no DECIMAL(38, s) holds (more digits, a huge exponent).
  bool too_wide = false;
  // CSV only: a field that was empty.
  bool empty_fields = false;
};

// How a column is read back and what DuckDB type it gets.
enum class ColumnKind : std::uint8_t { text, json, boolean, bigint, decimal };

struct Column {
  std::string attribute;  // the attribute's name in the export
  std::string name;       // the column's name in the snapshot
  ColumnKind kind = ColumnKind::text;
  std::uint32_t scale = 0;           // for decimal
  std::uint32_t integer_digits = 0;  // for decimal: the most left of the point
  // The column's member in the rows read back: "c" followed by this number.
  std::size_t row_key = 0;
  [[nodiscard]] std::string duckdb_type() const;
};

// Notes one JSON number's digits into `stats`.
void note_number(ColumnStats& stats, std::string_view text);
// The column a set of notes calls for.
[[nodiscard]] Column column_for(std::string attribute, const ColumnStats& stats);
// Names every column uniquely as DuckDB compares names (ignoring ASCII case),
// never "snapshot_id" (the snapshot's own partition column): a clashing
// attribute keeps its value under its name followed by "_1", "_2", ...
void assign_names(std::vector<Column>& columns);

struct ScannedExport {
  std::vector<Column> columns;  // in the order the attributes first appear
  std::uint64_t rows = 0;
};

// How a JSON export is cut up to be read on several threads.
struct ScanOptions {
  // About how many bytes each piece holds; a piece ends at a line feed.
  std::size_t piece_bytes = std::size_t{1} << 20;
  // Threads reading pieces; 0 for one per core, at most 8.
  unsigned threads = 0;
};

// A JSON export (JSON Lines or one JSON array, gzip or not): reads every
// item and writes `rows_path` as JSON Lines with one member per value, named
// by its column's `row_key`, numbers and nested values as JSON strings of
// their exact text. The rows, the columns and the error are those of reading
// the file from start to end on one thread, whatever `options` say.
[[nodiscard]] std::expected<ScannedExport, std::string> scan_json_export(const std::filesystem::path& export_path,
                                                                         const std::filesystem::path& rows_path,
                                                                         const ScanOptions& options = {});

// A CSV export (a header line, then one record per item): only notes the
// fields; DuckDB reads the file itself, every field as text.
[[nodiscard]] std::expected<ScannedExport, std::string> scan_csv_export(const std::filesystem::path& export_path);

}  // namespace corvabel::snapshots::export_rows
