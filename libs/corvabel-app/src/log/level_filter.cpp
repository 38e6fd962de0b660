/*
 * Filters records by level and target: enabled starts from the global level and lets the longest
 * covering name in targets_ replace it. set_target_level overwrites a name already stored, so each
 * name has one limit.
 */
#include "corvabel/app/log/level_filter.hpp"

namespace corvabel::app::log {

LevelFilter LevelFilter::application_default() {
  LevelFilter filter(Level::info);
  // The PostgreSQL wire client is chatty at Info; only its problems matter.
  filter.set_target_level("sqlwire", Level::warn);
  return filter;
}

void LevelFilter::set_target_level(std::string target, Level max_level) {
  for (auto& [name, level] : targets_) {
    if (name == target) {
      level = max_level;
      return;
    }
  }
  targets_.emplace_back(std::move(target), max_level);
}

bool LevelFilter::enabled(Level level, std::string_view target) const noexcept {
  Level max_level = global_;
  std::size_t best = 0;
  for (const auto& [name, limit] : targets_) {
    // substr runs only when target is longer than name, so its position is in range and cannot
    // throw.
    const bool covers =
        target.starts_with(name) && (target.size() == name.size() || target.substr(name.size()).starts_with("::"));
    if (covers && name.size() >= best) {
      best = name.size();
      max_level = limit;
    }
  }
  return level <= max_level;
}

}  // namespace corvabel::app::log
