/*
 * Sizes a window to 95% of a monitor, capped at the maximum window size, and centres it there.
 */
#include "platform/webview/window_geometry.hpp"

#include <algorithm>

namespace platform::webview {
namespace {

std::uint32_t scaled(std::uint32_t size) noexcept {
  // The cast drops the fraction, so 101 gives 95.95 and then 95.
  const double value = std::clamp(static_cast<double>(size) * 0.95, 0.0, 4294967295.0);
  return static_cast<std::uint32_t>(value);
}

std::int32_t centred(std::int32_t origin, std::uint32_t outer, std::uint32_t inner) noexcept {
  // Widened to 64 bits because the unsigned difference could wrap; origin 100, outer 1000 and
  // inner 900 give 150.
  const std::int64_t offset = (static_cast<std::int64_t>(outer) - static_cast<std::int64_t>(inner)) / 2;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(origin + offset, INT32_MIN, INT32_MAX));
}

}  // namespace

Rect fit_to_monitor(const Rect& monitor) noexcept {
  Rect out;
  out.width = std::min(scaled(monitor.width), kMaxWindowWidth);
  out.height = std::min(scaled(monitor.height), kMaxWindowHeight);
  out.x = centred(monitor.x, monitor.width, out.width);
  out.y = centred(monitor.y, monitor.height, out.height);
  return out;
}

}  // namespace platform::webview
