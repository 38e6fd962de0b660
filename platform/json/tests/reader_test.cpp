/*
 * Pins down how JSON is read into C++ values: records from objects or positional arrays,
 * range-checked numbers, enum variants, tagged unions, maps, lists and command arguments. The
 * model structs bind their members to a json::Record inside from_json overloads, which the reader
 * finds because they share a namespace with their types. Most tests walk a table of input texts
 * and reduce success and failure alike to one string, so the exact wording of an error is checked
 * as strictly as a value. Several cases hold two faults at once, and their expected message fixes
 * which of them is reported first.
 */
#include <platform/json/json.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace json = platform::json;

namespace model {

// The enumerators double as indexes into format_names, so both lists must keep the same order.
enum class Format { csv, json };
inline constexpr std::string_view format_names[] = {"csv", "json"};
// The matching name's index becomes the enumerator: "json" is at 1, which is Format::json.
json::ReadResult from_json(const json::Value& v, Format& out) { return json::read_enum(v, out, format_names); }

struct Span {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};
// Record keeps references to the fields, and the order of these calls is also the order of the
// array form: [3,4] gives start 3 and end 4.
json::ReadResult from_json(const json::Value& v, Span& out) {
  return json::Record("Span").required("start", out.start).required("end", out.end).read(v);
}

struct Request {
  std::string tab_id;
  std::optional<std::uint32_t> limit;
  Format format = Format::csv;
  std::vector<Span> spans;
};
// The three kinds of field differ when a member is missing or null. A required one must be there.
// An optional one turns both into an empty optional. A defaulted one keeps its member initializer
// when missing, but null goes to the field's own reader, so "format":null is an error. Reordering
// the calls changes which array element fills which field.
json::ReadResult from_json(const json::Value& v, Request& out) {
  return json::Record("Request")
      .required("tabId", out.tab_id)
      .optional("limit", out.limit)
      .defaulted("format", out.format)
      .defaulted("spans", out.spans)
      .read(v);
}

// A single field makes the array error read "1 element" in the singular, where Request has "4
// elements".
struct TabRequest {
  std::string tab_id;
};
json::ReadResult from_json(const json::Value& v, TabRequest& out) {
  return json::Record("TabRequest").required("tabId", out.tab_id).read(v);
}

struct ObjectOnly {
  bool flag = false;
};
json::ReadResult from_json(const json::Value& v, ObjectOnly& out) {
  // object_only() turns off the positional form, so [true] is refused as a sequence instead of
  // setting flag.
  return json::Record("ObjectOnly").required("flag", out.flag).object_only().read(v);
}

}  // namespace model

