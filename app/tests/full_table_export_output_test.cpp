// The merge of an export's segment files into its output, and the JSON an
// item becomes in those files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <zlib.h>

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "corvabel_lib/service/full_table_export/output.hpp"
#include "corvabel_lib/service/full_table_export/runner.hpp"
#include "test_dir.hpp"

namespace {
namespace fs = std::filesystem;
namespace json = platform::json;
namespace ddb = platform::aws::dynamodb;
namespace exports = corvabel_lib::service::full_table_export;
using corvabel::snapshots::SegmentResult;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Inflates exactly one gzip member. The text must fit the fixed 1 MiB buffer: anything longer
// stops before Z_STREAM_END and fails the check.
std::string gunzip(const std::string& bytes) {
  z_stream s{};
  // For zlib, 15 is the largest window and the added 16 makes it expect a gzip header and trailer
  // instead of a zlib one.
  EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  s.avail_in = static_cast<uInt>(bytes.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  // Unread input would mean a second gzip member or stray bytes after the first, for instance from
  // compressing each segment on its own.
  EXPECT_EQ(s.avail_in, 0U);
  inflateEnd(&s);
  return out;
}

class FullExportOutputTest : public ::testing::Test {
 protected:
  TestDir dir;

  // The dot in the table name is deliberate: the file names expected below have an underscore in
  // its place. Output goes into the test's own directory.
  exports::ExportJobState job(exports::ExportOutputFormat format) const {
    exports::ExportJobState j;
    j.job_id = "2026-12-16_14-03-27";
    j.table_name = "orders.2024";
    j.output_format = format;
    j.job_dir = dir.path();
    return j;
  }
  // Segment files of the given texts, as results sorted by index.
  std::vector<SegmentResult> segments(const std::vector<std::string>& texts) const {
    std::vector<SegmentResult> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const fs::path path = dir.path() / ("segment-" + std::to_string(i) + ".jsonl");
      // The temporary stream closes at the end of this statement, so the text is on disk before
      // the merge opens the file. Binary mode keeps the bytes as given.
      std::ofstream(path, std::ios::binary) << texts[i];
      out.push_back({path, i, 0});
    }
    return out;
  }
};

TEST_F(FullExportOutputTest, JsonLinesAreTheSegmentsConcatenatedInOneGzipMember) {
  // The empty middle segment must add nothing, and the blank line ending the last one must
  // survive: JSON lines are copied byte for byte, whereas the CSV output drops blank lines.
  const std::vector<std::string> texts = {"{\"a\":1}\n{\"a\":2}\n", "", "{\"b\":\"x\"}\n\n"};
  auto path = exports::output::finalize_output(job(exports::ExportOutputFormat::jsonl_gzip), segments(texts));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->filename(), "orders_2024_2026-12-16_14-03-27.jsonl.gz");
  EXPECT_EQ(gunzip(read_all(*path)), texts[0] + texts[1] + texts[2]);
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask strips the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777U, 0600U);

  // No items still gives a valid gzip file that inflates to nothing, not a file of zero bytes. The
  // job is the same as above, so its id and table name are too.
  auto empty = exports::output::finalize_output(job(exports::ExportOutputFormat::jsonl_gzip), segments({"", ""}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(gunzip(read_all(*empty)), "");
}

TEST_F(FullExportOutputTest, CsvHasTheSortedUnionOfKeysAndOneRecordPerLine) {
  // The records have different keys, so the header can only be known after all segments are read.
  // The line of three spaces between the first two records must not become a row.
  const std::vector<std::string> texts = {
      "{\"alpha\":\"a,b\",\"n\":1.50,\"nested\":{\"a\":1}}\n   \n{\"Zeta\":true,\"n\":12345678901234567890123456789012345678}\n",
      "{\"alpha\":\"say \\\"hi\\\"\\nthere\",\"list\":[1,2],\"none\":null,\"n\":1E+3}\n"};
  auto path = exports::output::finalize_output(job(exports::ExportOutputFormat::csv), segments(texts));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->filename(), "orders_2024_2026-12-16_14-03-27.csv");
  // Keys sort by byte, which puts Zeta before alpha. In the first row Zeta, list and none are
  // absent and leave empty cells, as the explicit null does in the last row. Numbers keep their
  // spelling, and cells with a comma, quote or line break are quoted with inner quotes doubled, so
  // the last record spans two text lines.
  EXPECT_EQ(read_all(*path),
            "Zeta,alpha,list,n,nested,none\n"
            ",\"a,b\",,1.50,\"{\"\"a\"\":1}\",\n"
            "true,,,12345678901234567890123456789012345678,,\n"
            ",\"say \"\"hi\"\"\nthere\",\"[1,2]\",1E+3,,\n");

  // Without a single record there are no keys, so not even a header line is written.
  auto empty = exports::output::finalize_output(job(exports::ExportOutputFormat::csv), segments({"", "\n"}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(read_all(*empty), "");
}

TEST_F(FullExportOutputTest, CsvFailures) {
  struct Case {
    std::vector<std::string> texts;
    std::string message_start;
  };
  // In both cases the first line is good and the second fails. A bare 7 is valid JSON but no
  // object: it becomes a record of one field, which the CSV writer refuses after the two-column
  // header of a and b.
  const std::vector<Case> cases = {
      {{"{\"a\":1}\n{oops\n"}, "Invalid JSON row: "},
      {{"{\"a\":1,\"b\":2}\n7\n"}, "Failed to write CSV row: found record with 1 fields, but the previous record has 2"},
  };
  for (const auto& c : cases) {
    auto path = exports::output::finalize_output(job(exports::ExportOutputFormat::csv), segments(c.texts));
    ASSERT_FALSE(path) << c.texts[0];
    // Only the start is compared, which leaves room for details after it, such as the parser's own
    // words.
    EXPECT_TRUE(path.error().starts_with(c.message_start)) << path.error();
  }
  // A result that names a file which does not exist must fail the merge, not count as an empty
  // segment.
  auto missing = exports::output::finalize_output(job(exports::ExportOutputFormat::csv),
                                                  {{dir.path() / "nowhere.jsonl", 0, 0}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open segment file: No such file or directory");
}

TEST(FullExportItemJsonTest, NumbersKeepDynamoDbsDigits) {
  // A double holds about 17 significant digits, so the 38-digit values would lose their tail if
  // the conversion went through one.
  const ddb::AttributeMap item = {
      {"price", ddb::AttributeValue::number("1.50")},
      {"exp", ddb::AttributeValue::number("1E+3")},
      {"big", ddb::AttributeValue::number("12345678901234567890123456789012345678")},
      {"plus", ddb::AttributeValue::number("+7")},
      // Forms DynamoDB takes that JSON does not: the same digits in JSON's form, never a double's.
      {"bare", ddb::AttributeValue::number(".12345678901234567890123456789012345678")},
      {"padded", ddb::AttributeValue::number("+007.10E-2")},
      {"set", ddb::AttributeValue::number_set({"2.50", "-0.0010", ".5"})},
      {"deep", ddb::AttributeValue::map({{"l", ddb::AttributeValue::list({ddb::AttributeValue::number("0.10"),
                                                                          ddb::AttributeValue::null(),
                                                                          ddb::AttributeValue::boolean(false)})}})},
      {"s", ddb::AttributeValue::string("1.50")},
  };
  // Spellings JSON allows stay as they are, such as 1E+3. The others change only where they must:
  // .5 gains a zero, and +007.10E-2 loses its plus and leading zeros but keeps the trailing one,
  // giving 7.10e-2. The set becomes an array in the order given, and the string "1.50" stays
  // quoted.
  EXPECT_EQ(json::write(exports::runner::export_item_json(item)),
            R"({"bare":0.12345678901234567890123456789012345678,"big":12345678901234567890123456789012345678,)"
            R"("deep":{"l":[0.10,null,false]},"exp":1E+3,"padded":7.10e-2,"plus":7,)"
            R"("price":1.50,"s":"1.50","set":[2.50,-0.0010,0.5]})");
}

TEST(FullExportItemJsonTest, CellTexts) {
  // Cell text before any CSV quoting: a string gives its bare, unescaped content, null gives
  // nothing, and arrays and objects give compact JSON without the spaces of the input.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", ""},          {"true", "true"},   {"false", "false"},       {"1.50", "1.50"},
      {"-2E-7", "-2E-7"},    {"\"a\\nb\"", "a\nb"}, {"[1, {\"a\" : 2}]", "[1,{\"a\":2}]"}, {"{}", "{}"},
  };
  for (const auto& [text, cell] : cases) {
    auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(exports::output::value_to_string(*value), cell) << text;
  }
}

}  // namespace
