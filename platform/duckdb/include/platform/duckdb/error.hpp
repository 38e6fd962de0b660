#pragma once

#include <string>

namespace platform::duckdb {

// The one error type of platform::duckdb: DuckDB's own message text.
struct Error {
  std::string message;
};

}  // namespace platform::duckdb
