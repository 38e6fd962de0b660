/*
 * Checks when a row limit may be added to a statement, by comparing the reason row_limit_applies
 * gives for skipping it; no reason means that the limit applies. Each statement in the table
 * stands for one rule or one of its exceptions.
 */
#include "corvabel/dsql/script/row_limit.hpp"

#include <gtest/gtest.h>

namespace corvabel::dsql::script {
namespace {

TEST(RowLimit, AppliesOnlyToPlainSelectsFromATable) {
  using R = RowLimitSkip;
  struct Case {
    std::string_view sql;
    std::optional<RowLimitSkip> skip;
  };
  // Keywords inside strings, comments and quoted names do not count. Depth matters for some rules
  // only: a LIMIT in a subquery blocks the limit, a UNION there does not. A quoted name keeps its
  // case, so "nextval" is the sequence function and "NEXTVAL" is not; without a call, nextval is
  // just a column.
  const Case cases[] = {
      {"SELECT * FROM t", std::nullopt},
      {"select a from t where b = 'UNION'", std::nullopt},
      {"SELECT a /* LIMIT */ FROM \"limit\" -- offset", std::nullopt},
      {"SELECT currval('s') FROM t", std::nullopt},
      {"SELECT * FROM t WHERE a IN (SELECT a FROM u UNION SELECT 1)", std::nullopt},
      {"", R::NotSelect},
      {"WITH x AS (SELECT 1) SELECT * FROM x", R::NotSelect},
      {"(SELECT * FROM t)", R::NotSelect},
      {"SELECT 1", R::NoFrom},
      {"SELECT (SELECT max(a) FROM t)", R::NoFrom},
      {"SELECT * FROM t ORDER BY a LIMIT 5", R::OwnLimit},
      {"SELECT * FROM t WHERE a IN (SELECT a FROM u LIMIT 1)", R::OwnLimit},
      {"SELECT * FROM t FETCH FIRST 3 ROWS ONLY", R::OwnLimit},
      {"SELECT * FROM t OFFSET 10", R::Offset},
      {"SELECT * FROM t UNION SELECT * FROM u", R::SetOperation},
      {"SELECT * FROM t EXCEPT SELECT * FROM u", R::SetOperation},
      {"SELECT * INTO n FROM t", R::Into},
      {"SELECT * FROM t FOR UPDATE", R::Locking},
      {"SELECT * FROM t FOR NO KEY UPDATE", R::Locking},
      {"SELECT * FROM t FOR KEY SHARE", R::Locking},
      {"SELECT * FROM (SELECT * FROM u FOR SHARE) s", R::Locking},
      {"SELECT * FROM t FOR whatever", R::Locking},
      {"SELECT * FROM t WHERE a IN (SELECT 1 FOR x)", std::nullopt},
      {"SELECT nextval('s') FROM t", R::SequenceCall},
      {"SELECT pg_catalog.setval('s', 1) FROM t", R::SequenceCall},
      {"SELECT \"nextval\"('s') FROM t", R::SequenceCall},
      {"SELECT \"NEXTVAL\"('s') FROM t", std::nullopt},
      {"SELECT nextval FROM t", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = row_limit_applies(c.sql);
    EXPECT_EQ(got, c.skip) << c.sql << " gave " << (got ? row_limit_skip_name(*got) : "nothing");
  }
}

}  // namespace
}  // namespace corvabel::dsql::script
