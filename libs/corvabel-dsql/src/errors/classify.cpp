/*
 * Sorts a database error record into the kind of DsqlError that the rest of the engine acts on,
 * using its code and the words of its message and detail. classify_db_error is the last step and
 * calls the others in an order that depends on the context: at startup it looks for connection
 * limits and then a login failure, otherwise for a conflict, an unknown outcome, a limit and
 * finally a plain database error. The word tests run on the lower-cased text from searchable_text,
 * so their phrases must be written in lower case. The order of the tests matters throughout,
 * because one text can satisfy several of them.
 */
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

#include "corvabel/dsql/errors.hpp"
#include "engine_text.hpp"

namespace corvabel::dsql {
namespace {

bool classify_is_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char classify_ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (classify_ascii_upper(a[i]) != classify_ascii_upper(b[i])) return false;
  return true;
}

// "54000" matches itself, "08*" matches every code that starts with "08";
// letters compared without case.
bool code_matches(std::string_view code, std::string_view pattern) noexcept {
  if (!pattern.empty() && pattern.back() == '*') {
    const std::string_view prefix = pattern.substr(0, pattern.size() - 1);
    // The size test comes first so that a code shorter than the prefix fails instead of being
    // compared in part.
    return code.size() >= prefix.size() && equals_ignoring_ascii_case(code.substr(0, prefix.size()), prefix);
  }
  return equals_ignoring_ascii_case(code, pattern);
}

bool contains(std::string_view text, std::string_view word) noexcept {
  return text.find(word) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) noexcept {
  for (std::string_view w : words)
    if (contains(text, w)) return true;
  return false;
}

bool any_code(std::string_view code, std::initializer_list<std::string_view> patterns) noexcept {
  for (std::string_view p : patterns)
    if (code_matches(code, p)) return true;
  return false;
}

std::size_t char_count(std::string_view text) noexcept {
  std::size_t count = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so this counts characters and not
  // bytes.
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

// OC000 wins unless OC001 stands earlier in the same text.
std::optional<OccCode> occ_in_text(std::string_view text) {
  const auto oc000 = find_code(text, "OC000");
  const auto oc001 = find_code(text, "OC001");
  if (oc000) return (oc001 && *oc001 < *oc000) ? OccCode::OC001 : OccCode::OC000;
  if (oc001) return OccCode::OC001;
  return std::nullopt;
}

}  // namespace

std::string searchable_text(const DbError& record) {
  std::string text = engine_text::unicode_lower(record.message);
  if (record.detail) {
    // The line break keeps a phrase from matching across the end of the message and the start of
    // the detail.
    text.push_back('\n');
    text += engine_text::unicode_lower(*record.detail);
  }
  return text;
}

std::optional<std::size_t> find_code(std::string_view text, std::string_view code) {
  if (text.empty() || code.empty()) return std::nullopt;
  // Only the text is raised to upper case, so `code` must be passed in upper case. The result is a
  // byte offset that also holds in the original text, because the ASCII change keeps its length.
  std::string upper(text);
  for (char& c : upper) c = classify_ascii_upper(c);
  std::size_t from = 0;
  while (from <= upper.size()) {
    const std::size_t at = upper.find(code, from);
    if (at == std::string::npos) return std::nullopt;
    const bool glued_before = at > 0 && classify_is_alnum(upper[at - 1]);
    const std::size_t after = at + code.size();
    const bool glued_after = after < upper.size() && classify_is_alnum(upper[after]);
    // The code must stand alone: "(OC000)" matches, while "XOC000" and "OC0001" do not. After a
    // glued match the search goes on one byte further, so a later free-standing one is still
    // found.
    if (!glued_before && !glued_after) return at;
    from = at + 1;
  }
  return std::nullopt;
}

std::optional<OccCode> occ_code(const DbError& record) {
  if (char_count(record.code) != 5) return std::nullopt;
  if (equals_ignoring_ascii_case(record.code, "OC000")) return OccCode::OC000;
  if (equals_ignoring_ascii_case(record.code, "OC001")) return OccCode::OC001;
  // 40001 is the general serialization failure, so the text has to tell which of the two codes it
  // is. The message is asked before the detail, and without either code the record is not treated
  // as a conflict.
  if (record.code != "40001") return std::nullopt;
  if (auto in_message = occ_in_text(record.message)) return in_message;
  if (record.detail) return occ_in_text(*record.detail);
  return std::nullopt;
}

AuthFailureKind auth_failure_kind(const DbError& record) {
  const std::string text = searchable_text(record);
  using K = AuthFailureKind;
  if (contains(text, "wrong user to action mapping")) return K::RoleNotMapped;
  if (contains_any(text, {"not permitted to log in", "not permitted to login", "cannot log in", "cannot login"}))
    return K::RoleCannotLogin;
  // Must come before the test for a bare "expired" below. "The security token is expired" means
  // the credentials ran out, while "token has expired" falls through to TokenNotValidNow.
  if (contains(text, "security token") && contains(text, "expired")) return K::CredentialsExpired;
  if (contains(text, "expiredtoken")) return K::CredentialsExpired;
  if (contains_any(text, {"expired", "signature", "clock", "skew", "not yet valid", "not yet current"}))
    return K::TokenNotValidNow;
  // Looked at last, so a refusal that also mentions a signature or an expiry is reported by that
  // more specific cause.
  if (contains_any(text, {"not authorized", "access denied", "accessdenied", "unauthorized", "explicit deny",
                          "permission denied"}))
    return K::AccessDenied;
  return K::Unrecognized;
}

std::optional<LimitKind> limit_for(const DbError& record) {
  const std::string_view code = record.code;
  const std::string text = searchable_text(record);
  using L = LimitKind;
  // These two codes decide by themselves; the tests further down also need words from the text.
  if (code_matches(code, "53400")) return L::ConnectionRate;
  if (code_matches(code, "53300")) return L::ConnectionCount;
  const bool transaction = contains(text, "transaction");
  if (code_matches(code, "54000") && transaction) {
    // Rows are tested before size and time, so a text that names both rows and a size counts as a
    // row limit.
    if (contains(text, "row")) return L::TransactionRows;
    if (contains_any(text, {"size", "mb", "mib", "bytes"})) return L::TransactionSize;
    if (contains_any(text, {"age", "time", "duration", "300s", "5 minutes"})) return L::TransactionTime;
  }
  // Time limits can arrive under several code classes, so the class alone is not enough: the text
  // must speak of a transaction and of a timeout or age.
  if (any_code(code, {"25*", "57*", "08*", "40*"}) && transaction &&
      contains_any(text, {"timeout", "age limit", "time limit", "300s"}))
    return L::TransactionTime;
  if (any_code(code, {"08*", "57*", "53*", "XX*"}) && contains(text, "connection") &&
      contains_any(text, {"duration", "lifetime", "age limit", "60 minutes", "3600"}))
    return L::ConnectionAge;
  // A 54000 that matched none of the transaction limits above ends here, while other codes of
  // class 54 become Other.
  if (code_matches(code, "54000") || code_matches(code, "53200")) return L::QueryMemory;
  if (code_matches(code, "54*")) return L::Other;
  return std::nullopt;
}

DsqlError classify_db_error(DbError record, ErrorContext context) {
  if (context == ErrorContext::Startup) {
    const auto limit = limit_for(record);
    // At startup only these two limits count. Any other result of limit_for is dropped and the
    // record is treated as a login failure, if need be with the kind Unrecognized.
    if (limit == LimitKind::ConnectionRate || limit == LimitKind::ConnectionCount)
      return DsqlError::limit(*limit, std::move(record));
    // Worked out in its own statement because the next one moves the record away.
    const AuthFailureKind kind = auth_failure_kind(record);
    return DsqlError::authentication(kind, std::move(record));
  }
  // Conflicts go first, since limit_for also accepts class 40 codes and could claim a 40001 whose
  // text mentions a transaction timeout.
  if (const auto occ = occ_code(record)) return DsqlError::conflict(*occ == OccCode::OC001, std::move(record));
  // XX000 leaves open whether the work took effect, so it is set apart before the limits are
  // tried. In the context Other it goes on to the tests below.
  if (context != ErrorContext::Other && equals_ignoring_ascii_case(record.code, "XX000"))
    return DsqlError::unknown_outcome(OutcomeReason::ServerUnavailable, std::move(record));
  if (const auto limit = limit_for(record)) return DsqlError::limit(*limit, std::move(record));
  return DsqlError::database(std::move(record));
}

}  // namespace corvabel::dsql
