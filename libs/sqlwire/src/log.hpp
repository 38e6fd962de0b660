// Where the client's own log lines go. Nothing is written until the
// application installs a sink; each line carries its module path as target
// ("sqlwire::connection", "sqlwire::simple_query", ...).
#pragma once

#include <functional>
#include <string_view>

namespace sqlwire::log {

enum class Level { Error, Warn, Info, Debug, Trace };

using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;

// Process-wide; lines above `max_level` are not even formatted.
void set_sink(Sink sink, Level max_level);
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

}  // namespace sqlwire::log
