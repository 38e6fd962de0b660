#pragma once

#include <functional>
#include <string_view>

namespace corvabel::sql_results::log {

// Where the store's warnings go (pruning or deletion failures that never
// change an outcome). The application installs a sink at start-up; without
// one warnings are dropped. Targets: "corvabel_sql_results::store",
// "corvabel_sql_results::writer".
using WarningSink = std::function<void(std::string_view target, std::string_view message)>;

void set_warning_sink(WarningSink sink);
void warn(std::string_view target, std::string_view message);

}  // namespace corvabel::sql_results::log
