#include "corvabel_lib/host/managed_state.hpp"

namespace corvabel_lib::host {

bool ManagedState::insert(std::type_index type, std::shared_ptr<void> value) {
  // A discarded `value` is released when this function returns, after the
  // lock: its destructor may itself use the registry.
  std::lock_guard lock(mutex_);
  return values_.try_emplace(type, value).second;
}

std::shared_ptr<void> ManagedState::find(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(type);
  return it == values_.end() ? nullptr : it->second;
}

void ManagedState::missing(const char* type_name) {
  std::fprintf(stderr, "state not managed for type %s\n", type_name);
  std::abort();
}

}  // namespace corvabel_lib::host
