#include "platform/base/log.hpp"

#include <atomic>
#include <mutex>

namespace platform::base::log {
namespace {

std::atomic<std::shared_ptr<Sink>>& global_sink() {
  static std::atomic<std::shared_ptr<Sink>> sink;
  return sink;
}

// Lets the common case (no sink: a library on its own, most tests) skip the
// shared pointer's reference count.
std::atomic<bool> g_has_sink{false};
// Installs are rare; one lock keeps the flag and the pointer in step.
std::mutex g_install_mutex;

}  // namespace

std::shared_ptr<Sink> install_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_install_mutex);
  const bool has_sink = sink != nullptr;
  auto previous = global_sink().exchange(std::move(sink));
  g_has_sink.store(has_sink, std::memory_order_release);
  return previous;
}

std::shared_ptr<Sink> current_sink() { return global_sink().load(); }

bool enabled(Level level, std::string_view target) {
  if (!g_has_sink.load(std::memory_order_acquire)) return false;
  const auto sink = current_sink();
  return sink && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string message) {
  if (!g_has_sink.load(std::memory_order_acquire)) return;
  if (const auto sink = current_sink()) sink->log(level, target, std::move(message));
}

}  // namespace platform::base::log
