#pragma once

#include <cstdint>

namespace corvabel::sql_results::sort {

// One key a sorted result was sorted by.
struct SortKey {
  std::uint64_t column_index = 0;  // in the result's schema
  bool descending = false;
  bool nulls_first = false;

  friend bool operator==(const SortKey&, const SortKey&) = default;
};

}  // namespace corvabel::sql_results::sort
