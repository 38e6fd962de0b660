/*
 * Cuts SQL text into tokens by PostgreSQL's lexical rules, without parsing it. next() picks a kind
 * from up to three bytes, and the helpers find where that token ends. Tokens touch one another and
 * cover the whole text, and position_ is the only state that moves. A token holds offsets rather
 * than text, so its methods need the same text it was read from. A quote or comment that is never
 * closed runs to the end of the text.
 */
#include "corvabel/dsql/script/lexer.hpp"

#include <cstdint>

namespace corvabel::dsql::script {

namespace {

// A byte beyond the text reads as 0, which belongs to no class below, so the
// rules can look ahead without bounds checks of their own.
unsigned char byte_at(std::string_view text, std::size_t at) {
  // The cast keeps bytes of 0x80 and above positive where char is signed; the class tests below
  // compare against 0x80.
  return at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
}

// 0x09 to 0x0D are tab, line feed, vertical tab, form feed and carriage return.
bool is_whitespace(unsigned char b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20; }
bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }
bool is_ascii_letter(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }

// Bytes of 0x80 and above only ever appear inside words, quoted identifiers,
// strings and comments, which keeps every token on a character boundary.
bool is_word_start(unsigned char b) { return is_ascii_letter(b) || b == '_' || b >= 0x80; }
// Digits and "$" may continue a word but not start one, so a$1 is a single word while $1 on its
// own is a parameter.
bool is_word_continuation(unsigned char b) { return is_word_start(b) || is_digit(b) || b == '$'; }

std::size_t skip_while(std::string_view text, std::size_t at, bool (*pred)(unsigned char)) {
  while (at < text.size() && pred(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

// Standard quote rule: a doubled quote is an escaped quote, a single one
// closes; `from` is the opening quote.
std::size_t quoted(std::string_view text, std::size_t from, char quote) {
  std::size_t at = from + 1;
  while (at < text.size()) {
    if (text[at] == quote) {
      // For 'it''s' the pair at offsets 3 and 4 is stepped over and the quote at 6 closes, so the
      // result is 7, one past the closing quote.
      if (at + 1 < text.size() && text[at + 1] == quote) {
        at += 2;
        continue;
      }
      return at + 1;
    }
    ++at;
  }
  return text.size();
}

// Letters and "_" are taken in so that 1e5, 0x1F and 1_000 each stay one token.
bool is_number_body(unsigned char b) { return is_ascii_letter(b) || is_digit(b) || b == '_' || b == '.'; }
// Leaves out the dot because a number that starts with one has already used it: .5.5 reads as two
// numbers.
bool is_fraction_body(unsigned char b) { return is_ascii_letter(b) || is_digit(b) || b == '_'; }

}  // namespace

// Only A to Z are folded; bytes outside ASCII must match exactly, so the result doesn't depend on
// a locale.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

// A quoted identifier never matches, because "select" in double quotes is a name and not a
// keyword.
bool Token::is_word(std::string_view source, std::string_view keyword) const {
  return kind == TokenKind::Word && equals_ignoring_ascii_case(text(source), keyword);
}

std::size_t Lexer::block_comment(std::string_view text, std::size_t from) {
  std::size_t depth = 0;
  std::size_t at = from;
  while (at + 1 < text.size()) {
    if (text[at] == '/' && text[at + 1] == '*') {
      ++depth;
      at += 2;
    } else if (text[at] == '*' && text[at + 1] == '/') {
      at += 2;
      if (depth > 0 && --depth == 0) return at;
    } else {
      ++at;
    }
  }
  return text.size();
}

// `from` is the opening quote, not the E before it. A quote can be escaped by a backslash or by
// doubling.
std::size_t Lexer::escape_string(std::string_view text, std::size_t from) {
  std::size_t at = from + 1;
  while (at < text.size()) {
    const char b = text[at];
    if (b == '\\') {
      // If the backslash is the last byte, this steps past the end; the loop then stops and the
      // text's size is returned, not this offset.
      at += 2;  // the escaped byte is part of the string whatever it is
    } else if (b == '\'') {
      if (at + 1 < text.size() && text[at + 1] == '\'') {
        at += 2;
      } else {
        return at + 1;
      }
    } else {
      ++at;
    }
  }
  return text.size();
}

// Returns the offset just past the opening delimiter, from + 2 for $$ and from + 5 for $tag$, or
// nothing when this "$" opens no dollar quote.
std::optional<std::size_t> Lexer::dollar_delimiter(std::string_view text, std::size_t from) {
  const unsigned char first = byte_at(text, from + 1);
  if (first == '$') return from + 2;
  if (!(is_ascii_letter(first) || first == '_' || first >= 0x80)) return std::nullopt;
  std::size_t at = from + 2;
  while (at < text.size()) {
    const auto b = static_cast<unsigned char>(text[at]);
    // A tag can't contain "$", since that ends the delimiter, so is_word_continuation would not do
    // here.
    if (!(is_ascii_letter(b) || b == '_' || b >= 0x80 || is_digit(b))) break;
    ++at;
  }
  if (byte_at(text, at) != '$') return std::nullopt;
  return at + 1;
}

std::size_t Lexer::dollar_string(std::string_view text, std::size_t delimiter_start, std::size_t delimiter_end) {
  const std::string_view delimiter = text.substr(delimiter_start, delimiter_end - delimiter_start);
  // The search starts after the opening delimiter so that it can't match itself. The closing one
  // must be identical, so $$ inside $a$ … $a$ is content.
  const std::size_t found = text.find(delimiter, delimiter_end);
  return found == std::string_view::npos ? text.size() : found + delimiter.size();
}

// Returns nothing at the end of the text. The branch order matters: the prefixed strings must be
// tried before plain words, or E'…' would split into a word and a string with the wrong escape
// rule.
std::optional<Token> Lexer::next() {
  const std::string_view text = text_;
  const std::size_t start = position_;
  if (start >= text.size()) return std::nullopt;

  const unsigned char b0 = byte_at(text, start);
  const unsigned char b1 = byte_at(text, start + 1);
  const unsigned char b2 = byte_at(text, start + 2);

  TokenKind kind = TokenKind::Other;
  // The default of one byte means each call moves forward, whatever it meets, so a loop over
  // next() ends.
  std::size_t end = start + 1;

  if (is_whitespace(b0)) {
    kind = TokenKind::Whitespace;
    end = skip_while(text, start, is_whitespace);
  } else if (b0 == '-' && b1 == '-') {
    kind = TokenKind::LineComment;
    // The line break is left out of the comment and becomes part of the next whitespace token.
    end = text.find_first_of("\n\r", start + 2);
    if (end == std::string_view::npos) end = text.size();
  } else if (b0 == '/' && b1 == '*') {
    kind = TokenKind::BlockComment;
    end = block_comment(text, start);
  } else if (b0 == '"') {
    kind = TokenKind::QuotedIdent;
    end = quoted(text, start, '"');
  } else if (b0 == '\'') {
    kind = TokenKind::String;
    end = quoted(text, start, '\'');
  } else if ((b0 == 'E' || b0 == 'e') && b1 == '\'') {
    kind = TokenKind::String;
    end = escape_string(text, start + 1);
  } else if ((b0 == 'B' || b0 == 'b' || b0 == 'N' || b0 == 'n' || b0 == 'X' || b0 == 'x') && b1 == '\'') {
    kind = TokenKind::String;
    end = quoted(text, start + 1, '\'');
  } else if ((b0 == 'U' || b0 == 'u') && b1 == '&' && (b2 == '\'' || b2 == '"')) {
    kind = b2 == '\'' ? TokenKind::String : TokenKind::QuotedIdent;
    end = quoted(text, start + 2, static_cast<char>(b2));
  } else if (b0 == '$' && is_digit(b1)) {
    kind = TokenKind::Parameter;
    end = skip_while(text, start + 1, is_digit);
  } else if (b0 == '$') {
    // A "$" that opens no dollar quote stays a one-byte Other token.
    if (const auto delimiter_end = dollar_delimiter(text, start)) {
      kind = TokenKind::DollarString;
      end = dollar_string(text, start, *delimiter_end);
    }
  } else if (is_digit(b0)) {
    kind = TokenKind::Number;
    end = skip_while(text, start + 1, is_number_body);
  } else if (b0 == '.' && is_digit(b1)) {
    kind = TokenKind::Number;
    end = skip_while(text, start + 1, is_fraction_body);
  } else if (b0 == ';') {
    kind = TokenKind::Semicolon;
  } else if (b0 == '(') {
    kind = TokenKind::LeftParen;
  } else if (b0 == ')') {
    kind = TokenKind::RightParen;
  } else if (is_word_start(b0)) {
    kind = TokenKind::Word;
    end = skip_while(text, start + 1, is_word_continuation);
  }

  position_ = end;
  return Token{start, end, kind};
}

// Keeps text order, so callers can look at neighbouring tokens by index.
std::vector<Token> significant_tokens(std::string_view text) {
  std::vector<Token> tokens;
  tokens.reserve(4);
  Lexer lexer(text);
  while (const auto token = lexer.next()) {
    if (token->is_significant()) tokens.push_back(*token);
  }
  return tokens;
}

}  // namespace corvabel::dsql::script
