/*
 * Pins down the sign-in cache on disk: how a session string becomes a file name, which folder is
 * chosen, and the exact bytes and permissions of a written file. The tests use `Secrets` from the
 * real factory and fixed sample tokens, write through `persist` or `persist_at`, and read the
 * result back as raw text instead of through the cache's own reader. A change in member order,
 * escaping or time format therefore fails here even if this library could still read its own
 * files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <platform/base/rfc3339.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/value.hpp>
#include "corvabel/aws_auth/aws_profile_manager.hpp"
#include "corvabel/aws_auth/login/cache.hpp"
#include "corvabel/aws_auth/login/ecdsa.hpp"
#include "test_env.hpp"

namespace corvabel::aws_auth::login::cache {
namespace {

using platform::base::SecretString;

constexpr std::string_view kSession = "arn:aws:iam::123456789012:user/dev";

// The slash and the quote are there to test escaping: the slash must be written as it is and the
// quote as `\"`.
Tokens sample_tokens(std::int64_t expires_in = 3600) {
  Tokens tokens;
  tokens.access_token.access_key_id = SecretString(std::string_view("ASIAEXAMPLE"));
  tokens.access_token.secret_access_key = SecretString(std::string_view("se/cret"));
  tokens.access_token.session_token = SecretString(std::string_view("session\"token"));
  tokens.token_type = "aws_sigv4";
  tokens.expires_in = expires_in;
  tokens.refresh_token = SecretString(std::string_view("refresh"));
  tokens.id_token = SecretString(std::string_view("id"));
  return tokens;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(LoginSessionCacheTest, FileNameHashesTheTrimmedSession) {
  const std::string name = file_name(kSession);
  // 64 hex digits of a SHA-256 digest plus the five characters of `.json`.
  EXPECT_EQ(name.size(), 64U + 5U);
  EXPECT_TRUE(name.ends_with(".json"));
  EXPECT_EQ(file_name("  " + std::string(kSession) + "\n"), name);
  // The prefix is U+2003, an em space, so Unicode white space is trimmed before hashing as well.
  // The next check shows that upper and lower case stay distinct.
  EXPECT_EQ(file_name("\xE2\x80\x83" + std::string(kSession)), name);
  EXPECT_NE(file_name("arn:aws:iam::123456789012:user/Dev"), name);
}

TEST(LoginSessionCacheTest, DirectoryPrecedence) {
  testing::AwsHome home;
  home.env.set("AWS_LOGIN_CACHE_DIRECTORY", std::nullopt);
  // The steps climb the order of precedence: the home folder when nothing is set, then the
  // variable over it, then an explicit argument over the variable, which is still set at that
  // point.
  EXPECT_EQ(*directory(std::nullopt), home.path() / ".aws" / "login" / "cache");
  home.env.set("AWS_LOGIN_CACHE_DIRECTORY", "/somewhere/else");
  EXPECT_EQ(*directory(std::nullopt), std::filesystem::path("/somewhere/else"));
  EXPECT_EQ(*directory(std::filesystem::path("/explicit")), std::filesystem::path("/explicit"));
  // Set but empty is not skipped, and persisting there fails rather than
  // writing into the working directory.
  home.env.set("AWS_LOGIN_CACHE_DIRECTORY", "");
  const auto empty = directory(std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto secrets = Secrets::create("eu-west-1", LoginAuthorizationMode::browser, "http://127.0.0.1:1/oauth/callback");
  ASSERT_TRUE(secrets);
  const auto written = persist(*empty, kSession, "123456789012", sample_tokens(), *secrets);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), LoginError::CacheWrite);
  home.env.set("HOME", std::nullopt);
  home.env.set("AWS_LOGIN_CACHE_DIRECTORY", std::nullopt);
  // Removing HOME doesn't guarantee that no home directory is found, so the error is checked just
  // when the lookup really comes back empty.
  if (!home_directory()) {
    EXPECT_EQ(directory(std::nullopt).error(), LoginError::CacheWrite);
  }
}

TEST(LoginSessionCacheTest, PersistedFileHasTheLayoutTheToolsRead) {
  testing::AwsHome home;
  const auto dir = home.path() / "new" / "cache";
  for (const auto mode : {LoginAuthorizationMode::browser, LoginAuthorizationMode::code}) {
    auto secrets = Secrets::create("eu-west-1", mode, "http://127.0.0.1:1/oauth/callback");
    ASSERT_TRUE(secrets);
    // The time has a fraction on purpose. Adding 3600 seconds gives 12:00:05.7, and the file must
    // say 12:00:05Z, so the expiry is cut down and not rounded up to 06. The cast brings the
    // parsed time to the clock's own resolution, which `persist_at` takes.
    const auto now =
        std::chrono::system_clock::time_point(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                                  *platform::base::parse_rfc3339("2030-01-31T11:00:05.7Z"))
                                                  .time_since_epoch());
    // The session is passed with trailing white space but looked up below without it, so writer
    // and reader have to trim alike. Both rounds use the same name, so the second also shows that
    // an existing file is replaced.
    ASSERT_TRUE(persist_at(dir, std::string(kSession) + " \n", "123456789012", sample_tokens(), *secrets, now));
    const auto path = dir / file_name(kSession);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    // Neither `new` nor `cache` exists before the first round, so this is the mode given to a
    // folder that the writer creates.
    EXPECT_EQ(info.st_mode & 0777, 0700U);

    const std::string text = read_all(path);
    const auto pem = *ecdsa::private_key_pem(secrets->dpop_key().expose());
    std::string escaped_pem;
    // The line breaks of the PEM text are its sole characters that need escaping in JSON, so
    // replacing them gives the exact expected value.
    for (const char c : pem) escaped_pem += c == '\n' ? std::string("\\n") : std::string(1, c);
    const std::string client = mode == LoginAuthorizationMode::code ? "devtools/cross-device" : "devtools/same-device";
    EXPECT_EQ(text, R"({"accessToken":{"accessKeyId":"ASIAEXAMPLE","secretAccessKey":"se/cret",)"
                    R"("sessionToken":"session\"token","accountId":"123456789012","expiresAt":"2030-01-31T12:00:05Z"},)"
                    R"("tokenType":"aws_sigv4","refreshToken":"refresh","idToken":"id",)"
                    R"("clientId":"arn:aws:signin:::)" +
                        client + R"(","dpopKey":")" + escaped_pem + R"("})");
    EXPECT_TRUE(platform::json::parse(text).has_value());
  }
}

TEST(LoginSessionCacheTest, UnwritableFolderIsCacheWrite) {
  testing::AwsHome home;
  // A regular file in the place of a parent folder makes creation fail for every user, whereas a
  // read-only folder wouldn't stop root.
  home.write("blocker", "a file, not a folder");
  auto secrets = Secrets::create("eu-west-1", LoginAuthorizationMode::browser, "http://127.0.0.1:1/oauth/callback");
  ASSERT_TRUE(secrets);
  const auto written = persist(home.path() / "blocker" / "cache", kSession, "1", sample_tokens(), *secrets);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), LoginError::CacheWrite);
}

}  // namespace
}  // namespace corvabel::aws_auth::login::cache
