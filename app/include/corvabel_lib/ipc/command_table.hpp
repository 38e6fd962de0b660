#pragma once

// What a command table is made of: an entry per command (name, kind, body),
// and the name index the dispatcher looks calls up in. The application's
// table itself is built with the command bodies (corvabel_lib/commands/
// command_table.hpp) and handed to the dispatcher; nothing here knows it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <platform/async/task.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::ipc {

enum class CommandKind : std::uint8_t {
  sync,      // runs in order on the IPC thread
  async,     // runs as its own task on the shared runtime
  in_order,  // runs after every in_order one that came before it in one of its lanes has ended
};

using SyncBody = CommandReply (*)(const CommandCall& call);
using AsyncBody = platform::async::Task<CommandReply> (*)(CommandCall call);

// The lanes an in_order command keeps its order in, read from its arguments
// (a collection's folder, a global environment's name): commands of
// different lanes never wait for each other. Empty: it waits for none.
using LaneKeys = std::vector<std::string> (*)(const Arguments& arguments);

struct CommandEntry {
  std::string_view name;
  CommandKind kind = CommandKind::async;
  // Sync commands; an in_order command with a sync body runs it on the
  // blocking pool (it may wait on the keyring), never on the IPC thread.
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;  // async commands, or an in_order command's task
  // In_order commands; without one, a command is in the one lane every
  // such command shares.
  LaneKeys lanes = nullptr;
};

// The entries of a table sorted by name, for lookups by binary search. The
// entries are not copied: the table must outlive the index.
class CommandIndex {
 public:
  // Names must be unique; a later duplicate is never found.
  explicit CommandIndex(std::span<const CommandEntry> table);

  // The entry named exactly `name` (byte for byte, case-sensitive); null when
  // there is none. Allocates nothing.
  [[nodiscard]] const CommandEntry* find(std::string_view name) const noexcept;

 private:
  std::vector<const CommandEntry*> sorted_;
};

}  // namespace corvabel_lib::ipc
