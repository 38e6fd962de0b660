/*
 * Exercises the on-disk cache of temporary MFA credentials, from the raw bytes of a stored record
 * to the provider that serves it. Tests either go through store and then load, or write a file by
 * hand at the path the cache names and load that. A load has three outcomes which the checks keep
 * apart: an error, success without credentials, and success with credentials. The last test joins
 * the two ends, with cache_sts_credentials writing the file that CachedMfaProvider reads.
 */
#include "corvabel/aws_auth/mfa_cache.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "corvabel/aws_auth/cached_mfa_provider.hpp"
#include "test_env.hpp"

namespace corvabel::aws_auth {
namespace {

using namespace std::chrono_literals;
namespace aws = platform::aws;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The parse result is dereferenced unchecked, so pass only valid RFC 3339 literals.
platform::base::UtcTime at(const char* text) { return *platform::base::parse_rfc3339(text); }

class MfaCacheTest : public ::testing::Test {
 protected:
  // Must stay declared before cache: members are constructed in order, and MfaCache::create() has
  // to find this home already in place.
  testing::AwsHome home;
  MfaCache cache = *MfaCache::create();
};

TEST_F(MfaCacheTest, CreatesItsFolderAndNamesFilesBySha1) {
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".aws/cli/cache"));
  EXPECT_EQ(cache.cache_path_for_profile("default"),
            home.path() / ".aws/cli/cache/7505d64a54e061b7acd54ccd58b49dc43500b635.json");
  // Profile names are hashed as written, so names that differ only in case get separate files.
  EXPECT_NE(cache.cache_path_for_profile("Default"), cache.cache_path_for_profile("default"));
}

TEST_F(MfaCacheTest, StoresTheToolsLayoutPrivatelyAndReadsItBack) {
  ASSERT_TRUE(cache.store("dev", "ASIAKEY", "secret", "token", at("2031-01-31T17:04:05Z")));
  const auto path = cache.cache_path_for_profile("dev");
  // The whole text is compared, which pins member order, two-space indentation and the absence of
  // a final newline.
  EXPECT_EQ(slurp(path),
            "{\n  \"Version\": 1,\n  \"AccessKeyId\": \"ASIAKEY\",\n  \"SecretAccessKey\": \"secret\",\n"
            "  \"SessionToken\": \"token\",\n  \"Expiration\": \"2031-01-31T17:04:05Z\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache.cache_dir()), {}), 1);

  // Storing again for the same profile replaces the record. The half second is dropped on the way:
  // 00:00:00.5Z reads back as 00:00:00Z below.
  ASSERT_TRUE(cache.store("dev", "ASIASECOND", "s2", "t2", at("2031-02-01T00:00:00.5Z")));
  auto loaded = cache.load("dev");
  ASSERT_TRUE(loaded && *loaded);
  const aws::Credentials& c = **loaded;
  EXPECT_EQ(c.access_key_id(), "ASIASECOND");
  EXPECT_EQ(c.secret_access_key(), "s2");
  EXPECT_EQ(c.session_token(), "t2");
  EXPECT_EQ(c.provider_name(), "mfa-cache");
  EXPECT_EQ(c.expiry(), std::chrono::system_clock::time_point(at("2031-02-01T00:00:00Z")));
}

TEST_F(MfaCacheTest, ExpiresAtTheStoredSecond) {
  ASSERT_TRUE(cache.store("p", "A", "S", "T", at("2030-01-01T00:00:00Z")));
  const auto expiry = std::chrono::system_clock::time_point(at("2030-01-01T00:00:00Z"));
  // Expiry is exclusive: when now equals the stored second the load succeeds but holds nothing,
  // while one second earlier it still returns the credentials.
  auto same_second = cache.load("p", expiry);
  ASSERT_TRUE(same_second);
  EXPECT_FALSE(*same_second);
  auto second_before = cache.load("p", expiry - 1s);
  ASSERT_TRUE(second_before);
  EXPECT_TRUE(*second_before);
  // The expired file stays.
  EXPECT_TRUE(std::filesystem::exists(cache.cache_path_for_profile("p")));
}

TEST_F(MfaCacheTest, ReadsOnlyValidRecords) {
  struct Case {
    std::string text;
    std::optional<CacheErrorKind> error;  // none: loads
  };
  // 02:00 at offset +02:00 is midnight UTC, the expiry that the loading cases are checked against.
  // The opening brace is left out so that each case can put its own members first.
  const std::string rest =
      R"("AccessKeyId":"A","SecretAccessKey":"S","SessionToken":"T","Expiration":"2031-01-01T02:00:00+02:00")";
  // Version must be present exactly once, yet 7 loads as well as 1. In the case without an offset,
  // substr cuts the last 7 characters, +02:00 and the closing quote, and the quote is then put
  // back. The lone 0xff byte is not UTF-8 and counts as an io error, not a json one.
  const std::vector<Case> cases = {
      {R"({"Version":7,)" + rest + "}", std::nullopt},
      {R"({"Version":1,"Extra":{"x":1},)" + rest + "}", std::nullopt},
      {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"2031-01-01T00:00:00Z"})",
       CacheErrorKind::json},
      {R"({)" + rest + "}", CacheErrorKind::json},
      {R"({"Version":1,"Version":1,)" + rest + "}", CacheErrorKind::json},
      {R"({"Version":1,)" + rest + R"(,"AccessKeyId":"B"})", CacheErrorKind::json},
      // Keys the reader ignores may repeat, at the top level and inside.
      {R"({"Version":1,"Extra":1,"Extra":{"x":1,"x":2},)" + rest + "}", std::nullopt},
      {R"({"Version":1,)" + rest.substr(0, rest.size() - 7) + "\"}", CacheErrorKind::json},  // no offset
      {"not json", CacheErrorKind::json},
      {"\xff", CacheErrorKind::io},
  };
  for (const Case& c : cases) {
    home.write(cache.cache_path_for_profile("p").lexically_relative(home.path()), c.text);
    auto loaded = cache.load("p");
    if (c.error) {
      ASSERT_FALSE(loaded) << c.text;
      EXPECT_EQ(loaded.error().kind, *c.error) << c.text;
      // The secret in these records is S, so an error detail that quoted it would contain S
      // followed by a quote mark.
      EXPECT_EQ(loaded.error().detail.find("S\""), std::string::npos);
    } else {
      ASSERT_TRUE(loaded && *loaded) << c.text;
      EXPECT_EQ((*loaded)->expiry(), std::chrono::system_clock::time_point(at("2031-01-01T00:00:00Z")));
    }
  }
}

