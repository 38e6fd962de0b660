// The numeric and the date and time sort keys against PostgreSQL 15's own
// order: random values sorted by PostgreSQL on the tests' throw-away server
// (scripts/pg-test-server; CTest passes its folder in CORVABEL_PG_TEST_DIR)
// and by their keys must come out in the same order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "corvabel/sql_results/sort/sort.hpp"
#include "test_support.hpp"

namespace corvabel::sql_results::sort {
namespace {

namespace fs = std::filesystem;

// Builds a text that PostgreSQL must accept as numeric, since one refused text would fail the
// whole INSERT. It contains no quote, so the caller can put it between quotes unescaped.
std::string random_numeric_text(std::mt19937_64& rng) {
  // Gives 0 .. n - 1; n must be positive. Adding or dropping a draw shifts the later texts of the
  // same seed.
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static const char* const specials[] = {"NaN", "nan", "Infinity", "-Infinity", "+Infinity", "inf", "-inf"};
  if (pick(25) == 0) return specials[pick(7)];
  std::string t;
  const int pad = pick(6);
  if (pad == 0) t += "  ";
  const int sign = pick(3);
  if (sign == 1) t += '-';
  if (sign == 2) t += '+';
  const int int_digits = pick(5);
  const int frac_digits = pick(5);
  // Without integer digits the point is forced, so a text such as ".5" can occur.
  const bool point = pick(2) == 0 || int_digits == 0;
  // Zeros are favoured (1/3 + 2/3 × 1/10 = 40% of the digits) to get many leading and trailing
  // zeros, which must not change a key.
  for (int i = 0; i < int_digits; ++i) t += static_cast<char>('0' + (pick(3) == 0 ? 0 : pick(10)));
  if (point) {
    t += '.';
    for (int i = 0; i < frac_digits; ++i) t += static_cast<char>('0' + (pick(3) == 0 ? 0 : pick(10)));
  }
  // With no digits at all the text so far is a bare "." after any sign; this makes it ".0", which
  // is a number.
  if (int_digits == 0 && (!point || frac_digits == 0)) t += '0';
  if (pick(3) == 0) {
    t += pick(2) ? 'e' : 'E';
    const int exp_sign = pick(3);
    if (exp_sign == 1) t += '-';
    if (exp_sign == 2) t += '+';
    t += std::to_string(pick(25));
  }
  if (pad == 1) t += " \t";
  return t;
}

// Runs `sql` with psql on the test server and returns its output lines
// (unaligned, tuples only).
std::vector<std::string> run_psql(const std::string& sql) {
  const char* dir = std::getenv("CORVABEL_PG_TEST_DIR");
  EXPECT_TRUE(dir != nullptr && *dir != '\0') << "CORVABEL_PG_TEST_DIR is not set: run through ctest";
  if (dir == nullptr) return {};
  std::string host, port;
  {
    std::ifstream env(fs::path(dir) / "connection.env");
    for (std::string line; std::getline(env, line);) {
      // The offsets are the lengths of the prefixes: 14 for "PG_SOCKET_DIR=", 7 for "PGPORT=".
      if (line.starts_with("PG_SOCKET_DIR=")) host = line.substr(14);
      if (line.starts_with("PGPORT=")) port = line.substr(7);
    }
  }
  EXPECT_FALSE(host.empty() || port.empty()) << "no running server";
  testing::TempDir scratch;
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before psql opens it.
  std::ofstream(scratch.path() / "in.sql") << sql;
  const fs::path pg15 = "/usr/lib/postgresql/15/bin/psql";
  const std::string psql = fs::exists(pg15) ? pg15.string() : "psql";
  // -X keeps a user's psqlrc out and -q drops command tags such as "CREATE TABLE", which would
  // otherwise be read as rows. ON_ERROR_STOP turns an SQL error into a non-zero exit, and 2>&1
  // puts its message into the file shown on failure.
  const std::string command = psql + " -X -q -A -t -v ON_ERROR_STOP=1 -h '" + host + "' -p " + port +
                              " -U postgres -d postgres -f '" + (scratch.path() / "in.sql").string() + "' > '" +
                              (scratch.path() / "out").string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << std::ifstream(scratch.path() / "out").rdbuf();
  std::vector<std::string> lines;
  std::ifstream out(scratch.path() / "out");
  for (std::string line; std::getline(out, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST(NumericOrderPostgres, KeysOrderTextsAsPostgresNumericDoes) {
  std::mt19937_64 rng(20240501);
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) texts.push_back(random_numeric_text(rng));

  std::ostringstream sql;
  sql << "CREATE TEMP TABLE t (ord int, v text);\nINSERT INTO t VALUES ";
  for (std::size_t i = 0; i < texts.size(); ++i) sql << (i ? ",\n" : "") << "(" << i << ", '" << texts[i] << "')";
  // Equal values such as 1 and 1.0 are ordered by ord, which makes PostgreSQL's order unique.
  sql << ";\nSELECT ord FROM t ORDER BY v::numeric, ord;\n";
  const auto lines = run_psql(sql.str());
  // Must come before the parsing: after a failure the lines may hold psql's error text, on which
  // std::stoul would throw.
  ASSERT_FALSE(HasFailure());
  std::vector<std::size_t> postgres;
  for (const auto& line : lines) postgres.push_back(std::stoul(line));

  std::vector<std::string> keys;
  for (const auto& t : texts) keys.push_back(numeric_key(t));
  std::vector<std::size_t> ours(texts.size());
  for (std::size_t i = 0; i < ours.size(); ++i) ours[i] = i;
  // The indexes start in rising order and the sort is stable, so equal keys keep the order of ord,
  // as in the query. A key that differs between 1 and 1.0 would show up as a wrong position.
  std::stable_sort(ours.begin(), ours.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  ASSERT_EQ(postgres.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    ASSERT_EQ(ours[i], postgres[i]) << "position " << i << ": ours " << texts[ours[i]] << ", PostgreSQL "
                                    << texts[postgres[i]];
  }
}

// A random input text of a date or time type: years from 4713 BC to far past
// 9999, times with and without fractions, and for "timestamptz" instants
// near the changes of summer time of the session's zone.
std::string random_date_time_input(std::mt19937_64& rng, std::string_view type) {
  const auto pick = [&](std::int64_t n) { return static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n)); };
  // PostgreSQL's timetz has no infinite values, so such a text would fail the INSERT.
  if (type != "timetz" && pick(40) == 0) return pick(2) ? "infinity" : "-infinity";
  const auto two = [](std::int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  std::string time = two(pick(24)) + ":" + two(pick(60)) + ":" + two(pick(60));
  // The fraction is not padded: 5 gives ".5", half a second. It has at most six digits, so
  // PostgreSQL's microseconds hold it without rounding.
  if (pick(3) == 0) time += "." + std::to_string(pick(1'000'000));
  if (type == "timetz") {
    // Offsets run from -14 to +14 hours. The sign is written apart from the hours so that two()
    // gets no negative number.
    const auto hours = pick(29) - 14;
    return time + (hours < 0 ? "-" : "+") + two(hours < 0 ? -hours : hours) + (pick(4) ? ":00" : ":30");
  }
  if (type == "timestamptz" && pick(2) == 0) {
    // Around 2024-03-31 01:00 UTC and 2024-10-27 01:00 UTC, within two hours.
    const std::string day = pick(2) ? "2024-03-31" : "2024-10-27";
    // Berlin's clocks go back at 01:00 UTC on 2024-10-27: 00:30+00 and 01:30+00 both print as
    // 02:30 there, with +02 and +01. Keys that ignored the printed offset would make them equal.
    return day + " " + two(pick(3)) + ":" + two(pick(60)) + ":" + two(pick(60)) + "+00";
  }
  std::int64_t year = 1 + pick(9999);
  const auto range = pick(10);
  // The largest years, 5,009,999 for dates and 289,999 for timestamps, stay inside PostgreSQL's
  // ranges.
  if (range == 0) year = 10'000 + pick(type == "date" ? 5'000'000 : 280'000);
  const bool bc = range == 1;
  if (bc) year = 1 + pick(4712);
  std::string date = std::to_string(year);
  // Pads years to four digits, so year 7 becomes 0007 and is not taken for a month or day.
  date.insert(0, date.size() < 4 ? 4 - date.size() : 0, '0');
  // Days stop at 28, so the date exists in February too.
  date += "-" + two(1 + pick(12)) + "-" + two(1 + pick(28));
  if (type == "date") return date + (bc ? " BC" : "");
  return date + " " + time + (type == "timestamptz" ? (pick(2) ? "+00" : "-07:30") : "") + (bc ? " BC" : "");
}

TEST(DateTimeOrderPostgres, KeysOrderIsoTextAsPostgresDoes) {
  const std::pair<std::string_view, KeyKind> types[] = {{"date", KeyKind::DateText},
                                                         {"timestamp", KeyKind::TimestampText},
                                                         {"timestamptz", KeyKind::TimestampTzText},
                                                         {"timetz", KeyKind::TimeTzText}};
  std::mt19937_64 rng(20261218);
  for (const auto& [type, kind] : types) {
    std::ostringstream sql;
    // Pins the output format that date_time_key() gets to read, whatever the server's defaults. A
    // zone with summer time makes the printed offsets of timestamptz vary.
    sql << "SET DateStyle = 'ISO, MDY';\nSET TimeZone = 'Europe/Berlin';\n"
        << "CREATE TEMP TABLE t (ord int, v " << type << ");\nINSERT INTO t VALUES ";
    for (int i = 0; i < 3000; ++i) {
      sql << (i ? ",\n" : "") << "(" << i << ", '" << random_date_time_input(rng, type) << "')";
    }
    // Each value as PostgreSQL writes it, in PostgreSQL's order.
    sql << ";\nSELECT ord || '|' || v::text FROM t ORDER BY v, ord;\n";
    const auto lines = run_psql(sql.str());
    ASSERT_FALSE(HasFailure()) << type;
    std::vector<std::pair<std::size_t, std::string>> postgres;
    for (const auto& line : lines) {
      const auto bar = line.find('|');
      // Cuts at the first bar: the number before it is the row's ord, the rest is the value as
      // PostgreSQL printed it.
      postgres.emplace_back(std::stoul(line.substr(0, bar)), line.substr(bar + 1));
    }
    ASSERT_EQ(postgres.size(), 3000U) << type;

    std::vector<std::pair<std::string, std::size_t>> ours;
    for (const auto& [ord, text] : postgres) ours.emplace_back(date_time_key(kind, text), ord);
    // Pairs compare by key first and then by ord, the same tie-break as in the query.
    std::sort(ours.begin(), ours.end());
    for (std::size_t i = 0; i < ours.size(); ++i) {
      ASSERT_EQ(ours[i].second, postgres[i].first) << type << " position " << i << ": PostgreSQL has "
                                                   << postgres[i].second;
      // Finite values must have the lead byte \x02. For infinite ones the byte is compared with
      // itself, so they are checked by their position alone.
      ASSERT_EQ(ours[i].first.front(), postgres[i].second.ends_with("infinity") ? ours[i].first.front() : '\x02')
          << postgres[i].second;
    }
  }
}

}  // namespace
}  // namespace corvabel::sql_results::sort
