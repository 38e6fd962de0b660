/*
 * Checks how JSON rows become CSV text and how CSV, JSON and downloaded files reach a downloads
 * folder. The text tests call the conversion and naming functions directly, while the save tests
 * go through real files and read the bytes back. The folder is an optional argument, so a
 * temporary one takes its place and an absent value plays the part of a system without one. Saves
 * within a test share a folder and depend on their order, since each name taken pushes the next
 * file to _1, _2 and so on.
 */
#include "corvabel_lib/service/tools_service.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <platform/base/file.hpp>

#include "test_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace tools = corvabel_lib::service::tools_service;
using Columns = std::optional<std::vector<std::string>>;

TEST(CsvText, Cases) {
  struct Case {
    const char* name;
    std::string data;
    Columns columns;
    std::string csv;
  };
  // Given columns set the order: b, "", a, b becomes b,a and the row 2,1. Without them the header
  // gathers keys from all rows, so b from the third element gets a column and the 5 becomes a row
  // of empty cells. Rows are joined by line feeds with none at the end. 1.50 and -0 must come out
  // as typed, so numbers cannot pass through a floating-point value.
  const Case cases[] = {
      {"given columns drop empty and repeated names", R"([{"a":1,"b":2}])", std::vector<std::string>{"b", "", "a", "b"},
       "b,a\n2,1"},
      {"only the empty name falls back to the keys", R"([{"x":1}])", std::vector<std::string>{""}, "x\n1"},
      {"keys in order of first appearance; non-objects give empty cells", R"([{"a":1},5,{"b":true}])", std::nullopt,
       "a,b\n1,\n,\n,true"},
      {"null and missing are empty, numbers keep their text", R"([{"a":null,"b":1.50,"c":-0,"d":"x"},{"d":"y"}])",
       std::nullopt, "a,b,c,d\n,1.50,-0,x\n,,,y"},
      {"empty array without columns is empty", "[]", std::nullopt, ""},
      {"elements without keys give no columns", "[1,2]", std::nullopt, ""},
      {"nested values as compact JSON, quoted when needed", R"([{"n":[1, 2],"o":{"k": "v"},"s":[3]}])", std::nullopt,
       "n,o,s\n\"[1,2]\",\"{\"\"k\"\":\"\"v\"\"}\",[3]"},
      {"a repeated key keeps its first place and last value", R"([{"a":1,"b":2,"a":3}])", std::nullopt, "a,b\n3,2"},
  };
  for (const Case& c : cases) {
    auto text = tools::csv_text(c.data, c.columns);
    ASSERT_TRUE(text) << c.name << ": " << text.error();
    EXPECT_EQ(*text, c.csv) << c.name;
  }
}

TEST(CsvText, RefusesWhatIsNotAnArray) {
  auto object = tools::csv_text(R"({"a":1})", std::nullopt);
  ASSERT_FALSE(object);
  // The position is the end of the value, not its start: the object is seven characters long and
  // the error names column 7.
  EXPECT_EQ(object.error(), "Invalid JSON data: invalid type: map, expected a sequence at line 1 column 7");
  auto broken = tools::csv_text("[1,", std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Invalid JSON data: ")) << broken.error();
}

// Quotes are needed for a comma, a line break, a quote or a space at either end; a leading tab
// does not count. Quotes inside the cell are doubled.
TEST(EscapeCsvValue, QuotesOnlyWhatNeedsIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"a,b", "\"a,b\""},
      {"a\nb", "\"a\nb\""},
      {"a\rb", "\"a\rb\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\tlead", "\tlead"},
      {"=SUM(A1)", "=SUM(A1)"},  // written exactly: the file is the user's data
  };
  for (const auto& [cell, written] : cases) EXPECT_EQ(tools::escape_csv_value(cell), written) << cell;
}

// The extension is recognised in any case, trailing dots are dropped before it is added, and
// another extension is kept in front of it. A plain name is the last part of a path, so a path
// ending in a slash has none and is refused.
TEST(FileNames, CsvNameAndPlainName) {
  EXPECT_EQ(tools::csv_file_name("Report.CSV"), "Report.CSV");
  EXPECT_EQ(tools::csv_file_name("report."), "report.csv");
  EXPECT_EQ(tools::csv_file_name("report..."), "report.csv");
  EXPECT_EQ(tools::csv_file_name("report.txt"), "report.txt.csv");
  EXPECT_EQ(tools::plain_file_name("../x").value(), "x");
  EXPECT_EQ(tools::plain_file_name("/x/y").value(), "y");
  EXPECT_EQ(tools::plain_file_name("a/b").value(), "b");
  // The length 3 is given because a view made from the bare literal would end at the zero byte and
  // hold just "a", a valid name.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/"), std::string_view("a\0b", 3)}) {
    EXPECT_EQ(tools::plain_file_name(bad).error(), "Invalid file name") << bad;
  }
}

