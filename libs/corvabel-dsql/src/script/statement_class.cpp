/*
 * Sorts a SQL statement into a kind by its leading keywords, without parsing it in full, and flags
 * what else it does. classify() cuts the text into tokens, lets classify_tokens() pick the kind,
 * then scans the same tokens for function calls and temporary objects. WITH and EXPLAIN contain
 * another statement, so their helpers call classify_tokens() again on the tail of the list. A
 * parenthesis depth keeps keywords inside subqueries from being taken for the statement's own.
 * Tokens are read against the text they were cut from, so the two are passed together.
 */
#include "corvabel/dsql/script/statement_class.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "corvabel/dsql/script/lexer.hpp"

namespace corvabel::dsql::script {

namespace {

using Tokens = std::span<const Token>;

// An index past the end answers false, so callers can look ahead without checking the length
// first.
bool word_at(std::string_view text, Tokens tokens, std::size_t at, std::string_view keyword) {
  return at < tokens.size() && tokens[at].is_word(text, keyword);
}

bool is_any_word(std::string_view text, const Token& token, std::initializer_list<std::string_view> keywords) {
  return std::ranges::any_of(keywords, [&](std::string_view k) { return token.is_word(text, k); });
}

// A stray closing parenthesis leaves the depth at 0; without that check the unsigned counter would
// wrap and later top-level keywords would go unseen.
void step_depth(const Token& token, std::size_t& depth) {
  if (token.kind == TokenKind::LeftParen) {
    ++depth;
  } else if (token.kind == TokenKind::RightParen && depth > 0) {
    --depth;
  }
}

StatementClass of_kind(StatementKind kind) {
  StatementClass result;
  result.kind = kind;
  return result;
}

// Execute and Other count as writing because their tokens do not tell what the server will run.
bool writing_kind(StatementKind kind) {
  switch (kind) {
    case StatementKind::Insert:
    case StatementKind::Update:
    case StatementKind::Delete:
    case StatementKind::Merge:
    case StatementKind::Ddl:
    case StatementKind::AsyncIndex:
    case StatementKind::CopyFromStdin:
    case StatementKind::CopyFrom:
    case StatementKind::Execute:
    case StatementKind::Other:
      return true;
    default:
      return false;
  }
}

// The words that can start the main statement of a WITH query.
bool is_main_statement_word(std::string_view text, const Token& token) {
  return is_any_word(text, token, {"select", "values", "table", "insert", "update", "delete", "merge"});
}

// Walks over the CTE list to the main statement and classifies from there. The words that can
// start it include neither WITH nor EXPLAIN, so the call to classify_tokens() cannot come back
// here and the recursion stays shallow.
StatementClass classify_with(std::string_view text, Tokens tokens) {
  // A lone WITH has to leave here, since the lines below read tokens[1].
  if (tokens.size() == 1) return of_kind(StatementKind::Query);
  if (is_main_statement_word(text, tokens[1])) return classify_tokens(text, tokens.subspan(1));

  bool writes = false;
  // The loop starts at token 2 so that it can look back one token; a parenthesis at token 1 is
  // therefore counted here.
  std::size_t depth = tokens[1].kind == TokenKind::LeftParen ? 1 : 0;
  for (std::size_t i = 2; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (token.kind == TokenKind::LeftParen) {
      // At depth 0, a parenthesis after AS or MATERIALIZED opens a CTE body, while the one in "a
      // (x) AS" opens a column list.
      if (depth == 0 && (tokens[i - 1].is_word(text, "as") || tokens[i - 1].is_word(text, "materialized")) &&
          i + 1 < tokens.size() && is_any_word(text, tokens[i + 1], {"insert", "update", "delete", "merge"})) {
        writes = true;
      }
      ++depth;
    } else if (token.kind == TokenKind::RightParen) {
      if (depth > 0) --depth;
    } else if (depth == 0 && is_main_statement_word(text, token)) {
      // The main statement sets the kind and a writing CTE adds the flag: WITH a AS (DELETE ...)
      // SELECT ... is a Query with writes set.
      StatementClass main = classify_tokens(text, tokens.subspan(i));
      main.writes = main.writes || writes;
      return main;
    }
  }
  // With no main statement found, the text still counts as a query, and a writing CTE seen on the
  // way is kept.
  StatementClass result = of_kind(StatementKind::Query);
  result.writes = writes;
  return result;
}

// ROLLBACK TO, with or without WORK or TRANSACTION between, goes back to a savepoint and leaves
// the transaction open, so it must not be reported as Rollback. ROLLBACK PREPARED concerns a
// transaction prepared earlier, not the current one.
StatementKind classify_rollback(std::string_view text, Tokens tokens) {
  if (word_at(text, tokens, 1, "prepared")) return StatementKind::Other;
  std::size_t at = 1;
  if (word_at(text, tokens, at, "work") || word_at(text, tokens, at, "transaction")) ++at;
  return word_at(text, tokens, at, "to") ? StatementKind::Savepoint : StatementKind::Rollback;
}

// For CREATE UNIQUE INDEX ASYNC, at moves from 1 to 2, and tokens 2 and 3 are then tested for
// INDEX and ASYNC.
StatementKind classify_create(std::string_view text, Tokens tokens) {
  std::size_t at = 1;
  if (word_at(text, tokens, at, "unique")) ++at;
  return word_at(text, tokens, at, "index") && word_at(text, tokens, at + 1, "async") ? StatementKind::AsyncIndex
                                                                                      : StatementKind::Ddl;
}

// SELECT ... INTO creates a table, hence Ddl. An INTO within parentheses has a depth above 0 and
// does not count.
StatementKind classify_select(std::string_view text, Tokens tokens) {
  std::size_t depth = 0;
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    step_depth(tokens[i], depth);
    if (depth == 0 && tokens[i].is_word(text, "into")) return StatementKind::Ddl;
  }
  return StatementKind::Query;
}

// Splits the tokens after EXPLAIN into its options and the explained
// statement; tells whether the options turn ANALYZE on.
struct ExplainOptions {
  bool analyze = false;
  Tokens rest;
};

ExplainOptions read_explain_options(std::string_view text, Tokens tokens) {
  ExplainOptions result;
  // Parenthesised form: (ANALYZE, FORMAT JSON) SELECT 1 gives the slices ANALYZE and FORMAT JSON;
  // the first turns analyze on, and rest begins at SELECT.
  if (!tokens.empty() && tokens.front().kind == TokenKind::LeftParen) {
    std::size_t depth = 1;
    std::size_t option_start = 1;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      const Token& token = tokens[i];
      // Commas deeper than the option list itself do not separate options.
      if (depth == 1 && token.kind == TokenKind::Other && token.text(text) == ",") {
        result.analyze |= explain_option_enables_analyze(text, tokens.subspan(option_start, i - option_start));
        option_start = i + 1;
      } else if (token.kind == TokenKind::LeftParen) {
        ++depth;
      } else if (token.kind == TokenKind::RightParen) {
        if (--depth == 0) {
          // The last option has no comma behind it, so the closing parenthesis has to end it.
          result.analyze |= explain_option_enables_analyze(text, tokens.subspan(option_start, i - option_start));
          result.rest = tokens.subspan(i + 1);
          return result;
        }
      }
    }
    // The option list never closes: nothing is left to explain.
    result.rest = {};
    return result;
  }
  // Older form without parentheses: the keywords may come in either order, and the first other
  // word starts the explained statement.
  std::size_t at = 0;
  while (at < tokens.size() && is_any_word(text, tokens[at], {"analyze", "analyse", "verbose"})) {
    if (!tokens[at].is_word(text, "verbose")) result.analyze = true;
    ++at;
  }
  result.rest = tokens.subspan(at);
  return result;
}

