#pragma once

#include <cstdint>

namespace platform::webview {

// A monitor or window rectangle in physical pixels.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The largest window the shell opens: 3648 by 2280 physical pixels.
inline constexpr std::uint32_t kMaxWindowWidth = 3648;
inline constexpr std::uint32_t kMaxWindowHeight = 2280;

// The start-up placement on `monitor`: 95 % of its size (truncated, in
// double precision), capped at the maximum, centred on it. A 1920 by 1080
// monitor at 0,0 gives 1824 by 1026 at 48,27.
[[nodiscard]] Rect fit_to_monitor(const Rect& monitor) noexcept;

}  // namespace platform::webview
