/*
 * Keeps callbacks in a list under a mutex and calls them from a copy taken under that lock, so a
 * subscriber may itself subscribe or publish without deadlocking.
 */
#include "corvabel_lib/credentials/credentials_change_hub.hpp"

namespace corvabel_lib::credentials {

void CredentialsChangeHub::subscribe(Subscriber subscriber) {
  auto shared = std::make_shared<const Subscriber>(std::move(subscriber));
  std::lock_guard lock(mutex_);
  subscribers_.push_back(std::move(shared));
}

void CredentialsChangeHub::publish(const ProfileCredentialsChanged& notice) const {
  std::vector<std::shared_ptr<const Subscriber>> copy;
  {
    std::lock_guard lock(mutex_);
    copy = subscribers_;
  }
  for (const auto& subscriber : copy) (*subscriber)(notice);
}

}  // namespace corvabel_lib::credentials
