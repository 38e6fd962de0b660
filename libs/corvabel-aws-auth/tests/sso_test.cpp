/*
 * Checks how SSO token files are shared, locked and read, how a renewal treats a refused grant or
 * another failure, and how service replies become sessions, account lists and labels. Tests that
 * touch token files first build an AwsHome, so paths resolve inside a throwaway folder. Tests of a
 * pause run the task on a second thread with a ManualClock: wait_for_timers(1) shows that the
 * pause has begun, then the clock is moved to just before the deadline and onto it. Other tasks go
 * through testing::run, and CreateToken is a callback that returns scripted failures.
 */
#include "corvabel/aws_auth/sso.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <platform/async/manual_clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/aws/http_response.hpp>
#include <platform/aws/service_error.hpp>

#include "test_env.hpp"

namespace corvabel::aws_auth::sso {
namespace {

using namespace std::chrono_literals;
using platform::base::SecretString;
using platform::base::UtcTime;
namespace oidc = platform::aws::sso_oidc;

AwsProfile sso_profile(std::optional<std::string> session_name) {
  AwsProfile p;
  p.name = "dev";
  p.sso_start_url = "https://d-123.awsapps.com/start";
  p.sso_region = "eu-west-1";
  p.sso_session_name = std::move(session_name);
  return p;
}

// Expiry, client id, client secret and registration stay unset, so a test that needs a refreshable
// session must fill them in itself.
SsoSession with_refresh(std::optional<std::string> refresh) {
  SsoSession s;
  s.access_token = SecretString(std::string_view("a"));
  if (refresh) s.refresh_token = SecretString(*refresh);
  return s;
}

TEST(SsoTokenFile, SharedSessionNameSharesPathLockAndRefusalMemory) {
  testing::AwsHome home;
  auto one = TokenFile::for_profile(sso_profile("shared"));
  AwsProfile other = sso_profile("shared");
  // The start URL differs on purpose: equal paths then show that it plays no part once a session
  // name is given.
  other.sso_start_url = "https://elsewhere.example/start";
  auto two = TokenFile::for_profile(other);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->path(), two->path());

  {
    auto locked = testing::run(one->lock());
    // Refusals are matched by refresh token: after "R" is remembered, "R2" is still free to try,
    // and a session without a refresh token does not count as refused.
    locked.remember_refused_grant(with_refresh("R"));
    EXPECT_TRUE(locked.grant_was_refused(with_refresh("R")));
    EXPECT_FALSE(locked.grant_was_refused(with_refresh("R2")));
    EXPECT_FALSE(locked.grant_was_refused(with_refresh(std::nullopt)));
    // The second file waits while the first holds the lock.
    std::atomic<bool> got{false};
    std::thread waiter([&] {
      auto second = testing::run(two->lock());
      got = true;
    });
    // A slow waiter cannot fail this check, since `got` stays false until the lock is taken; the
    // sleep only gives a broken lock time to show itself.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(got.load());
    { auto released = std::move(locked); }
    // The block above moved the lock into a local that ended at once. Without that early release
    // this join would never return, because the waiter still blocks on the lock.
    waiter.join();
    EXPECT_TRUE(got.load());
  }
  // The refusal was recorded through the first file's lock, which is gone by now, so the memory
  // must outlive the lock and belong to the shared path.
  auto again = testing::run(two->lock());
  EXPECT_TRUE(again.grant_was_refused(with_refresh("R")));
  // Remembering a session that has no refresh token wipes the earlier refusal, so "R" may be tried
  // again.
  again.remember_refused_grant(with_refresh(std::nullopt));
  EXPECT_FALSE(again.grant_was_refused(with_refresh("R")));
}

TEST(SsoTokenFile, MissingStartUrlIsACacheError) {
  testing::AwsHome home;
  AwsProfile p = sso_profile(std::nullopt);
  p.sso_start_url.reset();
  auto file = TokenFile::for_profile(p);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "Cache error: missing sso_start_url");
}

