/*
 * Turns a classified DsqlError into advice the user can act on, or into nothing when there is none
 * to give. guidance() switches on the error's kind, then narrows by the detail the error holds,
 * such as a certificate refusal, an authentication kind, a limit kind or a server code. The role
 * and caller ARN arrive in the context and pass through guidance_role and grant_arn, which shape
 * them for the SQL quoted in the advice. The work is pure text building: the error isn't changed
 * and nothing is sent to the server.
 */
#include <fmt/format.h>

#include "corvabel/dsql/errors.hpp"
#include "engine_text.hpp"

namespace corvabel::dsql {
namespace {

// A certificate's names and subject come from whoever presents it: the
// advice shows a few, escaped and cut to a readable length.
constexpr std::size_t kNamesShown = 5;
constexpr std::size_t kNameChars = 80;
constexpr std::size_t kSubjectChars = 160;

// A role that PostgreSQL would fold to itself is shown bare; anything else
// (upper case, spaces, empty) as a quoted SQL identifier, so the text can be
// pasted as it stands.
std::string guidance_role(const std::optional<std::string>& role) {
  // An absent role and an empty one differ: no value gives the placeholder, while an empty string
  // goes on and comes out as a quoted empty identifier, "".
  if (!role) return "<role>";
  const std::string& r = *role;
  // The first character has a narrower set than the rest, since a digit or "$" can't start a bare
  // identifier: 1abc is quoted, abc1 is not. The empty check must come first because r[0] is read
  // right after it.
  bool plain = !r.empty() && ((r[0] >= 'a' && r[0] <= 'z') || r[0] == '_');
  for (std::size_t i = 1; plain && i < r.size(); ++i) {
    const char c = r[i];
    // A byte outside ASCII fails each of these tests whether char is signed or not, so such a role
    // ends up quoted. The first failure ends the loop through its condition.
    plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  }
  if (plain) return r;
  // An embedded double quote is doubled, as SQL asks inside a quoted identifier: my"role becomes
  // "my""role".
  std::string out = "\"";
  for (char c : r) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// Gives the text for the place between the single quotes of AWS IAM GRANT … TO '…'; callers supply
// those quotes. An unknown caller gives a placeholder, an assumed-role session gives a hint naming
// the role, and any other ARN comes back with its quotes escaped.
std::string grant_arn(const std::optional<std::string>& caller_arn) {
  if (!caller_arn) return "<your IAM role or user ARN>";
  const std::string& arn = *caller_arn;
  constexpr std::string_view marker = ":assumed-role/";
  // An STS ARN names a temporary session, not the role behind it, so it can't be pasted into the
  // grant. Both marks must be present, and where ":sts:" stands is not checked.
  if (const auto at = arn.find(marker); at != std::string::npos && arn.find(":sts:") != std::string::npos) {
    const std::size_t start = at + marker.size();
    const std::size_t end = arn.find('/', start);
    // The role name runs to the next slash, after which the session name follows:
    // ":assumed-role/Dev/alice" gives Dev. Without a second slash the rest of the ARN is the name.
    const std::string role = arn.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A session ARN leaves out the role's path, so the full role ARN can't be rebuilt from it. The
    // hint therefore asks the reader for the path instead of showing an ARN that might not exist.
    return fmt::format("<ARN of IAM role {}, with its path>", role);
  }
  std::string out;
  for (char c : arn) {
    // Doubling a single quote keeps the whole ARN inside the SQL literal that the advice wraps
    // around it.
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out;
}

// Returns nullopt when there is no advice to add, so callers must handle its absence. Only the
// Authentication case uses the context. Within a case the most specific knowledge is tested first
// and the general wording comes last; keep that order when adding a branch, or the general text
// hides the new one.
std::optional<std::string> DsqlError::guidance(const GuidanceContext& context) const {
  const std::string role = guidance_role(context.role);
  switch (kind_) {
    case Kind::Credentials:
      // A session that ended is mended only by signing in again, at the
      // place every service's failure names.
      if (auto signed_out = signed_out_message()) return signed_out;
      return "Could not load AWS credentials for this profile. Sign in or refresh the profile.";
    case Kind::Transport:
      // A server that is slow to answer is kept apart from one that can't be reached: the
      // connection was up, so advice about the network route would mislead.
      if (is_no_answer())
        return "The server took the work but didn't answer in time, though the connection was up: something on the "
               "server held it up, such as a lock another session holds. Corvabel gave that session up and stopped "
               "its work on the server; run the statement again.";
      return "Could not reach the cluster. Check the network route (VPN, PrivateLink endpoint, security groups, DNS) "
             "and try again.";
    case Kind::Tls:
      // The tests run from the most telling to the least: a named imported CA, then the refusal's
      // details, then the bare fact of a certificate failure, then any other handshake failure. An
      // error that carries an imported CA returns here, before its refusal is looked at.
      if (imported_ca_)
        return fmt::format(
            "The imported CA ({}) did not sign this server's certificate. Import the cluster's CA certificate (the "
            "CA that issued the certificate the server presents) in this connection's network settings. Encrypt only "
            "(require) skips certificate checks and is a last resort for a network path you trust.",
            *imported_ca_);
      if (certificate_refusal_) {
        const CertificateRefusal& refusal = *certificate_refusal_;
        // A mismatch is explained by names alone, so it returns before the subject and dates are
        // used. An empty list reads "is for no name" rather than leaving a gap in the sentence.
        if (refusal.reason == CertificateRefusal::Reason::NameMismatch)
          return fmt::format(
              "The server's certificate is for {}, not for {}, the name this connection dialled. Check that the "
              "connection's endpoint is the cluster's own, or whether a proxy between this computer and the "
              "cluster presents a certificate of its own.",
              refusal.certificate_names.empty()
                  ? std::string("no name")
                  : engine_text::shown_names(refusal.certificate_names, kNamesShown, kNameChars),
              refusal.dialled);
        // Opens the sentence in both date messages below. Naming the subject matters because the
        // refused certificate may be another one in the chain; with an empty subject the text
        // reads "The server's certificate expired on …".
        const std::string whose = refusal.subject.empty()
                                      ? std::string("The server's certificate")
                                      : fmt::format("The certificate of {} in the server's chain",
                                                    engine_text::shown_name(refusal.subject, kSubjectChars));
        if (refusal.reason == CertificateRefusal::Reason::NotYetValid)
          return fmt::format(
              "{} is not valid until {}. Check that this computer's clock and date are right, or whether a proxy "
              "between this computer and the cluster presents a certificate of its own.",
              whose, refusal.not_before);
        // Whatever reason is left after NameMismatch and NotYetValid is worded as expired. A new
        // Reason value needs its own branch above this line.
        return fmt::format(
            "{} expired on {}. Check that this computer's clock and date are right, or whether a proxy between "
            "this computer and the cluster presents an old certificate.",
            whose, refusal.not_after);
      }
      // Reached when no refusal details were recorded. A failure known to concern the certificate
      // gets advice about trust; the others fall to the network advice below.
      if (tls_kind() == TlsFailureKind::Certificate)
        return "The cluster's certificate did not verify against this computer's trusted certificates. If it comes "
               "from a private CA (a proxy or your own certificates on the network path), import that CA certificate "
               "under Trusted certificates in this connection's network settings. Encrypt only (require) skips "
               "certificate checks and is a last resort for a network path you trust.";
      return "The TLS handshake failed. Check the network route (VPN, PrivateLink endpoint, proxy) and try again.";
    case Kind::Authentication:
      switch (auth_kind()) {
        case AuthFailureKind::AccessDenied: {
          // Shared by the two calls below: the first placeholder takes the role, the second the
          // IAM action. fmt::runtime moves the format check from compile time to run time, so a
          // placeholder added here without a matching argument throws fmt::format_error instead of
          // failing the build.
          constexpr std::string_view kNotAllowed =
              "Your AWS identity is not allowed to connect as {}. Its IAM policy must allow {} on this cluster, and "
              "the cluster's resource-based policy and network settings must not block the connection.";
          // Without a role the needed action can't be told, so both are named, each with the roles
          // it serves.
          if (!context.role)
            return fmt::format(fmt::runtime(kNotAllowed), "<role>",
                               "dsql:DbConnectAdmin (for admin) or dsql:DbConnect (for other roles)");
          // Compares the raw role, not the rendered one, and only this exact spelling matches.
          // "Admin" goes on to the longer message, where it is shown in double quotes.
          if (*context.role == "admin") return fmt::format(fmt::runtime(kNotAllowed), "admin", "dsql:DbConnectAdmin");
          // Numbered placeholders let the role appear several times from one argument. The role
          // Sales reads CREATE ROLE "Sales" WITH LOGIN; since it was rendered as an identifier,
          // while {1} sits in single quotes, which is why grant_arn doubles those.
          return fmt::format(
              "DSQL refused {0} without saying why. Check that your IAM policy allows dsql:DbConnect on this cluster; "
              "that the role exists and can log in (CREATE ROLE {0} WITH LOGIN;); that it is mapped to your IAM "
              "identity (AWS IAM GRANT {0} TO '{1}';); and that the cluster's resource-based policy and network "
              "settings don't block the connection. A new mapping or LOGIN change takes a few seconds to apply.",
              role, grant_arn(context.caller_arn));
        }
        case AuthFailureKind::RoleNotMapped:
          // If the caller's ARN is unknown, the quotes hold the placeholder from grant_arn, so the
          // statement still shows its full form.
          return fmt::format(
              "The database role {0} is not mapped to your IAM identity. An admin can map it with: AWS IAM GRANT {0} "
              "TO '{1}';",
              role, grant_arn(context.caller_arn));
        case AuthFailureKind::RoleCannotLogin:
          return fmt::format(
              "The database role {0} cannot log in. An admin can allow it with: ALTER ROLE {0} WITH LOGIN; (new roles "
              "need CREATE ROLE {0} WITH LOGIN;)",
              role);
        case AuthFailureKind::TokenNotValidNow:
          return "DSQL rejected the authentication token as expired or not yet valid. Check that this computer's clock "
                 "is set correctly (local clock skew is a common cause), then connect again.";
        case AuthFailureKind::CredentialsExpired:
          return "The AWS credentials behind this profile have expired. Sign in again or refresh the profile, then "
                 "connect again.";
        case AuthFailureKind::Unrecognized:
          return "DSQL refused the connection. Check that your IAM policy allows dsql:DbConnect (dsql:DbConnectAdmin "
                 "for admin), that the role is mapped with AWS IAM GRANT and can log in, and that no resource-based "
                 "policy or network restriction blocks the connection.";
      }
      // Reached only if auth_kind() yields a value that no case lists. Having no default in the
      // switch lets compilers that warn about unhandled enumerators point out a new one.
      return std::nullopt;
    case Kind::Conflict:
      // Any conflict that is_oc001() doesn't claim gets the OC000 wording. Both can say plainly to
      // run it again because nothing was committed.
      if (is_oc001())
        return "The schema or catalog changed while this transaction ran (optimistic concurrency conflict, OC001). "
               "Nothing was committed; run it again.";
      return "Another transaction changed the same rows first (optimistic concurrency conflict, OC000). Nothing was "
             "committed; run it again.";
    case Kind::UnknownOutcome: {
      // The lost connection is the fallback wording: any outcome reason other than the two tested
      // below is described this way.
      std::string_view why = "the connection was lost before DSQL confirmed it";
      if (outcome_reason() == OutcomeReason::ServerUnavailable)
        why = "DSQL reported the server unavailable (XX000) before confirming it";
      else if (outcome_reason() == OutcomeReason::Cancelled)
        why = "it was cancelled before DSQL confirmed it";
      // Unlike a conflict, the write may already be in place, so a blind second run could apply it
      // twice. That is why the advice puts checking the data first.
      return fmt::format("The write may or may not have committed: {}. Check the data before running it again.", why);
    }
    case Kind::Limit:
      // The figures in these messages are fixed text, not values read from the server's error, so
      // they must be edited by hand if the service's limits change.
      switch (limit_kind()) {
        case LimitKind::QueryMemory:
          return "The query exceeded DSQL's 128 MiB query memory limit. Select fewer rows or columns, or add filters.";
        case LimitKind::TransactionRows:
          return "The transaction exceeded DSQL's limit of 3,000 modified rows (foreign-key cascades count too). Split "
                 "the work into smaller transactions.";
        case LimitKind::TransactionSize:
          return "The transaction exceeded DSQL's limit of 10 MiB of modified data. Split the work into smaller "
                 "transactions.";
        case LimitKind::TransactionTime:
          return "The transaction exceeded DSQL's 5-minute transaction limit. Split the work into shorter "
                 "transactions.";
        case LimitKind::ConnectionAge:
          return "The session reached DSQL's 60-minute connection limit. Run it again on a new session.";
        case LimitKind::ConnectionRate:
          return "The cluster's connection rate limit was exceeded (100 per second, bursts of 1,000). The quota is "
                 "shared with every client of the cluster; try again shortly.";
        case LimitKind::ConnectionCount:
          return "The cluster reached its connection limit (10,000 by default), which is shared with every client of "
                 "the cluster. Close unused sessions or try again later.";
        case LimitKind::Other:
          return "The statement exceeded a DSQL limit named in the server message.";
      }
      return std::nullopt;
    case Kind::Database:
      // Only two SQLSTATEs get advice here. Each test checks db_ first, since the server's error
      // may be absent. 25P02 is PostgreSQL's code for a transaction that has already failed.
      if (db_ && db_->code == "25P02")
        return "An earlier statement in this transaction failed, so DSQL ignores statements until the transaction "
               "ends. Run ROLLBACK.";
      // 0A000 covers every unsupported feature, so the code alone proves little; the message must
      // also mention DDL. Lowering it first makes the match independent of case.
      if (db_ && db_->code == "0A000" && engine_text::unicode_lower(db_->message).find("ddl") != std::string::npos)
        return "DSQL doesn't allow DDL and DML in the same transaction, and allows one DDL statement per transaction. "
               "Run them as separate statements outside an explicit transaction.";
      return std::nullopt;
    case Kind::CopyFromStdinBlocked:
      return "COPY \u2026 FROM STDIN waits for data from the client, which Corvabel cannot send, so it would hang the "
             "session. The statement was not sent.";
    case Kind::Cancelled:
      // The two kinds of cancel leave different things behind: a cancel on the server keeps the
      // session, the other one closes it.
      if (is_server_cancel())
        return "The session's settings, temporary tables and prepared statements are kept. If the statement ran "
               "inside a transaction, that transaction is now failed: run ROLLBACK to end it.";
      return "The session was closed. Work already sent may continue on the server until DSQL's 5-minute transaction "
             "limit.";
    // Listed by name instead of under a default, so that a new Kind has to be placed deliberately.
    // These give no advice.
    case Kind::Config:
    case Kind::Aws:
    case Kind::SessionClosed:
    case Kind::Internal:
      break;
  }
  return std::nullopt;
}

}  // namespace corvabel::dsql
