/*
 * Turns the text form of one result value into a typed cell, chosen by the column's decode type.
 * Integers, floats, booleans and bytea are parsed strictly, with the whole text having to match,
 * and a failure becomes a message that names the type and quotes the text. Types without a case of
 * their own pass through as a view of the input, so such a cell must be used before the row's text
 * goes away. The alternative stored in the cell has to agree with the Arrow type that
 * arrow_type_of gives for the same decode type.
 */
#include "corvabel/dsql/decode/arrow/cell.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "corvabel/dsql/decode/bytea.hpp"

namespace corvabel::dsql::decode::arrow {

namespace {

using V = DsqlType::Variant;

// A decimal integer in [min, max]: one optional sign ("-" only when negative
// values are allowed), then digits only. The first problem met left to right
// is reported, as overflow is detected while accumulating.
std::expected<std::int64_t, std::string_view> parse_integer(std::string_view text, std::int64_t min, std::int64_t max) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    // A minimum of zero marks an unsigned target, for which even "-0" is refused.
    if (negative && min == 0) return std::unexpected("invalid digit found in string");
    i = 1;
    if (text.size() == 1) return std::unexpected("invalid digit found in string");
  }
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const int digit = c - '0';
    if (negative) {
      // Negative numbers are built downwards, because the minimum has no positive counterpart in
      // the same width. The test runs before the multiplication, so value itself cannot overflow.
      // For int2, min / 10 is -3276 and the last digit may be at most 8: "-32768" passes and
      // "-32769" is refused.
      if (value < min / 10 || (value == min / 10 && digit > -(min % 10))) {
        return std::unexpected("number too small to fit in target type");
      }
      value = value * 10 - digit;
    } else {
      // The same test upwards: for int2, once value is 3276, a 7 still fits and an 8 does not.
      if (value > max / 10 || (value == max / 10 && digit > max % 10)) {
        return std::unexpected("number too large to fit in target type");
      }
      value = value * 10 + digit;
    }
  }
  return value;
}

// Only the first argument is lowered, so the second must already be in lower case.
bool equals_ignore_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// Decimal floating point with optional sign and exponent, or inf, infinity
// and nan in any case. Out-of-range magnitudes become infinity or zero.
template <class F>
std::expected<F, std::string_view> parse_float(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse float from empty string");
  std::string_view body = text;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    // The sign is taken off here and multiplied back in at the end, as from_chars does not accept
    // a leading plus.
    body.remove_prefix(1);
  }
  const F sign = negative ? F(-1) : F(1);
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity")) {
    return sign * std::numeric_limits<F>::infinity();
  }
  // A sign before nan is accepted and dropped.
  if (equals_ignore_case(body, "nan")) return std::numeric_limits<F>::quiet_NaN();
  // Check the grammar ourselves: from_chars alone would accept hex-like or
  // partial forms differently. digits [. digits] | . digits, then [e [sign] digits].
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and "e5" do
  // not.
  if (int_digits + frac_digits == 0) return std::unexpected("invalid float literal");
  const std::size_t mantissa_end = i;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::unexpected("invalid float literal");
  }
  if (i != body.size()) return std::unexpected("invalid float literal");
  F value{};
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // from_chars reports overflow and underflow with the same code and leaves value untouched, so
  // the direction has to be worked out from the text.
  if (ec == std::errc::result_out_of_range) {
    // Decide overflow or underflow from the decimal magnitude of the mantissa.
    bool all_zero = true;
    long long magnitude = 0;
    bool seen = false;
    for (std::size_t k = 0, pos = 0; k < mantissa_end; ++k) {
      if (body[k] == '.') continue;
      ++pos;
      if (body[k] != '0' && !seen) {
        seen = true;
        all_zero = false;
        // The power of ten of the first nonzero digit: "123" gives 3 - 1 = 2, and "0.001" gives 1
        // - 4 = -3.
        magnitude = static_cast<long long>(int_digits) - static_cast<long long>(pos);
      }
    }
    long long exponent = 0;
    if (mantissa_end < body.size()) {
      auto exp_text = body.substr(mantissa_end + 1);
      bool exp_negative = !exp_text.empty() && exp_text[0] == '-';
      if (!exp_text.empty() && (exp_text[0] == '+' || exp_text[0] == '-')) exp_text.remove_prefix(1);
      for (char c : exp_text) {
        // The cap keeps a very long exponent from overflowing the accumulator, and still leaves it
        // far outside the range of either float type.
        exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000LL);
      }
      if (exp_negative) exponent = -exponent;
    }
    // "1e400" sums to 400 and becomes infinity; "1e-400" sums to -400 and becomes zero. The sign
    // survives in both cases, so "-1e-400" gives negative zero.
    if (all_zero || magnitude + exponent < 0) return sign * F(0);
    return sign * std::numeric_limits<F>::infinity();
  }
  if (ec != std::errc() || end != body.data() + body.size()) return std::unexpected("invalid float literal");
  return sign * value;
}

std::string failure(DsqlType type, std::string_view text, std::string_view reason) {
  return fmt::format("invalid {} text {}: {}", type.name(), debug_quoted(text), reason);
}

}  // namespace

std::expected<Cell, std::string> parse_cell(DsqlType type, std::optional<std::string_view> text) {
  // A null is answered before the type is looked at, so it is valid for every column.
  if (!text) return Cell{};
  const auto t = *text;
  auto integer = [&](std::int64_t min, std::int64_t max) -> std::expected<std::int64_t, std::string> {
    auto v = parse_integer(t, min, max);
    if (!v) return std::unexpected(failure(type, t, v.error()));
    return *v;
  };
  switch (type.variant()) {
    case V::Int2: {
      auto v = integer(std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max());
      if (!v) return std::unexpected(v.error());
      // The narrowing loses nothing, as the range was checked during parsing; the cast picks the
      // cell's 16-bit alternative.
      return Cell{static_cast<std::int16_t>(*v)};
    }
    case V::Int4: {
      auto v = integer(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
      if (!v) return std::unexpected(v.error());
      return Cell{static_cast<std::int32_t>(*v)};
    }
    case V::Int8: {
      auto v = integer(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
      if (!v) return std::unexpected(v.error());
      return Cell{*v};
    }
    case V::Oid: {
      auto v = integer(0, std::numeric_limits<std::uint32_t>::max());
      if (!v) return std::unexpected(v.error());
      // An oid stays 64 bits wide because values up to 4294967295 do not fit a signed 32-bit
      // integer.
      return Cell{*v};
    }
    case V::Float4: {
      auto v = parse_float<float>(t);
      if (!v) return std::unexpected(failure(type, t, v.error()));
      return Cell{*v};
    }
    case V::Float8: {
      auto v = parse_float<double>(t);
      if (!v) return std::unexpected(failure(type, t, v.error()));
      return Cell{*v};
    }
    case V::Bool:
      if (t == "t") return Cell{true};
      if (t == "f") return Cell{false};
      return std::unexpected(failure(type, t, "expected t or f"));
    case V::Bytea: {
      auto bytes = decode_bytea_hex(t);
      // Passed on without failure(), since the decoder's messages already name bytea.
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      return Cell{std::move(*bytes)};
    }
    default:
      // No copy is made here: the cell points into the caller's text.
      return Cell{t};
  }
}

}  // namespace corvabel::dsql::decode::arrow
