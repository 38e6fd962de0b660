#pragma once

// The engine's time source. Wall time measures what the user sees or what
// must survive a sleep (ages, deadlines, notice times); the monotonic reading
// stops while the computer is suspended, so comparing the two reveals a
// sleep.

#include <chrono>

namespace corvabel::dsql::session {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current UTC date-time.
  [[nodiscard]] virtual WallTime now() const = 0;
  // Time since the clock was created; never goes backwards.
  [[nodiscard]] virtual std::chrono::nanoseconds monotonic() const = 0;
};

class SystemClock final : public Clock {
 public:
  SystemClock() : created_(std::chrono::steady_clock::now()) {}
  [[nodiscard]] WallTime now() const override { return std::chrono::system_clock::now(); }
  [[nodiscard]] std::chrono::nanoseconds monotonic() const override;

 private:
  std::chrono::steady_clock::time_point created_;
};

// `later - earlier`, zero when the wall clock went back.
[[nodiscard]] std::chrono::nanoseconds wall_elapsed(WallTime earlier, WallTime later) noexcept;

// An unsigned duration as a date-time difference, saturating at the largest
// difference representable in milliseconds.
[[nodiscard]] std::chrono::system_clock::duration signed_duration(std::chrono::nanoseconds duration) noexcept;

}  // namespace corvabel::dsql::session
