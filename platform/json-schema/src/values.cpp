/*
 * Turns JSON numbers and whole values into canonical text, so that equality becomes a plain string
 * comparison, and orders numbers without converting them to floating point. Number text is first
 * normalized by the json library. A value walk then embeds that text in a tagged encoding, while
 * the ordering function splits it back into sign, digits and exponent. The integer test and the
 * ordering both expect text that is already canonical. The date-time check stands apart and shares
 * no state with the rest.
 */
#include "values.hpp"

#include <platform/json/number.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

namespace platform::json_schema::detail {

std::string canonical_number(std::string_view json_number) {
  auto n = json::normalized_decimal(json_number);
  // Text that does not normalize is returned as it came, so callers get a string in either case.
  return n ? std::move(*n) : std::string(json_number);
}

namespace values_detail {

struct CanonParts {
  bool negative = false;
  std::string_view digits;  // significant digits, no leading or trailing zeros
  long long exponent = 0;   // value = digits * 10^exponent (saturated)
};

CanonParts split_canonical(std::string_view c) {
  CanonParts p;
  // Zero keeps an empty digit string, which is how compare_canonical_numbers recognizes it. Other
  // input, such as -15e-1, splits into negative, digits 15 and exponent -1.
  if (c == "0") return p;
  if (!c.empty() && c.front() == '-') {
    p.negative = true;
    c.remove_prefix(1);
  }
  const std::size_t e = c.find('e');
  p.digits = c.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view x = c.substr(e + 1);
    const bool neg = !x.empty() && x.front() == '-';
    if (neg) x.remove_prefix(1);
    long long v = 0;
    // Exponents beyond what any digit string can offset saturate.
    constexpr long long cap = std::numeric_limits<long long>::max() / 4;
    // An out-of-range parse leaves v at 0, so the error code has to be tested too. A cap at a
    // quarter of the range leaves room to negate the exponent and to add the digit count without
    // overflow.
    if (std::from_chars(x.data(), x.data() + x.size(), v).ec != std::errc{} || v > cap) v = cap;
    p.exponent = neg ? -v : v;
  }
  return p;
}

// Compares two positive magnitudes.
int compare_magnitude(const CanonParts& a, const CanonParts& b) {
  // The position of the leading digit decides first.
  const long long lead_a = a.exponent + static_cast<long long>(a.digits.size());
  const long long lead_b = b.exponent + static_cast<long long>(b.digits.size());
  // For example, 15e-1 and 2 both lead at position 1, so the digits decide and 15 sorts before 2.
  // 1e2 leads at 3 and 99 at 2, so 1e2 is greater without comparing digits.
  if (lead_a != lead_b) return lead_a < lead_b ? -1 : 1;
  // Same leading position: digit strings compare left-aligned; without
  // trailing zeros a proper prefix is the smaller.
  const int c = a.digits.compare(b.digits);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Each kind has its own tag, and text carries its length, so string content cannot be mistaken for
// structure. The array [1, "a"] becomes [n1:1s1:a].
void append_canonical(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null:
      out += 'z';
      return;
    case json::Kind::boolean:
      out += v.as_bool() ? 't' : 'f';
      return;
    case json::Kind::number: {
      const std::string n = canonical_number(v.number_text());
      out += 'n';
      out += std::to_string(n.size());
      out += ':';
      out += n;
      return;
    }
    case json::Kind::string:
      out += 's';
      out += std::to_string(v.as_string().size());
      out += ':';
      out += v.as_string();
      return;
    case json::Kind::array:
      out += '[';
      for (const auto& item : v.as_array()) append_canonical(out, item);
      out += ']';
      return;
    case json::Kind::object: {
      std::vector<const json::Member*> members;
      members.reserve(v.as_object().size());
      for (const auto& m : v.as_object()) members.push_back(&m);
      // Sorting pointers leaves v untouched and copies no member. Equal keys, if present, keep
      // their document order because the sort is stable.
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      out += '{';
      for (const auto* m : members) {
        // A key needs only its length, since a value always follows it: {"a": 1} gives {1:an1:1}.
        out += std::to_string(m->key.size());
        out += ':';
        out += m->key;
        append_canonical(out, m->value);
      }
      out += '}';
      return;
    }
  }
}

// Reads exactly n ASCII digits at pos. The value is meaningful only when the result is true,
// because a failure may leave it partly built.
bool digits_at(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace values_detail

int compare_canonical_numbers(std::string_view a, std::string_view b) {
  const auto pa = values_detail::split_canonical(a);
  const auto pb = values_detail::split_canonical(b);
  const int sa = pa.digits.empty() ? 0 : pa.negative ? -1 : 1;
  const int sb = pb.digits.empty() ? 0 : pb.negative ? -1 : 1;
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  const int m = values_detail::compare_magnitude(pa, pb);
  // Between negatives the larger magnitude is the smaller number: for -2 and -1 the magnitudes
  // give 1, so the result is -1.
  return sa > 0 ? m : -m;
}

// A negative exponent proves a fraction only because canonical digits have no trailing zeros:
// 15e-1 is not an integer, while 1e2 is.
bool canonical_is_integer(std::string_view canonical) {
  const std::size_t e = canonical.find('e');
  return e == std::string_view::npos || e + 1 >= canonical.size() || canonical[e + 1] != '-';
}

std::string canonical_value(const json::Value& v) {
  std::string out;
  values_detail::append_canonical(out, v);
  return out;
}

bool is_rfc3339_date_time(std::string_view s) {
  using values_detail::digits_at;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test must come before the fixed index reads. Twenty characters is the shortest
  // form, 19 up to the seconds plus a Z.
  if (!digits_at(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits_at(s, 5, 2, month) || s[7] != '-' ||
      !digits_at(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits_at(s, 11, 2, hour) || s[13] != ':' ||
      !digits_at(s, 14, 2, minute) || s[16] != ':' || !digits_at(s, 17, 2, second)) {
    return false;
  }
  // The month range must be settled here, before it indexes month_days.
  if (year == 0 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int max_day = month == 2 && leap ? 29 : month_days[month - 1];
  if (day > max_day || hour > 23 || minute > 59 || second > 60) return false;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i >= s.size()) return false;
  int offset_minutes = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh = 0, om = 0;
    if (!digits_at(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits_at(s, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return false;
    }
    offset_minutes = (s[i] == '+' ? 1 : -1) * (oh * 60 + om);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  if (second == 60) {
    // A leap second is inserted at the end of a UTC day only.
    const int utc = ((hour * 60 + minute - offset_minutes) % 1440 + 1440) % 1440;
    // Local time minus offset is UTC, wrapped into one day: 00:59:60+01:00 gives 59 - 60 = -1,
    // which wraps to 1439, or 23:59, and passes.
    if (utc != 23 * 60 + 59) return false;
  }
  return true;
}

}  // namespace platform::json_schema::detail
