/*
 * Checks the import preflight, which turns JSON or CSV text into items ready to write, or into a
 * list of issues. Most tests pass a small literal source through validate_json_str or
 * validate_csv_bytes and compare counts, messages and item positions exactly, so a change of
 * wording or of issue order fails them. Failures of the whole source come back as an error, while
 * faults of single items come back as issues inside a result. The key rules are also tested one
 * value at a time through normalize_one_key, and the key schemas through made-up table
 * descriptions.
 */
#include <gtest/gtest.h>

#include <string>

#include <corvabel/import/preflight.hpp>
#include <platform/base/base64.hpp>
#include <platform/json/writer.hpp>

namespace {
namespace json = platform::json;
using namespace corvabel::import;
using corvabel::protocol::imports::ImportPreflightIssueCode;
using corvabel::protocol::imports::ImportPreflightWarningCode;

// The key names are fixed as pk and sk, so the test sources have to use them. Without a second
// kind, the schema has a partition key only, and an sk in the source is an ordinary attribute.
DestinationKeySchema schema(DestinationKeyKind pk, std::optional<DestinationKeyKind> sk = std::nullopt) {
  DestinationKeySchema s{{"pk", pk}, std::nullopt};
  if (sk) s.sort_key = DestinationKeyAttribute{"sk", *sk};
  return s;
}

// For sources that can be read as a whole, even if their items have issues. On an error the test
// is marked as failed but goes on with an empty result, so callers guard their indexing with
// ASSERT_EQ or at().
ValidatedImport validated(const std::string& text, const DestinationKeySchema& keys) {
  auto result = validate_json_str(text, ImportSourceKind::editor, "Editor JSON", keys);
  EXPECT_TRUE(result) << (result ? "" : result.error().message);
  return result ? std::move(*result) : ValidatedImport{};
}

// The normalised key, or the one issue's message.
std::string key_outcome(const std::string& value_json, DestinationKeyKind kind, KeyRole role = KeyRole::partition) {
  // value_json is pasted in as raw JSON, so a string value must bring its own quotes: "12" in
  // quotes tests a string and a bare 12 tests a number.
  auto parsed = json::parse(R"({"pk":)" + value_json + "}");
  EXPECT_TRUE(parsed);
  json::Object item = parsed->as_object();
  std::vector<ImportPreflightIssue> issues;
  // The key is normalised in place, so a successful result is read back from the item itself.
  normalize_one_key(item, {"pk", kind}, role, {}, issues);
  if (!issues.empty()) return issues.at(0).message;
  return json::write(item[0].value);
}

// Number and binary keys come out in typed form, as {"N":"12"}, while string keys come out as
// plain JSON strings. The table fixes which fault wins where two could apply: an empty {"B":""} is
// a missing key and not bad base64, and {"NULL":true} is missing even for a number key.
TEST(ImportKeyRules, ValuesNormaliseOrNameTheirFault) {
  struct Case {
    std::string value;
    DestinationKeyKind kind;
    std::string outcome;
  };
  const std::string bad_n = "Partition key 'pk' must be a number.";
  const std::string bad_s = "Partition key 'pk' must be a string.";
  const std::string bad_b = "Partition key 'pk' must be valid base64 for a binary key.";
  const std::string missing = "Missing required partition key 'pk'.";
  // Some neighbours differ on purpose. A plain string of blanks counts as missing, but the typed
  // {"S":"  "} is accepted as written. An object with two type names, or {"NULL":false}, is not a
  // typed value and so has the wrong type for a string key. "AQI" fails because its length is not
  // a multiple of four.
  const Case cases[] = {
      // N: the grammar, kept as written after trimming.
      {R"("12")", DestinationKeyKind::n, R"({"N":"12"})"},
      {"12", DestinationKeyKind::n, R"({"N":"12"})"},
      {R"({"N":" 12 "})", DestinationKeyKind::n, R"({"N":"12"})"},
      {"12.0", DestinationKeyKind::n, R"({"N":"12.0"})"},
      {R"("+5")", DestinationKeyKind::n, R"({"N":"+5"})"},
      {R"("-0.25")", DestinationKeyKind::n, R"({"N":"-0.25"})"},
      {R"("12E+3")", DestinationKeyKind::n, R"({"N":"12E+3"})"},
      {R"("007")", DestinationKeyKind::n, R"({"N":"007"})"},
      {R"("1,5")", DestinationKeyKind::n, bad_n},
      {R"(".5")", DestinationKeyKind::n, bad_n},
      {R"("5.")", DestinationKeyKind::n, bad_n},
      {R"("1e")", DestinationKeyKind::n, bad_n},
      {R"("0x10")", DestinationKeyKind::n, bad_n},
      {R"("NaN")", DestinationKeyKind::n, bad_n},
      {R"("1 000")", DestinationKeyKind::n, bad_n},
      {R"("12 kg")", DestinationKeyKind::n, bad_n},
      {"true", DestinationKeyKind::n, bad_n},
      // B: strict standard base64, kept as text.
      {R"("AQID")", DestinationKeyKind::b, R"({"B":"AQID"})"},
      {R"({"B":" AQID "})", DestinationKeyKind::b, R"({"B":"AQID"})"},
      {R"("AQI")", DestinationKeyKind::b, bad_b},
      {"5", DestinationKeyKind::b, bad_b},
      // S, the typed forms and the missing ones.
      {R"({"S":"  "})", DestinationKeyKind::s, R"("  ")"},
      {R"(" a ")", DestinationKeyKind::s, R"(" a ")"},
      {"5", DestinationKeyKind::s, bad_s},
      {R"({"S":"a","N":"1"})", DestinationKeyKind::s, bad_s},
      {R"({"NULL":false})", DestinationKeyKind::s, bad_s},
      {R"({"S":""})", DestinationKeyKind::s, missing},
      {R"("  ")", DestinationKeyKind::s, missing},
      {"null", DestinationKeyKind::s, missing},
      {R"({"NULL":true})", DestinationKeyKind::n, missing},
      {R"({"B":""})", DestinationKeyKind::b, missing},
  };
  for (const Case& c : cases) EXPECT_EQ(key_outcome(c.value, c.kind), c.outcome) << c.value;
}

// Each limit is tested at its last allowed size and at one byte more: 2048 and 2049 for a
// partition key, 1024 and 1025 for a sort key.
TEST(ImportKeyRules, SizeLimitsOfPartitionAndSortKeys) {
  const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
  EXPECT_EQ(key_outcome(quoted(std::string(2048, 'a')), DestinationKeyKind::s), quoted(std::string(2048, 'a')));
  EXPECT_EQ(key_outcome(quoted(std::string(2049, 'a')), DestinationKeyKind::s),
            "Partition key 'pk' is 2049 bytes. DynamoDB allows at most 2048 bytes.");
  // Sizes are UTF-8 bytes: 1025 two-byte characters are 2050 bytes.
  std::string wide;
  for (int i = 0; i < 1025; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(key_outcome(quoted(wide), DestinationKeyKind::s),
            "Partition key 'pk' is 2050 bytes. DynamoDB allows at most 2048 bytes.");
  // Base64 turns each 3 bytes, or part of 3, into 4 characters, so 1024 and 1025 bytes both encode
  // to 342 * 4 = 1368 characters. Only a check on the decoded size can accept one and refuse the
  // other.
  const std::string b1024 = platform::base::base64_encode(std::string(1024, 'x'));
  const std::string b1025 = platform::base::base64_encode(std::string(1025, 'x'));
  EXPECT_EQ(key_outcome(quoted(b1024), DestinationKeyKind::b, KeyRole::sort), R"({"B":")" + b1024 + "\"}");
  EXPECT_EQ(key_outcome(quoted(b1025), DestinationKeyKind::b, KeyRole::sort),
            "Sort key 'pk' is 1025 bytes. DynamoDB allows at most 1024 bytes.");
  // The value just refused as a sort key passes as a partition key, so the limit depends on the
  // role.
  EXPECT_EQ(key_outcome(quoted(b1025), DestinationKeyKind::b), R"({"B":")" + b1025 + "\"}");
  // A number key of 3000 digits passes, as the preflight puts no byte limit on numbers.
  EXPECT_EQ(key_outcome(std::string(3000, '7'), DestinationKeyKind::n), R"({"N":")" + std::string(3000, '7') + "\"}");
}

