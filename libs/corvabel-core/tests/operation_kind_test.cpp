/*
 * Checks the mapping between operation kinds and their dotted texts in both directions, first as
 * plain strings and then through the JSON reader and writer. The round trip walks the whole text
 * table, while literal expectations pin a few spellings that the walk would accept even if the
 * table changed. Refusals are compared down to their message, so rewording one breaks these tests.
 */
#include <gtest/gtest.h>

#include <platform/json/parser.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/core/wexl/operation_kind.hpp"

namespace json = platform::json;
using namespace corvabel::core::wexl;

TEST(OperationKind, EveryTextParsesToItsKindAndBack) {
  const auto texts = operation_kind_texts();
  for (std::size_t i = 0; i < operation_kind_count; ++i) {
    // The index doubles as the enumerator value, so the text table must keep the enumerators'
    // order, numbered from 0 without gaps.
    const auto kind = static_cast<OperationKind>(i);
    EXPECT_EQ(operation_kind_from_str(texts[i]), kind);
    EXPECT_EQ(to_string(kind), texts[i]);
    EXPECT_EQ(std::string(operation_namespace(kind)) + "." + std::string(operation_name(kind)), texts[i]);
  }
  EXPECT_EQ(to_string(OperationKind::dynamodb_get), "dynamodb.get");
  EXPECT_EQ(to_string(OperationKind::athena_query), "athena.query");
  EXPECT_EQ(to_string(OperationKind::dsql_query), "dsql.query");
  EXPECT_EQ(operation_namespace(OperationKind::dynamodb_update_time_to_live), "dynamodb");
  EXPECT_EQ(operation_name(OperationKind::dynamodb_update_time_to_live), "updateTimeToLive");
  EXPECT_EQ(operation_namespace(OperationKind::dsql_wait_for_job), "dsql");
  EXPECT_EQ(operation_name(OperationKind::dsql_wait_for_job), "waitForJob");
}

TEST(OperationKind, OtherTextsAreUnsupported) {
  // Matching is exact: other case, surrounding spaces or a bare namespace lead to refusal, with
  // the text echoed unchanged.
  for (const char* text : {"dynamodb.Query", " dynamodb.query", "dynamodb.query ", "dynamodb", "", "s3.get"}) {
    const auto kind = operation_kind_from_str(text);
    ASSERT_FALSE(kind.has_value()) << text;
    EXPECT_EQ(kind.error(), Diagnostic(codes::unsupported_operation, std::string("Unsupported operation: ") + text));
  }
}

TEST(OperationKind, Json) {
  EXPECT_EQ(json::to_json_text(OperationKind::dynamodb_batch_get), R"("dynamodb.batchGet")");
  EXPECT_EQ(json::read_text<OperationKind>(R"("athena.listTables")"), OperationKind::athena_list_tables);
  // A one-key object whose value is null reads as the same kind as the bare string.
  EXPECT_EQ(json::read_text<OperationKind>(R"({"dsql.transaction": null})"), OperationKind::dsql_transaction);
  const auto unknown = json::read_text<OperationKind>(R"("dynamodb.nope")");
  ASSERT_FALSE(unknown.has_value());
  // Pinning just the two ends of the list leaves room for new kinds in between.
  EXPECT_TRUE(unknown.error().message.starts_with(
      "unknown variant `dynamodb.nope`, expected one of `dynamodb.get`, `dynamodb.query`, "));
  EXPECT_TRUE(unknown.error().message.ends_with("`dsql.describeTable`, `dsql.waitForJob`"));
  EXPECT_FALSE(json::read_text<OperationKind>("3").has_value());
}
