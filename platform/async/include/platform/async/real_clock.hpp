#pragma once
// The steady clock, with one timer thread that fires due timers.
#include <memory>

#include "platform/async/clock.hpp"

namespace platform::async {

class RealClock final : public Clock {
 public:
  RealClock();
  ~RealClock() override;  // stops the timer thread; pending timers never fire
  RealClock(const RealClock&) = delete;
  RealClock& operator=(const RealClock&) = delete;

  TimePoint now() const override;
  TimerId schedule(TimePoint deadline, std::function<void()> due) override;
  void cancel(TimerId timer) noexcept override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::async
