/*
 * Copies rows of a stored Arrow IPC query result into a CSV or JSON file in the downloads folder.
 * export_snapshot_query_result checks its arguments, opens the source and hands a reader to one of
 * two writers, which receive the chosen rows from walk_batches. Cell text comes from scalar_cell,
 * which either writes a scalar and says whether it is text, or reports a nested value that
 * append_json_at renders recursively. The append helpers add to the end of the string they are
 * given, so many cells can share one buffer. The public format and value functions go through the
 * same helpers.
 */
#include "corvabel_lib/service/snapshot_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include <corvabel/app/unique_file.hpp>
#include <corvabel/snapshots/artifact.hpp>
#include <platform/base/base64.hpp>
#include <platform/base/utf.hpp>
#include <platform/json/parser.hpp>

#include "corvabel_lib/service/athena_query_service.hpp"
#include "corvabel_lib/service/snapshot_sql.hpp"
#include "corvabel_lib/service/tools_service.hpp"
#include "export_files.hpp"

namespace corvabel_lib::service::snapshot_query_service {

namespace snapshot_export_detail {

namespace arrow = platform::arrow;
namespace files = ::corvabel_lib::service::export_files;
using arrow::AnyArray;
using arrow::AnyKind;
using arrow::TimeUnit;

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// A number as standard JSON output writes it, from the shortest digits that
// read back as the same value (`text`, in scientific form): positional from
// 1e-5 up to 1e16 (keeping ".0" on whole values), with an exponent otherwise
// (1e16, 1e-7, 1.5e300).
void append_shortest(std::string& out, std::string_view text) {
  // The sign is set aside first so that the digit count below is right; negative zero comes out as
  // "-0.0".
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  // The input must be a finite number in scientific form: "inf" and "nan" hold no 'e' and have to
  // be handled before this call.
  const auto e = text.find('e');
  const std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  // from_chars accepts a minus but not a plus, so the '+' of "1.5e+300" is skipped by hand.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  if (digits == "0") {
    out.append("0.0");
    return;
  }
  const int length = static_cast<int>(digits.size());
  // With the point dropped, 123.45 arrives as digits 12345 and exponent 2, so k is -2 and kk is 3,
  // and the second branch splits it into "123" and "45".
  const int k = exponent - length + 1;  // value = digits × 10^k
  const int kk = length + k;            // where the decimal point falls
  // Whole values: 1200 is digits 12 with k 2, giving "1200.0". At 1e15 kk is 16 and the form is
  // still positional; at 1e16 it is 17 and falls to the exponent form.
  if (k >= 0 && kk <= 16) {
    out.append(digits);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small values: 0.00123 has digits 123 and kk -2, so two zeros follow the point. 1e-5 has kk
    // -4 and still lands here; 1e-6 has -5 and does not.
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    // One digit stands before the point here, so the written exponent is kk - 1: 1.5e300 has kk
    // 301.
    out.append(std::to_string(kk - 1));
  }
}

// to_chars without a precision picks the fewest digits that read back to the same double; the
// scientific form is asked for because append_shortest works from its exponent.
void append_double(std::string& out, double value) {
  char buffer[64];
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  append_shortest(out, std::string_view(buffer, static_cast<std::size_t>(done.ptr - buffer)));
}

// A 32-bit float by its own shortest digits, as DuckDB writes a REAL: 0.1,
// not the 0.10000000149011612 of the double it widens to.
void append_float(std::string& out, float value) {
  char buffer[64];
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  append_shortest(out, std::string_view(buffer, static_cast<std::size_t>(done.ptr - buffer)));
}

template <class Int>
void append_int(std::string& out, Int value) {
  // Twenty characters hold the longest 64-bit value with its sign, so to_chars has room to spare.
  char buffer[24];
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, done.ptr);
}

