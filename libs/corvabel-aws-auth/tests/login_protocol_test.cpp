/*
 * Checks the text side of the sign-in protocol without any network: what is sent (authorization
 * URL, form encoding, token request body) is compared as whole strings, and what is received
 * (callback URLs, pasted codes, token replies) is run through tables of accepted and refused
 * inputs. The outgoing tests start from a `Secrets` object, whose random state and verifier are
 * read back to build the expected text. The parsers take the expected state as an argument, so
 * their tables use the fixed state `S` and need no `Secrets`. Refusals are mostly checked by their
 * `LoginError` value, since the order in which faults are detected decides which one is reported.
 */
#include "corvabel/aws_auth/login/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <platform/base/base64.hpp>
#include <platform/base/random.hpp>

namespace {

using namespace corvabel::aws_auth::login;

// Uses EXPECT rather than ASSERT because a fatal assertion can't return from a function with a
// non-void result. The object is moved out of the result holder, so each call hands its caller a
// separate set of secrets.
Secrets make_secrets(LoginAuthorizationMode mode = LoginAuthorizationMode::browser,
                     std::string redirect = "http://127.0.0.1:4321/oauth/callback") {
  auto secrets = Secrets::create("eu-west-1", mode, std::move(redirect));
  EXPECT_TRUE(secrets.has_value());
  return std::move(*secrets);
}

TEST(LoginProtocolTest, RegionRule) {
  // The last two rows pin the length limit. Replacing one character of 41 with a hyphen keeps the
  // length at 41, which is refused, while `a-` plus 38 letters makes 40, which is accepted. Both
  // have a plausible shape, so the length decides.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"eu-west-1", true},
      {"us-east-1", true},
      {"cn-north-1", false},
      {"us-gov-west-1", false},
      {"EU-WEST-1", false},
      {"euwest1", false},
      {"", false},
      {std::string(41, 'a').replace(3, 1, "-"), false},
      {"a-" + std::string(38, 'b'), true},
  };
  for (const auto& [region, accepted] : cases) {
    auto secrets = Secrets::create(region, LoginAuthorizationMode::browser, "http://127.0.0.1:1/oauth/callback");
    EXPECT_EQ(secrets.has_value(), accepted) << region;
    if (!accepted) {
      EXPECT_EQ(secrets.error(), LoginError::UnsupportedRegion) << region;
    }
  }
}

TEST(LoginProtocolTest, SecretsAreFreshAndWellFormed) {
  const Secrets a = make_secrets();
  const Secrets b = make_secrets();
  const std::string_view verifier = a.verifier().expose();
  // 64 base64url characters carry 6 bits each, so the verifier holds 48 bytes.
  EXPECT_EQ(verifier.size(), 64U);
  EXPECT_TRUE(platform::base::base64url_decode(verifier).has_value());
  EXPECT_TRUE(platform::base::is_uuid(a.state()));
  EXPECT_EQ(a.state().size(), 36U);
  // In the 8-4-4-4-12 layout of a UUID, index 14 is the first digit of the third group, which
  // holds the version; `4` means a random UUID.
  EXPECT_EQ(a.state()[14], '4');
  EXPECT_EQ(a.dpop_key().size(), 32U);
  EXPECT_NE(a.verifier().expose(), b.verifier().expose());
  EXPECT_NE(a.state(), b.state());
  EXPECT_NE(a.dpop_key().expose(), b.dpop_key().expose());
  EXPECT_EQ(a.token_url(), "https://eu-west-1.signin.aws.amazon.com/v1/token");
  // A SHA-256 digest is 32 bytes, which is 43 characters in base64url without padding. A result of
  // 44 would mean that a `=` had slipped in.
  EXPECT_EQ(code_challenge(verifier).size(), 43U);
}

