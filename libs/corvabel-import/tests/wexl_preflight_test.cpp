/*
 * Checks how an import file's format is chosen and how items are vetted before anything is
 * written. Items are pushed one by one into a Preflight, which checks each key, spools the item
 * and remembers the key; finish then consumes the object, looks for repeated keys across its
 * sorted runs and yields a PreparedImport whose lines can be read more than once. The helpers turn
 * these steps into lists of text, so a case can compare the whole course of a run. The later tests
 * cover the key runs, the spool's text, the temporary files and cancelling.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <corvabel/dynamodb/wexl/native.hpp>
#include <corvabel/import/wexl.hpp>
#include <platform/base/gzip.hpp>
#include <platform/json/parser.hpp>

namespace corvabel::import::wexl {
namespace {

namespace value = core::wexl::value;
namespace json = platform::json;

const DestinationKeySchema pk_s{{"pk", DestinationKeyKind::s}, std::nullopt};

// EXPECT is used because a fatal assertion is not allowed in a function that returns a value; the
// helpers below do the same.
Value item_of(std::string_view json_text) {
  auto parsed = json::parse(json_text);
  EXPECT_TRUE(parsed) << json_text;
  return json_value(*parsed);
}

Value keyed(const std::string& pk) { return Value::map({{"pk", Value::string(pk)}}); }

// The texts of pushing the items one by one: "" for an accepted item, then
// the finish's text ("done" when it passed).
std::vector<std::string> run_items(const DestinationKeySchema& schema, const std::vector<std::string>& items) {
  // The null pointer means there is no operation control, so these runs cannot be cancelled.
  auto preflight = Preflight::create(schema, nullptr);
  EXPECT_TRUE(preflight);
  std::vector<std::string> out;
  for (const std::string& item : items) {
    auto pushed = preflight->push(item_of(item));
    out.push_back(pushed ? "" : pushed.error());
    // Stops at the first refused item without calling finish, so a list that ends in an error has
    // no "done" after it.
    if (!pushed) return out;
  }
  // finish is called on an rvalue and uses the preflight up; nothing may be pushed afterwards.
  auto finished = std::move(*preflight).finish();
  out.push_back(finished ? "done" : finished.error());
  return out;
}

// Opens a new reader on each call, so calling it twice shows that the spool can be read again from
// its start.
std::vector<std::string> spool_lines(const PreparedImport& prepared) {
  auto reader = prepared.items();
  EXPECT_TRUE(reader);
  std::vector<std::string> lines;
  while (true) {
    auto line = reader->next();
    EXPECT_TRUE(line);
    // A failed read also leaves the loop. The EXPECT above merely records the failure and would
    // let the loop run on.
    if (!line || !*line) return lines;
    lines.push_back(**line);
  }
}

TEST(WexlImportFormat, IsNamedExactlyAndInferredThroughOneGz) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"items.jsonl.gz", "jsonl"},
      {"dir.d/items.json", "json"},
      {"data.csv", "csv"},
      {"items.gz", "An import format is required for this file extension."},
      {"items", "An import format is required for this file extension."},
      {".gz", "An import format is required for this file extension."},
      {"items.GZ", "Unsupported import format 'GZ'."},
      {"items.JSON", "Unsupported import format 'JSON'."},
      {"archive.tar.gz", "Unsupported import format 'tar'."},
      {"report.txt", "Unsupported import format 'txt'."},
  };
  // One ".gz" is removed, then the last extension decides: items.jsonl.gz gives jsonl, and
  // archive.tar.gz gives the unsupported tar. Case matters, so "GZ" is not removed and is itself
  // taken as the format name.
  for (const auto& [path, expected] : cases) {
    auto format = ImportFileFormat::infer(path);
    EXPECT_EQ(format ? std::string(format->name()) : format.error(), expected) << path;
  }
  EXPECT_EQ(ImportFileFormat::from_name("jsonl")->kind, ImportFileFormat::jsonl);
  EXPECT_EQ(ImportFileFormat::from_name("Csv").error(), "Unsupported import format 'Csv'.");
}

TEST(WexlImportPreflight, ChecksKeysItemByItem) {
  const DestinationKeySchema pk_n{{"pk", DestinationKeyKind::n}, std::nullopt};
  const DestinationKeySchema pk_b{{"pk", DestinationKeyKind::b}, std::nullopt};
  const DestinationKeySchema pk_sk{{"pk", DestinationKeyKind::s}, DestinationKeyAttribute{"sk", DestinationKeyKind::s}};
  // Exactly the longest accepted key. The cases add one "x" to reach 2049 bytes, and 1025 for the
  // sort key, where the refusal starts.
  const std::string pk_2048(2048, 'p');
  const std::string sk_1024(1024, 's');
  struct Case {
    // Points at schemas declared outside the case table, which have to outlive it.
    const DestinationKeySchema* schema;
    std::vector<std::string> items;
    std::vector<std::string> expected;
  };
  // Number keys are compared by value, so 1 equals 1.0 and 100 equals 1e2, while the strings "a"
  // and "a " stay different. The 2732 base64 characters decode to 2732 / 4 * 3 = 2049 bytes, one
  // over the limit. The number of 3000 digits passes, so its length is not held to the 2048-byte
  // limit. A bare "AAE=" is a string, so a binary key needs the {"B": ...} form.
  const std::vector<Case> cases = {
      {&pk_n, {R"({"pk":1})", R"({"pk":1.0})"}, {"", "item 2: duplicate-key"}},
      {&pk_n, {R"({"pk":{"N":"100"}})", R"({"pk":1e2})"}, {"", "item 2: duplicate-key"}},
      {&pk_s, {R"({"pk":"a"})", R"({"pk":"a "})", R"({"pk":" "})"}, {"", "", "", "done"}},
      {&pk_s, {R"({"pk":"a"})", R"({"pk":"a"})"}, {"", "item 2: duplicate-key"}},
      {&pk_s, {"{\"pk\":\"" + pk_2048 + "\"}"}, {"", "done"}},
      {&pk_s, {"{\"pk\":\"" + pk_2048 + "x\"}"}, {"item 1: key-too-large: 'pk' exceeds 2048 bytes."}},
      {&pk_sk, {"{\"pk\":\"a\",\"sk\":\"" + sk_1024 + "\"}"}, {"", "done"}},
      {&pk_sk, {"{\"pk\":\"a\",\"sk\":\"" + sk_1024 + "x\"}"}, {"item 1: key-too-large: 'sk' exceeds 1024 bytes."}},
      {&pk_sk, {R"({"pk":"a"})"}, {"item 1: missing-sort-key: 'sk'"}},
      {&pk_sk, {R"({"sk":"a"})"}, {"item 1: missing-partition-key: 'pk'"}},
      // A B attribute over the limit for an S key: the size is checked before the type.
      {&pk_s, {"{\"pk\":{\"B\":\"" + std::string(2732, 'A') + "\"}}"}, {"item 1: key-too-large: 'pk' exceeds 2048 bytes."}},
      {&pk_n, {"{\"pk\":" + std::string(3000, '9') + "}"}, {"", "done"}},
      {&pk_s, {R"({"pk":5})"}, {"item 1: invalid-key-type: 'pk'"}},
      {&pk_s, {R"({"pk":""})"}, {"item 1: invalid-key-type: 'pk'"}},
      {&pk_n, {R"({"pk":"5"})"}, {"item 1: invalid-key-type: 'pk'"}},
      {&pk_b, {R"({"pk":"AAE="})"}, {"item 1: invalid-key-type: 'pk'"}},
      {&pk_b, {R"({"pk":{"B":"AAE="}})", R"({"pk":{"B":"AAI="}})", R"({"pk":{"B":"AAE="}})"},
       {"", "", "item 3: duplicate-key"}},
      {&pk_s, {R"("just text")"}, {"item 1: invalid-attribute-value: An item or key must resolve to a map."}},
      {&pk_s, {R"([1])"}, {"item 1: invalid-attribute-value: An item or key must resolve to a map."}},
  };
  for (const Case& c : cases) {
    // Some items are thousands of characters long, so the failure message shows the first 60.
    EXPECT_EQ(run_items(*c.schema, c.items), c.expected) << c.items.front().substr(0, 60);
  }

  // Item numbers count accepted items.
  std::vector<std::string> items;
  for (int i = 0; i < 10; ++i) items.push_back("{\"pk\":\"k" + std::to_string(i) + "\"}");
  items.push_back(R"({"pk":7})");
  EXPECT_EQ(run_items(pk_s, items).back(), "item 11: invalid-key-type: 'pk'");
}

TEST(WexlImportPreflight, SpillsEvery4096KeysAndFindsRepeatsAcrossRuns) {
  // Pushes k1, k2 and so on up to count, replacing the item at repeat_first_at with k1 again.
  // Counting starts at 1, so a value of 0 means no repeat. It returns the first error, or an empty
  // text.
  const auto fill = [](Preflight& preflight, int count, int repeat_first_at) -> std::string {
    for (int i = 1; i <= count; ++i) {
      auto pushed = preflight.push(keyed(i == repeat_first_at ? "k1" : "k" + std::to_string(i)));
      if (!pushed) return pushed.error();
    }
    return "";
  };
  {
    auto preflight = Preflight::create(pk_s, nullptr);
    ASSERT_EQ(fill(*preflight, 4096, 0), "");
    // The 4096th key spills the full batch as one run on level 0, which leaves nothing pending.
    EXPECT_EQ(preflight->keys().level_sizes(), std::vector<std::size_t>{1});
    EXPECT_EQ(preflight->keys().pending_size(), 0U);
    auto prepared = std::move(*preflight).finish();
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->total(), 4096U);
  }
  {
    // Item 4,097 repeats item 1: the second run holds it, the merge at the finish finds it.
    auto preflight = Preflight::create(pk_s, nullptr);
    // The push accepts the repeated key, because the first k1 has already left the pending batch
    // with the spill.
    ASSERT_EQ(fill(*preflight, 4097, 4097), "");
    EXPECT_EQ(preflight->keys().level_sizes(), std::vector<std::size_t>{1});
    EXPECT_EQ(preflight->keys().pending_size(), 1U);
    auto finished = std::move(*preflight).finish();
    ASSERT_FALSE(finished);
    // The text has no item number: the repeat is found while runs are merged at the finish and not
    // by a push.
    EXPECT_EQ(finished.error(), "duplicate-key: duplicate destination key across source chunks.");
  }
  {
    auto preflight = Preflight::create(pk_s, nullptr);
    ASSERT_EQ(fill(*preflight, 4097, 0), "");
    // The same count without a repeat passes, so the failure above comes from the key and not from
    // the short second run.
    EXPECT_TRUE(std::move(*preflight).finish());
  }
  constexpr int thirty_two_runs = 32 * 4096;
  {
    auto preflight = Preflight::create(pk_s, nullptr);
    ASSERT_EQ(fill(*preflight, thirty_two_runs, 0), "");
    // 32 runs of 4096 keys make 131,072. The last spill merges all 32 into a single run on level 1
    // and leaves level 0 empty.
    EXPECT_EQ(preflight->keys().level_sizes(), (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(std::move(*preflight).finish());
  }
  {
    // The 32nd spill merges level 0 inside the push that caused it.
    auto preflight = Preflight::create(pk_s, nullptr);
    // The repeat is item 130,972, but the error names item 131,072, the push that filled the 32nd
    // run and set off the merge. The number tells when the repeat was found, not where it stands.
    EXPECT_EQ(fill(*preflight, thirty_two_runs, thirty_two_runs - 100),
              "item 131072: duplicate-key: duplicate destination key across source chunks.");
  }
}

TEST(WexlImportPreflight, SpoolsTaggedNativeMapsReadAgainFromTheFirstLine) {
  auto preflight = Preflight::create(pk_s, nullptr);
  ASSERT_TRUE(preflight);
  // The spooled line has its names in sorted order, and 1.50 keeps its final zero because it is
  // stored as decimal text.
  ASSERT_TRUE(preflight->push(item_of(R"({"z":1.50,"pk":"a","B":{"B":"AAE="},"m":{"n":[true,null]}})")));
  // A native map is accepted as well as plain JSON and is spooled in the same form.
  ASSERT_TRUE(preflight->push(Value::native_map({{"pk", Value::string("b")}, {"x", Value::string("1")}})));
  // Added by hand before the finish, so the check below can show that the finish appends its own
  // warning after it.
  preflight->warnings().push_back("w");
  auto prepared = std::move(*preflight).finish();
  ASSERT_TRUE(prepared) << prepared.error();
  const std::vector<std::string> expected = {
      R"({"type":"nativeMap","value":{"B":{"type":"binary","value":[0,1]},"m":{"type":"nativeMap","value":{"n":{"type":"list","value":[{"type":"bool","value":true},{"type":"null"}]}}},"pk":{"type":"string","value":"a"},"z":{"type":"decimal","value":"1.50"}}})",
      R"({"type":"nativeMap","value":{"pk":{"type":"string","value":"b"},"x":{"type":"string","value":"1"}}})"};
  EXPECT_EQ(spool_lines(*prepared), expected);
  EXPECT_EQ(spool_lines(*prepared), expected);
  EXPECT_EQ(prepared->total(), 2U);
  // "B" of the first item was a one-key object read as a binary value: said after the warnings before it.
  EXPECT_EQ(prepared->warnings(),
            (std::vector<std::string>{"w", "typed-values-read: one-key objects such as {\"S\": ...} were read as "
                                           "DynamoDB typed values in \"B\""}));

  // Every kind, and texts that need escapes, as the request-document value's own writer gives them.
  auto every_kind = Preflight::create(pk_s, nullptr);
  // Mixes quotes, a backslash, a control character and non-ASCII letters with sets, nested lists
  // and maps, and a negative zero.
  const Value rich = item_of(
      R"({"pk":"q\"u\\o\u0001te ü","ss":{"SS":["b","a\n"]},"ns":{"NS":["1.50","-2"]},"bs":{"BS":["AAE=","/w=="]},)"
      R"("l":{"L":[{"M":{"é":{"NULL":true}}},{"BOOL":false}]},"n":-0.0e1,"é":[]})");
  ASSERT_TRUE(every_kind->push(rich));
  auto rich_prepared = std::move(*every_kind).finish();
  ASSERT_TRUE(rich_prepared);
  // The expected line is built by converting the item and writing it with the value writer, so the
  // spool has to match that writer byte for byte.
  auto attributes = dynamodb::wexl::native::item(rich);
  ASSERT_TRUE(attributes);
  EXPECT_EQ(spool_lines(*rich_prepared),
            std::vector<std::string>{value::to_tagged_json_text(dynamodb::wexl::native::native_item(*attributes))});

  auto empty = Preflight::create(pk_s, nullptr);
  // An import without items is not an error: it finishes with a total of 0 and an empty spool.
  auto nothing = std::move(*empty).finish();
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->total(), 0U);
  EXPECT_TRUE(spool_lines(*nothing).empty());
}

TEST(WexlImportPreflight, KeepsItsSpoolAndRunsWithoutNamesOnDisk) {
  const auto folder = std::filesystem::path(testing::TempDir()) / "wexl-preflight-tmp";
  // Clears what an interrupted earlier run may have left, since the checks below need the folder
  // to start empty.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const char* before = std::getenv("TMPDIR");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string saved = before != nullptr ? before : "";
  ::setenv("TMPDIR", folder.c_str(), 1);
  {
    // The inner block destroys the preflight and the prepared import before TMPDIR is restored and
    // the folder removed.
    auto preflight = Preflight::create(pk_s, nullptr);
    ASSERT_TRUE(preflight);
    // 5000 keys make one spilled run of 4096 and leave 904 pending, so both the spool and a run
    // are in use when the folder is checked.
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(preflight->push(keyed("k" + std::to_string(i))));
    EXPECT_EQ(preflight->keys().level_sizes(), std::vector<std::size_t>{1});
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    auto prepared = std::move(*preflight).finish();
    ASSERT_TRUE(prepared);
    EXPECT_EQ(spool_lines(*prepared).size(), 5000U);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
  // A variable that was unset has to be unset again; restoring it as an empty text would be a
  // different state for later tests.
  if (before != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  std::filesystem::remove_all(folder);
}

TEST(WexlImportPreflight, StopsAtTheNextItemOnceCancelled) {
  core::wexl::control::RunControl run;
  const auto control = run.start_operation(std::nullopt);
  // The control is passed by address, so it must outlive the preflight.
  auto preflight = Preflight::create(pk_s, &control);
  ASSERT_TRUE(preflight->push(keyed("a")));
  control.cancel();
  // A bare string would otherwise be refused as not being a map. Getting the cancel text instead
  // shows that the cancel is checked before the item.
  EXPECT_EQ(preflight->push(Value::string("not even looked at")).error(), "WEXL_CANCELLED");
  // The refused push is not counted, and the finish below reports the cancel too instead of
  // handing out the one item accepted.
  EXPECT_EQ(preflight->total(), 1U);
  EXPECT_EQ(std::move(*preflight).finish().error(), "WEXL_CANCELLED");

  // Wraps a preflight text in a failure with a fixed code and keeps the text unchanged as its
  // message.
  const auto failure = preflight_failure("item 1: duplicate-key");
  EXPECT_EQ(failure.error.code, "WEXL_IMPORT_PREFLIGHT");
  EXPECT_EQ(failure.error.message, "item 1: duplicate-key");
}

}  // namespace
}  // namespace corvabel::import::wexl
