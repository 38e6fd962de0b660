/*
 * Adds a row limit to a statement and turns a character position in it into a byte offset.
 */
#include "corvabel/dsql/script/statement.hpp"

#include <string_view>

#include "utf8_offsets.hpp"

namespace corvabel::dsql::script {

std::optional<RowLimitSkip> Statement::apply_row_limit(std::uint32_t limit) {
  if (const auto skip = row_limit_applies(text)) return skip;
  limited_text = text + "\nLIMIT " + std::to_string(limit);
  return std::nullopt;
}

std::optional<std::size_t> Statement::script_offset_for_position(std::uint32_t position) const {
  // Positions count characters from 1, so 0 means none; in "é=1", position 2 skips the
  // continuation byte and gives start + 2.
  if (position == 0) return std::nullopt;
  const std::string_view body = text;
  std::size_t wanted = position - 1;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (utf8::is_continuation(static_cast<unsigned char>(body[i]))) continue;
    if (wanted == 0) return start + i;
    --wanted;
  }
  return start + body.size();
}

}  // namespace corvabel::dsql::script