void append_u128(std::string& out, UInt128 value) {
  // This path also covers zero, for which the loop below would write no digit at all.
  if (value <= UINT64_MAX) {
    append_int(out, static_cast<std::uint64_t>(value));
    return;
  }
  char buffer[48];
  // Digits come out last first, so the buffer is filled from its end backwards; the largest value
  // has 39 of them.
  char* at = buffer + sizeof buffer;
  while (value > 0) {
    *--at = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  out.append(at, buffer + sizeof buffer);
}

void append_i128(std::string& out, Int128 value) {
  if (value < 0) out.push_back('-');
  // The negation is done unsigned: the lowest Int128, -2^127, has no positive counterpart in the
  // signed type, but in the unsigned one its negation is 2^127.
  append_u128(out, value < 0 ? -static_cast<UInt128>(value) : static_cast<UInt128>(value));
}

// DuckDB sends its unsigned 128-bit integers as 16 opaque bytes, the
// integer in little-endian order.
bool is_duckdb_uhugeint(const arrow::AnyField& field) {
  if (field.type.kind != AnyKind::FixedSizeBinary || field.type.fixed_size != 16) return false;
  const auto name = field.metadata.find("ARROW:extension:name");
  if (name == field.metadata.end() || name->second != "arrow.opaque") return false;
  const auto about = field.metadata.find("ARROW:extension:metadata");
  if (about == field.metadata.end()) return false;
  // The exact text is compared first to spare a parse for each cell; the parse accepts the same
  // two members in another order or spacing.
  if (about->second == R"({"type_name":"uhugeint","vendor_name":"DuckDB"})") return true;
  const auto parsed = platform::json::parse(about->second);
  if (!parsed) return false;
  const auto* type_name = parsed->find("type_name");
  const auto* vendor_name = parsed->find("vendor_name");
  return type_name && type_name->is_string() && type_name->as_string() == "uhugeint" && vendor_name &&
         vendor_name->is_string() && vendor_name->as_string() == "DuckDB";
}

UInt128 load_u128(std::string_view bytes) {
  UInt128 value = 0;
  // Starts at the last byte, the most significant: bytes 01 02 followed by zeros give 0x0201, or
  // 513.
  for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// The point and 3, 6 or 9 digits, the fewest that show `nanos` exactly.
void append_fraction(std::string& out, std::int64_t nanos) {
  // Whole seconds get no point at all. nanos must lie in 0 to 999,999,999, because digits has room
  // for nine characters and the terminator.
  if (nanos == 0) return;
  char digits[10];
  std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(nanos));
  // 500,000,000 shows as ".500", 120,000 as ".000120" and 1,500 as ".000001500".
  const int shown = nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
  out.push_back('.');
  out.append(digits, static_cast<std::size_t>(shown));
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date.
CivilDate civil_from_days(std::int64_t z) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, and the
  // calendar repeats in eras of 146,097 days, or 400 years.
  z += 719468;
  // Rounds down for negative days too, so that doe stays within 0 to 146,096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // yoe is the year within the era, found after taking the leap days out. For 1970-01-01 z is
  // 719,468, era 4, doe 135,080, yoe 369 and doy 306, which gives mp 10 and day 1.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they take one more: 1969
  // becomes 1970 in the traced case.
  return {y + (m <= 2), m, d};
}

// A day as DuckDB writes a DATE: years beyond 9999 in full, years before 1
// counted back from 1 BC and marked "(BC)", and its two infinities.
void append_duckdb_date(std::string& out, std::int64_t days) {
  constexpr std::int64_t kInfinity = std::numeric_limits<std::int32_t>::max();
  // The infinities are sent as plus and minus the largest 32-bit value, so they must be caught
  // before the calendar arithmetic prints them as far-off dates.
  if (days == kInfinity || days == -kInfinity) {
    out.append(days > 0 ? "infinity" : "-infinity");
    return;
  }
  const CivilDate date = civil_from_days(days);
  // The written form has no year 0: year 0 becomes 1 and year -43 becomes 44, with the mark after
  // the day.
  const bool before_christ = date.year <= 0;
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u%s", static_cast<long long>(before_christ ? 1 - date.year : date.year),
                date.month, date.day, before_christ ? " (BC)" : "");
  out.append(text);
}

// Hours are not wrapped, so 86,400 seconds reads "24:00:00". Neither argument may be negative.
void append_clock(std::string& out, std::int64_t seconds_of_day, std::int64_t nanos) {
  char text[64];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds_of_day / 3600),
                static_cast<long long>(seconds_of_day / 60 % 60), static_cast<long long>(seconds_of_day % 60));
  out.append(text);
  append_fraction(out, nanos);
}

// An instant in nanoseconds since the epoch: the date as DuckDB writes it
// (years past 9999 in full; a year before 1 counted back from 1 BC, with
// " (BC)" after the offset), "T", the time and the offset +00:00.
void append_instant(std::string& out, Int128 nanos) {
  // Integer division rounds towards zero, so a moment before 1970 leaves a negative rest, and each
  // of the two steps borrows one from the next larger unit. For -1 nanosecond rest becomes
  // 999,999,999 and seconds -1, then second_of_day 86,399 and days -1:
  // 1969-12-31T23:59:59.999999999+00:00.
  Int128 seconds = nanos / kNanosPerSecond;
  Int128 rest = nanos % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    seconds -= 1;
  }
  Int128 days = seconds / 86400;
  Int128 second_of_day = seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    days -= 1;
  }
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(days));
  const bool before_christ = date.year <= 0;
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT", static_cast<long long>(before_christ ? 1 - date.year : date.year),
                date.month, date.day);
  out.append(text);
  append_clock(out, static_cast<std::int64_t>(second_of_day), static_cast<std::int64_t>(rest));
  out.append("+00:00");
  if (before_christ) out.append(" (BC)");
}

// The result is 128 bits wide so that the callers' products are too: a large 64-bit count of
// seconds times a billion would overflow 64 bits.
Int128 nanos_per(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second:
      return kNanosPerSecond;
    case TimeUnit::Millisecond:
      return 1'000'000;
    case TimeUnit::Microsecond:
      return 1'000;
    case TimeUnit::Nanosecond:
      return 1;
  }
  return 1;
}

void append_timestamp(std::string& out, std::int64_t value, TimeUnit unit) {
  // DuckDB's infinite instants.
  constexpr std::int64_t kInfinity = std::numeric_limits<std::int64_t>::max();
  // The infinities are compared in the raw unit, before scaling. 64-bit dates also come through
  // here and share them.
  if (value == kInfinity || value == -kInfinity) {
    out.append(value > 0 ? "infinity" : "-infinity");
    return;
  }
  append_instant(out, static_cast<Int128>(value) * nanos_per(unit));
}

