#pragma once

// The one error type of the DSQL engine, the server's error record, the rules
// that classify a server error, the guidance sentence that tells the user
// what to do, and the conversion into the shared AWS error record. Pure: no
// I/O, and no function here fails.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <corvabel/aws_tracing/aws_error.hpp>
#include <corvabel/protocol/dsql/error_kind.hpp>

#include "corvabel/dsql/error_context.hpp"

namespace corvabel::dsql::decode {
struct DecodeError;
}

namespace corvabel::dsql {

// The engine's copy of a server ErrorResponse.
struct DbError {
  std::string code;  // the SQLSTATE as sent
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> hint;
  std::optional<std::string> where;
  std::optional<std::string> schema;
  std::optional<std::string> table;
  std::optional<std::string> column;
  std::optional<std::string> constraint;
  // 1-based character position in the client's statement text.
  std::optional<std::uint32_t> position;

  friend bool operator==(const DbError&, const DbError&) = default;
};

enum class TlsFailureKind : std::uint8_t { Certificate, Alpn, Protocol };
enum class AuthFailureKind : std::uint8_t {
  AccessDenied,
  RoleNotMapped,
  RoleCannotLogin,
  TokenNotValidNow,
  CredentialsExpired,
  Unrecognized,
};
enum class LimitKind : std::uint8_t {
  QueryMemory,
  TransactionRows,
  TransactionSize,
  TransactionTime,
  ConnectionAge,
  ConnectionRate,
  ConnectionCount,
  Other,
};
enum class OutcomeReason : std::uint8_t { ServerUnavailable, Cancelled, ConnectionLost };
enum class OccCode : std::uint8_t { OC000, OC001 };

// The names of the sub-kinds as they appear in diagnostics ("Certificate").
[[nodiscard]] std::string_view debug_name(TlsFailureKind kind) noexcept;
[[nodiscard]] std::string_view debug_name(AuthFailureKind kind) noexcept;
[[nodiscard]] std::string_view debug_name(LimitKind kind) noexcept;
[[nodiscard]] std::string_view debug_name(OutcomeReason reason) noexcept;

// Why a certificate from a CA the connection trusts was still refused: the
// names it holds are not the name dialled, it is past its end date, or its
// start date has not come yet. A CA import cannot help either.
struct CertificateRefusal {
  enum class Reason : std::uint8_t { NameMismatch, Expired, NotYetValid };
  Reason reason = Reason::NameMismatch;
  std::vector<std::string> certificate_names;  // NameMismatch: the names the certificate holds, as it holds them
  std::string dialled;                         // NameMismatch: the name the connection checked it against
  std::string not_after;                       // Expired: its end date, "YYYY-MM-DD HH:MM:SS UTC"
  std::string not_before;                      // NotYetValid: its start date, the same form
  std::string subject;  // Expired, NotYetValid: the certificate's subject when it is not the server's own
  friend bool operator==(const CertificateRefusal&, const CertificateRefusal&) = default;
};

// What guidance may name: the database role and the caller's ARN.
struct GuidanceContext {
  std::optional<std::string> role;
  std::optional<std::string> caller_arn;
};

class DsqlError {
 public:
  enum class Kind : std::uint8_t {
    Config,
    Credentials,
    Aws,
    Transport,
    Tls,
    Authentication,
    Conflict,
    UnknownOutcome,
    Limit,
    Database,
    CopyFromStdinBlocked,
    Cancelled,
    SessionClosed,
    Internal,
  };

