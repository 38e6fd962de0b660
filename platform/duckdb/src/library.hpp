#pragma once

// DuckDB is a large library (tens of megabytes, thousands of relocations and
// static constructors): a program maps it the first time it opens a
// database, not at start, so a window that never sorts a stored result or
// builds a snapshot never pays for it. The C functions the rest of the code
// calls are stubs (generated from duckdb.h) that forward here.

#include <string>

namespace platform::duckdb::detail {

// Loads the library once (later calls return at once). Empty when it is
// loaded; otherwise why it could not be.
[[nodiscard]] const std::string& load_library();

// The address of one of the library's functions, loading it first. A
// function missing, or the library not loadable, ends the process with a
// message: every caller opens a database first, and `open` reports a
// library that cannot be loaded as an ordinary error.
[[nodiscard]] void* library_symbol(const char* name) noexcept;

}  // namespace platform::duckdb::detail
