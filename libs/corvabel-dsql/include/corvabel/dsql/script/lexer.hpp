#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "corvabel/dsql/script/token.hpp"

namespace corvabel::dsql::script {

// Cuts SQL text of the PostgreSQL dialect into tokens. It never validates and
// never fails: the tokens of one pass tile the text exactly, in order, however
// malformed the text (unterminated quotes and comments run to the end). Works
// byte by byte on the borrowed text and allocates nothing.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The next token, advancing past it; nothing once the whole text is covered.
  std::optional<Token> next();

  // Offset just past the block comment whose "/*" starts at `from`, nesting
  // counted; the text's length when it is not closed.
  static std::size_t block_comment(std::string_view text, std::size_t from);

  // Offset just past the escape string (E'...') whose opening quote is at
  // `from`; the text's length when it is not closed.
  static std::size_t escape_string(std::string_view text, std::size_t from);

  // When a valid opening dollar-quote delimiter ($$ or $tag$) starts at the "$"
  // at `from`, the offset just past its closing "$"; otherwise nothing.
  static std::optional<std::size_t> dollar_delimiter(std::string_view text, std::size_t from);

  // Offset just past the dollar-quoted string whose opening delimiter spans
  // [delimiter_start, delimiter_end): the first byte-exact repeat of the
  // delimiter closes it; the text's length when none follows.
  static std::size_t dollar_string(std::string_view text, std::size_t delimiter_start, std::size_t delimiter_end);

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

// Every token of `text` except whitespace and comments, in order.
std::vector<Token> significant_tokens(std::string_view text);

}  // namespace corvabel::dsql::script
