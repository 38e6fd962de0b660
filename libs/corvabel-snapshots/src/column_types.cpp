/*
 * Picks one column type that can hold the values of several given type names, falling back to
 * VARCHAR when no exact common type is found. Names are first normalized and deduplicated, then
 * each is turned into a count of integer digits and a scale, and the result is chosen from the
 * largest of these. The functions share no state, and the order of the checks decides the result.
 */
#include "corvabel/snapshots/column_types.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "corvabel/snapshots/attribute_kinds.hpp"

namespace corvabel::snapshots {

// Named, not anonymous: this file is compiled together with others.
namespace column_types_detail {

// A type that holds numbers exactly: the digits left of the point it allows,
// its scale, and for a signed integer type its width in bytes (0 otherwise).
struct ExactNumber {
  std::uint32_t integer_digits = 0;
  std::uint32_t scale = 0;
  int signed_width = 0;
};

std::string canonical(std::string_view type) {
  std::string out;
  for (const char c : type) {
    if (c == ' ') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

// The whole text must be one number: empty text, trailing characters or a value beyond 32 bits
// give nullopt.
std::optional<std::uint32_t> number_in(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Expects a name already passed through canonical(), since the comparisons are exact.
std::optional<ExactNumber> exact_number(const std::string& type) {
  struct Integer {
    std::string_view name;
    std::uint32_t digits;
    int signed_width;
  };
  static constexpr Integer kIntegers[] = {
      {"TINYINT", 3, 1},  {"SMALLINT", 5, 2},  {"INTEGER", 10, 4},  {"BIGINT", 19, 8},  {"HUGEINT", 39, 16},
      {"UTINYINT", 3, 0}, {"USMALLINT", 5, 0}, {"UINTEGER", 10, 0}, {"UBIGINT", 20, 0}, {"UHUGEINT", 39, 0},
  };
  for (const Integer& integer : kIntegers) {
    if (type == integer.name) return ExactNumber{integer.digits, 0, integer.signed_width};
  }
  if (!type.starts_with("DECIMAL(") || !type.ends_with(")")) return std::nullopt;
  // Drops the 8 characters of the prefix and the closing parenthesis: "DECIMAL(10,2)" has 13, so 4
  // remain, "10,2".
  const std::string_view inside = std::string_view(type).substr(8, type.size() - 9);
  const auto comma = inside.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto width = number_in(inside.substr(0, comma));
  const auto scale = number_in(inside.substr(comma + 1));
  // A scale above the width would wrap the unsigned subtraction below.
  if (!width || !scale || *scale > *width) return std::nullopt;
  return ExactNumber{*width - *scale, *scale, 0};
}

}  // namespace column_types_detail

using namespace column_types_detail;

std::string common_column_type(const std::vector<std::string>& types) {
  std::vector<std::string> distinct;
  for (const auto& type : types) {
    std::string c = canonical(type);
    if (std::ranges::find(distinct, c) == distinct.end()) distinct.push_back(std::move(c));
  }
  if (distinct.empty()) return "VARCHAR";
  // Returns the first spelling as given, not its canonical form.
  if (distinct.size() == 1) return types.front();
  if (std::ranges::all_of(distinct, [](const std::string& t) { return t == "FLOAT" || t == "DOUBLE"; })) {
    return "DOUBLE";
  }
  std::vector<ExactNumber> numbers;
  for (const auto& type : distinct) {
    auto number = exact_number(type);
    // FLOAT or DOUBLE beside an exact type also ends here.
    if (!number) return "VARCHAR";
    numbers.push_back(*number);
  }
  // Must precede the digit rule, which would turn INTEGER with BIGINT (19 digits) into a DECIMAL
  // instead of BIGINT.
  if (std::ranges::all_of(numbers, [](const ExactNumber& n) { return n.signed_width > 0; })) {
    const auto widest = std::ranges::max_element(numbers, {}, &ExactNumber::signed_width);
    return distinct[static_cast<std::size_t>(widest - numbers.begin())];
  }
  std::uint32_t integer_digits = 0;
  std::uint32_t scale = 0;
  // The two maxima are taken separately, as they may come from different types: INTEGER with
  // DECIMAL(10,2) needs 10 + 2 digits and gives DECIMAL(18,2).
  for (const ExactNumber& n : numbers) {
    integer_digits = std::max(integer_digits, n.integer_digits);
    scale = std::max(scale, n.scale);
  }
  // The build's two widths: a DECIMAL held in 64 bits, else the widest.
  constexpr std::uint32_t kNarrowDigits = 18;
  if (integer_digits + scale <= kNarrowDigits) return fmt::format("DECIMAL({},{})", kNarrowDigits, scale);
  if (integer_digits + scale <= kMaxDecimalDigits) return fmt::format("DECIMAL({},{})", kMaxDecimalDigits, scale);
  return "VARCHAR";
}

}  // namespace corvabel::snapshots
