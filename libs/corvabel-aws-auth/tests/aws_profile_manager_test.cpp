#include "corvabel/aws_auth/aws_profile_manager.hpp"

#include <gtest/gtest.h>

#include <platform/json/writer.hpp>

#include "test_env.hpp"

namespace corvabel::aws_auth {
namespace {

const std::filesystem::path kFixtures = std::filesystem::path(AWS_AUTH_FIXTURES) / "profiles";

AwsProfileManager fixture_manager() { return AwsProfileManager(kFixtures / "config", kFixtures / "credentials"); }

TEST(AwsProfileManager, LoadsMergesClassifiesAndSortsTheFixtureFiles) {
  auto profiles = fixture_manager().load_profiles();
  ASSERT_TRUE(profiles) << profiles.error().text();
  struct Expected {
    std::string name;
    AwsProfileType type;
    AuthKind kind;
  };
  const std::vector<Expected> expected = {
      {"Alpha", AwsProfileType::standard, AuthKind::access},
      {"alpha", AwsProfileType::standard, AuthKind::access},
      {"base", AwsProfileType::standard, AuthKind::mfa},
      {"beta", AwsProfileType::standard, AuthKind::access},
      {"blank-endpoint", AwsProfileType::standard, AuthKind::access},
      {"creds-only", AwsProfileType::standard, AuthKind::access},
      {"dangling", AwsProfileType::standard, AuthKind::login},
      {"default", AwsProfileType::standard, AuthKind::access},
      {"dev", AwsProfileType::sso, AuthKind::sso},
      {"emulator", AwsProfileType::standard, AuthKind::local},
      {"half-sso", AwsProfileType::standard, AuthKind::login},
      {"loop-a", AwsProfileType::standard, AuthKind::access},  // walk stops at loop-b
      {"loop-b", AwsProfileType::standard, AuthKind::login},   // walk stops at loop-a
      {"profile creds-prefixed", AwsProfileType::standard, AuthKind::access},
      {"role", AwsProfileType::standard, AuthKind::mfa},
      {"self", AwsProfileType::standard, AuthKind::access},
  };
  ASSERT_EQ(profiles->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const AwsProfile& p = (*profiles)[i];
    EXPECT_EQ(p.name, expected[i].name) << i;
    EXPECT_EQ(p.profile_type, expected[i].type) << p.name;
    EXPECT_EQ(p.auth_kind, expected[i].kind) << p.name;
  }
  const auto find = [&](std::string_view name) {
    for (const auto& p : *profiles) {
      if (p.name == name) return p;
    }
    return AwsProfile{};
  };
  // The later config section wins whole; credentials then win key by key.
  const AwsProfile def = find("default");
  EXPECT_EQ(def.region, "sa-east-1");
  // SSO values come from the sso-session section.
  const AwsProfile dev = find("dev");
  EXPECT_EQ(dev.sso_start_url, "https://corp.example.com/start");
  EXPECT_EQ(dev.sso_region, "eu-central-1");
  EXPECT_EQ(dev.sso_session_name, "corp");
  EXPECT_EQ(dev.sso_account_id, "111122223333");
  EXPECT_EQ(dev.sso_role_name, "Developer");
  // A standard profile keeps no SSO fields, but its session name.
  const AwsProfile half = find("half-sso");
  EXPECT_FALSE(half.sso_start_url);
  EXPECT_FALSE(half.sso_region);
  EXPECT_EQ(half.sso_session_name, "missing");
  EXPECT_EQ(find("emulator").endpoint_url, "http://LocalHost.:8000/");
  EXPECT_FALSE(find("blank-endpoint").endpoint_url);
  EXPECT_FALSE(find("role").mfa_serial);
}

TEST(AwsProfileManager, JsonFormHasFourteenKeysInOrder) {
  auto dev = fixture_manager().get_profile("dev");
  ASSERT_TRUE(dev);
  EXPECT_EQ(platform::json::to_json_text(*dev),
            R"({"name":"dev","profile_type":"sso","sso_start_url":"https://corp.example.com/start",)"
            R"("sso_region":"eu-central-1","sso_account_id":"111122223333","sso_role_name":"Developer",)"
            R"("sso_session_name":"corp","region":null,"role_arn":null,"source_profile":null,)"
            R"("mfa_serial":"arn:aws:iam::111122223333:mfa/ignored","login_session":null,"auth_kind":"sso",)"
            R"("endpoint_url":null})");
}

TEST(AwsProfileManager, CredentialRootFollowsSourceProfile) {
  struct Case {
    std::string name;
    std::string root_or_error;
  };
  const std::vector<Case> cases = {
      {"role", "base"},
      {"base", "base"},
      {"loop-a", "Invalid profile loop-a: source_profile cycle detected"},
      {"self", "Invalid profile self: source_profile cycle detected"},
      {"dangling", "Profile nowhere not found"},
      {"bare-name", "Profile bare-name not found"},
      {"DEFAULT", "Profile DEFAULT not found"},
  };
  const AwsProfileManager manager = fixture_manager();
  for (const Case& c : cases) {
    auto root = manager.creds_root(c.name);
    EXPECT_EQ(root ? root->name : root.error().text(), c.root_or_error) << c.name;
  }
}

TEST(AwsProfileManager, ApplicationStateProfilesKeepNameEndpointAndType) {
  auto profiles = fixture_manager().get_profiles();
  ASSERT_TRUE(profiles);
  std::map<std::string, AppAwsProfile> by_name;
  for (const auto& p : *profiles) by_name[p.name] = p;
  EXPECT_EQ(profiles->front().name, "Alpha");          // byte order
  EXPECT_EQ(by_name["half-sso"].profile_type, "sso");  // standard in the full record
  EXPECT_EQ(by_name["dev"].profile_type, "sso");
  EXPECT_EQ(by_name["base"].profile_type, "standard");
  EXPECT_EQ(by_name["emulator"].endpoint_url, "http://LocalHost.:8000/");
  EXPECT_EQ(by_name["blank-endpoint"].endpoint_url, std::nullopt);
}

TEST(AwsProfileManager, MissingFilesAreEmptyAndBrokenFilesFailWithoutQuotingThem) {
  testing::AwsHome home;
  const AwsProfileManager none(home.path() / "no-config", home.path() / "no-credentials");
  auto empty = none.load_profiles();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(none.get_profile("default").error().text(), "Profile default not found");

  // A config path that does not exist still lets the credentials file count.
  const AwsProfileManager only_credentials(home.path() / "no-config", kFixtures / "credentials");
  EXPECT_TRUE(only_credentials.get_profile("creds-only"));

  home.credentials("[default]\naws_access_key_id = AKID\naws_secret_access_key wJalrSECRETKEY\n");
  const AwsProfileManager broken(kFixtures / "config", home.path() / ".aws/credentials");
  auto failed = broken.load_profiles();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Failed to parse AWS config: expected `key = value` at line 3");
}

TEST(AwsProfileManager, SortsByUnicodeLowerCaseThenBytes) {
  testing::AwsHome home;
  home.config(
      "[profile \xC3\x89"
      "z]\n[profile \xC3\xA9"
      "a]\n[profile zz]\n[profile B]\n[profile b]\n[profile a]\n");
  auto profiles = AwsProfileManager(home.path() / ".aws/config", home.path() / "none").load_profiles();
  ASSERT_TRUE(profiles);
  std::string names;
  for (const auto& p : *profiles) names += p.name + ",";
  EXPECT_EQ(names,
            "a,B,b,zz,\xC3\xA9"
            "a,\xC3\x89"
            "z,");
}

TEST(AwsProfileManager, CreateTakesPathsFromTheEnvironment) {
  testing::AwsHome home;
  auto manager = AwsProfileManager::create();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->config_path(), home.path() / ".aws/config");
  EXPECT_EQ(manager->credentials_path(), home.path() / ".aws/credentials");
  home.env.set("AWS_CONFIG_FILE", "");
  home.env.set("AWS_SHARED_CREDENTIALS_FILE", "/elsewhere/creds");
  manager = AwsProfileManager::create();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->config_path(), "");
  EXPECT_EQ(manager->credentials_path(), "/elsewhere/creds");
}

}  // namespace
}  // namespace corvabel::aws_auth
