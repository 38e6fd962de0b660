#include "platform/aws/secret_scrubber.hpp"

#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "platform/aws/http_response.hpp"
#include "platform/aws/scrubbed_send.hpp"
#include "platform/aws/service_error.hpp"
#include "platform/base/base64.hpp"

namespace platform::aws {
namespace {

// Shaped like a real session token: "/", "+" and "=" need encoding.
constexpr std::string_view kToken = "FwoGZXIvYXdzEPr//////////wEaDH+b3Kq/tok=en";
constexpr std::string_view kKeyId = "ASIAEXAMPLEKEYID1234";

SecretScrubber scrubber() {
  SecretScrubber s;
  s.add(kToken);
  s.add(kKeyId);
  return s;
}

std::string upper_percent(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      constexpr const char* kHex = "0123456789ABCDEF";
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(SecretScrubber, RemovesEveryFormOfASecret) {
  const std::string token(kToken);
  const std::string encoded = upper_percent(token);
  std::string lower_encoded = encoded;
  for (std::size_t at = lower_encoded.find('%'); at != std::string::npos; at = lower_encoded.find('%', at + 1))
    lower_encoded.replace(at + 1, 2, lower(lower_encoded.substr(at + 1, 2)));
  std::string json_escaped;
  for (char c : token) json_escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"raw", "X-Amz-Security-Token: " + token + "\r\n"},
      {"percent-encoded", "Action=GetCallerIdentity&X-Amz-Security-Token=" + encoded + "&x=1"},
      {"percent-encoded, lower-case hex", "token=" + lower_encoded},
      {"JSON with escaped slashes", "{\"token\":\"" + json_escaped + "\"}"},
      {"base64 alone", "blob " + base::base64_encode(token)},
      {"base64url alone", base::base64url_encode(token)},
      {"base64 inside a longer text, offset 0", base::base64_encode("abc" + token + "xyz")},
      {"base64 inside a longer text, offset 1", base::base64_encode("a" + token + "xyz")},
      {"base64 inside a longer text, offset 2", base::base64_encode("ab" + token + "x")},
      {"base64url inside a longer text", base::base64url_encode("{\"t\":\"" + token + "\"}")},
      {"access key id in a credential scope", "Credential=" + std::string(kKeyId) + "/20240101/us-east-1/sts"},
      {"several times", token + token + " " + std::string(kKeyId) + encoded},
  };
  const SecretScrubber s = scrubber();
  for (const Case& c : cases) {
    const std::string out = s.scrub(c.text);
    EXPECT_NE(out, c.text) << c.name;
    EXPECT_EQ(out.find(kToken), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(out.find(kKeyId), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(out.find(encoded), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(out.find(SecretScrubber::kReplacement), std::string::npos) << c.name << ": " << out;
    // Whatever is left of an encoded secret is at most a few characters of
    // a partly shared group: no run of the secret's own encoding remains.
    for (const std::string& full : {base::base64_encode(token), base::base64url_encode(token)})
      EXPECT_EQ(out.find(full.substr(4, 12)), std::string::npos) << c.name << ": " << out;
  }
}

// A secret holding a quote or a backslash comes back escaped when an
// endpoint quotes a JSON request in its reply, and a "&" or "<" in XML.
TEST(SecretScrubber, RemovesTheEscapedFormsOfQuotesBackslashesAndMarkup) {
  const std::string quote = "QuoteOnly\"SECRET-1", backslash = "BackslashOnly\\SECRET-2", markup = "a&b<c>SECRET-3";
  SecretScrubber s;
  for (const std::string& secret : {quote, backslash, markup}) s.add(secret);
  const std::vector<std::string> texts = {
      "echo {\"v\":\"QuoteOnly\\\"SECRET-1\"}", "echo {\"v\":\"BackslashOnly\\\\SECRET-2\"}",
      "<Message>a&amp;b&lt;c&gt;SECRET-3</Message>",   "v=QuoteOnly%22SECRET-1&w=BackslashOnly%5cSECRET-2",
      "<E v=\"QuoteOnly&quot;SECRET-1\"/>",
  };
  for (const std::string& text : texts) {
    const std::string out = s.scrub(text);
    EXPECT_EQ(out.find("SECRET-"), std::string::npos) << text << " -> " << out;
    EXPECT_NE(out.find(SecretScrubber::kReplacement), std::string::npos) << text << " -> " << out;
  }
}

// An address a browser encoded keeps "*+()$" as they are; one encoded
// twice (a redirect quoting it) shows "%" as "%25".
TEST(SecretScrubber, RemovesTheBrowserStyleAndTwiceEncodedForms) {
  SecretScrubber s;
  s.add("Pa$s*w+r(d) 42");
  for (const std::string text : {"GET /x?t=Pa$s*w+r(d)%2042 HTTP/1.1", "t=Pa%24s*w%2Br(d)%2042&x=1",
                                 "Location: /login?next=t%3DPa%2524s%252Aw%252Br%2528d%2529%252042"}) {
    const std::string out = s.scrub(text);
    EXPECT_EQ(out.find("42"), std::string::npos) << text << " -> " << out;
    EXPECT_NE(out.find(SecretScrubber::kReplacement), std::string::npos) << text << " -> " << out;
  }
}

TEST(SecretScrubber, LeavesOtherTextAlone) {
  const SecretScrubber s = scrubber();
  const std::string text = "The security token included in the request is invalid. RequestId: 1234-abcd";
  EXPECT_EQ(s.scrub(text), text);
  SecretScrubber short_only;
  short_only.add("abc");  // too short to look for
  short_only.add("");
  EXPECT_TRUE(short_only.empty());
  EXPECT_EQ(short_only.scrub("abc abc"), "abc abc");
}

TEST(SecretScrubber, ScrubsRepliesAndServiceErrors) {
  const SecretScrubber s = scrubber();
  HttpResponse reply;
  reply.status = 400;
  reply.headers.add("x-echo-token", std::string(kToken));
  reply.headers.add("x-amzn-requestid", "req-1");
  reply.body = "<Message>key " + std::string(kKeyId) + "</Message>";
  s.scrub(reply);
  EXPECT_EQ(reply.headers.get("x-echo-token"), SecretScrubber::kReplacement);
  EXPECT_EQ(reply.headers.get("x-amzn-requestid"), "req-1");
  EXPECT_EQ(reply.body, "<Message>key [REDACTED]</Message>");

  ServiceError error;
  error.code = "InvalidClientTokenId";
  error.message = "token " + std::string(kToken) + " is invalid";
  error.extras["echo"] = std::string(kKeyId);
  s.scrub(error);
  EXPECT_EQ(error.code, "InvalidClientTokenId");
  EXPECT_EQ(error.message, "token [REDACTED] is invalid");
  EXPECT_EQ(error.extras["echo"], "[REDACTED]");
}

// Answers every request with its own headers and body: as a refusal with
// `status`, or as the text of a transport failure.
class EchoingTransport final : public HttpTransport {
 public:
  int status = 403;
  bool fail = false;

  async::Task<TransportResult> send(HttpRequest request, TransferOptions) override {
    std::string echo;
    for (const HttpHeader& field : request.headers.fields()) echo += field.name + ": " + field.value + "\n";
    echo += request.body;
    if (fail) co_return std::unexpected(TransportError{TransportErrorKind::io, echo});
    HttpResponse reply;
    reply.status = static_cast<std::uint16_t>(status);
    reply.body = echo;
    co_return reply;
  }
};

TEST(SendScrubbed, RemovesWhatTheRequestCarriedFromRefusalsAndFailuresOnly) {
  HttpRequest request;
  request.method = "POST";
  request.headers.set("dpop", "eyJhbGciOiJFUzI1NiJ9.eyJodG0iOiJQT1NUIn0.c2lnbmF0dXJl");
  request.headers.set("x-amz-security-token", "FwoGZXIvYXdzEXAMPLETOKEN");
  request.headers.set("Authorization", "Bearer bearer-token-value");
  request.body = R"({"refreshToken":"refresh-token-value"})";
  const std::vector<std::string> secrets = {"eyJhbGciOiJFUzI1NiJ9.eyJodG0iOiJQT1NUIn0.c2lnbmF0dXJl",
                                            "FwoGZXIvYXdzEXAMPLETOKEN", "bearer-token-value", "refresh-token-value"};
  async::Runtime runtime{{.worker_threads = 1}};
  struct Case {
    int status;
    bool fail;
    bool scrubbed;
  };
  for (const Case c : {Case{403, false, true}, Case{500, false, true}, Case{0, true, true}, Case{200, false, false}}) {
    SCOPED_TRACE(std::to_string(c.status) + (c.fail ? " failure" : ""));
    EchoingTransport transport;
    transport.status = c.status;
    transport.fail = c.fail;
    SecretScrubber scrubber;
    scrubber.add("refresh-token-value");
    auto sent = runtime.block_on(send_scrubbed(transport, request, {}, scrubber));
    ASSERT_TRUE(sent);
    const std::string text = *sent ? (*sent)->body : sent->error().text;
    ASSERT_FALSE(text.empty());
    for (const std::string& secret : secrets)
      EXPECT_EQ(text.find(secret) == std::string::npos, c.scrubbed) << secret << " in " << text;
    // What the caller decodes from the reply is scrubbed with the same secrets.
    EXPECT_EQ(scrubber.scrub("bearer-token-value"), SecretScrubber::kReplacement);
  }
}

}  // namespace
}  // namespace platform::aws
