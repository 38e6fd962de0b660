#include "wait_slot.hpp"

#include <vector>

namespace sqlwire::detail {

Parked::Parked(asio::execution_context& context, std::weak_ptr<void> owner, std::mutex& mutex, WaitSlot& slot)
    : registry_(&asio::use_service<ParkedRegistry>(context)), owner_(std::move(owner)), mutex_(&mutex), slot_(&slot) {
  registry_->add(*this);
}

Parked::~Parked() { registry_->remove(*this); }

void ParkedRegistry::shutdown() {
  struct Entry {
    std::weak_ptr<void> owner;
    std::mutex* mutex;
    WaitSlot* slot;
    const Parked* raw;
  };
  // Destroying a handler destroys frames, which may release other owners
  // and their waits: repeat until a pass takes nothing.
  for (bool took = true; took;) {
    took = false;
    std::vector<Entry> entries;
    // A registered wait is not destroyed while the list is locked, so its
    // fields can be copied.
    items_.for_each_locked([&entries](const Parked& p) { entries.push_back({p.owner_, p.mutex_, p.slot_, &p}); });
    for (Entry& entry : entries) {
      // An owner that is gone took its slot and the wait with it.
      const auto alive = entry.owner.lock();
      if (!alive) continue;
      std::unique_ptr<Parked> mine = entry.slot->take(*entry.mutex, entry.raw);
      if (!mine) continue;
      took = true;
      mine.reset();  // destroys the handler, and with it the parked frames
    }
  }
}

}  // namespace sqlwire::detail
