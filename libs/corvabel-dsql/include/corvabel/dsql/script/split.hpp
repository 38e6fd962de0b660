#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "corvabel/dsql/script/statement.hpp"

namespace corvabel::dsql::script {

// The splitter's running position in a script: statements are made in
// increasing order of start, so each one only counts the characters and line
// feeds since the previous one, keeping splitting linear.
struct ScriptPosition {
  std::size_t byte = 0;
  std::size_t chars = 0;
  std::uint32_t line = 1;
};

// Builds the statement spanning [start, end) of `script`, classifying its
// text and advancing `position` to `end`.
Statement make_statement(std::string_view script, ScriptPosition& position, std::size_t index, std::size_t start,
                         std::size_t end, std::size_t terminator_end);

// The statements of a script, in order, split at top-level semicolons (not
// inside parentheses, nor inside the BEGIN … END body of a routine). Never
// fails; a script with nothing significant yields no statement.
std::vector<Statement> split_script(std::string_view script);

enum class RunTargetKind : std::uint8_t { Selection, AtCursor, Next, Last };

struct RunTarget {
  // In script coordinates.
  std::vector<Statement> statements;
  RunTargetKind kind = RunTargetKind::AtCursor;
};

// What a run covers: the statements of a non-empty selection (byte offsets, in
// either order), else the statement at the cursor, the next one or the last
// one. Nothing when nothing can be run.
std::optional<RunTarget> run_target(std::string_view script, std::size_t cursor,
                                    std::optional<std::pair<std::size_t, std::size_t>> selection);

// The editor counts UTF-16 code units. Number of them before `byte_offset`
// (clamped to the text, and moved back to the start of its character).
std::size_t byte_to_utf16(std::string_view text, std::size_t byte_offset);

// Byte offset of the character holding UTF-16 unit `utf16_offset` (its start
// for an offset inside a surrogate pair); the text's length at or past the end.
std::size_t utf16_to_byte(std::string_view text, std::size_t utf16_offset);

}  // namespace corvabel::dsql::script
