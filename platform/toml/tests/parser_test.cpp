/*
 * Runs the TOML parser on short documents and checks the tree, the source ranges, the error texts
 * and the nesting limit. Parsing tests first assert success or failure, then read the result
 * through lookups whose pointers refer into the parsed root, so the root has to outlive them.
 * Ranges are compared as the text they cover, which keeps the expectations readable as excerpts of
 * the source. The last test builds a table directly, without the parser.
 */
#include <gtest/gtest.h>
#include <string>
#include <string_view>

#include "platform/toml/parser.hpp"

namespace toml = platform::toml;

namespace {

// `end` is exclusive, hence the subtraction. A missing range records a failure and yields an empty
// view, so the calling test can go on. The view points into `text`, which must stay alive.
std::string_view cut(std::string_view text, const std::optional<toml::Span>& span) {
  EXPECT_TRUE(span.has_value());
  return span ? text.substr(span->start, span->end - span->start) : std::string_view();
}

std::vector<std::string> keys_of(const toml::Table& table) {
  std::vector<std::string> keys;
  for (const toml::Entry& entry : table.entries()) {
    keys.push_back(entry.key);
  }
  return keys;
}

}  // namespace

// The root's range takes in the whole text, while a block's range stops at its last value. The
// blank line after the first block and the comment after the second therefore belong to the root's
// range only.
TEST(TomlParser, SpansCutTheSourceOfKeysValuesTablesAndBlocks) {
  const std::string_view text =
      "version = \"1.0\"\n"
      "limit = +1_000 # note\n"
      "\n"
      "[[dynamodb.get]]\n"
      "name = 'first'\n"
      "keyValues = { pk = \"a\", sk.n = 2 }\n"
      "\n"
      "[[dynamodb.get]]\n"
      "name = \"second\"\n"
      "# trailing comment\n";
  const auto root = toml::parse(text);
  ASSERT_TRUE(root.has_value()) << root.error().message;
  EXPECT_EQ(root->span(), (toml::Span{0, text.size()}));

  const toml::Entry* limit = root->find_entry("limit");
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(cut(text, limit->key_span), "limit");
  EXPECT_EQ(cut(text, limit->item.span()), "+1_000");  // the exact text of the number
  EXPECT_EQ(*limit->item.as_value()->as_integer(), 1000);

  const toml::Table* dynamodb = root->find("dynamodb")->as_table();
  ASSERT_NE(dynamodb, nullptr);
  const toml::Item* get = dynamodb->find("get");
  ASSERT_EQ(get->kind(), toml::ItemKind::array_of_tables);
  const auto& blocks = get->as_array_of_tables()->tables();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(cut(text, blocks[0].span()), "[[dynamodb.get]]\nname = 'first'\nkeyValues = { pk = \"a\", sk.n = 2 }");
  EXPECT_EQ(cut(text, blocks[1].span()), "[[dynamodb.get]]\nname = \"second\"");
  // The array of tables has no text of its own: its range runs from the start of the first block
  // to the end of the last.
  EXPECT_EQ(get->span()->start, blocks[0].span()->start);
  EXPECT_EQ(get->span()->end, blocks[1].span()->end);

  const toml::Value* key_values = blocks[0].find("keyValues")->as_value();
  EXPECT_EQ(cut(text, key_values->span()), "{ pk = \"a\", sk.n = 2 }");
  const toml::Table& inline_table = *key_values->as_table();
  EXPECT_TRUE(inline_table.is_inline());
  EXPECT_EQ(cut(text, inline_table.find("pk")->span()), "\"a\"");
  EXPECT_EQ(cut(text, inline_table.find_entry("pk")->key_span), "pk");
  // `sk.n = 2` creates `sk` implicitly inside the inline table. It is held as a value, like other
  // inline tables, and the dotted flag tells it from one written with braces.
  EXPECT_TRUE(inline_table.find("sk")->as_value()->as_table()->is_dotted());
}