namespace {

// "tab|limit|format|spans" for a read record, else the error text.
std::string summary(std::string_view text) {
  auto r = json::read_text<model::Request>(text);
  if (!r) return r.error().message;
  // A missing limit prints as "-", which keeps it distinct from a limit of 0. The full form looks
  // like "t|5|json|1-2;3-4;".
  std::string s = r->tab_id + "|" + (r->limit ? std::to_string(*r->limit) : "-") + "|" +
                  std::string(model::format_names[static_cast<int>(r->format)]) + "|";
  for (const auto& span : r->spans) s += std::to_string(span.start) + "-" + std::to_string(span.end) + ";";
  return s;
}

TEST(ReaderTest, RecordFromObject) {
  struct Case {
    const char* text;
    const char* result;
  };
  // Unknown members are skipped even when repeated, while a repeated known member is an error.
  // Members are judged in text order: in {"tabId":5,"tabId":"x"} the wrong type of the first is
  // reported before the duplicate is reached. The u32 limit is tested on both sides, 4294967295
  // passing and 4294967296 failing. A string of the wrong type is named only by its type, so
  // "hunter2" does not appear in the message.
  const Case cases[] = {
      {R"({"tabId":"t"})", "t|-|csv|"},
      {R"({"tabId":"t","limit":null,"other":[1,{"x":2}],"other":0})", "t|-|csv|"},
      {R"({"spans":[{"end":2,"start":1},[3,4]],"limit":5,"format":"json","tabId":"t"})", "t|5|json|1-2;3-4;"},
      {R"({"format":{"json":null},"tabId":"t"})", "t|-|json|"},
      {R"({})", "missing field `tabId`"},
      {R"({"limit":5})", "missing field `tabId`"},
      {R"({"tabId":"a","tabId":"b"})", "duplicate field `tabId`"},
      {R"({"tabId":"t","limit":5,"limit":null})", "duplicate field `limit`"},
      {R"({"tabId":5,"tabId":"x"})", "invalid type: integer, expected a string"},
      {R"({"tabId":null})", "invalid type: null, expected a string"},
      {R"({"tabId":"t","limit":-1})", "invalid value: integer, expected u32"},
      {R"({"tabId":"t","limit":4294967296})", "invalid value: integer, expected u32"},
      {R"({"tabId":"t","limit":4294967295})", "t|4294967295|csv|"},
      {R"({"tabId":"t","limit":1.5})", "invalid type: floating point, expected u32"},
      {R"({"tabId":"t","limit":"hunter2"})", "invalid type: string, expected u32"},
      {R"({"tabId":"t","format":"CSV"})", "unknown variant `CSV`, expected `csv` or `json`"},
      {R"({"tabId":"t","format":null})", "invalid type: null, expected string or map"},
      {R"({"tabId":"t","spans":{}})", "invalid type: map, expected a sequence"},
      {R"({"tabId":"t","spans":[{"start":1}]})", "missing field `end`"},
      {R"("x")", "invalid type: string, expected struct Request"},
      {R"(true)", "invalid type: boolean `true`, expected struct Request"},
  };
  for (const Case& c : cases) EXPECT_EQ(summary(c.text), c.result) << c.text;
}

TEST(ReaderTest, RecordFromPositionalArray) {
  struct Case {
    const char* text;
    const char* result;
  };
  // In an array, trailing defaulted fields may be left out but an optional one may not: ["t",5]
  // reads, while ["t"] fails because limit is the second element and needs at least a null. For
  // too many elements the reported length is that of the whole array, 5 for one more than the four
  // fields.
  const Case cases[] = {
      {R"(["t",5])", "t|5|csv|"},
      {R"(["t",null,"json",[[1,2]]])", "t|-|json|1-2;"},
      {R"([])", "invalid length 0, expected struct Request with 4 elements"},
      {R"(["t"])", "invalid length 1, expected struct Request with 4 elements"},
      {R"(["t",null,"csv",[],1])", "invalid length 5, expected fewer elements in array"},
      {R"([5])", "invalid type: integer, expected a string"},
      {R"({"tabId":"t","spans":[[1]]})", "invalid length 1, expected struct Span with 2 elements"},
      {R"({"tabId":"t","spans":[[1,2,3]]})", "invalid length 3, expected fewer elements in array"},
  };
  for (const Case& c : cases) EXPECT_EQ(summary(c.text), c.result) << c.text;

  auto one = json::read_text<model::TabRequest>(R"(["t"])");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->tab_id, "t");
  EXPECT_EQ(json::read_text<model::TabRequest>("[]").error().message,
            "invalid length 0, expected struct TabRequest with 1 element");
  EXPECT_EQ(json::read_text<model::TabRequest>(R"(["a","b"])").error().message,
            "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(json::read_text<model::ObjectOnly>("[true]").error().message,
            "invalid type: sequence, expected struct ObjectOnly");
}

TEST(ReaderTest, ErrorsFromTextCarryThePosition) {
  // The position is that of the offending value's last character: on the second line the string
  // "x" fills columns 11 to 13.
  EXPECT_EQ(json::read_text<model::Request>("{\"tabId\":\"t\",\n \"limit\": \"x\"}").error().to_string(),
            "invalid type: string, expected u32 at line 2 column 13");
  // A missing field can only be known once the object closes, so the position is that of the
  // closing brace, the 11th character.
  EXPECT_EQ(json::read_text<model::Request>(R"({"limit":1})").error().to_string(),
            "missing field `tabId` at line 1 column 11");
  EXPECT_EQ(json::read_text<model::Request>("{").error().to_string(), "EOF while parsing an object at line 1 column 1");
  // Read from a built value there is no position.
  EXPECT_EQ(json::read<model::TabRequest>(json::Value(json::Object{})).error().to_string(), "missing field `tabId`");
}

