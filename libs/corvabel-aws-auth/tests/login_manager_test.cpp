/*
 * Exercises the manager's bookkeeping alone: flows are registered with insert instead of start, so
 * no listener, exchange or runtime is involved and everything happens on the test's own thread.
 * Recorder collects the events the hook receives. The shared theme is that the first ending of a
 * flow wins: later attempts to fail, terminate or cancel it change neither its status nor the
 * number of events.
 */
#include "corvabel/aws_auth/login/manager.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvabel::aws_auth::login {
namespace {

// The hook writes to events through this, so events is declared before manager and a Recorder must
// stay where it was built.
struct Recorder {
  std::vector<LoginEvent> events;
  LoginManager manager = LoginManager::create([this](const LoginEvent& e) { events.push_back(e); });

  // Registers a waiting flow without emitting an event, which is why the tests below can count
  // events from zero.
  std::string start(LoginAuthorizationMode mode = LoginAuthorizationMode::code) {
    return manager.insert(LoginRequest{.login_session = "arn:aws:iam::123456789012:user/dev",
                                       .region = "eu-west-1",
                                       .profile = "dev",
                                       .cache_directory = std::nullopt,
                                       .tab_id = std::string("tab-1"),
                                       .mode = mode});
  }
};

TEST(LoginManagerTest, UnknownFlowIsNotFound) {
  Recorder r;
  EXPECT_EQ(message(r.manager.status("nope").error()), "This sign-in attempt was not found. Start again.");
  EXPECT_EQ(r.manager.cancel("nope").error(), LoginError::NotFound);
  EXPECT_EQ(r.manager.phase("nope", LoginFlowPhase::verifying).error(), LoginError::NotFound);
  // These three have no way to return NotFound, so for an unknown id they must do nothing at all,
  // and the hook stays silent.
  r.manager.fail("nope", LoginError::Denied, "CallbackListener");
  r.manager.terminate("nope", LoginFlowPhase::timed_out, "LoginTimeout");
  r.manager.event("nope", "StartLogin", LoginEventKind::Succeeded, std::nullopt);
  EXPECT_TRUE(r.events.empty());
}

TEST(LoginManagerTest, CancelTwiceEmitsOnceAndPhaseThenIsInactive) {
  Recorder r;
  const std::string id = r.start();
  const auto waiting = r.manager.status(id);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->phase, LoginFlowPhase::waiting);
  EXPECT_EQ(waiting->mode, LoginAuthorizationMode::code);
  EXPECT_TRUE(waiting->expires_at.ends_with("+00:00"));
  // Subscribed before the cancel, as a flow's task would be, to see the stop signal turn true.
  auto stopped = r.manager.with_registry([&](auto& registry) { return registry.at(id).stop.subscribe(); });

  ASSERT_TRUE(r.manager.cancel(id));
  // Cancelling a cancelled flow is a success and not an error, but it must not emit a second
  // event.
  ASSERT_TRUE(r.manager.cancel(id));
  ASSERT_EQ(r.events.size(), 1U);
  EXPECT_EQ(r.events[0].operation, "CancelLogin");
  EXPECT_EQ(r.events[0].kind, LoginEventKind::Succeeded);
  EXPECT_EQ(r.events[0].flow_id, id);
  EXPECT_EQ(r.events[0].profile, "dev");
  EXPECT_EQ(r.events[0].tab_id, "tab-1");
  EXPECT_FALSE(r.events[0].error);
  EXPECT_TRUE(stopped.borrow_and_update());
  const auto cancelled = r.manager.status(id);
  EXPECT_EQ(cancelled->phase, LoginFlowPhase::cancelled);
  EXPECT_FALSE(cancelled->error);

  const auto moved = r.manager.phase(id, LoginFlowPhase::verifying);
  ASSERT_FALSE(moved);
  EXPECT_EQ(message(moved.error()), "This sign-in attempt is no longer active. Start again.");
  EXPECT_EQ(r.manager.status(id)->phase, LoginFlowPhase::cancelled);
}

TEST(LoginManagerTest, FailKeepsTheFirstTextAndDropsTheSecrets) {
  Recorder r;
  const std::string id = r.start();
  r.manager.with_registry([&](auto& registry) {
    // insert leaves the secrets empty, so some are put in by hand to make their removal visible.
    registry.at(id).secrets.emplace(*Secrets::create("eu-west-1", LoginAuthorizationMode::code, "x"));
  });
  ASSERT_TRUE(r.manager.phase(id, LoginFlowPhase::exchanging));
  r.manager.fail(id, LoginError::IdentityMismatch, "VerifyLoginIdentity");
  r.manager.fail(id, LoginError::CacheWrite, "WriteLoginCache");
  r.manager.terminate(id, LoginFlowPhase::timed_out, "LoginTimeout");
  const auto failed = r.manager.status(id);
  EXPECT_EQ(failed->phase, LoginFlowPhase::failed);
  EXPECT_EQ(failed->error, "Sign in with the identity configured for this Login profile.");
  // A failed flow has no more use for its secrets, so they are gone at once while the status stays
  // readable.
  EXPECT_FALSE(r.manager.with_registry([&](auto& registry) { return registry.at(id).secrets.has_value(); }));
  ASSERT_EQ(r.events.size(), 1U);
  EXPECT_EQ(r.events[0].kind, LoginEventKind::Failed);
  EXPECT_EQ(r.events[0].operation, "VerifyLoginIdentity");
  EXPECT_EQ(r.events[0].error, "Sign in with the identity configured for this Login profile.");

  // An ended flow's events still reach the hook, in order of time.
  r.manager.event(id, "ValidateLoginCode", LoginEventKind::Failed, std::string("late"));
  ASSERT_EQ(r.events.size(), 2U);
  EXPECT_EQ(r.events[1].error, "late");
  EXPECT_GE(r.events[1].elapsed_ms, r.events[0].elapsed_ms);
  // The time counts from the flow's start; an absolute clock reading in milliseconds would be far
  // above one minute.
  EXPECT_LT(r.events[0].elapsed_ms, 60'000U);
}

TEST(LoginManagerTest, TimeoutEndsAnActiveFlowOnce) {
  Recorder r;
  const std::string id = r.start(LoginAuthorizationMode::browser);
  // A phase may be set straight from waiting to persisting: the manager checks that the flow is
  // active, not that each step was passed.
  ASSERT_TRUE(r.manager.phase(id, LoginFlowPhase::persisting));
  r.manager.terminate(id, LoginFlowPhase::timed_out, "LoginTimeout");
  // The flow has already timed out, so this must neither change the phase nor emit CancelLogin.
  r.manager.terminate(id, LoginFlowPhase::cancelled, "CancelLogin");
  EXPECT_EQ(r.manager.status(id)->phase, LoginFlowPhase::timed_out);
  ASSERT_EQ(r.events.size(), 1U);
  EXPECT_EQ(r.events[0].operation, "LoginTimeout");
  EXPECT_EQ(r.events[0].mode, LoginAuthorizationMode::browser);
}

}  // namespace
}  // namespace corvabel::aws_auth::login
