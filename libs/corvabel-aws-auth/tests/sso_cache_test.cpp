/*
 * Tests the SSO token cache at three levels: the JSON text and its parser, the decision to use,
 * renew or give up a token, and the files on disk. The layout tests pin the exact output of
 * session_json, and the file tests then use that output as the expected content. Saving is checked
 * through SsoCache and also through login::cache::atomic_write_file, because both must keep
 * folders private and refuse a shared one.
 */
#include "corvabel/aws_auth/sso_cache.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "corvabel/aws_auth/login/cache.hpp"
#include "test_env.hpp"

namespace corvabel::aws_auth::sso_cache {
namespace {

using namespace std::chrono_literals;
using platform::base::SecretString;
using platform::base::UtcTime;

std::string slurp_token_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

UtcTime utc(const char* text) { return *platform::base::parse_rfc3339(text); }

// Uses EXPECT because ASSERT needs a function that returns void. If stat fails, the zeroed struct
// gives mode 0, which matches none of the expected modes. The mask drops the sticky bit, so the
// shared folder test calls stat itself.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Fills every member the layout knows. The quote inside the access token forces JSON escaping, and
// the two times carry nine and one fractional digits.
SsoSession full_session() {
  SsoSession s;
  s.access_token = SecretString(std::string_view("access\"token"));
  s.expires_at = utc("2031-01-31T17:04:05.123456789Z");
  s.client_id = "client-id";
  s.client_secret = SecretString(std::string_view("client-secret"));
  s.refresh_token = SecretString(std::string_view("refresh-token"));
  s.start_url = "https://d-123.awsapps.com/start";
  s.region = "eu-west-1";
  s.registration_expires_at = utc("2031-03-01T00:00:00.5Z");
  return s;
}

TEST(SsoCacheLayout, WritesTheToolsLayoutExactly) {
  // Members that are not set must be left out of the text, not written as null.
  SsoSession minimal;
  minimal.access_token = SecretString(std::string_view("tok"));
  minimal.expires_at = utc("2031-01-31T17:04:05Z");
  EXPECT_EQ(session_json(minimal), "{\n  \"accessToken\": \"tok\",\n  \"expiresAt\": \"2031-01-31T17:04:05Z\"\n}");
  EXPECT_EQ(session_json(full_session()),
            "{\n  \"accessToken\": \"access\\\"token\",\n  \"expiresAt\": \"2031-01-31T17:04:05.123456789Z\",\n"
            "  \"clientId\": \"client-id\",\n  \"clientSecret\": \"client-secret\",\n"
            "  \"refreshToken\": \"refresh-token\",\n  \"startUrl\": \"https://d-123.awsapps.com/start\",\n"
            "  \"region\": \"eu-west-1\",\n  \"registrationExpiresAt\": \"2031-03-01T00:00:00.500Z\"\n}");
  struct Case {
    const char* in;
    const char* out;
  };
  // Fractions are written with 0, 3, 6 or 9 digits, the fewest that lose nothing: .120 stays at
  // three and .000123 takes six. An offset is converted to UTC, so 19:04:05+02:00 becomes
  // 17:04:05Z.
  for (const Case& c : {Case{"2031-01-31T17:04:05.120Z", "2031-01-31T17:04:05.120Z"},
                        Case{"2031-01-31T17:04:05.000123Z", "2031-01-31T17:04:05.000123Z"},
                        Case{"2031-01-31T17:04:05.000000001Z", "2031-01-31T17:04:05.000000001Z"},
                        Case{"2031-01-31T19:04:05+02:00", "2031-01-31T17:04:05Z"}}) {
    minimal.expires_at = utc(c.in);
    EXPECT_NE(session_json(minimal).find(std::string("\"expiresAt\": \"") + c.out + "\""), std::string::npos) << c.in;
  }
}

TEST(SsoCacheLayout, ReadsNullAndUnknownMembersAsAbsent) {
  auto s =
      parse_session(R"({"accessToken":"t","expiresAt":"2031-01-31T19:04:05+02:00","clientId":null,"refreshToken":null,)"
                    R"("registrationExpiresAt":null,"other":[1,2],"region":"us-east-1"})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->expires_at, utc("2031-01-31T17:04:05Z"));
  EXPECT_FALSE(s->client_id || s->refresh_token || s->registration_expires_at);
  // Writing the parsed session back drops the null members and the unknown one, so other does not
  // survive a load and save.
  EXPECT_EQ(session_json(*s),
            "{\n  \"accessToken\": \"t\",\n  \"expiresAt\": \"2031-01-31T17:04:05Z\",\n  \"region\": \"us-east-1\"\n}");
}

TEST(SsoCacheLayout, ParseErrorsGivePositionNeverContent) {
  // One text each for a wrong type, an unreadable time, input that ends early and a missing
  // accessToken. The first three hold a secret before the point of failure, where an error that
  // quoted its input would reveal it.
  for (const char* text : {R"({"accessToken": "SECRET-VALUE", "expiresAt": 5})",
                           R"({"accessToken": "SECRET-VALUE", "expiresAt": "tomorrow"})",
                           R"({"accessToken": "SECRET-VALUE")", R"({"expiresAt": "2031-01-31T17:04:05Z"})"}) {
    auto s = parse_session(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().kind, CacheErrorKind::json);
    EXPECT_TRUE(s.error().message().starts_with("JSON error: ")) << s.error().message();
    EXPECT_NE(s.error().message().find("line 1 column"), std::string::npos) << s.error().message();
    EXPECT_EQ(s.error().message().find("SECRET"), std::string::npos) << s.error().message();
  }
}

TEST(SsoCacheAction, RenewalWindowBoundaries) {
  SsoSession s;
  s.expires_at = utc("2031-01-31T17:05:00Z");
  struct Case {
    std::chrono::nanoseconds before_expiry;
    bool can_refresh;
    SsoTokenAction want;
  };
  // The renewal window opens at exactly 300 s before expiry: 300 s plus 1 ns still means use, 300
  // s means refresh. At expiry the answer becomes refresh_expired. Without the means to refresh
  // there is no window, so the token is used to its last nanosecond and is expired at 0.
  for (const Case& c : {Case{301s, true, SsoTokenAction::use}, Case{300s + 1ns, true, SsoTokenAction::use},
                        Case{300s, true, SsoTokenAction::refresh}, Case{1ns, true, SsoTokenAction::refresh},
                        Case{0ns, true, SsoTokenAction::refresh_expired},
                        Case{-1s, true, SsoTokenAction::refresh_expired}, Case{300s, false, SsoTokenAction::use},
                        Case{1ns, false, SsoTokenAction::use}, Case{0ns, false, SsoTokenAction::expired}}) {
    // The second argument is the current time, so a negative before_expiry puts it after the
    // expiry.
    EXPECT_EQ(s.action(c.can_refresh, s.expires_at - c.before_expiry), c.want)
        << c.before_expiry.count() << " " << c.can_refresh;
  }
}

TEST(SsoCacheFiles, NamesFilesBySessionNameElseStartUrl) {
  EXPECT_EQ(token_file_name("https://x", std::string("my-sso")), "0ad374308c5a4e22f723adf10145eafad7c4031c.json");
  EXPECT_EQ(token_file_name("https://d-123.awsapps.com/start", std::nullopt),
            "2b829a45f04c9828cb45b7d092d8e4aa30818393.json");
  EXPECT_EQ(token_file_name("https://y", std::string()), "da39a3ee5e6b4b0d3255bfef95601890afd80709.json");
  // The start URL is hashed as written, so a different letter case in the host leads to another
  // file.
  EXPECT_NE(token_file_name("https://D-123.awsapps.com/start", std::nullopt),
            token_file_name("https://d-123.awsapps.com/start", std::nullopt));
}

TEST(SsoCacheFiles, SavesPrivatelyAndReadsBack) {
  testing::AwsHome home;
  auto cache = SsoCache::create();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->cache_dir(), home.path() / ".aws/sso/cache");
  EXPECT_EQ(mode_of(cache->cache_dir()), 0700u);
  // No file yet is a normal state: the load succeeds with an empty value, and only real failures
  // are errors.
  auto none = cache->load_session("https://x", std::string("dev"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(cache->save_session("https://x", std::string("dev"), full_session()));
  const auto path = cache->path_of("https://x", std::string("dev"));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(slurp_token_file(path), session_json(full_session()));
  // A different start URL finds the same file, because the session name alone decides the file
  // name when there is one.
  auto loaded = cache->load_session("https://other", std::string("dev"));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(session_json(**loaded), session_json(full_session()));
}

TEST(SsoCacheFiles, AtomicWriteMakesFolderPrivateAndLeavesNoTemporaryOnFailure) {
  testing::AwsHome home;
  // Neither a nor b exists yet, so the write has to create both levels.
  const auto dir = home.path() / "a/b";
  ASSERT_TRUE(login::cache::atomic_write_file(dir, "f.json", "one"));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "f.json"), 0600u);
  // Loosens the folder on purpose: the next write must bring an existing folder back to 0700, not
  // just create new ones that way.
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  ASSERT_TRUE(login::cache::atomic_write_file(dir, "f.json", "two"));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(slurp_token_file(dir / "f.json"), "two");

  // A folder in the target's place makes the rename fail: nothing changes.
  std::filesystem::create_directories(dir / "busy.json" / "inside");
  EXPECT_FALSE(login::cache::atomic_write_file(dir, "busy.json", "three"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison. A
  // leftover temporary file would show up as a third name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"busy.json", "f.json"}));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "busy.json" / "inside"));
}

TEST(SsoCacheFiles, ALinkToASharedStickyFolderIsNeitherTightenedNorWrittenInto) {
  testing::AwsHome home;
  const auto shared = home.path() / "shared";
  std::filesystem::create_directories(shared);
  // Set with chmod because the mode of a new folder is subject to the umask. 01777 is the usual
  // mode of /tmp: anyone may write, and the sticky bit limits who may delete.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  std::filesystem::create_directories(home.path() / ".aws/sso");
  std::filesystem::create_directories(home.path() / ".aws/login");
  std::filesystem::create_directory_symlink(shared, home.path() / ".aws/sso/cache");
  std::filesystem::create_directory_symlink(shared, home.path() / ".aws/login/cache");

  // Creating the cache over the link succeeds; the refusal comes when a token is about to be
  // written.
  auto cache = SsoCache::create();
  ASSERT_TRUE(cache);
  const auto saved = cache->save_session("https://x", std::string("dev"), full_session());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "IO error: refusing to write tokens into " + cache->cache_dir().string() +
                                         ": the folder is a shared (sticky) folder");
  // The same rule has to hold for a direct call, which does not pass through SsoCache.
  const auto written = login::cache::atomic_write_file(home.path() / ".aws/login/cache", "f.json", "token");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("sticky"), std::string::npos) << written.error().message;

  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  // Compared under 07777 so that the sticky bit counts. Tightening through the link would have
  // changed 01777 and shut other users out of the folder.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  // Being empty shows that not even a temporary file was placed there before the refusal.
  EXPECT_TRUE(std::filesystem::is_empty(shared));
}

}  // namespace
}  // namespace corvabel::aws_auth::sso_cache
