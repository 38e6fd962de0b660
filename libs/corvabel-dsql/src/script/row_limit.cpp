/*
 * Decides from tokens alone whether a statement is a SELECT plain enough to take a row limit, and
 * gives the reason when it isn't. Nothing is rewritten here.
 */
#include "corvabel/dsql/script/row_limit.hpp"

#include <vector>

#include "corvabel/dsql/script/lexer.hpp"

namespace corvabel::dsql::script {

std::string_view row_limit_skip_name(RowLimitSkip reason) {
  switch (reason) {
    case RowLimitSkip::NotSelect:
      return "NotSelect";
    case RowLimitSkip::NoFrom:
      return "NoFrom";
    case RowLimitSkip::SetOperation:
      return "SetOperation";
    case RowLimitSkip::Offset:
      return "Offset";
    case RowLimitSkip::Into:
      return "Into";
    case RowLimitSkip::Locking:
      return "Locking";
    case RowLimitSkip::OwnLimit:
      return "OwnLimit";
    case RowLimitSkip::SequenceCall:
      return "SequenceCall";
  }
  return "Unknown";
}

bool is_sequence_function(std::string_view text, const Token& token) {
  // An unquoted name matches in any case, a quoted one below only in lower case, since quoting
  // keeps case. A schema prefix doesn't matter, as the name is a token of its own.
  if (token.kind == TokenKind::Word) return token.is_word(text, "nextval") || token.is_word(text, "setval");
  if (token.kind == TokenKind::QuotedIdent) {
    const std::string_view quoted = token.text(text);
    return quoted == "\"nextval\"" || quoted == "\"setval\"";
  }
  return false;
}

// An empty result means the limit applies. Otherwise the first reason met in text order is
// returned; a statement starting with WITH gives NotSelect.
std::optional<RowLimitSkip> row_limit_applies(std::string_view text) {
  const std::vector<Token> tokens = significant_tokens(text);
  if (tokens.empty() || !tokens.front().is_word(text, "select")) return RowLimitSkip::NotSelect;

  auto word_at = [&](std::size_t at, std::string_view keyword) {
    return at < tokens.size() && tokens[at].is_word(text, keyword);
  };

  std::size_t depth = 0;
  bool from_seen = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    // Checked before any test of depth, so a call in a subquery counts too. The parenthesis must
    // follow, so a column named nextval doesn't match.
    if (is_sequence_function(text, token) && i + 1 < tokens.size() && tokens[i + 1].kind == TokenKind::LeftParen) {
      return RowLimitSkip::SequenceCall;
    }
    if (token.kind == TokenKind::LeftParen) {
      ++depth;
      continue;
    }
    if (token.kind == TokenKind::RightParen) {
      if (depth > 0) --depth;
      continue;
    }
    if (token.kind != TokenKind::Word) continue;
    // Counts at any depth: a LIMIT inside a subquery also gives OwnLimit.
    if (token.is_word(text, "limit") || token.is_word(text, "fetch")) return RowLimitSkip::OwnLimit;
    if (token.is_word(text, "for")) {
      const bool locking_clause = word_at(i + 1, "update") || word_at(i + 1, "share") ||
                                  (word_at(i + 1, "no") && word_at(i + 2, "key") && word_at(i + 3, "update")) ||
                                  (word_at(i + 1, "key") && word_at(i + 2, "share"));
      // Inside parentheses FOR can be ordinary syntax, as in substring(x for 3), so there only a
      // real locking clause counts.
      if (locking_clause || depth == 0) return RowLimitSkip::Locking;
      continue;
    }
    // The words below matter only at the top level; the FROM in extract(year from d) must not set
    // from_seen.
    if (depth != 0) continue;
    if (token.is_word(text, "from")) {
      from_seen = true;
    } else if (token.is_word(text, "union") || token.is_word(text, "intersect") || token.is_word(text, "except")) {
      return RowLimitSkip::SetOperation;
    } else if (token.is_word(text, "offset")) {
      return RowLimitSkip::Offset;
    } else if (token.is_word(text, "into")) {
      return RowLimitSkip::Into;
    }
  }
  if (from_seen) return std::nullopt;
  return RowLimitSkip::NoFrom;
}

}  // namespace corvabel::dsql::script
