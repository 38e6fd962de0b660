/*
 * Splits a script into statements at its semicolons and picks which of them to run for a cursor or
 * selection. split_script feeds tokens to a SplitState, which knows when a semicolon is inside
 * parentheses or a routine body, and make_statement turns each byte range into text with character
 * and line positions. One ScriptPosition is carried from statement to statement, so the script
 * isn't recounted from the top each time. The last two functions convert offsets between UTF-8
 * bytes and UTF-16 units.
 */
#include "corvabel/dsql/script/split.hpp"

#include <algorithm>
#include <array>

#include "corvabel/dsql/script/lexer.hpp"
#include "utf8_offsets.hpp"

namespace corvabel::dsql::script {

namespace {

// Walks `position` forward to `to`, counting characters and line feeds.
void advance(std::string_view script, ScriptPosition& position, std::size_t to) {
  // `to` must lie within the script and not before position.byte, since the counts only go up.
  for (std::size_t i = position.byte; i < to; ++i) {
    const auto b = static_cast<unsigned char>(script[i]);
    if (!utf8::is_continuation(b)) ++position.chars;
    if (b == '\n') ++position.line;
  }
  position.byte = to;
}

// The splitter's state for the statement being read; reset after each one.
class SplitState {
 public:
  explicit SplitState(std::string_view script) : script_(script) {}

  // Replaces the whole object, so a field added later is reset too, provided it has a default.
  void reset() { *this = SplitState(script_); }

  void remember(const Token& word) {
    // Four words are enough for the longest head tested, CREATE OR REPLACE FUNCTION; later ones
    // are dropped.
    if (word_count_ < words_.size()) words_[word_count_++] = word;
  }

  // CREATE [OR REPLACE] FUNCTION|PROCEDURE: a routine whose body, when written
  // as SQL (BEGIN ATOMIC … END), holds semicolons that do not end it.
  bool in_routine_head() const {
    // The count is checked first because unfilled slots hold default tokens, not words of the
    // script.
    if (word_count_ >= 2 && is(0, "create") && (is(1, "function") || is(1, "procedure"))) return true;
    return word_count_ >= 4 && is(0, "create") && is(1, "or") && is(2, "replace") &&
           (is(3, "function") || is(3, "procedure"));
  }

  void extend(const Token& token) {
    if (!started) started = token.start;
    // Only tokens passed here widen the statement, so comments and space around it stay outside
    // its range.
    last_end = token.end;
  }

  std::optional<std::size_t> started;
  std::size_t last_end = 0;
  std::size_t paren_depth = 0;
  std::size_t block_depth = 0;

 private:
  bool is(std::size_t at, std::string_view keyword) const { return words_[at].is_word(script_, keyword); }

