/*
 * Writes parameter values into SQL text as literals in place of $1, $2 and so on. It works on
 * tokens, so a $1 inside a string, comment or quoted identifier stays as it is.
 */
#include "corvabel/dsql/script/params.hpp"

#include <limits>

#include "corvabel/dsql/script/lexer.hpp"
#include "corvabel/dsql/settings/quote_literal.hpp"

namespace corvabel::dsql::script {

namespace {

// The number after the "$", or nothing when it does not fit a size.
std::optional<std::size_t> parameter_number(std::string_view digits) {
  std::size_t number = 0;
  for (const char digit : digits) {
    const auto value = static_cast<std::size_t>(digit - '0');
    // Tested before multiplying, so the sum can't wrap. With a 64-bit size, 1844674407370955161
    // may still take a 5 but not a 6.
    if (number > (std::numeric_limits<std::size_t>::max() - value) / 10) return std::nullopt;
    number = number * 10 + value;
  }
  return number;
}

}  // namespace

std::string inline_parameters(std::string_view text, std::span<const std::optional<std::string>> values) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  Lexer lexer(text);
  while (const auto token = lexer.next()) {
    if (token->kind != TokenKind::Parameter) continue;
    const auto number = parameter_number(token->text(text).substr(1));
    // $0 or a number beyond the values stays in the text: `copied` isn't moved, so a later append
    // carries it over.
    if (!number || *number == 0 || *number > values.size()) continue;
    out.append(text.substr(copied, token->start - copied));
    const std::optional<std::string>& value = values[*number - 1];
    // A missing value becomes the bare keyword NULL, not a quoted string.
    out.append(value ? settings::quote_literal(*value) : std::string("NULL"));
    copied = token->end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace corvabel::dsql::script
