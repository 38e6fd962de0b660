/*
 * Feeds JSON, JSON Lines and CSV text to the import readers and compares the outcome with the
 * expected text. Input held in memory goes through prepare(), which wraps it in a MemoryReader and
 * flattens total, warnings and items, or the failure, into one string. The two cancel tests build
 * the reader themselves, because they need its read count and a control to cancel. The file tests
 * write to a temporary directory and go through prepare_file_control, which brings in paths,
 * extensions and gzip. Expected messages are spelled out here, positions included, so rewording
 * one in the readers fails these tests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <corvabel/import/wexl.hpp>
#include <platform/base/gzip.hpp>

namespace corvabel::import::wexl {
namespace {

namespace fs = std::filesystem;

const DestinationKeySchema pk_text{{"pk", DestinationKeyKind::s}, std::nullopt};

// Bytes from memory; can stop the operation at its n-th read.
class MemoryReader final : public platform::base::ByteReader {
 public:
  // The count lives with the caller because the reader itself is moved into the import call; the
  // int must outlive that call.
  explicit MemoryReader(std::string bytes, int* reads = nullptr) : bytes_(std::move(bytes)), reads_(reads) {}
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
    if (reads_ != nullptr) ++*reads_;
    // The count is raised before this test, so it is at least 1 here and a cancel_at_ of 0 never
    // cancels. Setting cancel_at_ needs both reads_ and cancel_control_ as well. The cancel comes
    // before the copy, yet this read still delivers its bytes, so the code under test has data in
    // hand when it next looks at the control.
    if (cancel_at_ && reads_ != nullptr && *reads_ == cancel_at_) cancel_control_->cancel();
    // At the end of the bytes this gives 0, which is how the end of input is reported.
    const std::size_t n = std::min(size, bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, buffer);
    at_ += n;
    return n;
  }
  int cancel_at_ = 0;
  const OperationControl* cancel_control_ = nullptr;

 private:
  std::string bytes_;
  std::size_t at_ = 0;
  int* reads_;
};

// "total N [warnings] | line | line ..." or the failure's text.
std::string prepare(std::string bytes, std::string_view format, const DestinationKeySchema& schema = pk_text) {
  // The null control means that nothing can cancel these runs. The format name is dereferenced
  // unchecked, so callers must pass one that from_name knows.
  auto prepared = prepare_reader_control(std::make_unique<MemoryReader>(std::move(bytes)),
                                         *ImportFileFormat::from_name(format), schema, nullptr);
  if (!prepared) return prepared.error();
  std::string out = "total " + std::to_string(prepared->total());
  for (const std::string& warning : prepared->warnings()) out += " " + warning;
  auto lines = prepared->items();
  while (true) {
    auto line = lines->next();
    // A failed line and the end of the items both end the loop. A failure while reading back would
    // therefore show up as fewer lines than the total announces.
    if (!line || !*line) break;
    out += " | " + **line;
  }
  return out;
}

// The value is pasted in without JSON escaping, so it must hold no quotes or backslashes.
std::string pk_line(std::string_view pk) {
  return R"({"type":"nativeMap","value":{"pk":{"type":"string","value":")" + std::string(pk) + R"("}}})";
}

TEST(WexlImportReaders, ReadJsonArraysElementByElement) {
  EXPECT_EQ(prepare("[]", "json"), "total 0");
  EXPECT_EQ(prepare(" [ {\"pk\":\"a\"} ,\n{\"pk\":\"b\"}]\n", "json"), "total 2 | " + pk_line("a") + " | " + pk_line("b"));
  // Columns count from 1 and an item's fault is placed at its last character: in the third line "
  // {\"pk\":3}]" the closing brace is column 9. Items are checked as they are read, so the
  // duplicate at column 22 is reported before the trailing "[" at column 25 is reached. A syntax
  // error points at the offending character instead, here the "}" where the "e" of "true" belongs.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"({"pk":"a"})", "invalid type: map, expected an array of import items at line 1 column 1"},
      {"[1]", "item 1: invalid-attribute-value: An item or key must resolve to a map. at line 1 column 2"},
      {"[{\"pk\":\"a\"},\n {\"pk\":\"b\"},\n {\"pk\":3}]", "item 3: invalid-key-type: 'pk' at line 3 column 9"},
      {R"([{"pk":"a"},{"pk":"b"}] [])", "trailing characters at line 1 column 25"},
      {R"([{"pk":"a"},{"pk":"a"}] [])", "item 2: duplicate-key at line 1 column 22"},
      {R"([{"pk":"a"},{"pk":tru}])", "expected ident at line 1 column 22"},
  };
  for (const auto& [text, error] : failures) EXPECT_EQ(prepare(text, "json"), error) << text;
}

TEST(WexlImportReaders, ReadJsonLinesCountingEveryLine) {
  // A CRLF ending, an empty line, a line of spaces and a last line without an end are all
  // accepted, and the blank ones yield no item.
  EXPECT_EQ(prepare("{\"pk\":\"a\"}\r\n\n   \n{\"pk\":\"b\"}", "jsonl"), "total 2 | " + pk_line("a") + " | " + pk_line("b"));
  EXPECT_EQ(prepare("{\"pk\":\"a\"}\n\n{\"pk\":", "jsonl"), "line 3: EOF while parsing a value at line 1 column 6");
  EXPECT_EQ(prepare("{\"pk\":\"a\"} {\"pk\":\"b\"}\n", "jsonl"), "line 1: trailing characters at line 1 column 12");
  // Item numbers count items only, not lines.
  EXPECT_EQ(prepare("\n\n{\"pk\":\"a\"}\n\n{\"pk\":2}\n", "jsonl"), "item 2: invalid-key-type: 'pk'");
  // Bytes that are not UTF-8 fail without a line or item number.
  EXPECT_EQ(prepare("{\"pk\":\"\xff\"}\n", "jsonl"), "stream did not contain valid UTF-8");
}

TEST(WexlImportReaders, SayWhichAttributesOfAPlainFileWereReadAsTyped) {
  // A plain export's map shaped like a typed value, beside an item of a typed export.
  const std::string read = prepare(
      "{\"pk\":\"a\",\"meta\":{\"S\":\"x\"},\"deep\":[{\"n\":{\"N\":\"1\"}}],\"plain\":{\"S\":1,\"N\":2}}\n"
      "{\"pk\":{\"S\":\"b\"},\"n\":{\"N\":\"1\"}}\n",
      "jsonl");
  // The names come sorted, not in file order. The closing " |" in the searched text proves that
  // the list ends after "meta", so neither "plain" nor the typed item's "n" is named.
  EXPECT_NE(read.find("total 2 typed-values-read: one-key objects such as {\"S\": ...} were read as DynamoDB typed "
                      "values in \"deep\", \"meta\" |"),
            std::string::npos)
      << read;
  // A file with typed items throughout has nothing ambiguous to report.
  EXPECT_EQ(prepare("{\"pk\":{\"S\":\"b\"},\"n\":{\"N\":\"1\"}}\n", "jsonl").find("typed-values-read"),
            std::string::npos);
}

TEST(WexlImportReaders, ReadCsvValuesAsStrings) {
  const std::string warning = "csv-values-imported-as-strings";
  // The warning belongs to the format, not to the rows: it appears for a header alone and even for
  // an empty source.
  EXPECT_EQ(prepare("pk,n\n", "csv"), "total 0 " + warning);
  EXPECT_EQ(prepare("", "csv"), "total 0 " + warning);
  // One source for many rules: the byte order mark is dropped, a quoted cell may hold commas and
  // doubled quotes, "1.50" keeps its zero, and CRLF, a lone CR and LF all end a record. The blank
  // line makes no item, and an empty cell leaves its attribute out instead of storing an empty
  // string.
  EXPECT_EQ(prepare("\xEF\xBB\xBFpk,n,e\r\n\"a,\"\"q\"\"\",1.50,\r\n\r\nb,,x\rc,2,\n", "csv"),
            "total 3 " + warning +
                R"( | {"type":"nativeMap","value":{"n":{"type":"string","value":"1.50"},"pk":{"type":"string","value":"a,\"q\""}}})"
                R"( | {"type":"nativeMap","value":{"e":{"type":"string","value":"x"},"pk":{"type":"string","value":"b"}}})"
                R"( | {"type":"nativeMap","value":{"n":{"type":"string","value":"2"},"pk":{"type":"string","value":"c"}}})");
  // Header names that differ only in case are two attributes.
  EXPECT_EQ(prepare("pk,PK\na,b\n", "csv"),
            "total 1 " + warning +
                R"( | {"type":"nativeMap","value":{"PK":{"type":"string","value":"b"},"pk":{"type":"string","value":"a"}}})");
  for (const char* headers : {"a,,b\n1,2,3\n", "pk,pk\n1,2\n", ",\n"}) {
    EXPECT_EQ(prepare(headers, "csv"), "CSV headers must be non-empty and unique.") << headers;
  }
  // A record of empty cells is not a blank line: it becomes an item without attributes and so
  // lacks its key.
  EXPECT_EQ(prepare("pk,n\n,\n", "csv"), "item 1: missing-partition-key: 'pk'");
  // The header is record 0, so the third line is record 2. It starts at byte 9, after the 5 bytes
  // of "pk,n\n" and the 4 of "a,1\n".
  EXPECT_EQ(prepare("pk,n\na,1\nb,2,3\n", "csv"),
            "CSV error: record 2 (line: 3, byte: 9): found record with 3 fields, but the previous record has 2 fields");
  // CSV cells stay strings even when they look like numbers, so a numeric key can't be filled from
  // this format.
  const DestinationKeySchema id_n{{"id", DestinationKeyKind::n}, std::nullopt};
  EXPECT_EQ(prepare("id\n1\n", "csv", id_n), "item 1: invalid-key-type: 'id'");
}

TEST(WexlImportReaders, StopWithinOneBufferOnceCancelled) {
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "{\"pk\":\"item-" + std::to_string(i) + "\"}\n";
  std::string array = "[";
  for (int i = 0; i < 20000; ++i) array += (i ? ",{\"pk\":\"item-" : "{\"pk\":\"item-") + std::to_string(i) + "\"}";
  array += "]";
  std::string csv = "pk\n";
  for (int i = 0; i < 20000; ++i) csv += "item-" + std::to_string(i) + "\n";
  // The column follows from the 8192-byte reads. Four of them end at byte 32768, which is the
  // comma before item-1783; that item fills columns 32769 to 32786 and is the first one completed
  // from the fifth read. The sources are far longer than five reads, so reading on would show in
  // the count.
  for (const auto& [bytes, format, expected] :
       {std::tuple{lines, "jsonl", std::string("WEXL_CANCELLED")},
        std::tuple{array, "json", std::string("WEXL_CANCELLED at line 1 column 32786")},
        std::tuple{csv, "csv", std::string("WEXL_CANCELLED")}}) {
    core::wexl::control::RunControl run;
    const auto control = run.start_operation(std::nullopt);
    int reads = 0;
    auto reader = std::make_unique<MemoryReader>(bytes, &reads);
    // Cancelled during the fifth read: the item that read completes is the
    // first refused, and the source is not read again.
    reader->cancel_at_ = 5;
    reader->cancel_control_ = &control;
    auto prepared = prepare_reader_control(std::move(reader), *ImportFileFormat::from_name(format), pk_text, &control);
    ASSERT_FALSE(prepared) << format;
    EXPECT_EQ(prepared.error(), expected) << format;
    EXPECT_EQ(reads, 5) << format;
  }
}

TEST(WexlImportReaders, StopInsideAWideCsvRecordOnceCancelled) {
  // 20,000 columns whose last name repeats the first: a header check run to
  // its end after the cancel would answer with the refusal instead.
  std::string header = "pk";
  std::string row = "a";
  for (int i = 1; i < 20000; ++i) {
    header += ",column-" + std::to_string(i);
    row += ",v";
  }
  const std::string repeated = header + ",pk\n";
  const std::string unique = header + "\n";
  // Rounds up to whole 8192-byte reads. The repeated header has 248887 bytes and needs 31; header
  // plus row has 288884 and needs 36. Cancelling at that read means that all the data has arrived
  // and only the work on it is left to stop.
  const auto reads_through = [](std::size_t bytes) { return static_cast<int>((bytes + 8191) / 8192); };
  struct Case {
    const char* what;
    std::string bytes;
    int cancel_at;  // 0: cancelled before the first read
  };
  const Case cases[] = {
      {"cancelled before reading", repeated, 0},
      {"cancelled with the header's last bytes", repeated, reads_through(repeated.size())},
      {"cancelled with the row's last bytes", unique + row + "\n", reads_through(unique.size() + row.size() + 1)},
  };
  for (const Case& c : cases) {
    core::wexl::control::RunControl run;
    const auto control = run.start_operation(std::nullopt);
    // Cancelled before the call, so the expected count of 0 shows that the source is not touched
    // at all.
    if (c.cancel_at == 0) control.cancel();
    int reads = 0;
    auto reader = std::make_unique<MemoryReader>(c.bytes, &reads);
    reader->cancel_at_ = c.cancel_at;
    reader->cancel_control_ = &control;
    auto prepared = prepare_reader_control(std::move(reader), *ImportFileFormat::from_name("csv"), pk_text, &control);
    ASSERT_FALSE(prepared) << c.what;
    EXPECT_EQ(prepared.error(), "WEXL_CANCELLED") << c.what;
    EXPECT_EQ(reads, c.cancel_at) << c.what;
  }
  // Without a cancel, the same wide sources are checked and read whole.
  EXPECT_EQ(prepare(repeated, "csv"), "CSV headers must be non-empty and unique.");
  EXPECT_EQ(prepare(unique + row + "\n", "csv").substr(0, 7), "total 1");
}

TEST(WexlImportReaders, RefuseARecordLongerThanTheLimitWithItsPlace) {
  // A record of exactly the limit passes; one byte more is refused, in each
  // format's own words for where it stands.
  const std::string head = R"({"pk":"a","v":")";
  // The 2 stands for the closing quote and brace. Taking off 1 instead, as in the longer record
  // below, leaves one more "x" and makes limit + 1 bytes.
  const std::string at_limit = head + std::string(kMaxRecordBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), kMaxRecordBytes);
  // The line end and the array's brackets are not part of the record, so they don't push it over
  // the limit.
  EXPECT_EQ(prepare(at_limit + "\n", "jsonl").substr(0, 7), "total 1");
  EXPECT_EQ(prepare("[" + at_limit + "]", "json").substr(0, 7), "total 1");
  const std::string over = head + std::string(kMaxRecordBytes - head.size() - 1, 'x') + "\"}";
  const std::string refusal = "record is longer than 4 MiB, the limit for one import item";
  EXPECT_EQ(prepare("{\"pk\":\"a\"}\n" + over + "\n", "jsonl"), "line 2: " + refusal);
  EXPECT_TRUE(prepare("[" + over + "]", "json").starts_with(refusal + " at line 1 column "));
  // A line end that never comes, and a cell without end.
  EXPECT_EQ(prepare(std::string(kMaxRecordBytes + 100, '\0'), "jsonl"), "line 1: " + refusal);
  EXPECT_EQ(prepare("pk,v\na," + std::string(kMaxRecordBytes + 100, 'x'), "csv"),
            "CSV error: record 1 (line: 2, byte: 5): " + refusal);
  // The quote is never closed, so the whole rest of the source belongs to one cell.
  EXPECT_EQ(prepare("pk,v\na,\"" + std::string(kMaxRecordBytes + 100, 'x'), "csv"),
            "CSV error: record 1 (line: 2, byte: 5): " + refusal);
}

class WexlImportFiles : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / "wexl-import-files";
    // The directory name is fixed, so leftovers of an interrupted run have to go first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // handed out.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  // Compresses each string as a gzip member of its own and joins the results, which is a valid
  // gzip file. The scratch file is reused, so a member must be finished and read back before the
  // next one is begun.
  fs::path gzip(const std::string& name, const std::vector<std::string>& members) {
    std::string bytes;
    for (const std::string& member : members) {
      auto writer = platform::base::GzipFileWriter::create(dir_ / "member.gz");
      EXPECT_TRUE(writer && writer->write(member) && writer->finish());
      std::ifstream in(dir_ / "member.gz", std::ios::binary);
      bytes += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return write(name, bytes);
  }
  std::string prepare_file(const fs::path& path, std::optional<std::string_view> format) {
    std::optional<ImportFileFormat> chosen;
    // Without a name the format stays empty, and the file's extension has to supply it.
    if (format) chosen = *ImportFileFormat::from_name(*format);
    auto prepared = prepare_file_control(path, chosen, pk_text, nullptr);
    return prepared ? "total " + std::to_string(prepared->total()) : prepared.error();
  }
  fs::path dir_;
};

TEST_F(WexlImportFiles, OpenFilesByPathAndDecompressByExtension) {
  // The array is split across two members, so decoding must go on past the end of the first. The
  // format comes from the ".json" in front of ".gz".
  EXPECT_EQ(prepare_file(gzip("items.json.gz", {"[{\"pk\":\"a\"}", ",{\"pk\":\"b\"}]"}), std::nullopt), "total 2");
  EXPECT_EQ(prepare_file(gzip("data.csv.gz", {"pk\na\n", "b\n"}), "csv"), "total 2");
  // With ".gz" taken off no extension is left to choose a format from.
  EXPECT_EQ(prepare_file(gzip("items.gz", {"{\"pk\":\"a\"}\n"}), std::nullopt),
            "An import format is required for this file extension.");
  // A format that is given wins over the extension.
  EXPECT_EQ(prepare_file(write("data.json", "pk\na\n"), "csv"), "total 1");
  EXPECT_EQ(prepare_file(write("broken.jsonl.gz", "not gzip at all"), std::nullopt).substr(0, 18), "invalid gzip data:");
  // The file doesn't exist, yet the format is what is refused: it is settled before the file is
  // opened. With a format given, the next call gets as far as the missing file.
  EXPECT_EQ(prepare_file(dir_ / "report.txt", std::nullopt), "Unsupported import format 'txt'.");
  EXPECT_EQ(prepare_file(dir_ / "report.txt", "json"), "No such file or directory (os error 2)");
  fs::create_directories(dir_ / "folder.json");
  EXPECT_EQ(prepare_file(dir_ / "folder.json", std::nullopt), "Import path must identify a regular file.");
  fs::create_symlink(write("target.jsonl", "{\"pk\":\"a\"}\n"), dir_ / "link.jsonl");
  EXPECT_EQ(prepare_file(dir_ / "link.jsonl", std::nullopt), "total 1");
  // A path holding NUL is refused, not cut short to the file before it.
  write("ok.json", "[{\"pk\":\"a\"}]");
  // The length 10 is needed to carry the NUL and the ".x" behind it; without it the string would
  // end at "ok.json", a file that exists and would be imported.
  EXPECT_EQ(prepare_file(dir_ / std::string("ok.json\0.x", 10), "json"), "file name contained an unexpected NUL byte");
  // A FIFO without a writer and a device are refused at once, never read.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.jsonl").c_str(), 0600), 0);
  EXPECT_EQ(prepare_file(dir_ / "fifo.jsonl", std::nullopt), "Import path must identify a regular file.");
  EXPECT_EQ(prepare_file("/dev/zero", "jsonl"), "Import path must identify a regular file.");
  const fs::path locked = write("locked.jsonl", "{\"pk\":\"a\"}\n");
  fs::permissions(locked, fs::perms::none);
  // Root may read the file whatever its permission bits say, so the refusal can't be expected
  // there.
  if (::geteuid() != 0) {
    EXPECT_EQ(prepare_file(locked, std::nullopt), "Import file could not be read: Permission denied (os error 13)");
  }
}

}  // namespace
}  // namespace corvabel::import::wexl
