/*
 * Checks how inline_parameters() writes values into SQL text in place of $n, first with fixed
 * statements and then with random values. The second test reads the result back through
 * significant_tokens(), so it judges a literal by the lexer's rules.
 */
#include "corvabel/dsql/script/params.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "corvabel/dsql/script/lexer.hpp"

namespace corvabel::dsql::script {
namespace {

using Values = std::vector<std::optional<std::string>>;

TEST(InlineParameters, ReplacesUsableReferencesWithLiterals) {
  struct Case {
    std::string_view sql;
    Values values;
    std::string_view expected;
  };
  // With two values, $3 has none and stays as written, while a null value becomes NULL. $01 counts
  // as 1 and gives 'x', but $0 stays.
  const Case cases[] = {
      {"select $1, $2, $3, '$1'", {"a'b", std::nullopt}, "select 'a''b', NULL, $3, '$1'"},
      {"select $1", {"C:\\dir"}, "select E'C:\\\\dir'"},
      {"select $0, $01, $2", {"x", "y"}, "select $0, 'x', 'y'"},
      {"select $99999999999999999999999", {"x"}, "select $99999999999999999999999"},
      {"select \"$1\", $$ $1 $$, $t$ $1 $t$ /* $1 */ -- $1",
       {"x"},
       "select \"$1\", $$ $1 $$, $t$ $1 $t$ /* $1 */ -- $1"},
      {"update t set a = $2::int where k = $1", {"k1", "7"}, "update t set a = '7'::int where k = 'k1'"},
      {"", {"x"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inline_parameters(c.sql, c.values), c.expected) << c.sql;
  }
}

// Whatever a value holds, it becomes exactly one string literal: a value can
// never end its literal early and add SQL of its own.
TEST(InlineParameters, ValuesNeverChangeTheStatementShape) {
  // Bytes are drawn singly, so the two bytes of é can also appear apart. The fixed seed repeats
  // the same values on every run.
  const std::string alphabet = "'\\\";$-/*\n E1a\xc3\xa9";
  std::mt19937 random(1234);
  for (int round = 0; round < 2000; ++round) {
    std::string value;
    const auto length = random() % 12;
    for (std::size_t i = 0; i < length; ++i) value += alphabet[random() % alphabet.size()];
    const std::string sql = inline_parameters("SELECT $1 FROM t", Values{value});
    const auto tokens = significant_tokens(sql);
    // The four tokens are SELECT, the literal, FROM and t.
    ASSERT_EQ(tokens.size(), 4u) << sql;
    EXPECT_EQ(tokens[1].kind, TokenKind::String) << sql;
    EXPECT_TRUE(tokens[2].is_word(sql, "from")) << sql;
  }
}

}  // namespace
}  // namespace corvabel::dsql::script
