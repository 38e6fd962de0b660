#include "platform/base/gzip.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace platform::base {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string gunzip(const std::string& bytes) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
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

// Hands out its bytes a few at a time, as a pipe or a slow file would.
class PieceReader final : public ByteReader {
 public:
  PieceReader(std::string bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, piece_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, buffer);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

std::string gzip_member(const std::string& text) {
  const auto path = std::filesystem::path(testing::TempDir()) / "gzip-member.gz";
  auto writer = GzipFileWriter::create(path);
  EXPECT_TRUE(writer && writer->write(text) && writer->finish());
  std::string bytes = read_all(path);
  std::filesystem::remove(path);
  return bytes;
}

std::expected<std::string, std::string> gunzip_stream(std::string bytes, std::size_t piece, std::size_t out_size) {
  GzipReader reader(std::make_unique<PieceReader>(std::move(bytes), piece));
  std::string out;
  std::string buffer(out_size, '\0');
  while (true) {
    auto got = reader.read(buffer.data(), buffer.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return out;
    out.append(buffer.data(), *got);
  }
}

TEST(GzipTest, ReadsConcatenatedMembersAsOneStream) {
  std::string big;
  for (int i = 0; i < 30000; ++i) big += "line " + std::to_string(i) + "\n";
  const std::string bytes = gzip_member("first\n") + gzip_member(big) + gzip_member("") + gzip_member("last\n");
  for (const auto& [piece, out_size] : {std::pair<std::size_t, std::size_t>{1, 7}, {4096, 1}, {1 << 20, 8192}}) {
    auto text = gunzip_stream(bytes, piece, out_size);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "first\n" + big + "last\n");
  }
  EXPECT_EQ(gunzip_stream("", 10, 10), std::string());
}

TEST(GzipTest, RefusesDataThatIsNotGzipOrEndsInsideAMember) {
  const std::string member = gzip_member("some text that is long enough to be cut");
  for (const std::string& bytes : {std::string("plain text, not gzip"), member.substr(0, member.size() - 5),
                                   member + "trailing garbage"}) {
    auto text = gunzip_stream(bytes, 64, 64);
    ASSERT_FALSE(text);
    EXPECT_FALSE(text.error().empty());
  }
}

TEST(AnonymousFileTest, HasNoNameAndSharesItsPositionWithADuplicate) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "anonymous-file-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    auto file = create_anonymous_file(dir);
    ASSERT_TRUE(file) << file.error();
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    ASSERT_EQ(::write(file->get(), "hello\n", 6), 6);
    auto second = file->duplicate();
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(second->rewind());
    FileReader reader(std::move(*second));
    char buffer[16] = {};
    auto got = reader.read(buffer, sizeof buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buffer, *got), "hello\n");
    struct stat st {};
    ASSERT_EQ(::fstat(file->get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(st.st_nlink, 0U);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  {
    // Without a folder: the system's temporary folder, $TMPDIR first.
    const char* before = std::getenv("TMPDIR");
    const std::string saved = before != nullptr ? before : "";
    ::setenv("TMPDIR", dir.c_str(), 1);
    auto file = create_anonymous_file();
    if (before != nullptr) {
      ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    ASSERT_TRUE(file) << file.error();
    const auto where = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(file->get()));
    EXPECT_EQ(where.parent_path(), dir);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
  EXPECT_FALSE(create_anonymous_file(dir / "missing"));
  auto missing = FileReader::open(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform::base