TEST(TomlParser, EntriesKeepDocumentOrder) {
  const auto root = toml::parse(
      "zeta = 1\n"
      "alpha.inner = 2\n"
      "[later.b]\n"
      "[later.a]\n"
      "[middle]\n"
      "[later]\n"
      "c = 3\n");
  ASSERT_TRUE(root.has_value()) << root.error().message;
  // A table takes its place where it is first mentioned: `later` comes into being at `[later.b]`,
  // ahead of `middle`, although its own header stands last. That header reopens it, so `c` follows
  // `b` and `a`.
  EXPECT_EQ(keys_of(*root), (std::vector<std::string>{"zeta", "alpha", "later", "middle"}));
  EXPECT_EQ(keys_of(*root->find("later")->as_table()), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(TomlParser, TablesMadeByAHeaderPathPointAtThatHeader) {
  const std::string_view text = "a = 1\n[x.y]\nk = 2\n";
  const auto root = toml::parse(text);
  ASSERT_TRUE(root.has_value());
  // `x` has no header of its own and gets just the header that created it, while the range of `y`
  // goes on to its last value.
  EXPECT_EQ(cut(text, root->find("x")->span()), "[x.y]");
  EXPECT_EQ(cut(text, root->find("x")->as_table()->find("y")->span()), "[x.y]\nk = 2");
}

// 200 entries are well past the 16 up to which a table scans linearly, so the lookups here run at
// a size where the hash index applies. Keys end at `k199`, which makes `k200` the first one
// absent.
TEST(TomlParser, ManyKeysInOneTableStillFindDuplicates) {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  }
  const auto root = toml::parse(text);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root->find("k150")->as_value()->as_integer(), 150);
  EXPECT_EQ(root->find("k200"), nullptr);
  const auto duplicate = toml::parse(text + "k7 = 0\n");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().message, "duplicate key `k7`");
}

TEST(TomlParser, ErrorsNameTheFaultAndItsBytes) {
  struct Case {
    std::string_view text;
    std::string_view message;
    std::string_view bytes;
  };
  // Each row gives a text, the message and the source bytes the error must cover. A duplicate key
  // is reported with its whole assignment, not the key alone. The integer is one above the largest
  // 64-bit signed value, 1e400 exceeds the range of a double, and 2023 is not a leap year.
  const Case cases[] = {
      {"a = 1\na = 2\n", "duplicate key `a`", "a = 2"},
      {"a = \"abc\n", "unterminated string", "\"abc"},
      {"a = \"\\q\"\n", "invalid escape sequence", "\\q"},
      {"a = 01\n", "leading zeros are not allowed", "01"},
      {"a = 9223372036854775808\n", "integer out of range", "9223372036854775808"},
      {"a = 1e400\n", "float out of range", "1e400"},
      {"a = 2023-02-29\n", "invalid date", "2023-02-29"},
      {"[t]\n[t]\n", "table `t` is defined more than once", "[t]"},
      {"a = { b = 1 }\na.c = 2\n", "inline table `a` cannot be extended", "a.c = 2"},
      {"a =\n", "expected a value", "\n"},
      {"a = 1 b = 2\n", "expected a line break after a value or table header", "b"},
      {"a = \"\xff\"\n", "invalid UTF-8", "\xff"},
  };
  for (const Case& c : cases) {
    const auto result = toml::parse(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().message, c.message) << c.text;
    // `value()` throws when an error has no range, so a row fails if its error carries none.
    const toml::Span span = result.error().span.value();
    const std::string_view bytes = c.text.substr(span.start, span.end - span.start);
    // An error at a line end points at the position only.
    EXPECT_EQ(bytes.empty() ? std::string_view("\n") : bytes, c.bytes) << c.text;
  }
}

TEST(TomlParser, RenderedErrorShowsLineColumnInCharactersAndCarets) {
  const std::string_view text = "a = 1\nb = 2\nkey = \"ü€\" 7\n";
  const auto result = toml::parse(text);
  ASSERT_FALSE(result.has_value());
  // The stray 7 is the twelfth character of its line. Counted in bytes it would be the fifteenth,
  // because "ü" takes two bytes and "€" three, and the caret would then stand too far right.
  EXPECT_EQ(toml::render_error(result.error(), text),
            "TOML parse error at line 3, column 12\n"
            "3 | key = \"ü€\" 7\n"
            "  |            ^\n"
            "expected a line break after a value or table header\n");
  // Without a range there is no line to quote, so the message and a line break are all that is
  // rendered.
  EXPECT_EQ(toml::render_error(toml::ParseError{"no place", std::nullopt}, text), "no place\n");
}

TEST(TomlParser, LineColumnCountsCharacters) {
  // "é" fills bytes 3 and 4, so `x` at byte 5 is column 2. The final line break at byte 6 opens an
  // empty third line, which is where an offset past the end lands.
  const std::string_view text = "ab\n\xc3\xa9x\n";
  EXPECT_EQ(toml::line_column(text, 0), (toml::LineColumn{1, 1}));
  EXPECT_EQ(toml::line_column(text, 3), (toml::LineColumn{2, 1}));
  EXPECT_EQ(toml::line_column(text, 4), (toml::LineColumn{2, 1}));  // inside "é": its start
  EXPECT_EQ(toml::line_column(text, 5), (toml::LineColumn{2, 2}));
  EXPECT_EQ(toml::line_column(text, 99), (toml::LineColumn{3, 1}));  // past the end: the end
}

