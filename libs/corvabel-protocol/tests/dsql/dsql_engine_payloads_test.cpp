#include <gtest/gtest.h>

#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/protocol/dsql/error_kind.hpp"
#include "corvabel/protocol/dsql/notice.hpp"

namespace corvabel::protocol::dsql {
namespace {

namespace json = platform::json;

TEST(DsqlEnginePayloads, NoticeWritesFourKeysWithNullsAndReadsBack) {
  const DsqlNotice n{"WARNING", "careful", std::nullopt, "look \"here\""};
  const std::string text = json::to_json_text(n);
  EXPECT_EQ(text, R"({"severity":"WARNING","message":"careful","detail":null,"hint":"look \"here\""})");
  auto back = json::read_text<DsqlNotice>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, n);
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
  EXPECT_FALSE(json::read_text<DsqlErrorKind>(R"("Internal")"));
}

}  // namespace
}  // namespace corvabel::protocol::dsql
