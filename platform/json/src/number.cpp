/*
 * Checks, converts and prints decimal numbers. to_int64, to_uint64 and to_double first require
 * strict JSON syntax through is_json_number and report why a text is refused, while
 * normalized_decimal and decimal_to_int64 take the looser syntax of decimal_parts and return
 * nullopt instead. The integer conversions test for overflow before they multiply, so the
 * accumulator never wraps. Exponents in normalized_decimal are added as digit strings, with zero
 * held as an empty string, so their length is not bound by an integer type. Printing starts from
 * the shortest digits that read back to the same value.
 */
#include <platform/json/number.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace platform::json {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Integer syntax of a JSON number: "-"? then digits only. Leaves the digits
// in `digits`.
bool integer_syntax(std::string_view text, bool& negative, std::string_view& digits) noexcept {
  negative = !text.empty() && text.front() == '-';
  digits = negative ? text.substr(1) : text;
  // A lone "-" leaves no digits and is refused here, since all_of alone would accept an empty
  // range.
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit);
}

// Magnitude of a digit string, or false when it exceeds `limit`.
bool magnitude(std::string_view digits, std::uint64_t limit, std::uint64_t& out) noexcept {
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + d <= limit without computing it. For limit 9223372036854775807 and value
    // 922337203685477580, a last digit 7 passes but 8 fails, as (limit - 8) / 10 is one less. The
    // limit must be at least 9, or limit - d would wrap.
    if (value > (limit - d) / 10) return false;
    value = value * 10 + d;
  }
  out = value;
  return true;
}

std::string_view strip_leading_zeros(std::string_view digits) noexcept {
  const auto first = digits.find_first_not_of('0');
  // All zeros give an empty view, which the callers treat as the value zero.
  return first == std::string_view::npos ? std::string_view{} : digits.substr(first);
}

// Adds or subtracts decimal magnitudes held as digit strings without leading
// zeros (most significant first).
std::string add_magnitudes(std::string_view a, std::string_view b) {
  std::string out;
  int carry = 0;
  // Works from the last digit; the carry test in the condition adds a leading digit when needed,
  // so "95" + "7" gives "102". Two empty inputs give an empty string.
  for (std::size_t i = 0; i < std::max(a.size(), b.size()) || carry != 0; ++i) {
    int sum = carry;
    if (i < a.size()) sum += a[a.size() - 1 - i] - '0';
    if (i < b.size()) sum += b[b.size() - 1 - i] - '0';
    out.push_back(static_cast<char>('0' + sum % 10));
    carry = sum / 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

int compare_magnitudes(std::string_view a, std::string_view b) noexcept {
  // Without leading zeros the longer string is the larger number, and at equal length text order
  // is numeric order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// a - b where a >= b.
std::string subtract_magnitudes(std::string_view a, std::string_view b) {
  std::string out;
  int borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    int d = (a[a.size() - 1 - i] - '0') - borrow;
    if (i < b.size()) d -= b[b.size() - 1 - i] - '0';
    // A negative digit borrows ten from the next place: "100" - "1" yields 9, 9, 0 from the right,
    // and the leading zero is then dropped to leave "99". Equal inputs keep one "0".
    borrow = d < 0 ? 1 : 0;
    out.push_back(static_cast<char>('0' + d + borrow * 10));
  }
  while (out.size() > 1 && out.back() == '0') out.pop_back();
  std::reverse(out.begin(), out.end());
  return out;
}

// Shortest round-trip digits and decimal exponent of a finite non-zero float
// or double, at its own width:
// value = 0.d1d2d3... x 10^(exponent) is avoided; instead value = d1.d2d3... x 10^exp10.
template <class Float>
void shortest_digits(Float value, std::string& digits, long& exp10) {
  std::array<char, 64> buf{};
  // Scientific form always has an 'e', which the split below relies on: 1500.0 prints as
  // "1.5e+03", giving digits "15" and exp10 3. The sign is dropped, so the caller must write it.
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  std::string_view text(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const auto e = text.find('e');
  const std::string_view mantissa = text.substr(0, e);
  digits.clear();
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  exp10 = std::strtol(std::string(text.substr(e + 1)).c_str(), nullptr, 10);
}

}  // namespace

std::string_view to_string(NumberError error) noexcept {
  switch (error) {
    case NumberError::not_a_number:
      return "not a number";
    case NumberError::not_an_integer:
      return "not an integer";
    case NumberError::out_of_range:
      return "number out of range";
  }
  // Reached only for a value outside the listed enumerators.
  return "not a number";
}

bool is_json_number(std::string_view text) noexcept {
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && text[i] == '-') ++i;
  if (i >= n || !is_digit(text[i])) return false;
  // A leading zero ends the integer part, so in "01" the 1 is left over and the final i == n test
  // refuses it.
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < n && is_digit(text[i])) ++i;
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (i >= n || !is_digit(text[i])) return false;
    while (i < n && is_digit(text[i])) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= n || !is_digit(text[i])) return false;
    while (i < n && is_digit(text[i])) ++i;
  }
  return i == n;
}

