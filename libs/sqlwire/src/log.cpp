/*
 * Keeps one process-wide sink and its level. A mutex guards the sink pointer, while the atomic
 * level lets a check skip the lock.
 */
#include "log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace sqlwire::log {
namespace {
std::mutex g_mutex;
std::shared_ptr<const Sink> g_sink;
// -1: no sink. Read without the lock on every check.
std::atomic<int> g_max_level{-1};
}  // namespace

void set_sink(Sink sink, Level max_level) {
  std::lock_guard lock(g_mutex);
  g_sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  g_max_level.store(g_sink ? static_cast<int>(max_level) : -1, std::memory_order_release);
}

bool enabled(Level level) { return static_cast<int>(level) <= g_max_level.load(std::memory_order_acquire); }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  std::shared_ptr<const Sink> sink;
  {
    // The copied pointer keeps the sink alive if set_sink replaces it meanwhile, and calling it
    // unlocked lets it log again without deadlock.
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  if (sink) (*sink)(level, target, message);
}

}  // namespace sqlwire::log
