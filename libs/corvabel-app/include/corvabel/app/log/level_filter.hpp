#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvabel/app/log/log_line.hpp"

namespace corvabel::app::log {

// Which records pass: a global maximum level, and per-target maxima that
// apply to a target and every target beneath it ("sqlwire" covers
// "sqlwire::connection", not "sqlwire_x"); the longest matching target wins.
class LevelFilter {
 public:
  explicit LevelFilter(Level global) : global_(global) {}

  // The application's settings: Info globally, the PostgreSQL wire client
  // (`sqlwire`) from Warn upwards.
  [[nodiscard]] static LevelFilter application_default();

  void set_target_level(std::string target, Level max_level);

  [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept;

 private:
  Level global_;
  std::vector<std::pair<std::string, Level>> targets_;
};

}  // namespace corvabel::app::log
