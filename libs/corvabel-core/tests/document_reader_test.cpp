/*
 * Runs the document reader over small WEXL texts and checks the operations, spans and diagnostics
 * that come out. parse_for_editing has two outcomes: it refuses a text with a list of diagnostics,
 * or it returns a document that may still carry findings; failure_of and editable_of each expect
 * one of these. Lines and columns count from 1 and in characters, while spans hold byte offsets.
 * The last test moves findings made in one text back to their places in another, using the
 * operations' spans and the kept source text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "corvabel/core/wexl/document/reader.hpp"
#include "test_values.hpp"

using namespace corvabel::core::wexl;
using namespace corvabel::core::wexl::value::test;
namespace document = corvabel::core::wexl::document;

namespace {

const std::string header = "version = \"1.0\"\nname = \"Orders\"\n\n[defaults]\nregion = \"eu-west-1\"\n";

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. If the text reads
// after all, the test is marked failed and an empty list comes back, so callers check the size
// before they index.
std::vector<Diagnostic> failure_of(const std::string& text, document::DocumentPath path = std::nullopt) {
  auto read = document::parse_for_editing(text, path);
  EXPECT_FALSE(read.has_value()) << text;
  return read ? std::vector<Diagnostic>{} : read.error();
}

// Success here does not mean a faultless document: findings that still allow editing are in its
// diagnostics. On a refusal the test fails and an empty document is returned.
document::EditableDocument editable_of(const std::string& text, document::DocumentPath path = std::nullopt) {
  auto read = document::parse_for_editing(text, path);
  EXPECT_TRUE(read.has_value()) << text << (read ? "" : read.error()[0].to_string());
  return read ? *read : document::EditableDocument{};
}

// Compares the whole message, not a part of it, and accepts it at any place in the list, for tests
// where other findings may stand beside it.
bool has_message(const std::vector<Diagnostic>& diagnostics, std::string_view message) {
  for (const auto& diagnostic : diagnostics) {
    if (diagnostic.message == message) return true;
  }
  return false;
}

}  // namespace

TEST(WexlReaderLineColumn, CountsCharactersAndLines) {
  // Each "é" takes two bytes, so the second line starts at byte 3 and its x is byte 7 but column
  // 3. An offset past the end, such as 999, is taken as the end of the text, just after the y.
  const std::string text = "ab\n\xc3\xa9\xc3\xa9x\ny";  // "ab", "ééx", "y"
  struct Case {
    std::size_t offset;
    document::LineColumn expected;
  };
  const std::vector<Case> cases = {
      {0, {1, 1}}, {2, {1, 3}}, {3, {2, 1}}, {4, {2, 1}},  // inside "é": its start
      {5, {2, 2}}, {7, {2, 3}}, {9, {3, 1}}, {999, {3, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(document::line_column(text, c.offset), c.expected) << c.offset;
  // A carriage return is an ordinary character.
  EXPECT_EQ(document::line_column("a\r\nb\r", 2), (document::LineColumn{1, 3}));
  // Offset 5 is the end of the text, so the position is one past the last carriage return: b is
  // column 1, the return is column 2, the end is column 3.
  EXPECT_EQ(document::line_column("a\r\nb\r", 5), (document::LineColumn{2, 3}));
  EXPECT_EQ(document::line_column("", 3), (document::LineColumn{1, 1}));

  // An index of the line starts answers the same, in any order of offsets.
  const document::LineIndex index(text);
  for (const auto& c : cases) EXPECT_EQ(index.position(c.offset), c.expected) << c.offset;
  // The literal is split before the b because b is a hex digit and would otherwise be read as part
  // of the \xa9 escape.
  const std::string crlf = "a\r\n\xc3\xa9" "b\r\n\ncd\xe2\x82\xac";
  const document::LineIndex crlf_index(crlf);
  // Goes one byte beyond the end, so the index must limit large offsets in the same way as
  // line_column.
  for (std::size_t offset = 0; offset <= crlf.size() + 1; ++offset) {
    EXPECT_EQ(crlf_index.position(offset), document::line_column(crlf, offset)) << offset;
  }
  // Asks again from the end backwards, so an index that relied on rising offsets would fail. The
  // test comes before the decrement, which lets the unsigned counter visit 0 and stop without
  // wrapping.
  for (std::size_t offset = crlf.size() + 1; offset-- > 0;) {
    EXPECT_EQ(crlf_index.position(offset), document::line_column(crlf, offset)) << offset;
  }
}

TEST(WexlReaderLineColumn, InlineOperationsOnOneLineGetTheirOwnColumns) {
  const std::string text =
      "version = \"1.0\"\nname = \"n\"\ndynamodb.listTables = [{ name = \"a\" }, { name = \"b\" }, { name = \"c\" }]\n";
  auto read = document::parse_for_editing(text, std::nullopt);
  ASSERT_TRUE(read);
  const auto& operations = read->document.operations;
  ASSERT_EQ(operations.size(), 3U);
  // The text before the first brace is 23 characters long, so that brace is column 24. Each inline
  // table takes 14 characters and the comma and space 2 more, which gives 40 and 56.
  const std::uint64_t columns[] = {24, 40, 56};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(operations[i].span.has_value());
    EXPECT_EQ(operations[i].span->line, 3U);
    EXPECT_EQ(operations[i].span->column, columns[i]) << i;
    // The span's start is a byte offset into the text and points at the opening brace itself.
    EXPECT_EQ(text[operations[i].span->start], '{');
  }
}

TEST(WexlReaderPointer, EscapesTildeThenSlash) {
  EXPECT_EQ(document::pointer_child("", "version"), "/version");
  // The parent is taken as already escaped and only the new key is changed: "b/~c" becomes
  // "b~1~0c". Replacing the slash first would escape the tilde of its own "~1" again and give
  // "b~01~0c".
  EXPECT_EQ(document::pointer_child("/a", "b/~c"), "/a/b~1~0c");
}

TEST(WexlReader, KeepsSourceOrderAndSpans) {
  const std::string text = header +
                           "[[dynamodb.put]]\nname = \"P\"\ntableArn = "
                           "\"arn:aws:dynamodb:eu-west-1:123456789012:table/t\"\nitem = { id = \"1\" }\n\n"
                           "[[athena.query]]\nname = \"Q\"\nquery = \"SELECT 1\"\n\n"
                           "[[dynamodb.get]]\nname = \"G\"\ntableArn = "
                           "\"arn:aws:dynamodb:eu-west-1:123456789012:table/t\"\nkeyValues = { id = \"1\" }\n";
  auto editable = editable_of(text);
  // TOML gathers both dynamodb blocks under one key, so walking the tree by namespace would give
  // P, G, Q. The order must come from where the blocks stand in the text.
  ASSERT_EQ(editable.document.operations.size(), 3U);
  EXPECT_EQ(editable.document.operations[0].name(), "P");
  EXPECT_EQ(editable.document.operations[1].name(), "Q");
  EXPECT_EQ(editable.document.operations[2].name(), "G");
  ASSERT_TRUE(editable.document.operations[1].span.has_value());
  EXPECT_EQ(editable.document.operations[1].span->line, 11U);
  EXPECT_EQ(editable.document.operations[1].span->column, 1U);
  EXPECT_TRUE(editable.document.operations[0].span->start < editable.document.operations[1].span->start);
}

TEST(WexlReader, SchemaFindingLocatedAtItsBlock) {
  const std::string text = header +
                           "[[dynamodb.get]]\nname = \"First\"\ntableArn = "
                           "\"arn:aws:dynamodb:eu-west-1:123456789012:table/t\"\nkeyValues = { id = \"1\" }\n\n"
                           "[[dynamodb.get]]\nname = \"Second\"\ntableArn = 5\nkeyValues = { id = \"1\" }\n";
  auto editable = editable_of(text);
  ASSERT_FALSE(editable.diagnostics.empty());
  const Diagnostic& diagnostic = editable.diagnostics[0];
  EXPECT_EQ(diagnostic.operation, "Second");
  EXPECT_EQ(diagnostic.field, "tableArn");
  EXPECT_EQ(diagnostic.line, 11U);
  EXPECT_EQ(diagnostic.column, 1U);
}

TEST(WexlReader, FailuresOfTheTree) {
  struct Case {
    const char* what;
    std::string text;
    document::DocumentPath path;
    std::string code;
    std::string message;
    std::optional<std::string> field;
    std::optional<std::uint64_t> line;
  };
  // In each case reading stops with a single diagnostic that has no line and names no operation.
  // The extension is case-sensitive, and a file called only .wexl counts as having none. For inf
  // the field is a pointer, where the 0 is the position of the block in its array.
  const std::vector<Case> cases = {
      {"bom", "\xEF\xBB\xBF" + header, std::nullopt, "WEXL_SYNTAX", "a byte order mark is not permitted", {}, {}},
      {"upper-case extension",
       header,
       "/d/Orders.WEXL",
       "WEXL_SCHEMA",
       "documents must use the .wexl extension",
       {},
       {}},
      {"dot file", header, "/d/.wexl", "WEXL_SCHEMA", "documents must use the .wexl extension", {}, {}},
      {"inf",
       header + "[[dynamodb.get]]\nlimit = inf\n",
       std::nullopt,
       "WEXL_TYPE_MISMATCH",
       "inf and nan are forbidden",
       "/dynamodb/get/0/limit",
       {}},
  };
  for (const auto& c : cases) {
    auto diagnostics = failure_of(c.text, c.path);
    ASSERT_EQ(diagnostics.size(), 1U) << c.what;
    EXPECT_EQ(diagnostics[0].code, c.code) << c.what;
    EXPECT_EQ(diagnostics[0].message, c.message) << c.what;
    EXPECT_EQ(diagnostics[0].field, c.field) << c.what;
    EXPECT_EQ(diagnostics[0].line, c.line) << c.what;
    EXPECT_FALSE(diagnostics[0].operation.has_value()) << c.what;
  }
}

TEST(WexlReader, SyntaxErrorColumnCountsCharacters) {
  // The stray x is the tenth character of its line. Counted in bytes it would be the twelfth,
  // because each "é" has two.
  auto diagnostics = failure_of("a = 1\nb = 2\nc = \"\xc3\xa9\xc3\xa9\" x\n");
  ASSERT_EQ(diagnostics.size(), 1U);
  EXPECT_EQ(diagnostics[0].code, "WEXL_SYNTAX");
  EXPECT_EQ(diagnostics[0].line, 3U);
  EXPECT_EQ(diagnostics[0].column, 10U);
}

TEST(WexlReader, TooDeepIsASyntaxError) {
  std::string text = header + "v = ";
  // The brackets balance, so the depth of 200 is the only thing wrong with the text.
  for (int i = 0; i < 200; ++i) text += '[';
  for (int i = 0; i < 200; ++i) text += ']';
  auto diagnostics = failure_of(text + "\n");
  ASSERT_EQ(diagnostics.size(), 1U);
  EXPECT_EQ(diagnostics[0].code, "WEXL_SYNTAX");
}

TEST(WexlReader, UnknownHeaderAndNamespace) {
  // A wrong version does not end the check: the unknown header is reported after it, and at least
  // one schema finding follows. Later entries may vary in number, so only the first three are
  // read.
  auto diagnostics = failure_of("version = \"2.0\"\nname = \"Orders\"\n[[dynamodb.nope]]\nname = \"N\"\n");
  ASSERT_GE(diagnostics.size(), 3U);
  EXPECT_EQ(diagnostics[0].code, "WEXL_UNSUPPORTED_VERSION");
  EXPECT_EQ(diagnostics[1].message, "unknown operation header");
  EXPECT_EQ(diagnostics[1].field, "dynamodb.nope");
  EXPECT_EQ(diagnostics[2].code, "WEXL_SCHEMA");

  // An array of tables under an unknown root key is taken for an operation and refused. The plain
  // [billing] table below is kept as an unknown field instead.
  diagnostics = failure_of(header + "[[billing.query]]\nname = \"B\"\n");
  EXPECT_TRUE(has_message(diagnostics, "unknown operation namespace"));

  // Keys that are x or start with x- are extensions, even when they are written like an operation
  // header, as x-notes.item is.
  auto editable = editable_of(header + "[billing]\nplan = \"gold\"\n[x]\nnote = 1\n[[x-notes.item]]\na = 1\n");
  EXPECT_TRUE(editable.document.unknown_fields.contains("billing"));
  EXPECT_TRUE(editable.document.extensions.contains("x"));
  EXPECT_TRUE(editable.document.extensions.contains("x-notes"));
  EXPECT_TRUE(editable.document.operations.empty());
  // Neither the unknown billing table nor x-notes is listed as a present section, though both are
  // in the text.
  EXPECT_EQ(editable.document.present_sections, (std::set<std::string, std::less<>>{"defaults", "x"}));
}

// A document refused for one header is checked whole as it was written:
// its other operations, whose fields were already taken for the operation
// list, still read as complete.
TEST(WexlReader, RefusedDocumentChecksItsOtherOperationsAsWritten) {
  // The same operation is written once as a block and once as an inline table, since both forms
  // must survive the refusal.
  for (const std::string& operations :
       {std::string("[[dynamodb.get]]\nname = \"A\"\ntableArn = \"arn:aws:dynamodb:eu-west-1:123456789012:table/t\"\n"
                    "keyValues = { id = \"1\" }\n"),
        std::string("[dynamodb]\nget = [ { name = \"A\", tableArn = "
                    "\"arn:aws:dynamodb:eu-west-1:123456789012:table/t\", keyValues = { id = \"1\" } } ]\n")}) {
    auto diagnostics = failure_of(header + operations + "[[dynamodb.nope]]\nname = \"N\"\n");
    EXPECT_TRUE(has_message(diagnostics, "unknown operation header")) << operations;
    // A finding can name the operation or only point at its place in the tree, so both are
    // checked. Had the fields been lost, the schema check could report A as incomplete.
    for (const auto& diagnostic : diagnostics) {
      EXPECT_NE(diagnostic.operation, "A") << operations << diagnostic.to_string();
      EXPECT_FALSE(diagnostic.field.value_or("").starts_with("/dynamodb/get")) << operations << diagnostic.to_string();
    }
  }
}

TEST(WexlReader, InlineTableBlocksAndShape) {
  // Inline tables in an array give the same operations as [[dynamodb.get]] blocks.
  auto editable = editable_of(header +
                              "[dynamodb]\nget = [ { name = \"A\", tableArn = "
                              "\"arn:aws:dynamodb:eu-west-1:123456789012:table/t\", keyValues = { id = \"1\" } },"
                              " { name = \"B\", tableArn = \"arn:aws:dynamodb:eu-west-1:123456789012:table/t\", "
                              "keyValues = { id = \"2\" } } ]\n");
  ASSERT_EQ(editable.document.operations.size(), 2U);
  EXPECT_EQ(editable.document.operations[1].name(), "B");

  // One element that is not a table, here the 3, refuses the document even though the operation
  // beside it is complete.
  failure_of(header +
             "[dynamodb]\nget = [ { name = \"A\", tableArn = \"arn:aws:dynamodb:eu-west-1:123456789012:table/t\", "
             "keyValues = { id = \"1\" } }, 3 ]\n");
  // A single [dynamodb.get] table is refused as well: an operation must be an element of an array.
  failure_of(header +
             "[dynamodb.get]\nname = \"A\"\ntableArn = \"arn:aws:dynamodb:eu-west-1:123456789012:table/t\"\nkeyValues "
             "= { id = \"1\" }\n");
}

TEST(WexlReader, MarkersAndFileStem) {
  // Two signs mark a collection marker, and either is enough: the file name, even over ordinary
  // request text, or the type key, even without a path.
  auto diagnostics = failure_of(header, "/d/collection.wexl");
  EXPECT_TRUE(has_message(diagnostics, "collection markers must be loaded as collection.wexl markers"));
  diagnostics = failure_of("type = \"corvabel-collection\"\n" + header);
  EXPECT_TRUE(has_message(diagnostics, "collection markers must be loaded as collection.wexl markers"));

  auto editable = editable_of(header, "/d/orders.wexl");
  ASSERT_EQ(editable.diagnostics.size(), 1U);
  EXPECT_EQ(editable.diagnostics[0].message, "request name must equal the file stem");
  EXPECT_EQ(editable.diagnostics[0].path, "/d/orders.wexl");
  EXPECT_EQ(editable.diagnostics[0].line, 2U);
  EXPECT_FALSE(document::parse(header, std::filesystem::path("/d/orders.wexl")).has_value());

  // With a matching stem, parse succeeds and keeps both the path and the complete text as the
  // document's source.
  auto parsed = document::parse(header, std::filesystem::path("/d/Orders.wexl"));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->source.has_value());
  EXPECT_EQ(parsed->source->path, "/d/Orders.wexl");
  EXPECT_EQ(parsed->source->text, header);
}

TEST(WexlReader, VersionAsNumberIsLeftToTheSchema) {
  // TOML reads 1.0 without quotes as a float. The MAJOR.MINOR check handles strings only and must
  // stay silent, so the findings on /version come from the schema.
  auto diagnostics = failure_of("version = 1.0\nname = \"Orders\"\n");
  ASSERT_FALSE(diagnostics.empty());
  for (const auto& diagnostic : diagnostics) {
    EXPECT_EQ(diagnostic.field, "/version");
    EXPECT_NE(diagnostic.message, "version must have MAJOR.MINOR format");
  }
}

// A document prepared from its canonical text has its diagnostics moved back
// to the lines of the text it was read from, comments and all.
TEST(WexlReaderRelocate, PositionsOfAnotherTextGoBackToTheUsersText) {
  // An entry's file line is its index plus one. Two faults are planted: the name differs from the
  // stem Other, and Write depends on an operation that does not exist.
  const std::vector<std::string> lines = {
      "# Orders, kept by hand",
      "version = \"1.0\"",
      "",
      "# shown in the list",
      "name = \"Orders\"",
      "",
      "[variables]",
      "copy = \"x\"",
      "",
      "# first the read",
      "[[dynamodb.get]]",
      "name = \"Read\"",
      "tableArn = \"arn:aws:dynamodb:eu-west-1:123456789012:table/orders\"",
      "keyValues = { id = \"1\" }",
      "[[dynamodb.put]]",  // line 15
      "name = \"Write\"",
      "dependsOn = \"Nowhere\"",
      "tableArn = \"arn:aws:dynamodb:eu-west-1:123456789012:table/orders\"",
      "item = { id = \"2\" }",
  };
  std::string source;
  std::string bare;  // the same document without comments or blank lines
  for (const std::string& line : lines) {
    source += line + "\n";
    if (!line.empty() && !line.starts_with('#')) bare += line + "\n";
  }
  // This operation is in neither the user's file nor the bare text. It brings findings of its own:
  // the table is not an ARN, and its name collides with the variable copy.
  const std::string copy = "[[dynamodb.put]]\nname = \"Copy\"\ntableArn = \"x\"\nitem = { id = \"3\" }\n";
  const std::filesystem::path path = "/c/Other.wexl";

  // Where the editor, reading the file itself, places what is wrong with it.
  const document::EditableDocument editable = editable_of(source, path);
  // The key is the operation, or the field when a finding names no operation. Findings with the
  // same key share one entry, which works because those of an operation are all placed at its
  // header.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> in_file;
  for (const Diagnostic& d : editable.diagnostics) {
    ASSERT_TRUE(d.line.has_value()) << d.to_string();
    in_file[d.operation.value_or(d.field.value_or("-"))] = {*d.line, d.column.value_or(0)};
  }
  ASSERT_TRUE(in_file.contains("/name"));
  ASSERT_EQ(in_file["Write"], (std::pair<std::uint64_t, std::uint64_t>{15, 1}));

  // The document with one more operation made in the editor (no span), and
  // what a reading of its bare text finds, each at a line of that text.
  Document document = editable.document;
  // Copy was appended last, so back() picks it. Its span belongs to the bare text and would point
  // at an unrelated place in the source, so the next line clears it.
  document.operations.push_back(editable_of(bare + copy, path).document.operations.back());
  document.operations.back().span.reset();
  std::vector<Diagnostic> found = editable_of(bare + copy, path).diagnostics;
  ASSERT_GE(found.size(), 3U);
  // Changes the diagnostics in place, using the document only to look up positions.
  document::relocate_to_source(found, document);
  for (const Diagnostic& d : found) {
    const std::string key = d.operation.value_or(d.field.value_or("-"));
    if (key == "Copy") {  // its table, and the variable named as its result
      // Copy has no place in the user's text, so its position must be cleared, not left as a line
      // number of the other text.
      EXPECT_FALSE(d.line.has_value()) << d.to_string();
      EXPECT_FALSE(d.column.has_value()) << d.to_string();
    } else {
      ASSERT_TRUE(in_file.contains(key)) << d.to_string();
      EXPECT_EQ(std::pair(d.line.value_or(0), d.column.value_or(0)), in_file[key]) << d.to_string();
    }
  }

  // Without the text it was read from a root key has nowhere to go; the
  // operations keep their spans.
  document.source.reset();
  // Read again without Copy, so what is left are the findings on the name and on Write.
  std::vector<Diagnostic> unsourced = editable_of(bare, path).diagnostics;
  document::relocate_to_source(unsourced, document);
  for (const Diagnostic& d : unsourced) {
    if (d.field == "/name") {
      EXPECT_FALSE(d.line.has_value());
    }
    if (d.operation == "Write") {
      EXPECT_EQ(d.line, 15U);
    }
  }
}
