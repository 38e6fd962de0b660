// A stored result file, as the front end reads it: through the apache-arrow
// npm package (platform/arrow's interop script).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "corvabel/sql_results/store/result_store.hpp"
#include "platform/arrow/io.hpp"
#include "platform/arrow/ipc.hpp"
#include "test_support.hpp"

namespace corvabel::sql_results::store {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::arrow;

// Checks both directions: the package's printed view of a stored file is compared line by line,
// then the file it writes back is compared with what the store itself reads.
TEST(StoredResultInteropIntegration, ApacheArrowReadsAStoredResult) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  testing::TempDir tmp;
  // The 5000 caps the rows of a stored batch: the appends of 7000 and 5000 rows below come out as
  // batches of 5000, 5000 and 2000.
  auto store = ResultStore::with_writer_options(tmp.path() / "sql-results", 5000, 8u << 20);
  auto w = store.create_writer("dsql", testing::rows_schema());
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->append(testing::rows(0, 7000)));
  ASSERT_TRUE(w->append(testing::rows(7000, 5000)));
  // Taken before finish, which consumes the writer.
  const auto dir = w->dir();
  ASSERT_TRUE(std::move(*w).finish());

  const auto work = tmp.path() / "check";
  fs::create_directories(work);
  fs::copy_file(dir / "result.arrow", work / "ours.arrow");
  // Stderr is merged into the output so that a failing script's message appears in the assertion
  // below. On success any extra line would break the line count.
  const auto command = fmt::format("bash {}/platform/arrow/tests/node/run.sh {}/platform-arrow-node {} 2>&1",
                                   CORVABEL_SOURCE_DIR, CORVABEL_BINARY_DIR, work.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // The pipe is read to its end before pclose, which waits for the script and gives its exit
  // status.
  ASSERT_EQ(::pclose(pipe), 0) << output.substr(0, 2000);

  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One heading, one schema line, two fields, one batch line and 12000 rows: 12005 lines, with row
  // i at index 5 + i.
  ASSERT_EQ(lines.size(), 1u + 1 + 2 + 1 + 12000);
  EXPECT_EQ(lines[0], "== file");
  EXPECT_EQ(lines[1], "schema []");
  EXPECT_EQ(lines[2], R"(field "n" Int64 true [["dsql.type","int8"]])");
  EXPECT_EQ(lines[3], R"(field "label" Utf8 true [])");
  EXPECT_EQ(lines[4], "batches 5000,5000,2000");
  EXPECT_EQ(lines[5], R"(0|"r0")");
  // The last row of the first batch; row 5004 below lies in the second, so numbering runs on
  // across batches.
  EXPECT_EQ(lines[5 + 4999], R"(4999|"r4999")");
  EXPECT_EQ(lines[5 + 5004], R"(5004|null)");  // 5004 % 7 == 6
  EXPECT_EQ(lines[5 + 11999], R"(11999|"r11999")");

  // What the package writes back reads the same through our reader.
  std::ifstream js(work / "js.arrow", std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(js), {}};
  pa::BufferInputFile input(bytes);
  auto reader = pa::ipc::FileReader::open(input);
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(*reader->schema(), *testing::rows_schema());
  // The result's folder name serves as its id.
  auto window = store.read_window(dir.filename().string(), 0, 12000);
  ASSERT_TRUE(window);
  std::vector<pa::RecordBatch> theirs;
  for (std::size_t i = 0; i < reader->num_batches(); ++i) theirs.push_back(*reader->read_batch(i));
  // Joined into one batch, so the comparison covers the rows and does not depend on how the
  // package split them.
  auto joined = pa::concatenate(reader->schema(), theirs);
  ASSERT_TRUE(joined);
  EXPECT_TRUE(joined->equals(window->batch));
}

}  // namespace
}  // namespace corvabel::sql_results::store
