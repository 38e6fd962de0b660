/*
 * Tests the rules checked on a finished Document: version format, known root keys, execution
 * order, and validate, which runs the checks together. The helpers build documents in memory,
 * without the reader, so one rule can be broken at a time. Some faults end validation at once
 * while others add up, and a problem in the execution order is reported after the rest. Several
 * tests therefore plant more than one fault, to fix which findings appear and in what order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvabel/core/wexl/document/rules.hpp"
#include "test_operations.hpp"
#include "test_values.hpp"

using namespace corvabel::core::wexl;
using namespace corvabel::core::wexl::value::test;
using corvabel::core::wexl::test::op;

namespace {

// The name given always replaces one in extra, while the region is only a default: a region in
// extra is kept.
Operation listing(std::string name, value::Map extra = {}) {
  extra.insert_or_assign("name", S(std::move(name)));
  extra.try_emplace("region", S("eu-west-1"));
  return op(OperationKind::dynamodb_list_tables, std::move(extra));
}

// Writes dependsOn as a list, even for a single name. The plain string form is tested by passing
// it to listing directly.
Operation depending(std::string name, std::vector<std::string> names) {
  value::List list;
  for (auto& dependency : names) list.push_back(S(std::move(dependency)));
  return listing(std::move(name), {{"dependsOn", value::Value::list(std::move(list))}});
}

// Sets no source, so the rules on file names do not apply until a test adds one.
Document with_operations(std::vector<Operation> operations) {
  Document document;
  document.version = "1.0";
  document.name = "Orders";
  document.operations = std::move(operations);
  return document;
}

// Keeps the order of the diagnostics, so comparing the result checks their sequence as well as
// their number.
std::vector<std::string> codes_of(const std::vector<Diagnostic>& diagnostics) {
  std::vector<std::string> out;
  for (const auto& diagnostic : diagnostics) out.push_back(diagnostic.code);
  return out;
}

}  // namespace

TEST(WexlVersionRule, TableOfVersions) {
  struct Case {
    std::string version;
    std::string code;  // "" = accepted
    std::string message;
  };
  // The minor part may have any number of digits, so it must not be read into a machine integer.
  // The major part must be exactly "1": 0.9 and 01.0 are told that 1.x is required, while 002.1
  // counts as 2 and is unsupported. Digits must be ASCII, so the full-width one fails on format.
  const std::vector<Case> cases = {
      {"1.0", "", ""},
      {"1.12", "", ""},
      {"1.0000000000000000000000001", "", ""},
      {"1", "WEXL_SCHEMA", "version must have MAJOR.MINOR format"},
      {"1.0.0", "WEXL_SCHEMA", "version must have MAJOR.MINOR format"},
      {"1.x", "WEXL_SCHEMA", "version must have MAJOR.MINOR format"},
      {".1", "WEXL_SCHEMA", "version must have MAJOR.MINOR format"},
      {"1.", "WEXL_SCHEMA", "version must have MAJOR.MINOR format"},
      {"\xef\xbc\x91.0", "WEXL_SCHEMA", "version must have MAJOR.MINOR format"},
      {"0.9", "WEXL_SCHEMA", "WEXL 1.x version is required"},
      {"01.0", "WEXL_SCHEMA", "WEXL 1.x version is required"},
      {"00.1", "WEXL_SCHEMA", "WEXL 1.x version is required"},
      {"2.0", "WEXL_UNSUPPORTED_VERSION", "unsupported WEXL major version"},
      {"002.1", "WEXL_UNSUPPORTED_VERSION", "unsupported WEXL major version"},
      {"10.3", "WEXL_UNSUPPORTED_VERSION", "unsupported WEXL major version"},
  };
  for (const auto& c : cases) {
    std::vector<Diagnostic> diagnostics;
    // Findings are appended to the caller's list, so it is created anew for each case.
    document::check_version({{"version", S(c.version)}}, diagnostics);
    if (c.code.empty()) {
      EXPECT_TRUE(diagnostics.empty()) << c.version;
      continue;
    }
    ASSERT_EQ(diagnostics.size(), 1U) << c.version;
    EXPECT_EQ(diagnostics[0].code, c.code) << c.version;
    EXPECT_EQ(diagnostics[0].message, c.message) << c.version;
    EXPECT_EQ(diagnostics[0].field, "/version");
  }
}

TEST(WexlVersionRule, AbsentOrNotAStringIsLeftToTheSchema) {
  std::vector<Diagnostic> diagnostics;
  document::check_version({}, diagnostics);
  // A float 1.0 is a fault of type, not of format, and reporting it here would give two findings
  // for one mistake.
  document::check_version({{"version", F(1.0)}}, diagnostics);
  EXPECT_TRUE(diagnostics.empty());
}

TEST(WexlKnownRootField, ExactAndCaseSensitive) {
  // The bare prefix "x-" is enough for an extension key, with nothing required after it.
  for (const char* key : {"version", "name", "description", "defaults", "variables", "execution", "x", "x-", "x-tool",
                          "dynamodb", "athena", "dsql"}) {
    EXPECT_TRUE(document::known_root_field(key)) << key;
  }
  // Without the hyphen "xy" is no extension, and an upper-case letter makes any of these keys
  // unknown.
  for (const char* key : {"Version", "X-tool", "xy", "", "dynamo", "operations"}) {
    EXPECT_FALSE(document::known_root_field(key)) << key;
  }
}

TEST(WexlExecutionOrder, OrdersByDependenciesThenSource) {
  struct Case {
    const char* what;
    std::vector<Operation> operations;
    std::vector<std::size_t> order;
  };
  // The numbers are positions in the source list. In the diamond, A leads to B and B to D, so D
  // (3) comes first, then B, then C, and A last. In the last case the needed operation (2) and A
  // (0) come before the independent one (1): dependencies are followed as they are met, not by
  // first taking whatever is ready.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"independent", {listing("A"), listing("B"), listing("C")}, {0, 1, 2}},
      {"first on second", {depending("A", {"B"}), listing("B")}, {1, 0}},
      {"diamond",
       {depending("A", {"B", "C"}), depending("B", {"D"}), depending("C", {"D"}), listing("D")},
       {3, 1, 2, 0}},
      {"string dependsOn", {listing("A", {{"dependsOn", S("B")}}), listing("B")}, {1, 0}},
      // The exact name, not the normalised one, and a repeated name means its last operation.
      {"exact names", {depending("A", {"Load Items"}), listing("load items"), listing("Load Items")}, {2, 0, 1}},
  };
  for (const auto& c : cases) {
    auto order = document::execution_order(with_operations(c.operations));
    ASSERT_TRUE(order.has_value()) << c.what;
    EXPECT_EQ(*order, c.order) << c.what;
  }
}

TEST(WexlExecutionOrder, FirstProblemOfTheWalkAlone) {
  struct Case {
    const char* what;
    std::vector<Operation> operations;
    std::string code;
    std::string operation;
  };
  // The operation reported is the one whose dependsOn closes the cycle: A leads to B, and B names
  // A again, so B is blamed. In the last case B lists Nobody before A, so the unknown name is met
  // before the cycle.
  const std::vector<Case> cases = {
      {"self", {depending("A", {"A"})}, "WEXL_DEPENDENCY_CYCLE", "A"},
      {"two-cycle", {depending("A", {"B"}), depending("B", {"A"})}, "WEXL_DEPENDENCY_CYCLE", "B"},
      {"unknown", {listing("A"), depending("B", {"Nobody"})}, "WEXL_UNKNOWN_DEPENDENCY", "B"},
      {"unknown met first", {depending("A", {"B"}), depending("B", {"Nobody", "A"})}, "WEXL_UNKNOWN_DEPENDENCY", "B"},
  };
  for (const auto& c : cases) {
    auto order = document::execution_order(with_operations(c.operations));
    ASSERT_FALSE(order.has_value()) << c.what;
    ASSERT_EQ(order.error().size(), 1U) << c.what;
    EXPECT_EQ(order.error()[0].code, c.code) << c.what;
    EXPECT_EQ(order.error()[0].operation, c.operation) << c.what;
    EXPECT_EQ(order.error()[0].field, "dependsOn") << c.what;
  }
}

TEST(WexlExecutionOrder, LongChainDoesNotRecurse) {
  // Each operation depends on the next, so the walk from the first one goes 100000 levels deep
  // before it can place anything. One stack frame per level could exhaust the stack.
  constexpr std::size_t count = 100000;
  std::vector<Operation> operations;
  operations.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    operations.push_back(i + 1 < count
                             ? listing("op" + std::to_string(i), {{"dependsOn", S("op" + std::to_string(i + 1))}})
                             : listing("op" + std::to_string(i)));
  }
  auto order = document::execution_order(with_operations(std::move(operations)));
  ASSERT_TRUE(order.has_value());
  ASSERT_EQ(order->size(), count);
  // The last operation has no dependency and comes first, so the result is the source order
  // reversed.
  EXPECT_EQ(order->front(), count - 1);
  EXPECT_EQ(order->back(), 0U);
}

TEST(WexlDocumentRules, ValidDocumentHasNoDiagnostics) {
  EXPECT_TRUE(document::validate(with_operations({listing("A"), depending("B", {"A"})})).empty());
  // A document without operations is valid too.
  EXPECT_TRUE(document::validate(with_operations({})).empty());
}

TEST(WexlDocumentRules, ExtensionKeysEndTheCheckAlone) {
  // The version, the dependency and the file name are wrong as well, to show that none of them is
  // reported once an extension key is.
  Document document = with_operations({depending("A", {"Nobody"})});
  document.version = "2.0";
  document.extensions = {{"x-ok", I(1)}, {"y", I(1)}};
  document.source = SourceDocument{"/tmp/other.txt", ""};
  auto diagnostics = document::validate(document);
  ASSERT_EQ(diagnostics.size(), 1U);
  EXPECT_EQ(diagnostics[0].message, "extension keys must be x or begin with x-");
  EXPECT_EQ(diagnostics[0].field, "");
  EXPECT_EQ(diagnostics[0].unknown_keys, std::vector<std::string>{"y"});
  // The source has a path, but this finding does not carry it, unlike the file name findings
  // further down.
  EXPECT_FALSE(diagnostics[0].path.has_value());
}

TEST(WexlDocumentRules, UnknownFieldsCannotOverrideKnownOnes) {
  Document document = with_operations({});
  // Each offending key gets its own diagnostic. "other" passes because it is truly unknown, while
  // x-tool is refused because x- keys are known root fields and belong in the extensions.
  document.unknown_fields = {{"dsql", I(1)}, {"other", I(2)}, {"x-tool", I(3)}};
  auto diagnostics = document::validate(document);
  ASSERT_EQ(diagnostics.size(), 2U);
  EXPECT_EQ(diagnostics[0].message, "unknown fields cannot override known document fields");
  EXPECT_EQ(diagnostics[0].unknown_keys, std::vector<std::string>{"dsql"});
  EXPECT_EQ(diagnostics[1].unknown_keys, std::vector<std::string>{"x-tool"});
}

TEST(WexlDocumentRules, FileNameRulesOnlyWithAPath) {
  Document document = with_operations({});
  // Text without a path has no file name to compare, so neither rule applies.
  document.source = SourceDocument{std::nullopt, "text"};
  EXPECT_TRUE(document::validate(document).empty());

  // The stem differs from "Orders" only in case, which is enough to fail.
  document.source = SourceDocument{"/home/u/orders.wexl", "text"};
  auto diagnostics = document::validate(document);
  ASSERT_EQ(diagnostics.size(), 1U);
  EXPECT_EQ(diagnostics[0].message, "request name must equal the file stem");
  EXPECT_EQ(diagnostics[0].field, "/name");
  EXPECT_EQ(diagnostics[0].path, "/home/u/orders.wexl");

  // Here the stem matches, so the extension is the only fault.
  document.source = SourceDocument{"/home/u/Orders.toml", "text"};
  diagnostics = document::validate(document);
  ASSERT_EQ(diagnostics.size(), 1U);
  EXPECT_EQ(diagnostics[0].message, "documents must use the .wexl extension");

  document.source = SourceDocument{"/home/u/Orders.wexl", "text"};
  EXPECT_TRUE(document::validate(document).empty());
}

TEST(WexlDocumentRules, TimeoutsMustBeExactIntegers) {
  struct Case {
    value::Value timeout;
    bool accepted;
  };
  // A float or decimal is accepted if its value is whole. 1e19 is whole but above
  // 9223372036854775807, and a string is refused even when it holds digits.
  const std::vector<Case> cases = {
      {I(5000), true}, {D("5000"), true}, {F(5000.0), true}, {F(5000.5), false}, {F(1e19), false}, {S("5000"), false},
  };
  for (const auto& c : cases) {
    auto diagnostics = document::validate(with_operations({listing("A", {{"timeoutMs", c.timeout}})}));
    // Other rules may report the same timeout, so the test looks for this message and does not
    // count the diagnostics.
    bool mismatch = false;
    for (const auto& diagnostic : diagnostics) {
      if (diagnostic.message == "timeoutMs must be an exact integer within the signed 64-bit range") {
        mismatch = true;
        EXPECT_EQ(diagnostic.operation, "A");
        EXPECT_EQ(diagnostic.field, "timeoutMs");
      }
    }
    EXPECT_EQ(mismatch, !c.accepted) << value::to_tagged_json_text(c.timeout);
  }
}

TEST(WexlDocumentRules, DuplicateNamesAndRootCollisions) {
  // Names are compared in a normalized form. "Load Items" and "load items" become the same, and
  // the later one is blamed; "Items A" becomes items_a, which the variable below already uses.
  Document document = with_operations({listing("Load Items"), listing("load items"), listing("Items A")});
  document.variables = {{"items_a", I(1)}};
  auto diagnostics = document::validate(document);
  ASSERT_EQ(codes_of(diagnostics), (std::vector<std::string>{"WEXL_DUPLICATE_OPERATION", "WEXL_ROOT_COLLISION"}));
  EXPECT_EQ(diagnostics[0].operation, "load items");
  EXPECT_EQ(diagnostics[0].field, "name");
  EXPECT_EQ(diagnostics[1].operation, "Items A");
  // The finding names the operation but points at the variable it collides with.
  EXPECT_EQ(diagnostics[1].field, "/variables/items_a");
}

TEST(WexlDocumentRules, OrderProblemComesLast) {
  Document document = with_operations({depending("A", {"A"})});
  document.version = "0.9";
  auto diagnostics = document::validate(document);
  // Other findings may stand between the two, so only the first and the last are fixed.
  ASSERT_GE(diagnostics.size(), 2U);
  EXPECT_EQ(diagnostics.front().message, "WEXL 1.x version is required");
  EXPECT_EQ(diagnostics.back().code, "WEXL_DEPENDENCY_CYCLE");
}
