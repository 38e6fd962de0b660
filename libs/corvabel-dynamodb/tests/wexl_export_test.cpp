/*
 * Checks exports from single values up to the whole operation. The first tests cover JSON and CSV
 * text, then the fixture writes real files: create() opens a staging file beside the destination,
 * write_item() adds items, and finish_with_control() uses up the output and publishes it under its
 * final name. Further tests cover clean-up, destination paths and request validation. The entry
 * section runs the operation over a transport that answers scans, with a snapshot target that is
 * called once the file is exported.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <zlib.h>

#include <corvabel/core/wexl/control/run_control.hpp>
#include <platform/async/runtime.hpp>
#include <platform/aws/credentials.hpp>
#include <platform/aws/http_transport.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/dynamodb/wexl_export/export.hpp"
#include "corvabel/dynamodb/wexl_export/output.hpp"

namespace corvabel::dynamodb::wexl_export {
namespace {

namespace fs = std::filesystem;
using AV = ddb::AttributeValue;
using core::wexl::control::RunControl;

// A name given twice keeps its last value.
ddb::AttributeMap item(std::initializer_list<std::pair<std::string, AV>> members) {
  ddb::AttributeMap map;
  for (const auto& [name, value] : members) map.insert_or_assign(name, value);
  return map;
}

// With false the values appear as ordinary JSON; typed() passes true, which wraps each value in
// its DynamoDB type. Both helpers record a failure if the item is refused.
std::string plain(const ddb::AttributeMap& attributes) {
  std::string out;
  EXPECT_TRUE(append_item_json(out, attributes, false).has_value());
  return out;
}
std::string typed(const ddb::AttributeMap& attributes) {
  std::string out;
  EXPECT_TRUE(append_item_json(out, attributes, true).has_value());
  return out;
}

// Binary mode keeps line ends as they are, since callers compare exact bytes. A file that cannot
// be opened reads as an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string gunzip(const std::string& bytes) {
  z_stream stream{};
  // 15 is zlib's largest window, 32 KiB. Adding 16 makes zlib expect a gzip header and trailer
  // instead of its own framing.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  // zlib declares its input pointer without const but does not write through it, so the cast is
  // harmless here.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[4096];
  int rc = Z_OK;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    // Appends what this round produced: with 4000 bytes of the buffer still free, 96 are taken.
    out.append(buffer, sizeof buffer - stream.avail_out);
  } while (rc == Z_OK);
  // The loop stops at the first code other than Z_OK. Z_STREAM_END alone means that the trailer
  // was reached and its checksum matched; truncated input stops with another code.
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&stream);
  return out;
}

// Names in `folder` that start with ".wexl-export-".
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  // Looks at direct entries and not into subfolders. The order is unspecified, so callers check
  // the count or emptiness.
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".wexl-export-")) names.push_back(name);
  }
  return names;
}

// Each test gets a folder named after itself, so tests of this fixture do not find one another's
// files.
class WexlExportFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(::testing::TempDir()) /
              ("wexl-export-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an interrupted earlier run may have left, because create() refuses a destination
    // that exists.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Writes the items in `format` to folder/name and gives the file's bytes.
  std::string export_items(ExportFormat format, const std::vector<ddb::AttributeMap>& items,
                           const std::string& name = "out") {
    const fs::path destination = folder_ / name;
    auto output = ExportOutput::create(destination, format);
    EXPECT_TRUE(output.has_value());
    for (const auto& one : items) EXPECT_TRUE(output->write_item(one).has_value());
    // Called on an rvalue because finishing uses up the output. A null control means that there is
    // no cancellation to look for.
    auto size = std::move(*output).finish_with_control(nullptr);
    EXPECT_TRUE(size.has_value());
    std::string bytes = read_all(destination);
    if (size) {
      // The reported size is that of the file on disk, so for gzip it counts compressed bytes.
      EXPECT_EQ(*size, bytes.size());
    }
    // Publishing must leave no staging file beside the result.
    EXPECT_TRUE(leftovers(folder_).empty());
    return bytes;
  }

  fs::path folder_;
};

TEST(WexlExportJson, PlainNumbersKeepTheirDigits) {
  // Plain output changes a number just enough to make it valid JSON: 007 loses its zeros, .5 gains
  // one, 5. loses its point and E becomes lower case. The trailing zero of -0.50 and all 38 digits
  // of the long number survive, which a conversion through double would not allow. Typed output
  // keeps the text as given, because there it is a string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"007", "7"},   {"-0.50", "-0.50"}, {"1E+3", "1e+3"},
      {".5", "0.5"},  {"5.", "5"},        {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678"},
  };
  for (const auto& [given, written] : cases) {
    EXPECT_EQ(plain(item({{"n", AV::number(given)}})), "{\"n\":" + written + "}") << given;
    EXPECT_EQ(typed(item({{"n", AV::number(given)}})), "{\"n\":{\"N\":\"" + given + "\"}}") << given;
  }
  // Members of a number set follow the same rule: 02 becomes 2 in plain output and stays 02 in
  // typed output.
  EXPECT_EQ(plain(item({{"s", AV::number_set({"1", "02"})}})), R"({"s":[1,2]})");
  EXPECT_EQ(typed(item({{"s", AV::number_set({"1", "02"})}})), R"({"s":{"NS":["1","02"]}})");

  std::string out;
  // Plain output has to write a bare JSON number, so text that is not a decimal number is refused.
  auto refused = append_item_json(out, item({{"n", AV::number("1.2.3")}}), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ExportError::Kind::invalid);
  EXPECT_EQ(refused.error().text(), "Invalid decimal number");
}

TEST(WexlExportJson, EveryKindPlainAndTyped) {
  // The length is passed because the first byte is NUL, which would otherwise end the string at
  // once. The bytes 00 FF split into the six-bit groups 0, 15 and 60, hence AP8 and one padding
  // sign.
  const std::string bytes("\x00\xFF", 2);
  struct Case {
    AV value;
    std::string plain;
    std::string typed;
  };
  // Sets and lists both become arrays in plain output, so the difference shows in typed output
  // alone. The slash and the é are not escaped, and the map given as z, a comes out sorted.
  const std::vector<Case> cases = {
      {AV::string("a\"b\n/é"), R"("a\"b\n/é")", R"({"S":"a\"b\n/é"})"},
      {AV::binary(bytes), R"("AP8=")", R"({"B":"AP8="})"},
      {AV::binary_set({bytes}), R"(["AP8="])", R"({"BS":["AP8="]})"},
      {AV::null(), "null", R"({"NULL":true})"},
      {AV::boolean(false), "false", R"({"BOOL":false})"},
      {AV::string_set({"x", "y"}), R"(["x","y"])", R"({"SS":["x","y"]})"},
      {AV::map(item({{"z", AV::number("1")}, {"a", AV::list({AV::string("q"), AV::null()})}})),
       R"({"a":["q",null],"z":1})", R"({"M":{"a":{"L":[{"S":"q"},{"NULL":true}]},"z":{"N":"1"}}})"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(append_attribute_json(out, c.value, false).has_value());
    EXPECT_EQ(out, c.plain);
    // Cleared because the append functions add to what the string already holds.
    out.clear();
    ASSERT_TRUE(append_attribute_json(out, c.value, true).has_value());
    EXPECT_EQ(out, c.typed);
  }
  // Names are ordered by their bytes: B is 0x42, a is 0x61, b is 0x62, and é begins with 0xC3 in
  // UTF-8.
  EXPECT_EQ(plain(item({{"b", AV::number("1")}, {"B", AV::number("2")}, {"a", AV::number("3")}, {"é", AV::number("4")}})),
            R"({"B":2,"a":3,"b":1,"é":4})");

  auto tree = json_item(item({{"n", AV::number("1.50")}}), false);
  ASSERT_TRUE(tree.has_value());
  // The tree keeps the number's text, so 1.50 does not shrink to 1.5.
  EXPECT_EQ(tree->find("n")->number_text(), "1.50");

  std::string out;
  // An attribute of a kind the export does not know is refused even in typed form, instead of
  // being dropped or guessed.
  auto unknown = append_attribute_json(out, AV::unknown("X", "1"), true);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "Unsupported DynamoDB attribute value in export");
}

TEST(WexlExportCsv, CellsAndRecords) {
  // csv_cell() takes a pointer so that null can stand for a column the item does not have.
  const auto cell = [](std::string_view text) {
    auto parsed = platform::json::parse(text);
    return csv_cell(&*parsed);
  };
  EXPECT_EQ(csv_cell(nullptr), "");
  // A JSON null and a missing attribute give the same empty cell.
  EXPECT_EQ(cell("null"), "");
  EXPECT_EQ(cell(R"("plain")"), "plain");
  EXPECT_EQ(cell("1.50"), "1.50");
  // Arrays and objects go into the cell as JSON text; quoting happens later, when the record is
  // written.
  EXPECT_EQ(cell(R"(["a","b"])"), R"(["a","b"])");
  EXPECT_EQ(cell(R"({"x":1})"), R"({"x":1})");

  // A record with no field or one empty field is written as a pair of quotes, since a blank line
  // could be read as no record. With two empty fields the comma already marks the record. Commas,
  // quotes, line feeds and carriage returns make a field quoted, and quotes inside it are doubled.
  const std::vector<std::pair<std::vector<std::string>, std::string>> records = {
      {{}, "\"\"\n"},
      {{""}, "\"\"\n"},
      {{"", ""}, ",\n"},
      {{"x,y", ""}, "\"x,y\",\n"},
      {{R"(["a","b"])"}, "\"[\"\"a\"\",\"\"b\"\"]\"\n"},
      {{"line\nbreak", "cr\r"}, "\"line\nbreak\",\"cr\r\"\n"},
  };
  for (const auto& [fields, text] : records) {
    std::string out;
    append_csv_record(out, fields);
    EXPECT_EQ(out, text);
  }
}

TEST_F(WexlExportFiles, TheFiveFormatsByteByByte) {
  // The second item has no b: the JSON formats leave the name out, while CSV keeps the column and
  // ends that row with an empty cell.
  const std::vector<ddb::AttributeMap> items = {item({{"a", AV::number("1.50")}, {"b", AV::string("x")}}),
                                                item({{"a", AV::number("2")}})};
  EXPECT_EQ(export_items(ExportFormat::jsonl, items), "{\"a\":1.50,\"b\":\"x\"}\n{\"a\":2}\n");
  EXPECT_EQ(export_items(ExportFormat::dynamodb_jsonl, items, "typed"),
            "{\"a\":{\"N\":\"1.50\"},\"b\":{\"S\":\"x\"}}\n{\"a\":{\"N\":\"2\"}}\n");
  EXPECT_EQ(export_items(ExportFormat::json, items, "array"), "[{\"a\":1.50,\"b\":\"x\"},{\"a\":2}]\n");
  EXPECT_EQ(export_items(ExportFormat::csv, items, "table"), "a,b\n1.50,x\n2,\n");
  const std::string gz = export_items(ExportFormat::jsonl_gzip, items, "gz");
  // A gzip header has at least ten bytes; checking this first keeps the comparison of its start
  // meaningful.
  ASSERT_GE(gz.size(), 10U);
  // Magic, deflate, no flags (no name, comment or extra field), time 0.
  EXPECT_EQ(gz.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(gunzip(gz), "{\"a\":1.50,\"b\":\"x\"}\n{\"a\":2}\n");

  struct stat info {};
  ASSERT_EQ(::stat((folder_ / "gz").c_str(), &info), 0);
  // Only the owner may read or write the exported file.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
}

// With no items JSON still needs its brackets, and CSV has no names to make a header from. The
// gzip file is not empty: it is a complete stream that unpacks to nothing, which gunzip() confirms
// by demanding the end of the stream.
TEST_F(WexlExportFiles, ZeroItemsInEveryFormat) {
  EXPECT_EQ(export_items(ExportFormat::jsonl, {}, "a"), "");
  EXPECT_EQ(export_items(ExportFormat::dynamodb_jsonl, {}, "b"), "");
  EXPECT_EQ(export_items(ExportFormat::json, {}, "c"), "[]\n");
  EXPECT_EQ(export_items(ExportFormat::csv, {}, "d"), "");
  EXPECT_EQ(gunzip(export_items(ExportFormat::jsonl_gzip, {}, "e")), "");
}

// A typed value is an object with one member named after a type, so an item whose sole attribute
// is called N would look like a number. Such an item is wrapped in M. With two attributes, or one
// called id, there is no confusion and no wrapper.
TEST_F(WexlExportFiles, TypedLinesWrapALoneAttributeNamedLikeAType) {
  const std::vector<ddb::AttributeMap> items = {item({{"N", AV::string("x")}}), item({{"id", AV::string("x")}}),
                                                item({{"S", AV::string("x")}, {"N", AV::number("1")}})};
  EXPECT_EQ(export_items(ExportFormat::dynamodb_jsonl, items),
            "{\"M\":{\"N\":{\"S\":\"x\"}}}\n{\"id\":{\"S\":\"x\"}}\n{\"N\":{\"N\":\"1\"},\"S\":{\"S\":\"x\"}}\n");
}

TEST_F(WexlExportFiles, PlainFormatsNameTheAttributesWhoseTypesTheyLose) {
  // In the second item deep hides a number set inside a map inside a list, so the search has to
  // descend. shaped is a map with the single member S, which would read back as a typed string;
  // plain has two members and is left out of the warning.
  const std::vector<ddb::AttributeMap> items = {
      item({{"pk", AV::string("a")}, {"blob", AV::binary("\x01")}, {"tags", AV::string_set({"x"})}}),
      item({{"pk", AV::string("b")},
            {"deep", AV::list({AV::map(item({{"ns", AV::number_set({"1"})}}))})},
            {"shaped", AV::map(item({{"S", AV::string("x")}}))},
            {"plain", AV::map(item({{"S", AV::string("x")}, {"N", AV::number("1")}}))}})};
  for (const ExportFormat format : {ExportFormat::jsonl, ExportFormat::dynamodb_jsonl}) {
    auto output = ExportOutput::create(folder_ / std::string(to_string(format)), format);
    ASSERT_TRUE(output.has_value());
    for (const auto& one : items) ASSERT_TRUE(output->write_item(one).has_value());
    // Read before finishing, because finish_with_control() uses up the output.
    const auto warning = untyped_attributes_warning(format, output->untyped_attributes());
    if (format == ExportFormat::dynamodb_jsonl) {
      // This format writes every type, so there is nothing to warn about.
      EXPECT_EQ(warning, std::nullopt);
    } else {
      EXPECT_EQ(warning, std::optional<std::string>(
                             "The jsonl format cannot carry the DynamoDB types of \"blob\" (binary), \"deep\" (number "
                             "set), \"shaped\" (map shaped like a typed value), \"tags\" (string set): they read back "
                             "as other types. Export as dynamodb-jsonl to keep every type."));
    }
    ASSERT_TRUE(std::move(*output).finish_with_control(nullptr).has_value());
  }
}

// The name b first appears in the second item, yet the header lists it and the first row already
// has its empty cell. The header therefore cannot be settled until all items have been seen.
TEST_F(WexlExportFiles, CsvColumnsGrowWithTheNamesSeen) {
  EXPECT_EQ(export_items(ExportFormat::csv, {item({{"a", AV::string("x,y")}}), item({{"b", AV::number("3")}})}),
            "a,b\n\"x,y\",\n,3\n");
  // In a single column, an empty string and a missing attribute both give a row of two quotes.
  EXPECT_EQ(export_items(ExportFormat::csv, {item({{"a", AV::string("")}}), item({})}, "empty"),
            "a\n\"\"\n\"\"\n");
  // When no item has a name there is no header at all, just one line of two quotes per item.
  EXPECT_EQ(export_items(ExportFormat::csv, {item({}), item({})}, "none"), "\"\"\n\"\"\n");
  EXPECT_EQ(export_items(ExportFormat::csv, {item({{"s", AV::string("two\nlines")}, {"t", AV::string_set({"a", "b"})}})},
                         "quoted"),
            "s,t\n\"two\nlines\",\"[\"\"a\"\",\"\"b\"\"]\"\n");
}

// The items a CSV export's snapshot learns the kinds of its columns from:
// every item, in the order written, as its plain JSON.
TEST_F(WexlExportFiles, CsvFinishingHandsOverEveryItem) {
  const std::vector<ddb::AttributeMap> items = {
      item({{"code", AV::string("1.5")}, {"n", AV::number("1.50")}, {"tags", AV::string_set({"a"})}}), item({}),
      item({{"code", AV::number("-0")}, {"flag", AV::boolean(false)}, {"nil", AV::null()}})};
  for (const ExportFormat format : {ExportFormat::csv, ExportFormat::json, ExportFormat::jsonl}) {
    auto output = ExportOutput::create(folder_ / std::string(to_string(format)), format);
    ASSERT_TRUE(output.has_value());
    std::vector<std::string> seen;
    // The observer is set before the first item is written. It receives items for CSV and stays
    // silent for the other formats.
    output->observe_csv_items([&seen](const platform::json::Object& one) {
      seen.push_back(platform::json::write(platform::json::Value(one)));
    });
    for (const auto& one : items) ASSERT_TRUE(output->write_item(one).has_value());
    ASSERT_TRUE(std::move(*output).finish_with_control(nullptr).has_value());
    if (format == ExportFormat::csv) {
      // The items keep what CSV text loses: code is a string in the first and a number in the
      // third, and null, false and -0 survive.
      EXPECT_EQ(seen, (std::vector<std::string>{R"({"code":"1.5","n":1.50,"tags":["a"]})", "{}",
                                                R"({"code":-0,"flag":false,"nil":null})"}));
    } else {
      EXPECT_EQ(seen, std::vector<std::string>{}) << to_string(format);
    }
  }
}

TEST_F(WexlExportFiles, NeverOverAnExistingFile) {
  const fs::path taken = folder_ / "taken";
  { std::ofstream(taken) << "keep"; }
  // The refusal comes from create() itself, before any item is written.
  auto refused = ExportOutput::create(taken, ExportFormat::jsonl);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ExportError::Kind::io);
  EXPECT_EQ(refused.error().text(), "Export destination already exists: " + taken.string());

  // A dangling link counts as taken: the publication never follows it.
  fs::create_symlink(folder_ / "nowhere", folder_ / "link");
  EXPECT_FALSE(ExportOutput::create(folder_ / "link", ExportFormat::jsonl).has_value());

  // A file that appears while the export runs stays as it is.
  const fs::path later = folder_ / "later";
  // Nothing is at this path yet, so creation succeeds. The rival file appears before the finish,
  // which shows that publishing must itself refuse to replace a file and cannot rely on the check
  // made here.
  auto output = ExportOutput::create(later, ExportFormat::csv);
  ASSERT_TRUE(output.has_value());
  ASSERT_TRUE(output->write_item(item({{"a", AV::string("x")}})).has_value());
  { std::ofstream(later) << "theirs"; }
  auto published = std::move(*output).finish_with_control(nullptr);
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error().kind(), ExportError::Kind::io);
  EXPECT_EQ(read_all(taken), "keep");
  EXPECT_EQ(read_all(later), "theirs");
  // The failed publication removes its staging file too.
  EXPECT_TRUE(leftovers(folder_).empty());
}

TEST_F(WexlExportFiles, FailuresAndCancelsLeaveNoTemporaryFile) {
  {
    auto output = ExportOutput::create(folder_ / "dropped", ExportFormat::json);
    ASSERT_TRUE(output.has_value());
    // The staging file is there as soon as the output is created.
    EXPECT_EQ(leftovers(folder_).size(), 1U);
    // After the refusal the output is dropped without being finished; its destructor at the end of
    // this block is what removes the staging file.
    auto refused = output->write_item(item({{"x", AV::unknown("X", "1")}}));
    EXPECT_FALSE(refused.has_value());
  }
  EXPECT_TRUE(leftovers(folder_).empty());

  RunControl run;
  run.start_request(std::nullopt);
  const OperationControl control = run.start_operation(std::nullopt);
  // Cancelled before the outputs exist. Creating and writing take no control, so they still
  // succeed, and the finish is where the cancellation is noticed.
  control.cancel();
  for (ExportFormat format : {ExportFormat::jsonl_gzip, ExportFormat::jsonl, ExportFormat::csv}) {
    // All three rounds use the same name, which works because a cancelled export leaves nothing at
    // its destination.
    auto output = ExportOutput::create(folder_ / "cancelled", format);
    ASSERT_TRUE(output.has_value());
    ASSERT_TRUE(output->write_item(item({{"a", AV::number("1")}})).has_value());
    auto finished = std::move(*output).finish_with_control(&control);
    ASSERT_FALSE(finished.has_value());
    // A cancellation has a kind of its own, so a caller can tell it from a failure to write.
    EXPECT_EQ(finished.error().kind(), ExportError::Kind::terminated);
    EXPECT_EQ(finished.error().text(), "Execution was cancelled.");
    EXPECT_FALSE(fs::exists(folder_ / "cancelled"));
    EXPECT_TRUE(leftovers(folder_).empty());
  }

  // No folder to stage in: the staging file cannot be made, nothing is created.
  auto missing = ExportOutput::create(folder_ / "absent" / "out.csv", ExportFormat::csv);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ExportError::Kind::io);
  EXPECT_FALSE(fs::exists(folder_ / "absent"));
}

// What a killed export leaves is taken by the clean-up; a live export's
// files, names of other shapes, folders and links stay.
TEST_F(WexlExportFiles, TheCleanUpTakesOnlyWhatNoLiveExportHolds) {
  auto live = ExportOutput::create(folder_ / "live.json", ExportFormat::json);
  ASSERT_TRUE(live.has_value());
  ASSERT_TRUE(live->write_item(item({{"a", AV::string("x")}})).has_value());
  // Noted now, because the output is used up by the time its absence is checked.
  const std::string live_name = live->staging_path().filename().string();
  // Holds a file with a matching name behind the link, so following the link, or searching beyond
  // the given folder, would destroy it.
  const fs::path outside = folder_ / "outside";
  fs::create_directories(outside);
  { std::ofstream(outside / ".wexl-export-Zz9Zz9") << "theirs"; }
  struct Entry {
    const char* name;
    enum { file, folder, link } kind;
    bool stays;
  };
  // A name qualifies with the dot, the prefix and exactly six letters or digits. Five characters,
  // seven, a hyphen in sixth place or a missing first dot each keep the file.
  const Entry entries[] = {
      {".wexl-export-a1B2c3", Entry::file, false},  // as a killed writer leaves it
      {".wexl-export-000000", Entry::file, false}, {".wexl-export-a1B2c", Entry::file, true},
      {".wexl-export-a1B2c3d", Entry::file, true}, {".wexl-export-a1B2c-", Entry::file, true},
      {"wexl-export-a1B2c3", Entry::file, true},   {".wexl-export-f0LDer", Entry::folder, true},
      {".wexl-export-L1nk00", Entry::link, true},
  };
  for (const Entry& e : entries) {
    if (e.kind == Entry::file) std::ofstream(folder_ / e.name) << "rows\n";
    if (e.kind == Entry::folder) fs::create_directories(folder_ / e.name);
    if (e.kind == Entry::link) fs::create_symlink(outside / ".wexl-export-Zz9Zz9", folder_ / e.name);
  }

  remove_abandoned_export_files(folder_);
  // symlink_status looks at the link itself, so the check does not depend on what the link points
  // to.
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(fs::symlink_status(folder_ / e.name)), e.stays) << e.name;
  EXPECT_EQ(read_all(outside / ".wexl-export-Zz9Zz9"), "theirs");
  // The live file carries the same prefix as the abandoned ones, so the name alone does not decide
  // what is removed.
  EXPECT_TRUE(fs::exists(folder_ / live_name));

  // The live export goes on undisturbed and leaves only its file.
  ASSERT_TRUE(std::move(*live).finish_with_control(nullptr).has_value());
  EXPECT_EQ(read_all(folder_ / "live.json"), "[{\"a\":\"x\"}]\n");
  EXPECT_FALSE(fs::exists(folder_ / live_name));
}

// Without a path the file goes to the default folder under a generated name. A path that is an
// existing folder receives the generated name inside it, and another path is taken as the file
// itself. Relative paths start at the folder passed as the second argument.
TEST_F(WexlExportFiles, DestinationPaths) {
  const std::string job = "0b7c6a34-5d7e-4c1e-9f51-1a2b3c4d5e6f";
  ExportRequest request;
  request.table = "arn:aws:dynamodb:us-east-1:123456789012:table/orders";
  request.target_type = "file";
  request.format = ExportFormat::csv;
  const fs::path defaults = folder_ / "app" / "exports";
  auto generated = output_path(request, folder_ / "collection", defaults, job);
  ASSERT_TRUE(generated.has_value());
  // The generated name uses the part of the ARN after the last slash, the job id and the format's
  // extension.
  EXPECT_EQ(*generated, defaults / ("orders_" + job + ".csv"));
  // The default folder did not exist before the call, so resolving the path creates it.
  EXPECT_TRUE(fs::is_directory(defaults));

  request.table = "a b/é:x.y-z_1";
  request.format = ExportFormat::dynamodb_jsonl;
  // Characters outside letters, digits, dot, hyphen and underscore become one underscore each. The
  // slash, the é and the colon give three, so é counts as one character although UTF-8 stores it
  // in two bytes.
  EXPECT_EQ(output_path(request, folder_, defaults, job)->filename(), "a_b___x.y-z_1_" + job + ".jsonl");

  fs::create_directories(folder_ / "collection" / "out");
  request.table = "orders";
  request.format = ExportFormat::jsonl_gzip;
  request.path = "out";
  EXPECT_EQ(*output_path(request, folder_ / "collection", defaults, job),
            folder_ / "collection" / "out" / ("orders_" + job + ".jsonl.gz"));
  request.path = (folder_ / "collection" / "out" / "mine.txt").string();
  // An absolute path is used as it is, whatever folder is passed with it.
  EXPECT_EQ(*output_path(request, folder_ / "elsewhere", defaults, job), folder_ / "collection" / "out" / "mine.txt");
  request.path = "../up.json";
  // The two dots are kept in the result and not resolved.
  EXPECT_EQ(*output_path(request, folder_ / "collection", defaults, job), folder_ / "collection" / "../up.json");
  request.path = "missing/x.json";
  EXPECT_EQ(*output_path(request, folder_ / "collection", defaults, job), folder_ / "collection" / "missing/x.json");
  // Unlike the default folder, a missing folder in a requested path is not created.
  EXPECT_FALSE(fs::exists(folder_ / "collection" / "missing"));
  // The system would cut the path at the NUL byte and write nul.jsonl.
  request.path = (folder_ / "collection" / "out" / "nul.jsonl").string() + std::string(1, '\0') + "x";
  auto refused = output_path(request, folder_ / "collection", defaults, job);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ExportError::Kind::io);
  // The message repeats the whole path, including the NUL byte and what follows it.
  EXPECT_EQ(refused.error().text(), "file name contained an unexpected NUL byte at path \"" + *request.path + "\"");
  EXPECT_FALSE(fs::exists(folder_ / "collection" / "out" / "nul.jsonl"));
}

TEST(WexlExportRequest, Validation) {
  // Gives an empty string for a valid request and the error's text otherwise.
  const auto check = [](std::string type, std::string table, std::int32_t segments, std::int32_t limit) {
    ExportRequest request;
    request.target_type = std::move(type);
    request.table = std::move(table);
    request.segments = segments;
    request.scan_limit = limit;
    auto valid = request.validate();
    return valid ? std::string() : valid.error().text();
  };
  EXPECT_EQ(check("file", "t", 1, 1), "");
  // The upper bound is included; the loop below tries zero, a negative count and one past the
  // bound.
  EXPECT_EQ(check("file", "t", 1000000, 1), "");
  EXPECT_EQ(check("s3", "t", 1, 1), "Unsupported export target: s3");
  EXPECT_EQ(check("file", "", 1, 1), "An export table is required");
  for (std::int32_t segments : {0, -3, 1000001})
    EXPECT_EQ(check("file", "t", segments, 1), "DynamoDB export segments must be between 1 and 1000000");
  EXPECT_EQ(check("file", "t", 1, 0), "Export scanLimit must be positive");

  EXPECT_EQ(format_from_str("xml").error().text(), "Unknown export format: xml");
  // Format names are matched with their case.
  EXPECT_FALSE(format_from_str("JSONL").has_value());
  // Each name survives the trip to the enum and back.
  for (std::string_view name : {"jsonl-gzip", "jsonl", "json", "csv", "dynamodb-jsonl"})
    EXPECT_EQ(to_string(*format_from_str(name)), name);
}

// ---- The operation's entry over a scripted endpoint -----------------------------------------

namespace entry {

namespace async = platform::async;
namespace value = core::wexl::value;

// Answers every Scan with one item named after its segment and no next key.
class OneItemPerSegment final : public platform::aws::HttpTransport {
 public:
  async::Task<platform::aws::TransportResult> send(platform::aws::HttpRequest request,
                                                   platform::aws::TransferOptions) override {
    auto body = platform::json::parse(request.body);
    // A request without a segment is noted as -1, so it still counts as a scan.
    const std::int64_t segment = (*body)["Segment"].to_int64().value_or(-1);
    {
      // Segments may be scanned at the same time on two workers, so the list needs the lock.
      std::lock_guard lock(mutex_);
      segments_.push_back(segment);
    }
    platform::aws::HttpResponse response;
    response.status = 200;
    response.headers.set("x-amzn-requestid", "req");
    response.headers.set("content-type", "application/x-amz-json-1.0");
    response.body = "{\"Items\":[{\"pk\":{\"S\":\"s" + std::to_string(segment) + "\"}}],\"Count\":1}";
    co_return response;
  }
  // Sorted because the order in which the segments arrive is not fixed.
  std::vector<std::int64_t> segments() const {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> sorted = segments_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::int64_t> segments_;
};

struct Harness {
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
  RunControl run;
  std::shared_ptr<OneItemPerSegment> dynamo = std::make_shared<OneItemPerSegment>();
  std::unique_ptr<ddb::DynamoDbClient> client;
  fs::path folder;

  explicit Harness(const std::string& name) {
    platform::aws::ClientConfig config;
    config.region = "us-east-1";
    config.endpoint_url = "http://127.0.0.1:9";
    config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
    config.credentials =
        std::make_shared<platform::aws::StaticCredentialsProvider>(platform::aws::Credentials("test", "test"));
    config.transport = dynamo;
    client = std::make_unique<ddb::DynamoDbClient>(config);
    run.start_request(std::nullopt);
    folder = fs::path(::testing::TempDir()) / ("wexl-export-entry-" + name);
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  ~Harness() { fs::remove_all(folder); }

  // Runs one export to its end. The operation is a local passed by pointer, which works because
  // block_on returns only after the task is done.
  Outcome<Value> execute(value::Map fields, const SnapshotTarget* snapshot) {
    Operation operation;
    operation.kind = core::wexl::OperationKind::dynamodb_export;
    operation.fields = std::move(fields);
    // Replaces any table among the fields, so every export in these tests uses the same one.
    operation.fields.insert_or_assign("tableArn",
                                      Value::string("arn:aws:dynamodb:us-east-1:123456789012:table/Orders"));
    const OperationControl control = run.start_operation(std::nullopt);
    auto outcome = runtime.block_on(run_entry(this, &operation, control, snapshot));
    // This outer layer belongs to the runtime; whether the export itself succeeded is in the
    // outcome returned.
    EXPECT_TRUE(outcome.has_value());
    return std::move(*outcome);
  }

  // A static coroutine taking pointers: the caller must keep the harness, the operation and the
  // snapshot target alive until it finishes. The control is a copy in the frame.
  static async::Task<Outcome<Value>> run_entry(Harness* self, const Operation* operation, OperationControl control,
                                               const SnapshotTarget* snapshot) {
    auto running = wexl_export::execute(*self->client, *operation, control, self->folder / "collection",
                                        self->folder / "app", snapshot);
    co_return co_await std::move(running);
  }
};

value::Map file_target(std::initializer_list<std::pair<const std::string, Value>> extra) {
  value::Map fields(extra);
  // Set last, so it replaces a target passed in the extra fields; a test wanting another format
  // overwrites it afterwards.
  fields.insert_or_assign("target", Value::map({{"type", Value::string("file")}, {"format", Value::string("jsonl")}}));
  return fields;
}

// Plays the snapshot step by adding an id equal to the job id, which lets the test recognise that
// the result passed through here.
async::Task<Outcome<Value>> add_snapshot_id(const Operation&, const OperationControl&, Value result) {
  value::Map entries = *result.if_map();
  entries.insert_or_assign("snapshotId", entries.at("jobId"));
  co_return Value::map(std::move(entries));
}

TEST(WexlExportEntry, ThreeSegmentsThenTheSnapshotTarget) {
  Harness h("snapshot");
  int calls = 0;
  // The CSV items each export handed its own snapshot, by export.
  std::vector<std::vector<std::string>> noted;
  // Called once for each export that takes a snapshot. Every call opens a new list and returns
  // callbacks bound to it, so items of one export cannot land in another's list.
  const SnapshotTarget target = [&calls, &noted] {
    noted.emplace_back();
    // The index is captured instead of a reference, because a later emplace_back may move the
    // inner lists.
    const std::size_t mine = noted.size() - 1;
    ExportSnapshot snapshot;
    snapshot.csv_items = [&noted, mine](const platform::json::Object& one) {
      noted[mine].push_back(platform::json::write(platform::json::Value(one)));
    };
    snapshot.finish = [&calls](const Operation& operation, const OperationControl& control, Value result) {
      ++calls;
      return add_snapshot_id(operation, control, std::move(result));
    };
    return snapshot;
  };
  auto exported = h.execute(file_target({{"segments", Value::integer(3)}, {"snapshot", Value::boolean(true)}}),
                            &target);
  ASSERT_TRUE(exported.has_value()) << exported.error().error.to_string();
  const value::Map& result = *exported->if_map();
  EXPECT_EQ(calls, 1);
  // The snapshot was prepared, hence one list, but a jsonl export hands over no items, hence its
  // emptiness.
  EXPECT_EQ(noted, (std::vector<std::vector<std::string>>{{}}));
  EXPECT_EQ(result.at("exportedCount"), Value::integer(3));
  EXPECT_EQ(result.at("segmentCount"), Value::integer(3));
  EXPECT_EQ(result.at("snapshotId"), result.at("jobId"));
  // Three segments are numbered from zero, and each was scanned once.
  EXPECT_EQ(h.dynamo->segments(), (std::vector<std::int64_t>{0, 1, 2}));
  const fs::path written(*result.at("outputPath").if_string());
  // No path was given, so the file went to the exports folder under the application folder.
  EXPECT_EQ(written.parent_path(), h.folder / "app" / "exports");
  EXPECT_EQ(written.filename().string(), "Orders_" + *result.at("jobId").if_string() + ".jsonl");
  // The segments' pages arrive in any order.
  std::vector<std::string> lines;
  std::istringstream text_lines(read_all(written));
  for (std::string line; std::getline(text_lines, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"pk":"s0"})", R"({"pk":"s1"})", R"({"pk":"s2"})"}));

  // A CSV export hands its items to a snapshot of its own before finishing it.
  value::Map csv = file_target({{"segments", Value::integer(3)}, {"snapshot", Value::boolean(true)}});
  // Swaps the jsonl target set by file_target() for CSV.
  csv.insert_or_assign("target", Value::map({{"type", Value::string("file")}, {"format", Value::string("csv")}}));
  auto csv_exported = h.execute(std::move(csv), &target);
  ASSERT_TRUE(csv_exported.has_value()) << csv_exported.error().error.to_string();
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(noted.size(), 2U);
  // Sorted for the same reason as the lines above: the segments finish in no fixed order.
  std::sort(noted[1].begin(), noted[1].end());
  EXPECT_EQ(noted[1], (std::vector<std::string>{R"({"pk":"s0"})", R"({"pk":"s1"})", R"({"pk":"s2"})"}));

  // Only the boolean true asks for a snapshot; without a target it is refused
  // before anything is scanned.
  auto text = h.execute(file_target({{"snapshot", Value::string("true")}}), nullptr);
  ASSERT_TRUE(text.has_value());
  // The text "true" is not a request for a snapshot, so this export succeeds even with no snapshot
  // target.
  EXPECT_FALSE(text->if_map()->contains("snapshotId"));
  // Taken before the refused export, so that an unchanged count afterwards proves that it sent no
  // scan.
  const std::size_t scans = h.dynamo->segments().size();
  auto refused = h.execute(file_target({{"snapshot", Value::boolean(true)}}), nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error.to_string(), "WEXL_UNSUPPORTED_OPERATION: Unsupported export snapshot");
  EXPECT_EQ(h.dynamo->segments().size(), scans);
}

}  // namespace entry

}  // namespace
}  // namespace corvabel::dynamodb::wexl_export
