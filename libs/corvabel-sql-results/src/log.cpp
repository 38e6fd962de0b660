/*
 * Keeps one shared warning sink behind a mutex; warn copies it under the lock and calls it after
 * release, so a sink may itself call warn or set_warning_sink.
 */
#include "corvabel/sql_results/log.hpp"

#include <mutex>

namespace corvabel::sql_results::log {

namespace {
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
WarningSink& sink() {
  static WarningSink s;
  return s;
}
}  // namespace

void set_warning_sink(WarningSink s) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(s);
}

void warn(std::string_view target, std::string_view message) {
  WarningSink s;
  {
    std::lock_guard lock(sink_mutex());
    s = sink();
  }
  if (s) s(target, message);
}

}  // namespace corvabel::sql_results::log
