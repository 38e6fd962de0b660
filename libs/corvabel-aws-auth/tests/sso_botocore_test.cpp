// The AWS SDK for Python reads the token files we write and we read the ones
// it saves: botocore's own SSO token provider and token cache, run in python3.

#include <gtest/gtest.h>

#include <stdio.h>

#include <fstream>

#include "corvabel/aws_auth/sso_cache.hpp"
#include "test_env.hpp"

namespace corvabel::aws_auth::sso_cache {
namespace {

// Runs a script with HOME set to the test home, so that botocore looks for its files there.
// Standard error is merged into the result, so a Python traceback turns up in the compared text
// and fails the test with its cause visible.
std::string python_output(const testing::AwsHome& home, const std::string& script) {
  home.write("script.py", script);
  const std::string command =
      "HOME='" + home.path().string() + "' python3 '" + (home.path() / "script.py").string() + "' 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Also false when python3 itself is absent, because the shell then returns a nonzero status too.
bool have_botocore() { return std::system("python3 -c 'import botocore.tokens' >/dev/null 2>&1") == 0; }

TEST(SsoBotocoreInterop, BotocoreReadsOurTokenFileAndWeReadItsSave) {
  if (!have_botocore()) GTEST_SKIP() << "botocore is not installed";
  testing::AwsHome home;
  // botocore goes from the profile dev to the session corp and hashes that name to find the token
  // file. The session saved below must therefore use the name corp as well.
  home.config(
      "[profile dev]\nsso_session = corp\n[sso-session corp]\nsso_start_url = https://corp.example.com/start\n"
      "sso_region = eu-west-1\n");
  auto cache = SsoCache::create();
  ASSERT_TRUE(cache);
  SsoSession ours;
  ours.access_token = platform::base::SecretString(std::string_view("ours-token"));
  ours.expires_at = *platform::base::parse_rfc3339("2031-01-31T17:04:05.123Z");
  ours.start_url = "https://corp.example.com/start";
  ours.region = "eu-west-1";
  ASSERT_TRUE(cache->save_session("https://corp.example.com/start", std::string("corp"), ours));

  // Python's isoformat prints microseconds, so the stored .123 comes back as .123000.
  EXPECT_EQ(python_output(home, R"(
import botocore.session
from botocore.tokens import SSOTokenProvider
token = SSOTokenProvider(botocore.session.Session(profile='dev')).load_token().get_frozen_token()
print(token.token, token.expiration.isoformat())
)"),
            "ours-token 2031-01-31T17:04:05.123000+00:00\n");

  // botocore's renewal saves datetimes through its JSON file cache.
  EXPECT_EQ(python_output(home, R"(
import datetime, os
from botocore.utils import JSONFileCache, SSOTokenLoader
cache = JSONFileCache(os.path.expanduser('~/.aws/sso/cache'))
SSOTokenLoader(cache=cache).save_token('https://corp.example.com/start', {
    'startUrl': 'https://corp.example.com/start', 'region': 'eu-west-1', 'accessToken': 'theirs',
    'expiresAt': datetime.datetime(2032, 2, 3, 4, 5, 6, tzinfo=datetime.timezone.utc),
    'clientId': 'cid', 'clientSecret': 'secret', 'refreshToken': 'refresh',
    'registrationExpiresAt': datetime.datetime(2032, 5, 1, tzinfo=datetime.timezone.utc)}, session_name='corp')
)"),
            "");
  // The Python save used the same session name and so replaced our file. Reading theirs through
  // the cache object that wrote ours-token shows that load_session goes back to the disk.
  auto theirs = cache->load_session("https://corp.example.com/start", std::string("corp"));
  // The message is built only on failure, as error() may not be called on a successful result.
  ASSERT_TRUE(theirs && *theirs) << (theirs ? "" : theirs.error().message());
  EXPECT_EQ((*theirs)->access_token.expose(), "theirs");
  EXPECT_EQ((*theirs)->expires_at, *platform::base::parse_rfc3339("2032-02-03T04:05:06Z"));
  EXPECT_EQ((*theirs)->refresh_token->expose(), "refresh");
  // botocore wrote this from a datetime object, so the check also covers its own time format.
  EXPECT_EQ((*theirs)->registration_expires_at, *platform::base::parse_rfc3339("2032-05-01T00:00:00Z"));
}

}  // namespace
}  // namespace corvabel::aws_auth::sso_cache
