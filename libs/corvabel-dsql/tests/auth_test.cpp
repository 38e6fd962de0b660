/*
 * Checks how cluster ARNs are parsed, how token requests are validated and how DSQL auth tokens
 * are signed. Signed tokens are compared with ones from botocore, run through a Python script, and
 * that comparison is skipped when the script yields nothing. The asynchronous signing tests share
 * a fake credentials provider, which either answers at once or hangs, and a fixed time source that
 * makes signatures repeatable. The timeout test drives a manual clock, so thirty seconds pass
 * without a real wait.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <platform/async/manual_clock.hpp>
#include <platform/async/notify.hpp>
#include <platform/async/runtime.hpp>
#include <platform/aws/provider_error.hpp>

#include "corvabel/dsql/auth.hpp"

namespace corvabel::dsql {
namespace {

using namespace std::chrono_literals;
namespace aws = platform::aws;
namespace async = platform::async;

// Whitespace, newlines included, is stripped from both ends, and the stored arn is the trimmed
// text. The public host is built from cluster ID and region, with a different suffix for the China
// partition only.
TEST(ClusterIdentity, ParsesTrimmedArnIntoItsParts) {
  auto id = ClusterIdentity::parse(" \n arn:aws:dsql:us-east-1:123456789012:cluster/abc123def\t\n");
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(id->arn, "arn:aws:dsql:us-east-1:123456789012:cluster/abc123def");
  EXPECT_EQ(id->region, "us-east-1");
  EXPECT_EQ(id->account, "123456789012");
  EXPECT_EQ(id->cluster_id, "abc123def");
  EXPECT_EQ(id->partition, AwsPartition::Aws);
  EXPECT_EQ(id->public_host(), "abc123def.dsql.us-east-1.on.aws");

  auto cn = ClusterIdentity::parse("arn:aws-cn:dsql:cn-north-1:123456789012:cluster/c1");
  ASSERT_TRUE(cn);
  EXPECT_EQ(cn->public_host(), "c1.dsql.cn-north-1.on.amazonwebservices.com.cn");
  auto gov = ClusterIdentity::parse("arn:aws-us-gov:dsql:us-gov-west-1:123456789012:cluster/g1");
  ASSERT_TRUE(gov);
  EXPECT_EQ(gov->public_host(), "g1.dsql.us-gov-west-1.on.aws");
}

// Each case spoils one part of an otherwise valid ARN, so the message can be tied to that part.
// The last case shows that a colon after the account stays inside the resource, giving the ID
// "a:b", and does not count as an extra part.
TEST(ClusterIdentity, RefusesEachBadPartWithItsMessage) {
  // One character more than the 63 that a cluster ID may have.
  const std::string id64(64, 'a');
  struct Case {
    std::string arn;
    std::string message;
  };
  const Case cases[] = {
      {"arn:aws:dsql:us-east-1:123456789012",
       "expected an ARN of the form arn:aws:dsql:<region>:<account>:cluster/<id>"},
      {"urn:aws:dsql:us-east-1:123456789012:cluster/a",
       "expected an ARN of the form arn:aws:dsql:<region>:<account>:cluster/<id>"},
      {"arn:AWS:dsql:us-east-1:123456789012:cluster/a",
       "unsupported partition \"AWS\" (expected aws, aws-cn or aws-us-gov)"},
      {"arn:aws:rds:us-east-1:123456789012:cluster/a", "the service is \"rds\", not \"dsql\""},
      {"arn:aws-cn:dsql:us-east-1:123456789012:cluster/a", "the region \"us-east-1\" is not a valid aws-cn region"},
      {"arn:aws:dsql:cn-north-1:123456789012:cluster/a", "the region \"cn-north-1\" is not a valid aws region"},
      {"arn:aws:dsql:useast-1:123456789012:cluster/a", "the region \"useast-1\" is not a valid aws region"},
      {"arn:aws:dsql:us--east-1:123456789012:cluster/a", "the region \"us--east-1\" is not a valid aws region"},
      {"arn:aws:dsql:us-east-1:12345678901:cluster/a", "the account \"12345678901\" is not a 12-digit AWS account ID"},
      {"arn:aws:dsql:us-east-1:12345678901x:cluster/a",
       "the account \"12345678901x\" is not a 12-digit AWS account ID"},
      {"arn:aws:dsql:us-east-1:123456789012:table/a",
       "the resource \"table/a\" is not a cluster (expected cluster/<id>)"},
      {"arn:aws:dsql:us-east-1:123456789012:cluster/", "the cluster ID \"\" must be 1-63 lowercase letters and digits"},
      {"arn:aws:dsql:us-east-1:123456789012:cluster/Abc",
       "the cluster ID \"Abc\" must be 1-63 lowercase letters and digits"},
      {"arn:aws:dsql:us-east-1:123456789012:cluster/" + id64,
       "the cluster ID \"" + id64 + "\" must be 1-63 lowercase letters and digits"},
      {"arn:aws:dsql:us-east-1:123456789012:cluster/a:b",
       "the cluster ID \"a:b\" must be 1-63 lowercase letters and digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arn);
    auto id = ClusterIdentity::parse(c.arn);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), DsqlError::Kind::Config);
    EXPECT_EQ(id.error().display(), "Invalid cluster ARN \"" + c.arn + "\": " + c.message);
  }
  // A control character in the ARN is escaped in the message.
  auto odd = ClusterIdentity::parse(
      "arn:aws:dsql:us-east-1:123456789012:cluster/a\x01"
      "b");
  // The literal above is split in two because a hex escape takes as many hex digits as follow it,
  // and "b" is one of them.
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().display().find(R"("a\u{1}b")"), std::string::npos) << odd.error().display();
}

// The two checks are separate: is_region_name looks at the shape of the name, while region_matches
// looks at whether it fits the partition. That is why the bare "eu" matches the aws partition
// although it lacks the area and number of a full region name. The 34-character name fails the
// first check.
TEST(ClusterIdentity, RegionNamesAndPartitions) {
  EXPECT_TRUE(is_region_name("us-east-1"));
  EXPECT_FALSE(is_region_name("useast-1"));
  EXPECT_FALSE(is_region_name("us--east-1"));
  EXPECT_FALSE(is_region_name("us-east-"));
  EXPECT_FALSE(is_region_name("US-east-1"));
  EXPECT_FALSE(is_region_name(std::string(30, 'a') + "-b-c"));
  EXPECT_TRUE(region_matches(AwsPartition::Aws, "eu"));
  EXPECT_FALSE(region_matches(AwsPartition::Aws, "us-gov-west-1"));
  EXPECT_TRUE(region_matches(AwsPartition::AwsUsGov, "us-gov-west-1"));
  EXPECT_FALSE(region_matches(AwsPartition::AwsCn, "us-east-1"));
}

// The role comparison is case sensitive, so "Admin" gets an ordinary token. Without a given
// lifetime a request gets 300 seconds.
TEST(TokenRequest, AdminOnlyForExactlyAdminAndValidation) {
  auto id = ClusterIdentity::parse("arn:aws:dsql:eu-west-1:123456789012:cluster/abc").value();
  EXPECT_TRUE(TokenRequest::make(id, "h", "admin").admin);
  EXPECT_FALSE(TokenRequest::make(id, "h", "Admin").admin);
  const TokenRequest base = TokenRequest::make(id, "abc.dsql.eu-west-1.on.aws", "reader");
  EXPECT_EQ(base.region, "eu-west-1");
  EXPECT_EQ(base.lifetime, 300s);
  EXPECT_TRUE(validate_request(base));

  struct Case {
    std::string host;
    std::string region;
    std::chrono::nanoseconds lifetime;
    std::string message;  // empty: accepted
  };
  // Both lifetime limits are inclusive and compared at full precision, while the message shows
  // whole seconds. So 500 ms is refused as "0 seconds", and half a second over seven days is
  // refused although the message shows 604800, the limit itself.
  const Case cases[] = {
      {"", "eu-west-1", 300s, "Invalid token host \"\"."},
      {"h.example ", "eu-west-1", 300s, "Invalid token host \"h.example \"."},
      {"h/x", "eu-west-1", 300s, "Invalid token host \"h/x\"."},
      {"u@h", "eu-west-1", 300s, "Invalid token host \"u@h\"."},
      {"h?x", "eu-west-1", 300s, "Invalid token host \"h?x\"."},
      {"h", "eu_west-1", 300s, "Invalid signing region \"eu_west-1\"."},
      {"h", "eu-west-1", 500ms, "The token lifetime must be between 1 second and 7 days (got 0 seconds)."},
      {"h", "eu-west-1", 604800s + 500ms,
       "The token lifetime must be between 1 second and 7 days (got 604800 seconds)."},
      {"h", "eu-west-1", 1s, ""},
      {"h", "eu-west-1", 604800s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.region);
    const auto valid = validate_request(TokenRequest{c.host, c.region, c.lifetime, false});
    if (c.message.empty()) {
      EXPECT_TRUE(valid);
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().kind(), DsqlError::Kind::Config);
      EXPECT_EQ(valid.error().display(), c.message);
    }
  }
}

// Decodes one field of the reference output. Fields are separated by whitespace, so an empty one
// would vanish and shift the rest; "-" stands for it. A real dash arrives as "2d", so the two
// cannot be confused.
std::string token_unhex(const std::string& hex) {
  if (hex == "-") return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Runs the reference script and returns one vector of eight decoded fields per output line. Its
// error output is discarded, and a missing interpreter or module shows up as an empty result,
// which the caller treats as a reason to skip.
std::vector<std::vector<std::string>> botocore_tokens(int seed, int count) {
  const std::string cmd = "python3 " CORVABEL_SOURCE_DIR "/libs/corvabel-dsql/tests/dsql_token_reference.py " +
                          std::to_string(seed) + " " + std::to_string(count) + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  std::vector<std::vector<std::string>> cases;
  if (!pipe) return cases;
  std::string line;
  char buf[8192];
  while (fgets(buf, sizeof buf, pipe.get())) {
    line += buf;
    // fgets returns at most one buffer of a long line, so pieces are joined until the newline
    // arrives.
    if (line.back() != '\n') continue;
    line.pop_back();
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(token_unhex(f));
    // Lines with another number of fields are dropped here; the caller's check on the number of
    // cases then notices the loss.
    if (fields.size() == 8) cases.push_back(std::move(fields));
    line.clear();
  }
  return cases;
}

// Three partitions; public, PrivateLink and IP hosts (some in upper case);
// with and without a session token; "admin" against "Admin" and others.
TEST(AuthToken, EqualsBotocoreTokensByteForByte) {
  // The seed and count are constants, so the script gets the same arguments on each run.
  const auto cases = botocore_tokens(36, 48);
  if (cases.empty()) GTEST_SKIP() << "python3 with botocore is not available";
  // An empty result skips the test, but a partial one must fail it, or lost cases would go
  // unnoticed.
  ASSERT_EQ(cases.size(), 48u);
  for (const auto& f : cases) {
    SCOPED_TRACE(f[0] + " " + f[2]);
    // Fields in order: host, region, role, access key ID, secret key, session token, signing time
    // in Unix seconds and the expected token. An empty session token must become nullopt, since a
    // token that is present becomes part of what is signed.
    const aws::Credentials creds(f[3], f[4], f[5].empty() ? std::nullopt : std::optional<std::string>(f[5]));
    TokenRequest request{f[0], f[1], 300s, f[2] == "admin"};
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(f[6])));
    auto token = presign_token(request, creds, at);
    ASSERT_TRUE(token) << token.error().display();
    // Compared as a flag so a mismatch never prints a token.
    EXPECT_TRUE(token->expose() == f[7]) << "token differs from botocore's";
  }
}

// Answers from a fixed result, or never.
class FakeProvider final : public aws::CredentialsProvider {
 public:
  // Passing nullopt makes the provider hang; an error result is still an answer and is returned at
  // once.
  explicit FakeProvider(std::optional<aws::CredentialsResult> answer) : answer_(std::move(answer)) {}
  async::Task<aws::CredentialsResult> provide_credentials() override {
    ++asked;
    if (!answer_) {
      // Nothing in the class notifies never_, so the task stays suspended here until it is
      // dropped.
      auto woken = never_.notified();
      co_await std::move(woken);
    }
    co_return *answer_;
  }
  std::string debug_text() const override { return "FakeProvider"; }
  // Counts calls, including those that hang, which lets a test prove that credentials were not
  // requested.
  int asked = 0;

 private:
  std::optional<aws::CredentialsResult> answer_;
  async::Notify never_;
};

// 1,700,000,000 seconds after the epoch is 2023-11-14 22:13:20 UTC, the X-Amz-Date value the
// signing tests look for.
const TimeSource kFixedTime = [] { return std::chrono::system_clock::time_point(1'700'000'000s); };

TEST(AuthToken, SignsOverProviderAndChecksBeforeAskingForCredentials) {
  async::Runtime rt({.worker_threads = 1});
  auto ok = std::make_shared<FakeProvider>(aws::CredentialsResult(aws::Credentials("AKID", "SECRET")));
  // Two results are nested here: value() unwraps the one from block_on, and the token or DsqlError
  // inside it is what the assertions examine.
  auto signed_token =
      rt.block_on(sign_token_at(ok, TokenRequest{"c.dsql.us-east-1.on.aws", "us-east-1", 300s, true}, kFixedTime))
          .value();
  ASSERT_TRUE(signed_token);
  EXPECT_TRUE(signed_token->expose().starts_with("c.dsql.us-east-1.on.aws/?Action=DbConnectAdmin&"));
  EXPECT_NE(signed_token->expose().find("X-Amz-Date=20231114T221320Z"), std::string_view::npos);
  std::ostringstream shown;
  shown << *signed_token;
  // Streaming a token must print the placeholder; the text itself is reachable only through
  // expose().
  EXPECT_EQ(shown.str(), "AuthToken([REDACTED])");

  auto refused = rt.block_on(sign_token_at(ok, TokenRequest{"bad host", "us-east-1", 300s, false}, kFixedTime)).value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Invalid token host \"bad host\".");
  // Still one call, from the successful signing above: the bad host was refused before the
  // provider was asked.
  EXPECT_EQ(ok->asked, 1);

  // A cause that repeats the outer text is shown once.
  auto inner = std::make_shared<aws::GenericError>("profile dev: no such file");
  auto failure = std::make_shared<const aws::CredentialsError>(aws::ProviderFailureKind::provider_error,
                                                               "profile dev: no such file", inner);
  auto failing = std::make_shared<FakeProvider>(aws::CredentialsResult(std::unexpected(failure)));
  auto failed = rt.block_on(sign_token_at(failing, TokenRequest{"h", "us-east-1", 300s, false}, kFixedTime)).value();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), DsqlError::Kind::Credentials);
  EXPECT_EQ(failed.error().display(), "AWS credentials could not be resolved: " + error_chain(*failure));
  // Two different texts are joined from the outside in, in contrast to the repeated one above.
  EXPECT_EQ(error_chain(aws::GenericError("outer", std::make_shared<aws::GenericError>("inner"))), "outer: inner");

  // A configuration without a provider gets a message of its own, distinct from a provider that
  // was asked and failed.
  aws::ClientConfig no_credentials;
  auto none =
      rt.block_on(sign_token_with_sdk_config(TokenRequest{"h", "us-east-1", 300s, false}, no_credentials)).value();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "No AWS credentials are configured for this profile.");

  aws::ClientConfig config;
  config.credentials = ok;
  // The date is checked below to show that signing uses the configuration's clock and not the
  // system time.
  config.signing_clock = kFixedTime;
  auto via_config =
      rt.block_on(sign_token_with_sdk_config(TokenRequest{"h", "us-east-1", 300s, false}, config)).value();
  ASSERT_TRUE(via_config);
  EXPECT_NE(via_config->expose().find("X-Amz-Date=20231114T221320Z"), std::string_view::npos);
}

TEST(AuthToken, HangingProviderIsAbandonedAfterThirtySeconds) {
  auto clock = std::make_shared<async::ManualClock>();
  async::Runtime rt({.worker_threads = 1, .clock = clock});
  auto hanging = std::make_shared<FakeProvider>(std::nullopt);
  auto handle = rt.spawn(sign_token_at(hanging, TokenRequest{"h", "us-east-1", 300s, false}, kFixedTime));
  // The signing task runs on a worker thread. Advancing the clock before its timer is registered
  // would start the thirty seconds late, and the task would not time out at the expected moment.
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(29s);
  EXPECT_FALSE(handle.is_finished());
  clock->advance(1s);
  // The timer fires at once, but the worker still needs real time to finish the task, so this
  // polls for up to five real seconds.
  const auto started = std::chrono::steady_clock::now();
  while (!handle.is_finished() && std::chrono::steady_clock::now() - started < 5s) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(handle.is_finished());
  auto result = handle.take_result().value();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), DsqlError::Kind::Credentials);
  EXPECT_EQ(result.error().display(), "AWS credentials weren't resolved within 30 s.");
}

}  // namespace
}  // namespace corvabel::dsql