// Does not use the fixture, which would create the cache before the umask could be changed. With a
// umask of 0 nothing is masked off, so the 0700 must come from the code that makes the folders.
TEST(MfaCacheFolder, IsPrivateWhateverTheUmask) {
  testing::AwsHome home;
  std::filesystem::remove_all(home.path() / ".aws");
  const mode_t old_mask = ::umask(0);
  auto created = MfaCache::create();
  ::umask(old_mask);
  // Checked only once the umask is restored, because a failing ASSERT leaves the test at once and
  // would keep mask 0 for the tests after it.
  ASSERT_TRUE(created);
  for (const char* folder : {".aws", ".aws/cli", ".aws/cli/cache"}) {
    struct stat st {};
    ASSERT_EQ(::stat((home.path() / folder).c_str(), &st), 0) << folder;
    // The wider mask 07777 also rules out setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

TEST_F(MfaCacheTest, StoreRemovesKeysThatAKilledWriterLeftBehind) {
  const auto path = cache.cache_path_for_profile("dev");
  // Follows the naming of a temporary file for this profile: a dot, the final file name, .tmp- and
  // 16 hex digits.
  const auto orphan = cache.cache_dir() / ("." + path.filename().string() + ".tmp-0123456789abcdef");
  home.write(orphan.lexically_relative(home.path()), R"({"SecretAccessKey":"old"})");
  ASSERT_TRUE(cache.store("dev", "A", "S", "T", at("2031-01-01T00:00:00Z")));
  EXPECT_FALSE(std::filesystem::exists(orphan));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache.cache_dir()), {}), 1);
}

TEST_F(MfaCacheTest, StoreNeverCreatesTheFolder) {
  std::filesystem::remove_all(cache.cache_dir());
  // Only the fixture's create() made the folder, so with it gone the store reports io instead of
  // building it again.
  auto stored = cache.store("p", "A", "S", "T", at("2031-01-01T00:00:00Z"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, CacheErrorKind::io);
}

TEST_F(MfaCacheTest, ProviderServesTheCacheOrSaysWhy) {
  CachedMfaProvider provider("dev", cache);
  // Folds success and failure into one string so that each step below is a single comparison. The
  // same provider object is asked every time, and its answer follows the file as it changes.
  const auto error_text = [&]() {
    auto r = testing::run(provider.provide_credentials());
    return r ? std::string("ok:") + r->access_key_id() : r.error()->message();
  };
  EXPECT_EQ(error_text(), "MFA cache miss");
  home.write(cache.cache_path_for_profile("dev").lexically_relative(home.path()), "{");
  EXPECT_EQ(error_text(), "MFA cache parse error: EOF while parsing an object at line 1 column 1");

  // The added 250 ms keep the expiry off a whole second even if the clock reads one. No other
  // stored value contains a dot, so finding none in the file proves that the fraction was dropped.
  aws::sts::TemporaryCredentials sts{
      aws::Credentials("ASIAMFA", "secret", std::string("token"),
                       std::chrono::system_clock::now() + 1h + std::chrono::milliseconds(250), "sts"),
      ""};
  cache_sts_credentials("dev", sts);
  EXPECT_EQ(error_text(), "ok:ASIAMFA");
  EXPECT_EQ(slurp(cache.cache_path_for_profile("dev")).find('.'), std::string::npos);  // whole seconds
  EXPECT_NE(provider.debug_text().find("CachedMfaProvider { root_profile: \"dev\", cache: MfaCache"),
            std::string::npos);
}

}  // namespace
}  // namespace corvabel::aws_auth
