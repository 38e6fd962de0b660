/*
 * Checks the create-table rules that span several fields: one attribute name must keep one type
 * across all key declarations, and provisioned throughput must go together with provisioned
 * billing. Each test builds an operation from a field map, passes it to the validator and compares
 * the findings as "field: message" lines, order included. Malformed fields appear on purpose,
 * because the validator has to pass over them without adding findings of its own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvabel/core/wexl/table_validation.hpp"
#include "test_values.hpp"

using namespace corvabel::core::wexl;
using namespace corvabel::core::wexl::value::test;
using table_validation::validate_create_table;

namespace {

Operation create_table(value::Map fields) {
  Operation operation;
  operation.kind = OperationKind::dynamodb_create_table;
  operation.fields = std::move(fields);
  return operation;
}

value::Value key(const char* name, const char* type) { return M({{"name", S(name)}, {"type", S(type)}}); }

// "field: message" of each finding.
std::vector<std::string> findings(const Operation& operation) {
  // The code is checked here, so the expected lines need only field and message. A finding without
  // a field would show as "?".
  std::vector<std::string> out;
  for (const Diagnostic& d : validate_create_table(operation)) {
    EXPECT_EQ(d.code, "WEXL_SCHEMA");
    out.push_back(d.field.value_or("?") + ": " + d.message);
  }
  return out;
}

const std::string conflict = "key attribute has conflicting types across declarations";
const std::string needs_throughput =
    "provisioned billing requires provisionedThroughput for the table and each global index";
const std::string needs_provisioned = "provisionedThroughput requires provisioned billing";

}  // namespace

TEST(CreateTable, KeyTypeConflicts) {
  // The same clash of S and N under one name gives nothing here, because the rules apply only to
  // the create-table kind.
  Operation put = create_table({{"partitionKey", key("id", "S")}, {"sortKey", key("id", "N")}});
  put.kind = OperationKind::dynamodb_put;
  EXPECT_TRUE(findings(put).empty());

  // The later declaration is the one reported, with its list index in the path.
  EXPECT_EQ(findings(create_table(
                {{"partitionKey", key("id", "S")}, {"globalSecondaryIndexes", L({M({{"sortKey", key("id", "N")}})})}})),
            (std::vector<std::string>{"globalSecondaryIndexes/0/sortKey: " + conflict}));
  // The string "x" is no index definition but still takes position 0, so the global finding is at
  // 1. The types run S, N, S: the last one agrees with the table's key yet is reported, as a
  // declaration is compared with the latest one before it.
  EXPECT_EQ(findings(create_table({{"partitionKey", key("id", "S")},
                                   {"globalSecondaryIndexes", L({S("x"), M({{"partitionKey", key("id", "N")}})})},
                                   {"localSecondaryIndexes", L({M({}), M({{"sortKey", key("id", "S")}})})}})),
            (std::vector<std::string>{"globalSecondaryIndexes/1/partitionKey: " + conflict,
                                      "localSecondaryIndexes/1/sortKey: " + conflict}));
  // S, N, N: one conflict; malformed declarations count for nothing.
  EXPECT_EQ(findings(create_table(
                {{"partitionKey", key("id", "S")},
                 {"sortKey", key("id", "N")},
                 {"localSecondaryIndexes",
                  L({M({{"sortKey", key("id", "N")}}), M({{"sortKey", M({{"name", S("id")}, {"type", I(1)}})}})})}})),
            (std::vector<std::string>{"sortKey: " + conflict}));
}

TEST(CreateTable, Billing) {
  const value::Value throughput = M({{"readCapacityUnits", I(1)}});
  EXPECT_TRUE(findings(create_table({})).empty());
  // The table and global index 0 have throughput; only index 1 lacks it and is named.
  EXPECT_EQ(
      findings(create_table({{"billingMode", S("provisioned")},
                             {"provisionedThroughput", throughput},
                             {"globalSecondaryIndexes", L({M({{"provisionedThroughput", throughput}}), M({})})}})),
      (std::vector<std::string>{"globalSecondaryIndexes/1/provisionedThroughput: " + needs_throughput}));
  // A null throughput still counts as present, so it clashes with pay-per-request.
  EXPECT_EQ(findings(create_table({{"billingMode", S("pay-per-request")}, {"provisionedThroughput", N()}})),
            (std::vector<std::string>{"provisionedThroughput: " + needs_provisioned}));
  // A billing mode that is no string counts as not provisioned.
  EXPECT_EQ(findings(create_table({{"billingMode", I(3)}, {"provisionedThroughput", N()}})),
            (std::vector<std::string>{"provisionedThroughput: " + needs_provisioned}));
  // The mode is matched by case: "PROVISIONED" does not trigger the demand for throughput.
  EXPECT_TRUE(findings(create_table({{"billingMode", S("PROVISIONED")}})).empty());
  // Throughput on a local index is ignored by this rule.
  EXPECT_TRUE(
      findings(create_table({{"localSecondaryIndexes", L({M({{"provisionedThroughput", throughput}})})}})).empty());
}

TEST(CreateTable, DiagnosticsCarryTheOperationName) {
  // The name comes from the "name" field; without one the diagnostic carries an empty string.
  auto unnamed = validate_create_table(create_table({{"billingMode", S("provisioned")}}));
  ASSERT_EQ(unnamed.size(), 1u);
  EXPECT_EQ(unnamed[0].operation, "");
  auto named = validate_create_table(create_table({{"name", S("make")}, {"billingMode", S("provisioned")}}));
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].operation, "make");
}
