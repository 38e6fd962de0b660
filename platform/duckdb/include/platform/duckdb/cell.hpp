#pragma once

// One value of a result, read out of DuckDB's own vectors into a tree that
// keeps what its type says: integer widths, decimal scale, time units, the
// members of lists, structs, maps and unions.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform::duckdb {

struct Cell {
  enum class Kind {
    null,
    boolean,
    int64,      // every signed integer up to 64 bits, and DATE (days since 1970-01-01)
    uint64,     // every unsigned integer up to 64 bits
    big,        // HUGEINT/UHUGEINT beyond 64 bits: `text` holds its decimal digits
    real,       // FLOAT (widened) and DOUBLE
    decimal,    // `text` holds the number with its scale kept
    timestamp,  // `unit` and `count` since 1970-01-01 00:00:00 UTC
    time,       // `unit` and `count` since midnight
    interval,   // `text` "{months} months {days} days {ns} ns"
    text,       // VARCHAR, ENUM, UUID, BIT and what has no better form
    blob,       // `text` holds the bytes
    list,       // LIST and ARRAY: `items`
    structure,  // `fields` in field order
    map,        // `entries` as (key, value) in order
  };
  enum class Unit { second, millisecond, microsecond, nanosecond };

  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t int64 = 0;
  std::uint64_t uint64 = 0;
  double real = 0;
  Unit unit = Unit::microsecond;
  std::string text;
  std::vector<Cell> items;
  std::vector<std::pair<std::string, Cell>> fields;
  std::vector<std::pair<Cell, Cell>> entries;
};

}  // namespace platform::duckdb
