/*
 * Pins how a script is cut into statements, which of them a run picks, and how offsets convert
 * between bytes, characters, UTF-16 units and server positions. Splitting yields statement records
 * whose spans point into the script. A run target gives back such records for a cursor or a
 * selection, and a single record can then take a row limit or map a server position back to the
 * script. Many inputs hold multi-byte characters, so that a mix-up of bytes and characters changes
 * the result.
 */
#include "corvabel/dsql/script/split.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvabel::dsql::script {
namespace {

// Reads the text as it was split, so a row limit applied to a statement would not show here.
std::vector<std::string> texts(const std::vector<Statement>& statements) {
  std::vector<std::string> out;
  for (const Statement& s : statements) out.push_back(s.text);
  return out;
}

struct SplitCase {
  std::string_view script;
  std::vector<std::string> statements;
};

TEST(SplitScript, SplitsAtTopLevelSemicolons) {
  const std::string routine_body =
      " RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; SELECT CASE WHEN true THEN 1 ELSE 2 END; END";
  // Comments around a statement are left out of its text while those inside stay, and pieces with
  // nothing but blanks and comments vanish.
  const SplitCase cases[] = {
      {"SELECT 1", {"SELECT 1"}},
      {"SELECT 1;\n\nSELECT 2;", {"SELECT 1", "SELECT 2"}},
      {";;", {}},
      {"  -- only a comment\n/* and another */  ", {}},
      {"-- lead\nSELECT /* inner */ 1 -- tail\n; x", {"SELECT /* inner */ 1", "x"}},
      {"SELECT (1;2); SELECT 3", {"SELECT (1;2)", "SELECT 3"}},
      {"SELECT ')'; SELECT \";\"; SELECT $$;$$", {"SELECT ')'", "SELECT \";\"", "SELECT $$;$$"}},
      {"CREATE OR REPLACE PROCEDURE p() LANGUAGE plpgsql AS $b$ BEGIN x; y; END $b$; SELECT 1",
       {"CREATE OR REPLACE PROCEDURE p() LANGUAGE plpgsql AS $b$ BEGIN x; y; END $b$", "SELECT 1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(split_script(c.script)), c.statements) << "script: " << c.script;
  }

  // A routine body written as SQL keeps its semicolons, CASE … END included;
  // the same words after a SELECT are split at each semicolon.
  const std::string function = "CREATE FUNCTION f()" + routine_body;
  EXPECT_EQ(texts(split_script(function + ";\nSELECT 2")), (std::vector<std::string>{function, "SELECT 2"}));
  // The body holds two semicolons, which gives three pieces; the last is the lone END.
  EXPECT_EQ(split_script("SELECT 0" + routine_body).size(), 3u);
}

TEST(SplitScript, StatementsCarrySpansCharactersLinesAndClass) {
  // "é" is two bytes, the emoji four.
  const std::string script = "-- é\nSELECT '😀';\n\nINSERT INTO t\nVALUES (1)";
  const auto statements = split_script(script);
  ASSERT_EQ(statements.size(), 2u);

  const Statement& first = statements[0];
  EXPECT_EQ(first.index, 0u);
  // The comment line takes 3 + 2 + 1 = 6 bytes but 5 characters. The statement is 13 bytes and 10
  // characters long, so it ends at byte 19 and character 15.
  EXPECT_EQ(first.start, 6u);
  EXPECT_EQ(first.end, 19u);
  EXPECT_EQ(first.terminator_end, 20u);
  EXPECT_EQ(first.start_char, 5u);
  EXPECT_EQ(first.end_char, 15u);
  EXPECT_EQ(first.start_line, 2u);
  EXPECT_EQ(first.end_line, 2u);
  EXPECT_EQ(first.statement_class.kind, StatementKind::Query);
  EXPECT_FALSE(first.limited_text);

  const Statement& second = statements[1];
  EXPECT_EQ(second.index, 1u);
  EXPECT_EQ(script.substr(second.start, second.end - second.start), second.text);
  // No semicolon follows, so the terminator adds nothing to the span.
  EXPECT_EQ(second.terminator_end, second.end);
  // The semicolon and two line feeds take characters 15 to 17.
  EXPECT_EQ(second.start_char, 18u);
  EXPECT_EQ(second.start_line, 4u);
  EXPECT_EQ(second.end_line, 5u);
  EXPECT_EQ(second.statement_class.kind, StatementKind::Insert);
}

// The unclosed string runs to the end of the text, line feed included. That line feed belongs to
// the line it ends, so the end line stays 1.
TEST(SplitScript, LastCharacterLineFeedDoesNotCountAsALine) {
  const auto statements = split_script("SELECT 'open\n");
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_EQ(statements[0].start_line, 1u);
  EXPECT_EQ(statements[0].end_line, 1u);
}

// "|" marks the cursor; "[" and "]" the selection (either may be absent).
struct TargetCase {
  std::string_view marked;
  // Empty when there is nothing to run.
  std::optional<RunTargetKind> kind;
  std::vector<std::string> statements;
  // Counted within the selection when there is one: the a = 1 case expects 0 although it lies in
  // the script's second statement.
  std::vector<std::size_t> indexes;
};

// Strips the markers and records where each stood as a byte offset into the remaining script:
// SELE|CT gives cursor 4. The script itself therefore cannot contain these three characters.
std::optional<RunTarget> target_of(std::string_view marked) {
  std::string script;
  std::size_t cursor = 0;
  std::optional<std::size_t> sel_start, sel_end;
  for (const char c : marked) {
    if (c == '|') {
      cursor = script.size();
    } else if (c == '[') {
      sel_start = script.size();
    } else if (c == ']') {
      sel_end = script.size();
    } else {
      script += c;
    }
  }
  std::optional<std::pair<std::size_t, std::size_t>> selection;
  if (sel_start && sel_end) selection = std::pair{*sel_end, *sel_start};  // either order is accepted
  return run_target(script, cursor, selection);
}

TEST(RunTarget, ChoosesStatementsFromCursorAndSelection) {
  using K = RunTargetKind;
  // A cursor touching the end of the semicolon still belongs to that statement. Further on, in a
  // gap, the next statement is taken, or the last one when none follows. In the first Next case
  // the semicolon ends at 9 and the cursor is at 10.
  const TargetCase cases[] = {
      {"SELE|CT 1; SELECT 2", K::AtCursor, {"SELECT 1"}, {0}},
      {"SELECT 1;| SELECT 2", K::AtCursor, {"SELECT 1"}, {0}},
      {"SELECT 1|; SELECT 2", K::AtCursor, {"SELECT 1"}, {0}},
      {"SELECT 1;\n|\nSELECT 2;", K::Next, {"SELECT 2"}, {1}},
      {"SELECT 1;\nSELECT 2;|", K::AtCursor, {"SELECT 2"}, {1}},
      {"SELECT 1;\nSELECT 2;\n|", K::Last, {"SELECT 2"}, {1}},
      {"|", std::nullopt, {}, {}},
      {"-- nothing| here", std::nullopt, {}, {}},
      {"[SELECT 1; SELECT 2]; SELECT 3", K::Selection, {"SELECT 1", "SELECT 2"}, {0, 1}},
      {"SELECT 1; SEL|ECT 2 WHERE [a = 1]", K::Selection, {"a = 1"}, {0}},
      // A selection of only blanks and comments runs nothing, whatever the cursor.
      {"SELECT |1;[ -- c\n ]SELECT 2", std::nullopt, {}, {}},
      // An empty selection falls back to the cursor.
      {"SELECT 1; SELECT |[]2", K::AtCursor, {"SELECT 2"}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marked);
    const auto target = target_of(c.marked);
    ASSERT_EQ(target.has_value(), c.kind.has_value());
    if (!target) continue;
    EXPECT_EQ(target->kind, *c.kind);
    EXPECT_EQ(texts(target->statements), c.statements);
    std::vector<std::size_t> indexes;
    for (const Statement& s : target->statements) indexes.push_back(s.index);
    EXPECT_EQ(indexes, c.indexes);
  }
}

TEST(RunTarget, SelectionStatementsAreInScriptCoordinates) {
  const std::string script = "é;\nSELECT 1;\nSELECT\n  2;";
  const std::size_t from = script.find("SELECT 1");
  // Cursor 0 lies in the first statement, but the selection takes precedence.
  const auto target = run_target(script, 0, std::pair{from, script.size()});
  ASSERT_TRUE(target);
  const auto whole = split_script(script);
  ASSERT_EQ(target->statements.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Statement& got = target->statements[i];
    // The first statement lies before the selection, so the indexes differ by one while offsets
    // and lines must match the full split.
    const Statement& want = whole[i + 1];
    EXPECT_EQ(got.index, i);
    EXPECT_EQ(got.start, want.start);
    EXPECT_EQ(got.end, want.end);
    EXPECT_EQ(got.terminator_end, want.terminator_end);
    EXPECT_EQ(got.start_char, want.start_char);
    EXPECT_EQ(got.end_char, want.end_char);
    EXPECT_EQ(got.start_line, want.start_line);
    EXPECT_EQ(got.end_line, want.end_line);
  }
}

TEST(RunTarget, SelectionInsideACharacterMovesBackToItsStart) {
  // Byte 1 is inside "é": the selection [1, 3) becomes [0, 3).
  const auto target = run_target("é; SELECT 1", 0, std::pair<std::size_t, std::size_t>{3, 1});
  ASSERT_TRUE(target);
  EXPECT_EQ(target->kind, RunTargetKind::Selection);
  ASSERT_EQ(target->statements.size(), 1u);
  // Starting at byte 1 would leave half a character at the front of the text.
  EXPECT_EQ(target->statements[0].text, "é");
  EXPECT_EQ(target->statements[0].start, 0u);
}

TEST(Utf16Offsets, ConvertBetweenBytesAndEditorUnits) {
  // a (1 byte, 1 unit), é (2, 1), 😀 (4, 2), b (1, 1)
  const std::string text = "aé😀b";
  struct Case {
    std::size_t bytes;
    std::size_t units;
  };
  // These are the character boundaries, where both conversions are exact inverses of each other.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{3, 2}, Case{7, 4}, Case{8, 5}}) {
    EXPECT_EQ(byte_to_utf16(text, c.bytes), c.units);
    EXPECT_EQ(utf16_to_byte(text, c.units), c.bytes);
  }
  EXPECT_EQ(byte_to_utf16(text, 2), 1u);   // inside é
  EXPECT_EQ(byte_to_utf16(text, 5), 2u);   // inside 😀
  EXPECT_EQ(byte_to_utf16(text, 99), 5u);  // past the end
  EXPECT_EQ(utf16_to_byte(text, 3), 3u);   // second unit of the surrogate pair
  EXPECT_EQ(utf16_to_byte(text, 99), 8u);

  const auto statements = split_script("😀;SELECT 1");
  ASSERT_EQ(statements.size(), 2u);
  // The emoji is one character but two UTF-16 units, so the same place is 2 in characters and 3 in
  // editor units.
  EXPECT_EQ(statements[1].start_char, 2u);
  EXPECT_EQ(byte_to_utf16("😀;SELECT 1", statements[1].start), 3u);
}

TEST(Statement, RowLimitIsAppendedOnlyWhereItApplies) {
  auto statements = split_script("SELECT * FROM t -- all\n; SELECT 1");
  ASSERT_EQ(statements.size(), 2u);
  // An empty result means the limit was applied; otherwise the result is the reason for leaving it
  // out.
  EXPECT_EQ(statements[0].apply_row_limit(500), std::nullopt);
  // The statement's text stops before the trailing comment, so LIMIT cannot end up inside it.
  EXPECT_EQ(statements[0].limited_text, "SELECT * FROM t\nLIMIT 500");
  EXPECT_EQ(statements[0].sql(), "SELECT * FROM t\nLIMIT 500");
  EXPECT_EQ(statements[1].apply_row_limit(500), RowLimitSkip::NoFrom);
  EXPECT_FALSE(statements[1].limited_text);
  EXPECT_EQ(statements[1].sql(), "SELECT 1");
}

TEST(Statement, ServerPositionsMapBackToScriptOffsets) {
  const std::string script = "SELECT 1;\nSELECT 'é' + x";
  auto statements = split_script(script);
  ASSERT_EQ(statements.size(), 2u);
  Statement& s = statements[1];
  s.apply_row_limit(10);
  // Server positions count from 1, so 0 points nowhere.
  EXPECT_EQ(s.script_offset_for_position(0), std::nullopt);
  EXPECT_EQ(s.script_offset_for_position(1), s.start);
  // The plus sign is the 12th character of the statement. As é takes two bytes, it lies 12 bytes
  // after the start, not 11.
  EXPECT_EQ(s.script_offset_for_position(12), script.find('+'));  // characters, not bytes
  // A position beyond the text is held at the end of the statement.
  EXPECT_EQ(s.script_offset_for_position(999), s.end);
}

}  // namespace
}  // namespace corvabel::dsql::script