TEST(ReaderTest, IntegerAndFloatRanges) {
  // type_tag only carries the target type; its value is not used. Parsing and reading are separate
  // steps, and a number too large for the target passes the first and fails in the second.
  const auto check = [](auto type_tag, const char* text) -> std::string {
    auto v = json::parse(text);
    // No case expects this word, so a text that fails to parse shows up as a mismatch.
    if (!v) return "parse";
    auto r = json::read<decltype(type_tag)>(*v);
    if (!r) return r.error().message;
    // Doubles go through the JSON writer because std::to_string would give "5.000000" where "5.0"
    // is expected.
    if constexpr (std::is_same_v<decltype(type_tag), double>) {
      return json::to_json_text(*r);
    } else {
      return std::to_string(*r);
    }
  };
  EXPECT_EQ(check(std::uint8_t{}, "255"), "255");
  EXPECT_EQ(check(std::uint8_t{}, "256"), "invalid value: integer, expected u8");
  EXPECT_EQ(check(std::uint8_t{}, "-1"), "invalid value: integer, expected u8");
  EXPECT_EQ(check(std::uint8_t{}, "-0"), "0");
  EXPECT_EQ(check(std::int8_t{}, "-128"), "-128");
  EXPECT_EQ(check(std::int8_t{}, "-129"), "invalid value: integer, expected i8");
  EXPECT_EQ(check(std::int16_t{}, "32768"), "invalid value: integer, expected i16");
  EXPECT_EQ(check(std::int32_t{}, "-2147483648"), "-2147483648");
  EXPECT_EQ(check(std::int64_t{}, "-9223372036854775808"), "-9223372036854775808");
  EXPECT_EQ(check(std::int64_t{}, "9223372036854775808"), "invalid value: integer, expected i64");
  EXPECT_EQ(check(std::uint64_t{}, "18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(check(std::uint64_t{}, "18446744073709551616"), "invalid value: integer, expected u64");
  // The exponent alone makes this a floating point number, although its value is the whole number
  // 100.
  EXPECT_EQ(check(std::uint32_t{}, "1e2"), "invalid type: floating point, expected u32");
  EXPECT_EQ(check(std::uint32_t{}, "true"), "invalid type: boolean `true`, expected u32");
  // The conversion is one-way: an integer is accepted for a double, but a floating point number is
  // refused for an integer type.
  EXPECT_EQ(check(double{}, "5"), "5.0");
  EXPECT_EQ(check(double{}, "-1.5e3"), "-1500.0");
  // The text is valid JSON, but the value is beyond the largest finite double, about 1.8e308, and
  // is refused rather than read as infinity.
  EXPECT_EQ(check(double{}, "1e400"), "invalid value: floating point, expected f64");
  EXPECT_EQ(check(double{}, "null"), "invalid type: null, expected f64");
  EXPECT_EQ(check(double{}, "\"5\""), "invalid type: string, expected f64");
}

TEST(ReaderTest, UnitVariantsByExactText) {
  const std::string_view names[] = {"csv", "json", "parquet"};
  struct Case {
    const char* text;
    const char* result;
  };
  // A variant is written either as its name or as a map with that name as its one key and null as
  // the value; the result is the index in names. Matching is case-sensitive, so "Json" is unknown.
  const Case cases[] = {
      {R"("json")", "1"},
      {R"({"parquet":null})", "2"},
      {R"("Json")", "unknown variant `Json`, expected one of `csv`, `json`, `parquet`"},
      {R"({"xml":null})", "unknown variant `xml`, expected one of `csv`, `json`, `parquet`"},
      {R"({"csv":1})", "invalid type: integer, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"csv":null,"json":null})", "invalid value: map, expected map with a single key"},
      {R"(5)", "invalid type: integer, expected string or map"},
      {R"(["csv"])", "invalid type: sequence, expected string or map"},
  };
  for (const Case& c : cases) {
    // The parsed value is a temporary that ends with this statement, so only the index or the
    // error is kept. Dereferencing without a check requires every text in the table to be valid
    // JSON.
    auto r = json::read_variant(*json::parse(c.text), names);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message, c.result) << c.text;
  }
  const json::Value x("x");
  // The wording follows the number of names: one stands alone, two are joined by "or", three or
  // more follow "one of", and an empty list has its own text.
  EXPECT_EQ(json::read_variant(x, std::span(names, 1)).error().message, "unknown variant `x`, expected `csv`");
  EXPECT_EQ(json::read_variant(x, {}).error().message, "unknown variant `x`, there are no variants");
  // A long name is quoted cut to 200 characters, never split inside one.
  const json::Value long_name(std::string(199, 'a') + "\xc3\xa9" + "tail");
  // The 199 letters and the two-byte "é" make 200 characters in 201 bytes, so a cut counted in
  // bytes would split the "é". The "tail" is dropped and an ellipsis takes its place.
  EXPECT_EQ(json::read_variant(long_name, std::span(names, 1)).error().message,
            "unknown variant `" + std::string(199, 'a') + "\xc3\xa9\xe2\x80\xa6`, expected `csv`");
}

// An internally tagged union: {"type": "query", ...} or ["query", ...fields].
struct Operation {
  // Index into operation_names, as returned by the tag reader.
  std::size_t kind = 0;
  std::string table;
  std::optional<std::string> condition;
};
constexpr std::string_view operation_names[] = {"query", "update", "delete"};

// Reads the same value twice: first for the tag, then for the fields that the tag selects. The
// tag's errors therefore come first, and {"type":"put"} reports the unknown variant, not the
// missing table.
std::string read_operation(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return v.error().message;
  auto tag = json::read_internal_tag(*v, "type", operation_names, "internally tagged enum Operation");
  if (!tag) return tag.error().message;
  Operation op;
  op.kind = *tag;
  json::Record record(*tag == 0 ? "QueryOperation" : "DeleteOperation");
  record.required("table", op.table);
  // For a query this field is never declared, so a "condition" member counts as unknown and is
  // skipped, leaving "-" in the result.
  if (*tag != 0) record.optional("condition", op.condition);
  // In the array form the tag takes element 0 and the fields start after it. Lengths in errors
  // leave the tag out too: ["delete","t"] is reported as length 1. In an object the tag is just
  // another member, so nothing is skipped.
  const std::size_t skip = v->is_array() ? 1 : 0;
  if (auto r = record.read(*v, skip); !r) return r.error().message;
  return std::string(operation_names[op.kind]) + ":" + op.table + ":" + op.condition.value_or("-");
}

TEST(ReaderTest, InternallyTaggedUnion) {
  struct Case {
    const char* text;
    const char* result;
  };
  const Case cases[] = {
      {R"({"table":"t","type":"delete","condition":"c"})", "delete:t:c"},
      {R"({"type":"query","table":"t","condition":"ignored"})", "query:t:-"},
      {R"(["query","t"])", "query:t:-"},
      {R"(["delete","t",null])", "delete:t:-"},
      {R"(["delete","t"])", "invalid length 1, expected struct DeleteOperation with 2 elements"},
      {R"({"table":"t"})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"put"})", "unknown variant `put`, expected one of `query`, `update`, `delete`"},
      {R"({"type":1})", "invalid type: integer, expected variant identifier"},
      {R"({"type":"query","type":"query"})", "duplicate field `type`"},
      {R"({"type":"query"})", "missing field `table`"},
      {R"("query")", "invalid type: string, expected internally tagged enum Operation"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_operation(c.text), c.result) << c.text;
}

TEST(ReaderTest, AdjacentlyTaggedUnion) {
  const std::string_view names[] = {"integer", "string", "null"};
  struct Case {
    const char* text;
    const char* result;
  };
  // An object may leave out the content, but an array must have exactly two elements. The tag of
  // an object may also be a map such as {"integer":null}, while an array's numeric tag is refused
  // with a different text, "expected variant identifier".
  const Case cases[] = {
      {R"({"type":"integer","value":"5"})", "0:\"5\""},
      {R"({"note":[1],"value":"5","type":"string"})", "1:\"5\""},
      {R"({"type":{"integer":null},"value":"5"})", "0:\"5\""},
      {R"({"type":"null"})", "2:absent"},
      {R"(["null",null])", "2:null"},
      {R"({"value":1})", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"type":"integer","value":1,"value":2})", "duplicate field `value`"},
      {R"({"type":"integer","type":"string"})", "duplicate field `type`"},
      {R"({"type":"Integer","value":"5"})", "unknown variant `Integer`, expected one of `integer`, `string`, `null`"},
      {R"({"type":{"integer":1},"value":"5"})", "invalid type: integer, expected unit"},
      {R"({"type":{},"value":"5"})", "invalid value: map, expected map with a single key"},
      {R"({"type":3,"value":"5"})", "invalid type: integer, expected string or map"},
      {R"([])", "invalid length 0, expected adjacently tagged enum Value"},
      {R"(["null"])", "invalid length 1, expected adjacently tagged enum Value"},
      {R"(["integer","5",0])", "invalid length 3, expected fewer elements in array"},
      {R"([0,"5"])", "invalid type: integer, expected variant identifier"},
      {R"(7)", "invalid type: integer, expected adjacently tagged enum Value"},
  };
  for (const Case& c : cases) {
    // Named, unlike a temporary, so that the parsed value is still alive when the content is
    // written out below.
    const json::Value v = *json::parse(c.text);
    auto r = json::read_adjacent_tag(v, "type", "value", names, "adjacently tagged enum Value");
    // Writing the content back as JSON keeps the quotes of "5" and tells an explicit null from
    // content that is absent.
    const std::string got =
        r ? std::to_string(r->variant) + ":" + (r->content ? json::write(*r->content) : "absent") : r.error().message;
    EXPECT_EQ(got, c.result) << c.text;
  }
}

TEST(ReaderTest, AdjacentContentIsJudgedInMemberOrder) {
  const std::string_view names[] = {"integer", "string", "null"};
  const auto read = [&](const char* text) -> std::string {
    const json::Value v = *json::parse(text);
    std::string content;
    // The callback reads the content as a string whatever the variant, so a numeric content fails
    // even under the "integer" tag. Its error becomes the result of the whole call.
    auto r = json::read_adjacent_tag(v, "type", "value", names, "adjacently tagged enum Value",
                                     [&](std::size_t, const json::Value& c) { return json::from_json(c, content); });
    return r ? std::to_string(r->variant) + ":" + content : r.error().message;
  };
  // Content that comes before the tag has to wait for it. Here "5" is then accepted, and the
  // second "value" is the first fault met.
  EXPECT_EQ(read(R"({"value":"5","type":"integer","value":"6"})"), "duplicate field `value`");
  EXPECT_EQ(read(R"({"type":"integer","value":5,"value":"6"})"), "invalid type: integer, expected a string");
  // The waiting content is judged as soon as the first tag is known, before the second "type" is
  // reached.
  EXPECT_EQ(read(R"({"value":5,"type":"integer","type":"null"})"), "invalid type: integer, expected a string");
  EXPECT_EQ(read(R"({"value":"5","type":"nope"})"),
            "unknown variant `nope`, expected one of `integer`, `string`, `null`");
  // The content is read before the surplus element is noticed; with a valid string in its place
  // the length would be the fault left to report.
  EXPECT_EQ(read(R"(["integer",5,0])"), "invalid type: integer, expected a string");
  EXPECT_EQ(read(R"(["integer","5"])"), "0:5");
}

TEST(ReaderTest, MapsAndListsRoundTrip) {
  using Counts = std::map<std::string, std::vector<std::int64_t>, std::less<>>;
  // Unlike a record, a map accepts a repeated key and the last value wins: "b" ends as [4]. The
  // output is in key order because std::map sorts its keys.
  auto counts = json::read_text<Counts>(R"({"b":[1],"a":[2,-3],"b":[4]})");
  ASSERT_TRUE(counts);
  EXPECT_EQ(json::to_json_text(*counts), R"({"a":[2,-3],"b":[4]})");
  EXPECT_EQ(json::read_text<Counts>(R"({"a":[1,"x"]})").error().message, "invalid type: string, expected i64");
  EXPECT_EQ(json::read_text<Counts>("[]").error().message, "invalid type: sequence, expected a map");
}

TEST(ReaderTest, CommandArgumentsUseTheShellTexts) {
  auto args = json::parse(R"({"flowId":"f1","columns":null,"count":"x"})");
  ASSERT_TRUE(args);
  const json::CommandArgs call("get_aws_login_status", *args);
  EXPECT_EQ(call.required<std::string>("flowId"), "f1");
  // A null argument and a missing one are treated alike: the call succeeds and holds an empty
  // optional, hence the two separate checks.
  for (const char* key : {"columns", "absent"}) {
    auto columns = call.optional<std::vector<std::string>>(key);
    ASSERT_TRUE(columns) << key;
    EXPECT_FALSE(columns->has_value()) << key;
  }
  // Each error names the argument and the command; a missing key repeats both in its second half,
  // where a value of the wrong type has the reader's own message.
  EXPECT_EQ(
      call.required<std::string>("tabId").error(),
      "invalid args `tabId` for command `get_aws_login_status`: command get_aws_login_status missing required key "
      "tabId");
  EXPECT_EQ(call.optional<std::uint32_t>("count").error(),
            "invalid args `count` for command `get_aws_login_status`: invalid type: string, expected u32");
  EXPECT_EQ(call.required<model::TabRequest>("flowId").error(),
            "invalid args `flowId` for command `get_aws_login_status`: invalid type: string, expected struct "
            "TabRequest");
}

}  // namespace
