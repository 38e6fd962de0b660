// The credentials of a login_session profile: the sign-in cache as the flow
// writes it, renewed against a scripted sign-in endpoint, and as the root of
// a role chain against moto_server.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include <platform/async/join_handle.hpp>
#include <platform/aws/sts/sts_client.hpp>
#include <platform/base/base64.hpp>
#include <platform/base/log.hpp>
#include <platform/base/rfc3339.hpp>
#include <platform/json/parser.hpp>
#include "corvabel/aws_auth/login/cache.hpp"
#include "corvabel/aws_auth/login/ecdsa.hpp"
#include "corvabel/aws_auth/login/provider.hpp"
#include "corvabel/aws_auth/profile_credentials_provider.hpp"
#include "corvabel/aws_auth/shared_config.hpp"
#include "login_test_server.hpp"
#include "test_env.hpp"

namespace corvabel::aws_auth::login {
namespace {

namespace aws = platform::aws;
using login_testing::http_reply;
using login_testing::ScriptedServer;
using login_testing::TestTable;
using platform::base::SecretString;

// The cache file name is derived from this string, so the writer in `cache_keys`, the reader in
// `credentials` and the profiles written below must all use the same value.
constexpr std::string_view kLoginSession = "arn:aws:sts::123456789012:assumed-role/Admin/dev";

// Reads the bytes unchanged, so that two reads can be compared to prove that a file was left alone
// or rewritten exactly.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The reply has no `idToken`, so a renewal has to keep the cached one. `expires_in` is spliced in
// without quotes and must be the text of a JSON number.
std::string renewal_body(const std::string& expires_in = "900") {
  return R"({"accessToken":{"accessKeyId":"ASIANEW","secretAccessKey":"new-secret","sessionToken":"new-session"},)"
         R"("tokenType":"aws_sigv4","expiresIn":)" +
         expires_in + R"(,"refreshToken":"refresh-2"})";
}

// The reason sits in the `error` member and the exception type in a header. The header line
// carries its own line ending, as `http_reply` needs.
std::string denial(int status, const std::string& reason) {
  return http_reply(status, R"({"error":")" + reason + R"(","message":"no"})",
                    "x-amzn-errortype: AccessDeniedException\r\n");
}

// A sign-in cache written by the flow's own writer, with keys that expire
// `lifetime` after now.
class LoginProviderTest : public ::testing::Test {
 protected:
  // Clears the cache variable so that a value from the outer environment can't redirect the tests
  // that rely on the default location. The secrets live in an optional because they come from a
  // fallible factory and can be filled in just here.
  void SetUp() override {
    home.env.set("AWS_LOGIN_CACHE_DIRECTORY", std::nullopt);
    directory = home.path() / "login-cache";
    auto created = Secrets::create("eu-west-1", LoginAuthorizationMode::browser, "http://127.0.0.1:1/oauth/callback");
    ASSERT_TRUE(created);
    secrets.emplace(std::move(*created));
  }

  void cache_keys(std::chrono::seconds lifetime) {
    Tokens tokens;
    tokens.access_token.access_key_id = SecretString(std::string_view("ASIAOLD"));
    tokens.access_token.secret_access_key = SecretString(std::string_view("old-secret"));
    tokens.access_token.session_token = SecretString(std::string_view("old-session"));
    tokens.token_type = "aws_sigv4";
    tokens.expires_in = 3600;
    tokens.refresh_token = SecretString(std::string_view("refresh-1"));
    tokens.id_token = SecretString(std::string_view("id-1"));
    // The writer stores the expiry as the writing time plus `expires_in`, so the writing time is
    // shifted to make the sum come out at now plus `lifetime`. With a lifetime of 60 the file
    // claims to be written 3540 seconds ago; with -60 it is 3660 seconds ago and the keys have
    // already expired.
    const auto written = std::chrono::system_clock::now() - std::chrono::seconds(3600) + lifetime;
    ASSERT_TRUE(cache::persist_at(directory, kLoginSession, "123456789012", tokens, *secrets, written));
  }

  std::filesystem::path file() const { return directory / cache::file_name(kLoginSession); }

