#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "corvabel/dsql/script/token.hpp"

namespace corvabel::dsql::script {

// Why a statement is sent without the run's row limit.
enum class RowLimitSkip : std::uint8_t {
  NotSelect,
  NoFrom,
  SetOperation,
  Offset,
  Into,
  Locking,
  OwnLimit,
  SequenceCall,
};

// The reason's name as the debug log prints it ("NotSelect", …).
std::string_view row_limit_skip_name(RowLimitSkip reason);

// Nothing when a LIMIT clause may be appended to the statement (a plain,
// single SELECT reading from a table); otherwise the reason it may not.
std::optional<RowLimitSkip> row_limit_applies(std::string_view text);

// True when `token` of `text` names a sequence-advancing function (nextval or
// setval, bare in any case or quoted in lower case).
bool is_sequence_function(std::string_view text, const Token& token);

}  // namespace corvabel::dsql::script