std::expected<std::int64_t, NumberError> to_int64(std::string_view json_number) noexcept {
  if (!is_json_number(json_number)) return std::unexpected(NumberError::not_a_number);
  bool negative = false;
  std::string_view digits;
  // Any fraction or exponent is refused here, even when the value is whole, as in "1.0" or "1e3".
  if (!integer_syntax(json_number, negative, digits)) return std::unexpected(NumberError::not_an_integer);
  // The negative range reaches one further than the positive one, so the limit depends on the
  // sign.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t m = 0;
  if (!magnitude(digits, limit, m)) return std::unexpected(NumberError::out_of_range);
  if (!negative) return static_cast<std::int64_t>(m);
  // 2^63 does not fit in int64_t, so negating it after a cast cannot produce the minimum; it is
  // returned directly.
  if (m == (std::uint64_t{1} << 63)) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(m);
}

std::expected<std::uint64_t, NumberError> to_uint64(std::string_view json_number) noexcept {
  if (!is_json_number(json_number)) return std::unexpected(NumberError::not_a_number);
  bool negative = false;
  std::string_view digits;
  if (!integer_syntax(json_number, negative, digits)) return std::unexpected(NumberError::not_an_integer);
  std::uint64_t m = 0;
  if (!magnitude(digits, std::numeric_limits<std::uint64_t>::max(), m)) {
    return std::unexpected(NumberError::out_of_range);
  }
  // "-0" is accepted as 0; any other negative number is out of range.
  if (negative && m != 0) return std::unexpected(NumberError::out_of_range);
  return m;
}

std::expected<double, NumberError> to_double(std::string_view json_number) noexcept {
  if (!is_json_number(json_number)) return std::unexpected(NumberError::not_a_number);
  double value = 0;
  const char* first = json_number.data();
  const char* last = first + json_number.size();
  auto res = std::from_chars(first, last, value);
  if (res.ec == std::errc::result_out_of_range) return std::unexpected(NumberError::out_of_range);
  if (res.ec != std::errc{} || res.ptr != last) return std::unexpected(NumberError::not_a_number);
  if (!std::isfinite(value)) return std::unexpected(NumberError::out_of_range);
  if (value == 0) {
    // A zero result is exact only when every digit of the text is zero.
    const auto e = json_number.find_first_of("eE");
    // The exponent is cut off before looking for nonzero digits, so "0e5" stays a valid zero while
    // a text like "1e-400" can't pass as one.
    const std::string_view mantissa = json_number.substr(0, e);
    if (mantissa.find_first_of("123456789") != std::string_view::npos) {
      return std::unexpected(NumberError::out_of_range);
    }
  }
  return value;
}

