// The numeric sort key against PostgreSQL 15's own numeric order: random
// numeric texts sorted by `v::numeric` on the tests' throw-away server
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

std::string random_numeric_text(std::mt19937_64& rng) {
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
  const bool point = pick(2) == 0 || int_digits == 0;
  for (int i = 0; i < int_digits; ++i) t += static_cast<char>('0' + (pick(3) == 0 ? 0 : pick(10)));
  if (point) {
    t += '.';
    for (int i = 0; i < frac_digits; ++i) t += static_cast<char>('0' + (pick(3) == 0 ? 0 : pick(10)));
  }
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

TEST(NumericOrderPostgres, KeysOrderTextsAsPostgresNumericDoes) {
  const char* dir = std::getenv("CORVABEL_PG_TEST_DIR");
  ASSERT_TRUE(dir != nullptr && *dir != '\0') << "CORVABEL_PG_TEST_DIR is not set: run through ctest";
  std::string host, port;
  {
    std::ifstream env(fs::path(dir) / "connection.env");
    for (std::string line; std::getline(env, line);) {
      if (line.starts_with("PG_SOCKET_DIR=")) host = line.substr(14);
      if (line.starts_with("PGPORT=")) port = line.substr(7);
    }
  }
  ASSERT_FALSE(host.empty() || port.empty()) << "no running server";

  std::mt19937_64 rng(20240501);
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) texts.push_back(random_numeric_text(rng));

  testing::TempDir scratch;
  std::ostringstream sql;
  sql << "CREATE TEMP TABLE t (ord int, v text);\nINSERT INTO t VALUES ";
  for (std::size_t i = 0; i < texts.size(); ++i) sql << (i ? ",\n" : "") << "(" << i << ", '" << texts[i] << "')";
  sql << ";\nSELECT ord FROM t ORDER BY v::numeric, ord;\n";
  std::ofstream(scratch.path() / "in.sql") << sql.str();
  const fs::path pg15 = "/usr/lib/postgresql/15/bin/psql";
  const std::string psql = fs::exists(pg15) ? pg15.string() : "psql";
  const std::string command = psql + " -X -q -A -t -v ON_ERROR_STOP=1 -h '" + host + "' -p " + port +
                              " -U postgres -d postgres -f '" + (scratch.path() / "in.sql").string() + "' > '" +
                              (scratch.path() / "out").string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << std::ifstream(scratch.path() / "out").rdbuf();

  std::vector<std::size_t> postgres;
  std::ifstream out(scratch.path() / "out");
  for (std::string line; std::getline(out, line);) {
    if (!line.empty()) postgres.push_back(std::stoul(line));
  }
  std::vector<std::string> keys;
  for (const auto& t : texts) keys.push_back(numeric_key(t));
  std::vector<std::size_t> ours(texts.size());
  for (std::size_t i = 0; i < ours.size(); ++i) ours[i] = i;
  std::stable_sort(ours.begin(), ours.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  ASSERT_EQ(postgres.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    ASSERT_EQ(ours[i], postgres[i]) << "position " << i << ": ours " << texts[ours[i]] << ", PostgreSQL "
                                    << texts[postgres[i]];
  }
}

}  // namespace
}  // namespace corvabel::sql_results::sort
