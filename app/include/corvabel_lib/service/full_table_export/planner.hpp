#pragma once

// How a full-table export is laid out: how many parallel Scan segments it
// uses and where its working folder lies.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvabel_lib::service::full_table_export::planner {

inline constexpr std::uint64_t kMaxSegments = 1'000'000;
// Below this many segments a start carries no warning.
inline constexpr std::uint64_t kSegmentWarningThreshold = 10'000;

// An explicit count must lie in 1..1,000,000. Otherwise one segment per
// 128 MiB, at least 4/8/16/32 as the table passes 64 MiB, 512 MiB and 4 GiB;
// a scan limit given below 100 raises a count of at most 16 to 16.
[[nodiscard]] std::expected<std::uint64_t, std::string> derive_segment_count(
    std::uint64_t estimated_bytes, std::optional<std::uint64_t> explicit_segments,
    std::optional<std::int32_t> scan_limit);

// "Job will use {} segments. …" from 10,000 segments up, else nothing.
[[nodiscard]] std::optional<std::string> segment_warning(std::uint64_t segments);

// data_dir/"exports"/sanitised table name/job id.
[[nodiscard]] std::filesystem::path job_directory_path(const std::filesystem::path& data_dir,
                                                       std::string_view table_name, std::string_view job_id);

// Creates the job folder and its missing parents, each 0700 ("Unable to
// create export dir: {}" on failure).
[[nodiscard]] std::expected<std::filesystem::path, std::string> job_directory(const std::filesystem::path& data_dir,
                                                                              std::string_view table_name,
                                                                              std::string_view job_id);

}  // namespace corvabel_lib::service::full_table_export::planner
