/*
 * Checks the way session parameters are read and put back: a query lists them, its rows become a
 * map keyed by lower-case name, a diff against a baseline picks what changed, and the result is
 * written as set_config calls. The tests compare exact SQL text and in-memory values, so they need
 * no server. Literal quoting is tested by itself first, and the same forms appear again in the
 * set_config calls.
 */
#include "corvabel/dsql/settings/session_settings.hpp"

#include <gtest/gtest.h>

#include "corvabel/dsql/script/lexer.hpp"

namespace corvabel::dsql::settings {
namespace {

// A backslash switches the literal to the E'' form with backslashes doubled, so a\b becomes
// E'a\\b'. Other values keep the plain form, and double quotes and é pass through unchanged.
TEST(QuoteLiteral, DoublesQuotesAndEscapesBackslashes) {
  struct Case {
    std::string_view value;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"", "''"},
      {"O'Neil", "'O''Neil'"},
      {"a\\b", "E'a\\\\b'"},
      {"it's a\\b", "E'it''s a\\\\b'"},
      {"\"x\" é", "'\"x\" é'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_literal(c.value), c.quoted) << c.value;
}

TEST(SessionSettings, ReadSqlNamesEveryParameterOnceInOrder) {
  const std::string sql = read_settings_sql();
  // The true given to current_setting makes a parameter unknown to the server read as NULL instead
  // of failing the whole query.
  EXPECT_TRUE(
      sql.starts_with("SELECT s.name, pg_catalog.current_setting(s.name, true) AS value FROM (VALUES "
                      "('application_name'), ('datestyle'), "));
  EXPECT_TRUE(sql.ends_with(", ('enable_tidscan')) AS s(name)"));

  std::vector<std::string> named;
  for (const auto& token : script::significant_tokens(sql)) {
    if (token.kind == script::TokenKind::String) {
      const auto text = token.text(sql);
      // Cutting one character at both ends is enough as long as no parameter name contains a
      // quote.
      named.emplace_back(text.substr(1, text.size() - 2));
    }
  }
  const auto parameters = settable_parameters();
  ASSERT_EQ(parameters.size(), 30u);
  EXPECT_EQ(named, std::vector<std::string>(parameters.begin(), parameters.end()));
}

// Names are lower-cased and a later row wins: UTC from TimeZone gives way to Europe/Berlin. A row
// without a value cell counts as NULL; rows with an unknown, empty or NULL name are dropped.
TEST(SessionSettings, FromRowsKeepsKnownParametersOnly) {
  const std::vector<TextRow> rows = {
      {"TimeZone", "UTC"},
      {"SEARCH_PATH", "public"},
      {"work_mem", "4MB"},
      {"datestyle"},
      {std::nullopt, "x"},
      {},
      {"", "x"},
      {"extra_float_digits", std::nullopt},
      {"timezone", "Europe/Berlin"},
  };
  const SettingsValues values = SettingsValues::from_rows(rows);
  const std::map<std::string, std::optional<std::string>> expected = {
      {"datestyle", std::nullopt},
      {"extra_float_digits", std::nullopt},
      {"search_path", "public"},
      {"timezone", "Europe/Berlin"},
  };
  EXPECT_EQ(values.values, expected);
}

// A parameter is reported when it has a current value that differs from the baseline; one that is
// now NULL or absent leaves nothing to restore.
TEST(SessionSettings, DiffReportsSetValuesThatChanged) {
  auto values = [](std::initializer_list<std::pair<const std::string, std::optional<std::string>>> entries) {
    return SettingsValues{{entries}};
  };
  struct Case {
    SettingsValues baseline;
    SettingsValues current;
    SettingsToRestore expected;
  };
  const Case cases[] = {
      {values({{"timezone", "UTC"}}), values({{"timezone", "Europe/Berlin"}}), {{"timezone", "Europe/Berlin"}}},
      {values({{"timezone", "UTC"}}), values({{"timezone", "UTC"}}), {}},
      {values({{"timezone", "UTC"}}), values({{"timezone", std::nullopt}}), {}},
      {values({{"timezone", std::nullopt}}), values({{"timezone", "UTC"}}), {{"timezone", "UTC"}}},
      {values({}), values({{"search_path", "x"}}), {{"search_path", "x"}}},
      {values({{"search_path", "x"}}), values({}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(diff(c.baseline, c.current), c.expected);
}

TEST(SessionSettings, RestoreSqlSetsEverySettingForTheSession) {
  const SettingsToRestore settings = {{"timezone", "UTC"}, {"search_path", "\"my schema\", public"}};
  // The calls come out in name order, not in the order listed above. The false makes the setting
  // last for the session, not just the transaction.
  EXPECT_EQ(restore_sql(settings),
            "SELECT pg_catalog.set_config('search_path', '\"my schema\", public', false), "
            "pg_catalog.set_config('timezone', 'UTC', false)");
  const auto statements = restore_statements(settings);
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_EQ(statements[0].first, "search_path");
  EXPECT_EQ(statements[0].second, "SELECT pg_catalog.set_config('search_path', '\"my schema\", public', false)");
  EXPECT_EQ(statements[1].second, "SELECT pg_catalog.set_config('timezone', 'UTC', false)");

  EXPECT_EQ(set_config_call("application_name", "it's\\"),
            "pg_catalog.set_config('application_name', E'it''s\\\\', false)");
  // With no settings there would be an empty SELECT list, so no statement is produced.
  EXPECT_EQ(restore_sql({}), std::nullopt);
  EXPECT_TRUE(restore_statements({}).empty());
}

}  // namespace
}  // namespace corvabel::dsql::settings