// A time of day, 24:00:00 included (DuckDB's TIME reaches it); a count
// outside the day is written as the count.
void append_time_nanos(std::string& out, Int128 nanos) {
  // The upper bound is included, so exactly one day gives "24:00:00", while one nanosecond more
  // gives "86400000000001".
  if (nanos >= 0 && nanos <= 86400 * kNanosPerSecond) {
    const auto n = static_cast<std::int64_t>(nanos);
    append_clock(out, n / kNanosPerSecond, n % kNanosPerSecond);
  } else {
    append_i128(out, nanos);
  }
}

// The two's-complement little-endian integer of `bytes` as decimal text,
// with a point `scale` digits from the right. As DuckDB writes a decimal: a
// type with no integer digits (scale not below precision) has no "0" before
// the point (".05" for 5 in DECIMAL(2,2)), every other one does ("0.05").
void append_decimal(std::string& out, std::span<const std::uint8_t> bytes, std::int32_t precision, std::int32_t scale) {
  // Little-endian order puts the sign bit in the last byte; no bytes at all count as zero.
  const bool negative = !bytes.empty() && (bytes.back() & 0x80) != 0;
  // Magnitude in 32-bit limbs, least significant first.
  std::vector<std::uint32_t> limbs((bytes.size() + 3) / 4, 0);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Unused high bytes of the last limb stay zero, which suits a magnitude: the sign extension of
    // a negative number would invert to zero as well.
    const std::uint8_t b = negative ? static_cast<std::uint8_t>(~bytes[i]) : bytes[i];
    limbs[i / 4] |= static_cast<std::uint32_t>(b) << (8 * (i % 4));
  }
  if (negative) {  // two's complement: invert (done above) and add one
    // The carry moves on only while a limb wraps to zero. For -5 in one byte, 0xFB inverts to 0x04
    // and the one added makes 5.
    for (auto& limb : limbs) {
      if (++limb != 0) break;
    }
  }
  std::string digits;
  for (;;) {
    bool zero = true;
    for (auto limb : limbs) zero = zero && limb == 0;
    if (zero) break;
    // Each pass divides the whole number by 10^9 and keeps the remainder as nine digits. The
    // remainder stays below 10^9, so current fits 64 bits and each quotient fits a limb.
    std::uint64_t remainder = 0;
    for (std::size_t i = limbs.size(); i-- > 0;) {
      const std::uint64_t current = (remainder << 32) | limbs[i];
      limbs[i] = static_cast<std::uint32_t>(current / 1'000'000'000);
      remainder = current % 1'000'000'000;
    }
    // Digits are pushed lowest first, zeros included, since zeros inside the number count; the
    // surplus at the top is trimmed after the loop.
    for (int k = 0; k < 9; ++k) {
      digits.push_back(static_cast<char>('0' + remainder % 10));
      remainder /= 10;
    }
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Zero leaves the loop without a digit, and the scaling below needs one to work on.
  if (digits.empty()) digits = "0";
  std::string text(digits.rbegin(), digits.rend());
  if (scale > 0) {
    const auto s = static_cast<std::size_t>(scale);
    // Pads so that one digit is left before the point: 5 with scale 2 becomes "005", then "0.05",
    // and ".05" if the precision is 2 as well.
    if (text.size() <= s) text.insert(0, s + 1 - text.size(), '0');
    text.insert(text.size() - s, ".");
    if (precision <= scale && text.starts_with("0.")) text.erase(0, 1);
  } else if (scale < 0 && text != "0") {
    // A negative scale stands for trailing zeros: 12 with scale -3 is "12000", while zero stays
    // "0".
    text.append(static_cast<std::size_t>(-scale), '0');
  }
  // The sign goes in last, because the steps above count characters of text and would take it for
  // a digit.
  if (negative && text.find_first_not_of("0.") != std::string::npos) out.push_back('-');
  out.append(text);
}

// memcpy is used because a byte pointer promises no alignment. The caller must supply at least 4
// readable bytes, and they are read in the host's byte order.
std::int32_t load_i32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::int64_t load_i64(const std::uint8_t* p) {
  std::int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// How a cell is written.
enum class Cell : std::uint8_t {
  null,     // JSON null, empty CSV cell
  literal,  // a number or boolean: its JSON text
  text,     // a string: its characters
  nested,   // a list or object: JSON
};

// Declared early because the functions call each other in a ring: append_display writes elements
// through append_compact, which goes through append_json_at back to scalar_cell.
void append_compact(std::string& out, const AnyArray& array, std::int64_t row);

// The value's own text where JSON has no form for it (half floats,
// durations, intervals, views, unions, run-end encoded values).
void append_display(std::string& out, const AnyArray& array, std::int64_t row);

// Writes the cell's text for literal and text cells; nothing for the others.
Cell scalar_cell(std::string& out, const AnyArray& array, std::int64_t row) {
  // A dictionary row is handled as the value it points to; a row without an index is null, and so
  // is one whose dictionary value is null.
  if (array.is_dictionary()) {
    const auto index = array.dictionary_index(row);
    if (!index) return Cell::null;
    return scalar_cell(out, array.dictionary(), *index);
  }
  if (array.is_null(row)) return Cell::null;
  const auto& type = array.type();
  switch (type.kind) {
    case AnyKind::Null:
      return Cell::null;
    case AnyKind::Boolean:
      out.append(array.bool_value(row) ? "true" : "false");
      return Cell::literal;
    case AnyKind::Int:
      if (type.is_signed) {
        append_int(out, array.int_value(row));
      } else {
        append_int(out, array.uint_value(row));
      }
      return Cell::literal;
    case AnyKind::Float: {
      const double value = array.float_value(row);
      // Half floats count as text even when finite, so JSON output quotes them, while finite
      // values of the other widths become plain numbers.
      if (type.bit_width == 16) {
        if (!std::isfinite(value)) {
          out.append(std::isnan(value) ? "NaN" : value > 0 ? "inf" : "-inf");
        } else {
          append_double(out, value);
        }
        return Cell::text;
      }
      // JSON has no number for these: DuckDB's text of them, as a string.
      if (!std::isfinite(value)) {
        out.append(std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf");
        return Cell::text;
      }
      if (type.bit_width == 32) {
        // The value was held as a double; narrowing it again lets append_float find the shorter
        // digits.
        append_float(out, static_cast<float>(value));
      } else {
        append_double(out, value);
      }
      return Cell::literal;
    }
    case AnyKind::Decimal:
      // As text, the digits reach a JSON reader whole; as a number, many readers would round them
      // to a double.
      append_decimal(out, array.fixed_bytes(row), type.precision, type.scale);
      return Cell::text;
    case AnyKind::Timestamp:
      append_timestamp(out, array.int_value(row), type.unit);
      return Cell::text;
    case AnyKind::Date:
      // A 32-bit date counts days and prints as a plain date; the other width counts milliseconds
      // and prints as a full instant with its offset.
      if (type.bit_width == 32) {
        append_duckdb_date(out, array.int_value(row));
      } else {
        append_timestamp(out, array.int_value(row), TimeUnit::Millisecond);
      }
      return Cell::text;
    case AnyKind::Time: {
      // Arrow pairs 32-bit times with seconds or milliseconds and 64-bit times with microseconds
      // or nanoseconds; another pairing gives null instead of a guessed scale.
      const bool known = type.bit_width == 32 ? type.unit == TimeUnit::Second || type.unit == TimeUnit::Millisecond
                                              : type.unit == TimeUnit::Microsecond || type.unit == TimeUnit::Nanosecond;
      if (!known) return Cell::null;
      append_time_nanos(out, array.int_value(row) * nanos_per(type.unit));
      return Cell::text;
    }
    case AnyKind::FixedSizeBinary:
      if (is_duckdb_uhugeint(array.field())) {
        // An integer up to 2^64-1, as the inline result rows write it; its
        // digits as text beyond.
        const UInt128 value = load_u128(array.bytes_value(row));
        append_u128(out, value);
        return value <= UINT64_MAX ? Cell::literal : Cell::text;
      }
      // Other fixed-size binary values share the base64 form of the variable-length kinds.
      [[fallthrough]];
    case AnyKind::Binary:
    case AnyKind::LargeBinary:
      out.append(platform::base::base64_encode(array.bytes_value(row)));
      return Cell::text;
    case AnyKind::Utf8:
    case AnyKind::LargeUtf8:
      out.append(array.bytes_value(row));
      return Cell::text;
    case AnyKind::List:
    case AnyKind::LargeList:
    case AnyKind::FixedSizeList:
    case AnyKind::Struct:
    case AnyKind::Map:
      // Nothing has been written at this point, so the caller can render the nested value from the
      // same position in out.
      return Cell::nested;
    default:
      // These kinds count as text even where the value inside is a number: a union holding the
      // integer 5 becomes the JSON string "5".
      append_display(out, array, row);
      return Cell::text;
  }
}

// Seconds are the largest unit used, and the sign stands before the whole: 90,000 seconds is
// "PT90000S", -1,500 milliseconds is "-PT1.500S" and zero is "PT0S".
void append_duration(std::string& out, std::int64_t value, TimeUnit unit) {
  const Int128 nanos = static_cast<Int128>(value) * nanos_per(unit);
  const bool negative = nanos < 0;
  const Int128 magnitude = negative ? -nanos : nanos;
  out.append(negative ? "-PT" : "PT");
  append_i128(out, magnitude / kNanosPerSecond);
  append_fraction(out, static_cast<std::int64_t>(magnitude % kNanosPerSecond));
  out.push_back('S');
}

// As DuckDB writes an interval, and the grid shows one: "1 year 2 months
// -3 days 04:05:06.789" (each part only when not zero, the fraction without
// trailing zeros), "00:00:00" for none at all.
void append_interval(std::string& out, std::int64_t months, std::int64_t days, Int128 nanos) {
  // out may already hold other text, so the separating spaces and the empty case are judged from
  // this position.
  const std::size_t start = out.size();
  const auto part = [&](std::int64_t n, std::string_view unit) {
    if (n == 0) return;
    if (out.size() > start) out.push_back(' ');
    out.append(fmt::format("{} {}{}", n, unit, n == 1 || n == -1 ? "" : "s"));
  };
  // Division rounds towards zero, so both parts keep the sign: -14 months is "-1 year -2 months".
  part(months / 12, "year");
  part(months % 12, "month");
  part(days, "day");
  if (nanos != 0) {
    if (out.size() > start) out.push_back(' ');
    if (nanos < 0) out.push_back('-');
    const Int128 magnitude = nanos < 0 ? -nanos : nanos;
    const Int128 seconds = magnitude / kNanosPerSecond;
    // Hours run past 24 without turning into days: -90,000.5 seconds reads "-25:00:00.5".
    out.append(fmt::format("{:02}:{:02}:{:02}", static_cast<long long>(seconds / 3600),
                           static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60)));
    if (const auto fraction = static_cast<std::int64_t>(magnitude % kNanosPerSecond); fraction != 0) {
      // fraction is not zero here, so the trimming loop is sure to meet another digit and stop.
      std::string digits = fmt::format("{:09}", fraction);
      while (digits.back() == '0') digits.pop_back();
      out.push_back('.');
      out.append(digits);
    }
  }
  if (out.size() == start) out.append("00:00:00");
}

// Called from scalar_cell after its null check. A kind not listed here writes nothing, and the
// cell is then empty text.
void append_display(std::string& out, const AnyArray& array, std::int64_t row) {
  const auto& type = array.type();
  switch (type.kind) {
    case AnyKind::Duration:
      append_duration(out, array.int_value(row), type.unit);
      return;
    case AnyKind::Interval: {
      const auto bytes = array.fixed_bytes(row);
      // The layout follows the unit: months alone in 4 bytes; days then milliseconds in 4 bytes
      // each; or months and days in 4 bytes each with nanoseconds in the 8 after them.
      if (type.interval == arrow::IntervalUnit::YearMonth) {
        append_interval(out, load_i32(bytes.data()), 0, 0);
      } else if (type.interval == arrow::IntervalUnit::DayTime) {
        append_interval(out, 0, load_i32(bytes.data()), static_cast<Int128>(load_i32(bytes.data() + 4)) * 1'000'000);
      } else {
        append_interval(out, load_i32(bytes.data()), load_i32(bytes.data() + 4), load_i64(bytes.data() + 8));
      }
      return;
    }
    case AnyKind::Utf8View:
      out.append(array.bytes_value(row));
      return;
    case AnyKind::BinaryView:
      // Two hex digits a byte, unlike the base64 that scalar_cell gives the other binary kinds.
      for (const unsigned char c : array.bytes_value(row)) out.append(fmt::format("{:02x}", c));
      return;
    case AnyKind::ListView:
    case AnyKind::LargeListView: {
      // The elements are compact JSON but the whole counts as text, so JSON output holds it as a
      // quoted string such as "[1,2]".
      const auto [begin, end] = array.list_range(row);
      out.push_back('[');
      for (std::int64_t i = begin; i < end; ++i) {
        if (i > begin) out.push_back(',');
        append_compact(out, array.child(0), i);
      }
      out.push_back(']');
      return;
    }
    case AnyKind::SparseUnion:
    case AnyKind::DenseUnion: {
      // The pair names the child to read and the row inside it. A null in that child writes
      // nothing, so the cell becomes an empty string, not null.
      const auto at = array.union_value(row);
      if (!at) return;
      std::string inner;
      const Cell cell = scalar_cell(inner, array.child(at->first), at->second);
      if (cell == Cell::nested) append_compact(inner, array.child(at->first), at->second);
      out.append(inner);
      return;
    }
    case AnyKind::RunEndEncoded: {
      std::string inner;
      // Child 1 holds one value for each run, and run_index finds the run that covers this row. A
      // null run also ends up as empty text.
      const auto index = array.run_index(row);
      const Cell cell = scalar_cell(inner, array.child(1), index);
      if (cell == Cell::nested) append_compact(inner, array.child(1), index);
      out.append(inner);
      return;
    }
    default:
      return;
  }
}

void append_newline(std::string& out, int indent) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

// The text an object member's name is taken from: a string as it is, any
// other value as its JSON text ("null" for null).
std::string key_text(const AnyArray& array, std::int64_t row) {
  std::string key;
  const Cell cell = scalar_cell(key, array, row);
  // scalar_cell writes nothing for a null, so the name is supplied here; a string key "null" gives
  // the same name.
  if (cell == Cell::null) return "null";
  if (cell == Cell::nested) append_compact(key, array, row);
  return key;
}

void append_json_at(std::string& out, const AnyArray& array, std::int64_t row, bool pretty, int indent);

// Members in order of first appearance; a repeated name keeps its place and
// takes the later value.
void append_object(std::string& out, std::vector<std::pair<std::string, std::string>>& members, bool pretty,
                   int indent) {
  if (members.empty()) {
    out.append("{}");
    return;
  }
  out.push_back('{');
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (pretty) append_newline(out, indent + 1);
    files::append_json_string(out, members[i].first);
    out.append(pretty ? ": " : ":");
    // Values arrive as finished JSON text, laid out by append_json_at for one level deeper, so
    // they are copied as they are; only names are escaped here.
    out.append(members[i].second);
  }
  if (pretty) append_newline(out, indent);
  out.push_back('}');
}

void add_member(std::vector<std::pair<std::string, std::string>>& members, std::string key, std::string value) {
  // The linear search keeps first-seen order without an index, at a cost that grows with the
  // square of the member count. Keys a, b, a with values 1, 2, 3 leave a with 3, then b with 2.
  for (auto& member : members) {
    if (member.first == key) {
      member.second = std::move(value);
      return;
    }
  }
  members.emplace_back(std::move(key), std::move(value));
}

// indent is the level at which the value's closing bracket stands; its contents go one level
// deeper. It has no effect in compact mode.
void append_json_at(std::string& out, const AnyArray& array, std::int64_t row, bool pretty, int indent) {
  // scalar_cell writes straight into out; start marks where its text begins, so that quotes can be
  // put round it afterwards.
  const std::size_t start = out.size();
  const Cell cell = scalar_cell(out, array, row);
  switch (cell) {
    case Cell::null:
      out.append("null");
      return;
    case Cell::literal:
      return;
    case Cell::text: {
      // Most texts (instants, decimals, base64) need no escaping: quote them in place.
      const std::string_view written(out.data() + start, out.size() - start);
      // Bytes from 0x80 up pass, so non-ASCII text stays as written; control characters below
      // 0x20, quotes and backslashes take the slower way.
      const bool plain = std::none_of(written.begin(), written.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == '"' || c == '\\';
      });
      if (plain) {
        out.insert(start, 1, '"');
        out.push_back('"');
      } else {
        // written points into out, so the text is copied before resize and the append overwrite
        // it.
        const std::string text(written);
        out.resize(start);
        files::append_json_string(out, text);
      }
      return;
    }
    case Cell::nested:
      break;
  }
  const auto& type = array.type();
  if (type.kind == AnyKind::Struct) {
    std::vector<std::pair<std::string, std::string>> members;
    // A struct keeps its fields as parallel children, so one row number serves them all. Each
    // value is built apart from out, because a later field of the same name may still replace it.
    for (std::size_t c = 0; c < array.num_children(); ++c) {
      std::string value;
      append_json_at(value, array.child(c), row, pretty, indent + 1);
      add_member(members, type.children[c].name, std::move(value));
    }
    append_object(out, members, pretty, indent);
    return;
  }
  // For maps and lists, begin and end are positions in the child array, not in this one.
  const auto [begin, end] = array.list_range(row);
  if (type.kind == AnyKind::Map) {
    // The map's child holds the entries, with keys in child 0 and values in child 1, both read at
    // position i.
    const AnyArray& entries = array.child(0);
    std::vector<std::pair<std::string, std::string>> members;
    for (std::int64_t i = begin; i < end; ++i) {
      std::string value;
      append_json_at(value, entries.child(1), i, pretty, indent + 1);
      add_member(members, key_text(entries.child(0), i), std::move(value));
    }
    append_object(out, members, pretty, indent);
    return;
  }
  // Without this case the pretty form would put line breaks inside an empty list.
  if (begin == end) {
    out.append("[]");
    return;
  }
  out.push_back('[');
  for (std::int64_t i = begin; i < end; ++i) {
    if (i > begin) out.push_back(',');
    if (pretty) append_newline(out, indent + 1);
    append_json_at(out, array.child(0), i, pretty, indent + 1);
  }
  if (pretty) append_newline(out, indent);
  out.push_back(']');
}

