#include "platform/aws/sigv4_signer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace platform::aws {
namespace {

std::string unhex(const std::string& field) {
  if (field == "-") return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < field.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<std::pair<std::string, std::string>> split_pairs(const std::string& packed) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos < packed.size()) {
    auto k_end = packed.find('\0', pos);
    auto v_end = packed.find('\0', k_end + 1);
    out.emplace_back(packed.substr(pos, k_end - pos), packed.substr(k_end + 1, v_end - k_end - 1));
    pos = v_end + 1;
  }
  return out;
}

std::vector<std::vector<std::string>> botocore_cases(int seed, int count) {
  std::string cmd = "python3 " CORVABEL_SOURCE_DIR "/platform/aws/tests/sigv4_reference.py " + std::to_string(seed) +
                    " " + std::to_string(count);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  std::vector<std::vector<std::string>> cases;
  if (!pipe) return cases;
  std::string line;
  char buf[4096];
  while (fgets(buf, sizeof buf, pipe.get())) {
    line += buf;
    if (line.back() != '\n') continue;
    line.pop_back();
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(unhex(f));
    cases.push_back(std::move(fields));
    line.clear();
  }
  return cases;
}

HttpRequest request_from(const std::vector<std::string>& f) {
  HttpRequest r;
  r.method = f[1];
  r.scheme = f[2];
  r.host = f[3];
  if (int port = std::stoi(f[4])) r.port = static_cast<std::uint16_t>(port);
  r.path = f[5];
  r.query = f[6];
  for (auto& [k, v] : split_pairs(f[7])) r.headers.add(k, v);
  return r;
}

std::chrono::system_clock::time_point at(const std::string& epoch) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(epoch)));
}

// Random methods, paths (dot segments, encoded and non-ASCII bytes), queries,
// headers (case, repeated blanks, unsigned names), bodies, regions, services
// and optional session tokens, signed by botocore at a fixed clock.
TEST(SigV4Signer, MatchesBotocoreOverRandomTable) {
  auto cases = botocore_cases(20261217, 250);
  if (cases.empty()) GTEST_SKIP() << "python3 with botocore is not available";
  int signed_cases = 0, presigned_cases = 0;
  for (const auto& f : cases) {
    HttpRequest r = request_from(f);
    if (f[0] == "sign") {
      ASSERT_EQ(f.size(), 21u);
      r.body = f[8];
      Credentials creds(f[11], f[12], f[13].empty() ? std::nullopt : std::optional(f[13]));
      SigningScope scope{f[9], f[10], f[15] == "1", f[16] == "1"};
      sign_request(r, creds, scope, at(f[14]));
      EXPECT_EQ(r.headers.get("Authorization").value_or(""), f[17]) << r.url();
      EXPECT_EQ(r.headers.get("X-Amz-Date").value_or(""), f[18]);
      EXPECT_EQ(r.headers.get("X-Amz-Security-Token").value_or(""), f[19]);
      EXPECT_EQ(r.headers.get("X-Amz-Content-SHA256").value_or(""), f[20]);
      ++signed_cases;
    } else {
      ASSERT_EQ(f.size(), 18u);
      Credentials creds(f[11], f[12], f[13].empty() ? std::nullopt : std::optional(f[13]));
      SigningScope scope{f[9], f[10], f[15] == "1", false};
      std::string url =
          presign_url(r, split_pairs(f[8]), creds, scope, at(f[14]), std::chrono::seconds(std::stoll(f[16])));
      EXPECT_EQ(url, f[17]);
      ++presigned_cases;
    }
  }
  EXPECT_GT(signed_cases, 0);
  EXPECT_GT(presigned_cases, 0);
}

// The worked example of the SigV4 documentation (IAM ListUsers), as a check
// that holds without botocore.
TEST(SigV4Signer, DocumentationExample) {
  HttpRequest r;
  r.method = "GET";
  r.host = "iam.amazonaws.com";
  r.path = "/";
  r.query = "Action=ListUsers&Version=2010-05-08";
  r.headers.add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  Credentials creds("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  sign_request(r, creds, {"us-east-1", "iam"}, at("1440938160"));  // 2015-08-30T12:36:00Z
  EXPECT_EQ(r.headers.get("Authorization").value_or(""),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

// IAM authentication tokens of the PostgreSQL endpoint: a presigned GET of
// "/" with the action, without the scheme. Expected texts from botocore's
// token generator for the same inputs and clock.
TEST(SigV4Signer, PresignsDatabaseAuthenticationTokens) {
  HttpRequest r;
  r.method = "GET";
  r.host = "abc.dsql.us-east-1.on.aws";
  Credentials creds("AKID", "SECRET", "TOK");
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(3) +
                  std::chrono::minutes(4) + std::chrono::seconds(5);
  struct Row {
    const char* action;
    int expires;
    const char* signature;
  };
  for (const Row& row :
       {Row{"DbConnect", 900, "77e4fd6d9643c9add1e96269747c7871099483010b215a63e9a78c84acf3ad09"},
        Row{"DbConnectAdmin", 300, "01f96aa243ad6d6f77fb9f981bdb66010be0048fe18b0a390761dd644fde1a78"}}) {
    std::string url =
        presign_url(r, {{"Action", row.action}}, creds, {"us-east-1", "dsql"}, at, std::chrono::seconds(row.expires));
    EXPECT_EQ(url, std::string("https://abc.dsql.us-east-1.on.aws/?Action=") + row.action +
                       "&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKID%2F20260102%2Fus-east-1%2Fdsql%2F"
                       "aws4_request&X-Amz-Date=20260102T030405Z&X-Amz-Expires=" +
                       std::to_string(row.expires) +
                       "&X-Amz-SignedHeaders=host&X-Amz-Security-Token=TOK&X-Amz-Signature=" + row.signature);
  }
}

TEST(SigV4Signer, SecretNeverAppearsInSignedRequestOrCanonicalText) {
  HttpRequest r;
  r.host = "sts.amazonaws.com";
  r.body = "Action=GetCallerIdentity";
  Credentials creds("AKID", "SECRETKEYVALUE", "TOKENVALUE");
  sign_request(r, creds, {"us-east-1", "sts"}, at("1700000000"));
  for (const auto& f : r.headers.fields()) EXPECT_EQ(f.value.find("SECRETKEYVALUE"), std::string::npos);
  auto parts = compute_signature(r, creds, {"us-east-1", "sts"}, "20231114T221320Z", "x");
  EXPECT_EQ(parts.canonical_request.find("SECRETKEYVALUE"), std::string::npos);
  EXPECT_EQ(creds.debug_text().find("SECRETKEYVALUE"), std::string::npos);
  EXPECT_EQ(creds.debug_text().find("TOKENVALUE"), std::string::npos);
}

}  // namespace
}  // namespace platform::aws
