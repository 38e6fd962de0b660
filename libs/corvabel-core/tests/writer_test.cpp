/*
 * Checks the exact text the writer produces for documents built in memory, and which documents it
 * refuses. The tests fill a Document, turn it into text through written, and compare that with a
 * literal or look for fragments of it. Two of them also parse the text and write it again, which
 * must give the same bytes. Refused documents go to the writer directly, so that the diagnostics
 * can be examined. The marker test takes the separate route of write_marker, which starts from a
 * plain map.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvabel/core/wexl/document/reader.hpp"
#include "corvabel/core/wexl/writer.hpp"
#include "test_operations.hpp"
#include "test_values.hpp"

using namespace corvabel::core::wexl;
using namespace corvabel::core::wexl::value::test;
using corvabel::core::wexl::test::op;

namespace {

const char* const arn = "arn:aws:dynamodb:eu-west-1:123456789012:table/t";

Document base_document() {
  Document document;
  document.version = "1.0";
  document.name = "Orders";
  document.defaults = {{"region", S("eu-west-1")}};
  return document;
}

// A refusal is recorded with its first diagnostic and yields an empty string, so the caller's own
// comparison runs on. EXPECT is used because the fatal ASSERT macros need a function returning
// void.
std::string written(const Document& document) {
  auto text = writer::write(document);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error()[0].to_string() + " " + text.error()[0].field.value_or(""));
  return text ? *text : std::string();
}

}  // namespace

TEST(WexlWriter, OnlyVersionAndName) {
  Document document;
  // The declared version is not copied to the output. Nothing in this document needs 1.1, so 1.0
  // is written.
  document.version = "1.1";
  document.name = "Orders";
  EXPECT_EQ(written(document), "version = \"1.0\"\nname = \"Orders\"\n");
}

TEST(WexlWriter, GoldenDocument) {
  Document document = base_document();
  // Variables come out in key order, except that the set needs a table and so follows the simple
  // values in its own section. 3.0 keeps its fraction, or it would be read back as an integer. The
  // double nearest 1e23 is slightly below it, so the expected digits are the short form that reads
  // back to the same double, not its exact value.
  document.variables = {{"price", D("12.50")}, {"ids", SS({"a", "b"})}, {"ratio", F(3.0)},
                        {"zero", F(-0.0)},     {"big", F(1e21)},        {"tenth", F(0.1)},
                        {"huge", F(1e23)}};
  // The string belongs with the top-level keys and the map gets a section further down. The order
  // matters, since in TOML a key after a table header belongs to that table.
  document.extensions = {{"x-note", S("kept")}, {"x-meta", M({{"by", S("me")}})}};
  // A section that is listed as present but holds nothing is still written, as a bare header.
  document.present_sections = {"execution"};
  // The fields are deliberately out of order. The output puts name first, sorts the x- keys at the
  // end and moves keyValues to a subsection after the plain fields. Load stays ahead of Other
  // although it depends on it, so operations follow document order. Of the two texts with line
  // breaks, the description is escaped on one line and the key condition becomes a multi-line
  // literal.
  document.operations = {
      op(OperationKind::dynamodb_get,
         {{"tags", L({S("t")})},
          {"x-zeta", I(1)},
          {"keyValues", M({{"id", S("1")}, {"odd key", S("tab\there \"q\" \x1f \xc3\xa9")}})},
          {"name", S("Load")},
          {"region", S("eu-west-1")},
          {"x-alpha", I(2)},
          {"tableArn", S(arn)},
          {"dependsOn", S("Other")}}),
      op(OperationKind::dynamodb_query, {{"name", S("Other")},
                                         {"tableArn", S(arn)},
                                         {"keyConditionExpression", S("pk = :p\nAND sk > :s")},
                                         {"description", S("two\nlines")}}),
  };
  // Starting from a std::string makes the later + operators join text, since a literal and the arn
  // pointer cannot be added to each other.
  const std::string expected = std::string() +
                               "version = \"1.0\"\n"
                               "name = \"Orders\"\n"
                               "x-note = \"kept\"\n"
                               "\n[variables]\n"
                               "big = 1000000000000000000000.0\n"
                               "huge = 100000000000000000000000.0\n"
                               "price = { N = \"12.50\" }\n"
                               "ratio = 3.0\n"
                               "tenth = 0.1\n"
                               "zero = -0.0\n"
                               "\n[variables.ids]\n"
                               "SS = [\"a\", \"b\"]\n"
                               "\n[defaults]\n"
                               "region = \"eu-west-1\"\n"
                               "\n[execution]\n"
                               "\n[x-meta]\n"
                               "by = \"me\"\n"
                               "\n[[dynamodb.get]]\n"
                               "name = \"Load\"\n"
                               "dependsOn = \"Other\"\n"
                               "region = \"eu-west-1\"\n"
                               "tableArn = \"" +
                               arn +
                               "\"\n"
                               "tags = [\"t\"]\n"
                               "x-alpha = 2\n"
                               "x-zeta = 1\n"
                               "\n[dynamodb.get.keyValues]\n"
                               "id = \"1\"\n"
                               "\"odd key\" = \"tab\\there \\\"q\\\" \\u001F \xc3\xa9\"\n"
                               "\n[[dynamodb.query]]\n"
                               "name = \"Other\"\n"
                               "description = \"two\\nlines\"\n"
                               "tableArn = \"" +
                               arn +
                               "\"\n"
                               "keyConditionExpression = '''\n"
                               "pk = :p\nAND sk > :s'''\n";
  const std::string text = written(document);
  EXPECT_EQ(text, expected);

  // Read back and written again: the same document and the same bytes.
  auto reread = document::parse(text, std::nullopt);
  ASSERT_TRUE(reread.has_value()) << reread.error()[0].to_string();
  EXPECT_EQ(reread->operations.size(), 2U);
  EXPECT_EQ(reread->operations[0].fields.at("keyValues"), document.operations[0].fields.at("keyValues"));
  EXPECT_EQ(written(*reread), text);
}

TEST(WexlWriter, DsqlOperationMakesVersionOneOne) {
  Document document = base_document();
  std::string expected = "version = \"1.1\"\nname = \"Orders\"\n\n[defaults]\nregion = \"eu-west-1\"\n";
  for (int i = 0; i < 10; ++i) {
    const std::string name = "Tables " + std::to_string(i);
    document.operations.push_back(op(OperationKind::dynamodb_list_tables, {{"name", S(name)}, {"limit", I(5)}}));
    expected += "\n[[dynamodb.listTables]]\nname = \"" + name + "\"\nlimit = 5\n";
    // The DSQL operation goes in right after Tables 6, which puts it at index 7 between operations
    // of another kind. The expected text grows in step, so the writer has to keep this order
    // instead of grouping by kind.
    if (i == 6) {
      document.operations.push_back(
          op(OperationKind::dsql_query,
             {{"sql", S("SELECT 1")},
              {"name", S("Ping")},
              {"databaseRole", S("admin")},
              {"clusterArn", S("arn:aws:dsql:eu-west-1:123456789012:cluster/abcdefghijklmnopqrstuvwxyz")}}));
      expected +=
          "\n[[dsql.query]]\nname = \"Ping\"\n"
          "clusterArn = \"arn:aws:dsql:eu-west-1:123456789012:cluster/abcdefghijklmnopqrstuvwxyz\"\n"
          "databaseRole = \"admin\"\n"
          "sql = \"SELECT 1\"\n";
    }
  }
  EXPECT_EQ(written(document), expected);

  // Without the DSQL operation the same document declaring "1.1" says "1.0".
  document.version = "1.1";
  // Index 7 is the DSQL operation, after Tables 0 to 6.
  document.operations.erase(document.operations.begin() + 7);
  EXPECT_TRUE(written(document).starts_with("version = \"1.0\"\nname = \"Orders\"\n"));
}

TEST(WexlWriter, LongActionsBreakOverLines) {
  Document document = base_document();
  value::List actions;
  actions.push_back(M({{"action", S("delete")}, {"tableArn", S(arn)}, {"keyValues", M({{"id", S("1")}})}}));
  actions.push_back(M({{"action", S("delete")}, {"tableArn", S(arn)}, {"keyValues", M({{"id", S("2")}})}}));
  document.operations = {
      op(OperationKind::dynamodb_transact_write,
         {{"name", S("W")}, {"tableArn", S(arn)}, {"actions", value::Value::list(std::move(actions))}})};
  const std::string text = written(document);
  // The inline tables themselves are broken over lines. TOML 1.0 does not allow that, so the parse
  // below also shows that the document reader accepts the layout.
  EXPECT_NE(text.find("actions = [\n  {\n    action = \"delete\",\n    tableArn = \""), std::string::npos) << text;
  EXPECT_NE(text.find("  },\n]\n"), std::string::npos) << text;
  auto reread = document::parse(text, std::nullopt);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(written(*reread), text);
}

TEST(WexlWriter, Refusals) {
  Document document = base_document();
  // The extension key y lacks the x- prefix, yet the one diagnostic expected names just the entry
  // from unknown_fields.
  document.unknown_fields = {{"other", I(1)}};
  document.extensions = {{"y", I(1)}};
  auto text = writer::write(document);
  ASSERT_FALSE(text.has_value());
  ASSERT_EQ(text.error().size(), 1U);
  EXPECT_EQ(text.error()[0].message, "Unknown top-level field must be corrected before saving");
  EXPECT_EQ(text.error()[0].unknown_keys, std::vector<std::string>{"other"});

  document = base_document();
  // The division gives infinity, which has no place in the output. The diagnostic must name both
  // the field and the operation holding it, so that a user can find the value.
  document.operations = {op(OperationKind::dynamodb_list_tables, {{"name", S("L")}, {"x-f", F(1.0 / 0.0)}})};
  text = writer::write(document);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error()[0].field, "x-f");
  EXPECT_EQ(text.error()[0].operation, "L");
}

TEST(WexlWriter, Marker) {
  // The keys are passed out of order, and version, type and created must come out in that
  // sequence. Within metadata, author has to precede the tags section, or it would be read as one
  // of the tags.
  auto text = writer::write_marker({{"type", S("corvabel-collection")},
                                    {"version", S("1.0")},
                                    {"created", S("2026-01-01T00:00:00Z")},
                                    {"metadata", M({{"tags", M({{"a", S("b")}})}, {"author", S("me")}})}});
  ASSERT_TRUE(text.has_value()) << text.error()[0].to_string();
  EXPECT_EQ(*text,
            "version = \"1.0\"\ntype = \"corvabel-collection\"\ncreated = "
            "\"2026-01-01T00:00:00Z\"\n\n[metadata]\nauthor = \"me\"\n\n[metadata.tags]\na = "
            "\"b\"\n");
}
