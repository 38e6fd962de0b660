// Random and pathological inputs: the text functions take whatever the editor
// holds, so none of them may crash, loop or step outside the text.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "corvabel/dsql/script/lexer.hpp"
#include "corvabel/dsql/script/params.hpp"
#include "corvabel/dsql/script/split.hpp"

namespace corvabel::dsql::script {
namespace {

// Mostly bytes that mean something to the lexer, so quotes, comments and
// dollar tags open and close often; the rest any byte at all.
std::string random_text(std::mt19937& random) {
  // Bytes are drawn one at a time, so the two multi-byte characters at the end are mostly torn
  // apart and the text is often invalid UTF-8.
  static const std::string meaningful = "'\"$-/*;()\\ \n\rEeUu&xN1.9_aB\xc3\xa9\xf0\x9f\x98\x80";
  std::string text;
  const auto length = random() % 64;
  for (std::size_t i = 0; i < length; ++i) {
    if (random() % 4 == 0) {
      text += static_cast<char>(random() % 256);
    } else {
      text += meaningful[random() % meaningful.size()];
    }
  }
  return text;
}

// The tokens must tile the text: each starts where the one before ended, and the last ends at the
// text's end. A failed ASSERT returns from this helper only, so the calling test goes on.
void check_tiling(std::string_view text) {
  Lexer lexer(text);
  std::size_t covered = 0;
  std::string joined;
  while (const auto token = lexer.next()) {
    ASSERT_EQ(token->start, covered);
    // An empty token would leave the position unchanged, and this loop might not end.
    ASSERT_GT(token->end, token->start);
    ASSERT_LE(token->end, text.size());
    joined += token->text(text);
    covered = token->end;
  }
  ASSERT_EQ(covered, text.size());
  ASSERT_EQ(joined, text);
}

void check_statements(std::string_view text, const std::vector<Statement>& statements) {
  std::size_t previous_end = 0;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const Statement& s = statements[i];
    ASSERT_EQ(s.index, i);
    ASSERT_LE(previous_end, s.start);
    ASSERT_LT(s.start, s.end);
    // The two ends are equal when no semicolon closes the statement.
    ASSERT_LE(s.end, s.terminator_end);
    ASSERT_LE(s.terminator_end, text.size());
    ASSERT_EQ(text.substr(s.start, s.end - s.start), s.text);
    ASSERT_LE(s.start_line, s.end_line);
    previous_end = s.terminator_end;
  }
}

TEST(ScriptFuzz, RandomBytesAreCoveredAndHandledEverywhere) {
  // The fixed seed and plain modulo draws repeat the same texts on each run: the C++ standard
  // fixes this engine's sequence, but not the results of the library's distributions.
  std::mt19937 random(20261217);
  const std::vector<std::optional<std::string>> values = {"it's", std::nullopt, "a\\b"};
  for (int round = 0; round < 20000; ++round) {
    const std::string text = random_text(random);
    SCOPED_TRACE(::testing::PrintToString(text));
    check_tiling(text);
    const auto statements = split_script(text);
    check_statements(text, statements);
    // A copy, because applying the row limit changes the statement.
    for (Statement statement : statements) {
      statement.apply_row_limit(100);
      const auto offset = statement.script_offset_for_position(static_cast<std::uint32_t>(random() % 80));
      if (offset) {
        ASSERT_LE(*offset, statement.end);
      }
    }
    // Reaches one past the end, so 0 or 1 on an empty text; adding 2 also keeps the modulus above
    // zero.
    const std::size_t cursor = random() % (text.size() + 2);
    const std::size_t other = random() % (text.size() + 2);
    if (const auto target = run_target(text, cursor, std::pair{cursor, other})) {
      for (const Statement& s : target->statements) {
        ASSERT_LE(s.end, text.size());
        ASSERT_EQ(text.substr(s.start, s.end - s.start), s.text);
      }
    }
    ASSERT_LE(utf16_to_byte(text, byte_to_utf16(text, cursor)), text.size());
    (void)inline_parameters(text, values);
  }
}

TEST(ScriptFuzz, DeepNestingAndLongChainsStayShallow) {
  const std::string repeated_explain = [] {
    std::string s;
    for (int i = 0; i < 200000; ++i) s += "EXPLAIN ";
    return s + "DELETE FROM t";
  }();
  const StatementClass explain = classify(repeated_explain);
  EXPECT_EQ(explain.kind, StatementKind::Explain);
  // The target is the next word, another EXPLAIN, and not the DELETE at the far end of the chain.
  EXPECT_EQ(explain.explain_target, StatementKind::Explain);

  const std::string parens(200000, '(');
  // The parentheses are not closed, so the semicolon stays nested and does not split.
  EXPECT_EQ(split_script(parens + "SELECT 1; SELECT 2").size(), 1u);
  EXPECT_EQ(classify(parens + "SELECT 1").kind, StatementKind::Query);

  std::string comments;
  for (int i = 0; i < 100000; ++i) comments += "/*";
  check_tiling(comments);
  // Block comments nest and none is closed here, so SELECT 1 is still comment text.
  EXPECT_TRUE(split_script(comments + "SELECT 1").empty());
}

}  // namespace
}  // namespace corvabel::dsql::script
