/*
 * Decides how many segments an export scans with and where on disk its files go. The count is
 * either the caller's own, checked against the limits, or one derived from the estimated size and
 * the scan limit. job_directory_path only composes a path, which lets the search for a free id
 * look for a folder without making it, while job_directory creates that same path.
 */
#include "corvabel_lib/service/full_table_export/planner.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include <sys/stat.h>

#include <corvabel/snapshots/artifact.hpp>
#include <fmt/format.h>

namespace corvabel_lib::service::full_table_export::planner {
namespace {

constexpr double kBytesPerSegment = 134'217'728.0;  // 128 MiB

std::uint64_t floor_for(std::uint64_t bytes) {
  if (bytes < 67'108'864ULL) return 4;
  if (bytes < 536'870'912ULL) return 8;
  if (bytes < 4'294'967'296ULL) return 16;
  return 32;
}

}  // namespace

// An explicit count is accepted or refused as it is, without adjustment. Otherwise the larger of
// size / 128 MiB, rounded up, and the floor wins, before the cap: 10 GiB gives 80 against a floor
// of 32, so 80; 300 MiB gives 3 against 8, so 8. An estimate of 0 still gets the floor of 4.
std::expected<std::uint64_t, std::string> derive_segment_count(std::uint64_t estimated_bytes,
                                                               std::optional<std::uint64_t> explicit_segments,
                                                               std::optional<std::int32_t> scan_limit) {
  if (explicit_segments) {
    if (*explicit_segments < 1 || *explicit_segments > kMaxSegments) {
      return std::unexpected(fmt::format("Segments must be between 1 and {}", kMaxSegments));
    }
    return *explicit_segments;
  }
  const double by_size_real = std::ceil(static_cast<double>(estimated_bytes) / kBytesPerSegment);
  // 2^64 as a double: anything at or above it saturates.
  const std::uint64_t by_size = by_size_real >= 18446744073709551616.0 ? UINT64_MAX
                                                                        : static_cast<std::uint64_t>(by_size_real);
  std::uint64_t count = std::max(by_size, floor_for(estimated_bytes));
  // A scan limit under 100 lifts small counts to 16 and leaves larger ones alone: 300 MiB with a
  // limit of 50 gives 16, while 10 GiB stays at 80.
  if (scan_limit && *scan_limit < 100 && count <= 16) count = 16;
  return std::min(count, kMaxSegments);
}

std::optional<std::string> segment_warning(std::uint64_t segments) {
  if (segments < kSegmentWarningThreshold) return std::nullopt;
  return fmt::format("Job will use {} segments. Consider lowering segments if local resources are constrained.",
                     segments);
}

std::filesystem::path job_directory_path(const std::filesystem::path& data_dir, std::string_view table_name,
                                         std::string_view job_id) {
  return data_dir / "exports" / corvabel::snapshots::sanitize_table_name(table_name) / std::string(job_id);
}

std::expected<std::filesystem::path, std::string> job_directory(const std::filesystem::path& data_dir,
                                                                std::string_view table_name,
                                                                std::string_view job_id) {
  auto dir = job_directory_path(data_dir, table_name, job_id);
  // Created one level at a time so that every folder we make is 0700 from
  // the start; folders that already exist are left as they are.
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(fmt::format("Unable to create export dir: {}", std::strerror(errno)));
    }
  }
  std::error_code ec;
  // mkdir also reports EEXIST when a plain file has the name, so getting through the loop does not
  // prove that the last part is a folder.
  if (!std::filesystem::is_directory(dir, ec)) {
    return std::unexpected(fmt::format("Unable to create export dir: {}", std::strerror(ENOTDIR)));
  }
  return dir;
}

}  // namespace corvabel_lib::service::full_table_export::planner