  static DsqlError config(std::string message);
  static DsqlError credentials(std::string message);
  static DsqlError aws(aws_tracing::AwsError record);
  static DsqlError transport(std::string message);
  // The server took the connection's work and did not answer within the
  // time it is given (a lock held elsewhere, say): of kind Transport, though
  // the network was fine. The session is given up and its work stopped.
  static DsqlError no_answer(std::string message);
  static DsqlError tls(TlsFailureKind kind, std::string message);
  // A certificate that does not chain to the CA bundle the connection trusts
  // alone ("Custom CA only"); `subjects` names that bundle's certificates.
  static DsqlError tls_not_signed_by_imported_ca(std::string message, std::string subjects);
  // A certificate refused for its names or its dates (a Certificate failure).
  static DsqlError tls_certificate_refused(std::string message, CertificateRefusal refusal);
  static DsqlError authentication(AuthFailureKind kind, DbError record);
  static DsqlError conflict(bool oc001, DbError record);
  static DsqlError unknown_outcome(OutcomeReason reason, std::optional<DbError> record = std::nullopt);
  static DsqlError limit(LimitKind kind, DbError record);
  static DsqlError database(DbError record);
  static DsqlError copy_from_stdin_blocked();
  static DsqlError cancelled();
  // A statement the server stopped at a cancel request (SQLSTATE 57014):
  // of kind Cancelled, with the session kept.
  static DsqlError cancelled_by_server();
  static DsqlError session_closed(std::string message);
  static DsqlError internal(std::string message);
  // Internal "Could not decode a DSQL result value: {error}".
  static DsqlError from_decode_error(const decode::DecodeError& error);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The message of the text-carrying kinds; empty for the others.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // The server record of Authentication, Conflict, Limit, Database and, when
  // the server sent one, UnknownOutcome.
  [[nodiscard]] const DbError* db_error() const noexcept { return db_ ? &*db_ : nullptr; }
  [[nodiscard]] const aws_tracing::AwsError* aws_error() const noexcept { return aws_ ? &*aws_ : nullptr; }
  // Sub-kinds; meaningful only for their own kind.
  [[nodiscard]] TlsFailureKind tls_kind() const noexcept { return static_cast<TlsFailureKind>(sub_); }
  [[nodiscard]] AuthFailureKind auth_kind() const noexcept { return static_cast<AuthFailureKind>(sub_); }
  [[nodiscard]] LimitKind limit_kind() const noexcept { return static_cast<LimitKind>(sub_); }
  [[nodiscard]] OutcomeReason outcome_reason() const noexcept { return static_cast<OutcomeReason>(sub_); }
  [[nodiscard]] bool is_oc001() const noexcept { return kind_ == Kind::Conflict && sub_ == 1; }
  [[nodiscard]] bool is_server_cancel() const noexcept { return kind_ == Kind::Cancelled && sub_ == 1; }
  [[nodiscard]] bool is_no_answer() const noexcept { return kind_ == Kind::Transport && sub_ == 1; }
  // The subjects of the imported CA bundle that did not sign the server's
  // certificate (a Certificate failure under "Custom CA only").
  [[nodiscard]] const std::optional<std::string>& imported_ca() const noexcept { return imported_ca_; }
  [[nodiscard]] const std::optional<CertificateRefusal>& certificate_refusal() const noexcept {
    return certificate_refusal_;
  }

  // What the error prints as.
  [[nodiscard]] std::string display() const;
  // The kind the front end receives.
  [[nodiscard]] protocol::dsql::DsqlErrorKind protocol_kind() const noexcept;
  // The failure kind `to_aws_error` records.
  [[nodiscard]] aws_tracing::AwsFailureKind aws_failure_kind() const noexcept;
  // The sentence that tells the user what to do, when there is one.
  [[nodiscard]] std::optional<std::string> guidance(const GuidanceContext& context) const;

  // The same failure, told as one of the AWS profile `profile` (whose
  // credentials a Credentials failure could not resolve); other kinds are
  // returned unchanged.
  [[nodiscard]] DsqlError with_profile(std::string profile) &&;
  // The profile a Credentials failure was told as one of.
  [[nodiscard]] const std::optional<std::string>& profile() const noexcept { return profile_; }
  // A Credentials failure of a known profile that only a new sign-in mends
  // (its SSO, MFA or AWS Login session has ended): which profile to sign in
  // and where, in the words every service's failure uses, for the call
  // `operation`. None for every other error.
  [[nodiscard]] std::optional<std::string> signed_out_message(std::string_view operation = "Connect") const;

  friend bool operator==(const DsqlError&, const DsqlError&) = default;

 private:
  DsqlError(Kind kind, std::uint8_t sub) : kind_(kind), sub_(sub) {}

  Kind kind_;
  std::uint8_t sub_ = 0;
  std::string text_;
  std::optional<DbError> db_;
  std::optional<aws_tracing::AwsError> aws_;
  std::optional<std::string> imported_ca_;
  std::optional<CertificateRefusal> certificate_refusal_;
  std::optional<std::string> profile_;
};

// The kind's name as written in this library ("UnknownOutcome").
[[nodiscard]] std::string_view debug_name(DsqlError::Kind kind) noexcept;

// The message in Unicode lower case, then a newline and the lower-cased
// detail when there is one: the text the keyword rules search.
[[nodiscard]] std::string searchable_text(const DbError& record);
// Byte position of the first whole-token occurrence of `code` (five ASCII
// characters) in `text`, letters compared without case.
[[nodiscard]] std::optional<std::size_t> find_code(std::string_view text, std::string_view code);
[[nodiscard]] std::optional<OccCode> occ_code(const DbError& record);
[[nodiscard]] AuthFailureKind auth_failure_kind(const DbError& record);
[[nodiscard]] std::optional<LimitKind> limit_for(const DbError& record);
[[nodiscard]] DsqlError classify_db_error(DbError record, ErrorContext context);
// The ARN text placed into the AWS IAM GRANT hints.
[[nodiscard]] std::string grant_arn(const std::optional<std::string>& caller_arn);

// The shared AWS error record of an engine failure in `operation`; empty
// profile, region and resource count as absent.
[[nodiscard]] aws_tracing::AwsError to_aws_error(const DsqlError& error, std::string_view operation,
                                                 std::optional<std::string_view> profile = std::nullopt,
                                                 std::optional<std::string_view> region = std::nullopt,
                                                 std::optional<std::string_view> resource = std::nullopt);

}  // namespace corvabel::dsql
