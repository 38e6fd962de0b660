#pragma once
// Pending timers ordered by deadline, shared by the real and the manual clock.
// Not synchronised: each clock guards it with its own mutex.
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/async/clock.hpp"

namespace platform::async::detail {

class TimerQueue {
 public:
  TimerId add(TimePoint deadline, std::function<void()> due) {
    TimerId id = next_id_++;
    timers_.emplace(std::make_pair(deadline, id), std::move(due));
    deadlines_.emplace(id, deadline);
    return id;
  }
  void remove(TimerId id) {
    auto found = deadlines_.find(id);
    if (found == deadlines_.end()) return;
    timers_.erase(std::make_pair(found->second, id));
    deadlines_.erase(found);
  }
  // Removes and returns, in deadline order, the timers due at `now`.
  std::vector<std::function<void()>> take_due(TimePoint now) {
    std::vector<std::function<void()>> due;
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
      auto first = timers_.begin();
      deadlines_.erase(first->first.second);
      due.push_back(std::move(first->second));
      timers_.erase(first);
    }
    return due;
  }
  bool empty() const noexcept { return timers_.empty(); }
  std::size_t size() const noexcept { return timers_.size(); }
  TimePoint earliest() const { return timers_.begin()->first.first; }
  TimerId reserve_id() noexcept { return next_id_++; }

 private:
  TimerId next_id_ = 1;
  std::map<std::pair<TimePoint, TimerId>, std::function<void()>> timers_;
  std::unordered_map<TimerId, TimePoint> deadlines_;
};

}  // namespace platform::async::detail
