/*
 * Runs the SQL lexer over short texts and compares what it cuts them into with expected tokens.
 * The first test turns a complete pass into one string through lex(), so it pins the kind and the
 * exact extent of each token, whitespace and comments included. The other two work on
 * significant_tokens(), which leaves whitespace and comments out, and check keyword matching and
 * the kinds that remain.
 */
#include "corvabel/dsql/script/lexer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvabel::dsql::script {
namespace {

// Gives the name of the enumerator, which the expected strings below spell out, so renaming a kind
// here means changing the tables too.
std::string kind_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::Whitespace:
      return "Whitespace";
    case TokenKind::LineComment:
      return "LineComment";
    case TokenKind::BlockComment:
      return "BlockComment";
    case TokenKind::Word:
      return "Word";
    case TokenKind::QuotedIdent:
      return "QuotedIdent";
    case TokenKind::String:
      return "String";
    case TokenKind::DollarString:
      return "DollarString";
    case TokenKind::Parameter:
      return "Parameter";
    case TokenKind::Number:
      return "Number";
    case TokenKind::Semicolon:
      return "Semicolon";
    case TokenKind::LeftParen:
      return "LeftParen";
    case TokenKind::RightParen:
      return "RightParen";
    case TokenKind::Other:
      return "Other";
  }
  // Reached only for a value that no case lists. The switch has no default, so a compiler's switch
  // warning can point out a newly added kind.
  return "?";
}

// "Kind[text] Kind[text] …" for every token of one pass.
std::string lex(std::string_view text) {
  std::string out;
  Lexer lexer(text);
  // The loop ends when next() returns no token, so an empty text gives an empty string. A token is
  // turned back into text by handing it the same text the lexer was given.
  while (const auto token = lexer.next()) {
    if (!out.empty()) out += ' ';
    out += kind_name(token->kind) + "[" + std::string(token->text(text)) + "]";
  }
  return out;
}

// The expected side is the full output of lex(), so a boundary that moves by one byte fails the
// case even when the kinds stay the same.
struct LexCase {
  std::string_view text;
  std::string_view tokens;
};

TEST(Lexer, CutsTextIntoTokens) {
  // Unclosed strings, quoted names and block comments run to the end of the text as one token.
  // Dollar tags differ by case, so $FN$ does not close $fn$ and the rest stays inside the string.
  const LexCase cases[] = {
      {"", ""},
      {"   ", "Whitespace[   ]"},
      {"select 'it''s'", "Word[select] Whitespace[ ] String['it''s']"},
      // A backslash is ordinary in a standard string but escapes in an E string.
      {"'a\\' x", "String['a\\'] Whitespace[ ] Word[x]"},
      {"E'a\\' x' y", "String[E'a\\' x'] Whitespace[ ] Word[y]"},
      {"e'\\\\' z", "String[e'\\\\'] Whitespace[ ] Word[z]"},
      {"x'1f' N'abc' U&'abc' U&\"n\"",
       "String[x'1f'] Whitespace[ ] String[N'abc'] Whitespace[ ] String[U&'abc'] "
       "Whitespace[ ] QuotedIdent[U&\"n\"]"},
      {"U&x", "Word[U] Other[&] Word[x]"},
      {"\"a\"\"b\".c", "QuotedIdent[\"a\"\"b\"] Other[.] Word[c]"},
      {"$$a;b$$;", "DollarString[$$a;b$$] Semicolon[;]"},
      {"$fn$ x; $FN$ y", "DollarString[$fn$ x; $FN$ y]"},
      {"$tag_1$ é $tag_1$x", "DollarString[$tag_1$ é $tag_1$] Word[x]"},
      {"$ 1", "Other[$] Whitespace[ ] Number[1]"},
      {"$a b", "Other[$] Word[a] Whitespace[ ] Word[b]"},
      {"$12x a$1", "Parameter[$12] Word[x] Whitespace[ ] Word[a$1]"},
      {"-- c\r\nx", "LineComment[-- c] Whitespace[\r\n] Word[x]"},
      {"/* a /* b */ c */x", "BlockComment[/* a /* b */ c */] Word[x]"},
      {"/* a /* b */", "BlockComment[/* a /* b */]"},
      {"/*/", "BlockComment[/*/]"},
      {"a<>b", "Word[a] Other[<] Other[>] Word[b]"},
      {"a::b||c", "Word[a] Other[:] Other[:] Word[b] Other[|] Other[|] Word[c]"},
      {"1.2.3 12abc 1e-5", "Number[1.2.3] Whitespace[ ] Number[12abc] Whitespace[ ] Number[1e] Other[-] Number[5]"},
      {".5x .5.5", "Number[.5x] Whitespace[ ] Number[.5] Number[.5]"},
      {"(a;)", "LeftParen[(] Word[a] Semicolon[;] RightParen[)]"},
      {"café", "Word[café]"},
      {"a\u00a0b", "Word[a\u00a0b]"},
      {"'open", "String['open]"},
      {"E'\\", "String[E'\\]"},
      {"\"open", "QuotedIdent[\"open]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lex(c.text), c.tokens) << "text: " << c.text;
  }
}

TEST(Lexer, WordMatchesKeywordIgnoringAsciiCaseOnly) {
  // Token 0 is the bare word, 1 the quoted name and 2 the word with an accented letter. Only 0
  // matches, and only against the full keyword, not its prefix.
  const std::string text = "SeLeCt \"select\" sélect";
  const auto tokens = significant_tokens(text);
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_TRUE(tokens[0].is_word(text, "select"));
  EXPECT_FALSE(tokens[0].is_word(text, "selec"));
  EXPECT_FALSE(tokens[1].is_word(text, "select"));
  EXPECT_FALSE(tokens[2].is_word(text, "select"));
}

TEST(Lexer, SignificantTokensSkipWhitespaceAndComments) {
  // The line comment ends at the line feed, so the parenthesis after it still counts as a token.
  const std::string text = " /* c */ a -- d\n ( $1 )";
  std::string kinds;
  for (const Token& token : significant_tokens(text)) kinds += kind_name(token.kind) + " ";
  EXPECT_EQ(kinds, "Word LeftParen Parameter RightParen ");
}

}  // namespace
}  // namespace corvabel::dsql::script
