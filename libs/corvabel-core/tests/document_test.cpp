/*
 * Pins down how a Document is turned into JSON text and back, and how the small helpers on
 * Operation behave. The DocumentJson tests build a Document by hand or at random, write it with
 * to_json_text, read it with read_document_json and compare whole documents or exact strings, so
 * key order and error wording are part of what is checked. The Operation tests need no JSON: they
 * check what the accessors return when a field is absent or has another type, the version a
 * document needs, and how a name is normalized. Tests share no state, and the random one uses a
 * fixed seed.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <platform/json/parser.hpp>

#include "corvabel/core/wexl/document.hpp"
#include "test_operations.hpp"
#include "test_values.hpp"

using namespace corvabel::core::wexl;
using namespace corvabel::core::wexl::value::test;
using corvabel::core::wexl::test::op;
namespace json = platform::json;

namespace {

// The message of a failed read, or "" when it succeeded.
std::string read_failure(const std::string& text) {
  // A text that unexpectedly reads well yields "", which then differs from the expected message,
  // so the caller needs no separate check for success.
  auto read = read_document_json(text);
  return read ? std::string() : read.error().message;
}

// A failed read is recorded without stopping the test, and an empty Document is returned so that
// the caller's comparison still runs instead of reaching into a missing value.
Document read_ok(const std::string& text) {
  auto read = read_document_json(text);
  EXPECT_TRUE(read.has_value()) << text << ": " << (read ? "" : read.error().to_string());
  return read ? *read : Document{};
}

// As with read_ok, a failure is recorded and the caller goes on, here with an empty string.
std::string write_ok(const Document& document) {
  auto text = to_json_text(document);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

}  // namespace

// The four maps and the operation list are written even when empty. The description, unknown
// fields, present sections and source are left out while they are unset or empty.
TEST(DocumentJson, MinimalDocumentWritesTheAlwaysKeysInOrder) {
  Document document;
  document.version = "1.0";
  document.name = "orders";
  EXPECT_EQ(write_ok(document),
            R"({"version":"1.0","name":"orders","variables":{},"defaults":{},"execution":{},"extensions":{},)"
            R"("operations":[]})");
}

TEST(DocumentJson, FullDocumentWritesEveryKeyAndReadsBackEqual) {
  Document document;
  document.version = "1.1";
  document.name = "n";
  document.description = "d";
  document.variables = {{"limit", I(5)}};
  document.defaults = {{"region", S("eu-west-1")}};
  document.execution = {{"onError", S("stop")}};
  document.extensions = {{"x-owner", S("me")}};
  document.unknown_fields = {{"other", B(true)}};
  // The fields are given as "name", "Z", "a" but written as "Z", "a", "name": keys come out in
  // byte order, where capitals sort before small letters.
  Operation get = op(OperationKind::dynamodb_get, {{"name", S("g")}, {"Z", I(1)}, {"a", N()}});
  get.span = SourceSpan{10, 20, 3, 1};
  // This operation has no span, so its JSON object ends after "fields" instead of carrying a null.
  // The name passed to named() ends up as the string field "name".
  document.operations = {get, Operation::named(OperationKind::dsql_list_schemas, "s")};
  // Present sections are a sorted set, so "execution" is written first although it is listed
  // second here.
  document.present_sections = {"variables", "execution"};
  // A source without a path writes "path":null, whereas an unset description or span leaves its
  // key out altogether.
  document.source = SourceDocument{std::nullopt, "text"};
  const std::string text = write_ok(document);
  EXPECT_EQ(text,
            R"({"version":"1.1","name":"n","description":"d","variables":{"limit":{"type":"integer","value":"5"}},)"
            R"("defaults":{"region":{"type":"string","value":"eu-west-1"}},)"
            R"("execution":{"onError":{"type":"string","value":"stop"}},)"
            R"("extensions":{"x-owner":{"type":"string","value":"me"}},)"
            R"("unknownFields":{"other":{"type":"bool","value":true}},)"
            R"("operations":[{"kind":"dynamodb.get","fields":{"Z":{"type":"integer","value":"1"},"a":{"type":"null"},)"
            R"("name":{"type":"string","value":"g"}},"span":{"start":10,"end":20,"line":3,"column":1}},)"
            R"({"kind":"dsql.listSchemas","fields":{"name":{"type":"string","value":"s"}}}],)"
            R"("presentSections":["execution","variables"],"source":{"path":null,"text":"text"}})");
  EXPECT_EQ(read_ok(text), document);
}

TEST(DocumentJson, RoundTripOverGeneratedDocuments) {
  // The seed is fixed and the output of mt19937 is set by the standard, so a failing round can be
  // run again with the same documents.
  std::mt19937 random(31);
  // Gives a number from 0 to n - 1. The bound must be above zero, since it is used as a divisor.
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // One sample for each kind of value, twelve in total. The pick(12) calls below rely on that
  // count and must change with it, or they would miss samples or index past the end.
  const std::vector<value::Value> samples = {I(-7),
                                             F(0.5),
                                             D("1.50"),
                                             S("${a.b}"),
                                             B(false),
                                             N(),
                                             Bin({0, 255}),
                                             L({I(1), S("x")}),
                                             M({{"k", NM({{"n", D("1")}})}}),
                                             SS({"a"}),
                                             NS({"1", "2"}),
                                             BS({{1}})};
  for (int round = 0; round < 200; ++round) {
    Document document;
    document.version = "1." + std::to_string(pick(3));
    document.name = "doc" + std::to_string(round);
    // Each optional part is present in about half of the rounds, so both its written and its
    // omitted form get read back.
    if (pick(2)) document.description = "about " + std::to_string(round);
    for (value::Map* map : {&document.variables, &document.defaults, &document.execution, &document.extensions,
                            &document.unknown_fields}) {
      // Adds up to three entries under "k0" to "k8". A key drawn twice overwrites the earlier
      // value, so a map can end up smaller than the number of draws.
      for (int i = pick(4); i > 0; --i) (*map)["k" + std::to_string(pick(9))] = samples[pick(12)];
    }
    for (int i = pick(4); i > 0; --i) {
      // Casts 0 to 28 to a kind, so each of these numbers must stay a kind that can be written and
      // read back by name.
      Operation operation = Operation::named(static_cast<OperationKind>(pick(29)), "op" + std::to_string(i));
      operation.fields["f"] = samples[pick(12)];
      // The start lies in 0 to 99 and the end in 100 to 199, so the span runs forward.
      if (pick(2)) operation.span = SourceSpan{std::uint64_t(pick(100)), std::uint64_t(pick(100) + 100), 1, 1};
      document.operations.push_back(operation);
    }
    if (pick(2)) document.present_sections.insert("x");
    if (pick(2))
      document.source = SourceDocument{pick(2) ? std::optional<std::string>("/a/b.wexl") : std::nullopt, "t"};
    EXPECT_EQ(read_ok(write_ok(document)), document) << round;
  }
}

TEST(DocumentJson, ReaderAcceptsMinimalObjectAndArrayForms) {
  // The unknown key "extra" is dropped and not kept among the unknown fields; otherwise the array
  // form below, which has no such key, could not compare equal.
  const Document from_object = read_ok(R"({"version":"1.0","name":"n","extra":1})");
  EXPECT_EQ(from_object.version, "1.0");
  EXPECT_TRUE(from_object.operations.empty());
  EXPECT_FALSE(from_object.source.has_value());
  EXPECT_TRUE(from_object.present_sections.empty());
  // In the array form values are taken by position. Version and name must be there, and the
  // missing trailing elements take their defaults.
  EXPECT_EQ(read_ok(R"(["1.0","n"])"), from_object);
  // An explicit null for an optional key means the same as leaving the key out.
  EXPECT_EQ(read_ok(R"({"version":"1.0","name":"n","description":null,"source":null})"), from_object);
  // The repeated "x" collapses, so three strings become a set of two.
  const Document sections = read_ok(R"({"version":"1","name":"n","presentSections":["x","defaults","x"]})");
  EXPECT_EQ(sections.present_sections, (std::set<std::string, std::less<>>{"defaults", "x"}));
}

// Fixes the exact wording of read errors. When several required keys are missing, the first in
// declaration order is named: an empty object complains about `version`, and an empty operation
// about `kind`. A value of the wrong JSON type is an "invalid type", but -4 in a span is an
// "invalid value", because it is an integer outside the unsigned range.
TEST(DocumentJson, ReaderTexts) {
  // Array forms fail at both ends: a document with one element lacks its name, and one with twelve
  // exceeds the eleven known positions. An operation needs at least two elements, a span exactly
  // four.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"name":"n"})", "missing field `version`"},
      {R"({})", "missing field `version`"},
      {R"({"version":"1"})", "missing field `name`"},
      {R"({"version":"1","version":"2","name":"n"})", "duplicate field `version`"},
      {R"(["1.0"])", "invalid length 1, expected struct Document with 11 elements"},
      {R"(["1","n",null,{},{},{},{},{},[],[],null,0])", "invalid length 12, expected fewer elements in array"},
      {R"("doc")", "invalid type: string, expected struct Document"},
      {R"({"version":1,"name":"n"})", "invalid type: integer, expected a string"},
      {R"({"version":"1","name":"n","variables":[]})", "invalid type: sequence, expected a map"},
      {R"({"version":"1","name":"n","operations":{}})", "invalid type: map, expected a sequence"},
      {R"({"version":"1","name":"n","presentSections":[1]})", "invalid type: integer, expected a string"},
      {R"({"version":"1","name":"n","operations":[{"fields":{}}]})", "missing field `kind`"},
      {R"({"version":"1","name":"n","operations":[{}]})", "missing field `kind`"},
      {R"({"version":"1","name":"n","operations":[["dynamodb.get"]]})",
       "invalid length 1, expected struct Operation with 3 elements"},
      {R"({"version":"1","name":"n","operations":[["dynamodb.get",{},null,1]]})",
       "invalid length 4, expected fewer elements in array"},
      {R"({"version":"1","name":"n","operations":[3]})", "invalid type: integer, expected struct Operation"},
      {R"({"version":"1","name":"n","operations":[{"kind":"dynamodb.get","fields":{},"span":{"end":1}}]})",
       "missing field `start`"},
      {R"({"version":"1","name":"n","operations":[{"kind":"dynamodb.get","fields":{},"span":[1,2,3]}]})",
       "invalid length 3, expected struct SourceSpan with 4 elements"},
      {R"({"version":"1","name":"n","operations":[{"kind":"dynamodb.get","fields":{},"span":[1,2,3,-4]}]})",
       "invalid value: integer, expected u64"},
      {R"({"version":"1","name":"n","operations":[{"kind":"dynamodb.get","fields":{},"span":"s"}]})",
       "invalid type: string, expected struct SourceSpan"},
      {R"({"version":"1","name":"n","source":{"path":"p"}})", "missing field `text`"},
      {R"({"version":"1","name":"n","source":["t"]})",
       "invalid length 1, expected struct SourceDocument with 2 elements"},
      {R"({"version":"1","name":"n","source":1})", "invalid type: integer, expected struct SourceDocument"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_failure(c.text), c.message) << c.text;
}

TEST(DocumentJson, OperationAndSourceForms) {
  // The list mixes both forms of an operation. By position an operation is kind, fields and an
  // optional span, and a span is start, end, line and column.
  const Document document =
      read_ok(R"({"version":"1","name":"n","operations":[["dynamodb.put",{"a":{"type":"integer","value":"1"}}],)"
              R"({"kind":"dynamodb.get","fields":{},"span":null},)"
              R"(["dsql.query",{},[1,2,3,4]]],"source":[null,"t"]})");
  // Stops the test on a wrong count, because the lines below index the list.
  ASSERT_EQ(document.operations.size(), 3u);
  EXPECT_EQ(document.operations[0].fields.at("a"), I(1));
  EXPECT_FALSE(document.operations[1].span.has_value());
  EXPECT_EQ(document.operations[2].span, (SourceSpan{1, 2, 3, 4}));
  EXPECT_EQ(document.source, (SourceDocument{std::nullopt, "t"}));
  // An operation read without a span writes back without one.
  Document one_operation;
  one_operation.version = "1";
  one_operation.name = "n";
  one_operation.operations = {document.operations[1]};
  EXPECT_EQ(write_ok(one_operation),
            R"({"version":"1","name":"n","variables":{},"defaults":{},"execution":{},"extensions":{},)"
            R"("operations":[{"kind":"dynamodb.get","fields":{}}]})");
  // A key repeated inside a map keeps the later value.
  const Document repeated =
      read_ok(R"({"version":"1","name":"n","variables":{"a":{"type":"integer","value":"1"},"a":{"type":"null"}}})");
  // Map entries differ here from the document's own keys: a second `version` is refused as a
  // duplicate, while a second "a" replaces the integer 1 with null.
  EXPECT_EQ(repeated.variables.at("a"), N());
}

TEST(DocumentJson, PathThatIsNotUtf8FailsToWrite) {
  Document document;
  document.version = "1";
  document.name = "n";
  // The byte 0xff cannot occur in valid UTF-8, so this path has no JSON string form. Writing has
  // to fail instead of altering the path.
  document.source = SourceDocument{std::string("/tmp/\xff.wexl"), "t"};
  auto written = to_json_text(document);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "path contains invalid UTF-8 characters");
}

TEST(Operation, Accessors) {
  const Operation numbered = op(OperationKind::dynamodb_get, {{"name", I(4)}});
  // A name that is not a string counts as no name: name() falls back to "", and string() reports
  // the absence itself.
  EXPECT_EQ(numbered.name(), "");
  EXPECT_FALSE(numbered.string("name").has_value());
  EXPECT_EQ(Operation::named(OperationKind::dynamodb_get, "g").name(), "g");
  EXPECT_EQ(Operation::named(OperationKind::dynamodb_get, "g").fields.size(), 1u);

  // Only the boolean false disables an operation. The string "false" does not, and neither does a
  // missing field.
  EXPECT_TRUE(op(OperationKind::dynamodb_get, {{"enabled", S("false")}}).enabled());
  EXPECT_FALSE(op(OperationKind::dynamodb_get, {{"enabled", B(false)}}).enabled());
  EXPECT_TRUE(op(OperationKind::dynamodb_get, {}).enabled());

  // Entries that are not strings are skipped, so the integer drops out and the order of the rest
  // is kept. The result holds string views, so it is compared while the temporary operation still
  // exists.
  EXPECT_EQ(op(OperationKind::dynamodb_get, {{"dependsOn", L({S("a"), I(1), S("b")})}}).dependencies(),
            (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(op(OperationKind::dynamodb_get, {{"dependsOn", S("a")}}).dependencies(),
            (std::vector<std::string_view>{"a"}));
  EXPECT_TRUE(op(OperationKind::dynamodb_get, {{"dependsOn", I(3)}}).dependencies().empty());
}

TEST(Operation, MinimumVersion) {
  Document document;
  // The result comes from the operations and not from the version field, which stays unset here.
  // One operation that needs "1.1" raises the whole document, whatever the others need.
  EXPECT_EQ(minimum_version(document), "1.0");
  document.operations = {Operation::named(OperationKind::dynamodb_scan, "a"),
                         Operation::named(OperationKind::athena_describe_table, "b")};
  EXPECT_EQ(minimum_version(document), "1.0");
  document.operations.push_back(Operation::named(OperationKind::dsql_list_schemas, "c"));
  EXPECT_EQ(minimum_version(document), "1.1");
}

// A run of white space becomes one underscore and is not trimmed at the ends, which is why the
// first case keeps an underscore on both sides. Underscores already there are not merged with it:
// "a_ b" gives "a__b".
TEST(Operation, NormalizeOperationName) {
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // "\xa8B" would be read as a single escape.
  const struct {
    const char* name;
    const char* normalized;
  } cases[] = {
      {"  Load  Orders  ", "_load_orders_"},
      {"Load\tOrders", "load_orders"},
      {"load_orders", "load_orders"},
      {"a_ b", "a__b"},
      {"@AZ[`az{ 09~\x7f", "@az[`az{_09~\x7f"},  // ASCII: only A-Z change
      {"\xce\x9f\xce\xa3", "\xce\xbf\xcf\x82"},  // final sigma: ΟΣ -> ος
      {"\xce\xa3\xce\x9f", "\xcf\x83\xce\xbf"},  // not final: ΣΟ -> σο
      {"\xc4\xb0x", "i\xcc\x87x"},               // İ -> i + combining dot (root locale)
      {"A\xe3\x80\x80\xc2\xa0\xe2\x80\xa8"
       "B",
       "a_b"},  // ideographic space, NBSP, line separator
      {"a\xe2\x80\x8b"
       "b",
       "a\xe2\x80\x8b"
       "b"},  // zero-width space is no white space
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_operation_name(c.name), c.normalized) << c.name;
}