TEST(LoginProtocolTest, AuthorizationUrlHasTheSevenPairsInOrder) {
  const Secrets secrets =
      make_secrets(LoginAuthorizationMode::code, "https://eu-west-1.signin.aws.amazon.com/v1/sessions/confirmation");
  // The state goes in unescaped because a UUID has just hex digits and hyphens, while the client
  // id and redirect address are percent-encoded. Comparing the whole string also fixes the order
  // of the pairs, so adding or moving a parameter fails here.
  const std::string expected =
      "https://eu-west-1.signin.aws.amazon.com/v1/authorize?response_type=code"
      "&client_id=arn%3Aaws%3Asignin%3A%3A%3Adevtools%2Fcross-device&state=" +
      secrets.state() +
      "&code_challenge_method=SHA-256&scope=openid"
      "&redirect_uri=https%3A%2F%2Feu-west-1.signin.aws.amazon.com%2Fv1%2Fsessions%2Fconfirmation"
      "&code_challenge=" +
      code_challenge(secrets.verifier().expose());
  EXPECT_EQ(secrets.authorization_url(), expected);
  // RFC 7636 appendix B.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // These are the form rules, not the general URL rules: a space becomes `+`, `*` stays as it is
  // and `~` is escaped.
  EXPECT_EQ(form_encode("a b*-._~/:"), "a+b*-._%7E%2F%3A");
}

TEST(LoginProtocolTest, PairsAndCallbacks) {
  struct Case {
    std::string input;
    bool callback;
    std::optional<LoginError> error;
  };
  // The rows fix the order of the checks. A wrong or absent state wins over a reported error, so
  // `code=C&state=T&error=x` is StateMismatch, while the same error with the right state is
  // Denied. A repeated `code` or `state` is IncompleteCode even when both values agree, as in
  // `state=S&state=S&code=C`. For callbacks the path must match exactly, so a trailing slash is
  // refused.
  const std::vector<Case> cases = {
      {"code=C&state=S", false, std::nullopt},
      {"state=S&code=C&other=1&flag", false, std::nullopt},
      {"code=C&state=S&error=x", false, LoginError::Denied},
      {"code=C&state=T", false, LoginError::StateMismatch},
      {"code=C&state=T&error=x", false, LoginError::StateMismatch},
      {"code=C", false, LoginError::StateMismatch},
      {"state=S", false, LoginError::IncompleteCode},
      {"code=&state=S", false, LoginError::IncompleteCode},
      {"code=C&code=D&state=S", false, LoginError::IncompleteCode},
      {"state=S&state=S&code=C", false, LoginError::IncompleteCode},
      {"/oauth/callback?state=S&code=C", true, std::nullopt},
      {"/oauth/callback/?code=C&state=S", true, LoginError::InvalidCallback},
      {"/oauth/callbackX?code=C&state=S", true, LoginError::InvalidCallback},
      {"/other?code=C&state=S", true, LoginError::InvalidCallback},
      {"/oauth/callback", true, LoginError::InvalidCallback},
  };
  for (const auto& c : cases) {
    auto code = c.callback ? parse_callback(c.input, "S") : parse_pairs(c.input, "S");
    if (c.error) {
      ASSERT_FALSE(code.has_value()) << c.input;
      EXPECT_EQ(code.error(), *c.error) << c.input;
    } else {
      ASSERT_TRUE(code.has_value()) << c.input;
      EXPECT_EQ(code->expose(), "C") << c.input;
    }
  }
  // An escaped plus has to survive as `+` while a bare plus turns into a space, which fails if the
  // two decoding steps are done in the wrong order.
  auto decoded = parse_pairs("code=a%2Bb+c&state=S", "S");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->expose(), "a+b c");
}

TEST(LoginProtocolTest, PastedCodes) {
  // The text is 16 bytes long, one more than a multiple of three, so its base64 form ends in `==`.
  // The assertion below guards that, because the case without padding would otherwise cut nothing
  // off.
  const std::string pasted = platform::base::base64_encode("code=C12&state=S");
  ASSERT_EQ(pasted.back(), '=');
  // The last three bytes are U+2003, an em space in UTF-8, so trimming has to cover Unicode white
  // space and not just the ASCII kind.
  auto ok = parse_manual_code(" \n\t" + pasted + "\r\n \xE2\x80\x83", "S");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->expose(), "C12");
  // White space is tolerated around the code but not inside it, and the padding is required. The
  // third entry is valid base64 whose content isn't UTF-8, since the byte 0xFF can't occur there.
  const std::vector<std::string> refused = {
      pasted.substr(0, 4) + "\n" + pasted.substr(4),
      pasted.substr(0, pasted.find('=')),
      platform::base::base64_encode("code=\xFF&state=S"),
      std::string(65537, 'A'),
  };
  for (const auto& text : refused) {
    auto code = parse_manual_code(text, "S");
    ASSERT_FALSE(code.has_value()) << text.substr(0, 40);
    EXPECT_EQ(code.error(), LoginError::IncompleteCode);
  }
  auto denied = parse_manual_code(platform::base::base64_encode("code=C&state=S&error=access_denied"), "S");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), LoginError::Denied);
}

