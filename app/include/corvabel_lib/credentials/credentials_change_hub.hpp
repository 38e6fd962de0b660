#pragma once

// The one publish-and-subscribe point for changed AWS credentials. Whoever
// notices a change (the AWS configuration watcher, a completed MFA, SSO or
// console sign-in) publishes a notice; whatever was built from credentials
// (the DynamoDB client cache, the DSQL catalogue pools) subscribes and drops
// or renews it.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvabel_lib::credentials {

struct ProfileCredentialsChanged {
  std::string profile_name;   // may be empty when all_profiles is set
  bool all_profiles = false;  // the change may concern every profile
};

class CredentialsChangeHub {
 public:
  using Subscriber = std::function<void(const ProfileCredentialsChanged&)>;

  // Appends `subscriber`; subscribers are never removed.
  void subscribe(Subscriber subscriber);

  // Calls every subscriber registered before this call, in subscription
  // order, on the calling thread, outside the hub's lock: a subscriber may
  // subscribe or publish itself. Two publishers deliver concurrently.
  void publish(const ProfileCredentialsChanged& notice) const;

 private:
  mutable std::mutex mutex_;  // guards subscribers_; never held while one runs
  std::vector<std::shared_ptr<const Subscriber>> subscribers_;
};

}  // namespace corvabel_lib::credentials
