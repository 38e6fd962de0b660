#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>

namespace corvabel::sql_results {

// The one error type of the result store. Each kind has a fixed message;
// errors of the operating system and of other libraries keep their own text
// after a prefix naming their origin.
struct SqlResultError {
  enum class Kind {
    NotFound,         // "SQL result {id} was not found"
    InvalidId,        // "Invalid SQL result id" (never repeats the id)
    InvalidSource,    // "Invalid SQL result source: {detail}"
    StillWriting,     // "SQL result {id} is still being written"
    Discarded,        // "SQL result {id} was discarded"
    SchemaMismatch,   // "Record batch does not match the result schema: {detail}"
    SortUnavailable,  // "Sorting is unavailable: {detail}" (column: optional index)
    SortFailed,       // "Local sort failed: {detail}"
    InvalidSort,      // "Invalid sort: {detail}"
    InvalidExport,    // "Invalid export: {detail}"
    Corrupt,          // "SQL result {id} is corrupt: {detail}"
    Io,               // "I/O error: {detail}"
    Arrow,            // "Arrow error: {detail}"
    DuckDb,           // "DuckDB error: {detail}"
    Csv,              // "CSV error: {detail}"
    Json,             // "JSON error: {detail}"
  };

  Kind kind = Kind::Io;
  std::string id;
  std::string detail;
  std::optional<std::size_t> column;
  int os_error = 0;  // Io: the errno, when there is one

  [[nodiscard]] std::string message() const;

  static SqlResultError not_found(std::string id) { return {Kind::NotFound, std::move(id), {}, {}, 0}; }
  static SqlResultError invalid_id() { return {Kind::InvalidId, {}, {}, {}, 0}; }
  static SqlResultError invalid_source(std::string source) {
    return {Kind::InvalidSource, {}, std::move(source), {}, 0};
  }
  static SqlResultError still_writing(std::string id) { return {Kind::StillWriting, std::move(id), {}, {}, 0}; }
  static SqlResultError discarded(std::string id) { return {Kind::Discarded, std::move(id), {}, {}, 0}; }
  static SqlResultError schema_mismatch(std::string detail) {
    return {Kind::SchemaMismatch, {}, std::move(detail), {}, 0};
  }
  static SqlResultError corrupt(std::string id, std::string reason) {
    return {Kind::Corrupt, std::move(id), std::move(reason), {}, 0};
  }
  // "{strerror} (os error {errno})"
  static SqlResultError io(int os_error);
  static SqlResultError io(const std::error_code& ec);
  static SqlResultError io_text(std::string text) { return {Kind::Io, {}, std::move(text), {}, 0}; }
  static SqlResultError arrow(std::string text) { return {Kind::Arrow, {}, std::move(text), {}, 0}; }
  static SqlResultError json(std::string text) { return {Kind::Json, {}, std::move(text), {}, 0}; }
};

}  // namespace corvabel::sql_results