// Lets ((SELECT 1)) be classified by its SELECT. The matching closing parentheses stay at the end
// of the list, where step_depth() ignores them.
Tokens skip_leading_parens(Tokens tokens) {
  std::size_t at = 0;
  while (at < tokens.size() && tokens[at].kind == TokenKind::LeftParen) ++at;
  return tokens.subspan(at);
}

}  // namespace

StatementErrorContext StatementClass::error_context(bool in_transaction) const {
  // Tested before in_transaction, because a COMMIT normally runs inside a transaction and would
  // otherwise end up as Other.
  if (kind == StatementKind::Commit) return StatementErrorContext::Commit;
  // A write inside a transaction takes effect with its COMMIT, so the statement itself does not
  // get the Write context.
  if (in_transaction) return StatementErrorContext::Other;
  if (kind == StatementKind::Query) return writes ? StatementErrorContext::Write : StatementErrorContext::Other;
  if (kind == StatementKind::Explain) {
    // Plain EXPLAIN plans the statement without running it; with ANALYZE the target does run, so
    // the target's own kind decides below.
    if (!explain_analyze) return StatementErrorContext::Other;
    return writes || writing_kind(explain_target.value_or(StatementKind::Other)) ? StatementErrorContext::Write
                                                                                 : StatementErrorContext::Other;
  }
  return writing_kind(kind) ? StatementErrorContext::Write : StatementErrorContext::Other;
}