  std::string_view script_;
  std::array<Token, 4> words_{};
  std::size_t word_count_ = 0;
};

}  // namespace

// Leaves `position` at `end`, ready for the next statement. `end` excludes the semicolon and
// `terminator_end` includes it.
Statement make_statement(std::string_view script, ScriptPosition& position, std::size_t index, std::size_t start,
                         std::size_t end, std::size_t terminator_end) {
  // Statements arrive in increasing order; anything else restarts the count.
  if (start < position.byte) position = ScriptPosition{};
  advance(script, position, start);

  Statement statement;
  statement.text = std::string(script.substr(start, end - start));
  statement.index = index;
  statement.start = start;
  statement.end = end;
  statement.terminator_end = terminator_end;
  statement.start_char = position.chars;
  statement.start_line = position.line;

  // The last character's own line feed (possible in an unterminated literal)
  // does not move its line.
  const std::size_t last_char = utf8::floor_boundary(script, end > start ? end - 1 : start);
  // The line is read before the last character is counted, then the walk goes on to `end`.
  // std::max keeps the walk from stepping back behind `start`.
  advance(script, position, std::max(last_char, start));
  statement.end_line = position.line;
  advance(script, position, end);
  statement.end_char = position.chars;

  statement.statement_class = classify(statement.text);
  return statement;
}

std::vector<Statement> split_script(std::string_view script) {
  std::vector<Statement> statements;
  ScriptPosition position;
  SplitState state(script);
  Lexer lexer(script);

  // Needs state.started to be set, and must run before state.reset(), which clears the range it
  // reads.
  auto finish = [&](std::size_t terminator_end) {
    statements.push_back(
        make_statement(script, position, statements.size(), *state.started, state.last_end, terminator_end));
  };

  while (const auto next = lexer.next()) {
    const Token& token = *next;
    switch (token.kind) {
      case TokenKind::Whitespace:
      case TokenKind::LineComment:
      case TokenKind::BlockComment:
        continue;
      case TokenKind::Word:
        state.remember(token);
        // Blocks are tracked only in a routine's head or body, so a plain BEGIN; that opens a
        // transaction still ends at its semicolon.
        if (state.paren_depth == 0 && state.in_routine_head()) {
          if (token.is_word(script, "begin")) {
            ++state.block_depth;
          } else if (token.is_word(script, "case")) {
            // CASE closes with END as well, so it must count: BEGIN 1, CASE 2, END 1, END 0.
            // Otherwise the first END would seem to close the body.
            if (state.block_depth > 0) ++state.block_depth;
          } else if (token.is_word(script, "end")) {
            if (state.block_depth > 0) --state.block_depth;
          }
        }
        break;
      case TokenKind::Semicolon:
        // Here the semicolon is content, so it leaves the switch and is added to the statement
        // like any other token.
        if (state.paren_depth > 0 || state.block_depth > 0) break;
        // A semicolon with nothing before it, as in ";;", makes no statement.
        if (state.started) finish(token.end);
        state.reset();
        continue;
      case TokenKind::LeftParen:
        ++state.paren_depth;
        break;
      case TokenKind::RightParen:
        if (state.paren_depth > 0) --state.paren_depth;
        break;
      default:
        break;
    }
    state.extend(token);
  }
  // A last statement without a semicolon has no terminator, so both its ends are the same.
  if (state.started) finish(state.last_end);
  return statements;
}

// A selection wins unless it is empty once both ends are rounded down to character boundaries;
// then the cursor decides. A selection that holds no statement gives nothing and doesn't fall back
// to the cursor.
std::optional<RunTarget> run_target(std::string_view script, std::size_t cursor,
                                    std::optional<std::pair<std::size_t, std::size_t>> selection) {
  if (selection) {
    std::size_t from = utf8::floor_boundary(script, selection->first);
    std::size_t to = utf8::floor_boundary(script, selection->second);
    if (from > to) std::swap(from, to);
    if (from < to) {
      std::vector<Statement> statements = split_script(script.substr(from, to - from));
      if (statements.empty()) return std::nullopt;
      ScriptPosition before;
      advance(script, before, from);
      for (Statement& statement : statements) {
        statement.start += from;
        statement.end += from;
        statement.terminator_end += from;
        statement.start_char += before.chars;
        statement.end_char += before.chars;
        statement.start_line += before.line - 1;
        statement.end_line += before.line - 1;
      }
      return RunTarget{std::move(statements), RunTargetKind::Selection};
    }
  }

  cursor = utf8::floor_boundary(script, cursor);
  std::vector<Statement> statements = split_script(script);
  if (statements.empty()) return std::nullopt;

  auto single = [&](std::vector<Statement>::iterator it, RunTargetKind kind) {
    RunTarget target{{}, kind};
    target.statements.push_back(std::move(*it));
    return target;
  };
  // Must come before the search for a terminator: in "a;b" offset 2 is both the start of b and the
  // end of a's semicolon, and b should win.
  auto it = std::ranges::find_if(statements, [&](const Statement& s) { return s.start <= cursor && cursor < s.end; });
  if (it != statements.end()) return single(it, RunTargetKind::AtCursor);
  it = std::ranges::find_if(statements,
                            [&](const Statement& s) { return s.end <= cursor && cursor <= s.terminator_end; });
  if (it != statements.end()) return single(it, RunTargetKind::AtCursor);
  // Statements are in text order, so the first match is the nearest one after the cursor.
  it = std::ranges::find_if(statements, [&](const Statement& s) { return s.start >= cursor; });
  if (it != statements.end()) return single(it, RunTargetKind::Next);
  return single(std::prev(statements.end()), RunTargetKind::Last);
}

// An offset inside a character is rounded down to its start. A character beyond U+FFFF takes 4
// bytes but 2 units.
std::size_t byte_to_utf16(std::string_view text, std::size_t byte_offset) {
  const std::size_t to = utf8::floor_boundary(text, byte_offset);
  std::size_t units = 0;
  for (std::size_t i = 0; i < to; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!utf8::is_continuation(b)) units += utf8::utf16_units(b);
  }
  return units;
}

std::size_t utf16_to_byte(std::string_view text, std::size_t utf16_offset) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (utf8::is_continuation(b)) continue;
    units += utf8::utf16_units(b);
    // An offset in the middle of a surrogate pair gives the start of that character: with a 4-byte
    // character after "a", offsets 1 and 2 both return byte 1.
    if (utf16_offset < units) return i;
  }
  return text.size();
}

}  // namespace corvabel::dsql::script
