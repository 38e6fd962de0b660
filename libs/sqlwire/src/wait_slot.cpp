#include "wait_slot.hpp"

#include <vector>

namespace sqlwire::detail {

Parked::Parked(asio::execution_context& context, std::weak_ptr<void> owner, std::mutex& mutex, WaitSlot& slot)
    : registry_(&asio::use_service<ParkedRegistry>(context)), owner_(std::move(owner)), mutex_(&mutex), slot_(&slot) {
  registry_->add(*this);
}

Parked::~Parked() { registry_->remove(*this); }

void ParkedRegistry::add(Parked& parked) {
  std::lock_guard lock(mutex_);
  parked.prev_ = nullptr;
  parked.next_ = head_;
  if (head_) head_->prev_ = &parked;
  head_ = &parked;
}

void ParkedRegistry::remove(Parked& parked) noexcept {
  std::lock_guard lock(mutex_);
  if (parked.prev_) {
    parked.prev_->next_ = parked.next_;
  } else if (head_ == &parked) {
    head_ = parked.next_;
  }
  if (parked.next_) parked.next_->prev_ = parked.prev_;
  parked.prev_ = parked.next_ = nullptr;
}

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
    {
      // A registered wait is not destroyed while the lock is held, so its
      // fields can be copied.
      std::lock_guard lock(mutex_);
      for (Parked* p = head_; p != nullptr; p = p->next_) entries.push_back({p->owner_, p->mutex_, p->slot_, p});
    }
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
