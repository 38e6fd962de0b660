/*
 * Checks how notices, error kinds and session states are spelled in JSON and that they survive
 * being read back. Values are built in C++, written with json::to_json_text and compared with an
 * exact string; the notice and the busy session status are then read again and compared with the
 * original. Enumerators written in snake case in C++ appear as camelCase strings.
 */
#include <gtest/gtest.h>

#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/protocol/dsql/error_kind.hpp"
#include "corvabel/protocol/dsql/notice.hpp"
#include "corvabel/protocol/dsql/session.hpp"

namespace corvabel::protocol::dsql {
namespace {

namespace json = platform::json;

// An absent detail is still written, as null, so the key set does not depend on the content. The
// quotes inside the hint are escaped on writing and restored on reading.
TEST(DsqlEnginePayloads, NoticeWritesFourKeysWithNullsAndReadsBack) {
  const DsqlNotice n{"WARNING", "careful", std::nullopt, "look \"here\""};
  const std::string text = json::to_json_text(n);
  EXPECT_EQ(text, R"({"severity":"WARNING","message":"careful","detail":null,"hint":"look \"here\""})");
  auto back = json::read_text<DsqlNotice>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, n);
  // Severity alone is not enough to make a notice, so the read fails instead of filling in an
  // empty message.
  EXPECT_FALSE(json::read_text<DsqlNotice>(R"({"severity":"NOTICE"})"));
}

TEST(DsqlEnginePayloads, ErrorKindSpellingsInDeclarationOrder) {
  EXPECT_EQ(json::to_json_text(DsqlErrorKind::conflict), R"("conflict")");
  EXPECT_EQ(json::to_json_text(DsqlErrorKind::failed_transaction), R"("failedTransaction")");
  EXPECT_EQ(json::to_json_text(DsqlErrorKind::copy_from_stdin_blocked), R"("copyFromStdinBlocked")");
  EXPECT_EQ(json::to_json_text(DsqlErrorKind::internal), R"("internal")");
  auto back = json::read_text<DsqlErrorKind>(R"("sessionClosed")");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, DsqlErrorKind::session_closed);
  // Matching is case sensitive: "internal" is the spelling, and "Internal" is refused.
  EXPECT_FALSE(json::read_text<DsqlErrorKind>(R"("Internal")"));
}

TEST(DsqlEnginePayloads, SessionStatusKeysInOrderWithNullsAndReadsBack) {
  // The emptiest status: no transaction, no notices and no run. The two optional values become
  // null and the notice list becomes [].
  const DsqlSessionStatus idle{"tab-1", "conn-1", DsqlSessionState::idle, std::nullopt, {}, std::nullopt};
  EXPECT_EQ(json::to_json_text(idle),
            R"({"tabId":"tab-1","connectionId":"conn-1","state":"idle","transactionStartedAt":null,"notices":[],)"
            R"("runId":null})");
  // Here the optional parts are filled. The times come out exactly as they went in, with the half
  // second and the +00:00 offset kept, which the final comparison relies on.
  const DsqlSessionStatus busy{"t",
                               "c",
                               DsqlSessionState::failed_transaction,
                               "2026-01-02T03:04:05.5+00:00",
                               {{DsqlSessionNoticeKind::settings_not_restored, "m", "2026-01-02T03:04:05+00:00"}},
                               "run-9"};
  const std::string text = json::to_json_text(busy);
  EXPECT_EQ(text, R"({"tabId":"t","connectionId":"c","state":"failedTransaction","transactionStartedAt":)"
                  R"("2026-01-02T03:04:05.5+00:00","notices":[{"kind":"settingsNotRestored","message":"m",)"
                  R"("at":"2026-01-02T03:04:05+00:00"}],"runId":"run-9"})");
  auto back = json::read_text<DsqlSessionStatus>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, busy);
}

TEST(DsqlEnginePayloads, SessionEnumerationSpellings) {
  EXPECT_EQ(json::to_json_text(DsqlSessionState::in_transaction), R"("inTransaction")");
  EXPECT_EQ(json::to_json_text(DsqlSessionNoticeKind::prepared_statements_lost), R"("preparedStatementsLost")");
  EXPECT_EQ(json::to_json_text(DsqlCommitStatus::rolled_back), R"("rolledBack")");
  auto kind = json::read_text<DsqlSessionNoticeKind>(R"("connectionDeleted")");
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(*kind, DsqlSessionNoticeKind::connection_deleted);
  // Refused for its capital R alone, as rolledBack is the accepted spelling.
  EXPECT_FALSE(json::read_text<DsqlCommitStatus>(R"("RolledBack")"));
}

}  // namespace
}  // namespace corvabel::protocol::dsql
