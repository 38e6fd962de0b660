/*
 * Writes the same JSON lines through two writers, then checks that both files match byte for byte,
 * start with a fixed header, inflate back to the input and are open to their owner alone. A second
 * test expects creation to fail when the parent folder is absent. Decoding goes through zlib
 * directly, so the writer is judged by an independent reader.
 */
#include "platform/base/gzip.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <zlib.h>

namespace platform::base {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string gunzip(const std::string& bytes) {
  z_stream s{};
  // Window bits of 15 are the maximum, and adding 16 makes zlib accept a gzip wrapper and nothing
  // else.
  EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
  // With Z_FINISH a single call must fit all output. The text has 20000 lines of at most 20 bytes,
  // so 4 MiB is ample.
  std::string out(1 << 22, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  s.avail_in = static_cast<uInt>(bytes.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  EXPECT_EQ(s.avail_in, 0U);  // one member, nothing after it
  inflateEnd(&s);
  return out;
}

TEST(GzipTest, WritesOneDeterministicPrivateMember) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "gzip-test";
  std::filesystem::create_directories(dir);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "{\"pk\":\"item-" + std::to_string(i) + "\"}\n";
  for (const char* name : {"a.gz", "b.gz"}) {
    auto writer = GzipFileWriter::create(dir / name);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(writer->write(std::string_view(text).substr(0, 1000)));
    // Two uneven writes must still end up in one member.
    ASSERT_TRUE(writer->write(std::string_view(text).substr(1000)));
    ASSERT_TRUE(writer->finish());
    EXPECT_FALSE(writer->write("late"));
  }
  const auto bytes = read_all(dir / "a.gz");
  EXPECT_EQ(bytes, read_all(dir / "b.gz"));
  ASSERT_GE(bytes.size(), 10U);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));  // no name, time 0
  EXPECT_EQ(gunzip(bytes), text);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  std::filesystem::remove_all(dir);
}

TEST(GzipTest, RefusesAFolderThatDoesNotExist) {
  EXPECT_FALSE(GzipFileWriter::create(std::filesystem::path(testing::TempDir()) / "no-such-dir" / "x.gz"));
}

}  // namespace
}  // namespace platform::base