TEST(SaveToDownloads, WritesExactBytesUnderFreeNames) {
  TestDir downloads;
  auto first = tools::save_csv_to_file(R"([{"a":1}])", "report.csv", std::nullopt, downloads.path());
  auto second = tools::save_csv_to_file(R"([{"a":2}])", "report.csv", std::nullopt, downloads.path());
  // The extension is added before a free name is sought, so "report" meets report.csv and
  // report_1.csv and ends as report_2.csv.
  auto third = tools::save_csv_to_file(R"([{"a":3}])", "report", std::nullopt, downloads.path());
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(*first, (downloads.path() / "report.csv").string());
  EXPECT_EQ(*second, (downloads.path() / "report_1.csv").string());
  EXPECT_EQ(*third, (downloads.path() / "report_2.csv").string());
  EXPECT_EQ(platform::base::read_file(*third).value(), "a\n3");

  auto empty = tools::save_csv_to_file("[]", "empty", std::nullopt, downloads.path());
  ASSERT_TRUE(empty);
  // No rows and no columns still produce a file, with nothing in it.
  EXPECT_EQ(fs::file_size(*empty), 0u);

  // The uneven spacing and the final line feed show that the JSON is written as given and not
  // parsed and printed again.
  const std::string json = "{ \"kept\" : [1.0,  2] }\n";
  auto saved = tools::save_json_to_file(json, "export", downloads.path());
  auto again = tools::save_json_to_file(json, "export", downloads.path());
  ASSERT_TRUE(saved && again);
  EXPECT_EQ(*saved, (downloads.path() / "export").string());
  // The first save keeps the name without an extension; .json appears only once a number has to be
  // added.
  EXPECT_EQ(*again, (downloads.path() / "export_1.json").string());
  EXPECT_EQ(platform::base::read_file(*again).value(), json);
}

TEST(SaveToDownloads, Failures) {
  EXPECT_EQ(tools::save_csv_to_file("[]", "a.csv", std::nullopt, std::nullopt).error(),
            "Could not find downloads directory");
  EXPECT_EQ(tools::save_json_to_file("{}", "a.json", std::nullopt).error(), "Could not find downloads directory");
  TestDir downloads;
  EXPECT_EQ(tools::save_json_to_file("{}", "..", downloads.path()).error(), "Invalid file name");
  // Bad data fails before anything is created.
  EXPECT_TRUE(tools::save_csv_to_file("{}", "a.csv", std::nullopt, downloads.path())
                  .error()
                  .starts_with("Invalid JSON data: "));
  // Still empty after both the refused name and the bad data, so both checks come before a file is
  // created.
  EXPECT_TRUE(fs::is_empty(downloads.path()));
}

TEST(SaveToDownloads, DownloadedFilesTakeOnlyTheirNameAndAFreeOne) {
  TestDir staging;
  TestDir downloads;
  const fs::path staged = staging.path() / "download";
  // The number is too large for a signed 64-bit integer and not exact as a double, so parsing and
  // rewriting the content would probably alter it.
  const std::string bytes = "[{\"n\": 12345678901234567890}]\n";
  // The unnamed stream is closed at the end of this statement, so the bytes are in the file before
  // the first save reads it.
  std::ofstream(staged, std::ios::binary) << bytes;
  struct Case {
    const char* suggested;
    const char* saved_as;
  };
  // The order matters, as the cases fill one folder. The number goes before the last extension,
  // leaving the other dots alone. An empty name and ".." both fall back to "download", and the
  // second finds it taken and becomes download_1.json.
  const Case cases[] = {
      {"corvabel-activity-2026-12-16T10:20:30.123Z.json", "corvabel-activity-2026-12-16T10:20:30.123Z.json"},
      {"corvabel-activity-2026-12-16T10:20:30.123Z.json", "corvabel-activity-2026-12-16T10:20:30.123Z_1.json"},
      {"corvabel-activity-2026-12-16T10:20:30.123Z.json", "corvabel-activity-2026-12-16T10:20:30.123Z_2.json"},
      {"../../outside.json", "outside.json"},  // never leaves the folder
      {"", "download"},
      {"..", "download_1.json"},
  };
  // The same staged file serves every case, so a save must leave its source in place.
  for (const Case& c : cases) {
    auto saved = tools::save_downloaded_file(c.suggested, staged, downloads.path());
    ASSERT_TRUE(saved) << c.suggested << ": " << saved.error();
    EXPECT_EQ(*saved, (downloads.path() / c.saved_as).string()) << c.suggested;
    EXPECT_EQ(platform::base::read_file(*saved).value(), bytes) << c.suggested;
  }
  // A name taken by a link is skipped, and the link's target left alone.
  TestDir elsewhere;
  // The link's target does not exist, so a check that follows links would call the name free, and
  // writing to it would create a file outside the folder.
  fs::create_symlink(elsewhere.path() / "target.json", downloads.path() / "linked.json");
  auto beside = tools::save_downloaded_file("linked.json", staged, downloads.path());
  ASSERT_TRUE(beside);
  EXPECT_EQ(*beside, (downloads.path() / "linked_1.json").string());
  EXPECT_FALSE(fs::exists(elsewhere.path() / "target.json"));

  EXPECT_EQ(tools::save_downloaded_file("a.json", staged, std::nullopt).error(), "Could not find downloads directory");
  EXPECT_TRUE(tools::save_downloaded_file("a.json", staging.path() / "missing", downloads.path())
                  .error()
                  .starts_with("Failed to read download: "));
}

}  // namespace
