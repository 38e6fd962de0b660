/*
 * Pins down the two pure functions of the login error header that callers depend on: the sentence
 * shown for a LoginError, and the check of whether a string is an acceptable session identity.
 * Both tests walk a table of inputs and expected results, so new behaviour is covered by adding a
 * row. They need no runtime, network or manager.
 */
#include "corvabel/aws_auth/login/error.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using corvabel::aws_auth::login::LoginError;
using corvabel::aws_auth::login::message;
using corvabel::aws_auth::login::valid_session;

// The table lists the errors in the order of their numeric values, and the loop uses the row index
// as the expected value. Rows therefore can't be sorted or grouped freely: Denied sits at index 6
// and must convert to 6.
TEST(LoginErrorTest, EveryCaseDisplaysItsSentence) {
  const std::vector<std::pair<LoginError, std::string>> cases = {
      {LoginError::UnsupportedRegion, "Use a supported commercial AWS region for AWS Login."},
      {LoginError::InvalidSession, "This Login profile has an invalid session identity."},
      {LoginError::CallbackUnavailable, "The browser callback could not start. Use a code instead."},
      {LoginError::IncompleteCode, "Paste the complete authorization code displayed by AWS."},
      {LoginError::StateMismatch, "The authorization code belongs to a different sign-in attempt. Start again."},
      {LoginError::InvalidCallback, "The browser callback was invalid."},
      {LoginError::Denied, "AWS sign-in was denied or cancelled."},
      {LoginError::ServiceUnreachable, "AWS sign-in could not reach the service. Check your connection and retry."},
      {LoginError::CodeRejected,
       "AWS rejected the authorization code. Start again and check your SignInLocalDevelopmentAccess permissions."},
      {LoginError::InvalidResponse, "AWS returned an invalid sign-in response."},
      {LoginError::IdentityUnverified, "The signed-in identity could not be verified."},
      {LoginError::IdentityMismatch, "Sign in with the identity configured for this Login profile."},
      {LoginError::CacheWrite, "The Login session cache could not be saved."},
      {LoginError::Inactive, "This sign-in attempt is no longer active. Start again."},
      {LoginError::NotFound, "This sign-in attempt was not found. Start again."},
  };
  ASSERT_EQ(cases.size(), 15U);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [error, text] = cases[i];
    EXPECT_EQ(static_cast<std::size_t>(error), i);
    EXPECT_EQ(message(error), text);
    // Streaming an error has to give the same sentence as message(), so logs and user-facing text
    // can't drift apart.
    std::ostringstream out;
    out << error;
    EXPECT_EQ(out.str(), text);
  }
}

// The accepted shapes are root or user/ under iam, and federated-user/ or assumed-role/ under sts.
// An assumed role needs at least a role and a session name, so assumed-role/Admin fails while
// assumed-role/Admin/dev passes; longer paths are fine if no segment is empty.
TEST(LoginSessionTest, AcceptsOnlyCommercialIamAndStsIdentities) {
  // Twelve digits make a valid account. Two rows below spell out their own account instead: one
  // has eleven digits, the other twelve characters ending in a letter.
  const std::string a = "123456789012";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"arn:aws:iam::" + a + ":root", true},
      {"arn:aws:iam::" + a + ":user/dev", true},
      {"arn:aws:iam::" + a + ":user/team/dev", true},
      {"arn:aws:sts::" + a + ":federated-user/dev", true},
      {"arn:aws:sts::" + a + ":assumed-role/Admin/dev", true},
      {"arn:aws:sts::" + a + ":assumed-role/team/Admin/dev", true},
      {"arn:aws:iam::" + a + ":user/d\xC3\xA9v", true},
      {"arn:aws:iam::" + a + ":root/dev", false},
      {"arn:aws:iam::" + a + ":user", false},
      {"arn:aws:iam::" + a + ":role/Admin", false},
      {"arn:aws:sts::" + a + ":assumed-role/Admin", false},
      {"arn:aws:sts::" + a + ":federated-user", false},
      {"arn:aws:sts::" + a + ":root", false},
      {"arn:aws:s3::" + a + ":root", false},
      {"arn:aws-cn:iam::" + a + ":user/dev", false},
      {"arn:aws-us-gov:iam::" + a + ":user/dev", false},
      {"arn:aws:iam:us-east-1:" + a + ":user/dev", false},
      {"arn:aws:iam::12345678901:user/dev", false},
      {"arn:aws:iam::12345678901a:user/dev", false},
      {"arn:aws:iam::" + a + ":user//dev", false},
      {"arn:aws:iam::" + a + ":user/dev/", false},
      {"arn:aws:iam::" + a + ":user/dev:x", false},
      {"arn:aws:iam::" + a + ":user/de v", false},
      {"arn:aws:iam::" + a + ":user/de\tv", false},
      {"arn:aws:iam::" + a + ":user/de\x7Fv", false},
      {"ARN:aws:iam::" + a + ":root", false},
      {" arn:aws:iam::" + a + ":root", false},
      {"arn:aws:iam::" + a, false},
      {"", false},
  };
  // The text is judged exactly as given: a leading space is refused here, although the manager's
  // start accepts a padded session.
  for (const auto& [text, accepted] : cases) {
    EXPECT_EQ(valid_session(text), accepted) << text;
  }
}

}  // namespace