// The one-line form used for nested CSV cells, for list elements shown as text and for map keys
// that are themselves nested.
void append_compact(std::string& out, const AnyArray& array, std::int64_t row) {
  append_json_at(out, array, row, false, 0);
}

// cell is scratch space passed in by the caller, so that its memory can be reused from row to row.
void append_csv_record(std::string& out, std::string& cell, const std::vector<const AnyArray*>& columns,
                       std::int64_t row) {
  if (columns.size() == 1) {
    cell.clear();
    append_value_csv(cell, *columns[0], row);
    if (cell.empty()) {
      out.append("\"\"\n");  // a lone empty field would read back as no record at all
      return;
    }
    files::append_csv_field(out, cell);
    out.push_back('\n');
    return;
  }
  // With several columns the commas mark the record even when each cell is empty, so no special
  // case is needed.
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) out.push_back(',');
    cell.clear();
    append_value_csv(cell, *columns[c], row);
    files::append_csv_field(out, cell);
  }
  out.push_back('\n');
}

// Walks the chosen rows of every batch in file order.
template <class OnBatch>
std::expected<void, std::string> walk_batches(arrow::ipc::AnyStreamReader& reader,
                                              const std::optional<std::unordered_set<std::uint64_t>>& chosen,
                                              OnBatch&& on_row) {
  // Counts rows over the whole stream, skipped ones included, so chosen holds zero-based file
  // positions. With batches of 3 and 2 rows, positions 1 and 3 mean row 1 of the first batch and
  // row 0 of the second.
  std::uint64_t position = 0;
  std::vector<const AnyArray*> columns;
  for (;;) {
    auto next = reader.next();
    if (!next) return std::unexpected(fmt::format("Failed to read Arrow batch: {}", next.error().message));
    // A missing batch marks the end of the stream; chosen positions past it are ignored without an
    // error.
    if (!*next) return {};
    const arrow::AnyBatch& batch = **next;
    columns.clear();
    // The pointers refer to the current batch, so they are rebuilt for each one and a callback
    // must not keep them.
    for (const auto& column : batch.columns) columns.push_back(&column);
    for (std::int64_t r = 0; r < batch.num_rows; ++r, ++position) {
      if (chosen && !chosen->contains(position)) continue;
      // A failed row, for instance on a full disk, ends the walk at once with its error.
      if (auto done = on_row(columns, r); !done) return done;
    }
  }
}

}  // namespace snapshot_export_detail