// A bare ANALYZE is on, and so is a value outside the list of off words. ANALYZE 'off' loses its
// quotes first and then matches "off", which gives false.
bool explain_option_enables_analyze(std::string_view text, Tokens option) {
  if (option.empty() || !is_any_word(text, option[0], {"analyze", "analyse"})) return false;
  if (option.size() < 2) return true;
  std::string_view value = option[1].text(text);
  while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
  while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
  constexpr std::array<std::string_view, 4> kOff = {"0", "no", "off", "false"};
  return std::ranges::none_of(kOff, [&](std::string_view off) { return equals_ignoring_ascii_case(value, off); });
}

// Expects the tokens after COPY. In COPY (SELECT a FROM t) TO STDOUT the FROM lies at depth 1 and
// is passed over, so the TO decides and the result is CopyToStdout.
StatementKind classify_copy(std::string_view text, Tokens tokens) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    step_depth(tokens[i], depth);
    if (depth != 0) continue;
    if (tokens[i].is_word(text, "from")) {
      return word_at(text, tokens, i + 1, "stdin") ? StatementKind::CopyFromStdin : StatementKind::CopyFrom;
    }
    if (tokens[i].is_word(text, "to")) {
      return word_at(text, tokens, i + 1, "stdout") ? StatementKind::CopyToStdout : StatementKind::CopyTo;
    }
  }
  return StatementKind::Other;
}

StatementClass classify_explain(std::string_view text, Tokens tokens) {
  ExplainOptions options = read_explain_options(text, tokens);
  // EXPLAIN EXPLAIN … is no valid SQL, but it must not cost a stack frame per
  // keyword: peel nested EXPLAINs here instead of recursing through them. Only
  // the innermost statement's `writes` matters, and the target of an outer
  // EXPLAIN is then itself an EXPLAIN.
  bool nested = false;
  for (;;) {
    const Tokens inner = skip_leading_parens(options.rest);
    if (inner.empty() || !inner.front().is_word(text, "explain")) break;
    nested = true;
    // Just the rest is taken over, so explain_analyze keeps reflecting the options of the
    // outermost EXPLAIN.
    options.rest = read_explain_options(text, inner.subspan(1)).rest;
  }
  // With nothing left to explain, classify_tokens() returns Other, and that becomes the target.
  const StatementClass explained = classify_tokens(text, options.rest);
  StatementClass result;
  result.kind = StatementKind::Explain;
  result.explain_analyze = options.analyze;
  result.writes = explained.writes;
  result.explain_target = nested ? StatementKind::Explain : explained.kind;
  return result;
}