  aws::CredentialsResult credentials() {
    return testing::run(login_credentials("dev", std::string(kLoginSession), "eu-west-1", directory));
  }

  testing::AwsHome home;
  std::filesystem::path directory;
  std::optional<Secrets> secrets;
};

TEST_F(LoginProviderTest, FreshKeysComeFromTheCacheWithoutARequest) {
  // Outside the 300 s renewal window with room for a slow machine: the cache
  // keeps whole seconds, and the wall clock runs on while the test sets up.
  cache_keys(std::chrono::seconds(330));
  // The reply is an error on purpose: the keys have to come from the file, and a request would
  // show up in the server's list.
  ScriptedServer server(http_reply(500, "{}"));
  TestTable table(R"({"signin":")" + server.base() + R"("})");
  auto keys = credentials();
  ASSERT_TRUE(keys) << keys.error()->message();
  EXPECT_EQ(keys->access_key_id(), "ASIAOLD");
  EXPECT_EQ(keys->secret_access_key(), "old-secret");
  EXPECT_EQ(keys->session_token(), "old-session");
  EXPECT_EQ(keys->provider_name(), "login");
  ASSERT_TRUE(keys->expiry());
  // Dropping the fraction of a second leaves at least 329 of the 330 seconds, so the bound of 290
  // allows roughly 39 seconds for setup.
  EXPECT_GT(*keys->expiry(), std::chrono::system_clock::now() + std::chrono::seconds(290));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(LoginProviderTest, KeysNearExpiryAreRenewedOnceAndWrittenBack) {
  cache_keys(std::chrono::seconds(60));
  // Kept for the signing key in the old file, which the comparison at the end expects to find
  // unchanged.
  const std::string before = read_text(file());
  // Room for more requests, which must not come.
  ScriptedServer server({http_reply(200, renewal_body())}, 4);
  TestTable table(R"({"signin":")" + server.base() + R"("})");

  // Three clients ask at once: one renewal serves them all.
  auto together = [](std::filesystem::path dir) -> platform::async::Task<std::vector<aws::CredentialsResult>> {
    // The folder is taken by value so that the coroutine's own frame holds it across suspensions.
    // All three tasks are spawned before the first is awaited; awaiting each one straight away
    // would run them in turn and wouldn't test that they share a renewal.
    std::vector<platform::async::JoinHandle<aws::CredentialsResult>> handles;
    for (int i = 0; i < 3; ++i) {
      handles.push_back(platform::async::spawn(login_credentials("dev", std::string(kLoginSession), "eu-west-1", dir)));
    }
    std::vector<aws::CredentialsResult> results;
    for (auto& handle : handles) results.push_back(*co_await handle);
    co_return results;
  };
  const auto start = std::chrono::system_clock::now();
  for (const auto& keys : testing::run(together(directory))) {
    ASSERT_TRUE(keys) << keys.error()->message();
    EXPECT_EQ(keys->access_key_id(), "ASIANEW");
    EXPECT_EQ(keys->session_token(), "new-session");
  }
  // A fourth call, after the shared renewal is over, has to find the new keys too. They last 900
  // seconds, well outside the 300-second window, so the request count below must still be one.
  auto again = credentials();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->access_key_id(), "ASIANEW");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  const std::string& request = requests[0];
  EXPECT_TRUE(request.starts_with("POST /v1/token HTTP/1.1\r\n")) << request;
  EXPECT_TRUE(request.ends_with(
      R"({"clientId":"arn:aws:signin:::devtools/same-device","refreshToken":"refresh-1","grantType":"refresh_token"})"))
      << request;
  // The proof is signed by the cached key for the token URL.
  const auto at = request.find("\r\ndpop: ");
  ASSERT_NE(at, std::string::npos);
  // The offset 8 is the length of the marker with its leading line break. The search for the end
  // starts at `at + 2` to step over that line break, which would otherwise be found first and give
  // a wrong length.
  const std::string proof = request.substr(at + 8, request.find("\r\n", at + 2) - at - 8);
  auto flow_proof = dpop(*secrets);
  ASSERT_TRUE(flow_proof);
  // A proof is three base64url parts joined by dots, and its header carries the public key. Equal
  // headers therefore mean that the key read back from the cache is the one the flow created. The
  // claims hold the issue time, so whole proofs can't be compared.
  EXPECT_EQ(proof.substr(0, proof.find('.')), flow_proof->substr(0, flow_proof->find('.')));
  const auto claims_start = proof.find('.') + 1;
  auto claims = platform::base::base64url_decode(proof.substr(claims_start, proof.rfind('.') - claims_start));
  ASSERT_TRUE(claims);
  EXPECT_TRUE(claims->starts_with(R"({"htm":"POST","htu":")" + server.base() + R"(/v1/token","iat":)")) << *claims;

  // Written back: the renewed keys, expiry and refresh token; the rest as it was.
  const std::string after = read_text(file());
  auto parsed = platform::json::parse(after);
  ASSERT_TRUE(parsed);
  const auto expires_at = platform::base::parse_rfc3339((*parsed)["accessToken"]["expiresAt"].as_string());
  ASSERT_TRUE(expires_at);
  // The cache stores whole seconds, so the lower bound drops the fraction of `start` as well. With
  // a start of 10.8 s and a stored expiry of 910 s, a bound of 910.8 would fail although the
  // renewal is right.
  EXPECT_GE(*expires_at, std::chrono::time_point_cast<std::chrono::seconds>(start) + std::chrono::seconds(900));
  EXPECT_LE(*expires_at, std::chrono::system_clock::now() + std::chrono::seconds(900));
  auto old_doc = platform::json::parse(before);
  ASSERT_TRUE(old_doc);
  // The expiry comes from the new file, after its range was checked, and the signing key from the
  // old one. The rest is literal, so a lost account id, a changed id token or a different member
  // order shows up as a mismatch.
  const std::string expected =
      R"({"accessToken":{"accessKeyId":"ASIANEW","secretAccessKey":"new-secret","sessionToken":"new-session",)"
      R"("accountId":"123456789012","expiresAt":")" +
      platform::base::format_rfc3339(*expires_at) +
      R"("},"tokenType":"aws_sigv4","refreshToken":"refresh-2","idToken":"id-1",)"
      R"("clientId":"arn:aws:signin:::devtools/same-device","dpopKey":)" +
      platform::json::write((*old_doc)["dpopKey"]) + "}";
  EXPECT_EQ(after, expected);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The file holds secrets, so a rewrite must leave it readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST_F(LoginProviderTest, RefusedOrFailedRenewals) {
  struct Case {
    std::string name;
    std::chrono::seconds lifetime;
    std::string reply;
    // none: the cached keys come back
    std::optional<aws::ProviderFailureKind> failure;
  };
  // The first two reasons end the session, so they fail even though the cached keys have 60
  // seconds left. Another refusal is softer: it falls back to the cached keys while they are valid
  // and becomes a provider_error once they aren't. A reply with status 200 counts as a failed
  // renewal too when it lacks the keys or gives a lifetime of 0.
  const std::vector<Case> cases = {
      {"token expired", std::chrono::seconds(60), denial(401, "TOKEN_EXPIRED"), aws::ProviderFailureKind::not_loaded},
      {"credentials changed", std::chrono::seconds(60), denial(403, "USER_CREDENTIALS_CHANGED"),
       aws::ProviderFailureKind::not_loaded},
      {"other denial, keys still valid", std::chrono::seconds(60), denial(403, "INSUFFICIENT_PERMISSIONS"),
       std::nullopt},
      {"other denial, keys expired", std::chrono::seconds(-60), denial(403, "INSUFFICIENT_PERMISSIONS"),
       aws::ProviderFailureKind::provider_error},
      {"server error, keys expired", std::chrono::seconds(-60), http_reply(503, "{}"),
       aws::ProviderFailureKind::provider_error},
      {"reply without keys", std::chrono::seconds(-60), http_reply(200, R"({"expiresIn":900})"),
       aws::ProviderFailureKind::provider_error},
      {"lifetime out of range", std::chrono::seconds(-60), http_reply(200, renewal_body("0")),
       aws::ProviderFailureKind::provider_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewrites the file for each row, so no row depends on what an earlier one left behind. The
    // snapshot has to follow it, because the signing key and expiry are written along with the
    // rest.
    cache_keys(c.lifetime);
    const std::string before = read_text(file());
    ScriptedServer server(c.reply);
    // Declared after the server, so it is destroyed first and the endpoint table stops pointing at
    // the server before the port closes.
    TestTable table(R"({"signin":")" + server.base() + R"("})");
    auto keys = credentials();
    EXPECT_EQ(server.requests().size(), 1U);
    // A renewal that fails must leave the cache byte for byte as it was, so that a later attempt
    // still has the old refresh token.
    EXPECT_EQ(read_text(file()), before);
    if (!c.failure) {
      ASSERT_TRUE(keys) << keys.error()->message();
      EXPECT_EQ(keys->access_key_id(), "ASIAOLD");
      continue;
    }
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error()->kind(), *c.failure);
    // The advice to sign in again belongs to not_loaded alone. For a provider_error it would
    // mislead, as the session itself may still be good.
    const bool asks_to_sign_in = keys.error()->message().find("sign in again") != std::string::npos;
    EXPECT_EQ(asks_to_sign_in, *c.failure == aws::ProviderFailureKind::not_loaded) << keys.error()->message();
  }
}

