/*
 * Checks how failures are sorted into kinds and then turned into words. A server record is
 * classified by its SQLSTATE, its text and the moment it arrived; the resulting DsqlError supplies
 * a display text, a kind for the front end, a kind for AWS tracing and, for some failures,
 * guidance. to_aws_error combines these with the operation, profile, region and resource into one
 * record. Texts meant for users are compared in full in many places, so a change of wording in the
 * library shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "corvabel/dsql/decode/decode_error.hpp"
#include "corvabel/dsql/errors.hpp"

namespace corvabel::dsql {
namespace {

using aws_tracing::AwsFailureKind;
using protocol::dsql::DsqlErrorKind;

// Fills just the fields that the classifier tests vary; the rest of the record keeps its defaults.
DbError server(std::string code, std::string message, std::optional<std::string> detail = std::nullopt) {
  DbError e;
  e.code = std::move(code);
  e.message = std::move(message);
  e.detail = std::move(detail);
  return e;
}

// The same SQLSTATE can mean different things depending on when it arrives. XX000 during a write
// leaves the outcome unknown, because the write may have been committed, while in another context
// it is a plain database error. 54000 at startup counts as an authentication failure, but later as
// a limit.
TEST(DsqlErrors, ClassifiesServerErrorsByContext) {
  using K = DsqlError::Kind;
  struct Case {
    DbError record;
    ErrorContext context;
    K kind;
    int sub;  // the sub-kind's value, or the OC001 flag
  };
  // For 40001 the first whole OC code in the text decides, so "OC001 then OC000" is OC001. xOC000
  // and OC0001 are not whole codes, which leaves a database error. The detail is searched as well,
  // and oc000 may itself be the SQLSTATE. For 54000 the message picks the limit: rows, size, age
  // or, for "query requires too much", memory. A lifetime message turns even XX000 into a
  // connection-age limit.
  const Case cases[] = {
      {server("40001", "conflict: OC001 then OC000"), ErrorContext::Other, K::Conflict, 1},
      {server("40001", "conflict OC000 and OC001"), ErrorContext::Other, K::Conflict, 0},
      {server("40001", "xOC000 and OC0001"), ErrorContext::Other, K::Database, 0},
      {server("40001", "serialization", "see OC001"), ErrorContext::Write, K::Conflict, 1},
      {server("oc000", "whatever"), ErrorContext::Commit, K::Conflict, 0},
      {server("53300", "too many connections"), ErrorContext::Startup, K::Limit,
       static_cast<int>(LimitKind::ConnectionCount)},
      {server("53400", "rate"), ErrorContext::Startup, K::Limit, static_cast<int>(LimitKind::ConnectionRate)},
      {server("54000", "out of memory"), ErrorContext::Startup, K::Authentication,
       static_cast<int>(AuthFailureKind::Unrecognized)},
      {server("XX000", "connection exceeded its maximum lifetime"), ErrorContext::Other, K::Limit,
       static_cast<int>(LimitKind::ConnectionAge)},
      {server("XX000", "internal error"), ErrorContext::Other, K::Database, 0},
      {server("xx000", "internal error"), ErrorContext::Write, K::UnknownOutcome,
       static_cast<int>(OutcomeReason::ServerUnavailable)},
      {server("54000", "transaction row limit exceeded"), ErrorContext::Other, K::Limit,
       static_cast<int>(LimitKind::TransactionRows)},
      {server("54000", "transaction size limit 10 MiB"), ErrorContext::Other, K::Limit,
       static_cast<int>(LimitKind::TransactionSize)},
      {server("54000", "transaction age limit reached"), ErrorContext::Other, K::Limit,
       static_cast<int>(LimitKind::TransactionTime)},
      {server("25P01", "Transaction timeout"), ErrorContext::Other, K::Limit,
       static_cast<int>(LimitKind::TransactionTime)},
      {server("54000", "query requires too much"), ErrorContext::Other, K::Limit,
       static_cast<int>(LimitKind::QueryMemory)},
      {server("53200", "out of memory"), ErrorContext::Other, K::Limit, static_cast<int>(LimitKind::QueryMemory)},
      {server("54P01", "too many"), ErrorContext::Other, K::Limit, static_cast<int>(LimitKind::Other)},
      {server("42P01", "relation does not exist"), ErrorContext::Other, K::Database, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.code + " " + c.record.message);
    const DsqlError e = classify_db_error(c.record, c.context);
    EXPECT_EQ(e.kind(), c.kind) << debug_name(e.kind());
    ASSERT_NE(e.db_error(), nullptr);
    // The server's record is kept unchanged whatever the kind, so code and detail remain available
    // to callers.
    EXPECT_EQ(*e.db_error(), c.record);
    // Each kind has its own sub-kind enum, stored as an int to share one table column. Kinds
    // without a sub-kind fall to the default, and their 0 is not compared.
    switch (c.kind) {
      case K::Conflict:
        EXPECT_EQ(e.is_oc001(), c.sub == 1);
        break;
      case K::Limit:
        EXPECT_EQ(static_cast<int>(e.limit_kind()), c.sub) << debug_name(e.limit_kind());
        break;
      case K::Authentication:
        EXPECT_EQ(static_cast<int>(e.auth_kind()), c.sub);
        break;
      case K::UnknownOutcome:
        EXPECT_EQ(static_cast<int>(e.outcome_reason()), c.sub);
        break;
      default:
        break;
    }
  }
}

// Several rules can match one message, so their order matters: the first case contains "access
// denied" as well as an expired security token, and the expiry wins. "Signature expired" is about
// the token's validity time, not about expired credentials.
TEST(DsqlErrors, AuthFailureKindsFollowRuleOrder) {
  struct Case {
    std::string message;
    std::optional<std::string> detail;
    AuthFailureKind kind;
  };
  // Matching ignores case and also looks at the detail, which is where "Access Denied" stands in
  // one case. Non-ASCII letters are not treated as their ASCII look-alikes: Ü does not match u,
  // and the dotted capital İ does not match i.
  const Case cases[] = {
      {"access denied: the security token included in the request is expired", {}, AuthFailureKind::CredentialsExpired},
      {"Wrong user to action mapping", {}, AuthFailureKind::RoleNotMapped},
      {"role \"x\" is not permitted to log in", {}, AuthFailureKind::RoleCannotLogin},
      {"ExpiredToken", {}, AuthFailureKind::CredentialsExpired},
      {"Signature expired", {}, AuthFailureKind::TokenNotValidNow},
      {"token not yet valid", {}, AuthFailureKind::TokenNotValidNow},
      {"failed", "Access Denied", AuthFailureKind::AccessDenied},
      {"ÜNAUTHORIZED", {}, AuthFailureKind::Unrecognized},
      {"ACCESS DENİED", {}, AuthFailureKind::Unrecognized},
      {"PERMISSION DENIED", {}, AuthFailureKind::AccessDenied},
      {"something else", {}, AuthFailureKind::Unrecognized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(auth_failure_kind(server("28000", c.message, c.detail)), c.kind);
  }
  // The searched text is the message, a line break and the detail, in lower case beyond ASCII too.
  // The code X is not part of it.
  EXPECT_EQ(searchable_text(server("X", "ÀB", "ÇD")), "àb\nçd");
}

// Returns the index of the first whole match, ignoring case. In "aOC000 OC000" the match at 1 is
// refused because a letter precedes it, so the answer is 7. Brackets may touch a code, but a
// further digit, as in OC0001, may not.
TEST(DsqlErrors, FindCodeWantsWholeTokens) {
  EXPECT_EQ(find_code("oc000", "OC000"), 0u);
  EXPECT_EQ(find_code("aOC000 OC000", "OC000"), 7u);
  EXPECT_EQ(find_code("(OC000)", "OC000"), 1u);
  EXPECT_FALSE(find_code("OC0001", "OC000"));
  EXPECT_FALSE(find_code("", "OC000"));
  // The SQLSTATE is 4000 and not 40001, so the OC000 in the message does not make this a conflict.
  EXPECT_FALSE(occ_code(server("4000", "OC000")));
}

// Each kind is checked for three things at once: the text shown, the kind given to the front end
// and the kind given to AWS tracing. The two mappings are independent: a config error, for
// example, is internal to the front end but config to tracing.
TEST(DsqlErrors, KindsDisplayAndTheirFrontEndAndAwsKinds) {
  struct Case {
    DsqlError error;
    std::string display;
    DsqlErrorKind protocol;
    AwsFailureKind aws;
  };
  aws_tracing::AwsError record;
  record.message = "throttled";
  // A wrapped AWS error reports the failure kind of its own record; timeout shows that the value
  // is passed on and not a fixed one for the kind.
  record.failure_kind = AwsFailureKind::timeout;
  // 25P02 is a failed transaction, but 25p02 is an ordinary database error, so this comparison
  // respects case. An unknown outcome takes its tracing kind from its reason: cancelled when the
  // user stopped it, dispatch when the connection was lost.
  const Case cases[] = {
      {DsqlError::config("bad"), "bad", DsqlErrorKind::internal, AwsFailureKind::config},
      {DsqlError::credentials("none"), "none", DsqlErrorKind::credentials, AwsFailureKind::credentials},
      {DsqlError::aws(record), "throttled", DsqlErrorKind::internal, AwsFailureKind::timeout},
      {DsqlError::transport("down"), "down", DsqlErrorKind::transport, AwsFailureKind::dispatch},
      {DsqlError::tls(TlsFailureKind::Alpn, "alpn"), "alpn", DsqlErrorKind::tls, AwsFailureKind::tls},
      {DsqlError::database(server("25P02", "aborted")), "aborted", DsqlErrorKind::failed_transaction,
       AwsFailureKind::service},
      {DsqlError::database(server("25p02", "aborted")), "aborted", DsqlErrorKind::database, AwsFailureKind::service},
      {DsqlError::unknown_outcome(OutcomeReason::Cancelled), "the outcome of this write is unknown",
       DsqlErrorKind::unknown_outcome, AwsFailureKind::cancelled},
      {DsqlError::unknown_outcome(OutcomeReason::ConnectionLost), "the outcome of this write is unknown",
       DsqlErrorKind::unknown_outcome, AwsFailureKind::dispatch},
      {DsqlError::copy_from_stdin_blocked(), "COPY \u2026 FROM STDIN is not supported in Corvabel",
       DsqlErrorKind::copy_from_stdin_blocked, AwsFailureKind::skipped},
      {DsqlError::cancelled(), "cancelled", DsqlErrorKind::cancelled, AwsFailureKind::cancelled},
      {DsqlError::cancelled_by_server(), "The server stopped the statement at your request; the session was kept.",
       DsqlErrorKind::cancelled, AwsFailureKind::cancelled},
      {DsqlError::session_closed("closed"), "closed", DsqlErrorKind::session_closed, AwsFailureKind::skipped},
      {DsqlError::internal("oops"), "oops", DsqlErrorKind::internal, AwsFailureKind::response},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_name(c.error.kind()));
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.protocol_kind(), c.protocol);
    EXPECT_EQ(c.error.aws_failure_kind(), c.aws);
  }
  const decode::DecodeError bad{2, "n", "int4", "not a number"};
  // A value that can't be decoded becomes an internal error whose text still names the column and
  // its type.
  const DsqlError decoded = DsqlError::from_decode_error(bad);
  EXPECT_EQ(decoded.kind(), DsqlError::Kind::Internal);
  EXPECT_EQ(decoded.display(), "Could not decode a DSQL result value: column 2 (n, int4): not a number");
}

// Guidance is built from the role and the caller's ARN when they are known, with placeholders
// otherwise. The SQL it suggests must be valid to paste, so quoting is part of what is checked.
TEST(DsqlErrors, GuidanceNamesRoleAndCaller) {
  const auto denied = DsqlError::authentication(AuthFailureKind::AccessDenied, server("28000", "denied"));
  // With no role known, the text has to name both permissions, for admin and for other roles; with
  // admin it names dsql:DbConnectAdmin alone.
  EXPECT_EQ(denied.guidance({}),
            "Your AWS identity is not allowed to connect as <role>. Its IAM policy must allow dsql:DbConnectAdmin "
            "(for admin) or dsql:DbConnect (for other roles) on this cluster, and the cluster's resource-based policy "
            "and network settings must not block the connection.");
  EXPECT_EQ(denied.guidance({"admin", std::nullopt}),
            "Your AWS identity is not allowed to connect as admin. Its IAM policy must allow dsql:DbConnectAdmin on "
            "this cluster, and the cluster's resource-based policy and network settings must not block the "
            "connection.");
  // "Admin" is not the built-in admin: PostgreSQL folds unquoted names to lower case, so this one
  // needs quotes. The caller is an assumed-role session, whose ARN lacks the role's path, so the
  // suggestion holds a placeholder for the role's ARN instead of a made-up one.
  const std::string admin_upper = *denied.guidance({"Admin", "arn:aws:sts::123456789012:assumed-role/Ops/me"});
  EXPECT_TRUE(admin_upper.starts_with("DSQL refused \"Admin\" without saying why."));
  EXPECT_NE(admin_upper.find("AWS IAM GRANT \"Admin\" TO '<ARN of IAM role Ops, with its path>';"), std::string::npos);

  const auto unmapped = DsqlError::authentication(AuthFailureKind::RoleNotMapped, server("28000", "x"));
  // Lower-case letters, digits, _ and $ need no quotes as an identifier. The apostrophe in the ARN
  // is doubled because the ARN stands in a string literal.
  EXPECT_EQ(unmapped.guidance({"app_user$1", "arn:aws:iam::123456789012:user/o'neil"}),
            "The database role app_user$1 is not mapped to your IAM identity. An admin can map it with: AWS IAM "
            "GRANT app_user$1 TO 'arn:aws:iam::123456789012:user/o''neil';");
  const auto no_login = DsqlError::authentication(AuthFailureKind::RoleCannotLogin, server("28000", "x"));
  // Quotes inside a role name are doubled and the name is wrapped in quotes, in the sentence as
  // well as in the statements.
  EXPECT_EQ(no_login.guidance({"my \"role\"", std::nullopt}),
            "The database role \"my \"\"role\"\"\" cannot log in. An admin can allow it with: ALTER ROLE \"my "
            "\"\"role\"\"\" WITH LOGIN; (new roles need CREATE ROLE \"my \"\"role\"\"\" WITH LOGIN;)");
  EXPECT_EQ(grant_arn(std::nullopt), "<your IAM role or user ARN>");
  // The role name is found even when the ARN ends without a session name.
  EXPECT_EQ(grant_arn("arn:aws:sts::1:assumed-role/R"), "<ARN of IAM role R, with its path>");

  // A certificate that did not verify: the CA to import first, require last.
  const std::string certificate = *DsqlError::tls(TlsFailureKind::Certificate, "x").guidance({});
  EXPECT_LT(certificate.find("import that CA certificate"), certificate.find("Encrypt only (require)"));
  // Needed next to the order check: find() returns npos, the largest value, for missing text, so
  // the comparison above would pass without the second phrase.
  EXPECT_NE(certificate.find("Encrypt only (require)"), std::string::npos);
  EXPECT_EQ(DsqlError::database(server("0A000", "DDL and DML in one transaction")).guidance({}),
            "DSQL doesn't allow DDL and DML in the same transaction, and allows one DDL statement per transaction. "
            "Run them as separate statements outside an explicit transaction.");
  // The DDL advice is tied to its SQLSTATE and text; a lower-case code with just "ddl" gets none.
  // The errors below have no advice either, and none is invented for them.
  EXPECT_FALSE(DsqlError::database(server("0a000", "ddl")).guidance({}));
  EXPECT_FALSE(DsqlError::database(server("42P01", "missing")).guidance({}));
  EXPECT_FALSE(DsqlError::config("x").guidance({}));
  EXPECT_FALSE(DsqlError::session_closed("x").guidance({}));
  // The reason chooses the wording, and the code in brackets is that of the attached server
  // record.
  EXPECT_EQ(DsqlError::unknown_outcome(OutcomeReason::ServerUnavailable, server("XX000", "x")).guidance({}),
            "The write may or may not have committed: DSQL reported the server unavailable (XX000) before "
            "confirming it. Check the data before running it again.");
}

// Credentials a sign-in brings back name the profile and the chip to sign in
// at; other credential failures keep the engine's words and guidance.
TEST(DsqlErrors, SignedOutCredentialsSayWhereToSignIn) {
  // The provider's text says that the SSO session has expired or is missing, and that is what
  // marks this failure as one a sign-in can mend.
  const auto gone = DsqlError::credentials(
      "AWS credentials could not be resolved: token not loaded: the SSO session of profile dev has expired or is "
      "missing; sign in again");
  const auto record = to_aws_error(gone, "DbConnect", "dev", "us-east-1", "arn:c");
  EXPECT_EQ(record.user_message,
            "Aurora DSQL DbConnect needs profile dev to be signed in: its SSO session has ended. Choose \"Sign In\" "
            "on the profile chip in the title bar, then try again.");
  // The user's text is replaced as a whole, but the technical message keeps the provider's words,
  // so the cause can still be found in the record.
  EXPECT_EQ(record.message, gone.display());
  EXPECT_EQ(record.failure_kind, AwsFailureKind::credentials);

  const auto other = to_aws_error(DsqlError::credentials("No AWS credentials are configured for this profile."),
                                  "DbConnect", "dev", std::nullopt, std::nullopt);
  // Signing in is not known to mend this one, so it takes the usual form: operation and context,
  // then the error, then the general guidance. The region is absent and is left out of the
  // brackets.
  EXPECT_EQ(other.user_message,
            "Aurora DSQL DbConnect failed (profile dev): No AWS credentials are configured for this profile. Could "
            "not load AWS credentials for this profile. Sign in or refresh the profile.");
}

// Told as a failure of its profile, a session that ended says which profile
// to sign in and where, in the words of every service's failure, for each
// kind of sign-in; without a profile, or for credentials a sign-in does not
// mend, the guidance stays the engine's.
TEST(DsqlErrors, ASignedOutProfilesGuidanceNamesItAndTheChip) {
  struct Case {
    const char* provider_text;
    const char* advice;
  };
  // The three texts stand for an SSO session, an MFA session and an AWS Login session. Each leads
  // to a different instruction, since an MFA session needs a new code and not a sign-in.
  const Case cases[] = {
      {"AWS credentials could not be resolved: token not loaded: the SSO session of profile dev has expired or is "
       "missing; sign in again",
       "its SSO session has ended. Choose \"Sign In\" on the profile chip in the title bar, then try again."},
      {"AWS credentials could not be resolved: credentials not loaded: MFA cache miss",
       "its MFA session has ended. Enter a new MFA code at the profile chip in the title bar, then try again."},
      {"AWS credentials could not be resolved: credentials not loaded: The AWS Login session of profile dev has "
       "expired or is missing; sign in again with AWS Login.",
       "its AWS Login session has ended. Sign in at the profile chip in the title bar, then try again."},
  };
  const std::string engine = "Could not load AWS credentials for this profile. Sign in or refresh the profile.";
  for (const Case& c : cases) {
    const auto bare = DsqlError::credentials(c.provider_text);
    // Without a profile there is nobody to name, so the same provider text gives just the general
    // guidance and no signed-out message.
    EXPECT_EQ(bare.guidance(GuidanceContext{}), engine) << c.provider_text;
    EXPECT_EQ(bare.signed_out_message(), std::nullopt);
    // Attaching the profile is what turns on the specific advice. The operation in the sentence is
    // Connect, although none was given to the error, and the display text does not change.
    const auto told = DsqlError::credentials(c.provider_text).with_profile("dev");
    const std::string expected = std::string("Aurora DSQL Connect needs profile dev to be signed in: ") + c.advice;
    EXPECT_EQ(told.signed_out_message(), expected) << c.provider_text;
    EXPECT_EQ(told.guidance(GuidanceContext{}), expected);
    EXPECT_EQ(told.display(), c.provider_text);
    // The record of the call names the profile the error carries.
    EXPECT_EQ(to_aws_error(told, "Connect").user_message, expected);
  }
  const auto unconfigured = DsqlError::credentials("No AWS credentials are configured for this profile.").with_profile("dev");
  // A profile alone is not enough: missing configuration is no ended session, so the general
  // guidance stays.
  EXPECT_EQ(unconfigured.guidance(GuidanceContext{}), engine);
  // Only credentials failures are a profile's.
  EXPECT_EQ(DsqlError::transport("refused").with_profile("dev").profile(), std::nullopt);
}

// The record carries a technical message, a sentence for the user and fields for filtering.
// Arguments given as absent or as empty strings leave their part out of the sentence and their
// field unset.
TEST(DsqlErrors, ToAwsErrorBuildsTheSharedRecord) {
  // The false flag means that the conflict is not OC001, which is why the guidance below speaks of
  // OC000.
  const auto conflict = DsqlError::conflict(false, server("40001", "change conflicts with another transaction"));
  const auto record = to_aws_error(conflict, "Query", "dev", "eu-west-1", "arn:c");
  EXPECT_EQ(record.message, "40001: change conflicts with another transaction");
  // The parts come in a fixed order: resource, profile and region in brackets, then the server's
  // code and message, then the guidance. A full stop is added between message and guidance.
  EXPECT_EQ(record.user_message,
            "Aurora DSQL Query failed (resource arn:c, profile dev, region eu-west-1): 40001: change conflicts with "
            "another transaction. Another transaction changed the same rows first (optimistic concurrency conflict, "
            "OC000). Nothing was committed; run it again.");
  EXPECT_EQ(record.service, aws_tracing::AwsService::dsql);
  EXPECT_EQ(record.operation, "Query");
  EXPECT_EQ(record.aws_error_code, "40001");
  EXPECT_EQ(record.failure_kind, AwsFailureKind::service);
  // Nothing was committed, so running the statement again is possible and the record says so.
  EXPECT_EQ(record.retryable, true);
  EXPECT_FALSE(record.error_chain || record.aws_request_id || record.http_status || record.raw);

  const auto cancelled = to_aws_error(DsqlError::cancelled(), "Query", "", std::nullopt, std::nullopt);
  EXPECT_EQ(cancelled.message, "cancelled");
  // A cancellation is worded as such and not as a failure, and the empty profile leaves no
  // brackets behind.
  EXPECT_EQ(cancelled.user_message,
            "Aurora DSQL Query was cancelled. The session was closed. Work already sent may continue on the server "
            "until DSQL's 5-minute transaction limit.");
  EXPECT_EQ(cancelled.failure_kind, AwsFailureKind::cancelled);
  EXPECT_FALSE(cancelled.profile);
  EXPECT_EQ(cancelled.retryable, false);

  const auto unknown =
      to_aws_error(DsqlError::unknown_outcome(OutcomeReason::ServerUnavailable, server("XX000", "gone")), "Query",
                   std::nullopt, std::nullopt, "r");
  // The technical message joins the general text with the server's code and message, while the
  // user's sentence starts with the outcome and names just the resource.
  EXPECT_EQ(unknown.message, "the outcome of this write is unknown: XX000: gone");
  EXPECT_TRUE(unknown.user_message.starts_with("Aurora DSQL Query failed (resource r): the outcome"));
  EXPECT_EQ(unknown.aws_error_code, "XX000");

  const auto limit = to_aws_error(DsqlError::limit(LimitKind::ConnectionRate, server("53400", "rate")), "Connect");
  // A connection-rate limit passes with time, so it counts as retryable.
  EXPECT_EQ(limit.retryable, true);
  const auto plain = to_aws_error(DsqlError::internal("boom"), "Connect");
  // With no context and no guidance, the sentence is just the operation and the message.
  EXPECT_EQ(plain.user_message, "Aurora DSQL Connect failed: boom");
  EXPECT_FALSE(plain.aws_error_code);

  aws_tracing::AwsError own;
  own.message = "m";
  own.region = "us-east-1";
  own.failure_kind = AwsFailureKind::timeout;
  const auto passed = to_aws_error(DsqlError::aws(own), "GetCluster", "dev", "eu-west-1", "");
  // A region already in the wrapped record wins over the argument eu-west-1. The profile was not
  // set there, so it is filled in with dev, and the empty resource stays absent.
  EXPECT_EQ(passed.region, "us-east-1");
  EXPECT_EQ(passed.profile, "dev");
  EXPECT_FALSE(passed.resource);
  EXPECT_EQ(passed.failure_kind, AwsFailureKind::timeout);
}

}  // namespace
}  // namespace corvabel::dsql