namespace export_detail = snapshot_export_detail;

// Letter case does not matter; other text gives nullopt and leaves the error message to the
// caller.
std::optional<SnapshotQueryExportFormat> parse_snapshot_query_export_format(std::string_view text) {
  if (export_files::ascii_iequals(text, "csv")) return SnapshotQueryExportFormat::csv;
  if (export_files::ascii_iequals(text, "json")) return SnapshotQueryExportFormat::json;
  return std::nullopt;
}

std::vector<std::string> unique_export_column_names(const std::vector<std::string>& names) {
  // Uses the labelling of the Athena exports, so both kinds of export name their columns by one
  // rule.
  return athena_query_service::athena_export_labels(names);
}

void append_value_json(std::string& out, const platform::arrow::AnyArray& array, std::int64_t row, bool pretty,
                       int indent) {
  export_detail::append_json_at(out, array, row, pretty, indent);
}

void append_value_csv(std::string& out, const platform::arrow::AnyArray& array, std::int64_t row) {
  // A null adds nothing, so at this stage it looks the same as an empty string. Quoting the field
  // is left to append_csv_field.
  if (export_detail::scalar_cell(out, array, row) == export_detail::Cell::nested) {
    export_detail::append_compact(out, array, row);
  }
}

// Goes through the export's JSON text and back, so the value takes the same form as in a JSON
// export. Text that fails to parse gives a default Value rather than an error.
platform::json::Value array_value_to_json(const platform::arrow::AnyArray& array, std::int64_t row) {
  std::string text;
  export_detail::append_compact(text, array, row);
  auto value = platform::json::parse(text);
  return value ? std::move(*value) : platform::json::Value();
}