// Every record logged while it is installed.
class LogLines final : public platform::base::log::Sink {
 public:
  bool enabled(platform::base::log::Level, std::string_view) const noexcept override { return true; }
  void log(platform::base::log::Level, std::string_view target, std::string message) override {
    // Records can arrive from a thread other than the one that reads them, so both sides take the
    // lock, and `lines` returns a copy that stays valid after the lock is released.
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(target) + ": " + message);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// `text` as a JSON string, every character written as a \u escape when
// `escape_all` (what the reader decodes, no scrub of the raw reply sees).
std::string json_string(const std::string& text, bool escape_all) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (escape_all || c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A refusal whose "error" member echoes the whole request, as a proxy or a
// local emulator may: neither the refresh token nor the DPoP proof may reach
// the failure or the log.
TEST_F(LoginProviderTest, RefusalEchoingTheRequestLeaksNoSecret) {
  for (const bool escape_all : {false, true}) {
    // With 60 seconds left the cached keys are returned and the log is the sole output; at -60
    // there is also a failure message to search.
    for (const auto lifetime : {std::chrono::seconds(60), std::chrono::seconds(-60)}) {
      SCOPED_TRACE(std::string(escape_all ? "escaped" : "raw") + ", lifetime " + std::to_string(lifetime.count()));
      cache_keys(lifetime);
      // The reply is built from the request itself, since the proof is made at run time and can't
      // be scripted beforehand. `escape_all` is captured by value because the lambda runs on the
      // server's thread.
      ScriptedServer server([escape_all](const std::string& request) {
        const std::string echo = json_string(request, escape_all);
        return http_reply(403, R"({"error":)" + echo + R"(,"message":)" + echo + "}",
                          "x-amzn-errortype: AccessDeniedException\r\n");
      });
      TestTable table(R"({"signin":")" + server.base() + R"("})");
      auto sink = std::make_shared<LogLines>();
      auto previous = platform::base::log::install_sink(sink);
      auto keys = credentials();
      // The previous sink goes back before any assertion, because a fatal one returns from the
      // test at once and would leave this sink installed for later tests.
      platform::base::log::install_sink(previous);

      const auto requests = server.requests();
      ASSERT_EQ(requests.size(), 1U);
      const auto at = requests[0].find("\r\ndpop: ");
      ASSERT_NE(at, std::string::npos);
      const std::string proof = requests[0].substr(at + 8, requests[0].find("\r\n", at + 8) - at - 8);
      // Makes sure that the refresh token really was in the echoed request; otherwise its absence
      // from the outputs would prove nothing.
      ASSERT_NE(requests[0].find("refresh-1"), std::string::npos);

      std::vector<std::string> outputs = sink->lines();
      ASSERT_FALSE(outputs.empty());
      // The log has to mention the refusal, so silence can't pass as keeping the secrets out.
      EXPECT_NE(outputs.front().find("answered HTTP 403"), std::string::npos) << outputs.front();
      EXPECT_EQ(keys.has_value(), lifetime.count() > 0);
      if (!keys) outputs.push_back(keys.error()->message());
      for (const std::string& output : outputs) {
        EXPECT_EQ(output.find("refresh-1"), std::string::npos) << output;
        EXPECT_EQ(output.find(proof), std::string::npos) << output;
        // The signature is searched for separately, so a proof that is cut or partly masked but
        // still shows its last part is caught as well.
        EXPECT_EQ(output.find(proof.substr(proof.rfind('.') + 1)), std::string::npos) << output;
        EXPECT_LE(output.size(), 1000U);
      }
    }
  }
}

TEST_F(LoginProviderTest, NoUsableCacheFileAsksToSignInAgain) {
  // Nothing has been written yet, so the cache folder itself doesn't exist.
  auto missing = credentials();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->kind(), aws::ProviderFailureKind::not_loaded);
  EXPECT_EQ(missing.error()->message(),
            "The AWS Login session of profile dev has expired or is missing; sign in again with AWS Login.");

  cache_keys(std::chrono::seconds(3000));
  // Cuts the file off in the middle of the JSON. An unreadable cache is reported with the same
  // kind as a missing one, because signing in again writes a new file in both cases.
  std::ofstream(file(), std::ios::trunc) << "{\"accessToken\":";
  auto broken = credentials();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error()->kind(), aws::ProviderFailureKind::not_loaded);
}

