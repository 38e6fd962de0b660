#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "corvabel/dsql/script/row_limit.hpp"
#include "corvabel/dsql/script/statement_class.hpp"

namespace corvabel::dsql::script {

// One statement of a script. Offsets are into the UTF-8 text that was split
// (or, for a run target, into the whole script); spans are half-open.
struct Statement {
  // From the first byte of its first significant token to the last byte of its
  // last one; comments inside belong to it, the terminating ";" does not.
  std::string text;
  // What to send instead of `text` once a row limit has been applied.
  std::optional<std::string> limited_text;
  // Position among the statements of the text that was split, from 0.
  std::size_t index = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  // The same span in Unicode scalar values from the start of the text.
  std::size_t start_char = 0;
  std::size_t end_char = 0;
  // Just past the ";" that ended the statement; `end` when there was none.
  std::size_t terminator_end = 0;
  // 1-based lines (line feeds only) of the first and last character of `text`.
  std::uint32_t start_line = 1;
  std::uint32_t end_line = 1;
  StatementClass statement_class;

  // The text to send to the server.
  const std::string& sql() const { return limited_text ? *limited_text : text; }

  // Appends "\nLIMIT <limit>" (into `limited_text`) when the statement may be
  // limited; otherwise leaves it as it was and answers why not. The caller
  // bounds the limit.
  std::optional<RowLimitSkip> apply_row_limit(std::uint32_t limit);

  // The script offset of a 1-based character position the server reported for
  // an error in this statement; nothing for position 0, and `end` for a
  // position past the text (which also covers the appended LIMIT).
  std::optional<std::size_t> script_offset_for_position(std::uint32_t position) const;
};

}  // namespace corvabel::dsql::script