std::string format_timestamp(std::int64_t value, platform::arrow::TimeUnit unit) {
  std::string out;
  export_detail::append_timestamp(out, value, unit);
  return out;
}

// Takes days since the epoch: 0 gives "1970-01-01".
std::string format_date32(std::int32_t days) {
  std::string out;
  export_detail::append_duckdb_date(out, days);
  return out;
}

// Gives a full instant, not a bare date: 0 becomes "1970-01-01T00:00:00+00:00".
std::string format_date64(std::int64_t milliseconds) {
  return format_timestamp(milliseconds, platform::arrow::TimeUnit::Millisecond);
}

// Counts below zero or above one day come back as the plain number.
std::string format_time_nanos(std::int64_t nanoseconds) {
  std::string out;
  export_detail::append_time_nanos(out, nanoseconds);
  return out;
}

platform::json::Value dictionary_value(const platform::arrow::AnyArray& array, std::int64_t row) {
  const auto index = array.dictionary_index(row);
  // A row without an index gives a default Value; otherwise the index is a row of the dictionary
  // array, not of this one.
  if (!index) return platform::json::Value();
  return array_value_to_json(array.dictionary(), *index);
}

// The header is written even when no row follows. put and flush return 0 or an errno value, which
// goes into the message.
std::expected<void, std::string> write_arrow_csv(platform::arrow::ipc::AnyStreamReader& reader, int fd,
                                                 const std::vector<std::string>& columns,
                                                 const std::optional<std::unordered_set<std::uint64_t>>& chosen) {
  export_files::BufferedFdWriter out(fd);
  std::string record;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) record.push_back(',');
    export_files::append_csv_field(record, columns[c]);
  }
  record.push_back('\n');
  if (const int error = out.put(record); error != 0) {
    return std::unexpected(fmt::format("Failed to write CSV header: {}", export_files::errno_text(error)));
  }
  std::string cell;
  auto walked = export_detail::walk_batches(
      reader, chosen,
      [&](const std::vector<const platform::arrow::AnyArray*>& batch_columns,
          std::int64_t row) -> std::expected<void, std::string> {
        record.clear();
        export_detail::append_csv_record(record, cell, batch_columns, row);
        if (const int error = out.put(record); error != 0) {
          return std::unexpected(fmt::format("Failed to write CSV row: {}", export_files::errno_text(error)));
        }
        return {};
      });
  if (!walked) return walked;
  // Rows may still sit in the writer's buffer, so a write error can first show itself here, and
  // success must not be reported before this check.
  if (const int error = out.flush(); error != 0) {
    return std::unexpected(fmt::format("Failed to flush CSV: {}", export_files::errno_text(error)));
  }
  return {};
}