TEST_F(LoginProviderTest, ProfileWithLoginSessionReadsTheDefaultCache) {
  // The default folder below the home directory. Neither provider below is given a folder, so both
  // find the keys just because this path matches the one they work out themselves.
  directory = home.path() / ".aws" / "login" / "cache";
  cache_keys(std::chrono::seconds(3000));
  home.config("[profile signin]\nregion = eu-west-1\nlogin_session = " + std::string(kLoginSession) + "\n");
  ProfileCredentialsProvider provider("signin", "us-east-1");
  auto keys = testing::run(provider.provide_credentials());
  ASSERT_TRUE(keys) << keys.error()->message();
  EXPECT_EQ(keys->access_key_id(), "ASIAOLD");
  LoginCredentialsProvider direct("signin", std::string(kLoginSession), "eu-west-1");
  auto same = testing::run(direct.provide_credentials());
  ASSERT_TRUE(same) << same.error()->message();
  EXPECT_EQ(same->access_key_id(), "ASIAOLD");
}

// A login_session profile as the source of a role profile, against moto.
TEST_F(LoginProviderTest, IntegrationLoginSessionIsTheRootOfARoleChain) {
  const auto endpoint = testing::moto_endpoint();
  if (!endpoint) GTEST_SKIP() << "no moto_server (run through ctest)";
  home.env.set("AWS_ENDPOINT_URL_STS", *endpoint);
  directory = home.path() / ".aws" / "login" / "cache";
  // With 3000 seconds left the keys are far from renewal, so no sign-in endpoint has to be
  // scripted.
  cache_keys(std::chrono::seconds(3000));
  home.config("[profile signin]\nregion = us-east-1\nlogin_session = " + std::string(kLoginSession) +
              "\n[profile reader]\nregion = us-east-1\nrole_arn = arn:aws:iam::123456789012:role/reader\n"
              "source_profile = signin\n");
  const aws::sts::StsClient sts(testing::run(config_with_mfa_cache("reader", std::nullopt)));
  auto id = testing::run(sts.get_caller_identity());
  ASSERT_TRUE(id) << id.error().debug_text();
  ASSERT_TRUE(id->arn);
  // The first `reader` is the role name and the second is how the session name begins. The ARN
  // shows that the call was made with the role's keys and not with those of the sign-in profile.
  EXPECT_NE(id->arn->find("assumed-role/reader/reader"), std::string::npos) << *id->arn;
}

}  // namespace
}  // namespace corvabel::aws_auth::login
