/*
 * Converts between nanosecond UTC time points and RFC 3339 text. Formatting splits the time into a
 * day and a time of day and writes fixed-width fields. Parsing reads the fields up to the seconds
 * at fixed positions, then moves a cursor over the optional fraction and the offset, and refuses
 * whatever is left over. The result is worked out in whole seconds and becomes nanoseconds only
 * after a range check. No state is kept between calls, and a parse failure comes back as an
 * invalid_input error that names the part at fault.
 */
#include "platform/base/rfc3339.hpp"

#include <array>
#include <cstdint>
#include <limits>

namespace platform::base {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

Error invalid(std::string message) { return Error{ErrorCode::invalid_input, std::move(message), 0}; }

// Fills the field from the right, so unused high places become zeros: 7 with width 2 gives "07".
// Digits beyond the width are dropped. The value must not be negative, as a negative remainder
// gives characters below '0', and the width must not exceed the 20 bytes of the buffer.
void append_digits(std::string& out, std::int64_t value, int width) {
  std::array<char, 20> buffer{};
  for (int i = width - 1; i >= 0; --i) {
    buffer[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buffer.data(), static_cast<std::size_t>(width));
}

int fraction_width(FractionDigits digits, std::int64_t nanos) {
  switch (digits) {
    case FractionDigits::none:
      return 0;
    case FractionDigits::millis:
      return 3;
    case FractionDigits::micros:
      return 6;
    case FractionDigits::nanos:
      return 9;
    case FractionDigits::automatic:
      // Takes the shortest width that loses nothing: 250'000'000 gives 3, 250'500'000 gives 6 and
      // 1 gives 9.
      if (nanos == 0) return 0;
      if (nanos % 1'000'000 == 0) return 3;
      if (nanos % 1'000 == 0) return 6;
      return 9;
  }
  return 0;
}

// Reads exactly `count` ASCII digits at `pos`; -1 when any is missing.
int read_digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::string format_rfc3339(UtcTime time, FractionDigits digits, UtcSuffix suffix) {
  // Rounds down, not toward zero, so a time before 1970 still has a time of day that is not
  // negative: one nanosecond before the epoch is 1969-12-31 plus 23:59:59.999999999. append_digits
  // depends on this.
  const auto day = floor<days>(time);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<nanoseconds> tod{time - day};
  const std::int64_t nanos = tod.subseconds().count();

  std::string out;
  // The longest form, with nine fraction digits and "+00:00", takes 35 characters.
  out.reserve(36);
  append_digits(out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  append_digits(out, tod.hours().count(), 2);
  out.push_back(':');
  append_digits(out, tod.minutes().count(), 2);
  out.push_back(':');
  append_digits(out, tod.seconds().count(), 2);
  const int width = fraction_width(digits, nanos);
  if (width > 0) {
    out.push_back('.');
    std::int64_t scaled = nanos;
    // Cuts the fraction instead of rounding it, so 999'999'999 at three digits becomes 999 and
    // never carries into the seconds.
    for (int i = width; i < 9; ++i) scaled /= 10;
    append_digits(out, scaled, width);
  }
  out.append(suffix == UtcSuffix::z ? "Z" : "+00:00");
  return out;
}

std::expected<UtcTime, Error> parse_rfc3339(std::string_view text) {
  // full-date "T" partial-time time-offset; offsets are [+-]HH:MM or Z.
  const int year = read_digits(text, 0, 4);
  const int month = read_digits(text, 5, 2);
  const int day = read_digits(text, 8, 2);
  // The digit tests must come first: a day that was read proves at least 10 characters, which
  // keeps text[4] and text[7] in bounds.
  if (year < 0 || month < 0 || day < 0 || text[4] != '-' || text[7] != '-') {
    return std::unexpected(invalid("invalid RFC 3339 date-time: malformed date"));
  }
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // Refuses what two digits allow but the calendar does not, such as month 13 or 29 February in a
  // common year.
  if (!ymd.ok()) return std::unexpected(invalid("invalid RFC 3339 date-time: no such date"));
  if (text.size() < 11 || (text[10] != 'T' && text[10] != 't')) {
    return std::unexpected(invalid("invalid RFC 3339 date-time: expected 'T' after the date"));
  }
  const int hour = read_digits(text, 11, 2);
  const int minute = read_digits(text, 14, 2);
  const int second = read_digits(text, 17, 2);
  // A second that was read proves 19 characters, so both colons can be looked at.
  if (hour < 0 || minute < 0 || second < 0 || text[13] != ':' || text[16] != ':') {
    return std::unexpected(invalid("invalid RFC 3339 date-time: malformed time"));
  }
  // A leap second, written as 60, is refused too.
  if (hour > 23 || minute > 59 || second > 59) {
    return std::unexpected(invalid("invalid RFC 3339 date-time: time out of range"));
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    int kept = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are passed over but not added, so a long fraction cannot overflow
      // nanos.
      if (kept < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == start) return std::unexpected(invalid("invalid RFC 3339 date-time: empty fraction"));
    // Scales a short fraction up to nanoseconds: ".5" keeps one digit, and eight more steps make
    // it 500'000'000.
    for (; kept < 9; ++kept) nanos *= 10;
  }
  if (pos >= text.size()) return std::unexpected(invalid("invalid RFC 3339 date-time: missing offset"));
  std::int64_t offset_minutes = 0;
  const char sign = text[pos];
  if (sign == 'Z' || sign == 'z') {
    ++pos;
  } else if (sign == '+' || sign == '-') {
    const int off_hour = read_digits(text, pos + 1, 2);
    const int off_minute = read_digits(text, pos + 4, 2);
    // As with the time, a minute that was read proves that pos + 3 is inside the text.
    if (off_hour < 0 || off_minute < 0 || text[pos + 3] != ':') {
      return std::unexpected(invalid("invalid RFC 3339 date-time: malformed offset"));
    }
    if (off_hour > 23 || off_minute > 59) {
      return std::unexpected(invalid("invalid RFC 3339 date-time: offset out of range"));
    }
    // "-05:30" gives -330. The offset is subtracted below, so 12:00+02:00 becomes 10:00 UTC.
    offset_minutes = (off_hour * 60 + off_minute) * (sign == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::unexpected(invalid("invalid RFC 3339 date-time: malformed offset"));
  }
  if (pos != text.size()) return std::unexpected(invalid("invalid RFC 3339 date-time: trailing characters"));

  // Work in seconds first: a nanosecond count covers only the years 1677 to
  // 2262, and a date outside them must be refused rather than wrap around.
  const std::int64_t utc_seconds = std::chrono::sys_days{ymd}.time_since_epoch().count() * 86'400 + hour * 3'600 +
                                   minute * 60 + second - offset_minutes * 60;
  // One second is held back so that adding up to 999'999'999 nanoseconds to the product still fits
  // in 64 bits.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (utc_seconds > kMaxSeconds || utc_seconds < -kMaxSeconds) {
    return std::unexpected(invalid("invalid RFC 3339 date-time: outside the years 1678 to 2261"));
  }
  // The fraction counts forward before the epoch as well: 23:59:59.25 on 1969-12-31 is -1 s plus
  // 0.25 s, or -750'000'000 ns.
  return UtcTime{nanoseconds{utc_seconds * 1'000'000'000 + nanos}};
}

}  // namespace platform::base
