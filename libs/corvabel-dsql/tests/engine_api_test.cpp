/*
 * Checks the small pieces around running a statement: reading row counts from command tags,
 * trimming long notice lists, collecting rows, building parameters and measuring time. The notice
 * test carries most of the weight: helpers raise numbered notices, lists are appended to one
 * another, and the numbers that survive show which notices were kept. The other tests are
 * independent of it and of each other, and none opens a connection.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvabel/dsql/api.hpp"
#include "corvabel/dsql/notices.hpp"
#include "corvabel/dsql/session/clock.hpp"

namespace corvabel::dsql {
namespace {

// The count is the last word of the tag, so "insert 0 12" gives 12 and not 0. Case and extra
// whitespace don't matter, a no-break space separates words too, and a leading + is accepted. A
// minus sign, a lone + or a missing number gives no count. The largest 64-bit value fits, and one
// more gives no count instead of wrapping to 0.
TEST(EngineApi, RowsAffectedFromCommandTags) {
  struct Case {
    std::string tag;
    std::optional<std::uint64_t> rows;
  };
  const Case cases[] = {
      {"insert 0 12", 12},
      {"  SELECT \t 7  ", 7},
      {"COPY +4", 4},
      {"SELECT -1", std::nullopt},
      {"SELECT 18446744073709551615", 18446744073709551615ull},
      {"SELECT 18446744073709551616", std::nullopt},
      {"MERGE 1", 1},
      {"SELECT", std::nullopt},
      {"FETCH x", std::nullopt},
      {"SELECT +", std::nullopt},
      {"CREATE TABLE", std::nullopt},
      {"DELETE", std::nullopt},
      {"UPDATE\u00a03", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(rows_affected_from_tag(c.tag), c.rows);
  }
}

// The numbers of `list`'s kept notices (each notice's message is its number).
std::vector<int> numbers_of(const KeptNotices& kept) {
  // Expects messages that are plain numbers, as raised() makes them; std::stoi throws on others.
  std::vector<int> out;
  for (const DsqlNotice& notice : kept.notices) out.push_back(std::stoi(notice.message));
  return out;
}

// Both ends are included, so range(1, 500) has 500 numbers.
std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// Pushes one notice at a time, so a long range is already trimmed here, before the list is
// appended to another.
NoticeList raised(int from, int to) {
  NoticeList list;
  for (int i = from; i <= to; ++i) list.push(DsqlNotice{"NOTICE", std::to_string(i), std::nullopt, std::nullopt});
  return list;
}

// A statement's notices, alone or made of several lists (the statements of
// one exchange, late notices): the first 500, the last 500, the rest
// counted between them, as if they had come in one list.
TEST(EngineApi, NoticeListsKeepTheFirstAndTheLastNotices) {
  const auto joined = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::vector<std::pair<int, int>> lists;  // raised ranges, appended in order
    std::vector<int> kept;
    std::optional<DsqlOmittedNotices> omitted;
  };
  // An omission is written as how many notices come before the gap, then how many are missing. For
  // 1-3000 followed by 3001-3010, the first list keeps 1-500 and 2501-3000 and omits 2000.
  // Appending 10 more moves the tail to 2511-3010, and the omitted count grows to 2010, which with
  // the 1000 kept makes 3010.
  const Case cases[] = {
      {{{1, 1000}}, range(1, 1000), std::nullopt},
      {{{1, 1001}}, joined(range(1, 500), range(502, 1001)), DsqlOmittedNotices{500, 1}},
      {{{1, 10}, {11, 20}}, range(1, 20), std::nullopt},
      {{{1, 800}, {801, 1500}}, joined(range(1, 500), range(1001, 1500)), DsqlOmittedNotices{500, 500}},
      {{{1, 3000}, {3001, 3010}}, joined(range(1, 500), range(2511, 3010)), DsqlOmittedNotices{500, 2010}},
      {{{1, 3000}, {3001, 6000}}, joined(range(1, 500), range(5501, 6000)), DsqlOmittedNotices{500, 5000}},
      {{{1, 10}, {11, 3000}}, joined(range(1, 500), range(2501, 3000)), DsqlOmittedNotices{500, 2000}},
  };
  for (const Case& c : cases) {
    NoticeList list;
    for (const auto& [from, to] : c.lists) list.append(raised(from, to).take());
    // The total includes dropped notices. It has to be read before take(), which leaves the list
    // empty.
    EXPECT_EQ(list.total(), static_cast<std::uint64_t>(c.kept.size()) + (c.omitted ? c.omitted->count : 0));
    const KeptNotices kept = list.take();
    EXPECT_EQ(numbers_of(kept), c.kept) << c.lists.size() << " lists, last ending " << c.lists.back().second;
    EXPECT_EQ(kept.omitted, c.omitted);
    EXPECT_TRUE(list.empty());
  }
}

// Names are joined to values when text_rows() is called, not when the row arrives: the same stored
// row has empty names at first and gets them once columns() has been told.
TEST(EngineApi, CollectRowsNamesValuesByPosition) {
  CollectRows sink;
  const std::vector<std::optional<std::string_view>> row{"1", std::nullopt, "3"};
  EXPECT_FALSE(sink.row(row));
  auto unnamed = sink.text_rows();
  ASSERT_EQ(unnamed.size(), 1u);
  EXPECT_EQ(unnamed[0][0].first, "");
  EXPECT_EQ(unnamed[0][2].first, "");

  const std::vector<decode::ColumnSpec> columns{{"a", 23, -1}, {"b", 25, -1}};
  sink.columns(columns);
  sink.statement_end();
  auto named = sink.text_rows();
  ASSERT_EQ(named[0].size(), 3u);
  EXPECT_EQ(named[0][0], (std::pair<std::string, std::optional<std::string>>{"a", "1"}));
  EXPECT_EQ(named[0][1], (std::pair<std::string, std::optional<std::string>>{"b", std::nullopt}));
  // Two columns were announced for three values. The extra value is kept with an empty name.
  EXPECT_EQ(named[0][2], (std::pair<std::string, std::optional<std::string>>{"", "3"}));

  DiscardRows discard;
  EXPECT_FALSE(discard.row(row));
}

TEST(EngineApi, ParamsAndTheirTypes) {
  // Parameters made this way have no declared type, and a null value stays null.
  EXPECT_TRUE(Param::unknown_all({}).empty());
  const std::vector<std::optional<std::string>> values{"x", std::nullopt};
  const auto params = Param::unknown_all(values);
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0], (Param{"x", ParamType::Unknown}));
  EXPECT_FALSE(params[1].value);
  // OID 0 is PostgreSQL's way of leaving the type for the server to infer.
  EXPECT_EQ(param_type_oid(ParamType::Unknown), 0u);
  EXPECT_EQ(param_type_oid(ParamType::Float8), 701u);
  EXPECT_EQ(param_type_oid(ParamType::Jsonb), 3802u);
}

TEST(EngineApi, StatementErrorConvertsToItsError) {
  StatementError failure{{}, {StatementOutcome{}}, {}, DsqlError::cancelled(), 3, std::nullopt};
  // The conversion is called on an rvalue, so `failure` should not be used afterwards.
  EXPECT_EQ(std::move(failure).into_error(), DsqlError::cancelled());
}

TEST(EngineApi, WallElapsedNeverNegative) {
  const session::WallTime t0{std::chrono::seconds(100)};
  EXPECT_EQ(session::wall_elapsed(t0, t0 + std::chrono::seconds(5)), std::chrono::seconds(5));
  // The wall clock can be set back between two readings; the difference is then zero, not a
  // negative duration.
  EXPECT_EQ(session::wall_elapsed(t0 + std::chrono::seconds(5), t0), std::chrono::nanoseconds(0));
  session::SystemClock clock;
  const auto a = clock.monotonic();
  // Equality is allowed, since two readings may fall on the same clock tick.
  EXPECT_LE(a, clock.monotonic());
}

}  // namespace
}  // namespace corvabel::dsql
