#pragma once

// The fixed table of the 125 IPC commands: name, kind and body. A feature
// wires its command in by replacing the entry's not-implemented body with its
// own; a command whose feature is not built yet answers
// "NOT_IMPLEMENTED: command {} is not implemented yet".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <platform/async/task.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::ipc {

enum class CommandKind : std::uint8_t {
  sync,   // runs in order on the IPC thread
  async,  // runs as its own task on the shared runtime
};

using SyncBody = CommandReply (*)(const CommandCall& call);
using AsyncBody = platform::async::Task<CommandReply> (*)(CommandCall call);

struct CommandEntry {
  std::string_view name;
  CommandKind kind = CommandKind::async;
  SyncBody sync = nullptr;    // set for sync commands
  AsyncBody async = nullptr;  // set for async commands
};

inline constexpr std::string_view kNotImplementedCode = "NOT_IMPLEMENTED";

// "NOT_IMPLEMENTED: command {} is not implemented yet".
[[nodiscard]] std::string not_implemented_message(std::string_view command);

// Every command, grouped by feature.
[[nodiscard]] std::span<const CommandEntry> command_table() noexcept;

// The entry named exactly `name` (byte for byte, case-sensitive); null when
// there is none. Selects by length, then compares; allocates nothing.
[[nodiscard]] const CommandEntry* find_command(std::string_view name) noexcept;

}  // namespace corvabel_lib::ipc
