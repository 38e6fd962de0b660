/*
 * Checks how a profile name turns into a region, a credentials provider and finally a caller
 * identity. The earlier tests write config and credentials files into a test home and inspect the
 * resulting configuration, or ask ProfileCredentialsProvider directly for keys or an error. The
 * integration fixture goes further and sends STS requests to moto_server, and its tests are
 * skipped when no endpoint is available. Files and environment variables are set through AwsHome,
 * and they must be in place before a profile is resolved.
 */
#include "corvabel/aws_auth/shared_config.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <platform/aws/sts/sts_client.hpp>

#include "corvabel/aws_auth/cached_mfa_provider.hpp"
#include "corvabel/aws_auth/mfa_cache.hpp"
#include "corvabel/aws_auth/profile_credentials_provider.hpp"
#include "test_env.hpp"

namespace corvabel::aws_auth {
namespace {

using namespace std::chrono_literals;
namespace aws = platform::aws;

TEST(RoleSessionName, SatisfiesStsRules) {
  struct Case {
    std::string profile;
    std::string name;
  };
  // Illegal characters are replaced one by one, not byte by byte: the two-byte é and the colon
  // give two dashes, not three. Names under the STS minimum of 2 characters get the corvabel-
  // prefix, even the empty one, and 80 characters are cut to the maximum of 64.
  const std::vector<Case> cases = {
      {"dev", "dev"},
      {"team/prod admin", "team-prod-admin"},
      {"a", "corvabel-a"},
      {"", "corvabel-"},
      {"caf\xC3\xA9:x", "caf--x"},
      {"ok_+=,.@-", "ok_+=,.@-"},
      {std::string(80, 'x'), std::string(64, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(role_session_name_for(c.profile), c.name) << c.profile;
}

TEST(SharedConfig, RegionChain) {
  testing::AwsHome home;
  home.config("[profile r]\nregion = ap-east-1\n[profile none]\n");
  struct Case {
    std::string profile;
    std::optional<std::string> given, aws_region, default_region;
    std::string region;
  };
  // The rows walk down the order of precedence: the region given by the caller, AWS_REGION,
  // AWS_DEFAULT_REGION, the profile's own region, then us-east-1. A variable holding just a blank
  // counts as unset, and an unknown profile falls back to the default instead of failing.
  const std::vector<Case> cases = {
      {"r", "eu-west-1", "us-west-1", "us-west-2", "eu-west-1"},
      {"r", std::nullopt, "us-west-1", "us-west-2", "us-west-1"},
      {"r", std::nullopt, " ", "us-west-2", "us-west-2"},
      {"r", std::nullopt, std::nullopt, std::nullopt, "ap-east-1"},
      {"none", std::nullopt, std::nullopt, std::nullopt, "us-east-1"},
      {"missing", std::nullopt, std::nullopt, std::nullopt, "us-east-1"},
  };
  for (const Case& c : cases) {
    // Both variables are written on each pass, absent values included, so that nothing carries
    // over from the row before.
    home.env.set("AWS_REGION", c.aws_region);
    home.env.set("AWS_DEFAULT_REGION", c.default_region);
    EXPECT_EQ(load_shared_config(c.profile, c.given).region, c.region) << c.profile;
  }
}

TEST(SharedConfig, MfaRootsGetTheCacheProvider) {
  testing::AwsHome home;
  // Only keys has credentials. The mfa_serial appears in different places: on the root itself,
  // behind a source_profile, beside SSO settings, above a source without MFA, and in a profile
  // that names itself as its source.
  home.config(
      "[profile keys]\nregion = eu-west-1\n"
      "[profile mfa]\nmfa_serial = arn:aws:iam::1:mfa/u\n"
      "[profile role]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = mfa\n"
      "[profile sso]\nsso_start_url = https://x\nsso_region = us-east-1\nmfa_serial = arn:aws:iam::1:mfa/u\n"
      "[profile over-plain]\nsource_profile = keys\nmfa_serial = arn:aws:iam::1:mfa/u\n"
      "[profile loop]\nsource_profile = loop\nmfa_serial = arn:aws:iam::1:mfa/u\n");
  home.credentials("[keys]\naws_access_key_id = AKID\naws_secret_access_key = s\n");
  struct Case {
    std::string profile;
    std::string provider;  // start of debug_text
  };
  // The role profile reaches mfa_serial through its source, yet the cache is keyed by role, the
  // profile asked for. SSO settings outweigh an mfa_serial, and over-plain gets the plain provider
  // because its source keys has no MFA. The loop ends instead of running forever, and a missing
  // profile still yields a provider, whose error appears only when credentials are requested.
  const std::vector<Case> cases = {
      {"keys", "ProfileCredentialsProvider { profile: \"keys\""},
      {"mfa", "CachedMfaProvider { root_profile: \"mfa\""},
      {"role", "CachedMfaProvider { root_profile: \"role\""},
      {"sso", "ProfileCredentialsProvider"},
      {"over-plain", "ProfileCredentialsProvider"},
      {"loop", "ProfileCredentialsProvider"},
      {"missing", "ProfileCredentialsProvider"},
  };
  for (const Case& c : cases) {
    auto config = testing::run(config_with_mfa_cache(c.profile, std::nullopt));
    ASSERT_TRUE(config.credentials);
    EXPECT_TRUE(config.credentials->debug_text().starts_with(c.provider))
        << c.profile << ": " << config.credentials->debug_text();
  }
  // An explicit region beats the eu-west-1 of the profile here too.
  EXPECT_EQ(testing::run(config_with_mfa_cache("keys", "sa-east-1")).region, "sa-east-1");
}

TEST(SharedConfig, NoCacheFolderForPlainProfiles) {
  testing::AwsHome home;
  home.credentials("[keys]\naws_access_key_id = AKID\naws_secret_access_key = s\n");
  (void)testing::run(config_with_mfa_cache("keys", std::nullopt));
  // Looks at the parent folder, since creating the cache would have made .aws/cli on the way to
  // .aws/cli/cache.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".aws/cli"));
}

TEST(ProfileCredentials, ResolvesKeysOrSaysWhyNot) {
  testing::AwsHome home;
  home.config(
      "[profile cfg]\naws_access_key_id = AKIDCFG\naws_secret_access_key = s\naws_session_token = tok\n"
      "[profile empty]\nregion = eu-west-1\n"
      "[profile a]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = b\n"
      "[profile b]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = a\n"
      "[profile bad-source]\nrole_arn = arn:aws:iam::1:role/r\ncredential_source = Ec2InstanceMetadata\n"
      "[profile no-source]\nrole_arn = arn:aws:iam::1:role/r\n"
      "[sso-session corp]\nsso_start_url = https://corp.example.com/start\nsso_region = eu-west-1\n"
      "[profile sso]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Dev\n"
      "[profile sso-expired]\nsso_session = old\nsso_start_url = https://x\nsso_region = eu-west-1\n"
      "sso_account_id = 111122223333\nsso_role_name = Dev\n"
      "[profile sso-half]\nsso_start_url = https://x\n");
  // Token files are named by the SHA-1 of the session name, so this is the one that sso-expired
  // finds through its sso_session. The session corp gets no file, which covers the missing token;
  // both cases must give the same message.
  home.write(".aws/sso/cache/" + platform::base::sha1_hex("old") + ".json",
             R"({"accessToken":"t","expiresAt":"2020-01-01T00:00:00Z"})");
  // This section has no secret, so cfg resolves only if the two files are merged setting by
  // setting, with the secret still taken from the config file.
  home.credentials("[cfg]\naws_access_key_id = AKIDWINS\n");
  // A provider that fell back to the environment would answer AKIDENV, and the rows that expect an
  // error would then succeed.
  home.env.set("AWS_ACCESS_KEY_ID", "AKIDENV");
  home.env.set("AWS_SECRET_ACCESS_KEY", "envsecret");
  struct Case {
    std::string profile;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"cfg", "AKIDWINS"},  // the credentials file wins, the environment never does
      {"empty", "profile empty has no credentials"},
      {"missing", "Profile missing not found"},
      {"a", "Invalid profile a: source_profile cycle detected"},
      {"bad-source", "credential_source Ec2InstanceMetadata of profile bad-source is not supported"},
      {"no-source",
       "profile no-source has role_arn but no source_profile, credential_source or web_identity_token_file"},
      {"sso", "the SSO session of profile sso has expired or is missing; sign in again"},
      {"sso-expired", "the SSO session of profile sso-expired has expired or is missing; sign in again"},
      {"sso-half", "profile sso-half lacks SSO settings"},
  };
  for (const Case& c : cases) {
    ProfileCredentialsProvider provider(c.profile, "us-east-1");
    auto r = testing::run(provider.provide_credentials());
    // Key id and error message share one column, so an unexpected success or failure shows up as a
    // plain text difference.
    EXPECT_EQ(r ? r->access_key_id() : r.error()->message(), c.answer) << c.profile;
  }
  // The cfg section in the credentials file is still intact, but a config file that does not parse
  // fails the whole lookup. The provider can be constructed all the same; the error comes from
  // provide_credentials().
  home.config("[profile broken\n");
  ProfileCredentialsProvider provider("cfg", "us-east-1");
  auto r = testing::run(provider.provide_credentials());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->message(), "Failed to parse AWS config: unterminated section header at line 1");
}

// Against moto_server, reached through AWS_ENDPOINT_URL_STS as a user would
// point the AWS tools at it.
class SharedConfigIntegration : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp also keeps the test body from running, so the tests may rely on the
  // endpoint being set.
  void SetUp() override {
    auto endpoint = testing::moto_endpoint();
    if (!endpoint) GTEST_SKIP() << "no moto_server (run through ctest)";
    home.env.set("AWS_ENDPOINT_URL_STS", *endpoint);
    // The chained profile needs two role assumptions: the static keys assume reader, and that
    // session assumes auditor. Only static states a region.
    home.config(
        "[profile static]\nregion = us-west-2\n"
        "[profile role]\nrole_arn = arn:aws:iam::123456789012:role/reader\nsource_profile = static\n"
        "[profile chained]\nrole_arn = arn:aws:iam::123456789012:role/auditor\nsource_profile = role\n"
        "role_session_name = audit-run\n"
        "[profile web]\nrole_arn = arn:aws:iam::123456789012:role/web\nweb_identity_token_file = " +
        (home.path() / "token").string() +
        "\n"
        "[profile mfa]\nmfa_serial = arn:aws:iam::123456789012:mfa/user\n");
    home.credentials(
        "[static]\naws_access_key_id = AKIDSTATICEXAMPLE\naws_secret_access_key = secret\n"
        "[mfa]\naws_access_key_id = AKIDLONGTERM\naws_secret_access_key = secret\n");
    home.write("token", "a.web.token");
  }

  // Builds a new config and client on every call, so a change to the cache file between two calls
  // is seen by the second.
  aws::sts::Outcome<aws::sts::GetCallerIdentityResponse> identity(const std::string& profile) {
    const aws::sts::StsClient sts(testing::run(config_with_mfa_cache(profile, std::nullopt)));
    return testing::run(sts.get_caller_identity());
  }

  testing::AwsHome home;
};

TEST_F(SharedConfigIntegration, EachKindOfProfileReachesSts) {
  struct Case {
    std::string profile;
    std::string arn_part;
  };
  // The last part of an assumed-role ARN is the session name. Without role_session_name it is the
  // profile name, as in reader/role for the profile role; chained sets its own, audit-run.
  const std::vector<Case> cases = {
      {"static", ":user/"},
      {"role", "assumed-role/reader/role"},
      {"chained", "assumed-role/auditor/audit-run"},
      {"web", "assumed-role/web/web"},
  };
  for (const Case& c : cases) {
    auto id = identity(c.profile);
    ASSERT_TRUE(id) << c.profile << ": " << id.error().debug_text();
    EXPECT_EQ(id->account, "123456789012");
    ASSERT_TRUE(id->arn);
    EXPECT_NE(id->arn->find(c.arn_part), std::string::npos) << c.profile << ": " << *id->arn;
  }
}

TEST_F(SharedConfigIntegration, MfaProfileUsesOnlyTheCachedSession) {
  // The mfa profile has long-term keys in the credentials file, so this failure shows that they
  // are not used in place of a cached session.
  auto miss = identity("mfa");
  ASSERT_FALSE(miss);
  std::string chain;
  // The STS call wraps the provider's error, so the texts of the whole source chain are joined
  // before the search.
  for (const aws::ChainError* e = &miss.error(); e != nullptr; e = e->source()) chain += e->display_text() + "|";
  EXPECT_NE(chain.find("MFA cache miss"), std::string::npos) << chain;

  // A session as the MFA sign-in files it, from moto's GetSessionToken.
  const aws::sts::StsClient plain(load_shared_config("static", std::nullopt));
  // 900 seconds is the shortest lifetime STS accepts for a session token.
  auto session = testing::run(plain.get_session_token({.duration_seconds = 900}));
  ASSERT_TRUE(session && session->credentials);
  cache_sts_credentials("mfa", *session->credentials);
  auto id = identity("mfa");
  ASSERT_TRUE(id) << id.error().debug_text();
  EXPECT_EQ(id->account, "123456789012");
}

// The file layout is the one the AWS tools use for process credentials, so
// the AWS CLI can read our MFA cache file as it is.
TEST_F(SharedConfigIntegration, TheAwsCliReadsTheMfaCacheFile) {
  if (std::system("command -v aws >/dev/null 2>&1") != 0) GTEST_SKIP() << "no AWS CLI";
  const MfaCache cache = *MfaCache::create();
  const auto expiry = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + 1h);
  ASSERT_TRUE(cache.store("mfa", "ASIACLIREAD", "session-secret", "session-token", expiry));
  // Appended so that the fixture's profiles stay. The CLI runs credential_process and parses its
  // standard output, and cat passes the cache file through unchanged.
  std::ofstream(home.path() / ".aws/config", std::ios::app)
      << "[profile cli]\ncredential_process = cat " << cache.cache_path_for_profile("mfa").string() << "\n";
  // The child inherits AWS_ENDPOINT_URL_STS and so talks to moto_server. Its error output joins
  // the pipe so that a failure message can show it.
  FILE* pipe = ::popen("aws sts get-caller-identity --profile cli --region us-east-1 --output json 2>&1", "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // The pipe has been read to its end by now, so the child could not block on a full pipe, and
  // pclose returns its exit status.
  EXPECT_EQ(::pclose(pipe), 0) << out;
  EXPECT_NE(out.find("123456789012"), std::string::npos) << out;
}

}  // namespace
}  // namespace corvabel::aws_auth