TEST(LoginProtocolTest, TokenReplies) {
  // The unknown `extra` member and the white space after the closing brace must both be tolerated.
  const std::string good =
      R"({"accessToken":{"accessKeyId":"AKID","secretAccessKey":"SECRET","sessionToken":"TOKEN"},)"
      R"("tokenType":"aws_sigv4","expiresIn":900,"refreshToken":"R","idToken":"I","extra":[1,{"a":"b"}]})"
      "\r\n\t ";
  auto tokens = read_tokens(good);
  ASSERT_TRUE(tokens.has_value()) << tokens.error().message;
  EXPECT_EQ(tokens->access_token.access_key_id.expose(), "AKID");
  EXPECT_EQ(tokens->access_token.secret_access_key.expose(), "SECRET");
  EXPECT_EQ(tokens->access_token.session_token.expose(), "TOKEN");
  EXPECT_EQ(tokens->token_type, "aws_sigv4");
  EXPECT_EQ(tokens->expires_in, 900);
  EXPECT_EQ(tokens->refresh_token.expose(), "R");
  EXPECT_EQ(tokens->id_token.expose(), "I");

  const std::string access = R"({"accessKeyId":"A","secretAccessKey":"S","sessionToken":"T"})";
  // In order: no id token, a repeated id token, a lifetime given as a string, a fractional
  // lifetime, a lifetime of 2^63 (one above the largest signed 64-bit value), keys without a
  // session token, text after the object, an array instead of an object, and an empty body.
  const std::vector<std::string> bad = {
      R"({"accessToken":)" + access + R"(,"tokenType":"t","expiresIn":1,"refreshToken":"R"})",
      R"({"accessToken":)" + access +
          R"(,"tokenType":"t","expiresIn":1,"refreshToken":"R","idToken":"I","idToken":"J"})",
      R"({"accessToken":)" + access + R"(,"tokenType":"t","expiresIn":"1","refreshToken":"R","idToken":"I"})",
      R"({"accessToken":)" + access + R"(,"tokenType":"t","expiresIn":1.5,"refreshToken":"R","idToken":"I"})",
      R"({"accessToken":)" + access +
          R"(,"tokenType":"t","expiresIn":9223372036854775808,"refreshToken":"R","idToken":"I"})",
      R"({"accessToken":{"accessKeyId":"A","secretAccessKey":"S"},"tokenType":"t","expiresIn":1,"refreshToken":"R","idToken":"I"})",
      R"({"accessToken":)" + access + R"(,"tokenType":"t","expiresIn":1,"refreshToken":"R","idToken":"I"} x)",
      "[]",
      "",
  };
  for (const auto& body : bad) EXPECT_FALSE(read_tokens(body).has_value()) << body;
}

TEST(LoginProtocolTest, TokenRequestBodyIsCompactInOrder) {
  const Secrets secrets = make_secrets();
  // The quote in the code shows that values are JSON-escaped: inside the raw literal below, the
  // backslash is a real character of the expected body.
  const auto body = token_request_body(secrets, platform::base::SecretString(std::string_view("the\"code")));
  EXPECT_EQ(body.expose(), R"({"clientId":"arn:aws:signin:::devtools/same-device","grantType":"authorization_code",)"
                           R"("code":"the\"code","codeVerifier":")" +
                               std::string(secrets.verifier().expose()) +
                               R"(","redirectUri":"http://127.0.0.1:4321/oauth/callback"})");
}

}  // namespace
