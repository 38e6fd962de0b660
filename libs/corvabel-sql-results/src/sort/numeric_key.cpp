/*
 * Turns numeric text into a key whose unsigned byte order is the order of the values, with equal
 * values such as "1.5" and "1.50" giving equal keys. The first byte ranks the class: minus
 * infinity, negative, zero, positive, infinity, NaN, then text that is no number. Finite nonzero
 * values add an eight-byte exponent and their significant digits, both inverted for negatives. The
 * digits are never converted to a float, so no precision is lost.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "../text_space.hpp"
#include "corvabel/sql_results/sort/sort.hpp"

namespace corvabel::sql_results::sort {

namespace numeric_key_detail {

bool equals_ascii_lower(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::string not_a_number_key(std::string_view stored) {
  // The highest first byte puts such texts last, ordered among themselves by their untrimmed
  // bytes.
  std::string key(1, '\x07');
  key.append(stored);
  return key;
}

}  // namespace numeric_key_detail

std::string numeric_key(std::string_view text) {
  using namespace numeric_key_detail;
  using text_space::trim_unicode_space;
  const std::string_view t = trim_unicode_space(text);
  for (const auto* nan : {"nan", "+nan", "-nan"}) {
    if (equals_ascii_lower(t, nan)) return std::string(1, '\x06');
  }
  for (const auto* inf : {"inf", "+inf", "infinity", "+infinity"}) {
    if (equals_ascii_lower(t, inf)) return std::string(1, '\x05');
  }
  for (const auto* inf : {"-inf", "-infinity"}) {
    if (equals_ascii_lower(t, inf)) return std::string(1, '\x01');
  }

  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  const std::size_t int_begin = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  const std::string_view int_digits = t.substr(int_begin, i - int_begin);
  std::string_view frac_digits;
  if (i < t.size() && t[i] == '.') {
    const std::size_t frac_begin = ++i;
    while (i < t.size() && is_digit(t[i])) ++i;
    frac_digits = t.substr(frac_begin, i - frac_begin);
  }
  // "5." and ".5" pass, since one side of the point is enough; "." and empty text do not.
  if (int_digits.empty() && frac_digits.empty()) return not_a_number_key(text);
  std::int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) exp_negative = t[i++] == '-';
    if (i == t.size() || !is_digit(t[i])) return not_a_number_key(text);
    // Accumulated negatively so that the most negative exponent still fits.
    std::int64_t acc = 0;
    for (; i < t.size() && is_digit(t[i]); ++i) {
      const int d = t[i] - '0';
      if (__builtin_mul_overflow(acc, 10, &acc) || __builtin_sub_overflow(acc, d, &acc)) {
        return not_a_number_key(text);
      }
    }
    if (exp_negative) {
      exponent = acc;
    } else if (__builtin_mul_overflow(acc, -1, &exponent)) {
      return not_a_number_key(text);
    }
  }
  if (i != t.size()) return not_a_number_key(text);

  // D = integer digits then fraction digits; the value is 0.S × 10^E.
  const auto digit_at = [&](std::size_t k) {
    return k < int_digits.size() ? int_digits[k] : frac_digits[k - int_digits.size()];
  };
  const std::size_t total = int_digits.size() + frac_digits.size();
  std::size_t leading = 0;
  while (leading < total && digit_at(leading) == '0') ++leading;
  std::int64_t e = 0;
  // For "0.0120" the digits are 00120 with two leading zeros, so e = 1 + 0 - 2 = -1 and S is "12":
  // 0.12 × 10^-1.
  if (__builtin_add_overflow(static_cast<std::int64_t>(int_digits.size()), exponent, &e) ||
      __builtin_sub_overflow(e, static_cast<std::int64_t>(leading), &e)) {
    return not_a_number_key(text);
  }
  std::size_t end = total;
  while (end > leading && digit_at(end - 1) == '0') --end;
  // Only zeros were found, so "0", "-0" and "0.00" share one key.
  if (end == leading) return std::string(1, '\x03');

  std::string key;
  key.reserve(10 + (end - leading));
  key.push_back(negative ? '\x02' : '\x04');
  // The bias makes signed exponents order as unsigned bytes: -1 becomes 0x7fff..., 0 becomes
  // 0x8000....
  const std::uint64_t biased = static_cast<std::uint64_t>(e) + (std::uint64_t{1} << 63);
  for (int shift = 56; shift >= 0; shift -= 8) {
    auto byte = static_cast<unsigned char>(biased >> shift);
    if (negative) byte = static_cast<unsigned char>(byte ^ 0xff);
    key.push_back(static_cast<char>(byte));
  }
  for (std::size_t k = leading; k < end; ++k) {
    const char d = digit_at(k);
    // Mirrors the digit, '0' to '9' and '9' to '0', so that a larger magnitude sorts first.
    key.push_back(negative ? static_cast<char>(0x69 - d) : d);
  }
  // Ends the digits above any digit byte: -1.5 holds "84" and -1 holds "8", and without this the
  // shorter -1 would sort before -1.5.
  if (negative) key.push_back('\xff');
  return key;
}

}  // namespace corvabel::sql_results::sort
