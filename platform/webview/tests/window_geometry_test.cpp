/*
 * Checks that fit_to_monitor takes 95 % of each side, rounded down, caps it at 3648 × 2280 and
 * centres the result.
 */
#include "platform/webview/window_geometry.hpp"

#include <gtest/gtest.h>

namespace platform::webview {
namespace {

TEST(WindowGeometryTest, FitsNinetyFivePercentCappedAndCentred) {
  struct Case {
    Rect monitor;
    Rect expected;
  };
  // For 5120 × 2880 at x 1920, 95 % is 4864 × 2736, capped to 3648 × 2280; x is 1920 + (5120 -
  // 3648) / 2 = 2656.
  const Case cases[] = {
      {{0, 0, 1920, 1080}, {48, 27, 1824, 1026}},
      {{1920, 0, 5120, 2880}, {2656, 300, 3648, 2280}},
      {{0, 0, 1366, 768}, {34, 19, 1297, 729}},
      {{0, 0, 3840, 2400}, {96, 60, 3648, 2280}},
      {{-1920, -200, 1920, 1080}, {-1872, -173, 1824, 1026}},
      {{0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const Rect r = fit_to_monitor(c.monitor);
    EXPECT_EQ(r.x, c.expected.x) << c.monitor.width;
    EXPECT_EQ(r.y, c.expected.y) << c.monitor.width;
    EXPECT_EQ(r.width, c.expected.width) << c.monitor.width;
    EXPECT_EQ(r.height, c.expected.height) << c.monitor.width;
  }
}

}  // namespace
}  // namespace platform::webview
