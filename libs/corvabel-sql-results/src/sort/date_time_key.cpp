// Sort keys of PostgreSQL date and time text in DateStyle ISO. Its bytes are
// in time order only for years 1000 to 9999 AD and, for "timestamptz" and
// "timetz", only while the offset stays the same: "10000-01-01" would come
// before "9999-12-31", "0044-03-15 BC" after "0001-01-01", and
// "2024-10-27 02:30:00+02" after "2024-10-27 02:15:00+01", its later instant.
// The key holds the value as numbers in big-endian order instead.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvabel/sql_results/sort/sort.hpp"

namespace corvabel::sql_results::sort {

namespace date_time_key_detail {

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

// Keys start with one of these bytes, so that the values of one column
// order as PostgreSQL orders them and texts that are no such value come last.
constexpr char kMinusInfinity = 0x01;
constexpr char kFinite = 0x02;
constexpr char kInfinity = 0x03;
constexpr char kNotAValue = 0x04;

// Reads the text from the front; every reader leaves the view after what it read.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  [[nodiscard]] bool done() const noexcept { return text_.empty(); }

  bool take(char c) noexcept {
    if (text_.empty() || text_.front() != c) return false;
    text_.remove_prefix(1);
    return true;
  }
  bool take(std::string_view word) noexcept {
    if (!text_.starts_with(word)) return false;
    text_.remove_prefix(word.size());
    return true;
  }

  // Exactly `count` digits, or at least `count` when `more` (at most 18).
  std::optional<std::int64_t> digits(std::size_t count, bool more = false) noexcept {
    std::size_t n = 0;
    std::int64_t value = 0;
    while (n < text_.size() && text_[n] >= '0' && text_[n] <= '9' && (more || n < count)) {
      if (n == 18) return std::nullopt;
      value = value * 10 + (text_[n] - '0');
      ++n;
    }
    if (n < count) return std::nullopt;
    text_.remove_prefix(n);
    return value;
  }

  // A fraction of a second after its ".": at most six digits, in microseconds.
  std::optional<std::int64_t> micros() noexcept {
    if (!take('.')) return 0;
    std::size_t n = 0;
    std::int64_t value = 0;
    while (n < text_.size() && text_[n] >= '0' && text_[n] <= '9') {
      if (n == 6) return std::nullopt;
      value = value * 10 + (text_[n] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    for (std::size_t k = n; k < 6; ++k) value *= 10;
    text_.remove_prefix(n);
    return value;
  }

 private:
  std::string_view text_;
};

// Days from 1970-01-01 of a proleptic Gregorian date, the year astronomical
// (1 BC is year 0).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) noexcept {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146'097 + day_of_era - 719'468;
}

struct Date {
  std::int64_t year = 0;  // as written: AD, or BC when " BC" follows
  std::int64_t month = 0;
  std::int64_t day = 0;
};

// "YYYY-MM-DD", the year four digits or more (PostgreSQL's dates end in
// 5874897 AD; a billion years keeps the day count far from overflowing).
std::optional<Date> read_date(Cursor& in) noexcept {
  const auto year = in.digits(4, true);
  if (!year || *year == 0 || *year >= 1'000'000'000 || !in.take('-')) return std::nullopt;
  const auto month = in.digits(2);
  if (!month || *month < 1 || *month > 12 || !in.take('-')) return std::nullopt;
  const auto day = in.digits(2);
  if (!day || *day < 1 || *day > 31) return std::nullopt;
  return Date{*year, *month, *day};
}

// "HH:MM:SS" with an optional fraction, in microseconds from midnight.
std::optional<std::int64_t> read_time(Cursor& in) noexcept {
  const auto hours = in.digits(2);
  if (!hours || *hours > 24 || !in.take(':')) return std::nullopt;
  const auto minutes = in.digits(2);
  if (!minutes || *minutes > 59 || !in.take(':')) return std::nullopt;
  const auto seconds = in.digits(2);
  if (!seconds || *seconds > 60) return std::nullopt;
  const auto fraction = in.micros();
  if (!fraction) return std::nullopt;
  return ((*hours * 60 + *minutes) * 60 + *seconds) * 1'000'000 + *fraction;
}

// "+HH", "+HH:MM" or "+HH:MM:SS" (or "-"), in seconds east of UTC.
std::optional<std::int64_t> read_offset(Cursor& in) noexcept {
  const bool west = in.take('-');
  if (!west && !in.take('+')) return std::nullopt;
  const auto hours = in.digits(2);
  if (!hours) return std::nullopt;
  std::int64_t seconds = *hours * 3600;
  if (in.take(':')) {
    const auto minutes = in.digits(2);
    if (!minutes) return std::nullopt;
    seconds += *minutes * 60;
    if (in.take(':')) {
      const auto rest = in.digits(2);
      if (!rest) return std::nullopt;
      seconds += *rest;
    }
  }
  return west ? -seconds : seconds;
}

void append_signed(std::string& key, std::int64_t value) {
  const auto biased = static_cast<std::uint64_t>(value) ^ (std::uint64_t{1} << 63);
  for (int shift = 56; shift >= 0; shift -= 8) key.push_back(static_cast<char>((biased >> shift) & 0xFF));
}

// The payload after kFinite, or nothing when the text is no such value.
std::optional<std::string> finite_payload(KeyKind kind, std::string_view text) {
  Cursor in(text);
  std::string payload;
  if (kind == KeyKind::TimeTzText) {
    // PostgreSQL orders "timetz" by the time moved to UTC (not wrapped
    // round midnight), then by the offset, east before west.
    const auto time = read_time(in);
    if (!time) return std::nullopt;
    const auto offset = read_offset(in);
    if (!offset || !in.done()) return std::nullopt;
    append_signed(payload, *time - *offset * 1'000'000);
    append_signed(payload, -*offset);
    return payload;
  }
  const auto date = read_date(in);
  if (!date) return std::nullopt;
  std::int64_t micros = 0;
  std::int64_t offset = 0;
  if (kind != KeyKind::DateText) {
    if (!in.take(' ')) return std::nullopt;
    const auto time = read_time(in);
    if (!time) return std::nullopt;
    micros = *time;
    if (kind == KeyKind::TimestampTzText) {
      const auto east = read_offset(in);
      if (!east) return std::nullopt;
      offset = *east;
    }
  }
  // Year Y BC is the astronomical year 1 - Y.
  const std::int64_t year = in.take(" BC") ? 1 - date->year : date->year;
  std::int64_t day = days_from_civil(year, date->month, date->day);
  if (!in.done()) return std::nullopt;
  // The instant: the local time less the offset, as a day and the
  // microseconds into it.
  micros -= offset * 1'000'000;
  while (micros < 0) {
    micros += kMicrosPerDay;
    --day;
  }
  while (micros >= kMicrosPerDay) {
    micros -= kMicrosPerDay;
    ++day;
  }
  append_signed(payload, day);
  if (kind != KeyKind::DateText) append_signed(payload, micros);
  return payload;
}

}  // namespace date_time_key_detail

std::string date_time_key(KeyKind kind, std::string_view text) {
  using namespace date_time_key_detail;
  if (kind != KeyKind::TimeTzText) {
    if (text == "-infinity") return std::string(1, kMinusInfinity);
    if (text == "infinity") return std::string(1, kInfinity);
  }
  if (auto payload = finite_payload(kind, text)) return kFinite + std::move(*payload);
  return kNotAValue + std::string(text);
}

}  // namespace corvabel::sql_results::sort
