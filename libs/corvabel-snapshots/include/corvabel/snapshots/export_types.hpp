#pragma once

// What the segments of a full-table export report to the job that runs
// them: one progress message per Scan page, and at the end either the
// segment's file or why it did not finish.

#include <cstdint>
#include <filesystem>
#include <string>

namespace corvabel::snapshots {

struct SegmentProgress {
  std::uint64_t items = 0;
  // The page's JSON Lines bytes, each line with its line feed (saturating).
  std::uint64_t bytes = 0;
  friend bool operator==(const SegmentProgress&, const SegmentProgress&) = default;
};

struct SegmentResult {
  std::filesystem::path path;
  std::uint64_t segment_index = 0;
  std::uint64_t item_count = 0;
  friend bool operator==(const SegmentResult&, const SegmentResult&) = default;
};

struct SegmentError {
  enum class Kind : std::uint8_t { cancelled, failed };
  Kind kind = Kind::failed;
  // Empty for a cancelled segment.
  std::string message;

  [[nodiscard]] static SegmentError cancelled() { return {Kind::cancelled, {}}; }
  [[nodiscard]] static SegmentError failed(std::string message) { return {Kind::failed, std::move(message)}; }
  friend bool operator==(const SegmentError&, const SegmentError&) = default;
};

}  // namespace corvabel::snapshots
