#pragma once

// "min / median / max" of a benchmark's samples, each with `precision`
// decimals, for the benchmarks that time their sides themselves.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline std::string min_median_max(std::vector<double> values, int precision) {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  const double median = values[(values.size() - 1) / 2];
  char out[96];
  std::snprintf(out, sizeof out, "%.*f / %.*f / %.*f", precision, values.front(), precision, median, precision,
                values.back());
  return out;
}

}  // namespace bench