TEST(SsoTokenFile, ReadRetriesAfter50msThenCountsAnUnparsableFileAsNone) {
  testing::AwsHome home;
  auto file = TokenFile::for_profile(sso_profile("dev"));
  ASSERT_TRUE(file);
  // Cut-off JSON stands for a file caught in the middle of being written.
  home.write(".aws/sso/cache/" + file->path().filename().string(), "{\"accessToken\": ");
  auto clock = std::make_shared<platform::async::ManualClock>();
  platform::async::Runtime rt({.worker_threads = 1, .clock = clock});
  std::optional<std::expected<std::optional<SsoSession>, SsoError>> result;
  std::thread reader([&] { result = *rt.block_on(file->read()); });
  // A pending timer means the first load has already failed, so the text written next can only be
  // seen by the second load.
  ASSERT_TRUE(clock->wait_for_timers(1));
  // A writer finishes the file during the pause: the second load sees it.
  home.write(".aws/sso/cache/" + file->path().filename().string(),
             R"({"accessToken": "fresh", "expiresAt": "2031-01-31T17:04:05Z"})");
  clock->advance(49ms);
  EXPECT_FALSE(result.has_value());
  clock->advance(1ms);
  reader.join();
  // Three layers are checked in turn: the thread stored a result, the read gave no SsoError, and a
  // session was found.
  ASSERT_TRUE(result && *result && **result);
  EXPECT_EQ((**result)->access_token.expose(), "fresh");

  // This time the file stays broken through both loads. The read still succeeds, but holds no
  // session instead of an error.
  home.write(".aws/sso/cache/" + file->path().filename().string(), "not json");
  std::thread reader2([&] { result = *rt.block_on(file->read()); });
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(50ms);
  reader2.join();
  ASSERT_TRUE(result && *result);
  EXPECT_FALSE(**result);
}

// An empty code gives a timeout without any reply; any other code gives a service error with
// status 400. The code is taken by value because a coroutine can outlive its caller's argument.
platform::async::Task<oidc::Outcome<oidc::CreateTokenResponse>> failing_create_token(std::string code) {
  if (code.empty()) co_return std::unexpected(platform::aws::CallFailure::timeout("ssoOidc", "CreateToken"));
  platform::aws::HttpResponse raw;
  raw.status = 400;
  platform::aws::ServiceError error;
  error.service = "ssoOidc";
  error.operation = "CreateToken";
  error.code = code;
  co_return std::unexpected(platform::aws::CallFailure::service_error(std::move(raw), std::move(error)));
}

// A refreshable token of session "dev" with `left` to run, in the token file.
void write_refreshable(const TokenFile& file, std::chrono::seconds left) {
  SsoSession s = with_refresh("refresh-1");
  s.access_token = SecretString(std::string_view("old"));
  // A negative `left` yields a token that has already expired.
  s.expires_at = std::chrono::system_clock::now() + left;
  s.client_id = "id";
  s.client_secret = SecretString(std::string_view("secret"));
  s.registration_expires_at = std::chrono::system_clock::now() + 24h;
  auto locked = testing::run(file.lock());
  // A failed ASSERT here leaves only this helper, not the calling test. On return `locked` is
  // destroyed, which frees the lock for the renewal that follows.
  ASSERT_TRUE(locked.write(s));
}

// The token still has 60 s to run, yet the refusal leads to RenewSignInRequired. The result must
// be absent at 249 ms and arrive at 250 ms.
TEST(SsoRenewal, RefusalIsRememberedAfterThe250msRecheckAndNotSentAgain) {
  testing::AwsHome home;
  auto file = TokenFile::for_profile(sso_profile("renewal-refused"));
  ASSERT_TRUE(file);
  write_refreshable(*file, 60s);
  int calls = 0;
  CreateTokenCall call = [&calls](oidc::CreateTokenRequest request) {
    ++calls;
    EXPECT_EQ(request.grant_type, "refresh_token");
    EXPECT_EQ(request.refresh_token->expose(), "refresh-1");
    return failing_create_token("InvalidGrantException");
  };
  // Any warning fails the test, with its detail as the message.
  RenewWarning no_warning = [](RenewWarningKind, const std::string& detail) { ADD_FAILURE() << detail; };
  auto clock = std::make_shared<platform::async::ManualClock>();
  platform::async::Runtime rt({.worker_threads = 1, .clock = clock});
  std::optional<RenewResult> result;
  std::thread renewal([&] { result = *rt.block_on(renew_token(*file, true, call, no_warning)); });
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(249ms);
  EXPECT_FALSE(result.has_value());
  clock->advance(1ms);
  renewal.join();
  ASSERT_TRUE(result);
  auto* refused = std::get_if<RenewSignInRequired>(&*result);
  ASSERT_NE(refused, nullptr);
  ASSERT_TRUE(refused->failure);
  EXPECT_EQ(refused->failure->code(), "InvalidGrantException");

  // Nobody advances the clock now, so this renewal has to finish without a pause; if it waited,
  // block_on would hang.
  auto again = *rt.block_on(renew_token(*file, true, call, no_warning));
  auto* second = std::get_if<RenewSignInRequired>(&again);
  ASSERT_NE(second, nullptr);
  // No request was sent this time, so there is no failure to report and the count stays at 1.
  EXPECT_FALSE(second->failure);
  EXPECT_EQ(calls, 1);
}

