#include "corvabel_lib/ipc/command_table.hpp"

#include <algorithm>

namespace corvabel_lib::ipc {

CommandIndex::CommandIndex(std::span<const CommandEntry> table) {
  sorted_.reserve(table.size());
  for (const CommandEntry& entry : table) sorted_.push_back(&entry);
  // Stable, so that of two equal names the first in the table is found.
  std::stable_sort(sorted_.begin(), sorted_.end(),
                   [](const CommandEntry* a, const CommandEntry* b) { return a->name < b->name; });
}

const CommandEntry* CommandIndex::find(std::string_view name) const noexcept {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), name,
                             [](const CommandEntry* entry, std::string_view wanted) { return entry->name < wanted; });
  if (it == sorted_.end() || (*it)->name != name) return nullptr;
  return *it;
}

}  // namespace corvabel_lib::ipc
