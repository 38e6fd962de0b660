// The table editor's pure service functions: page requests, next cursors,
// editability and the account of an apply run by its end state.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvabel_lib/service/dsql_session_manager/table.hpp"

namespace {

namespace sqlt = corvabel::dsql::table;
namespace pdsql = corvabel::protocol::dsql;
namespace table = corvabel_lib::service::dsql_session_manager::table;

// Row i holds its own number as text, then NULL, then "c", so the last of 50 rows starts with
// "49". The cells line up with the names id, name, code used in the cursor test.
std::vector<table::Row> rows_of(std::size_t n) {
  std::vector<table::Row> rows;
  for (std::size_t i = 0; i < n; ++i) rows.push_back({std::to_string(i), std::nullopt, "c"});
  return rows;
}

// The third sort field is inverted on the way through: true becomes nulls_last false, false
// becomes true, and an absent value stays absent.
TEST(DsqlTableService, PageRequestIgnoresBlankPredicateAndMapsNullOrder) {
  pdsql::DsqlTablePageRequest request;
  request.predicate = " \t\n";
  // A parameter with no usable predicate is dropped along with the filter; the second half shows
  // the same "x" carried once the predicate has text.
  request.params = {"x"};
  request.sort = {{"a", true, true}, {"b", false, false}, {"c", false, std::nullopt}};
  // This cursor has both a key value and an offset. The offset decides, giving an OffsetCursor at
  // 40 and leaving the key value unused.
  request.cursor = pdsql::DsqlKeysetCursor{{"ignored"}, 40};
  request.page_size = 7;
  const auto out = table::page_request(request);
  EXPECT_FALSE(out.filter.has_value());
  ASSERT_EQ(out.sort.size(), 3U);
  EXPECT_EQ(out.sort[0].nulls_last, std::optional<bool>(false));
  EXPECT_EQ(out.sort[1].nulls_last, std::optional<bool>(true));
  EXPECT_EQ(out.sort[2].nulls_last, std::nullopt);
  // The ASSERT guards the std::get below, which would throw on the other alternative.
  ASSERT_TRUE(std::holds_alternative<sqlt::OffsetCursor>(out.cursor));
  EXPECT_EQ(std::get<sqlt::OffsetCursor>(out.cursor).offset, 40U);
  EXPECT_EQ(out.page_size, 7U);

  // Blanks only matter for deciding whether a predicate exists; the text itself is passed on
  // untrimmed.
  request.predicate = " id > $1 ";
  // Without an offset the same field maps to a keyset cursor, even when one of its key values is
  // absent.
  request.cursor = pdsql::DsqlKeysetCursor{{"k", std::nullopt}, std::nullopt};
  const auto filtered = table::page_request(request);
  ASSERT_TRUE(filtered.filter.has_value());
  EXPECT_EQ(filtered.filter->text, " id > $1 ");
  EXPECT_EQ(filtered.filter->params, (std::vector<std::optional<std::string>>{"x"}));
  ASSERT_TRUE(std::holds_alternative<sqlt::KeysetCursor>(filtered.cursor));
}

TEST(DsqlTableService, NextCursor) {
  const std::vector<std::string> names{"id", "name", "code"};
  sqlt::PageQuery keyset;
  // The order differs from the column order on purpose: cursor values must follow cursor_columns,
  // so the expected cursor is the NULL name first and then "49".
  keyset.cursor_columns = {"name", "id"};
  sqlt::PageQuery offset;
  offset.offset_paging = true;
  pdsql::DsqlTablePageRequest request;
  request.page_size = 50;

  // A page shorter than page_size is the last one, so 49 rows out of 50 give no cursor, and
  // neither does an empty page.
  EXPECT_EQ(table::next_cursor(keyset, request, names, rows_of(49)), std::nullopt);
  EXPECT_EQ(table::next_cursor(keyset, request, names, rows_of(0)), std::nullopt);
  // A NULL ordering cell travels as absent.
  EXPECT_EQ(table::next_cursor(keyset, request, names, rows_of(50)),
            (pdsql::DsqlKeysetCursor{{std::nullopt, "49"}, std::nullopt}));
  // A full page still gives no cursor when an ordering column, here "name", is not among the
  // result names.
  EXPECT_EQ(table::next_cursor(keyset, request, {"id", "code"}, rows_of(50)), std::nullopt);

  // With offset paging the next offset is the request's offset, or 0 without a cursor, plus the
  // page: 0 + 50 = 50, then 100 + 50 = 150.
  EXPECT_EQ(table::next_cursor(offset, request, names, rows_of(50)), (pdsql::DsqlKeysetCursor{{}, 50}));
  request.cursor = pdsql::DsqlKeysetCursor{{}, 100};
  EXPECT_EQ(table::next_cursor(offset, request, names, rows_of(50)), (pdsql::DsqlKeysetCursor{{}, 150}));
}

TEST(DsqlTableService, Editability) {
  sqlt::TableShape shape;
  shape.table = {"s", "t"};
  shape.columns = {{"b", "int", std::nullopt, false, false, sqlt::Generation::Plain},
                   {"a", "int", std::nullopt, false, false, sqlt::Generation::Plain}};
  // The key lists b before a, and the result must keep that order.
  shape.key = sqlt::RowKey{{"b", "a"}, std::nullopt};
  EXPECT_EQ(table::editability(shape), (pdsql::DsqlEditability{true, std::nullopt, {"b", "a"}}));
  // Without a row key the table is not editable, and the answer carries a reason and no key
  // columns.
  shape.key.reset();
  EXPECT_EQ(table::editability(shape), (pdsql::DsqlEditability{false, std::string(sqlt::kEditingUnavailable), {}}));
}

TEST(DsqlTableService, ApplyResultByEndState) {
  using S = sqlt::ApplyStatus;
  using C = pdsql::DsqlCommitStatus;
  // The flags are stricter than the commit status: rolled_back is true only for a confirmed
  // ROLLBACK, while BeginFailed or CommitFailed report the status rolled_back with the flag false.
  struct Case {
    S status;
    bool joined;
    bool applied;
    bool rolled_back;
    // Empty when the apply joined a transaction that was already open, since its commit is still
    // to come and is not the apply's to report.
    std::optional<C> commit;
  };
  const Case cases[] = {
      {S::Committed, false, true, false, C::committed},
      {S::RolledBack, false, false, true, C::rolled_back},
      {S::RollbackFailed, false, false, false, C::rolled_back},
      {S::BeginFailed, false, false, false, C::rolled_back},
      {S::CommitFailed, false, false, false, C::rolled_back},
      {S::CommitOutcomeUnknown, false, false, false, C::unknown},
      {S::FailedWithoutRollback, false, false, false, C::rolled_back},
      {S::AppliedInOpenTransaction, true, true, false, std::nullopt},
      {S::FailedInOpenTransaction, true, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    sqlt::ApplyOutcome outcome;
    outcome.status = c.status;
    outcome.in_transaction = c.joined;
    const auto result = table::apply_result(outcome, {}, std::nullopt);
    // Names the failing case by its numeric status, as every case shares the same expectations.
    SCOPED_TRACE(static_cast<int>(c.status));
    EXPECT_EQ(result.applied, c.applied);
    EXPECT_EQ(result.rolled_back, c.rolled_back);
    EXPECT_EQ(result.commit_status, c.commit);
    EXPECT_EQ(result.owned_transaction, !c.joined);
  }
}

TEST(DsqlTableService, ApplyResultFailures) {
  // A mismatch: no error of its own, so a failed ROLLBACK's error shows.
  sqlt::ApplyOutcome mismatch;
  mismatch.status = sqlt::ApplyStatus::RollbackFailed;
  // Both results count towards statements_run, including the second, whose row count did not
  // match.
  mismatch.results = {{0, 0, 1}, {1, 1, 0}};
  mismatch.failure = sqlt::ApplyFailure{sqlt::ApplyStage::Statement, 1, sqlt::UnexpectedRowCount{1, 0}};
  mismatch.rollback_error = corvabel::dsql::DsqlError::transport("rollback lost");
  auto result = table::apply_result(mismatch, {}, std::string("admin"));
  EXPECT_EQ(result.statements_run, 2U);
  EXPECT_EQ(result.failed_step, pdsql::DsqlApplyStep::statement);
  EXPECT_EQ(result.failed_statement_index, std::optional<std::uint32_t>(1));
  EXPECT_EQ(result.row_count_mismatch, (pdsql::DsqlRowCountMismatch{1, 0}));
  ASSERT_TRUE(result.error.has_value());
  // A substring check, so the message may have other text around the transport error.
  EXPECT_NE(result.error->message.find("rollback lost"), std::string::npos);

  // The failed step's own error wins over the ROLLBACK's.
  sqlt::ApplyOutcome failed = mismatch;
  // The copy still carries "rollback lost" as its rollback error, so this proves which one wins.
  // The 0 here is not reported as a statement index, because the failed stage is the commit and
  // not a statement.
  failed.failure = sqlt::ApplyFailure{sqlt::ApplyStage::Commit, 0, corvabel::dsql::DsqlError::transport("commit")};
  result = table::apply_result(failed, {}, std::nullopt);
  EXPECT_EQ(result.failed_step, pdsql::DsqlApplyStep::commit);
  EXPECT_EQ(result.failed_statement_index, std::nullopt);
  EXPECT_EQ(result.row_count_mismatch, std::nullopt);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_NE(result.error->message.find("commit"), std::string::npos);
}

}  // namespace