// A timeout says nothing about the grant itself, so the outcome depends on the old token: with 100
// s left it is handed back, while one that expired a second ago gives RenewUnavailable with the
// failure attached.
TEST(SsoRenewal, OtherFailuresKeepAStillValidTokenAndFailAnExpiredOne) {
  testing::AwsHome home;
  auto file = TokenFile::for_profile(sso_profile("renewal-timeout"));
  ASSERT_TRUE(file);
  CreateTokenCall call = [](oidc::CreateTokenRequest) { return failing_create_token(""); };
  RenewWarning no_warning = [](RenewWarningKind, const std::string& detail) { ADD_FAILURE() << detail; };
  write_refreshable(*file, 100s);
  auto kept = testing::run(renew_token(*file, true, call, no_warning));
  ASSERT_TRUE(std::holds_alternative<RenewUse>(kept));
  EXPECT_EQ(std::get<RenewUse>(kept).session.access_token.expose(), "old");
  write_refreshable(*file, -1s);
  auto lost = testing::run(renew_token(*file, true, call, no_warning));
  ASSERT_TRUE(std::holds_alternative<RenewUnavailable>(lost));
  EXPECT_TRUE(std::get<RenewUnavailable>(lost).failure.has_value());
}

TEST(SsoConversions, CreateTokenReplies) {
  // The quarter second makes rounding visible: the expiry must be exactly `now` plus `expires_in`.
  const UtcTime now = *platform::base::parse_rfc3339("2030-01-01T00:00:00.25Z");
  oidc::CreateTokenResponse reply;
  auto missing =
      session_from_create_token_output("u", "r", "id", SecretString(std::string_view("s")), std::nullopt, reply, now);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Invalid state: No access token");

  reply.access_token = SecretString(std::string_view(""));  // an empty token is still a token
  reply.expires_in = 0;
  auto fresh =
      session_from_create_token_output("u", "r", "id", SecretString(std::string_view("s")), now + 1h, reply, now);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->expires_at, now);
  // With `expires_in` 0 the expiry equals `now`, and that boundary already counts as expired.
  EXPECT_EQ(fresh->action(true, now), sso_cache::SsoTokenAction::refresh_expired);
  EXPECT_FALSE(fresh->refresh_token);
  EXPECT_EQ(fresh->registration_expires_at, now + 1h);

  // The reply carries no refresh token yet, so the previous one must survive the refresh; once the
  // reply brings "newer", that one wins.
  SsoSession previous = with_refresh("old");
  previous.client_id = "id";
  reply.access_token = SecretString(std::string_view("new"));
  reply.expires_in = 3600;
  auto kept = refreshed_session_from_create_token_output(previous, reply, now);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->refresh_token->expose(), "old");
  EXPECT_EQ(kept->expires_at, now + 1h);
  EXPECT_EQ(kept->client_id, "id");
  reply.refresh_token = SecretString(std::string_view("newer"));
  EXPECT_EQ(refreshed_session_from_create_token_output(previous, reply, now)->refresh_token->expose(), "newer");
}

TEST(SsoConversions, AccountsAndLabels) {
  platform::aws::sso::ListAccountsResponse page;
  EXPECT_TRUE(accounts_from_list_accounts_output(page).empty());
  page.account_list = std::vector<platform::aws::sso::AccountInfo>{{.account_id = "1", .account_name = std::nullopt},
                                                                   {.account_id = std::nullopt, .account_name = "n"}};
  // A missing account name becomes "unknown", while a missing id becomes an empty string.
  EXPECT_EQ(accounts_from_list_accounts_output(page), (std::vector<AccountInfo>{{"unknown", "1"}, {"n", ""}}));

  struct Case {
    const char* url;
    const char* label;
  };
  for (const Case& c : {Case{"https://d-123.awsapps.com/start", "sso-d-123"}, Case{"http://my.host", "sso-http://my"},
                        Case{"https://nodots", "sso-nodots"}}) {
    EXPECT_EQ(session_label(c.url), c.label);
  }
}

TEST(SsoRefreshable, EveryPartIsNeeded) {
  const UtcTime now = *platform::base::parse_rfc3339("2030-01-01T00:00:00Z");
  SsoSession s = with_refresh("r");
  s.client_id = "id";
  s.client_secret = SecretString(std::string_view("secret"));
  // One nanosecond is the smallest step, so this registration is valid at `now` and no longer
  // valid at `now + 1ns`.
  s.registration_expires_at = now + 1ns;
  EXPECT_TRUE(is_refreshable(true, s, now));
  EXPECT_FALSE(is_refreshable(false, s, now));
  EXPECT_FALSE(is_refreshable(true, s, now + 1ns));  // equal is not later
  // Back at `now` the registration is valid again, so the missing secret alone causes the refusal.
  s.client_secret.reset();
  EXPECT_FALSE(is_refreshable(true, s, now));
}

}  // namespace
}  // namespace corvabel::aws_auth::sso