// columns must already be unique, as export_snapshot_query_result makes them, because the names
// are written as given with no check for repeats.
std::expected<void, std::string> write_arrow_json(platform::arrow::ipc::AnyStreamReader& reader, int fd,
                                                  const std::vector<std::string>& columns,
                                                  const std::optional<std::unordered_set<std::uint64_t>>& chosen,
                                                  bool pretty) {
  export_files::BufferedFdWriter out(fd);
  // The member names as JSON text, made once.
  std::vector<std::string> keys;
  for (const auto& name : columns) {
    std::string key;
    export_files::append_json_string(key, name);
    key.append(pretty ? ": " : ":");
    keys.push_back(std::move(key));
  }
  bool first = true;
  // The opening bracket waits in element and goes out with the first row. Two compact rows are
  // written as [{"a":1} then ,{"a":2} and finally ]. With no rows the bracket is still waiting at
  // the end, and the result is [].
  std::string element = "[";
  auto walked = export_detail::walk_batches(
      reader, chosen,
      [&](const std::vector<const platform::arrow::AnyArray*>& batch_columns,
          std::int64_t row) -> std::expected<void, std::string> {
        if (!first) element.push_back(',');
        if (pretty) element.append("\n  ");
        first = false;
        element.push_back('{');
        // Bounded by both lists, so a batch with fewer columns than there are names is not read
        // past its end.
        for (std::size_t c = 0; c < keys.size() && c < batch_columns.size(); ++c) {
          if (c > 0) element.push_back(',');
          if (pretty) element.append("\n    ");
          element.append(keys[c]);
          // The row's brace stands at level 1 and its members at level 2, so a nested value closes
          // in line with its own key.
          export_detail::append_json_at(element, *batch_columns[c], row, pretty, 2);
        }
        // A row without columns stays "{}" in the pretty form too.
        if (pretty && !keys.empty()) element.append("\n  ");
        element.push_back('}');
        if (const int error = out.put(element); error != 0) {
          return std::unexpected(fmt::format("Failed to write JSON row: {}", export_files::errno_text(error)));
        }
        element.clear();
        return {};
      });
  if (!walked) return walked;
  // first is still true when no row was written, and the closing bracket then stays on the same
  // line.
  element.append(pretty && !first ? "\n]" : "]");
  if (const int error = out.put(element); error != 0) {
    return std::unexpected(fmt::format("Failed to finalize JSON export: {}", export_files::errno_text(error)));
  }
  if (const int error = out.flush(); error != 0) {
    return std::unexpected(fmt::format("Failed to finalize JSON export: {}", export_files::errno_text(error)));
  }
  return {};
}

