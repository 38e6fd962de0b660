/*
 * Builds the engine's error values and translates them for the user, the protocol and the AWS
 * error records. An error is a kind, a small number whose meaning depends on that kind, and
 * optional parts such as a text, a database record or an AWS record. The named constructors fill
 * the parts their kind needs; display, protocol_kind and aws_failure_kind later switch on the kind
 * to read or map them. to_aws_error brings these together with the caller's operation, profile,
 * region and resource.
 */
#include <fmt/format.h>

#include <array>
#include <utility>

#include "corvabel/dsql/decode/decode_error.hpp"
#include "corvabel/dsql/errors.hpp"

#include <corvabel/aws_tracing/user_messages.hpp>

namespace corvabel::dsql {
namespace {

using aws_tracing::AwsFailureKind;
using protocol::dsql::DsqlErrorKind;

constexpr std::string_view kUnknownOutcomeText = "the outcome of this write is unknown";
constexpr std::string_view kCopyFromStdinText = "COPY \u2026 FROM STDIN is not supported in Corvabel";

template <class E, std::size_t N>
std::string_view name_of(E value, const std::array<std::string_view, N>& names) noexcept {
  // The enumerator's number is the index, so each name array must follow the declaration order of
  // its enum. A value past the end gives "?" instead of reading outside the array; an enumerator
  // inserted in the middle would shift the names after it.
  const auto i = static_cast<std::size_t>(value);
  return i < N ? names[i] : std::string_view("?");
}

}  // namespace

std::string_view debug_name(TlsFailureKind kind) noexcept {
  static constexpr std::array<std::string_view, 3> names{"Certificate", "Alpn", "Protocol"};
  return name_of(kind, names);
}
std::string_view debug_name(AuthFailureKind kind) noexcept {
  static constexpr std::array<std::string_view, 6> names{"AccessDenied",     "RoleNotMapped",      "RoleCannotLogin",
                                                         "TokenNotValidNow", "CredentialsExpired", "Unrecognized"};
  return name_of(kind, names);
}
std::string_view debug_name(LimitKind kind) noexcept {
  static constexpr std::array<std::string_view, 8> names{
      "QueryMemory",   "TransactionRows", "TransactionSize", "TransactionTime",
      "ConnectionAge", "ConnectionRate",  "ConnectionCount", "Other"};
  return name_of(kind, names);
}
std::string_view debug_name(OutcomeReason reason) noexcept {
  static constexpr std::array<std::string_view, 3> names{"ServerUnavailable", "Cancelled", "ConnectionLost"};
  return name_of(reason, names);
}
std::string_view debug_name(DsqlError::Kind kind) noexcept {
  static constexpr std::array<std::string_view, 14> names{"Config",
                                                          "Credentials",
                                                          "Aws",
                                                          "Transport",
                                                          "Tls",
                                                          "Authentication",
                                                          "Conflict",
                                                          "UnknownOutcome",
                                                          "Limit",
                                                          "Database",
                                                          "CopyFromStdinBlocked",
                                                          "Cancelled",
                                                          "SessionClosed",
                                                          "Internal"};
  return name_of(kind, names);
}

DsqlError DsqlError::config(std::string message) {
  DsqlError e(Kind::Config, 0);
  e.text_ = std::move(message);
  return e;
}
DsqlError DsqlError::credentials(std::string message) {
  DsqlError e(Kind::Credentials, 0);
  e.text_ = std::move(message);
  return e;
}
DsqlError DsqlError::with_profile(std::string profile) && {
  // Only credentials errors take a profile and an empty one is ignored, so this can be chained
  // onto an error of whatever kind without changing the others.
  if (kind_ == Kind::Credentials && !profile.empty()) profile_ = std::move(profile);
  // The method is callable only on an rvalue and hands the object on by move, so the error it was
  // called on should not be used afterwards.
  return std::move(*this);
}

std::optional<std::string> DsqlError::signed_out_message(std::string_view operation) const {
  // Without a stored profile there is no message, so with_profile has to come first.
  if (kind_ != Kind::Credentials || !profile_) return std::nullopt;
  aws_tracing::AwsErrorContext context;
  context.service = aws_tracing::AwsService::dsql;
  context.operation = std::string(operation);
  context.profile = profile_;
  return aws_tracing::signed_out_user_message(context, text_);
}

DsqlError DsqlError::aws(aws_tracing::AwsError record) {
  DsqlError e(Kind::Aws, 0);
  e.aws_ = std::move(record);
  return e;
}
DsqlError DsqlError::transport(std::string message) {
  DsqlError e(Kind::Transport, 0);
  e.text_ = std::move(message);
  return e;
}
DsqlError DsqlError::no_answer(std::string message) {
  // Shares the kind Transport with transport(); the 1 in place of 0 is what tells the two apart.
  // Both map to the same protocol and AWS kinds.
  DsqlError e(Kind::Transport, 1);
  e.text_ = std::move(message);
  return e;
}
DsqlError DsqlError::tls(TlsFailureKind kind, std::string message) {
  // The enum is stored as a plain number, whose meaning follows from the kind. Authentication,
  // UnknownOutcome and Limit store theirs the same way.
  DsqlError e(Kind::Tls, static_cast<std::uint8_t>(kind));
  e.text_ = std::move(message);
  return e;
}
DsqlError DsqlError::tls_not_signed_by_imported_ca(std::string message, std::string subjects) {
  // Starts from an ordinary certificate failure and adds the subjects, so code that looks only at
  // the kind treats both alike. tls_certificate_refused does the same with its refusal record.
  DsqlError e = tls(TlsFailureKind::Certificate, std::move(message));
  e.imported_ca_ = std::move(subjects);
  return e;
}
DsqlError DsqlError::tls_certificate_refused(std::string message, CertificateRefusal refusal) {
  DsqlError e = tls(TlsFailureKind::Certificate, std::move(message));
  e.certificate_refusal_ = std::move(refusal);
  return e;
}
DsqlError DsqlError::authentication(AuthFailureKind kind, DbError record) {
  DsqlError e(Kind::Authentication, static_cast<std::uint8_t>(kind));
  e.db_ = std::move(record);
  return e;
}
DsqlError DsqlError::conflict(bool oc001, DbError record) {
  // 1 stands for OC001 and 0 for OC000, the same split that classify_db_error passes in.
  DsqlError e(Kind::Conflict, oc001 ? 1 : 0);
  e.db_ = std::move(record);
  return e;
}
// The record is optional because an outcome can be unknown without any answer from the server, for
// instance after a lost connection.
DsqlError DsqlError::unknown_outcome(OutcomeReason reason, std::optional<DbError> record) {
  DsqlError e(Kind::UnknownOutcome, static_cast<std::uint8_t>(reason));
  e.db_ = std::move(record);
  return e;
}
DsqlError DsqlError::limit(LimitKind kind, DbError record) {
  DsqlError e(Kind::Limit, static_cast<std::uint8_t>(kind));
  e.db_ = std::move(record);
  return e;
}
DsqlError DsqlError::database(DbError record) {
  DsqlError e(Kind::Database, 0);
  e.db_ = std::move(record);
  return e;
}
DsqlError DsqlError::copy_from_stdin_blocked() { return DsqlError(Kind::CopyFromStdinBlocked, 0); }
DsqlError DsqlError::cancelled() { return DsqlError(Kind::Cancelled, 0); }
// Has the same kind as cancelled(), so protocol_kind and aws_failure_kind do not tell them apart;
// display words them differently.
DsqlError DsqlError::cancelled_by_server() { return DsqlError(Kind::Cancelled, 1); }
DsqlError DsqlError::session_closed(std::string message) {
  DsqlError e(Kind::SessionClosed, 0);
  e.text_ = std::move(message);
  return e;
}
DsqlError DsqlError::internal(std::string message) {
  DsqlError e(Kind::Internal, 0);
  e.text_ = std::move(message);
  return e;
}
// The decode error is flattened to its message, so the column index and type are no longer
// separate fields.
DsqlError DsqlError::from_decode_error(const decode::DecodeError& error) { return internal(error.engine_message()); }

std::string DsqlError::display() const {
  switch (kind_) {
    case Kind::Aws:
      // An error whose record is absent gives an empty text here rather than failing, and the
      // record kinds below do the same.
      return aws_ ? aws_->message : std::string();
    case Kind::Authentication:
    case Kind::Conflict:
    case Kind::Limit:
    case Kind::Database:
      return db_ ? db_->message : std::string();
    case Kind::UnknownOutcome:
      // The server's own words are left out even when a record is there; to_aws_error adds them.
      return std::string(kUnknownOutcomeText);
    case Kind::CopyFromStdinBlocked:
      return std::string(kCopyFromStdinText);
    case Kind::Cancelled:
      if (is_server_cancel()) return "The server stopped the statement at your request; the session was kept.";
      return "cancelled";
    // Config, Credentials, Transport, Tls, SessionClosed and Internal carry their message in
    // text_.
    default:
      return text_;
  }
}

DsqlErrorKind DsqlError::protocol_kind() const noexcept {
  switch (kind_) {
    case Kind::Credentials:
      return DsqlErrorKind::credentials;
    case Kind::Transport:
      return DsqlErrorKind::transport;
    case Kind::Tls:
      return DsqlErrorKind::tls;
    case Kind::Authentication:
      return DsqlErrorKind::authentication;
    case Kind::Conflict:
      return DsqlErrorKind::conflict;
    case Kind::UnknownOutcome:
      return DsqlErrorKind::unknown_outcome;
    case Kind::Limit:
      return DsqlErrorKind::limit;
    case Kind::Database:
      // 25P02 is PostgreSQL's code for a statement refused because its transaction had already
      // failed. It gets its own kind, since the session needs a rollback before it can go on.
      return (db_ && db_->code == "25P02") ? DsqlErrorKind::failed_transaction : DsqlErrorKind::database;
    case Kind::CopyFromStdinBlocked:
      return DsqlErrorKind::copy_from_stdin_blocked;
    case Kind::Cancelled:
      return DsqlErrorKind::cancelled;
    case Kind::SessionClosed:
      return DsqlErrorKind::session_closed;
    // These kinds have no counterpart in the protocol and are reported as internal. Listing them
    // instead of using a default lets a compiler warn when a new kind is left out.
    case Kind::Config:
    case Kind::Aws:
    case Kind::Internal:
      break;
  }
  return DsqlErrorKind::internal;
}

AwsFailureKind DsqlError::aws_failure_kind() const noexcept {
  switch (kind_) {
    case Kind::Config:
      return AwsFailureKind::config;
    case Kind::Credentials:
      return AwsFailureKind::credentials;
    case Kind::Aws:
      return aws_ ? aws_->failure_kind : AwsFailureKind::unknown;
    case Kind::Transport:
      return AwsFailureKind::dispatch;
    case Kind::Tls:
      return AwsFailureKind::tls;
    case Kind::UnknownOutcome:
      // The kind alone is too coarse here: a server failure, a cancel and a lost connection each
      // map to a different AWS kind.
      switch (outcome_reason()) {
        case OutcomeReason::ServerUnavailable:
          return AwsFailureKind::service;
        case OutcomeReason::Cancelled:
          return AwsFailureKind::cancelled;
        case OutcomeReason::ConnectionLost:
          return AwsFailureKind::dispatch;
      }
      // Reached only if the stored number matches none of the three reasons.
      return AwsFailureKind::service;
    case Kind::Authentication:
    case Kind::Conflict:
    case Kind::Limit:
    case Kind::Database:
      return AwsFailureKind::service;
    case Kind::CopyFromStdinBlocked:
    case Kind::SessionClosed:
      return AwsFailureKind::skipped;
    case Kind::Cancelled:
      return AwsFailureKind::cancelled;
    case Kind::Internal:
      return AwsFailureKind::response;
  }
  return AwsFailureKind::unknown;
}

namespace {

std::optional<std::string> present(std::optional<std::string_view> value) {
  // An empty text counts as absent, so no label without a value ends up in a message.
  if (value && !value->empty()) return std::string(*value);
  return std::nullopt;
}

}  // namespace

aws_tracing::AwsError to_aws_error(const DsqlError& error, std::string_view operation,
                                   std::optional<std::string_view> profile, std::optional<std::string_view> region,
                                   std::optional<std::string_view> resource) {
  using Kind = DsqlError::Kind;
  // An error that already holds an AWS record keeps its message, code and retry flag. Only an
  // unset profile, region or resource is filled from the arguments, and `operation` is not used on
  // this path.
  if (error.kind() == Kind::Aws && error.aws_error()) {
    aws_tracing::AwsError copy = *error.aws_error();
    if (!copy.profile) copy.profile = present(profile);
    if (!copy.region) copy.region = present(region);
    if (!copy.resource) copy.resource = present(resource);
    return copy;
  }

  std::string detail;
  std::optional<std::string> code;
  const DbError* record = error.db_error();
  switch (error.kind()) {
    case Kind::Authentication:
    case Kind::Conflict:
    case Kind::Limit:
    case Kind::Database:
      if (record) {
        detail = fmt::format("{}: {}", record->code, record->message);
        // Besides being reported, a set code marks that `detail` was built from the record, which
        // the check after the switch relies on.
        code = record->code;
      }
      break;
    case Kind::UnknownOutcome:
      if (record) {
        // Gives, for a record with code XX000, the fixed sentence followed by "XX000" and the
        // server's message, each separated by a colon.
        detail = fmt::format("{}: {}: {}", kUnknownOutcomeText, record->code, record->message);
        code = record->code;
      }
      break;
    default:
      break;
  }
  // No code means no record was used, so the error's own text serves as the detail.
  if (!code) detail = error.display();

  auto profile_text = present(profile);
  // The profile given by the caller wins; the one stored by with_profile only fills the gap.
  if (!profile_text && error.profile()) profile_text = error.profile();
  const auto region_text = present(region);
  const auto resource_text = present(resource);
  std::string items;
  const auto add_item = [&items](std::string_view word, const std::optional<std::string>& value) {
    // Absent values are skipped and the comma is added only between items. With a resource abc and
    // a region us-east-1 but no profile, the suffix becomes " (resource abc, region us-east-1)".
    if (!value) return;
    if (!items.empty()) items += ", ";
    items += fmt::format("{} {}", word, *value);
  };
  add_item("resource", resource_text);
  add_item("profile", profile_text);
  add_item("region", region_text);
  const std::string suffix = items.empty() ? std::string() : fmt::format(" ({})", items);

  const std::string_view service_label = aws_tracing::label(aws_tracing::AwsService::dsql);
  // A cancelled operation is not worded as a failure and its detail is left out of the sentence,
  // though it still goes into the message field.
  std::string user_message = error.kind() == Kind::Cancelled
                                 ? fmt::format("{} {} was cancelled{}.", service_label, operation, suffix)
                                 : fmt::format("{} {} failed{}: {}", service_label, operation, suffix, detail);
  // Credentials a new sign-in brings back: the user is told which profile to
  // sign in and where, not the provider's words (kept in the message).
  std::optional<std::string> signed_out;
  if (error.kind() == Kind::Credentials) {
    aws_tracing::AwsErrorContext context;
    context.service = aws_tracing::AwsService::dsql;
    context.operation = std::string(operation);
    if (profile_text) context.profile = profile_text;
    // May give no text, in which case the usual sentence above stays and guidance can still be
    // added. Unlike signed_out_message, this also runs when no profile is known.
    signed_out = aws_tracing::signed_out_user_message(context, detail);
  }
  // The sign-in text replaces the whole user message, while guidance is only appended to it.
  if (signed_out) {
    user_message = std::move(*signed_out);
  } else if (const auto advice = error.guidance(GuidanceContext{})) {
    // The engine's message is a clause of its own: the guidance starts a new
    // sentence after it.
    const char last = user_message.empty() ? '.' : user_message.back();
    // A detail such as "no route" gets a period before the guidance, while one that already ends
    // its sentence gets only the space.
    if (last != '.' && last != '!' && last != '?') user_message.push_back('.');
    user_message.push_back(' ');
    user_message += *advice;
  }

  aws_tracing::AwsError out;
  // From here on `detail` and `user_message` are moved away, so whatever reads them has to stand
  // above.
  out.message = std::move(detail);
  out.user_message = std::move(user_message);
  out.service = aws_tracing::AwsService::dsql;
  out.operation = std::string(operation);
  out.profile = profile_text;
  out.region = region_text;
  out.resource = resource_text;
  out.aws_error_code = std::move(code);
  out.failure_kind = error.aws_failure_kind();
  // Conflicts and the two connection limits are the cases marked as worth repeating. An unknown
  // outcome is not among them, because the write may already have taken effect and a repeat could
  // apply it twice.
  const bool retryable = error.kind() == Kind::Conflict ||
                         (error.kind() == Kind::Limit && (error.limit_kind() == LimitKind::ConnectionRate ||
                                                          error.limit_kind() == LimitKind::ConnectionCount));
  out.retryable = retryable;
  return out;
}

}  // namespace corvabel::dsql