// Key a stands at items 0, 1 and 3. The first copy stays valid and the two later ones are invalid,
// which with b gives 2 valid and 2 invalid items.
TEST(ImportPreflight, DuplicatesAreCountedOnceAndReportedTwice) {
  const auto v =
      validated(R"([{"pk":"a","n":1},{"pk":"a","n":2},{"pk":"b"},{"pk":"a","n":3}])", schema(DestinationKeyKind::s));
  const auto& r = v.result;
  EXPECT_FALSE(r.can_import);
  EXPECT_EQ(r.duplicate_key_count, 2u);
  EXPECT_EQ(r.invalid_items, 2u);
  EXPECT_EQ(r.valid_items, 2u);
  ASSERT_EQ(r.issues.size(), 4u);
  // Each duplicate gives two issues, first for the copy and then for the first item with that key:
  // 1 and 0, then 3 and 0.
  const std::uint64_t expected_index[] = {1, 0, 3, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.issues[i].code, ImportPreflightIssueCode::duplicate_key);
    EXPECT_EQ(r.issues[i].item_key, R"(pk="a")");
    EXPECT_EQ(r.issues[i].source_position->item_index, expected_index[i]);
  }
  EXPECT_EQ(r.issues[0].message, "Incoming payload contains a duplicate destination key.");
  EXPECT_EQ(r.issues[1].message, "First occurrence of duplicate destination key.");
  // The preview still shows the valid items, but no items are handed on for writing when the
  // import is refused.
  ASSERT_EQ(r.sample_items.size(), 2u);
  EXPECT_EQ(r.sample_items[0].key_summary, R"(pk="a")");
  EXPECT_TRUE(v.items.empty());
}

