#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "corvabel/dsql/error_context.hpp"
#include "corvabel/dsql/script/token.hpp"

namespace corvabel::dsql::script {

// What kind of statement a text is, judged from its leading keywords.
enum class StatementKind : std::uint8_t {
  Query,
  Insert,
  Update,
  Delete,
  Merge,
  Ddl,
  AsyncIndex,
  Begin,
  Commit,
  Rollback,
  Savepoint,
  Set,
  SetLocal,
  Reset,
  Discard,
  CopyToStdout,
  CopyFromStdin,
  CopyTo,
  CopyFrom,
  Explain,
  Show,
  Prepare,
  Execute,
  Deallocate,
  Other,
};

// The context in which a failure of a statement is explained to the user.
using StatementErrorContext = ErrorContext;

struct StatementClass {
  // EXPLAIN with ANALYZE on: the explained statement really runs.
  bool explain_analyze = false;
  // A WITH query holds a data-modifying common table expression, or the
  // statement explained by an EXPLAIN has this flag.
  bool writes = false;
  // The statement calls set_config somewhere.
  bool calls_set_config = false;
  // A name is followed by an opening parenthesis where SQL's own syntax does
  // not put one: the statement may call a function (of the user's or the
  // server's; a table's column list may count too).
  bool calls_function = false;
  // CREATE TEMP/TEMPORARY ..., SELECT ... INTO TEMP ..., or an object made
  // in pg_temp: the session holds temporary objects from now on.
  bool creates_temporary = false;
  StatementKind kind = StatementKind::Other;
  // For an EXPLAIN, the kind of the explained statement.
  std::optional<StatementKind> explain_target;

  // How a failure of this statement is to be explained, given whether the
  // session is inside an explicit transaction.
  StatementErrorContext error_context(bool in_transaction) const;

  bool operator==(const StatementClass&) const = default;
};

// The class of one statement's text. Never fails: anything unrecognised,
// including an empty text, is `Other`.
StatementClass classify(std::string_view text);

// The class from the statement's significant tokens, without
// `calls_set_config`, `calls_function` and `creates_temporary` (left false).
StatementClass classify_tokens(std::string_view text, std::span<const Token> tokens);

// The class of an EXPLAIN, from the significant tokens after its keyword.
StatementClass classify_explain(std::string_view text, std::span<const Token> tokens);

// Whether one parenthesised EXPLAIN option (its tokens, without the
// separating commas) turns ANALYZE on.
bool explain_option_enables_analyze(std::string_view text, std::span<const Token> option);

// The kind of a COPY, from the significant tokens after its keyword.
StatementKind classify_copy(std::string_view text, std::span<const Token> tokens);

}  // namespace corvabel::dsql::script
