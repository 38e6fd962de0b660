/*
 * Turns the body of a server error report into a structured record and wraps that record, or any
 * other failure, in one error type. Error::db hands the body to DbError::parse, which looks up the
 * SQLSTATE in a compile-time sorted index. If the body is malformed, the result is a parse error
 * instead of a database error. Each factory fills a heap-allocated Inner with a kind, up to two
 * numbers, a column name and a cause. The text functions read it back: to_string gives the fixed
 * text for the kind, while cause_message gives the detail underneath.
 */
#include "sqlwire/error.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "sqlstate_table.hpp"
#include "utf8.hpp"

namespace sqlwire::error {
namespace {

using detail::kKnownCodes;

// Positions into kKnownCodes sorted by code text, built at compile time so a
// lookup is a binary search with no allocation.
constexpr auto kSortedIndex = [] {
  // Positions are stored as 16-bit values, so the table may hold at most 65536 codes. Sorting
  // positions rather than the codes leaves kKnownCodes in its own order, which known_ refers to.
  std::array<std::uint16_t, kKnownCodes.size()> index{};
  for (std::size_t i = 0; i < index.size(); ++i) index[i] = static_cast<std::uint16_t>(i);
  std::sort(index.begin(), index.end(),
            [](std::uint16_t a, std::uint16_t b) { return kKnownCodes[a] < kKnownCodes[b]; });
  return index;
}();

// The words accepted in a `V` field. An index here is cast straight to Severity, so both this
// array and kSeverityNames must keep the order of that enum: "WARNING" is at index 3, becomes the
// Severity with value 3 and prints as "Warning".
constexpr std::array<std::string_view, 8> kSeverityWords = {"PANIC",  "FATAL", "ERROR", "WARNING",
                                                            "NOTICE", "DEBUG", "INFO",  "LOG"};
constexpr std::array<std::string_view, 8> kSeverityNames = {"Panic",  "Fatal", "Error", "Warning",
                                                            "Notice", "Debug", "Info",  "Log"};

IoError invalid_input(std::string message) { return IoError{IoError::Kind::InvalidInput, std::move(message), {}}; }

// An unsigned 32-bit decimal with an optional single leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // Only one sign is dropped: "+7" gives 7, a lone "+" is left empty and rejected, and in "++7"
  // the second sign fails the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after every digit keeps value within 32 bits before the next multiplication, so the
    // 64-bit arithmetic cannot wrap however long the text is. "4294967295" passes; "4294967296"
    // reaches 429496729 * 10 + 6 and is rejected.
    if (value > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string debug_opt(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", sqlwire::detail::debug_quote(*v)) : "None";
}

}  // namespace

// Finds the code by binary search over kSortedIndex. A known code is kept as its position in the
// table, an unrecognised one as its own text.
SqlState SqlState::from_code(std::string_view code) {
  const auto* it = std::lower_bound(kSortedIndex.begin(), kSortedIndex.end(), code,
                                    [](std::uint16_t i, std::string_view c) { return kKnownCodes[i] < c; });
  SqlState state;
  // lower_bound gives the first code not less than the one sought, which may be a different code
  // or the end, so equality still has to be checked.
  if (it != kSortedIndex.end() && kKnownCodes[*it] == code) {
    state.known_ = *it;
  } else {
    state.other_ = std::string(code);
    // An empty unrecognised code must still differ from every known one.
    if (state.other_.empty()) state.known_ = kOther - 1;
  }
  return state;
}

std::string_view SqlState::code() const {
  if (known_ < kKnownCodes.size()) return kKnownCodes[known_];
  return other_;
}

bool SqlState::is_known() const { return known_ < kKnownCodes.size(); }

std::string SqlState::debug() const {
  if (known_ < kKnownCodes.size()) return fmt::format("SqlState(E{})", kKnownCodes[known_]);
  return fmt::format("SqlState(Other({}))", sqlwire::detail::debug_quote(other_));
}

std::string_view severity_name(Severity s) { return kSeverityNames[static_cast<std::size_t>(s)]; }

std::string IoError::to_string() const {
  // The system's text is used only when there is no message of its own; with neither, the result
  // is empty.
  if (message.empty() && code) return code.message();
  return message;
}

// Reads a run of fields, each a type byte followed by NUL-terminated text, until a zero type byte.
// For "SERROR\0" the type is at 0, the NUL at 6, the value is "ERROR" and the next field starts at
// 7. A repeated field overwrites the earlier one. `failure` may be null and is written only when
// the parse fails.
std::optional<DbError> DbError::parse(std::string_view body, IoError* failure) {
  auto fail = [&](IoError e) -> std::optional<DbError> {
    if (failure) *failure = std::move(e);
    return std::nullopt;
  };
  DbError r;
  bool have_s = false, have_c = false, have_m = false;
  std::optional<std::uint32_t> normal_position, internal_position;
  std::optional<std::string> internal_query;
  std::size_t i = 0;
  for (;;) {
    // Reaching the end here means the zero terminator never came, so an empty body fails too.
    if (i >= body.size()) return fail({IoError::Kind::UnexpectedEof, "unexpected EOF", {}});
    const char type = body[i++];
    if (type == 0) {
      if (i != body.size()) return fail(invalid_input("invalid message length: error fields is not drained"));
      break;
    }
    const auto nul = body.find('\0', i);
    if (nul == std::string_view::npos) return fail({IoError::Kind::UnexpectedEof, "unexpected EOF", {}});
    std::string value = sqlwire::detail::utf8_lossy(body.substr(i, nul - i));
    // Advances by the raw bytes, not by the length of the converted value, which may differ.
    i = nul + 1;
    switch (type) {
      case 'S':
        r.severity_ = std::move(value);
        have_s = true;
        break;
      case 'C':
        r.code_ = SqlState::from_code(value);
        have_c = true;
        break;
      case 'M':
        r.message_ = std::move(value);
        have_m = true;
        break;
      case 'D':
        r.detail_ = std::move(value);
        break;
      case 'H':
        r.hint_ = std::move(value);
        break;
      case 'W':
        r.where__ = std::move(value);
        break;
      case 's':
        r.schema_ = std::move(value);
        break;
      case 't':
        r.table_ = std::move(value);
        break;
      case 'c':
        r.column_ = std::move(value);
        break;
      case 'd':
        r.datatype_ = std::move(value);
        break;
      case 'n':
        r.constraint_ = std::move(value);
        break;
      case 'F':
        r.file_ = std::move(value);
        break;
      case 'R':
        r.routine_ = std::move(value);
        break;
      case 'q':
        internal_query = std::move(value);
        break;
      case 'V': {
        const auto* it = std::find(kSeverityWords.begin(), kSeverityWords.end(), value);
        if (it == kSeverityWords.end()) return fail(invalid_input("`V` field contained an invalid value"));
        r.parsed_severity_ = static_cast<Severity>(it - kSeverityWords.begin());
        break;
      }
      case 'P':
        normal_position = parse_u32(value);
        if (!normal_position) return fail(invalid_input("`P` field did not contain an integer"));
        break;
      case 'p':
        internal_position = parse_u32(value);
        if (!internal_position) return fail(invalid_input("`p` field did not contain an integer"));
        break;
      case 'L':
        r.line_ = parse_u32(value);
        if (!r.line_) return fail(invalid_input("`L` field did not contain an integer"));
        break;
      // The value has been consumed already, so an unknown field is skipped without upsetting the
      // ones after it.
      default:
        break;
    }
  }
  // These three are required whatever order the fields came in, so they can be checked only after
  // the terminator. An empty value still counts as present.
  if (!have_s) return fail(invalid_input("`S` field missing"));
  if (!have_c) return fail(invalid_input("`C` field missing"));
  if (!have_m) return fail(invalid_input("`M` field missing"));
  // `P` wins when both positions were sent, and then a missing `q` is no error. A `q` without `p`
  // is dropped.
  if (normal_position) {
    r.position_ = ErrorPosition{ErrorPosition::Kind::Original, *normal_position, {}};
  } else if (internal_position) {
    if (!internal_query) return fail(invalid_input("`q` field missing but `p` field present"));
    r.position_ = ErrorPosition{ErrorPosition::Kind::Internal, *internal_position, std::move(*internal_query)};
  }
  return r;
}

std::string DbError::to_string() const {
  // Uses the server's own `S` text, not the severity parsed from `V`, which may be absent.
  std::string out = fmt::format("{}: {}", severity_, message_);
  if (detail_) out += fmt::format("\nDETAIL: {}", *detail_);
  if (hint_) out += fmt::format("\nHINT: {}", *hint_);
  return out;
}

std::string DbError::debug() const {
  std::string position = "None";
  if (position_) {
    position = position_->kind == ErrorPosition::Kind::Original
                   ? fmt::format("Some(Original({}))", position_->position)
                   : fmt::format("Some(Internal {{ position: {}, query: {} }})", position_->position,
                                 sqlwire::detail::debug_quote(position_->query));
  }
  return fmt::format(
      "DbError {{ severity: {}, parsed_severity: {}, code: {}, message: {}, detail: {}, hint: {}, "
      "position: {}, where_: {}, schema: {}, table: {}, column: {}, datatype: {}, constraint: {}, "
      "file: {}, line: {}, routine: {} }}",
      sqlwire::detail::debug_quote(severity_),
      parsed_severity_ ? fmt::format("Some({})", severity_name(*parsed_severity_)) : "None", code_.debug(),
      sqlwire::detail::debug_quote(message_), debug_opt(detail_), debug_opt(hint_), position, debug_opt(where__),
      debug_opt(schema_), debug_opt(table_), debug_opt(column_), debug_opt(datatype_), debug_opt(constraint_),
      debug_opt(file_), line_ ? fmt::format("Some({})", *line_) : "None", debug_opt(routine_));
}

// The factories below fill this by position, so reordering the fields would silently swap the two
// numbers.
struct Error::Inner {
  Kind kind;
  std::size_t first = 0;   // parameter or column index; given count
  std::size_t second = 0;  // expected count
  std::string column;
  Cause cause;
};

Error::Error(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
// Copies are deep, so two errors never share an Inner. The source must still own one: a moved-from
// Error holds null and may only be assigned to or destroyed.
Error::Error(const Error& other) : inner_(std::make_unique<Inner>(*other.inner_)) {}
Error& Error::operator=(const Error& other) {
  if (this != &other) inner_ = std::make_unique<Inner>(*other.inner_);
  return *this;
}
// The moves and the destructor are defaulted here because unique_ptr needs the complete Inner to
// delete it.
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(Error&&) noexcept = default;
Error::~Error() = default;

Error Error::io(IoError cause) { return Error(std::make_unique<Inner>(Inner{Kind::Io, 0, 0, {}, std::move(cause)})); }
Error Error::unexpected_message() {
  return Error(std::make_unique<Inner>(Inner{Kind::UnexpectedMessage, 0, 0, {}, {}}));
}
Error Error::unexpected_message(std::string cause) {
  return Error(std::make_unique<Inner>(Inner{Kind::UnexpectedMessage, 0, 0, {}, std::move(cause)}));
}
Error Error::to_sql(std::size_t index, std::string cause) {
  return Error(std::make_unique<Inner>(Inner{Kind::ToSql, index, 0, {}, std::move(cause)}));
}
Error Error::from_sql(std::size_t index, std::string cause) {
  return Error(std::make_unique<Inner>(Inner{Kind::FromSql, index, 0, {}, std::move(cause)}));
}
Error Error::column(std::string name) {
  return Error(std::make_unique<Inner>(Inner{Kind::Column, 0, 0, std::move(name), {}}));
}
Error Error::parameters(std::size_t given, std::size_t expected) {
  return Error(std::make_unique<Inner>(Inner{Kind::Parameters, given, expected, {}, {}}));
}
Error Error::closed() { return Error(std::make_unique<Inner>(Inner{Kind::Closed, 0, 0, {}, {}})); }
Error Error::db(std::string_view body) {
  IoError failure;
  auto record = DbError::parse(body, &failure);
  // Callers must not assume Kind::Db: a malformed body yields Kind::Parse, with the reason as its
  // cause and no SQLSTATE.
  if (!record) return parse(std::move(failure));
  return Error(std::make_unique<Inner>(Inner{Kind::Db, 0, 0, {}, std::move(*record)}));
}
Error Error::parse(IoError cause) {
  return Error(std::make_unique<Inner>(Inner{Kind::Parse, 0, 0, {}, std::move(cause)}));
}
Error Error::encode(IoError cause) {
  return Error(std::make_unique<Inner>(Inner{Kind::Encode, 0, 0, {}, std::move(cause)}));
}
Error Error::authentication(std::string cause) {
  return Error(std::make_unique<Inner>(Inner{Kind::Authentication, 0, 0, {}, std::move(cause)}));
}
Error Error::config(std::string cause) {
  return Error(std::make_unique<Inner>(Inner{Kind::Config, 0, 0, {}, std::move(cause)}));
}

Kind Error::kind() const { return inner_->kind; }
const Error::Cause& Error::cause() const { return inner_->cause; }

std::optional<std::string> Error::cause_message() const {
  const auto& c = inner_->cause;
  if (const auto* io = std::get_if<IoError>(&c)) return io->to_string();
  if (const auto* db = std::get_if<DbError>(&c)) return db->to_string();
  if (const auto* s = std::get_if<std::string>(&c)) return *s;
  // Kinds built without a cause, such as Closed or Column, end up here.
  return std::nullopt;
}

// Null unless the cause is a server report. The pointer refers into Inner, so it lasts only as
// long as that Inner does.
const DbError* Error::as_db_error() const { return std::get_if<DbError>(&inner_->cause); }

std::optional<SqlState> Error::code() const {
  if (const auto* db = as_db_error()) return db->code();
  return std::nullopt;
}

std::string Error::to_string() const {
  switch (inner_->kind) {
    case Kind::Io:
      return "error communicating with the server";
    case Kind::UnexpectedMessage:
      return "unexpected message from server";
    case Kind::ToSql:
      return fmt::format("error serializing parameter {}", inner_->first);
    case Kind::FromSql:
      return fmt::format("error deserializing column {}", inner_->first);
    case Kind::Column:
      return fmt::format("invalid column `{}`", inner_->column);
    case Kind::Parameters:
      // The expected count is stored second but printed first: parameters(1, 2) reads "expected 2
      // parameters but got 1".
      return fmt::format("expected {} parameters but got {}", inner_->second, inner_->first);
    case Kind::Closed:
      return "connection closed";
    case Kind::Db:
      return "db error";
    case Kind::Parse:
      return "error parsing response from server";
    case Kind::Encode:
      return "error encoding message to server";
    case Kind::Authentication:
      return "authentication error";
    case Kind::Config:
      return "invalid configuration";
  }
  // Reached only by a kind that has no case above.
  return {};
}

}  // namespace sqlwire::error