// Decides by the first word after any opening parentheses, with a look at what follows where one
// word is not enough. Empty input, or a first token that is no plain word, gives Other.
StatementClass classify_tokens(std::string_view text, Tokens all) {
  const Tokens tokens = skip_leading_parens(all);
  if (tokens.empty() || tokens.front().kind != TokenKind::Word) return of_kind(StatementKind::Other);

  const Token& first = tokens.front();
  auto is = [&](std::string_view keyword) { return first.is_word(text, keyword); };
  auto next_is = [&](std::string_view keyword) { return word_at(text, tokens, 1, keyword); };
  using K = StatementKind;

  // AWS IAM GRANT and AWS IAM REVOKE map IAM identities to database roles, so they are grouped
  // with DDL.
  if (is("aws")) return of_kind(next_is("iam") ? K::Ddl : K::Other);
  // END is a synonym of COMMIT, while COMMIT PREPARED finishes a transaction prepared earlier and
  // not the open one.
  if (is("end") || is("commit")) return of_kind(next_is("prepared") ? K::Other : K::Commit);
  if (is("set")) {
    // These three forms last until the current transaction ends; other SET statements change the
    // session.
    return of_kind(next_is("local") || next_is("transaction") || next_is("constraints") ? K::SetLocal : K::Set);
  }
  if (is("with")) return classify_with(text, tokens);
  if (is("copy")) return of_kind(classify_copy(text, tokens.subspan(1)));
  if (is("show")) return of_kind(K::Show);
  if (is("table") || is("values")) return of_kind(K::Query);
  if (is("merge")) return of_kind(K::Merge);
  if (is("begin")) return of_kind(K::Begin);
  if (is("start")) return of_kind(next_is("transaction") ? K::Begin : K::Other);
  if (is("abort")) return of_kind(K::Rollback);
  if (is("reset")) return of_kind(K::Reset);
  if (is("select")) return of_kind(classify_select(text, tokens));
  if (is("insert")) return of_kind(K::Insert);
  if (is("update")) return of_kind(K::Update);
  if (is("delete")) return of_kind(K::Delete);
  if (is("create")) return of_kind(classify_create(text, tokens));
  if (is("drop") || is("alter") || is("grant") || is("revoke") || is("comment") || is("reindex") || is("refresh") ||
      is("truncate") || is("security")) {
    return of_kind(K::Ddl);
  }
  if (is("release") || is("savepoint")) return of_kind(K::Savepoint);
  if (is("discard")) return of_kind(K::Discard);
  if (is("explain")) return classify_explain(text, tokens.subspan(1));
  // PREPARE TRANSACTION belongs to two-phase commit and does not create a prepared statement.
  if (is("prepare")) return of_kind(next_is("transaction") ? K::Other : K::Prepare);
  if (is("execute")) return of_kind(K::Execute);
  if (is("rollback")) return of_kind(classify_rollback(text, tokens));
  if (is("deallocate")) return of_kind(K::Deallocate);
  // An unknown first word ends up as Other, which writing_kind() treats as a write.
  return of_kind(K::Other);
}

