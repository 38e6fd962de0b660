// The wire client's one error type, the server's error and notice record and
// the SQLSTATE code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace sqlwire::error {

// A five-character SQLSTATE: one of the known codes (no allocation) or an
// unrecognised code kept as its own text.
class SqlState {
 public:
  static SqlState from_code(std::string_view code);
  std::string_view code() const;
  bool is_known() const;
  // Diagnostic rendering: SqlState(E40001) or SqlState(Other("OC001")).
  std::string debug() const;
  friend bool operator==(const SqlState& a, const SqlState& b) { return a.known_ == b.known_ && a.other_ == b.other_; }

 private:
  static constexpr std::uint16_t kOther = 0xffff;
  std::uint16_t known_ = kOther;
  std::string other_;
};

enum class Severity { Panic, Fatal, Error, Warning, Notice, Debug, Info, Log };
std::string_view severity_name(Severity s);

struct ErrorPosition {
  enum class Kind { Original, Internal };
  Kind kind = Kind::Original;
  std::uint32_t position = 0;
  std::string query;  // Internal only
  friend bool operator==(const ErrorPosition&, const ErrorPosition&) = default;
};

// An I/O-like failure used as the cause of io, parse and encode errors.
struct IoError {
  enum class Kind { Other, InvalidInput, InvalidData, UnexpectedEof };
  Kind kind = Kind::Other;
  std::string message;
  std::error_code code;  // the system failure, when there is one
  std::string to_string() const;
};

// The server's error or notice record.
class DbError {
 public:
  // Parses the field list of an ErrorResponse or NoticeResponse body.
  static std::optional<DbError> parse(std::string_view body, IoError* failure = nullptr);

  const std::string& severity() const { return severity_; }
  const std::optional<Severity>& parsed_severity() const { return parsed_severity_; }
  const SqlState& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::optional<std::string>& detail() const { return detail_; }
  const std::optional<std::string>& hint() const { return hint_; }
  const std::optional<ErrorPosition>& position() const { return position_; }
  const std::optional<std::string>& where_() const { return where__; }
  const std::optional<std::string>& schema() const { return schema_; }
  const std::optional<std::string>& table() const { return table_; }
  const std::optional<std::string>& column() const { return column_; }
  const std::optional<std::string>& datatype() const { return datatype_; }
  const std::optional<std::string>& constraint() const { return constraint_; }
  const std::optional<std::string>& file() const { return file_; }
  const std::optional<std::uint32_t>& line() const { return line_; }
  const std::optional<std::string>& routine() const { return routine_; }

  // "SEVERITY: message" plus "\nDETAIL: ..." and "\nHINT: ..." when present.
  std::string to_string() const;
  // DbError { severity: ..., parsed_severity: ..., ... } with all sixteen fields.
  std::string debug() const;

 private:
  std::string severity_;
  std::optional<Severity> parsed_severity_;
  SqlState code_;
  std::string message_;
  std::optional<std::string> detail_, hint_;
  std::optional<ErrorPosition> position_;
  std::optional<std::string> where__, schema_, table_, column_, datatype_, constraint_, file_;
  std::optional<std::uint32_t> line_;
  std::optional<std::string> routine_;
};

enum class Kind {
  Io,
  UnexpectedMessage,
  ToSql,
  FromSql,
  Column,
  Parameters,
  Closed,
  Db,
  Parse,
  Encode,
  Authentication,
  Config,
};

// Every failure of the client. One pointer wide so that results stay small.
class Error {
 public:
  // What caused the error: nothing, an I/O failure, a server record, or a
  // plain message (conversion, SCRAM and configuration failures).
  using Cause = std::variant<std::monostate, IoError, DbError, std::string>;

  static Error io(IoError cause);
  static Error unexpected_message();
  // An answer the client will not follow, with why (the cause).
  static Error unexpected_message(std::string cause);
  static Error to_sql(std::size_t index, std::string cause);
  static Error from_sql(std::size_t index, std::string cause);
  static Error column(std::string name);
  static Error parameters(std::size_t given, std::size_t expected);
  static Error closed();
  // Parses an ErrorResponse body; a malformed body gives the parse kind.
  static Error db(std::string_view body);
  static Error parse(IoError cause);
  static Error encode(IoError cause);
  static Error authentication(std::string cause);
  static Error config(std::string cause);

  Error(const Error& other);
  Error& operator=(const Error& other);
  Error(Error&&) noexcept;
  Error& operator=(Error&&) noexcept;
  ~Error();

  Kind kind() const;
  const Cause& cause() const;
  // The cause's own text, when there is a cause.
  std::optional<std::string> cause_message() const;
  const DbError* as_db_error() const;
  std::optional<SqlState> code() const;
  bool is_closed() const { return kind() == Kind::Closed; }
  // The kind's fixed text with its payload; the cause is not appended.
  std::string to_string() const;

 private:
  struct Inner;
  explicit Error(std::unique_ptr<Inner> inner);
  std::unique_ptr<Inner> inner_;
};

}  // namespace sqlwire::error

namespace sqlwire {
using error::DbError;
using error::Error;
using error::IoError;
using error::SqlState;
}  // namespace sqlwire
