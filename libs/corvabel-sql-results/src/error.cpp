/*
 * Turns operating system codes into I/O errors and any stored error into its display text. The
 * text is put together only when message() is called, from the kind's fixed wording and the id or
 * detail kept in the error.
 */
#include "corvabel/sql_results/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace corvabel::sql_results {

SqlResultError SqlResultError::io(int os_error) {
  return {Kind::Io, {}, fmt::format("{} (os error {})", std::strerror(os_error), os_error), {}, os_error};
}

SqlResultError SqlResultError::io(const std::error_code& ec) {
  // Both categories carry errno values on POSIX, so the number survives in os_error; a code of
  // another category keeps just its text and leaves os_error at 0.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return io(ec.value());
  return io_text(ec.message());
}

std::string SqlResultError::message() const {
  switch (kind) {
    case Kind::NotFound:
      return fmt::format("SQL result {} was not found", id);
    case Kind::InvalidId:
      return "Invalid SQL result id";
    case Kind::InvalidSource:
      return fmt::format("Invalid SQL result source: {}", detail);
    case Kind::StillWriting:
      return fmt::format("SQL result {} is still being written", id);
    case Kind::Discarded:
      return fmt::format("SQL result {} was discarded", id);
    case Kind::SchemaMismatch:
      return fmt::format("Record batch does not match the result schema: {}", detail);
    case Kind::SortUnavailable:
      return fmt::format("Sorting is unavailable: {}", detail);
    case Kind::SortFailed:
      return fmt::format("Local sort failed: {}", detail);
    case Kind::InvalidSort:
      return fmt::format("Invalid sort: {}", detail);
    case Kind::InvalidExport:
      return fmt::format("Invalid export: {}", detail);
    case Kind::Corrupt:
      return fmt::format("SQL result {} is corrupt: {}", id, detail);
    case Kind::Io:
      return fmt::format("I/O error: {}", detail);
    case Kind::Arrow:
      return fmt::format("Arrow error: {}", detail);
    case Kind::DuckDb:
      return fmt::format("DuckDB error: {}", detail);
    case Kind::Csv:
      return fmt::format("CSV error: {}", detail);
    case Kind::Json:
      return fmt::format("JSON error: {}", detail);
  }
  // Reached only when kind holds a value outside its enumerators, since every case above returns.
  return detail;
}

}  // namespace corvabel::sql_results