TEST(ImportPreflight, DuplicatesAmongManyKeysPointAtTheirFirstItem) {
  // Enough keys that lookups collide and probe past each other: every later
  // copy names the first item of its own key, never a neighbour's.
  std::string text = "[";
  // Item i has the key k<i> with sort key i % 7, so the index of a first occurrence equals the
  // number in its name.
  for (int i = 0; i < 3000; ++i)
    text += R"({"pk":"k)" + std::to_string(i) + R"(","sk":)" + std::to_string(i % 7) + "},";
  // The three copies land at items 3000, 3001 and 3002. Their order is mixed so that a lookup
  // which merely follows the position would name the wrong first item.
  for (int i : {2999, 0, 1234}) text += R"({"pk":"k)" + std::to_string(i) + R"(","sk":)" + std::to_string(i % 7) + "},";
  text += R"({"pk":"k5","sk":6}])";  // k5 was written with sk 5
  const auto v = validated(text, schema(DestinationKeyKind::s, DestinationKeyKind::n));
  const auto& r = v.result;
  EXPECT_EQ(r.duplicate_key_count, 3u);
  // There are 3000 + 3 + 1 = 3004 items, less the 3 copies. The last item shares its partition key
  // with item 5 but not its sort key, so it is valid.
  EXPECT_EQ(r.valid_items, 3001u);
  ASSERT_EQ(r.issues.size(), 6u);
  const std::uint64_t expected_index[] = {3000, 2999, 3001, 0, 3002, 1234};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(r.issues[i].source_position->item_index, expected_index[i]) << i;
  // 1234 is 7 * 176 + 2, hence the sort key 2.
  EXPECT_EQ(r.issues[5].item_key, R"(pk="k1234"|sk=2)");
}

