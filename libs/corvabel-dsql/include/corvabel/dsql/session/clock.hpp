#pragma once

// The engine's time source. Wall time measures what the user sees or what
// must survive a sleep (ages, deadlines, notice times); the monotonic reading
// stops while the computer is suspended, so comparing the two reveals a
// sleep.

#include <chrono>
#include <mutex>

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

// A clock moved only by hand (tests and the command-line probe).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start) : wall_(start) {}
  [[nodiscard]] WallTime now() const override;
  [[nodiscard]] std::chrono::nanoseconds monotonic() const override;
  // Moves wall time by `wall` (negative: the clock is set back) and the
  // monotonic reading by `mono` (never back).
  void advance(std::chrono::nanoseconds wall, std::chrono::nanoseconds mono);

 private:
  mutable std::mutex mutex_;
  WallTime wall_;
  std::chrono::nanoseconds mono_{0};
};

// `later - earlier`, zero when the wall clock went back.
[[nodiscard]] std::chrono::nanoseconds wall_elapsed(WallTime earlier, WallTime later) noexcept;

// An unsigned duration as a date-time difference, saturating at the largest
// difference representable in milliseconds.
[[nodiscard]] std::chrono::system_clock::duration signed_duration(std::chrono::nanoseconds duration) noexcept;

}  // namespace corvabel::dsql::session
