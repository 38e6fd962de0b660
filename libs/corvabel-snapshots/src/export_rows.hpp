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

#include "corvabel/snapshots/attribute_kinds.hpp"

namespace corvabel::snapshots::export_rows {

using snapshots::ColumnStats;
using snapshots::ExportKinds;
using snapshots::NamedAttribute;

// How a column is read back and what DuckDB type it gets.
enum class ColumnKind : std::uint8_t { text, json, boolean, bigint, decimal };

struct Column {
  std::string attribute;  // the attribute's name in the export
  std::string name;       // the column's name in the snapshot
  ColumnKind kind = ColumnKind::text;
  std::uint32_t scale = 0;           // for decimal
  std::uint32_t integer_digits = 0;  // for decimal: the most left of the point
  bool exponents = false;            // for bigint and decimal: a number written with an exponent
  bool texts = false;                // it held a text (a CSV's empty field is then an empty text)
  // The column's member in the rows read back: "c" followed by this number.
  std::size_t row_key = 0;
  [[nodiscard]] std::string duckdb_type() const;
};

// The column a set of notes calls for.
[[nodiscard]] Column column_for(std::string attribute, const ColumnStats& stats);
// Names every column by snapshot_column_names, keeping the names `earlier`
// gave (see there).
void assign_names(std::vector<Column>& columns, const std::vector<NamedAttribute>& earlier = {});

struct ScannedExport {
  std::vector<Column> columns;  // in the order the attributes first appear
  std::uint64_t rows = 0;
  // A JSON export's rows, in order (see scan_json_export).
  std::vector<std::filesystem::path> row_files;
};

// How a JSON export is cut up to be read on several threads.
struct ScanOptions {
  // About how many bytes each piece holds; a piece ends at a line feed.
  std::size_t piece_bytes = std::size_t{1} << 20;
  // Threads reading pieces; 0 for one per core, at most 8.
  unsigned threads = 0;
  // How many rows each file of them holds (a big export's later files a
  // whole multiple of it).
  std::size_t part_rows = std::size_t{61'440};
};

// A JSON export (JSON Lines or one JSON array, gzip or not): reads every
// item and writes its rows as JSON Lines with one member per value, named by
// its column's `row_key`, numbers and nested values as JSON strings of their
// exact text. The rows go to `rows_path` and, once it holds `part_rows`,
// on to `rows_path` + "-1", "-2", ..., listed in `row_files`; a failed scan
// removes them. The rows, the columns and the error are those of reading the
// file from start to end on one thread, whatever `options` say.
[[nodiscard]] std::expected<ScannedExport, std::string> scan_json_export(const std::filesystem::path& export_path,
                                                                         const std::filesystem::path& rows_path,
                                                                         const ScanOptions& options = {});

// A CSV export (a header line, then one record per item): reads the header
// and checks every record's field count; DuckDB reads the file itself, every
// field as text. The columns' kinds are those `kinds` noted of the export's
// items; without them (or for an attribute they do not know) a column is text.
[[nodiscard]] std::expected<ScannedExport, std::string> scan_csv_export(const std::filesystem::path& export_path,
                                                                        const ExportKinds* kinds);

}  // namespace corvabel::snapshots::export_rows
