#include "corvabel/dsql/session/clock.hpp"

namespace corvabel::dsql::session {

std::chrono::nanoseconds SystemClock::monotonic() const {
  // CLOCK_MONOTONIC (steady_clock on Linux) does not advance during suspend.
  const auto elapsed = std::chrono::steady_clock::now() - created_;
  return elapsed.count() < 0 ? std::chrono::nanoseconds(0)
                             : std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

std::chrono::nanoseconds wall_elapsed(WallTime earlier, WallTime later) noexcept {
  if (later <= earlier) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier);
}

std::chrono::system_clock::duration signed_duration(std::chrono::nanoseconds duration) noexcept {
  // Wall times here count nanoseconds in 64 bits, so the representable
  // difference ends well before the millisecond limit; saturate there.
  if (duration.count() < 0) return std::chrono::system_clock::duration::zero();
  using D = std::chrono::system_clock::duration;
  if (duration > std::chrono::duration_cast<std::chrono::nanoseconds>(D::max())) return D::max();
  return std::chrono::duration_cast<D>(duration);
}

WallTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::nanoseconds ManualClock::monotonic() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

void ManualClock::advance(std::chrono::nanoseconds wall, std::chrono::nanoseconds mono) {
  std::lock_guard lock(mutex_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(wall);
  if (mono.count() > 0) mono_ += mono;
}

}  // namespace corvabel::dsql::session