TEST(ImportPreflight, NumberKeysAreOneKeyWhenTheyDenoteOneNumber) {
  // DynamoDB stores 12 and 12.0 under one key: the second would replace the
  // first. Each item keeps the text it was written with.
  const auto dup = validated(R"([{"pk":"12"},{"pk":12},{"pk":{"N":" 12 "}},{"pk":12.0},{"pk":"012"},{"pk":1.20e1}])",
                             schema(DestinationKeyKind::n));
  // All six spellings denote twelve, 1.20e1 included, so the first is valid and the other five are
  // duplicates.
  EXPECT_EQ(dup.result.duplicate_key_count, 5u);
  EXPECT_EQ(dup.result.valid_items, 1u);
  // Issues come in pairs, so issue 4 belongs to the third duplicate, item 3, and issue 6 to the
  // fourth, item 4. Their summaries show the spelling of the copy and not a normalised number.
  EXPECT_EQ(dup.result.issues.at(4).item_key, "pk=12.0");
  EXPECT_EQ(dup.result.issues.at(6).item_key, R"(pk="012")");

  // Only pk is a key here, so the equal sk values do not matter, and 12.0 and 12.5 are different
  // numbers. The stored key keeps its trailing zero, while sk stays a plain string.
  const auto kept = validated(R"([{"pk":12.0,"sk":"x"},{"pk":12.5,"sk":"x"}])", schema(DestinationKeyKind::n));
  ASSERT_TRUE(kept.result.can_import);
  EXPECT_EQ(json::write(json::Value(kept.items[0].item)), R"({"pk":{"N":"12.0"},"sk":"x"})");
}

// Issues and invalid items are counted apart. The number gives one issue, the empty object two,
// one for each missing key, and the last item one: 4 issues from 3 invalid items.
TEST(ImportPreflight, EntriesThatAreNotObjectsOrLackKeys) {
  const auto v = validated(R"([1,{},{"pk":"a"}])", schema(DestinationKeyKind::s, DestinationKeyKind::n));
  const auto& issues = v.result.issues;
  ASSERT_EQ(issues.size(), 4u);
  EXPECT_EQ(issues[0].code, ImportPreflightIssueCode::item_not_object);
  EXPECT_EQ(issues[0].message, "Import item must be an object.");
  EXPECT_EQ(issues[1].message, "Missing required partition key 'pk'.");
  EXPECT_EQ(issues[2].message, "Missing required sort key 'sk'.");
  EXPECT_EQ(issues[2].source_position->item_index, 1u);
  EXPECT_EQ(issues[3].code, ImportPreflightIssueCode::missing_sort_key);
  EXPECT_EQ(v.result.invalid_items, 3u);
  EXPECT_EQ(v.result.total_items, 3u);
  ASSERT_EQ(v.result.warnings.size(), 1u);
  EXPECT_EQ(v.result.warnings[0].count, 3u);
}

