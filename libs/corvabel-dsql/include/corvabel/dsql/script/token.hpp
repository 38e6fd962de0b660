#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvabel::dsql::script {

// What a token is. The first three kinds are the insignificant ones: every
// structural decision skips them (see significant_tokens), so keep them first.
enum class TokenKind : std::uint8_t {
  Whitespace,
  LineComment,
  BlockComment,
  Word,
  QuotedIdent,
  String,
  DollarString,
  Parameter,
  Number,
  Semicolon,
  LeftParen,
  RightParen,
  Other,
};

// One token of SQL text: a half-open byte span [start, end) of the text it was
// cut from, never empty, always on UTF-8 character boundaries of valid text.
struct Token {
  std::size_t start = 0;
  std::size_t end = 0;
  TokenKind kind = TokenKind::Other;

  // The token's bytes within `source`, the text the token was cut from.
  std::string_view text(std::string_view source) const { return source.substr(start, end - start); }

  // True when this is a `Word` whose bytes equal `keyword` ignoring ASCII case;
  // a quoted identifier never matches a keyword.
  bool is_word(std::string_view source, std::string_view keyword) const;

  // False for whitespace and comments.
  bool is_significant() const { return kind > TokenKind::BlockComment; }

  bool operator==(const Token&) const = default;
};

// ASCII-only case-insensitive equality: SQL keywords are ASCII, and other bytes
// must match exactly so that identifiers in other scripts are never folded.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace corvabel::dsql::script
