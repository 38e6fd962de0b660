/*
 * Checks in what order the hub delivers notices, what happens when a callback subscribes or
 * publishes during a delivery, and that concurrent first use creates one hub. One test drives a
 * hub directly and compares the full sequence of deliveries; the other asks an application handle
 * for its hub from eight threads and compares the pointers.
 */
#include "corvabel_lib/credentials/credentials_change_hub.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "corvabel_lib/host/credentials.hpp"
#include "shell_test_support.hpp"

namespace corvabel_lib::credentials {
namespace {

TEST(CredentialsChangeHubTest, DeliversInSubscriptionOrderToThoseSubscribedBefore) {
  CredentialsChangeHub hub;
  std::vector<std::string> heard;
  hub.subscribe([&](const ProfileCredentialsChanged& n) { heard.push_back("first:" + n.profile_name); });
  hub.subscribe([&](const ProfileCredentialsChanged& n) {
    heard.push_back("second:" + n.profile_name);
    // Subscribing and publishing from inside a delivery must not deadlock;
    // the new subscriber first hears the next notice.
    if (n.profile_name == "dev") {
      // Joining here is too late for "dev", so no "late:dev" is expected, but in time for
      // "nested", which is delivered in full before the outer publish returns.
      hub.subscribe([&](const ProfileCredentialsChanged& m) { heard.push_back("late:" + m.profile_name); });
      hub.publish({"nested", false});
    }
  });
  hub.publish({"dev", false});
  hub.publish({"", true});
  EXPECT_EQ(heard, (std::vector<std::string>{"first:dev", "second:dev", "first:nested", "second:nested", "late:nested",
                                             "first:", "second:", "late:"}));
}

TEST(CredentialsChangeHubTest, FirstUseFromManyThreadsYieldsOneRegisteredHub) {
  host::AppHandle app(std::make_shared<RecordingSink>());
  std::vector<std::shared_ptr<CredentialsChangeHub>> hubs(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < hubs.size(); ++i) {
    // The index is captured by value and each thread writes only its own slot, so the vector needs
    // no lock.
    threads.emplace_back([&app, &hubs, i] { hubs[i] = host::credentials_change_hub(app); });
  }
  for (auto& t : threads) t.join();
  for (const auto& hub : hubs) EXPECT_EQ(hub, app.try_state<CredentialsChangeHub>());
  ASSERT_NE(hubs[0], nullptr);
  // The registered hub can be published on without any cache registered.
  hubs[0]->publish({"dev", false});
}

}  // namespace
}  // namespace corvabel_lib::credentials