void append_double(std::string& out, double value) {
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  const std::string_view text(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  out += text;
  // Keeps whole values recognisable as floating point: 3.0 prints as "3" and becomes "3.0", while
  // a text with an exponent is left alone.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

namespace {

template <class Float>
std::string plain_decimal(Float value) {
  std::string out;
  // signbit rather than value < 0, so that negative zero prints as "-0". Zero must return before
  // shortest_digits, which expects a nonzero value.
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out.push_back('0');
    return out;
  }
  std::string digits;
  long exp10 = 0;
  shortest_digits(value, digits, exp10);
  // value = digits[0].digits[1..] x 10^exp10; the decimal point goes after
  // (exp10 + 1) digits.
  const long point = exp10 + 1;
  const long count = static_cast<long>(digits.size());
  // The three cases by example: 0.00015 has digits "15" and point -3, so three zeros follow "0.";
  // 1500 has point 4 and gets two zeros appended; 12.5 has digits "125" and point 2, so the point
  // falls inside them.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string plain_decimal_text(double value) { return plain_decimal(value); }

// Kept apart from the double version because widening first would change the digits: 0.1f gives
// "0.1" here, but 0.10000000149011612 as a double.
std::string plain_decimal_text_single(float value) { return plain_decimal(value); }

// Splits a text into views of it, so the parts are valid only as long as the text. Looser than
// JSON: a leading '+', leading zeros, "5." and ".5" are all accepted, but at least one digit is
// needed on either side of the point.
std::optional<DecimalParts> decimal_parts(std::string_view text) noexcept {
  DecimalParts parts;
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    parts.negative = text[i] == '-';
    ++i;
  }
  std::size_t start = i;
  while (i < n && is_digit(text[i])) ++i;
  parts.integer_digits = text.substr(start, i - start);
  if (i < n && text[i] == '.') {
    ++i;
    start = i;
    while (i < n && is_digit(text[i])) ++i;
    parts.fraction_digits = text.substr(start, i - start);
  }
  if (parts.integer_digits.empty() && parts.fraction_digits.empty()) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    start = i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t digits_start = i;
    while (i < n && is_digit(text[i])) ++i;
    if (i == digits_start) return std::nullopt;
    // Starts at the sign, so the exponent part keeps its '+' or '-' and callers must strip it. It
    // stays empty only when the text has no exponent, since "1e" was refused above.
    parts.exponent = text.substr(start, i - start);
  }
  if (i != n) return std::nullopt;
  return parts;
}

// Gives equal numbers the same text, an integer without trailing zeros and a power of ten.
// "1200.50" has digits "120050", cut to "12005" with one trailing zero and two fraction digits, so
// the result is "12005e-1".
std::optional<std::string> normalized_decimal(std::string_view text) {
  const auto parts = decimal_parts(text);
  if (!parts) return std::nullopt;
  std::string all;
  all.reserve(parts->integer_digits.size() + parts->fraction_digits.size());
  all += parts->integer_digits;
  all += parts->fraction_digits;
  std::string_view significant = strip_leading_zeros(all);
  // Every spelling of zero becomes "0", with sign and exponent dropped; this also ensures that
  // find_last_not_of below finds a digit.
  if (significant.empty()) return std::string("0");
  const std::size_t last = significant.find_last_not_of('0');
  const std::size_t trailing = significant.size() - 1 - last;
  significant = significant.substr(0, last + 1);

  // X = E + trailing - fraction_count, exact for any length of E.
  bool e_negative = false;
  std::string_view e_digits = parts->exponent;
  if (!e_digits.empty() && (e_digits.front() == '+' || e_digits.front() == '-')) {
    e_negative = e_digits.front() == '-';
    e_digits.remove_prefix(1);
  }
  e_digits = strip_leading_zeros(e_digits);
  const auto shift = static_cast<long long>(trailing) - static_cast<long long>(parts->fraction_digits.size());
  const bool shift_negative = shift < 0;
  const std::string shift_digits = std::to_string(shift_negative ? -shift : shift);
  const std::string_view shift_view = shift == 0 ? std::string_view{} : std::string_view(shift_digits);

  bool x_negative = false;
  std::string x_digits;
  // Equal signs, or a zero on one side, need only an addition; otherwise the smaller magnitude is
  // taken from the larger, whose sign wins. For "1.5e3", E is 3 and the shift -1, giving "15e2".
  if (e_digits.empty() || shift_view.empty() || e_negative == shift_negative) {
    x_negative = e_digits.empty() ? shift_negative : e_negative;
    x_digits = add_magnitudes(e_digits, shift_view);
  } else if (compare_magnitudes(e_digits, shift_view) >= 0) {
    x_negative = e_negative;
    x_digits = subtract_magnitudes(e_digits, shift_view);
  } else {
    x_negative = shift_negative;
    x_digits = subtract_magnitudes(shift_view, e_digits);
  }
  // A cancelled exponent loses its sign, so "10e-1" and "1" both give "1e0".
  if (x_digits.empty() || x_digits == "0") {
    x_digits.assign(1, '0');
    x_negative = false;
  }

  std::string out;
  out.reserve(significant.size() + x_digits.size() + 3);
  if (parts->negative) out.push_back('-');
  out += significant;
  out.push_back('e');
  if (x_negative) out.push_back('-');
  out += x_digits;
  return out;
}

// Accepts any spelling of a whole number in range, such as "1.50e2": digits 15, one trailing zero,
// two fraction digits and E = 2 leave zeros = 2 - 2 + 1 = 1, hence 150. Malformed, fractional and
// out-of-range texts all give nullopt.
std::optional<std::int64_t> decimal_to_int64(std::string_view text) noexcept {
  const auto parts = decimal_parts(text);
  if (!parts) return std::nullopt;
  // Digits of the integer and fraction parts, without leading zeros.
  const std::string_view int_digits = strip_leading_zeros(parts->integer_digits);
  std::string_view frac = parts->fraction_digits;
  // Significant digits S = (int_digits + frac) stripped of leading zeros and
  // trailing zeros. Work on positions to avoid building a string.
  const std::size_t total = int_digits.size() + frac.size();
  auto digit_at = [&](std::size_t i) noexcept {
    return i < int_digits.size() ? int_digits[i] : frac[i - int_digits.size()];
  };
  std::size_t first = 0;
  while (first < total && digit_at(first) == '0') ++first;
  // Zero is settled before the exponent is looked at, so even a huge exponent is accepted with it.
  // Past this point a nonzero digit exists, which stops the backward scan below.
  if (first == total) return 0;
  std::size_t last = total - 1;
  while (digit_at(last) == '0') --last;
  const std::size_t n = last - first + 1;
  const auto trailing = static_cast<long long>(total - 1 - last);

  bool e_negative = false;
  std::string_view e_digits = parts->exponent;
  if (!e_digits.empty() && (e_digits.front() == '+' || e_digits.front() == '-')) {
    e_negative = e_digits.front() == '-';
    e_digits.remove_prefix(1);
  }
  e_digits = strip_leading_zeros(e_digits);
  if (e_digits.size() > 18) return std::nullopt;  // |E| >= 10^18: fractional or far too large
  std::uint64_t e_magnitude = 0;
  // At most 18 digits are left, so the magnitude also fits the signed type used next.
  if (!magnitude(e_digits, std::numeric_limits<std::uint64_t>::max(), e_magnitude)) return std::nullopt;
  const long long e_value = e_negative ? -static_cast<long long>(e_magnitude) : static_cast<long long>(e_magnitude);
  const long long zeros = e_value - static_cast<long long>(frac.size()) + trailing;
  // Negative zeros means a nonzero digit remains after the point. The largest int64_t has 19
  // digits, so longer results are refused early, which also bounds the loop that appends zeros.
  if (zeros < 0 || static_cast<long long>(n) + zeros > 19) return std::nullopt;

  const std::uint64_t limit = parts->negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  for (std::size_t i = first; i <= last; ++i) {
    const auto d = static_cast<std::uint64_t>(digit_at(i) - '0');
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  for (long long z = 0; z < zeros; ++z) {
    // The same overflow test as for a digit, with d = 0.
    if (value > limit / 10) return std::nullopt;
    value *= 10;
  }
  if (!parts->negative) return static_cast<std::int64_t>(value);
  if (value == (std::uint64_t{1} << 63)) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(value);
}

}  // namespace platform::json