// Returns the path of the new file or an error message. Arguments are checked before the result is
// opened, and its schema is read before the downloads folder is created, so a request refused by
// those steps creates nothing there.
std::expected<std::string, std::string> export_snapshot_query_result(
    const std::filesystem::path& data_dir, std::string_view source_type, std::string_view snapshot_id,
    std::string_view result_path, bool is_csv, std::string_view filename,
    const std::optional<std::vector<std::uint64_t>>& row_indices, bool pretty,
    const std::optional<std::filesystem::path>& downloads) {
  if (source_type != "dynamo-snapshot") return std::unexpected(std::string("Unsupported snapshot source type"));
  // The base folder is derived from the id, so the id is checked before base is built.
  if (!corvabel::snapshots::is_valid_snapshot_id(snapshot_id)) {
    return std::unexpected(std::string(corvabel::snapshots::kInvalidSnapshotId));
  }
  const auto base = snapshot_query_base_dir(data_dir, snapshot_id);
  // result_path comes from the caller and has to be accepted against this snapshot's base before
  // it is opened.
  if (auto checked = validate_snapshot_query_result_path(base, result_path); !checked) {
    return std::unexpected(checked.error());
  }
  // No list means all rows; an empty list is a selection of nothing and is refused.
  if (row_indices && row_indices->empty()) return std::unexpected(std::string("No rows selected for export"));
  if (auto checked = export_files::check_export_filename(filename); !checked) return std::unexpected(checked.error());

  // The result file itself is never a link: one planted in the result folder
  // could otherwise export any file the user can read.
  const export_files::OwnedFd source(
      ::open(std::string(result_path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (source.get() < 0) {
    return std::unexpected(fmt::format("Failed to open Arrow IPC: {}", export_files::errno_text(errno)));
  }
  // input uses the descriptor that source owns, and reader works on input, so the three must stay
  // declared in this order: locals are destroyed in reverse, which closes the descriptor last.
  platform::arrow::FdInputFile input(source.get());
  auto reader = platform::arrow::ipc::AnyStreamReader::open(input);
  if (!reader) return std::unexpected(fmt::format("Failed to read Arrow IPC: {}", reader.error().message));
  std::vector<std::string> names;
  // The names come from the schema, so the columns are known before a batch is read, even for a
  // result without rows.
  for (const auto& field : reader->schema()->fields) names.push_back(field.name);
  const std::vector<std::string> columns = unique_export_column_names(names);

  if (!downloads) return std::unexpected(std::string("Could not find downloads directory"));
  std::error_code error;
  std::filesystem::create_directories(*downloads, error);
  if (error) return std::unexpected(fmt::format("Failed to create downloads directory: {}", error.message()));
  const std::string name = export_files::export_file_name(filename, is_csv ? "csv" : "json");
  std::optional<std::unordered_set<std::uint64_t>> chosen;
  // The set drops repeats and order: indices 4, 4, 1 export rows 1 and 4 once each, in file order.
  if (row_indices) chosen.emplace(row_indices->begin(), row_indices->end());
  // Written without a name and named once complete: a save cut short leaves
  // no partial file under a name the user sees.
  auto target = corvabel::app::write_unique_file(
      *downloads / name,
      [&](int fd) {
        // The reader moves forward through the stream and this call uses it up, so one reader
        // fills one file. pretty matters only for JSON.
        return is_csv ? write_arrow_csv(*reader, fd, columns, chosen)
                      : write_arrow_json(*reader, fd, columns, chosen, pretty);
      },
      is_csv ? "Failed to write CSV: " : "Failed to write JSON: ");
  if (!target) return std::unexpected(target.error());
  // The path is returned as a plain string, so one that is not valid UTF-8 is refused rather than
  // passed on.
  if (!platform::base::is_valid_utf8(target->native())) {
    return std::unexpected(std::string("Invalid export path"));
  }
  return target->native();
}

std::expected<std::string, std::string> export_snapshot_query_result(
    const std::filesystem::path& data_dir, std::string_view source_type, std::string_view snapshot_id,
    std::string_view result_path, bool is_csv, std::string_view filename,
    const std::optional<std::vector<std::uint64_t>>& row_indices, bool pretty) {
  // Fills in the default downloads folder; the longer form lets a caller choose another.
  return export_snapshot_query_result(data_dir, source_type, snapshot_id, result_path, is_csv, filename, row_indices,
                                      pretty, tools_service::downloads_directory());
}

}  // namespace corvabel_lib::service::snapshot_query_service