TEST(TomlParser, NestingIsBounded) {
  // Builds balanced arrays: depth 2 gives `a = [[]]`.
  const auto nested = [](std::size_t depth) {
    return "a = " + std::string(depth, '[') + std::string(depth, ']') + "\n";
  };
  // The key "a" is one level; arrays fill the rest.
  EXPECT_TRUE(toml::parse(nested(toml::max_nesting_depth - 1)).has_value());
  // One array more than the accepted case above, so the pair pins the limit exactly.
  const auto too_deep = toml::parse(nested(toml::max_nesting_depth));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message, "nesting too deep");

  // Ends up with `max_nesting_depth + 1` key segments, tried below both as a dotted key and as a
  // table header, since either form nests tables without brackets.
  std::string dotted = "a";
  for (std::size_t i = 0; i < toml::max_nesting_depth; ++i) {
    dotted += ".a";
  }
  EXPECT_FALSE(toml::parse(dotted + " = 1\n").has_value());
  EXPECT_FALSE(toml::parse("[" + dotted + "]\n").has_value());
  // The braces are never closed, so the text is invalid anyway; the parser has to return an error
  // here and not use up the stack by recursing once per brace.
  EXPECT_FALSE(toml::parse(std::string(100000, '{')).has_value());
}

TEST(TomlParser, DateTimesRenderAsText) {
  struct Case {
    std::string_view source;
    std::string_view text;
    toml::DateTime::Kind kind;
  };
  // The output is one normal form: a space or "t" becomes "T", "z" becomes "Z", missing seconds
  // become ":00" and trailing zeros of a fraction go. A tenth fraction digit is dropped, as
  // nanoseconds hold nine. The offset "-00:00" keeps its sign.
  const Case cases[] = {
      {"1979-05-27", "1979-05-27", toml::DateTime::Kind::local_date},
      {"07:32:00", "07:32:00", toml::DateTime::Kind::local_time},
      {"07:32", "07:32:00", toml::DateTime::Kind::local_time},
      {"00:32:00.500", "00:32:00.5", toml::DateTime::Kind::local_time},
      {"00:32:00.000", "00:32:00", toml::DateTime::Kind::local_time},
      {"00:32:00.1234567891", "00:32:00.123456789", toml::DateTime::Kind::local_time},
      {"1979-05-27 07:32:00", "1979-05-27T07:32:00", toml::DateTime::Kind::local_date_time},
      {"1979-05-27t07:32:00z", "1979-05-27T07:32:00Z", toml::DateTime::Kind::offset_date_time},
      {"1979-05-27T00:32:00.999999-07:00", "1979-05-27T00:32:00.999999-07:00", toml::DateTime::Kind::offset_date_time},
      {"1979-05-27T00:32:00-00:00", "1979-05-27T00:32:00-00:00", toml::DateTime::Kind::offset_date_time},
  };
  for (const Case& c : cases) {
    // The text has no final line break, so the value also has to end properly at the end of input.
    const auto root = toml::parse("t = " + std::string(c.source));
    ASSERT_TRUE(root.has_value()) << c.source << ": " << root.error().message;
    const toml::DateTime* when = root->find("t")->as_value()->as_date_time();
    ASSERT_NE(when, nullptr) << c.source;
    EXPECT_EQ(when->to_string(), c.text);
    EXPECT_EQ(when->kind, c.kind) << c.source;
  }
}

TEST(TomlParser, TablesBuiltInMemoryRefuseDuplicateKeys) {
  toml::Table table;
  EXPECT_TRUE(table.insert("b", toml::Item(toml::Value(std::int64_t{1}))));
  EXPECT_TRUE(table.insert("a", toml::Item(toml::Value("x"))));
  // The refused insert has another type as well as another value; the checks below show that the
  // first value and the order survive.
  EXPECT_FALSE(table.insert("b", toml::Item(toml::Value(true))));
  EXPECT_EQ(keys_of(table), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(*table.find("b")->as_value()->as_integer(), 1);
  // Ranges come from parsing, so an item built in memory has none.
  EXPECT_FALSE(table.find("a")->span().has_value());
  EXPECT_TRUE(toml::Value(toml::Table()).as_table()->is_inline());
}
