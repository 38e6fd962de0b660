// Our files read by an independent implementation (the apache-arrow npm
// package), and its files read by us.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/arrow/ipc.hpp"
#include "sample_batches.hpp"

namespace platform::arrow::ipc {
namespace {

namespace fs = std::filesystem;
using testing::sample_batch;
using testing::sample_schema;

// Only quotes and backslashes are escaped; other bytes, multi-byte UTF-8 included, pass through
// unchanged.
std::string js_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Pairs keep their stored order, so a reader that reorders keys fails the comparison: b=2, a=1
// gives [["b","2"],["a","1"]], and no metadata gives [].
std::string meta_text(const Metadata& m) {
  std::vector<std::string> pairs;
  for (const auto& [k, v] : m) pairs.push_back(fmt::format("[{},{}]", js_quoted(k), js_quoted(v)));
  return fmt::format("[{}]", fmt::join(pairs, ","));
}

// Nulls are answered before the type switch, so no accessor is asked for the value of a null row.
std::string value_text(const Array& a, std::int64_t r) {
  if (a.is_null(r)) return "null";
  switch (a.type().id()) {
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
      return std::to_string(a.int_value(r));
    case TypeId::Float32:
    case TypeId::Float64:
      // Negative zero also equals 0 and is printed as "0", not "-0". Sample row 0 needs this, as
      // its f64 value is 0 * -0.25.
      return a.float_value(r) == 0 ? "0" : fmt::format("{}", a.float_value(r));
    case TypeId::Boolean:
      return a.bool_value(r) ? "true" : "false";
    case TypeId::Binary: {
      std::string hex = "x";
      // Going through unsigned char keeps bytes from 0x80 up at two hex digits; two bytes of 0x02
      // give x0202.
      for (unsigned char c : a.bytes_value(r)) hex += fmt::format("{:02x}", c);
      return hex;
    }
    case TypeId::Utf8:
      return js_quoted(a.bytes_value(r));
  }
  return "?";
}

// What the other reader must report for these batches.
std::string expected_description(const Schema& schema, const std::vector<RecordBatch>& batches) {
  // The text has a schema line, one line per field, a line of batch sizes and then one line per
  // row. Comparison is exact, so any change here needs the same change in the script's output.
  std::string out = "schema " + meta_text(schema.metadata) + "\n";
  for (const auto& f : schema.fields) {
    const std::string type = f.type.id() == TypeId::Boolean ? "Bool" : std::string(f.type.name());
    out += fmt::format("field {} {} {} {}\n", js_quoted(f.name), type, f.nullable ? "true" : "false",
                       meta_text(f.metadata));
  }
  std::vector<std::string> sizes;
  for (const auto& b : batches) sizes.push_back(std::to_string(b.num_rows()));
  out += fmt::format("batches {}\n", fmt::join(sizes, ","));
  for (const auto& b : batches) {
    // Rows of successive batches follow without a separator; only the sizes line, here 10,21,
    // shows where one ends.
    for (std::int64_t r = 0; r < b.num_rows(); ++r) {
      std::vector<std::string> row;
      for (const auto& c : b.columns()) row.push_back(value_text(c, r));
      out += fmt::format("{}\n", fmt::join(row, "|"));
    }
  }
  return out;
}

void save(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are written out
  // before the script is started.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> load(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream-buffer iterators copy raw bytes, whereas formatted extraction would skip those that
  // look like whitespace.
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ArrowInteropIntegration, ApacheArrowReadsOurFilesAndWeReadItsFiles) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  // The process id keeps test processes running at the same time out of each other's files.
  const auto dir = fs::path(CORVABEL_BINARY_DIR) / "platform-arrow-interop" / std::to_string(::getpid());
  fs::create_directories(dir);
  const auto schema = sample_schema();
  // The second batch holds sample rows 13 to 33. Its offset is no multiple of 8, so its bitmaps
  // start in the middle of a byte.
  const std::vector<RecordBatch> batches{sample_batch(0, 10), sample_batch(0, 40).slice(13, 21)};

  BufferOutputStream file_out, stream_out;
  auto file = FileWriter::open(file_out, schema);
  auto stream = StreamWriter::open(stream_out, schema);
  ASSERT_TRUE(file && stream);
  for (const auto& b : batches) ASSERT_TRUE(file->write(b) && stream->write(b));
  ASSERT_TRUE(file->finish() && stream->finish());
  save(dir / "ours.arrow", file_out.bytes());
  save(dir / "ours.arrows", stream_out.bytes());

  // Standard error is merged into the output so that a failure message can be shown, which also
  // means that any stray warning breaks the exact comparison below.
  const auto command = fmt::format("bash {}/platform/arrow/tests/node/run.sh {}/platform-arrow-node {} 2>&1",
                                   CORVABEL_SOURCE_DIR, CORVABEL_BINARY_DIR, dir.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // pclose waits for the script to exit, so this must come before its js.* files are loaded.
  ASSERT_EQ(::pclose(pipe), 0) << output;

  const auto described = expected_description(*schema, batches);
  // Both container forms hold the same batches, so the same description must appear twice, file
  // first.
  EXPECT_EQ(output, "== file\n" + described + "== stream\n" + described);

  const auto js_file = load(dir / "js.arrow");
  BufferInputFile file_in(js_file);
  auto reader = FileReader::open(file_in);
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(*reader->schema(), *schema);
  ASSERT_EQ(reader->num_batches(), batches.size());
  for (std::size_t i = 0; i < batches.size(); ++i) {
    auto b = reader->read_batch(i);
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_TRUE(b->equals(batches[i])) << i;
  }

  const auto js_stream = load(dir / "js.arrows");
  BufferInputFile stream_in(js_stream);
  auto sreader = StreamReader::open(stream_in);
  ASSERT_TRUE(sreader) << sreader.error().message;
  for (const auto& expected : batches) {
    auto b = sreader->next();
    // The outer result tells an error apart, the inner one the end of the stream; both must hold
    // before the batch is used.
    ASSERT_TRUE(b && *b);
    EXPECT_TRUE((*b)->equals(expected));
  }
  // A failed ASSERT returns before this line and leaves the exchanged files on disk; a failed
  // EXPECT does not.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace platform::arrow::ipc
