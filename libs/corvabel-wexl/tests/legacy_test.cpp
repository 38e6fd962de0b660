// Older request files as request documents: what carries over, what is
// refused and why.
#include <gtest/gtest.h>

#include <string>

#include <corvabel/core/wexl/document/reader.hpp>
#include <platform/toml/parser.hpp>

#include "corvabel/wexl/collections/legacy.hpp"
#include "corvabel/wexl/collections/migration.hpp"

namespace legacy = corvabel::wexl::collections::legacy;
namespace storage = corvabel::wexl::collections;
namespace toml = platform::toml;

namespace {

// The conversion works on text handed to it, so no file has to exist here; the path turns up in
// messages and in the error's path.
const std::filesystem::path kSource = "/c/req.toml";
constexpr std::string_view kArn = "arn:aws:dynamodb:us-east-1:123456789012:table/t";

// The refusal text after "{path}: ".
std::string refusal(const std::string& text) {
  // The prefix is cut by its length, so the literal below has to stay in step with `kSource`. A
  // success comes back marked `converted:`, which makes an unexpected success fail a refusal case
  // and show its text.
  auto converted = legacy::convert_legacy_request(text, kSource);
  if (converted) return "converted:\n" + *converted;
  return converted.error().substr(std::string("/c/req.toml: ").size());
}

// `extra` goes in before the two map headers, because TOML would assign lines after them to the
// map instead of the operation. The name is inserted without escaping.
std::string query(const std::string& name, const std::string& extra = "") {
  return "[[operations]]\ntype = \"query\"\nname = \"" + name +
         "\"\ntableArn = \"" + std::string(kArn) + "\"\nkeyConditionExpression = \"pk = :p\"\nconsistentRead = false\n" + extra +
         "[operations.expressionAttributeValues]\n[operations.expressionAttributeNames]\n";
}

// Converts one string of an operation's item under the given operations.
std::string rewrite(const std::string& text, const std::string& operations = "",
                    const std::string& variables = "") {
  // `text` is raw TOML, quotes included. The extra operations come before the target so that the
  // target is the last put, and the variables come last because their header ends the item table.
  const std::string source = "name = \"r\"\n" + operations + "[[operations]]\ntype = \"put\"\nname = \"target\"\n" +
                             "tableArn = \"arn\"\n[operations.item]\nv = " + text + "\n" + variables;
  auto converted = legacy::convert_legacy_request(source, kSource);
  // A leading `!` marks a refusal. Cutting at the last `: ` drops the path and the location, so
  // this works only for reasons that contain no `: ` themselves.
  if (!converted) return "!" + converted.error().substr(converted.error().rfind(": ") + 2);
  // Parsing the output again yields the string value itself, free of TOML quoting and escapes.
  auto document = toml::parse(*converted);
  if (!document) return "unreadable";
  // The dereferences here and below rely on the converted document having a `dynamodb.put` entry
  // whose `v` is still a string.
  const toml::Table& put = document->find("dynamodb")->as_table()->find("put")->as_array_of_tables()->tables().back();
  return *put.find("item")->as_value()->as_table()->find("v")->as_value()->as_string();
}

TEST(LegacyConversion, RefusesWhatCannotCarryOver) {
  struct Case {
    std::string text;
    // The whole refusal after the path, so the location is checked together with the reason.
    std::string expected;
  };
  // Operation names must differ once turned into result roots: `Get User` and `get user` both give
  // `get_user`, and so does `Get  User` with two spaces. The root may not equal a variable name
  // either. Locations count array elements but omit map keys: the nan in `v = [1, nan]` is
  // reported at `variables[1]`, and the inf under `a.b` at `operations[0].item`. Unlike the older
  // loader, the conversion refuses an unknown top-level field instead of ignoring it.
  const Case cases[] = {
      {"", "document.name: expected a string"},
      {"name = \"r\"\ndescription = \"x\"\noperations = []\n", "document.description: unknown legacy field"},
      {"name = \"r\"\n", "operations: expected an array of operations"},
      {"name = \"r\"\noperations = []\nvariables = 1\n", "variables: expected a map"},
      {"name = \"r\"\noperations = [1]\n", "operations[0]: expected an operation table"},
      {"name = \"r\"\n[[operations]]\ntype = \"scan\"\n", "operations[0].type: unsupported legacy operation"},
      {"name = \"r\"\n" + query("q", "limit = 2147483648\n"), "operations[0].limit: invalid legacy field type"},
      {"name = \"r\"\n" + query(""), "operations[0].name: operation name is empty"},
      {"name = \"r\"\n[[operations]]\ntype = \"put\"\nname = \"p\"\ntableArn = \"a\"\n",
       "operations[0].item: required legacy field is missing"},
      {"name = \"r\"\n" + query("Get User") + query("get user"),
       "operations[1].name: operation names have colliding result roots"},
      {"name = \"r\"\n" + query("Get  User") + query("get user"),
       "operations[1].name: operation names have colliding result roots"},
      {"name = \"r\"\n" + query("Get User") + "[variables]\nget_user = \"x\"\n",
       "variables: a variable collides with an operation result root"},
      {"name = \"r\"\noperations = []\n[variables]\n\"a-b\" = \"x\"\n",
       "variables: a variable name is not a WEXL identifier"},
      {"name = \"r\"\noperations = []\n[variables]\nv = [1, nan]\n",
       "variables[1]: legacy nonfinite number cannot be converted"},
      {"name = \"r\"\noperations = []\n[variables]\nv = 2024-01-01\n",
       "variables: legacy date/time value has ambiguous JSON semantics"},
      {"name = \"r\"\n[[operations]]\ntype = \"put\"\nname = \"p\"\ntableArn = \"a\"\nitem = { a = { b = inf } }\n",
       "operations[0].item: legacy nonfinite number cannot be converted"},
      {"name = [\"r\"\n", "document: invalid legacy TOML"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.expected) << c.text;
}

TEST(LegacyConversion, WritesTheDocumentInKeyOrder) {
  // The source puts dollars and templates in several fields, because the conversion treats them
  // differently depending on where they stand.
  const std::string text = "name = \"r\"\n" +
                           query("Find User", "limit = -5\nindexName = \"by$x\"\n") +
                           "[[operations]]\ntype = \"update\"\nname = \"u\"\ntableArn = \"arn:${region}\"\n"
                           "setExpression = \"a = ${x}\"\n"
                           "[operations.keyValues]\n\"price$\" = \"${find_user.count}\"\n"
                           "[operations.expressionAttributeValues]\n\":v$\" = { \"$__number\" = \"12.50\" }\n"
                           "\":w\" = { \"$__number\" = \"-42\" }\n"
                           "[operations.expressionAttributeNames]\n"
                           "[variables]\nregion = \"eu-west-1\"\ncount = { \"$__number\" = \"7\" }\n";
  // In `indexName` and the `keyValues` key a literal `$` is doubled, while the attribute name
  // `:v$` is copied as it is. The expression's `${x}` becomes `$${x}` and so stays plain text, but
  // `${region}` in the ARN remains a reference. The number 12.50 is kept as `N` text, which saves
  // its last zero, whereas -42 and 7 become plain integers. The `onError`,
  // `returnConsumedCapacity` and `returnValues` settings are supplied by the conversion. A
  // negative limit passes through.
  EXPECT_EQ(refusal(text),
            "converted:\n"
            "version = \"1.0\"\nname = \"r\"\n\n[variables]\n\"count\" = 7\n\"region\" = \"eu-west-1\"\n\n"
            "[execution]\nonError = \"continue\"\n\n"
            "[[dynamodb.query]]\n\"consistentRead\" = false\n\"expressionAttributeNames\" = {  }\n"
            "\"expressionAttributeValues\" = {  }\n\"indexName\" = \"by$$x\"\n"
            "\"keyConditionExpression\" = \"pk = :p\"\n\"limit\" = -5\n\"name\" = \"Find User\"\n"
            "\"returnConsumedCapacity\" = \"indexes\"\n\"tableArn\" = \"arn:aws:dynamodb:us-east-1:123456789012:table/t\"\n\n"
            "[[dynamodb.update]]\n\"expressionAttributeNames\" = {  }\n"
            "\"expressionAttributeValues\" = { \":v$\" = { \"N\" = \"12.50\" }, \":w\" = -42 }\n"
            "\"keyValues\" = { \"price$$\" = \"${cast(find_user.count, 'string')}\" }\n"
            "\"name\" = \"u\"\n\"returnValues\" = \"none\"\n\"setExpression\" = \"a = $${x}\"\n"
            "\"tableArn\" = \"arn:${region}\"\n");
}

TEST(LegacyConversion, ConvertedTextReadsAsADocument) {
  const std::string text = "name = \"Orders\"\n" + query("Find User") +
                           "[[operations]]\ntype = \"delete\"\nname = \"d\"\ntableArn = \"" + std::string(kArn) + "\"\n"
                           "[operations.keyValues]\npk = \"${find_user.last_evaluated_key}-x\"\n";
  // Comparing text would not show that the output is valid, so it is passed on to the real
  // document reader, with a template in a key value to cover a rewritten reference as well.
  auto converted = legacy::convert_legacy_request(text, kSource);
  ASSERT_TRUE(converted) << converted.error();
  auto document = corvabel::core::wexl::document::parse(*converted, std::nullopt);
  // The reader reports a list of diagnostics, and the first one is enough to explain a failure.
  ASSERT_TRUE(document) << document.error().front().message;
  EXPECT_EQ(document->operations.size(), 2U);
}

TEST(LegacyTemplates, RewritesOrRefusesEachReference) {
  const std::string find_user = query("Find User");
  // Two spaces matter here: older templates call this result `get__user`, while the new document
  // calls it `get_user`.
  const std::string get_user = query("Get  User");
  // The dash survives in the result root, so references to it cannot be written as WEXL
  // identifiers.
  const std::string dashed = query("get-user");
  const std::string update = "[[operations]]\ntype = \"update\"\nname = \"U\"\ntableArn = \"a\"\n"
                             "[operations.keyValues]\n[operations.expressionAttributeValues]\n"
                             "[operations.expressionAttributeNames]\n";
  // One variable for each kind of lookup: a table, a string that itself holds a template, and a
  // list with the valid indexes 0 and 1.
  const std::string vars = "[variables]\nt = { a = 1 }\nnested = \"${other}\"\nlist = [\"x\", \"y\"]\n";
  struct Case {
    // A raw TOML string with its quotes, as `rewrite` expects.
    std::string text;
    std::string operations;
    std::string variables;
    // Either the rewritten string or, after `!`, the reason for the refusal.
    std::string expected;
  };
  // A string that is nothing but one reference gets an explicit cast to string, while a reference
  // within other text, or two side by side, needs none. That is why `<${t}>` passes and `${t}`
  // alone is refused for a table. `${}` and an unclosed `${` are plain text with their dollars
  // doubled. `list[001]` is normalised to `list[1]`, and `list[2]` is past the end of two
  // elements. A root that matches no operation counts as an external string, which cannot have a
  // path; so `get_user.count` fails when the older root is `get__user`.
  const Case cases[] = {
      {"\"${v}\"", "", "", "${cast(v, 'string')}"},
      {"\"arn-${v}\"", "", "", "arn-${v}"},
      {"\"${v.x}\"", "", "", "!external string variables cannot contain nested reference paths"},
      {"\"${a-b}\"", "", "", "!external variable root is not a WEXL identifier"},
      {"\"${find_user.count}\"", find_user, "", "${cast(find_user.count, 'string')}"},
      {"\"${find_user.items}\"", find_user, "",
       "!legacy result stringification may change native attributes or absent metadata"},
      {"\"${find_user.count.x}\"", find_user, "", "!unknown legacy query result field"},
      {"\"${find_user.last_evaluated_key}\"", find_user, "",
       "!legacy whole-value stringification cannot be represented safely; use an explicitly scalar source"},
      {"\"k=${find_user.last_evaluated_key}\"", find_user, "", "k=${find_user.lastEvaluatedKey}"},
      {"\"${find_user.consumed_capacity.capacity_units}\"", find_user, "",
       "!legacy result stringification may change native attributes or absent metadata"},
      {"\"${find_user.consumed_capacity}\"", find_user, "", "!unknown legacy query result field"},
      {"\"${get__user.count}\"", get_user, "", "${cast(get_user.count, 'string')}"},
      {"\"${get_user.count}\"", get_user, "", "!external string variables cannot contain nested reference paths"},
      {"\"${get-user.count}\"", dashed, "", "!operation result root is not a WEXL identifier"},
      {"\"${u.count}\"", update, "", "!legacy mutation result references cannot preserve the new result envelope"},
      {"\"a ${} ${ $\"", "", "", "a $${} $${ $$"},
      {"\"$${v}$\"", "", "", "$$${v}$$"},
      {"\"${list[001]}!\"", "", vars, "${list[1]}!"},
      {"\"${list[]}\"", "", vars, "!legacy reference path is not safely representable in WEXL"},
      {"\"${list[x]}\"", "", vars, "!legacy reference path is not safely representable in WEXL"},
      {"\"${list[2]}\"", "", vars, "!legacy variable reference has no matching value"},
      {"\"${nested}\"", "", vars, "!legacy variable value contains another template"},
      {"\"${t}\"", "", vars,
       "!legacy whole-value stringification cannot be represented safely; use an explicitly scalar source"},
      {"\"<${t}>\"", "", vars, "<${t}>"},
      {"\"${t.a}\"", "", vars, "${cast(t.a, 'string')}"},
      {"\"${a}${b}\"", "", "", "${a}${b}"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite(c.text, c.operations, c.variables), c.expected) << c.text;
}

TEST(LegacyTemplates, NestedKeysAreRewrittenAndMayCollide) {
  // With no variables table, `k` counts as an external string and is not refused as unknown.
  const legacy::Converter converter(kSource, nullptr, {});
  auto nested = toml::parse("v = { \"${k}\" = \"a\", \"x$\" = \"b\" }\n");
  ASSERT_TRUE(nested);
  const toml::Value& value = *nested->find("v")->as_value();
  // `L` is the location label that appears in errors. The last argument chooses between rewriting
  // templates, as here, and copying text literally.
  auto rewritten = converter.value(value, "L", false);
  ASSERT_TRUE(rewritten) << rewritten.error();
  // Keys follow the same rules as values: the lone reference is cast and the dollar is doubled.
  EXPECT_EQ(legacy::render(*rewritten), "{ \"${cast(k, 'string')}\" = \"a\", \"x$$\" = \"b\" }");
  // In literal mode the same keys come back unchanged, dollar included.
  auto literal = converter.value(value, "L", true);
  ASSERT_TRUE(literal);
  EXPECT_EQ(legacy::render(*literal), "{ \"${k}\" = \"a\", \"x$\" = \"b\" }");

  auto variables = toml::parse("list = [\"a\", \"b\"]\n");
  ASSERT_TRUE(variables);
  const legacy::Converter with_list(kSource, &*variables, {});
  // Both keys turn into `${list[1]}!` once the index 01 is normalised. The trailing `!` keeps them
  // from being lone references, so neither gets a cast.
  auto colliding = toml::parse("v = { \"${list[01]}!\" = 1, \"${list[1]}!\" = 2 }\n");
  ASSERT_TRUE(colliding);
  // Two source keys that become one are refused, since keeping either would silently lose the
  // other's value.
  auto refused = with_list.value(*colliding->find("v")->as_value(), "L", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "/c/req.toml: L: converted map keys collide");
}

TEST(LegacyTemplates, IdentifiersAndCapacityPaths) {
  EXPECT_TRUE(legacy::is_identifier("_a1"));
  EXPECT_FALSE(legacy::is_identifier(""));
  EXPECT_FALSE(legacy::is_identifier("1a"));
  // Only ASCII letters count: the last two bytes are a UTF-8 a with diaeresis.
  EXPECT_FALSE(legacy::is_identifier("t\xC3\xA4"));
  // Each space becomes its own underscore, and lower-casing reaches beyond ASCII, from U+00DC to
  // U+00FC. The literals are split because `b` and `e` are hex digits and would be read as part of
  // the escape.
  EXPECT_EQ(legacy::legacy_result_root("Get  \xC3\x9C" "ber"), "get__\xC3\xBC" "ber");
  using S = std::vector<legacy::Selector>;
  // This reason means that the path was recognised but its value cannot be turned into text
  // faithfully; a path that leads to no field gets the other message.
  const std::string stringify = "legacy result stringification may change native attributes or absent metadata";
  EXPECT_EQ(legacy::rewrite_capacity(S{"q", "consumed_capacity", "table", "read_capacity_units"}).error(), stringify);
  // An index path carries the index name, here `ix`, between the group and the field.
  EXPECT_EQ(
      legacy::rewrite_capacity(S{"q", "consumed_capacity", "global_secondary_indexes", "ix", "capacity_units"}).error(),
      stringify);
  // Stopping at `table` names a group and not a number, so it is unknown.
  EXPECT_EQ(legacy::rewrite_capacity(S{"q", "consumed_capacity", "table"}).error(),
            "unknown legacy query result field");
}

// Drafts, one request at a time.

storage::StorageError draft_error(const std::string& text) {
  auto converted = storage::convert_legacy_draft(text, kSource);
  EXPECT_FALSE(converted);
  // The expectation above does not end the function, so a draft that converts by surprise returns
  // an empty error, and the caller's comparisons fail instead of reading an error that is not
  // there.
  return converted ? storage::StorageError{} : converted.error();
}

// A valid put whose optional fields are null, which a draft may contain. The null inside `item` is
// data and has to be preserved.
const std::string kPut =
    R"({"type": "put", "name": "p", "tableArn": "arn:aws:dynamodb:us-east-1:123456789012:table/t", "item": {"pk": "x", "v": [1, {"n": null}]}, )"
    R"("conditionExpression": null, "expressionAttributeNames": null, "expressionAttributeValues": null})";

TEST(LegacyDrafts, RefusesDraftsThatCannotCarryOver) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The first character after white space decides the format: `{` means JSON, and anything else
  // here is read as TOML, even blank text. Null is accepted in a put's optional fields and inside
  // its item, but not as a query's `expressionAttributeValues` or as a variable. The valid `kPut`
  // comes first in one case so that the reported index is 1. The integer 18446744073709551615 is
  // above the signed 64-bit maximum.
  const Case cases[] = {
      {"  \n", "/c/req.toml: document.name: expected a string"},
      {"{", "Legacy draft is not valid JSON"},
      {" \nname = [", "/c/req.toml: document: invalid legacy TOML"},
      {R"({"name": "r", "operations": {}})", "Legacy draft operations must be an array"},
      {R"({"name": "r", "operations": [)" + kPut + R"(, 3]})", "operations[1] must be an object"},
      {R"({"name": "r", "operations": [{"type": "query", "expressionAttributeValues": null}]})",
       "operations[0].expressionAttributeValues must be a map"},
      {R"({"name": "r", "variables": {"v": null}, "operations": []})",
       "variables contains null outside an attribute value; its legacy meaning cannot be preserved"},
      {R"({"name": "r", "variables": {"v": 18446744073709551615}, "operations": []})",
       "variables contains an integer outside the WEXL authored range"},
      {R"({"name": "r", "operations": [{"type": "scan", "name": "s", "tableArn": "a"}]})",
       "/c/req.toml: operations[0].type: unsupported legacy operation"},
  };
  for (const Case& c : cases) {
    const storage::StorageError error = draft_error(c.text);
    EXPECT_EQ(error.code, "MIGRATION_FAILED") << c.text;
    EXPECT_EQ(error.message, c.message) << c.text;
    EXPECT_EQ(error.path, kSource);
  }
  // A document the rules refuse is a diagnostics error, not a conversion one.
  EXPECT_NE(draft_error(R"({"name": "", "operations": []})").code, "MIGRATION_FAILED");
}

TEST(LegacyDrafts, JsonDraftConvertsNullsAndNumbers) {
  // The leading line break and spaces have to be skipped before the JSON is recognised. The query
  // sets its optional fields to null, and these have to count as absent for the draft to be
  // accepted.
  const std::string text =
      "\n  {\"name\": \"r\", \"variables\": {\"i\": 10, \"f\": 1.5, \"z\": -0.0, \"big\": 0.10000000000000000001},"
      " \"operations\": [" +
      kPut +
      R"(, {"type": "query", "name": "q", "tableArn": "arn:aws:dynamodb:us-east-1:123456789012:table/t", "keyConditionExpression": "k", "consistentRead": true,)"
      R"( "expressionAttributeValues": {}, "expressionAttributeNames": {}, "limit": null, "indexName": null,)"
      R"( "scanIndexForward": null, "profileName": null, "dependsOn": null}]})";
  auto converted = storage::convert_legacy_draft(text, kSource);
  ASSERT_TRUE(converted) << converted.error().display();
  ASSERT_EQ(converted->operations.size(), 2U);
  ASSERT_TRUE(converted->source.has_value());
  const std::string& source = converted->source->text;
  // The item's null becomes the attribute value `NULL = true`. The variable `big` has more digits
  // than a double can hold and so turns into `N` text, while the other three stay plain numbers,
  // including the sign of -0.0.
  for (const char* expected : {R"("v" = [1, { "n" = { "NULL" = true } }])", R"("big" = { "N" = "0.10000000000000000001" })",
                               "\"i\" = 10\n", "\"f\" = 1.5\n", "\"z\" = -0.0\n"}) {
    EXPECT_NE(source.find(expected), std::string::npos) << expected << "\n" << source;
  }
}

TEST(LegacyDrafts, NumbersKeepTheirKindAndDigits) {
  // Returns the rendered value or the error message, so that both outcomes can be compared as
  // text. The `true` lets null through as an attribute value.
  auto number = [](std::string_view text) {
    auto parsed = platform::json::parse(text);
    auto value = storage::json_to_legacy_toml(*parsed, true, kSource, "L");
    return value ? legacy::render(*value) : value.error().message;
  };
  EXPECT_EQ(number("10"), "10");
  EXPECT_EQ(number("1.5"), "1.5");
  EXPECT_EQ(number("-0.0"), "-0.0");
  // A number that a double holds exactly enough is written in its short form, so 1.50e0 loses its
  // zero and exponent.
  EXPECT_EQ(number("1.50e0"), "1.5");
  // A double would round this to 0.3, so the digits are kept as `$__number` text.
  EXPECT_EQ(number("0.30000000000000000004"), "{ \"$__number\" = \"0.30000000000000000004\" }");
  // 1e400 is beyond the range of a double, and it is refused with the same text as an integer that
  // is too large.
  EXPECT_EQ(number("1e400"), "L contains an integer outside the WEXL authored range");
  EXPECT_EQ(number("18446744073709551615"), "L contains an integer outside the WEXL authored range");
  EXPECT_EQ(number("null"), "{ \"NULL\" = true }");
  // 200 nested arrays. The parser's limit is raised to 1000 so that the text parses and the
  // refusal comes from the conversion.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto parsed = platform::json::parse(deep, {.max_depth = 1000});
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(storage::json_to_legacy_toml(*parsed, false, kSource, "L"));
}

}  // namespace