namespace {

// Words that SQL itself follows with a parenthesis (lists, subqueries, type
// modifiers and the function-like forms of the grammar), and words after
// which a name before a parenthesis is a table or an alias, not a call.
bool is_syntax_before_paren(std::string_view text, const Token& token) {
  // A keyword absent from this list looks like a function name to classify(): without "in", WHERE
  // id IN (1) would set calls_function.
  return is_any_word(
      text, token,
      {"all",       "and",        "any",       "array",        "as",      "between",   "bit",      "by",
       "case",      "cast",       "char",      "character",    "check",   "coalesce",  "cube",     "decimal",
       "default",   "distinct",   "else",      "except",       "exists",  "extract",   "filter",   "float",
       "foreign",   "from",       "greatest",  "grouping",     "having",  "ilike",     "in",       "include",
       "index",     "intersect",  "interval",  "into",         "is",      "join",      "key",      "lateral",
       "least",     "like",       "limit",     "materialized", "not",     "nullif",    "numeric",  "offset",
       "on",        "only",       "or",        "over",         "overlay", "partition", "position", "primary",
       "recursive", "references", "returning", "rollup",       "row",     "select",    "set",      "sets",
       "some",      "substring",  "table",     "then",         "time",    "timestamp", "trim",     "union",
       "unique",    "using",      "values",    "varchar",      "varying", "when",      "where",    "with",
       "within"});
}

bool names_table_or_alias(std::string_view text, const Token& before) {
  return is_any_word(text, before,
                     {"into", "table", "as", "update", "join", "from", "references", "with", "recursive"});
}

bool is_temporary_word(std::string_view text, const Token& token) {
  return is_any_word(text, token, {"temp", "temporary"});
}

// pg_temp followed by a dot: a name in the session's temporary schema.
bool names_pg_temp(std::string_view text, Tokens tokens) {
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i].is_word(text, "pg_temp") && tokens[i + 1].kind == TokenKind::Other && tokens[i + 1].text(text) == ".")
      return true;
  }
  return false;
}

bool creates_temporary(std::string_view text, Tokens tokens, StatementKind kind) {
  if (word_at(text, tokens, 0, "create")) {
    std::size_t at = 1;
    // Optional words are stepped over one group at a time: in CREATE OR REPLACE TEMP VIEW, at goes
    // from 1 to 3 and lands on TEMP.
    if (word_at(text, tokens, at, "or") && word_at(text, tokens, at + 1, "replace")) at += 2;
    if (word_at(text, tokens, at, "global") || word_at(text, tokens, at, "local")) ++at;
    return (at < tokens.size() && is_temporary_word(text, tokens[at])) || names_pg_temp(text, tokens);
  }
  // SELECT ... INTO [TEMP | TEMPORARY] [TABLE] name, classified as DDL.
  if (kind != StatementKind::Ddl || !word_at(text, tokens, 0, "select")) return false;
  std::size_t depth = 0;
  for (std::size_t i = 1; i + 1 < tokens.size(); ++i) {
    step_depth(tokens[i], depth);
    if (depth == 0 && tokens[i].is_word(text, "into"))
      return is_temporary_word(text, tokens[i + 1]) || names_pg_temp(text, tokens.subspan(i + 1));
  }
  return false;
}

}  // namespace

// Takes the kind from classify_tokens() first, then looks at each token that stands directly
// before an opening parenthesis to find calls.
StatementClass classify(std::string_view text) {
  const std::vector<Token> tokens = significant_tokens(text);
  StatementClass result = classify_tokens(text, tokens);
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i + 1].kind != TokenKind::LeftParen) continue;
    const Token& token = tokens[i];
    // A quoted name is compared exactly because SQL keeps the case of quoted identifiers.
    if (token.is_word(text, "set_config") ||
        (token.kind == TokenKind::QuotedIdent && token.text(text) == "\"set_config\"")) {
      result.calls_set_config = true;
    }
    const bool name =
        token.kind == TokenKind::QuotedIdent || (token.kind == TokenKind::Word && !is_syntax_before_paren(text, token));
    // In INSERT INTO t (a) VALUES (now()), t follows INTO and VALUES is syntax, so now is what
    // sets the flag. The i == 0 test comes first because there is no token before the first one.
    if (name && (i == 0 || !names_table_or_alias(text, tokens[i - 1]))) result.calls_function = true;
  }
  // Needs the kind found above, because SELECT ... INTO is recognised by its Ddl kind.
  result.creates_temporary = creates_temporary(text, tokens, result.kind);
  return result;
}

}  // namespace corvabel::dsql::script