// These sources give no result at all, only an error with a code and a message, in contrast to
// faults in single items.
TEST(ImportPreflight, WholeSourceFailures) {
  struct Case {
    std::string text;
    ImportPreflightIssueCode code;
    std::string message;
  };
  // The first source holds only a space, a line break and a no-break space, which also counts as
  // blank. In the malformed one the array takes up 12 characters, so the stray x is at column 13.
  // The last has 10000 open brackets and must end in an error at column 128, well before nesting
  // that deep could exhaust the stack.
  const Case cases[] = {
      {" \n\u00a0", ImportPreflightIssueCode::empty_payload, "Import source is empty."},
      {"[]", ImportPreflightIssueCode::empty_payload, "Import source contains no items."},
      {R"({"pk":"a"})", ImportPreflightIssueCode::json_root_not_array,
       "JSON import input must be an array of objects."},
      {R"([{"pk":"a"}]x)", ImportPreflightIssueCode::malformed_json,
       "JSON could not be parsed: trailing characters at line 1 column 13"},
      // One value per line is JSON Lines; anything else after a line break
      // stays the parser's words.
      {"{\"pk\":\"a\"}\r\n {\"pk\":\"b\"}", ImportPreflightIssueCode::malformed_json,
       "The JSON holds one value per line (JSON Lines); put the items in one JSON array: [{...}, {...}]."},
      {"[{\"pk\":\"a\"}]\nx", ImportPreflightIssueCode::malformed_json,
       "JSON could not be parsed: trailing characters at line 2 column 1"},
      {std::string(10000, '['), ImportPreflightIssueCode::malformed_json,
       "JSON could not be parsed: recursion limit exceeded at line 1 column 128"},
  };
  for (const Case& c : cases) {
    auto result = validate_json_str(c.text, ImportSourceKind::editor, "Editor JSON", schema(DestinationKeyKind::s));
    // Stops the test here if the source was accepted, since the lines below read the error.
    ASSERT_FALSE(result) << c.text.substr(0, 20);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(ImportPreflight, PreviewShowsFiveItemsSixOtherAttributesAndShortValues) {
  std::string text = "[";
  for (int i = 0; i < 7; ++i) {
    if (i) text += ",";
    // The attributes are written from j down to a with the key last, so the order expected below
    // can only come from sorting, with the key put first.
    text += R"({"j":1,"i":2,"h":3,"g":4,"f":5,"e":6,"d":7,"c":8,"b":9,"a":")" + std::string(200, 'v') + R"(","pk":"k)" +
            std::to_string(i) + "\"}";
  }
  text += "]";
  const auto v = validated(text, schema(DestinationKeyKind::s));
  ASSERT_EQ(v.result.sample_items.size(), 5u);
  const auto& warning = v.result.warnings.at(0);
  EXPECT_EQ(warning.code, ImportPreflightWarningCode::preview_truncated);
  EXPECT_EQ(warning.message, "Preview shows a bounded sample of valid items.");
  // 7 valid items less the 5 shown leaves 2.
  EXPECT_EQ(warning.count, 2u);
  const auto& attributes = v.result.sample_items[0].attributes;
  std::string names;
  for (const auto& a : attributes) names += a.name + (a.is_key ? "*" : "") + " ";
  // The star marks a key attribute. Of the ten others, the first six by name are shown, and g to j
  // are left out.
  EXPECT_EQ(names, "pk* a b c d e f ");
  // The cut applies to the JSON text, quotes included: the opening quote and 119 letters make 120
  // characters, then come the dots, and the closing quote is lost.
  EXPECT_EQ(attributes[1].value, "\"" + std::string(119, 'v') + "...");
}

// A one-key object such as {"S": "x"} in a file may be plain data that only looks typed, so the
// preflight warns and names the top-level attributes concerned. The count is of items: in the
// second case three values are found in two items, which gives 2.
TEST(ImportPreflight, AFileNamesTheAttributesReadAsTypedValues) {
  struct Case {
    std::string items;
    ImportSourceKind kind;
    std::string names;  // of the warning's message, or empty for no warning
    std::uint64_t count;
  };
  const std::string typed_map = R"({"pk":"a","tm":{"S":"looks typed"},"n":1})";
  const Case cases[] = {
      {"[" + typed_map + "," + R"({"pk":"b","tm":{"x":1}})" + "]", ImportSourceKind::file, R"("tm")", 1},
      // Deep in plain maps and lists; each item counted once.
      {R"([{"pk":"a","l":[1,{"m":{"B":"AAE="}}],"z":{"q":{"SS":["a"]}}},{"pk":"b","z":{"NULL":true},"v":2}])",
       ImportSourceKind::s3, R"("l", "z")", 2},
      // A typed export, every attribute a wrapper, reads as meant.
      {R"([{"pk":{"S":"a"},"n":{"N":"1"},"m":{"M":{"S":{"S":"x"}}}}])", ImportSourceKind::file, "", 0},
      // What the editor holds was typed so on purpose.
      {"[" + typed_map + "]", ImportSourceKind::editor, "", 0},
      {R"([{"pk":"a","m":{"S":"x","N":"1"}}])", ImportSourceKind::file, "", 0},
  };
  for (const Case& c : cases) {
    auto result = validate_json_str(c.items, c.kind, "items.json", schema(DestinationKeyKind::s));
    ASSERT_TRUE(result) << c.items;
    // Looked up by code, because a result can hold other warnings too. The pointer refers into
    // result and is valid for this pass of the loop only.
    const ImportPreflightWarning* typed = nullptr;
    for (const auto& warning : result->result.warnings) {
      if (warning.code == ImportPreflightWarningCode::typed_values_read) typed = &warning;
    }
    if (c.names.empty()) {
      EXPECT_EQ(typed, nullptr) << c.items;
      continue;
    }
    ASSERT_NE(typed, nullptr) << c.items;
    EXPECT_EQ(typed->message, "one-key objects such as {\"S\": ...} were read as DynamoDB typed values in " + c.names);
    EXPECT_EQ(typed->count, c.count) << c.items;
    // The warning informs but does not block the import.
    EXPECT_TRUE(result->result.can_import);
  }
}

TEST(ImportPreflight, PlainValuesOfTypedJson) {
  struct Case {
    std::string typed;
    std::string plain;
  };
  // Unwrapping must lose nothing. 1.50 keeps its zero, and +5 stays a string because JSON has no
  // number with a plus sign. In a number set, x is kept as a string. Objects that are not a proper
  // typed value, such as {"NULL":false} or one with two type names, come back unchanged, as does
  // the object inside the string set.
  const Case cases[] = {
      {R"({"N":"1.50"})", "1.50"},
      {R"({"N":"+5"})", R"("+5")"},
      {R"({"NULL":true})", "null"},
      {R"({"NULL":false})", R"({"NULL":false})"},
      {R"({"M":{"a":{"S":"x"},"b":{"L":[{"N":"1"},{"BOOL":true}]}}})", R"({"a":"x","b":[1,true]})"},
      {R"({"NS":["1","x",2]})", R"([1,"x",2])"},
      {R"({"SS":[{"S":"a"}]})", R"([{"S":"a"}])"},
      {R"({"S":"a","B":"b"})", R"({"S":"a","B":"b"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::write(plain_value(*json::parse(c.typed))), c.plain) << c.typed;
}

// The empty cell of k1 is left out of its item instead of being stored as an empty string, and the
// surplus field of k2 is dropped because no header names it.
TEST(ImportPreflight, CsvRowsBecomeStringItems) {
  // A byte-order mark before the header, an empty cell, a surplus field.
  auto result = validate_csv_bytes("\xEF\xBB\xBFpk,name\r\nk1,\r\nk2,Ann,extra\r\n", ImportSourceKind::file, "a.csv",
                                   schema(DestinationKeyKind::s));
  ASSERT_TRUE(result) << result.error().message;
  const auto& r = result->result;
  EXPECT_TRUE(r.can_import);
  ASSERT_EQ(result->items.size(), 2u);
  EXPECT_EQ(json::write(json::Value(result->items[0].item)), R"({"pk":"k1"})");
  EXPECT_EQ(json::write(json::Value(result->items[1].item)), R"({"pk":"k2","name":"Ann"})");
  // Item positions count from 0 but rows count from 1 with the header included, so the second item
  // is item 1 in row 3.
  EXPECT_EQ(result->items[1].source_position, (ImportSourcePosition{1, std::nullopt, 3}));
  // Exactly two warnings: the surplus field does not cause one of its own.
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_EQ(r.warnings[0].code, ImportPreflightWarningCode::csv_values_imported_as_strings);
  EXPECT_EQ(r.warnings[0].count, 2u);
  EXPECT_EQ(r.warnings[1].code, ImportPreflightWarningCode::csv_empty_cells_omitted);
  EXPECT_EQ(r.warnings[1].count, 1u);

  // Inside quotes, a comma and a line break belong to the value, and a doubled quote stands for
  // one quote.
  auto quoted = validate_csv_bytes("pk,note\n\"a,b\",\"say \"\"hi\"\"\nthere\"\n", ImportSourceKind::file, "q.csv",
                                   schema(DestinationKeyKind::s));
  ASSERT_TRUE(quoted);
  EXPECT_EQ(json::write(json::Value(quoted->items[0].item)), R"({"pk":"a,b","note":"say \"hi\"\nthere"})");

  struct Case {
    std::string bytes;
    std::string message;
  };
  // Each of these fails the whole source. In the third, z repeats at column 4 and y at column 5,
  // so z is named. Blank lines do not count as a header, and a header alone is not enough.
  const Case failures[] = {
      {"", "Import source is empty."},
      {"pk,pk\na,b\n", "CSV header 'pk' appears more than once."},
      // The first name to repeat an earlier one, though another sorts first.
      {"pk,z,y,z,y\na,1,2,3,4\n", "CSV header 'z' appears more than once."},
      {"pk,name\n", "CSV import input contains no data rows."},
      {"\n\n", "CSV import input must include a header row."},
  };
  for (const Case& c : failures) {
    auto failed = validate_csv_bytes(c.bytes, ImportSourceKind::file, "f.csv", schema(DestinationKeyKind::s));
    ASSERT_FALSE(failed) << c.bytes;
    EXPECT_EQ(failed.error().message, c.message);
  }
  // The byte FF cannot occur in UTF-8, so the row cannot be read and the whole source fails. Only
  // the start of the message is compared.
  auto bad_row = validate_csv_bytes("pk\na\n\xFF\n", ImportSourceKind::file, "f.csv", schema(DestinationKeyKind::s));
  ASSERT_FALSE(bad_row);
  EXPECT_EQ(bad_row.error().code, ImportPreflightIssueCode::source_unreadable);
  EXPECT_TRUE(bad_row.error().message.starts_with("CSV row could not be read: ")) << bad_row.error().message;
  // In contrast to an unreadable row, a value that does not suit its key costs only its own item:
  // 12 is accepted, 12 kg is one invalid item, and a result is still returned.
  auto bad_number =
      validate_csv_bytes("pk\n12\n12 kg\n", ImportSourceKind::file, "f.csv", schema(DestinationKeyKind::n));
  ASSERT_TRUE(bad_number);
  EXPECT_EQ(bad_number->result.invalid_items, 1u);
}

TEST(ImportKeySchemas, FromTableDescriptionAndMapping) {
  platform::aws::dynamodb::TableDescription description;
  // The definitions are listed in the opposite order to the key schema, so the kinds come out
  // right only if they are matched by name and not by position.
  description.key_schema = std::vector<platform::aws::dynamodb::KeySchemaElement>{{"id", "HASH"}, {"at", "RANGE"}};
  description.attribute_definitions =
      std::vector<platform::aws::dynamodb::AttributeDefinition>{{"at", "N"}, {"id", "S"}};
  auto keys = DestinationKeySchema::from_table_description(description, "Source");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (DestinationKeySchema{{"id", DestinationKeyKind::s},
                                         DestinationKeyAttribute{"at", DestinationKeyKind::n}}));
  // Equal schemas need no mapping; a destination whose key is named pk instead of id does.
  EXPECT_FALSE(key_mapping(*keys, *keys));
  EXPECT_TRUE(key_mapping(*keys, schema(DestinationKeyKind::s)));

  // Now the definition of the sort key is gone, so its kind cannot be known. The second argument
  // only supplies the first word of the message.
  description.attribute_definitions = std::vector<platform::aws::dynamodb::AttributeDefinition>{{"id", "S"}};
  EXPECT_EQ(DestinationKeySchema::from_table_description(description, "Source").error(),
            "Source key attribute definition was missing.");
  // Without a HASH element there is no partition key. The definition of at is still absent too,
  // but the missing partition key is what gets reported.
  description.key_schema = std::vector<platform::aws::dynamodb::KeySchemaElement>{{"at", "RANGE"}};
  EXPECT_EQ(DestinationKeySchema::from_table_description(description, "Destination").error(),
            "Destination partition key was missing.");
  // DynamoDB keys can only be strings, numbers or binary values, so a type valid for other
  // attributes is refused here.
  EXPECT_EQ(from_dynamodb_kind("BOOL").error(), "Unsupported destination key type 'BOOL'.");
}

}  // namespace
