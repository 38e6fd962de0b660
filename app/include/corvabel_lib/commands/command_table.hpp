#pragma once

// The application's table of the 125 IPC commands: name, kind and body,
// grouped by feature. A feature wires its command in by replacing the entry's
// not-implemented body with its own. The shell and the headless runner hand
// this table to the dispatcher.

#include <span>

#include "corvabel_lib/ipc/command_table.hpp"

namespace corvabel_lib::commands {

[[nodiscard]] std::span<const ipc::CommandEntry> command_table() noexcept;

}  // namespace corvabel_lib::commands
